#pragma once
// One run of the engine: the copy of one task, from its start to its end.
// The engine makes it for each queued task (queue_thread.cpp) and hands it
// the task; the run does the rest. It starts itself whole (Start: its
// texts, the since instant it compares with, its stall key and its way into
// the device's share, all set before the first file), walks its source (its
// walk: the folders' frames and the facts listed ahead), decides for each
// file and copies it (beside its copies in flight, settled in the walk's
// order), and puts what it wrote on the disk. It holds what belongs to that
// run alone: the task and its excluded list, those texts, its counters,
// where its rows go, and the walk's state of the file in hand. Two engines,
// or two runs of one, share none of it. Its parts are declared in
// backup/engine/private/run_parts.h, which no other library sees.
#include "backup/engine/log_module.h"
#include "rbframework/date.h"
#include "rbframework/folderitem.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rb {
class StallScope;  // rbframework/worker.h
}

namespace backup {

class EngineHost;
class ShareRun;            // backup/engine/share_route.h
class ShareConnections;    // backup/sharewriter/share_connections.h
struct ShareRoute;         // backup/engine/share_route.h
class FailedPaths;         // backup/engine/copy_listing.h
struct CopyOutcome;        // backup/engine/file_copy.h
struct UnchangedRule;      // backup/engine/copy_listing.h
struct RunTexts;           // backup/engine/private/run_parts.h
struct FileFacts;          // backup/engine/private/run_parts.h
struct CopiesInFlight;     // backup/engine/private/run_parts.h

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


class Run {
public:
    // host: where its rows' lines and notices go; shares: the program's
    // connections to the device's shares, its pool's; log: the queue run
    // whose thread holds its rows until it lets anything else run (nullptr:
    // each row is written at once).
    Run(EngineHost& host, ShareConnections& shares, int32_t t_id, Log_Module::RunLog* log = nullptr);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // ---- the copy
    // The whole run: source copied into dest (a folder as dest/<its name>
    // with its tree, a file as dest/<its name>), full when since is empty,
    // else only files changed since then; started first, and what it wrote
    // put on the disk at the end.
    void Copy(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since);
    // Makes the run whole before its first file: the texts of its rows, the
    // since instant, its stall key (its destination) standing on its thread,
    // and (openShare) its way into the device's share.
    void Start(const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since, bool openShare);
    // Within the started run: the copy of a source that is a single file,
    // and of one file met in a source folder (within a walk it may be left
    // in flight, to be settled later).
    FileResult CopySingleFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since);
    FileResult CopyFolderFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since);

    EngineHost& host;
    const int32_t t_id;
    Log_Module::RunLog* const log;
    Log_Module::RunCounts counts;

    // Given before it starts: the task's stored since instant, when it still
    // belongs to its stored text, the task's excluded-extension list, and
    // the source paths its last run failed (tried again whatever their date).
    std::optional<std::time_t> taskSinceInstant;
    std::string excludes;
    std::shared_ptr<const FailedPaths> failedBefore;

    // What it failed, for the task's next run: the source path of each
    // failed file, or of a folder whose tree was not copied, in the order
    // met; and whether a failure could not be named so (what it copied may
    // not be on the disk), after which the task keeps its since time.
    std::vector<std::string> failedPaths;
    bool failedUnnamed = false;
    void noteFailed(const std::string& sourcePath) {
        if (sourcePath.empty())
            failedUnnamed = true;
        else if (failedPaths.empty() || failedPaths.back() != sourcePath)
            failedPaths.push_back(sourcePath);
    }

    // Set when it starts (Start), kept to its end:
    // the section-12 texts, read once at the start;
    std::shared_ptr<const RunTexts> texts;
    // the since time as the instant files are compared with (incremental);
    std::optional<std::time_t> sinceInstant;
    // its destination, the key its stalls belong to (see rb::StallScope),
    // which stands on its thread from its start to its end;
    std::string stallKey;
    std::unique_ptr<rb::StallScope> stallScope;
    // its way into the device's share (nullptr: through the file system).
    std::unique_ptr<ShareRun> share;
    bool started() const { return texts != nullptr; }

    // The walk's state, from file to file:
    const FileFacts* walkFacts = nullptr;  // the walk's facts for the file in hand
    // The content date's row of the file about to be copied (incremental
    // runs), written just before that file's outcome.
    std::string copyDateRow;
    // The copies the walk has started and not yet settled, oldest first.
    CopiesInFlight* inFlight = nullptr;
    // When the running-task panel was last redrawn (steady clock, ms), and
    // whether the file in hand is shown in it.
    double panelShownAt = -1e9;
    bool showPanel = true;

    // ---- what its parts ask of it
    // A row of the run log for rowTask (the run's task unless told): the
    // copies in flight write theirs first, so the rows keep the walk's order.
    void row(const std::string& mesg, int32_t err_code, int32_t rowTask);
    void row(const std::string& mesg, int32_t err_code) { row(mesg, err_code, t_id); }
    void rowPair(const std::string& first, const std::string& second);
    // Counts one file; a failed one is noted by failedPath, its source path
    // (or its folder's, for a tree not copied), for the task's next run ("":
    // a failure that cannot be named).
    void tally(FileResult r, const std::string& failedPath = {});
    // Its texts (made once, at its start; the English ones before).
    std::shared_ptr<const RunTexts> fileTexts() const;
    // For an incremental run, what a worker listing a folder needs to find
    // its unchanged files (nullptr for a full run).
    std::shared_ptr<const UnchangedRule> unchangedRule() const;
    // True when ext stands on its excluded list.
    bool isExcluded(const std::string& ext) const;
    // Whether the running-task panel is due to be redrawn (about 30 times a
    // second), and the file shown in it.
    bool panelDue();
    void showFileInPanel(const rb::FolderItemPtr& source, long long modified);
    // Waits for the oldest copies in flight until at most keep remain,
    // writing their rows and counts in the order they were started.
    void settleCopies(std::size_t keep);
    // Removes, on a worker, the file a copy replaced and set aside (within a
    // walk beside it, the walk's end waiting for it; else at once).
    void removeReplaced(const std::string& path);
    // The route of its share run while its pool is open, else nullptr.
    std::shared_ptr<ShareRoute> shareRoute() const;
    // Whether it writes into the device's share (through its pool or the
    // mount): local names that differ only in letter case meet there.
    bool shareNamesMeet() const;

private:
    // The descriptor it syncs its destination's file system through.
    struct SyncHandle;
    // The copy of source into dest within the started run (sync: its hold
    // on the destination's file system, opened with its first look at it).
    void copyTree(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since,
                  const std::shared_ptr<SyncHandle>& sync);
    // Puts what it wrote onto stable storage before it reports (one syncfs
    // of the destination's file system); a failure fails its copied files.
    void syncRun(const std::shared_ptr<SyncHandle>& sync, const rb::FolderItemPtr& dest);
    // What a file copied on its own needs to know of the file system.
    FileFacts singleFileFacts(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest);
    // Steps 1-6 of the decision for one file; a result when they end the call.
    std::optional<FileResult> decideFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                         const std::optional<rb::Date>& since, const RunTexts& t,
                                         const FileFacts& facts, rb::FolderItemPtr& target);
    // The row and the result of a whole-file copy that ended with err.
    FileResult copyOutcome(int err, const CopyOutcome& outcome, const rb::FolderItemPtr& source,
                           const rb::FolderItemPtr& target, const RunTexts& t);
    // A row written at once (the copies in flight are not settled first).
    void logRow(const std::string& mesg, int32_t err_code, int32_t rowTask);

    ShareConnections& shares_;
};

}  // namespace backup
