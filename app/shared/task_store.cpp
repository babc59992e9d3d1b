/*
 * Keeps the task database connection, opening it with an offer to create a missing file, and
 * remembers which of the editor's saves were stored. It also runs task and log deletions one at a
 * time on a worker. A deletion is queued, its front entry writes, and deletionEnded removes it,
 * starts the next, and then calls back the caller and any waiters once the queue is empty.
 * EndDeletions closes the queue for good until the next Open.
 */
#include "app/shared/task_store.h"

#include "backup/engine/log_module.h"
#include "backup/engine/schema.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/eventgate.h"
#include "rbframework/folderitem.h"

#include <algorithm>
#include <utility>

TaskStore::TaskStore() = default;
TaskStore::~TaskStore() = default;

// Sets tried_ before anything can fail, so connect never opens again after a refused or failed
// open; each call replaces db_ with a new connection object.
bool TaskStore::Open(const std::string& name) {
    tried_ = true;
    deletionsEnded_ = false;  // a connection anew: deletions may be asked again
    db_ = std::make_shared<rb::REALSQLDatabase>();
    rb::REALSQLDatabase& db = *db_;
    db.DatabaseFile = rb::GetFolderItem(name);
    if (db.Connect()) {
        EnsureTaskColumns(db);
        TuneTaskDatabase(db);
        return true;
    }
    // A file that is there but does not open is never replaced: creating a
    // database over it would lose whatever it holds.
    if (db.DatabaseFile && db.DatabaseFile->Exists()) {
        rb::MsgBox("DB file [" + name + "] cannot be opened!" + std::string(1, '\n') + "Error: " +
                   db.ErrorMessage());
        return false;
    }
    // Only the OK button creates the file; Cancel, or closing the dialog, shows the not-found
    // message and returns false.
    backup::Beep();
    rb::MessageDialog d;
    d.Icon = 1;
    d.Message = "DB file [" + name + "] not found!";
    d.Explanation = "Do you want to create an new one?";
    d.ActionButton.Caption = "OK";
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    rb::MessageDialogButton* b = d.ShowModal();
    if (b != &d.ActionButton) {
        rb::MsgBox("DB file [" + name + "] not found!");
        return false;
    }
    if (!db.CreateDatabaseFile()) {
        rb::MsgBox("DB file [" + name + "] cannot be created!" + std::string(1, '\n') + "Error: " +
                   db.ErrorMessage());
        return false;
    }
    // Each table error is shown in its own message box through the callback.
    CreateTaskTables(db, nullptr, [](int, const std::string& error) { rb::MsgBox(error); });
    rb::MsgBox("DB file create successed!");
    return true;
}

// Opens the default task file only on the first use; after a failed open it answers nullptr
// without asking again.
std::shared_ptr<rb::REALSQLDatabase> TaskStore::connect() {
    if (!tried_) Open(kTaskDatabaseName);
    return db_;
}

// Ends the deletions first, so a commit already under way finishes before the connection closes.
void TaskStore::Close() {
    EndDeletions();
    if (db_) {
        db_->Close();
        db_.reset();
    }
}

// Keeps, per kind of save, whether the editor's last save of that kind was stored; stored answers
// false for a value outside the three kinds.
void TaskStore::EditorSaved(Saved what, bool stored) {
    switch (what) {
    case Saved::NewTask: newTask_ = stored; break;
    case Saved::ChangedTask: changedTask_ = stored; break;
    case Saved::Schedule: schedule_ = stored; break;
    }
}

bool TaskStore::stored(Saved what) const {
    switch (what) {
    case Saved::NewTask: return newTask_;
    case Saved::ChangedTask: return changedTask_;
    case Saved::Schedule: return schedule_;
    }
    return false;
}

// ---- deletions

void TaskStore::ClearLog(int64_t taskId, Done done) { deleteRows(taskId, false, std::move(done)); }

