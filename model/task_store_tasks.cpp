// The task store's tasks: the task list, a task with its schedule, a save
// in one transaction, a run queued, the scheduler's tick and Stop; each
// write in the order of the writes (task_store_deletions.cpp).
#include "model/task_store.h"

#include "model/task_log_source.h"
#include "engine/engine.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "rbframework/application.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/thread.h"

#include <utility>

namespace {

// The columns of "select t_id,t_name,t_src,t_dst ...".
TaskRecord quickRecord(const rb::RecordSet& rs) {
    // Fields are read by 1-based position, so the select must list t_id, t_name, t_src and t_dst
    // in that order; the other TaskRecord fields keep their default values.
    TaskRecord t;
    t.id = static_cast<int32_t>(rs.IdxField(1).IntegerValue());
    t.name = rs.IdxField(2).StringValue();
    t.source = rs.IdxField(3).StringValue();
    t.destination = rs.IdxField(4).StringValue();
    return t;
}

// The null flag is kept next to both readings so that a NULL monthday or weekday can be told apart
// from 0. saveNow fills only monthday or only weekday in each schedule row.
ScheduleField scheduleField(const rb::DatabaseField& f) {
    ScheduleField s;
    s.null = f.IsNull();
    s.number = f.IntegerValue();
    s.text = f.StringValue();
    return s;
}

}  // namespace

// ---------------------------------------------------------------- reading

std::vector<TaskListRow> TaskStore::ListTasks() {
    // Without a connection the result is an empty list, the same as a database that holds no user
    // tasks.
    std::vector<TaskListRow> rows;
    if (!Connected()) return rows;
    rb::REALSQLDatabase& db = *db_;
    // Ids 1 to 3 are the quick-backup slots.
    rb::RecordSetPtr rs =
        db.SQLSelect("select t_name,t_src,t_dst,t_id,QB from task where t_id>? order by t_name", {3});
    // A failed select also gives an empty list, and its error is not reported.
    if (!rs) return rows;
    for (; !rs->EOF(); rs->MoveNext()) {
        TaskListRow r;
        r.name = rs->IdxField(1).StringValue();
        r.source = rs->IdxField(2).StringValue();
        r.destination = rs->IdxField(3).StringValue();
        // idText keeps the id as the database's text, while id is the same field narrowed to 32
        // bits.
        r.idText = rs->IdxField(4).StringValue();
        const int64_t id = rs->IdxField(4).IntegerValue();
        r.id = static_cast<int32_t>(id);
        r.quick = rs->IdxField(5).BooleanValue();
        // Only whether there are rows counts: a task's log may hold a
        // million of them.
        if (auto s = db.SQLSelect("select 1 from schedule where t_id=? limit 1", {id}); s && s->RecordCount() > 0)
            r.scheduled = true;
        // Each task costs two extra selects, one for its schedule and one for its log, so a list
        // of n tasks costs 2n+1 queries.
        if (auto l = db.SQLSelect(kTaskHasLogQuery, {id}); l && l->RecordCount() > 0) r.hasLog = true;
        rows.push_back(std::move(r));
    }
    rs->Close();
    return rows;
}

// There are four outcomes: NoDatabase without a connection, Failed with the database's message,
// Missing when no row matches, and Found. out may be null to test only whether the task exists.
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
        // incr and QB are each kept twice, as their stored text and as a boolean reading of that
        // text.
        t.incrText = task->IdxField(7).StringValue();
        t.incremental = task->IdxField(7).BooleanValue();
        t.lastBackup = task->IdxField(8).StringValue();
        t.quickText = task->IdxField(9).StringValue();
        t.quick = task->IdxField(9).BooleanValue();
    }
    task->Close();
    return Lookup::Found;
}

// A task without schedule rows is still Found, with nothing appended. Rows are added to out, and
// out is not cleared first.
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

// An empty name can mean no connection, no such task or a failed select; the caller cannot tell
// these apart.
std::string TaskStore::TaskName(int32_t id) {
    if (!Connected()) return "";
    auto rs = db_->SQLSelect("select t_name from task where t_id=?", {static_cast<int64_t>(id)});
    std::string name;
    if (rs && !rs->EOF()) name = rs->IdxField(1).StringValue();
    if (rs) rs->Close();
    return name;
}

