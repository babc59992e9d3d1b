// The scheduler tick: queues the tasks whose schedule is due this clock hour.
#include "engine/scheduler.h"

#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "engine/engine.h"
#include "rbframework/thread.h"

#include <set>

namespace backup {

bool DueAgain(const rb::Date& tick, const std::optional<rb::Date>& lastStamp) {
    if (!lastStamp) return true;
    if (tick.TotalSeconds() - lastStamp->TotalSeconds() > 3600) return true;
    return tick.Hour() != lastStamp->Hour();
}

bool AddQueueRow(rb::REALSQLDatabase& db, int64_t t_id, const std::string& queueTime) {
    db.SQLExecute("insert into task_queue(t_id,queue_time,mode) values(?, ?, 'RUN')",
                  {static_cast<long long>(t_id), queueTime});
    return !db.Error();
}

std::string PriorityQueuedLine(const std::string& name, const std::string& when, const LanguageChoice& lang) {
    std::optional<std::vector<std::string>> phrase;
    if (lang.file) phrase = ReadUncountedSection(lang, 8, 1);
    if (phrase) return "Task: " + name + " " + (*phrase)[0] + " " + when;
    return "Task: " + name + " priority queued at " + when;
}

void Engine::Tick(const std::shared_ptr<rb::REALSQLDatabase>& target_db) {
    // Message boxes and yields turn the event loop, which may deliver the
    // next tick; one tick at a time.
    if (inTick_) return;
    inTick_ = true;
    struct Reset {
        bool& b;
        ~Reset() { b = false; }
    } reset{inTick_};

    const rb::Date tick;
    const std::string tickText = tick.SQLDateTime();
    if (!target_db) {
        Log_Module::add_log(&host_, "DB is null", -1, 0);
        return;
    }
    // Keep the connection alive across the yields below.
    std::shared_ptr<rb::REALSQLDatabase> dbp = target_db;
    rb::REALSQLDatabase& db = *dbp;

    // Column 3 is the once-per-hour stamp: the scheduler's queue time or the
    // start of the task's latest run; databases from before that column
    // existed fall back to the last backup time.
    auto rs = db.SQLSelect(
        "SELECT sch.t_id, sch.enabled, coalesce(nullif(ta.Last_queue_time,''), ta.last_backup_time), ta.t_name "
        "FROM schedule as sch, task as ta where sch.t_id=ta.t_id and sch.start_hour=? "
        "and (sch.monthday=? or sch.weekday=?) "
        "and not exists (select 1 from task_queue as q where q.t_id=sch.t_id)",
        {tick.Hour(), tick.Day() - 1, tick.DayOfWeek() - 1});
    bool selectFailed = false;
    if (rs) {
        std::set<int64_t> handled;  // a task matched by two schedule rows is queued once
        for (; !rs->EOF(); rs->MoveNext()) {
            const std::string stampText = rs->IdxField(3).StringValue();
            std::optional<rb::Date> stamp;
            if (!stampText.empty()) stamp = rs->IdxField(3).DateValue();
            const int64_t t_id = rs->IdxField(1).IntegerValue();
            const std::string name = rs->IdxField(4).StringValue();
            if (handled.insert(t_id).second && DueAgain(tick, stamp)) {
                if (AddQueueRow(db, t_id, tickText))
                    db.SQLExecute("update task set Last_queue_time=? where t_id=?",
                                  {tickText, static_cast<long long>(t_id)});
                if (auto message = db.CommitOrRollback()) {
                    host_.ShowNotice(*message, true);
                } else {
                    Log_Module::add_log(&host_, "Task: " + name + " queued at " + tickText, 0, static_cast<int32_t>(t_id));
                    StartQueue();
                }
            }
            rb::YieldPoint();
        }
        rs->Close();
    } else {
        // Runs already queued still start below.
        reportTickFailure(db.ErrorMessage());
        selectFailed = true;
    }

    auto waiting = db.SQLSelect("select * from task_queue where mode='RUN'");
    if (waiting) {
        if (waiting->RecordCount() > 0) StartQueue(false);
        waiting->Close();
    } else {
        reportTickFailure(db.ErrorMessage());
        selectFailed = true;
    }
    if (!selectFailed) tickFailure_.clear();
}

void Engine::reportTickFailure(const std::string& error) {
    // A damaged table fails every tick: it is reported when it first fails
    // (and again only after a tick went through or with another error), so
    // scheduled runs never stop silently and the user is not flooded.
    if (error == tickFailure_) return;
    tickFailure_ = error;
    host_.Diagnostic("scheduler: the schedule cannot be read: " + error);
    host_.ShowNotice(error, true);
}

bool Engine::StartQueue(bool newRow) {
    if (newRow) queueHalted_ = false;
    if (queueHalted_) return false;
    if (queueThread_.State() == rb::Thread::NotRunning) {
        queueThread_.Run();
        return true;
    }
    if (queueThread_.State() == rb::Thread::Suspended) {
        queueThread_.Run();
        return true;
    }
    return false;
}

}  // namespace backup
