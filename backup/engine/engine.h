#pragma once
// The backup engine as an object of its own: a copy run (full or
// incremental, excluded extensions), the queue runner that runs the queued
// tasks one at a time, and the scheduler's decision of which tasks are due.
// It makes a Run (backup/engine/run.h) for each run, which holds that run's
// state, and speaks to the windows only through the EngineHost it is given;
// it builds no window. The program has one engine, held by the application
// object with the one queue thread that runs its queue; the windows reach it
// through the application, which passes its reports on to the task window.
#include "backup/engine/engine_host.h"
#include "backup/engine/log_module.h"
#include "backup/engine/run.h"
#include "backup/sharewriter/share_connections.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/folderitem.h"
#include "rbframework/thread.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace backup {

struct CopyOutcome;    // backup/engine/file_copy.h
struct UnchangedRule;  // backup/engine/copy_listing.h
class EngineTestAccess;

// The language fields of the copy engine's log lines (section 12 of the
// language file; index = field number).
enum Section12Field : int {
    kSourceFileStart = 1,   // "Source file["
    kCountAfterPath = 3,    // "] count ="
    kCountAfterCount = 4,   // ", skipped"
    kExcludedAfterPath = 5, // "] in excluded extensions list, skipped"
    kNoChangeAfterPath = 6, // "] no change, skipped"
    kLinkSkipLine = 7,      // "Skip link file"
    kOutputFileStart = 8,   // "Output file[" ("Output file of [" in the create-error line)
    kWriteErrorBeforeCode = 9,  // "] write error, error code="
    kPermissionAfterPath = 10,  // "] permission error"
    kCreateErrorBeforeCode = 11,  // "] create error, error code="
};

// How the copy of one file ended.
enum class FileOutcome {
    Copied,    // bytes holds what was copied
    Failed,
    Skipped,
    InFlight,  // started beside others by a walk; counted when it is settled
};

struct [[nodiscard]] FileResult {
    FileOutcome outcome = FileOutcome::Failed;
    uint64_t bytes = 0;
    static FileResult Copied(uint64_t n) { return {FileOutcome::Copied, n}; }
    static FileResult Failed() { return {FileOutcome::Failed, 0}; }
    static FileResult Skipped() { return {FileOutcome::Skipped, 0}; }
    static FileResult InFlight() { return {FileOutcome::InFlight, 0}; }
};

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
    const Log_Module::RunCounts& counts() const { return run_ ? run_->counts : lastCounts_; }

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
    // back and shown.
    void Stop(const std::string& title, int32_t t_id, const std::shared_ptr<rb::REALSQLDatabase>& db);

private:
    // The tests enter a copy run directly (tests/backup_engine/engine_entries.h).
    friend class EngineTestAccess;

    struct WalkState;
    struct WalkFrame;
    using FileTexts = RunTexts;
    using FileFacts = backup::FileFacts;
    using InFlight = backup::CopiesInFlight;
    struct SyncHandle;
    // The run in progress for the time it is (run_, and its counters kept
    // in lastCounts_ when it ends).
    struct InRun {
        Engine& e;
        Run* outer;
        InRun(Engine& engine, Run& run) : e(engine), outer(engine.run_) { e.run_ = &run; }
        ~InRun() {
            e.lastCounts_ = e.run_->counts;
            e.run_ = outer;
        }
        InRun(const InRun&) = delete;
        InRun& operator=(const InRun&) = delete;
    };
    // Makes the run whole before its first file: the texts of its rows, the
    // since instant, its stall key (its destination) standing on its thread,
    // and (openShare) its way into the device's share.
    void startRun(Run& run, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since, bool openShare);
    // A whole run: started, copied, and what it wrote put on the disk.
    void copyRun(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                 const std::optional<rb::Date>& since);
    // The copy of source into dest within a started run (sync: the run's
    // hold on the destination's file system, opened with its first look at
    // it; nullptr within a run in hand).
    void copyTree(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                  const std::optional<rb::Date>& since, const std::shared_ptr<SyncHandle>& sync);
    FileResult copySingleFile(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since);
    FileResult copyFolderFile(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since);
    // Runs one task of the queue as `run` (its log is the queue run's).
    bool runTask(Run& run, rb::REALSQLDatabase& db);
    // The row and the result of a whole-file copy that ended with err.
    FileResult copyOutcome(Run& run, int err, const CopyOutcome& outcome, const rb::FolderItemPtr& source,
                           const rb::FolderItemPtr& target, const FileTexts& t);
    // A row of the run log: the copies in flight write theirs first, so the
    // rows keep the order of the walk.
    void row(Run& run, const std::string& mesg, int32_t err_code);
    void row(Run& run, const std::string& mesg, int32_t err_code, int32_t t_id);
    void rowPair(Run& run, const std::string& first, const std::string& second);
    // Puts what the run wrote onto stable storage before the run reports
    // (one syncfs of the destination's file system); a failure fails the
    // run's copied files.
    void syncRun(Run& run, const std::shared_ptr<SyncHandle>& sync, const rb::FolderItemPtr& dest);
    bool enterFolder(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, WalkState& state);
    // The files of a source folder's tree that a run which could not enter
    // it (a call on the share hung) would have copied; at least 1.
    uint64_t filesNotCopied(const Run& run, const std::string& from, WalkState& state);
    // The folder's tree not copied because of err (ETIMEDOUT: a call hung;
    // else the share's or the disk's error): its files counted failed, with
    // one row for the folder.
    void failTree(Run& run, const std::string& from, const rb::FolderItemPtr& target, int err, WalkState& state);
    // Starts the listing of the folder the walk will enter next.
    void listAhead(Run& run, WalkState& state);
    void walkFolder(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                    const std::optional<rb::Date>& since, WalkState& state);
    // Steps 1-6 of the decision for one file; a result when they end the call.
    std::optional<FileResult> decideFile(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                         const std::optional<rb::Date>& since, const FileTexts& t,
                                         const FileFacts& facts, rb::FolderItemPtr& target);
    // The run's texts (made once per run), else the language file's now.
    std::shared_ptr<const FileTexts> fileTexts(const Run& run);
    // For an incremental run, what a worker listing a folder needs to find
    // its unchanged files (nullptr for a full run).
    std::shared_ptr<const UnchangedRule> unchangedRule(const Run& run);
    FileFacts singleFileFacts(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::shared_ptr<ShareRoute>& route);
    // Waits for the oldest copies in flight until at most keep remain,
    // writing their rows and counts in the order they were started.
    void settleCopies(Run& run, std::size_t keep);
    // Removes, on a worker, the file a copy replaced and set aside (within a
    // walk beside it, the walk's end waiting for it; else at once).
    void removeReplaced(Run& run, const std::string& path);
    void showFileInPanel(const rb::FolderItemPtr& source, long long modified);
    // Counts one file of the run; a failed one is noted by failedPath, its
    // source path (or its folder's, for a tree not copied), for the task's
    // next run ("": a failure that cannot be named).
    static void tally(Run& run, FileResult r, const std::string& failedPath = {});
    static bool panelDue(Run& run);
    // True when ext stands on the run's excluded list.
    static bool isExcluded(const Run& run, const std::string& ext);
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
