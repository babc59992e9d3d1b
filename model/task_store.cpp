#include "model/task_store.h"

#include "model/task_log_source.h"
#include "engine/engine.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "rbframework/application.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/eventgate.h"
#include "rbframework/folderitem.h"
#include "rbframework/thread.h"

#include <algorithm>
#include <utility>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>

namespace {

// The code texts shown when a table statement of the home window's create
// path fails, in statement order.
const std::array<const char*, 6> kStatementLabels = {
    "Wizard.Load_DB_wizard 29", "Wizard.Load_DB_wizard 39", "Wizard.Load_DB_wizard 51",
    "Wizard.Load_DB_wizard 61", "Wizard.Load_DB_wizard 69", "Wizard.Load_DB_wizard 77",
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Removes a database file just created, with the journal files SQLite may
// have left beside it.
void removeCreatedFile(const rb::FolderItemPtr& f) {
    if (!f) return;
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(f->path() + suffix, ec);
}

// The columns of "select t_id,t_name,t_src,t_dst ...".
TaskRecord quickRecord(const rb::RecordSet& rs) {
    TaskRecord t;
    t.id = static_cast<int32_t>(rs.IdxField(1).IntegerValue());
    t.name = rs.IdxField(2).StringValue();
    t.source = rs.IdxField(3).StringValue();
    t.destination = rs.IdxField(4).StringValue();
    return t;
}

ScheduleField scheduleField(const rb::DatabaseField& f) {
    ScheduleField s;
    s.null = f.IsNull();
    s.number = f.IntegerValue();
    s.text = f.StringValue();
    return s;
}

}  // namespace

TaskStore::TaskStore(std::function<backup::Engine&()> engine) : engine_(std::move(engine)) {}
TaskStore::~TaskStore() = default;

// ---------------------------------------------------------------- connection

bool TaskStore::Connected() const { return db_ && db_->Connected(); }

std::string TaskStore::FilePath() const { return db_ && db_->DatabaseFile ? db_->DatabaseFile->path() : ""; }

bool TaskStore::Open(const std::string& name) {
    tried_ = true;
    deletionsEnded_ = false;  // a connection anew: deletions may be asked again
    // The connection the home window opened on this file serves.
    if (Connected()) {
        rb::FolderItemPtr f = rb::GetFolderItem(name);
        if (f && f->path() == FilePath()) return true;
    }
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
    CreateTaskTables(db, nullptr, [](int, const std::string& error) { rb::MsgBox(error); });
    rb::MsgBox("DB file create successed!");
    return true;
}

void TaskStore::reportUnopened(const std::string& message) {
    if (message == unopenedReported_) return;
    unopenedReported_ = message;
    rb::MsgBox(message);
}

bool TaskStore::OpenOrCreate(const std::string& name) {
    tried_ = true;
    db_ = std::make_shared<rb::REALSQLDatabase>();
    rb::REALSQLDatabase& db = *db_;
    db.DatabaseFile = rb::GetFolderItem(name);
    if (db.Connect()) {
        TuneTaskConnection(db);
        return checkTables(db, name);
    }
    const std::string cannotCreate = "DB file [" + name + "] cannot be created!" + std::string(1, '\n') + "Error: ";
    // A file that is there (damaged, not a database, unreadable) is never
    // created over, which could lose what it holds: the program goes on
    // without it, or ends at the quit question that follows.
    if (db.DatabaseFile && std::filesystem::exists(db.DatabaseFile->fsPath())) {
        // It may have come into being since the first try: someone else's.
        if (db.Connect()) {
            TuneTaskConnection(db);
            return checkTables(db, name);
        }
        reportUnopened(cannotCreate + db.ErrorMessage());
        return false;
    }
    if (!db.CreateDatabaseFile()) {
        rb::MsgBox(cannotCreate + db.ErrorMessage());
        return false;
    }

    if (onNewDatabaseForTesting) onNewDatabaseForTesting(db);
    if (!createTables(db)) {
        db.Close();
        removeCreatedFile(db.DatabaseFile);
        return false;
    }
    return true;
}

bool TaskStore::createTables(rb::REALSQLDatabase& db) {
    const auto& statements = TaskTableStatements();
    for (std::size_t i = 0; i < statements.size(); ++i) {
        db.SQLExecute(statements[i]);
        if (db.Error()) {
            const std::string message = db.ErrorMessage();
            db.Rollback();
            rb::MsgBox(kStatementLabels.at(i));
            rb::MsgBox(message);
            return false;
        }
    }
    if (auto message = db.CommitOrRollback()) {
        rb::MsgBox(*message);
        return false;
    }
    EnsureTaskColumns(db);
    TuneTaskDatabase(db);
    return true;
}

bool TaskStore::checkTables(rb::REALSQLDatabase& db, const std::string& name) {
    rb::RecordSetPtr rs = db.SQLSelect("select name from sqlite_master where type='table'");
    if (!rs) {
        reportUnopened("DB file [" + name + "] cannot be opened!" + std::string(1, '\n') + "Error: " +
                       db.ErrorMessage());
        return false;
    }
    std::set<std::string> tables;
    for (; !rs->EOF(); rs->MoveNext()) tables.insert(lower(rs->IdxField(1).StringValue()));
    rs->Close();

    // A file without any table (an empty file) holds nothing to lose: it is
    // set up as a new one, but never removed.
    if (tables.empty()) return createTables(db);

    for (const char* required : {"schedule", "t_log", "task", "task_queue"}) {
        if (!tables.count(required)) {
            rb::MsgBox("DB file [" + name + "] is not a backup task database!" + std::string(1, '\n') +
                       "Error: no such table: " + required);
            return false;
        }
    }
    // Tables and columns that later versions added, added to an older file.
    const auto& statements = TaskTableStatements();
    struct Added {
        const char* table;
        std::size_t statement;
    };
    for (const Added& a : {Added{"config", 4}, Added{"language", 5}}) {
        if (tables.count(a.table)) continue;
        db.SQLExecute(statements.at(a.statement));
        if (db.Error()) {
            const std::string message = db.ErrorMessage();
            db.Rollback();
            rb::MsgBox(kStatementLabels.at(a.statement));
            rb::MsgBox(message);
            continue;
        }
        db.CommitOrRollback();
    }
    EnsureTaskColumns(db);
    return true;
}

bool TaskStore::EnsureOpen() {
    if (!tried_) Open(kTaskDatabaseName);
    return Connected();
}

void TaskStore::Close() {
    EndDeletions();
    if (db_) {
        db_->Close();
        db_.reset();
    }
}

// ---------------------------------------------------------------- observers

void TaskStore::Join(TaskObserver& o) {
    if (std::find(observers_.begin(), observers_.end(), &o) == observers_.end()) observers_.push_back(&o);
}

void TaskStore::Leave(TaskObserver& o) { observers_.erase(std::remove(observers_.begin(), observers_.end(), &o), observers_.end()); }

template <class F>
void TaskStore::tell(F f) {
    // An observer may leave (its window close) while it hears: each one
    // still joined hears once.
    const std::vector<TaskObserver*> now = observers_;
    for (TaskObserver* o : now)
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) f(*o);
}