// Unlike ListTasks, this uses EnsureOpen. If the database cannot be opened, the result is nullopt
// with error left empty, while a failed select fills error.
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
    // Ids below 4 are the three quick-backup slots written by storeQuickRunNow.
    auto rs = db_->SQLSelect("select t_id,t_name,t_src,t_dst from task where t_id<?  order by t_name", {4});
    if (!rs) return tasks;
    for (; !rs->EOF(); rs->MoveNext()) tasks.push_back(quickRecord(*rs));
    rs->Close();
    return tasks;
}

// Only one row is taken. When several tasks share the name, the rest are ignored.
std::optional<TaskRecord> TaskStore::TaskNamed(const std::string& name) {
    if (!EnsureOpen()) return std::nullopt;
    auto rs = db_->SQLSelect("select t_id,t_name,t_src,t_dst from task where t_name=?  order by t_name", {name});
    if (!rs || rs->EOF()) return std::nullopt;
    TaskRecord t = quickRecord(*rs);
    rs->Close();
    return t;
}

// Gives null both without a database handle and when the task has no log rows, so callers never
// receive an empty source.
std::unique_ptr<rb::RowSource> TaskStore::LogRows(int32_t id) {
    if (!db_) return nullptr;
    auto source = std::make_unique<TaskLogSource>(db_, id);
    if (!source->HasRows()) return nullptr;
    return source;
}

// ---------------------------------------------------------------- writing

std::optional<int32_t> TaskStore::saveNow(const TaskEdit& e, std::string* error) {
    // Every failure after BEGIN goes through here, and the rollback leaves no partial task or
    // schedule behind.
    auto fail = [&](const std::string& message) -> std::optional<int32_t> {
        if (db_) db_->Rollback();
        if (error) *error = message;
        return std::nullopt;
    };
    // The open check comes before BEGIN, so this path has nothing to roll back.
    if (!EnsureOpen()) {
        if (error) *error = "DB file [" + std::string(kTaskDatabaseName) + "] not found!";
        return std::nullopt;
    }
    rb::REALSQLDatabase& db = *db_;

    // One write transaction from the new id to the queue row.
    db.SQLExecute("BEGIN IMMEDIATE");
    if (db.Error()) return fail(db.ErrorMessage());

    const bool modify = e.id >= 0;
    // An e.id below 0 asks for a new task. The immediate lock taken above keeps another writer
    // from taking the same max(t_id)+1 between the select and the insert.
    int64_t id = e.id;
    if (!modify) {
        auto rs = db.SQLSelect("select max(t_id) from task");
        if (!rs) return fail(db.ErrorMessage());
        // Ids 1 to 3 are the quick-backup slots; a lower free id is never reused.
        id = 4;
        // With an empty table, max is NULL, its text is empty and the id stays 4. A max of 7 gives
        // 8. A max of 2, with only quick slots present, gives 4.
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
        // changes() counts the rows the update touched. A count of 0 means no task has this id, so
        // the save rolls back instead of writing schedule rows for a missing task.
        auto changed = db.SQLSelect("select changes()");
        if (!changed || changed->IdxField(1).IntegerValue() == 0)
            return fail("Task ID:" + std::to_string(id) + " not found, please check database.");
    }

    auto scheduleFail = [&] { return fail("DB Error:" + db.ErrorMessage()); };
    // Without replaceSchedule, the new rows are added alongside the old ones.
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
        // Daily is stored as seven weekday rows, 0 to 6, all with the same hour.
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
        // QueueRunNow is given the open transaction and commits it itself. If it fails, fail still
        // calls Rollback.
        if (!engine_().QueueRunNow(db, static_cast<int32_t>(id), e.name, e.now, &queueError))
            return fail(queueError);
    } else {
        db.Commit();
        if (db.Error()) return fail(db.ErrorMessage());
    }
    const auto saved = static_cast<int32_t>(id);
    // Observers hear of the save only after the commit has succeeded.
    tell([saved](TaskObserver& o) { o.TaskSaved(saved); });
    return saved;
}

