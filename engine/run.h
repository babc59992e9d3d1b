#pragma once
// One run of the engine: the copy of one task, from its start to its end.
// The engine makes it for each queued task (queue_thread.cpp) and hands it
// the task and what the task gives it (Run::Given); the run does the rest.
// It starts itself whole (Start: its texts, the since instant it compares
// with, its stall key and its way into the device's share, all set before
// the first file), walks its source (its walk: the folders' frames, the
// facts listed ahead and the copies in flight), decides for each
// file and copies it (beside its copies in flight, settled in the walk's
// order), and puts what it wrote on the disk. It holds what belongs to that
// run alone, all of it private: the task and its excluded list, those
// texts, its counters and failures, where its rows go. Its parts (declared
// in engine/private/run_parts.h, which no other library sees) are
// handed what they need as arguments: the walk holds its folders and its
// copies in flight, and gives each file's facts to the decision. Two
// engines, or two runs of one, share none of it.
#include "engine/language.h"
#include "engine/log_module.h"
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
class ShareRun;            // engine/share_route.h
class ShareConnections;    // sharewriter/share_connections.h
struct ShareRoute;         // engine/share_route.h
class FailedPaths;         // engine/copy_listing.h
struct CopyOutcome;        // engine/file_copy.h
struct UnchangedRule;      // engine/copy_listing.h
struct RunTexts;           // engine/private/run_parts.h
struct FileFacts;          // engine/private/run_parts.h
struct CopiesInFlight;     // engine/private/run_parts.h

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
    // What the task gives the run before it starts: its excluded-extension
    // list, its stored since instant (when it still belongs to its stored
    // text) and the source paths its last run failed (tried again whatever
    // their date).
    struct Given {
        std::string excludes;
        std::optional<std::time_t> taskSinceInstant;
        std::shared_ptr<const FailedPaths> failedBefore;
        // The language of its rows: the one in force when it starts, kept
        // to its end (none: the built-in English texts).
        LanguageChoice language;
    };
    // host: where its rows' lines and notices go; shares: the program's
    // connections to the device's shares, its pool's; log: the queue run
    // whose thread holds its rows until it lets anything else run (nullptr:
    // each row is written at once).
    Run(EngineHost& host, ShareConnections& shares, int32_t t_id, Given given, Log_Module::RunLog* log = nullptr);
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
    // and of one file as a source folder's walk would meet it, on its own.
    FileResult CopySingleFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since);
    FileResult CopyFolderFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since);

    // ---- what it leaves when it has ended
    int32_t taskId() const { return t_id_; }
    const Log_Module::RunCounts& counts() const { return counts_; }
    // What it failed, for the task's next run: the source path of each
    // failed file, or of a folder whose tree was not copied, in the order
    // met; and whether a failure could not be named so (what it copied may
    // not be on the disk), after which the task keeps its since time.
    const std::vector<std::string>& failedPaths() const { return failedPaths_; }
    bool failedUnnamed() const { return failedUnnamed_; }

    // ---- what its parts ask of it (engine/private/run_parts.h)
    // A row of the run log for rowTask (the run's task unless told), written
    // now: a part with copies in flight settles them first, so that the
    // rows keep the walk's order.
    void row(const std::string& mesg, int32_t err_code, int32_t rowTask);
    void row(const std::string& mesg, int32_t err_code) { row(mesg, err_code, t_id_); }
    void rowPair(std::string_view first, std::string_view second);
    // Counts one file; a failed one is noted by failedPath, its source path
    // (or its folder's, for a tree not copied), for the task's next run ("":
    // a failure that cannot be named).
    void tally(FileResult r, const std::string& failedPath = {});
    // Its texts (made once, at its start; the English ones before).
    std::shared_ptr<const RunTexts> fileTexts() const;
    // The since instant files are compared with (incremental runs), once
    // started.
    const std::optional<std::time_t>& sinceInstant() const { return sinceInstant_; }
    // For an incremental run, what a worker listing a folder needs to find
    // its unchanged files (nullptr for a full run).
    std::shared_ptr<const UnchangedRule> unchangedRule() const;
    // True when ext stands on its excluded list.
    bool isExcluded(const std::string& ext) const;
    // True when the extension of the file named name stands on it (with no
    // list, nothing is looked at: the common case of every file).
    bool isExcludedName(const std::string& name) const;
    // Whether the running-task panel is due to be redrawn (about 30 times a
    // second), the walk's progress in its folder, and the file shown in it.
    bool panelDue();
    void showProgress(int percent) const;
    void showFileInPanel(const rb::FolderItemPtr& source, long long modified) const;
    // The copy of one file met by a walk, with what the walk found out of
    // it: started beside the copies in flight (inFlight, which it may be
    // left in, to be settled later) or copied at once; shown in the panel
    // when shown is set or the file is large.
    FileResult copyFolderFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since, const FileFacts& facts,
                              CopiesInFlight* inFlight, bool shown);
    // Removes, on a worker, the file a copy replaced and set aside: beside
    // the walk's copies in flight (whose end waits for it), else at once.
    static void removeReplaced(const std::string& path, CopiesInFlight* inFlight);
    // The route of its share run while its pool is open, else nullptr.
    std::shared_ptr<ShareRoute> shareRoute() const;
    // Whether it writes into the device's share (through its pool or the
    // mount): local names that differ only in letter case meet there.
    bool shareNamesMeet() const;

private:
    // The descriptor it syncs its destination's file system through.
    struct SyncHandle;
    // How the decision on one file ended: with its result, or with the copy
    // to make into target (and the content date's row to write with its
    // outcome, for an incremental run).
    struct Decision {
        std::optional<FileResult> result;
        rb::FolderItemPtr target;
        std::string dateRow;
    };
    // The copy of source into dest within the started run (sync: its hold
    // on the destination's file system, opened with its first look at it).
    void copyTree(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since,
                  const std::shared_ptr<SyncHandle>& sync);
    // Puts what it wrote onto stable storage before it reports (one syncfs
    // of the destination's file system); a failure fails its copied files.
    void syncRun(const std::shared_ptr<SyncHandle>& sync, const rb::FolderItemPtr& dest);
    // What a file copied on its own needs to know of the file system.
    FileFacts singleFileFacts(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest);
    // Steps 1-6 of the decision for one file, its rows written after the
    // copies in flight are settled.
    Decision decideFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                        const std::optional<rb::Date>& since, const RunTexts& t, const FileFacts& facts,
                        CopiesInFlight* inFlight);
    // The row and the result of a whole-file copy that ended with err.
    FileResult copyOutcome(int err, const CopyOutcome& outcome, const rb::FolderItemPtr& source,
                           const rb::FolderItemPtr& target, const RunTexts& t);
    void noteFailed(const std::string& sourcePath);

    EngineHost& host_;
    ShareConnections& shares_;
    const int32_t t_id_;
    Log_Module::RunLog* const log_;
    const Given given_;
    Log_Module::RunCounts counts_;
    std::vector<std::string> failedPaths_;
    bool failedUnnamed_ = false;
    // Set when it starts (Start), kept to its end: the section-12 texts,
    // read once; the since time as the instant files are compared with
    // (incremental); its destination's stall key (see rb::StallScope),
    // standing on its thread from its start to its end; and its way into
    // the device's share (nullptr: through the file system).
    std::shared_ptr<const RunTexts> texts_;
    std::optional<std::time_t> sinceInstant_;
    std::unique_ptr<rb::StallScope> stallScope_;
    std::unique_ptr<ShareRun> share_;
    // When the running-task panel was last redrawn (steady clock, ms).
    double panelShownAt_ = -1e9;
};

}  // namespace backup