// ---------------------------------------------------------------- reading

std::vector<TaskListRow> TaskStore::ListTasks() {
    std::vector<TaskListRow> rows;
    if (!Connected()) return rows;
    rb::REALSQLDatabase& db = *db_;
    // Ids 1 to 3 are the quick-backup slots.
    rb::RecordSetPtr rs =
        db.SQLSelect("select t_name,t_src,t_dst,t_id,QB from task where t_id>? order by t_name", {3});
    if (!rs) return rows;
    for (; !rs->EOF(); rs->MoveNext()) {
        TaskListRow r;
        r.name = rs->IdxField(1).StringValue();
        r.source = rs->IdxField(2).StringValue();
        r.destination = rs->IdxField(3).StringValue();
        r.idText = rs->IdxField(4).StringValue();
        const int64_t id = rs->IdxField(4).IntegerValue();
        r.id = static_cast<int32_t>(id);
        r.quick = rs->IdxField(5).BooleanValue();
        // Only whether there are rows counts: a task's log may hold a
        // million of them.
        if (auto s = db.SQLSelect("select 1 from schedule where t_id=? limit 1", {id}); s && s->RecordCount() > 0)
            r.scheduled = true;
        if (auto l = db.SQLSelect(kTaskHasLogQuery, {id}); l && l->RecordCount() > 0) r.hasLog = true;
        rows.push_back(std::move(r));
    }
    rs->Close();
    return rows;
}

