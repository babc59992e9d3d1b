// Done: stores the task, its schedule and, when asked, its immediate run.
//
// The run question comes first; then the task row, the schedule rows and the
// queue row are written in one transaction on the shared connection and
// committed, or rolled back on the first error before its message is shown,
// so no statement is pending while a dialog is up and a failed save leaves
// the database as it was, with the editor still open on the summary page.
#include "backup/editor/add_modify.h"

#include "app/shared/app_state.h"
#include "backup/engine/engine.h"
#include "backup/engine/language.h"
#include "backup/engine/schema.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"

namespace win {

namespace {

bool absolutePath(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The run question, asked while another task runs. True to go on.
bool askRun() {
    rb::MessageDialog d;
    d.Icon = 1;
    const std::string running = App().running_task_title();
    if (auto l = backup::ReadUncountedSection(15, 5)) {
        d.ActionButton.Caption = (*l)[0];
        d.CancelButton.Caption = (*l)[1];
        d.CancelButton.Visible = true;
        d.AlternateActionButton.Visible = false;
        d.Message = (*l)[2];
        d.Explanation = (*l)[3] + running + (*l)[4];
    } else {
        d.ActionButton.Caption = "OK";
        d.CancelButton.Visible = true;
        d.AlternateActionButton.Visible = false;
        d.Message = "Are you sure to start this Quick Backup task?";
        d.Explanation = "This task will be started right after current running task[" + running + "]!";
    }
    return d.ShowModal() != &d.CancelButton;
}

}  // namespace

void Add_Modify::Done_BTN_Action() {
    const std::string now = rb::Date().SQLDateTime();
    const bool modify = App().tasks().click_modify;
    const std::string name = backup::Trim(task_name_field.Text());
    const std::string source = backup::Trim(src_field.Text());
    const std::string destination = backup::Trim(dst_field.Text());
    const std::string excluded = StoredExtensions(backup::Trim(Excluded_extensions_field.Text()));

    // Folders are stored as absolute paths only: a bare name would resolve in
    // the program's own folder when the task runs.
    bool inputsOk = absolutePath(source) && absolutePath(destination);
    if (modify) inputsOk = inputsOk && !name.empty();
    if (!inputsOk) {
        rb::MsgBox("Please check inputs!");
        return;
    }
    if (modify && t_id() < 0) {
        Close();
        return;
    }

    const bool runNow = Page5_run.Value();
    bool queue = runNow;
    if (runNow && App().task_running()) queue = askRun();

    const std::shared_ptr<rb::REALSQLDatabase> dbp = App().tasks().connect();
    if (!dbp) {
        rb::MsgBox("DB file [" + std::string(kTaskDatabaseName) + "] not found!");
        return;
    }
    rb::REALSQLDatabase& db = *dbp;
    // Every failure rolls the whole save back before its message.
    auto fail = [&](const std::string& message) {
        App().tasks().EditorSaved(modify ? TaskStore::Saved::ChangedTask : TaskStore::Saved::NewTask, false);
        db.Rollback();
        rb::MsgBox(message);
    };

    // One write transaction from the new id to the queue row.
    db.SQLExecute("BEGIN IMMEDIATE");
    if (db.Error()) return fail(db.ErrorMessage());

    int64_t id = t_id();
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
            {id, name, source, destination, now, now, excluded, incre_type.Value(), QB_yes.Value()});
        if (db.Error()) return fail(db.ErrorMessage());
    } else {
        // One update of the edited columns: the creation time, the last
        // backup time and the scheduler's queue stamp keep their values.
        db.SQLExecute(
            "update task set t_name=?,t_src=?,t_dst=?,modify_time=?,Last_state='Modified',Excluded_extensions=?,"
            "incr=?,QB=? where t_id=?",
            {name, source, destination, now, excluded, incre_type.Value(), QB_yes.Value(), id});
        if (db.Error()) return fail(db.ErrorMessage());
        auto changed = db.SQLSelect("select changes()");
        if (!changed || changed->IdxField(1).IntegerValue() == 0)
            return fail("Task ID:" + std::to_string(id) + " not found, please check database.");
    }

    auto scheduleFail = [&] {
        App().tasks().EditorSaved(TaskStore::Saved::Schedule, false);
        fail("DB Error:" + db.ErrorMessage());
    };
    if (!is_new_schedule) {
        db.SQLExecute("delete from schedule where t_id=?", {id});
        if (db.Error()) return scheduleFail();
    }
    const int hour = CBox_start_hour.ListIndex();
    bool scheduleRows = false;
    if (RBut_Monthly.Value()) {
        db.SQLExecute("insert into schedule(t_id,monthday,start_hour) values (?,?,?)",
                      {id, CBox_monthday.ListIndex(), hour});
        if (db.Error()) return scheduleFail();
        scheduleRows = true;
    } else if (RBut_Daily.Value()) {
        for (int weekday = 0; weekday <= 6; ++weekday) {
            db.SQLExecute("insert into schedule(t_id,weekday,start_hour) values (?,?,?)", {id, weekday, hour});
            if (db.Error()) return scheduleFail();
        }
        scheduleRows = true;
    } else if (RBut_Weekly.Value()) {
        db.SQLExecute("insert into schedule(t_id,weekday,start_hour) values (?,?,?)",
                      {id, CBox_Weekly.ListIndex(), hour});
        if (db.Error()) return scheduleFail();
        scheduleRows = true;
    }

    // With a run now, the engine adds its queue row, commits, and writes
    // the "priority queued" row.
    if (queue) {
        std::string error;
        if (!App().backup_engine().QueueRunNow(db, static_cast<int32_t>(id), name, now, &error)) return fail(error);
    } else {
        db.Commit();
        if (db.Error()) return fail(db.ErrorMessage());
    }

    App().tasks().EditorSaved(modify ? TaskStore::Saved::ChangedTask : TaskStore::Saved::NewTask, true);
    if (scheduleRows) App().tasks().EditorSaved(TaskStore::Saved::Schedule, true);
    App().tasks().click_modify = false;

    if (runNow && !queue) {
        // The run question was cancelled: the task is saved and the editor
        // stays open on this page, now editing the saved task, so a further
        // Done changes it rather than storing a copy.
        App().tasks().click_modify = true;
        t_id() = static_cast<int32_t>(id);
        is_new_schedule = false;
        return;
    }

    Navigation& nav = App().navigation();
    if (queue) {
        nav.Ask(request::ShowTasksTab{1});
        nav.show(Place::Tasks);
        App().backup_engine().StartQueue();
    } else {
        nav.show(Place::Tasks);
    }
    Close();
}

}  // namespace win