void TaskStore::DeleteTask(int64_t taskId, Done done) { deleteRows(taskId, true, std::move(done)); }

// Counts the running deletion too, since it stays at the front of deletions_ until deletionEnded
// removes it.
bool TaskStore::DeletingTask(int64_t taskId) const {
    return std::any_of(deletions_.begin(), deletions_.end(),
                       [taskId](const Deletion& d) { return d.wholeTask && d.taskId == taskId; });
}

// Only whole-task deletions that ended with code 0 are remembered; clearing a log never is.
bool TaskStore::Deleted(int64_t taskId) const {
    return std::find(deleted_.begin(), deleted_.end(), taskId) != deleted_.end();
}

// The front entry is the running one, so only a deletion that finds the queue empty starts itself;
// the others wait for deletionEnded.
void TaskStore::deleteRows(int64_t taskId, bool wholeTask, Done done) {
    // After the program closed nothing is written.
    if (deletionsEnded_) return;
    deletions_.push_back({taskId, wholeTask, std::move(done), nullptr});
    if (deletions_.size() == 1) startNextDeletion();
}

// The front entry stays queued while its write runs.
void TaskStore::startNextDeletion() {
    if (deletions_.empty()) return;
    Deletion& d = deletions_.front();
    const int64_t id = d.taskId;
    std::vector<rb::REALSQLDatabase::Statement> statements;
    if (d.wholeTask) {
        statements = {{"delete from task where t_id=?", {id}},
                      {kTaskLogDeleteStatement, {id}},
                      {"delete from schedule where t_id=?", {id}},
                      {"delete from task_queue where t_id=?", {id}}};
    } else {
        statements = {{kTaskLogDeleteStatement, {id}}};
    }
    // Without a connection the write answers with its error, as any other.
    const std::shared_ptr<rb::REALSQLDatabase> db = db_ ? db_ : std::make_shared<rb::REALSQLDatabase>();
    // The write handle is kept so that EndDeletions can cancel it and wait for it.
    d.write = db->WriteOnWorker(statements, [this](int code, const std::string& message) {
        deletionEnded(code, message);
    });
}

// With the queue [A, B], A's end removes A and starts B, and the after-deletion functions are held
// until B ends, because the queue is not empty then.
void TaskStore::deletionEnded(int code, const std::string& message) {
    if (deletions_.empty()) return;
    Deletion d = std::move(deletions_.front());
    deletions_.pop_front();
    // The next one starts at once: a question shown by this one's caller
    // does not hold it up.
    startNextDeletion();
    std::vector<std::function<void()>> after;
    if (deletions_.empty()) after.swap(afterDeletions_);
    std::optional<std::string> error;
    // A successful whole-task deletion is recorded before done runs, so Deleted(taskId) already
    // answers true inside done.
    if (code != 0)
        error = message;
    else if (d.wholeTask)
        deleted_.push_back(d.taskId);
    if (d.done) rb::RunHandler("TaskStore.DeletionEnded", [&] { d.done(error); });
    for (const auto& fn : after) rb::RunHandler("TaskStore.AfterDeletions", fn);
}

// A null function, or one given after EndDeletions, is dropped; with nothing queued it runs at
// once instead of waiting.
void TaskStore::AfterDeletions(std::function<void()> fn) {
    if (!fn || deletionsEnded_) return;
    if (deletions_.empty()) {
        fn();
        return;
    }
    afterDeletions_.push_back(std::move(fn));
}

// The waiters are dropped and no queued callback ever runs; only the started write has a handle,
// and it is waited for at most 5000 ms.
void TaskStore::EndDeletions() {
    deletionsEnded_ = true;
    afterDeletions_.clear();
    // A commit that had begun before the close ends before the close goes on.
    constexpr int kCommitWaitMs = 5000;
    for (auto& d : deletions_)
        if (d.write && d.write->Cancel()) d.write->WaitEnded(kCommitWaitMs);
    deletions_.clear();
}