TaskStore::Lookup TaskStore::Task(int32_t id, TaskRecord* out, std::string* error) {
    if (!Connected()) return Lookup::NoDatabase;
    rb::REALSQLDatabase& db = *db_;
    auto task = db.SQLSelect(
        "select t_name,t_src,t_dst,Excluded_extensions,create_time,modify_time,incr,Last_backup_time,QB "
        "from task where t_id=?",
        {static_cast<int64_t>(id)});
    if (!task) {
        if (error) *error = db.ErrorMessage();
        return Lookup::Failed;
    }
    if (task->EOF()) return Lookup::Missing;
    if (out) {
        TaskRecord& t = *out;
        t.id = id;
        t.name = task->IdxField(1).StringValue();
        t.source = task->IdxField(2).StringValue();
        t.destination = task->IdxField(3).StringValue();
        t.excluded = task->IdxField(4).StringValue();
        t.created = task->IdxField(5).StringValue();
        t.modified = task->IdxField(6).StringValue();
        t.incrText = task->IdxField(7).StringValue();
        t.incremental = task->IdxField(7).BooleanValue();
        t.lastBackup = task->IdxField(8).StringValue();
        t.quickText = task->IdxField(9).StringValue();
        t.quick = task->IdxField(9).BooleanValue();
    }
    task->Close();
    return Lookup::Found;
}

TaskStore::Lookup TaskStore::Schedule(int32_t id, std::vector<ScheduleRow>* out, std::string* error) {
    if (!Connected()) return Lookup::NoDatabase;
    rb::REALSQLDatabase& db = *db_;
    auto rs = db.SQLSelect("select monthday, weekday, start_hour from schedule where t_id=?",
                           {static_cast<int64_t>(id)});
    if (!rs) {
        if (error) *error = db.ErrorMessage();
        return Lookup::Failed;
    }
    for (; !rs->EOF(); rs->MoveNext())
        if (out)
            out->push_back({scheduleField(rs->IdxField(1)), scheduleField(rs->IdxField(2)),
                            scheduleField(rs->IdxField(3))});
    rs->Close();
    return Lookup::Found;
}

std::string TaskStore::TaskName(int32_t id) {
    if (!Connected()) return "";
    auto rs = db_->SQLSelect("select t_name from task where t_id=?", {static_cast<int64_t>(id)});
    std::string name;
    if (rs && !rs->EOF()) name = rs->IdxField(1).StringValue();
    if (rs) rs->Close();
    return name;
}

std::optional<std::vector<TaskRecord>> TaskStore::QuickTasks(std::string* error) {
    if (error) error->clear();
    if (!EnsureOpen()) return std::nullopt;
    auto rs = db_->SQLSelect("select t_id,t_name,t_src,t_dst from task where QB='True' order by t_name");
    if (!rs) {
        if (error) *error = db_->ErrorMessage();
        return std::nullopt;
    }
    std::vector<TaskRecord> tasks;
    for (; !rs->EOF(); rs->MoveNext()) tasks.push_back(quickRecord(*rs));
    rs->Close();
    return tasks;
}

std::vector<TaskRecord> TaskStore::RecentQuickRuns() {
    std::vector<TaskRecord> tasks;
    if (!EnsureOpen()) return tasks;
    auto rs = db_->SQLSelect("select t_id,t_name,t_src,t_dst from task where t_id<?  order by t_name", {4});
    if (!rs) return tasks;
    for (; !rs->EOF(); rs->MoveNext()) tasks.push_back(quickRecord(*rs));
    rs->Close();
    return tasks;
}

std::optional<TaskRecord> TaskStore::TaskNamed(const std::string& name) {
    if (!EnsureOpen()) return std::nullopt;
    auto rs = db_->SQLSelect("select t_id,t_name,t_src,t_dst from task where t_name=?  order by t_name", {name});
    if (!rs || rs->EOF()) return std::nullopt;
    TaskRecord t = quickRecord(*rs);
    rs->Close();
    return t;
}

