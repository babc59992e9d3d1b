#pragma once
// The backup engine as an object of its own: the queue runner that runs the
// queued tasks one at a time, the scheduler's decision of which tasks are
// due, and Stop. It makes a Run (engine/run.h) for each task it runs,
// which does the copy (full or incremental, excluded extensions) and holds
// that run's state, and speaks to the windows only through the EngineHost
// it is given;
// it builds no window. The program has one engine, held by the application
// object with the one queue thread that runs its queue; the windows reach it
// through the application, which passes its reports on to the task window.
#include "engine/engine_host.h"
#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/run.h"
#include "sharewriter/share_connections.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/folderitem.h"
#include "rbframework/thread.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace backup {

class EngineTestAccess;

class Engine {
public:
    // host: where the engine reports; queueThread: the thread the queue
    // runner runs on (its state is read by the start rule).
    Engine(EngineHost& host, rb::Thread& queueThread);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    EngineHost& host() { return host_; }

    // The program's connections to the device's shares: the helpers the
    // quick backup window connects ahead, the pool the queue's look keeps
    // for its run, and every run's pool come from here.
    ShareConnections& shares() { return shares_; }

    // The counters of the engine's run in progress, else of its last one.
    const Log_Module::RunCounts& counts() const { return run_ ? run_->counts() : lastCounts_; }

    // ---- the scheduler
    // Queues every task whose schedule is due on db, then starts the queue
    // when 'RUN' rows wait.
    void Tick(const std::shared_ptr<rb::REALSQLDatabase>& db);

    // ---- the queue runner
    // The start rule: starts the queue thread only when it is not running
    // or suspended. Every writer of a queue row applies it after committing
    // its row (newRow: the database took a write again, so a queue stopped
    // by a row it could not remove may run again); the scheduler's restart
    // of waiting rows passes false and leaves a stopped queue stopped. True
    // when it started the thread.
    bool StartQueue(bool newRow = true);
    // The queue stopped because a queue row could not be removed.
    bool QueueHalted() const { return queueHalted_; }
    // One run of the queue thread.
    void RunQueue();

    // ---- what the user asks of the engine
    // A run of t_id now: its priority queue row is added to db's
    // transaction (after whatever the caller wrote there, to be stored with
    // it) and committed, then the "priority queued" row names the task. When
    // the database refuses, everything is rolled back and false returned,
    // with the database's text in *error. The caller then shows what it
    // shows and starts the queue (StartQueue).
    bool QueueRunNow(rb::REALSQLDatabase& db, int32_t t_id, const std::string& name, const std::string& when,
                     std::string* error = nullptr);
    // Stop: the run in progress ends at once (the queue thread is killed and
    // unwinds), the "terminated" row of `title` ("Task: <name>", as the user
    // saw it) is written for t_id with the moment Stop was asked, the
    // running-task panel is taken down and the queue's waiting runs are
    // removed from db (when connected). A refusal of the database is rolled
    // back and shown. The run ends and the panel goes at once; the two
    // writes (the row, then the queue's) are handed to `write` when given,
    // which runs them now or later (while another connection holds the
    // database, so that the handler does not wait for it); run with
    // `closing` true, they show nothing.
    using Writes = std::function<void(bool closing)>;

    // ---- the language
    // Where the engine takes the language in force: the program's choice,
    // which its owner holds (the application's task store) and hands it
    // here; the engine keeps no language of its own. Unset, the built-in
    // English texts. Asked when each line of the engine is due: the queue's
    // phrases at the start of each run of the queue, a task's at its start
    // (its run keeps it to its end: Run::Given), its summary at its end,
    // Stop's line at Stop and a queued run's line when it is queued.
    void SetLanguageSource(std::function<LanguageChoice()> source) { languageSource_ = std::move(source); }
    void Stop(const std::string& title, int32_t t_id, const std::shared_ptr<rb::REALSQLDatabase>& db,
              const std::function<void(Writes)>& write = {});

private:
    LanguageChoice language() const { return languageSource_ ? languageSource_() : LanguageChoice{}; }
    std::function<LanguageChoice()> languageSource_;
    // The tests enter a copy run directly (tests/engine/engine_entries.h).
    friend class EngineTestAccess;

    // The run in progress for the time it is (run_, and its counters kept
    // in lastCounts_ when it ends).
    struct InRun {
        Engine& e;
        Run* outer;
        InRun(Engine& engine, Run& run) : e(engine), outer(engine.run_) { e.run_ = &run; }
        ~InRun() {
            e.lastCounts_ = e.run_->counts();
            e.run_ = outer;
        }
        InRun(const InRun&) = delete;
        InRun& operator=(const InRun&) = delete;
    };
    // How a task's run ended: whether its copy went to its end (an
    // unexpected failure stops it), with what the run left.
    struct RunEnd {
        bool copied = true;
        Log_Module::RunCounts counts;
        std::vector<std::string> failedPaths;
        bool failedUnnamed = false;
    };
    // Runs one task of the queue in `lang`, the language in force at its
    // start (its rows go to the queue run's log).
    RunEnd runTask(int32_t t_id, const LanguageChoice& lang, Log_Module::RunLog& log, rb::REALSQLDatabase& db);
    void reportTickFailure(const std::string& error);
    // A queue row whose task ran and whose removal the database did not take
    // (another process held it): removed at a later try, never run again.
    struct DoneRow {
        int64_t rowid = 0;
        int32_t t_id = 0;
        std::string queueTime;
        bool operator==(const DoneRow&) const = default;
    };
    // Notes the failed files of a run of t_id for its next run (replace:
    // in place of those noted before; else beside them), on db's pending
    // transaction, which it rolls back on a failure (false).
    static bool noteFailedFiles(rb::REALSQLDatabase& db, int32_t t_id, const std::vector<std::string>& paths,
                                bool replace);
    // Removes the row and commits; false (the error on db) when it failed.
    bool removeDoneRow(rb::REALSQLDatabase& db, const DoneRow& row);
    void settleDoneRows(rb::REALSQLDatabase& db);

    EngineHost& host_;
    rb::Thread& queueThread_;
    ShareConnections shares_;

    // The run in progress (nullptr: none), and the counters of the last one.
    Run* run_ = nullptr;
    Log_Module::RunCounts lastCounts_;
    bool inTick_ = false;
    // The error of the scheduler's select that was last reported ("" none).
    std::string tickFailure_;
    bool queueHalted_ = false;
    std::vector<DoneRow> doneRows_;
};

}  // namespace backup