std::optional<std::string> TaskStore::clearScheduleNow(int32_t id) {
    if (!Connected()) return std::string("database is not connected");
    db_->SQLExecute("delete from schedule where t_id=?", {static_cast<int64_t>(id)});
    // CommitOrRollback gives a message on failure. That message is returned, and observers are not
    // told.
    if (auto message = db_->CommitOrRollback()) return message;
    tell([id](TaskObserver& o) { o.TaskSaved(id); });
    return std::nullopt;
}

bool TaskStore::queueRunNow(int32_t id, const std::string& when, std::string* error) {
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
    // Error is checked after Close, so a failed select rolls back and gives false with the
    // database's message.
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

bool TaskStore::queueRunsNow(std::deque<TaskRecord>& tasks, const std::string& when, bool closing) {
    while (!tasks.empty()) {
        if (!Connected()) return false;
        const TaskRecord t = tasks.front();
        // Each task is popped before it is queued, so the shared deque holds only tasks not yet
        // tried, and the close resumes right after the last one.
        tasks.pop_front();
        std::string error;
        // A failed row is shown and skipped, and the loop goes on to the next task. At the close
        // the error is dropped.
        if (!engine_().QueueRunNow(*db_, t.id, t.name, when, &error) && !closing) rb::MsgBox(error);
        // At the close every row is written at once: nothing is shown.
        if (closing) continue;
        // While yielding, the event loop may run other handlers, including the close, which runs
        // finishAtClose_ on what is left.
        rb::YieldPoint();
        // The program ended meanwhile (a signal): the close wrote the rest.
        if (rb::Application* a = rb::Application::instance(); !a || a->HasQuit()) return false;
    }
    return true;
}

// ---- the same, in the order of the writes

void TaskStore::SaveTask(const TaskEdit& edit, Saved then) {
    // The edit is copied into the write, so the caller's object may go away before the write is
    // made. At the close the save is still made, but then is not called.
    inOrder([this, edit, then = std::move(then)](bool closing) {
        std::string error;
        const std::optional<int32_t> id = saveNow(edit, &error);
        if (!closing && then) then(id, error);
    });
}

void TaskStore::ClearSchedule(int32_t id, Done then) {
    inOrder([this, id, then = std::move(then)](bool closing) {
        const std::optional<std::string> error = clearScheduleNow(id);
        if (!closing && then) then(error);
    });
}

void TaskStore::QueueRun(int32_t id, const std::string& when, Queued then) {
    inOrder([this, id, when, then = std::move(then)](bool closing) {
        std::string error;
        const bool queued = queueRunNow(id, when, &error);
        if (!closing && then) then(queued, error);
    });
}

void TaskStore::QueueRuns(const std::vector<TaskRecord>& tasks, const std::string& when, std::function<void()> then) {
    // The remaining tasks live in a shared deque because both the write and finishAtClose_ must
    // see the same progress.
    auto left = std::make_shared<std::deque<TaskRecord>>(tasks.begin(), tasks.end());
    inOrder([this, left, when, then = std::move(then)](bool closing) {
        // Each row yields: a quit meanwhile has the close write the rest.
        finishAtClose_ = [this, left, when] { queueRunsNow(*left, when, true); };
        const bool all = queueRunsNow(*left, when, closing);
        // This is cleared once the loop returns, so a later close does not queue these tasks a
        // second time.
        finishAtClose_ = nullptr;
        if (all && !closing && then) then();
    });
}

// With nothing queued and no advance running, the tick runs at once. Otherwise one tick is queued,
// and tickWaiting_ drops later ticks until advance pops that step or EndDeletions clears the flag.
void TaskStore::SchedulerTick() {
    // Behind a deletion one tick waits: the ones meanwhile are that one.
    if (tickWaiting_) return;
    if (steps_.empty() && !advancing_) {
        engine_().Tick(db_);
        return;
    }
    tickWaiting_ = true;
    inOrder([this](bool closing) {
        // The tick is passed as a non-user step, so WritesWaiting ignores it and EndDeletions
        // drops it without running it.
        if (!closing) engine_().Tick(db_);
    }, false);
}

void TaskStore::StopRun(const std::string& title, int32_t t_id) {
    // Stop itself is not queued. Only the writes it hands back go into the order of the writes,
    // behind any deletion in progress.
    engine_().Stop(title, t_id, db_, [this](backup::Engine::Writes writes) { inOrder(std::move(writes)); });
}