std::unique_ptr<rb::RowSource> TaskStore::LogRows(int32_t id) {
    if (!db_) return nullptr;
    auto source = std::make_unique<TaskLogSource>(db_, id);
    if (!source->HasRows()) return nullptr;
    return source;
}

// ---------------------------------------------------------------- writing

std::optional<int32_t> TaskStore::SaveTask(const TaskEdit& e, std::string* error) {
    auto fail = [&](const std::string& message) -> std::optional<int32_t> {
        if (db_) db_->Rollback();
        if (error) *error = message;
        return std::nullopt;
    };
    if (!EnsureOpen()) {
        if (error) *error = "DB file [" + std::string(kTaskDatabaseName) + "] not found!";
        return std::nullopt;
    }
    rb::REALSQLDatabase& db = *db_;

    // One write transaction from the new id to the queue row.
    db.SQLExecute("BEGIN IMMEDIATE");
    if (db.Error()) return fail(db.ErrorMessage());

    const bool modify = e.id >= 0;
    int64_t id = e.id;
    if (!modify) {
        auto rs = db.SQLSelect("select max(t_id) from task");
        if (!rs) return fail(db.ErrorMessage());
        // Ids 1 to 3 are the quick-backup slots; a lower free id is never reused.
        id = 4;
        if (rs->RecordCount() > 0 && !rs->IdxField(1).StringValue().empty() && rs->IdxField(1).IntegerValue() > 3)
            id = rs->IdxField(1).IntegerValue() + 1;
        rs->Close();
        db.SQLExecute(
            "insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,last_state,Excluded_extensions,incr,QB) "
            "values (?,?,?,?,?,?,'New',?,?,?)",
            {id, e.name, e.source, e.destination, e.now, e.now, e.excluded, e.incremental, e.quick});
        if (db.Error()) return fail(db.ErrorMessage());
    } else {
        // One update of the edited columns: the creation time, the last
        // backup time and the scheduler's queue stamp keep their values.
        db.SQLExecute(
            "update task set t_name=?,t_src=?,t_dst=?,modify_time=?,Last_state='Modified',Excluded_extensions=?,"
            "incr=?,QB=? where t_id=?",
            {e.name, e.source, e.destination, e.now, e.excluded, e.incremental, e.quick, id});
        if (db.Error()) return fail(db.ErrorMessage());
        auto changed = db.SQLSelect("select changes()");
        if (!changed || changed->IdxField(1).IntegerValue() == 0)
            return fail("Task ID:" + std::to_string(id) + " not found, please check database.");
    }

    auto scheduleFail = [&] { return fail("DB Error:" + db.ErrorMessage()); };
    if (e.replaceSchedule) {
        db.SQLExecute("delete from schedule where t_id=?", {id});
        if (db.Error()) return scheduleFail();
    }
    switch (e.repeat) {
    case TaskEdit::Repeat::Monthly:
        db.SQLExecute("insert into schedule(t_id,monthday,start_hour) values (?,?,?)", {id, e.monthday, e.hour});
        if (db.Error()) return scheduleFail();
        break;
    case TaskEdit::Repeat::Daily:
        for (int weekday = 0; weekday <= 6; ++weekday) {
            db.SQLExecute("insert into schedule(t_id,weekday,start_hour) values (?,?,?)", {id, weekday, e.hour});
            if (db.Error()) return scheduleFail();
        }
        break;
    case TaskEdit::Repeat::Weekly:
        db.SQLExecute("insert into schedule(t_id,weekday,start_hour) values (?,?,?)", {id, e.weekday, e.hour});
        if (db.Error()) return scheduleFail();
        break;
    case TaskEdit::Repeat::None: break;
    }

    // With a run now, the engine adds its queue row, commits, and writes
    // the "priority queued" row.
    if (e.queue) {
        std::string queueError;
        if (!engine_().QueueRunNow(db, static_cast<int32_t>(id), e.name, e.now, &queueError))
            return fail(queueError);
    } else {
        db.Commit();
        if (db.Error()) return fail(db.ErrorMessage());
    }
    const auto saved = static_cast<int32_t>(id);
    tell([saved](TaskObserver& o) { o.TaskSaved(saved); });
    return saved;
}

