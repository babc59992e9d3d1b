// The queue thread: runs the queued tasks one at a time, in queue order.
#include "engine/copy_listing.h"
#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "engine/share_route.h"
#include "engine/engine.h"
#include "rbframework/clock.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include <sqlite3.h>

namespace backup {

namespace {

// Commits what the connection holds, or rolls it back and reports why
// without holding the run (the connection has waited on a busy database
// first).
void commitOrReport(rb::REALSQLDatabase& db, Log_Module::RunLog& log) {
    if (auto message = db.CommitOrRollback()) log.report_run_write_failure("the task's state", *message);
}

}  // namespace

void Engine::RunQueue() {
    // Phrases of the run: field 2 failure, 3 success, 4 end of run.
    std::optional<std::string> phrase;
    const LanguageChoice lang = language();
    if (lang.file) phrase = backup::ReadLanguageSection(lang.file, lang.select, "10");
    auto field = [&](int n) { return backup::NthField(*phrase, ",", n); };

    // A pool a look kept for its run ends with the queue (a kill unwinds
    // through here too), and so do the helpers connected ahead before it
    // started that no run took: they would idle, connected, for minutes.
    struct EndKept {
        ShareConnections& shares;
        double started;
        ~EndKept() {
            shares.EndKept();
            shares.EndAheadGreetedBefore(started);
        }
    } endKept{shares_, rb::Clock::programMs()};

    // The run log checks its database file once for the whole run, and
    // holds the rows of this thread until it lets anything else run.
    Log_Module::RunLog log(&host_);
    rb::REALSQLDatabase db;
    if (!ConnectTaskDatabase(db)) {
        backup::Beep();
        host_.ShowNotice(std::string("DB file [") + kTaskDatabaseName + "] not found!", true);
        return;
    }
    // Rows of earlier runs whose task ran but whose removal a busy database
    // did not take: removed now, and never run twice.
    settleDoneRows(db);
    auto rs = db.SQLSelect(
        "SELECT t_id, queue_time, rowid FROM task_queue where mode='RUN' order by queue_time asc, rowid asc");
    if (!rs) return;

    std::string lastName;
    bool handledOne = false;
    // A queue row that cannot be removed (a read-only database, for one)
    // would be run again by every later start: the queue stops with one
    // message instead, and the scheduler does not start it again.
    auto haltQueue = [&](const std::string& why) {
        db.Rollback();
        queueHalted_ = true;
        Log_Module::report_queue_stop(&host_, why);
    };
    bool halted = false;
    for (; !rs->EOF(); rs->MoveNext()) {
        const int32_t t_id = static_cast<int32_t>(rs->IdxField(1).IntegerValue());
        const int64_t rowid = rs->IdxField(3).IntegerValue();
        const DoneRow row{rowid, t_id, rs->IdxField(2).StringValue()};
        if (std::find(doneRows_.begin(), doneRows_.end(), row) != doneRows_.end()) continue;
        // The row must be removable before its task runs: tried and undone.
        // A database that another process holds for long is no such
        // refusal: the run goes on, and the row is removed once it is free.
        // (The run log's rows are committed before each write of the
        // thread's own: its writer holds the database until they are.)
        log.commit_rows();
        db.SQLExecute("delete from task_queue where rowid=?", {static_cast<long long>(rowid)});
        if (db.Error() && db.ErrorCode() != SQLITE_BUSY) {
            haltQueue(db.ErrorMessage());
            halted = true;
            break;
        }
        db.Rollback();
        auto task = db.SQLSelect("SELECT t_name,t_src,t_dst FROM task where t_id=?", {t_id});
        // A queue row whose task was deleted while it waited is dropped.
        if (task && !task->EOF()) {
            const std::string name = task->IdxField(1).StringValue();
            const std::string src = task->IdxField(2).StringValue();
            const std::string dst = task->IdxField(3).StringValue();
            task->Close();
            const rb::Date start;
            const std::string startText = start.SQLDateTime();
            const std::string failedLine =
                phrase ? "Task: " + name + " " + field(2) + " " + startText : "Task: " + name + " backup failed at " + startText;
            lastName = name;
            handledOne = true;
            // The task's language: the one in force at its start, for its
            // rows to its end.
            const LanguageChoice taskLang = language();

            // Looked at on a worker (see LookAtTaskFolders): a look that
            // hung, or that could not reach the share, says so, rather than
            // that the folder is not there. The share of a device that an
            // earlier start mounted is mounted again first.
            const backup::TaskFolders found = backup::LookAtTaskFolders(
                shares_, src, dst, [this](const std::string& mac) { return host_.MountDeviceShare(mac); });
            auto cancel = [&](const char* which, const std::string& path, const backup::FolderAnswer& answer) {
                if (answer.loginRefused)
                    host_.Diagnostic("Task: " + name + ": the share of [" + path +
                                     "] refused the login its mount was given (error code=13)");
                log.add_log("Task: " + name + " cancel (" + which + " folder : [" + path + "] " +
                                backup::FolderAnswerText(answer, taskLang),
                            0, 0);
                log.add_log(failedLine, 0, t_id);
            };
            if (found.source.look != backup::FolderLook::Found) {
                cancel("source", src, found.source);
            } else if (found.destination.look != backup::FolderLook::Found) {
                // A destination under the volumes folder whose volume is not
                // mounted is an empty mount point, not the device.
                cancel("destination", dst, found.destination);
            } else {
                log.add_log("Task: " + name + " starting", 0, 0);
                // The run holds this clock hour against the scheduler from its
                // start; Last_backup_time, the incremental since time, stays as
                // it is until the run has ended.
                log.commit_rows();
                db.SQLExecute("update task set last_state='Running', Last_queue_time=? where t_id=?", {startText, t_id});
                commitOrReport(db, log);

                const RunEnd run = runTask(t_id, taskLang, log, db);
                if (run.copied) {
                    log.add_log(phrase ? "Task: " + name + " " + field(3) + " " + startText
                                               : "Task: " + name + " backup successed at " + startText,
                                        0, t_id);
                    log.add_log(Log_Module::read_count(run.counts, language()), 0, t_id);
                    log.commit_rows();
                    // The since time moves to this run's start, and the files
                    // it failed are noted with it, for the next run to try
                    // them again whatever their date. After a failure it
                    // cannot name (what it copied may not be on the disk),
                    // the since time stays and its failures join the noted.
                    const bool sinceMoves =
                        !run.failedUnnamed && noteFailedFiles(db, t_id, run.failedPaths, true);
                    if (sinceMoves) {
                        db.SQLExecute(
                            "update task set last_backup_time=?, Last_queue_time=?, last_state='Success' where t_id=?",
                            {startText, startText, t_id});
                        commitOrReport(db, log);
                        // The instant beside its local text, which one hour a
                        // year stands for two instants. A database without
                        // the column keeps the text alone.
                        db.SQLExecute("update task set Last_backup_instant=? where t_id=?",
                                      {static_cast<long long>(start.unixTime()), t_id});
                        if (db.Error()) db.Rollback();
                        else db.Commit();
                    } else {
                        if (run.failedUnnamed) noteFailedFiles(db, t_id, run.failedPaths, false);
                        db.SQLExecute("update task set Last_queue_time=?, last_state='Success' where t_id=?",
                                      {startText, t_id});
                        commitOrReport(db, log);
                    }
                } else {
                    log.add_log(failedLine, 0, t_id);
                    log.commit_rows();
                    db.SQLExecute("update task set last_state='Failed' where t_id=?", {t_id});
                    commitOrReport(db, log);
                }
            }
        } else if (task) {
            task->Close();
        }
        // The run's rows are on the file before its queue row goes.
        log.commit_rows();
        if (!removeDoneRow(db, row)) {
            if (db.ErrorCode() == SQLITE_BUSY) {
                // Another process held the database past the wait, as for any
                // other write of the run: reported, and the row is removed by
                // a later try rather than run again.
                const std::string message = db.ErrorMessage();
                db.Rollback();
                doneRows_.push_back(row);
                log.report_run_write_failure("the removal of a queue row of task " + std::to_string(t_id),
                                                     message);
            } else {
                haltQueue(db.ErrorMessage());
                halted = true;
                break;
            }
        }
        rb::YieldPoint();
    }
    rs->Close();
    if (!halted) settleDoneRows(db);
    if (halted) {
        // Nothing more is written: the database does not take it.
    } else if (phrase)
        log.add_log(field(4), 0, 0);
    else if (handledOne)
        log.add_log("Task: " + lastName + " stopped", 0, 0);
    db.Close();
}

bool Engine::noteFailedFiles(rb::REALSQLDatabase& db, int32_t t_id, const std::vector<std::string>& paths,
                             bool replace) {
    // Left pending for the caller's commit, or rolled back on a failure.
    auto failed = [&] {
        db.Rollback();
        return false;
    };
    db.SQLExecute(kFailedFilesTableStatement);
    if (db.Error()) return failed();
    if (replace) {
        db.SQLExecute("delete from task_failed_files where t_id=?", {t_id});
        if (db.Error()) return failed();
    }
    for (const auto& p : paths) {
        db.SQLExecute("insert or ignore into task_failed_files(t_id,path) values(?,?)", {t_id, p});
        if (db.Error()) return failed();
    }
    return true;
}

bool Engine::removeDoneRow(rb::REALSQLDatabase& db, const DoneRow& row) {
    db.SQLExecute("delete from task_queue where rowid=? and t_id=? and queue_time=?",
                  {static_cast<long long>(row.rowid), row.t_id, row.queueTime});
    if (!db.Error()) db.Commit();
    return !db.Error();
}

void Engine::settleDoneRows(rb::REALSQLDatabase& db) {
    for (auto it = doneRows_.begin(); it != doneRows_.end();) {
        if (removeDoneRow(db, *it)) {
            it = doneRows_.erase(it);
        } else {
            // Still held: tried again after the next row or at the next run.
            db.Rollback();
            return;
        }
    }
}

Engine::RunEnd Engine::runTask(int32_t t_id, const LanguageChoice& lang, Log_Module::RunLog& log,
                               rb::REALSQLDatabase& db) {
    auto rs = db.SQLSelect(
        "SELECT t_name, t_src, t_dst, incr, last_backup_time, excluded_extensions from task where t_id= ?", {t_id});
    if (!rs) return {};
    if (rs->EOF()) {
        rs->Close();
        return {};
    }
    const std::string name = rs->IdxField(1).StringValue();
    auto source = rb::GetFolderItem(rs->IdxField(2).StringValue());
    auto dest = rb::GetFolderItem(rs->IdxField(3).StringValue());
    const bool incremental = rs->IdxField(4).BooleanValue();
    const std::optional<rb::Date> since = rs->IdxField(5).DateValue();
    Run::Given given;
    given.language = lang;
    given.excludes = rs->IdxField(6).StringValue();
    // The instant stored with the since time, when it still belongs to the
    // stored text (a writer that knows only the text leaves it behind).
    if (auto inst = db.SQLSelect("SELECT Last_backup_instant from task where t_id= ?", {t_id});
        inst && !inst->EOF() && !inst->IdxField(1).IsNull()) {
        const auto t = static_cast<std::time_t>(inst->IdxField(1).IntegerValue());
        if (since && rb::Date::FromUnix(t).SQLDateTime() == rs->IdxField(5).StringValue()) given.taskSinceInstant = t;
    }
    if (db.Error()) db.Rollback();
    // The files its last run failed, tried again whatever their date (a
    // file of an older program has none).
    if (incremental && since) {
        std::vector<std::string> paths;
        if (auto f = db.SQLSelect("select path from task_failed_files where t_id=?", {t_id})) {
            for (; !f->EOF(); f->MoveNext()) paths.push_back(f->IdxField(1).StringValue());
            f->Close();
        }
        if (db.Error()) db.Rollback();
        if (!paths.empty()) given.failedBefore = std::make_shared<const FailedPaths>(paths);
    }

    Run run(host_, shares_, t_id, std::move(given), &log);
    InRun in(*this, run);
    host_.TaskBegins(name, t_id);

    // The panel is hidden however the copy ends, also when Stop kills the
    // thread inside it.
    struct PanelOff {
        EngineHost& host;
        ~PanelOff() { host.TaskEnds(); }
    };
    bool ok = true;
    {
        PanelOff off{host_};
        try {
            run.Copy(source, dest, incremental ? since : std::nullopt);
        } catch (const std::exception& e) {
            // An unexpected failure of the copy: the row says why, and the
            // run goes on with the next row.
            ok = false;
            run.row("Task: " + name + " copy stopped by an unexpected error: " + e.what(), -1);
        }
    }
    rs->Close();
    return {ok, run.counts(), run.failedPaths(), run.failedUnnamed()};
}

}  // namespace backup
