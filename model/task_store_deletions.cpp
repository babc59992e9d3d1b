// The task store's deletions and the order of its writes: a Delete or Clear
// Log runs on a worker; a write asked meanwhile waits behind it here, in the
// order asked, and is made at the program's close if it still waits then.
#include "model/task_store.h"

#include "engine/log_module.h"
#include "engine/schema.h"
#include "rbframework/database.h"
#include "rbframework/eventgate.h"

#include <algorithm>
#include <utility>

void TaskStore::ClearLog(int64_t taskId, Done done) { deleteRows(taskId, false, std::move(done)); }

void TaskStore::DeleteTask(int64_t taskId, Done done) { deleteRows(taskId, true, std::move(done)); }

bool TaskStore::Deleting() const {
    return std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.deletion != nullptr; });
}

bool TaskStore::DeletingTask(int64_t taskId) const {
    return std::any_of(steps_.begin(), steps_.end(), [taskId](const Step& s) {
        return s.deletion && s.deletion->wholeTask && s.deletion->taskId == taskId;
    });
}

bool TaskStore::WritesWaiting() const {
    return std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.write && s.user; });
}

bool TaskStore::Deleted(int64_t taskId) const {
    return std::find(deleted_.begin(), deleted_.end(), taskId) != deleted_.end();
}

void TaskStore::deleteRows(int64_t taskId, bool wholeTask, Done done) {
    // After the program closed nothing is written.
    if (deletionsEnded_) return;
    Step s;
    s.deletion = std::make_shared<Deletion>(Deletion{taskId, wholeTask, std::move(done), nullptr});
    steps_.push_back(std::move(s));
    advance();
}

void TaskStore::inOrder(std::function<void(bool closing)> write, bool user) {
    if (!write) return;
    // Nothing ahead of it: made now, as the caller asked.
    if (steps_.empty() && !advancing_) {
        write(false);
        return;
    }
    steps_.push_back({nullptr, std::move(write), user});
}

void TaskStore::advance() {
    // A write being made (its message up, or yielding) takes what is asked
    // meanwhile in turn, once it is over.
    if (advancing_) return;
    advancing_ = true;
    while (!steps_.empty()) {
        if (const std::shared_ptr<Deletion> d = steps_.front().deletion) {
            // Its end advances.
            if (!d->write) startDeletion(d);
            break;
        }
        Step s = std::move(steps_.front());
        steps_.pop_front();
        if (!s.user) tickWaiting_ = false;
        rb::RunHandler("TaskStore.AfterDeletions", [&] { s.write(false); });
    }
    advancing_ = false;
}

void TaskStore::startDeletion(const std::shared_ptr<Deletion>& d) {
    const int64_t id = d->taskId;
    std::vector<rb::REALSQLDatabase::Statement> statements;
    if (d->wholeTask) {
        statements = {{"delete from task where t_id=?", {id}},
                      {kTaskLogDeleteStatement, {id}},
                      {"delete from schedule where t_id=?", {id}},
                      {"delete from task_queue where t_id=?", {id}}};
    } else {
        statements = {{kTaskLogDeleteStatement, {id}}};
    }
    // Without a connection the write answers with its error, as any other.
    const std::shared_ptr<rb::REALSQLDatabase> db = db_ ? db_ : std::make_shared<rb::REALSQLDatabase>();
    // The answer names its deletion: one given up never ends another.
    const std::weak_ptr<Deletion> which = d;
    d->write = db->WriteOnWorker(statements, [this, which](int code, const std::string& message) {
        if (auto ended = which.lock()) deletionEnded(ended, code, message);
    });
}

void TaskStore::deletionEnded(const std::shared_ptr<Deletion>& d, int code, const std::string& message) {
    if (steps_.empty() || steps_.front().deletion != d) return;
    steps_.pop_front();
    std::optional<std::string> error;
    if (code != 0)
        error = message;
    else if (d->wholeTask)
        deleted_.push_back(d->taskId);
    // Announced before what was asked after it is made.
    if (!error && d->wholeTask) {
        const auto id = static_cast<int32_t>(d->taskId);
        tell([id](TaskObserver& o) { o.TaskDeleted(id); });
    }
    // What waited for it goes on at once (the writes asked meanwhile, the
    // next deletion): a message shown by this one's caller does not hold
    // them up.
    advance();
    if (d->done) rb::RunHandler("TaskStore.DeletionEnded", [&] { d->done(error); });
}

void TaskStore::EndDeletions() {
    deletionsEnded_ = true;
    std::deque<Step> steps;
    steps.swap(steps_);
    tickWaiting_ = false;
    const bool writes = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.write && s.user; });
    // A commit that had begun before the close ends before the close goes
    // on; with the user's writes waiting, a deletion given up is waited for
    // too (its rollback frees the lock they need).
    constexpr int kCommitWaitMs = 5000;
    for (const Step& s : steps)
        if (s.deletion && s.deletion->write) {
            const bool committing = s.deletion->write->Cancel();
            if (committing || writes) s.deletion->write->WaitEnded(kCommitWaitMs);
        }
    // The writes the user asked, in the order asked, telling nobody: first
    // the rest of one being made when the program quit.
    if (auto rest = std::exchange(finishAtClose_, nullptr)) rb::RunHandler("TaskStore.WriteAtClose", rest);
    for (const Step& s : steps)
        if (s.write && s.user) rb::RunHandler("TaskStore.WriteAtClose", [&] { s.write(true); });
}