std::optional<std::string> TaskStore::ClearSchedule(int32_t id) {
    if (!Connected()) return std::string("database is not connected");
    db_->SQLExecute("delete from schedule where t_id=?", {static_cast<int64_t>(id)});
    if (auto message = db_->CommitOrRollback()) return message;
    tell([id](TaskObserver& o) { o.TaskSaved(id); });
    return std::nullopt;
}

bool TaskStore::QueueRun(int32_t id, const std::string& when, std::string* error) {
    if (!Connected()) return false;
    rb::REALSQLDatabase& db = *db_;
    std::string name;
    bool found = false;
    auto rs = db.SQLSelect("SELECT t_name FROM task where t_id=?", {static_cast<int64_t>(id)});
    if (rs && !rs->EOF()) {
        name = rs->IdxField(1).StringValue();
        found = true;
    }
    if (rs) rs->Close();
    if (db.Error()) {
        if (error) *error = db.ErrorMessage();
        db.Rollback();
        return false;
    }
    // Deleted by the user after this run was asked: its queue rows would
    // have gone with it.
    if (!found && Deleted(id)) {
        if (error) error->clear();
        return false;
    }
    return engine_().QueueRunNow(db, id, name, when, error);
}

bool TaskStore::QueueRuns(const std::vector<TaskRecord>& tasks, const std::string& when) {
    for (const TaskRecord& t : tasks) {
        if (!Connected()) return false;
        std::string error;
        if (!engine_().QueueRunNow(*db_, t.id, t.name, when, &error)) rb::MsgBox(error);
        rb::YieldPoint();
        // The program ended meanwhile (a signal): its connection is gone.
        if (rb::Application* a = rb::Application::instance(); !a || a->HasQuit()) return false;
    }
    return true;
}

// ---------------------------------------------------------------- quick slots

bool TaskStore::SlotWaiting(int slot) {
    if (!EnsureOpen()) return true;
    auto rs = db_->SQLSelect("select count(*) from task_queue where t_id=?", {slot});
    // A queue that cannot be read is taken as waiting: nothing is replaced.
    if (!rs || rs->EOF()) return true;
    return rs->IdxField(1).IntegerValue() > 0;
}

int TaskStore::TakeFreeSlot(int& counter) {
    auto next = [](int c) {
        const int n = c + 1;
        return n > 3 || n < 1 ? 1 : n;
    };
    int slot = next(counter - 1);
    for (int i = 0; i < 3; ++i, slot = next(slot)) {
        if (!SlotWaiting(slot)) {
            counter = slot;
            return slot;
        }
    }
    return 0;
}

bool TaskStore::StoreQuickRun(int slot, const std::string& stamp, const std::string& src, const std::string& dst,
                              std::string* error) {
    if (!EnsureOpen()) {
        if (error) *error = "database is not connected";
        return false;
    }
    rb::REALSQLDatabase& db = *db_;
    auto fail = [&] {
        if (error) *error = db.ErrorMessage();
        db.Rollback();
        return false;
    };
    db.SQLExecute("delete from task where t_id=?", {slot});
    if (db.Error()) return fail();
    db.SQLExecute(
        "insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,last_state,incr,QB) "
        "values (?,?,?,?,?,?,'New','False','False')",
        {slot, stamp, src, dst, stamp, stamp});
    if (db.Error()) return fail();
    // The queue row, the commit and the "priority queued" row.
    if (!engine_().QueueRunNow(db, slot, stamp, stamp, error)) return false;
    tell([slot](TaskObserver& o) { o.TaskSaved(slot); });
    return true;
}

// ---------------------------------------------------------------- language

int TaskStore::StoredLanguage() {
    if (!Connected()) return 0;
    // An empty table gets the row 0 in the first pass and is read in the
    // second; a table that takes no row (a file that cannot be written)
    // leaves English after the second pass.
    int64_t stored = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (!Connected()) return 0;
        rb::RecordSetPtr rs = db_->SQLSelect("select lan_id from Language");
        if (rs && rs->RecordCount() >= 1) {
            stored = rs->IdxField(1).IntegerValue();
            rs->Close();
            break;
        }
        db_->SQLExecute("insert into Language (lan_id) values('0')");
        if (db_->Error())
            db_->Rollback();
        else
            db_->Commit();
        rb::YieldPoint();
    }
    // A number that names no language is English.
    if (stored != 0 && stored != 1) stored = 0;
    return static_cast<int>(stored);
}

void TaskStore::StoreLanguage(int index) {
    if (!Connected()) return;
    WriteAfterDeletions([this, index](bool) {
        if (!Connected()) return;
        db_->SQLExecute("update Language set lan_id=?", {index});
        if (db_->Error())
            db_->Rollback();
        else
            db_->Commit();
    });
}

void TaskStore::LanguageChosen(int index) {
    tell([index](TaskObserver& o) { o.LanguageChosen(index); });
}

// ---- deletions

void TaskStore::ClearLog(int64_t taskId, Done done) { deleteRows(taskId, false, std::move(done)); }

void TaskStore::DeleteTask(int64_t taskId, Done done) { deleteRows(taskId, true, std::move(done)); }

bool TaskStore::DeletingTask(int64_t taskId) const {
    return std::any_of(deletions_.begin(), deletions_.end(),
                       [taskId](const Deletion& d) { return d.wholeTask && d.taskId == taskId; });
}

bool TaskStore::Deleted(int64_t taskId) const {
    return std::find(deleted_.begin(), deleted_.end(), taskId) != deleted_.end();
}

void TaskStore::deleteRows(int64_t taskId, bool wholeTask, Done done) {
    // After the program closed nothing is written.
    if (deletionsEnded_) return;
    deletions_.push_back({taskId, wholeTask, std::move(done), nullptr});
    if (deletions_.size() == 1) startNextDeletion();
}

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
    d.write = db->WriteOnWorker(statements, [this](int code, const std::string& message) {
        deletionEnded(code, message);
    });
}

void TaskStore::deletionEnded(int code, const std::string& message) {
    if (deletions_.empty()) return;
    Deletion d = std::move(deletions_.front());
    deletions_.pop_front();
    // The next one starts at once: a question shown by this one's caller
    // does not hold it up.
    startNextDeletion();
    std::vector<After> after;
    if (deletions_.empty()) after.swap(afterDeletions_);
    std::optional<std::string> error;
    if (code != 0)
        error = message;
    else if (d.wholeTask)
        deleted_.push_back(d.taskId);
    if (d.done) rb::RunHandler("TaskStore.DeletionEnded", [&] { d.done(error); });
    if (!error && d.wholeTask) {
        const auto id = static_cast<int32_t>(d.taskId);
        tell([id](TaskObserver& o) { o.TaskDeleted(id); });
    }
    // (A write queued meanwhile by one of them waits for a deletion asked
    // meanwhile too.)
    for (const After& a : after) rb::RunHandler("TaskStore.AfterDeletions", [&] { a.fn(false); });
}

void TaskStore::AfterDeletions(std::function<void()> fn) {
    if (!fn || deletionsEnded_) return;
    if (deletions_.empty()) {
        fn();
        return;
    }
    afterDeletions_.push_back({[fn = std::move(fn)](bool) { fn(); }, false});
}

void TaskStore::WriteAfterDeletions(std::function<void(bool closing)> write) {
    if (!write) return;
    // (After the close none is under way: the write runs as it always did.)
    if (deletions_.empty()) {
        write(false);
        return;
    }
    afterDeletions_.push_back({std::move(write), true});
}

void TaskStore::EndDeletions() {
    deletionsEnded_ = true;
    std::vector<After> after;
    after.swap(afterDeletions_);
    const bool writes = std::any_of(after.begin(), after.end(), [](const After& a) { return a.write; });
    // A commit that had begun before the close ends before the close goes
    // on; with the user's writes waiting, a deletion given up is waited for
    // too (its rollback frees the lock they need).
    constexpr int kCommitWaitMs = 5000;
    for (auto& d : deletions_)
        if (d.write && (d.write->Cancel() || writes)) d.write->WaitEnded(kCommitWaitMs);
    deletions_.clear();
    for (const After& a : after)
        if (a.write) rb::RunHandler("TaskStore.WriteAtClose", [&] { a.fn(true); });
}
