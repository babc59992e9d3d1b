#pragma once
// What the parts of the copy engine share (copy_engine.cpp: a run's start and
// end; copy_walk.cpp: the walk of a source folder; copy_file.cpp: the decision
// and the copy of each file; copy_settle.cpp: the copies in flight). Private
// to backup/engine.
#include "backup/engine/copy_listing.h"
#include "backup/engine/engine.h"
#include "backup/engine/copy_rules.h"
#include "backup/engine/file_copy.h"
#include "backup/engine/language.h"
#include "backup/engine/log_module.h"
#include "backup/engine/row_words.h"
#include "backup/engine/share_route.h"
#include "rbframework/plugin.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <iterator>
#include <dirent.h>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace backup {

namespace copying {

// English texts of the section-12 fields (index = field number).
inline const char* const kEnglish12[] = {
    "",
    "Source file[",
    "",
    "] count =",
    ", skipped",
    "] in excluded extensions list, skipped",
    "] no change, skipped",
    "Skip link file",
    "Output file[",
    "] write error, error code=",
    "] permission error",
    "] create error, error code=",
};

inline constexpr std::size_t kBlock = 1048576;  // single-file copy: 1 MiB per block
// Files over this size are always shown in the panel.
inline constexpr uint64_t kShownCopy = 256 * 1024;
// A call on the file system that has made no progress for this long (a
// share that stopped answering) ends as that file's failure.
inline constexpr int64_t kStallMs = 60000;
// A walk copies up to this many files at once: into a share, each small
// file costs a few round trips to the server, which overlap. A larger file
// is copied alone.
inline constexpr std::size_t kCopiesInFlight = 4;
// Into the device's share through the share writer's helpers, twice as many:
// while a helper writes one file its next is already waiting in the pool, so
// no helper stands idle while the walk settles a copy and starts the next.
inline constexpr std::size_t kShareCopiesInFlight = 8;
inline constexpr uint64_t kCopiedAlone = 8 * 1024 * 1024;

// Runs fn on a worker while the queue thread yields: every call of the
// engine that can block does, so a share that stops answering cannot
// freeze the windows. fn must own what it touches (it may outlive this
// call). Nothing when the call stalled, or while a call that stalled
// earlier still hangs: the share it hangs on would take this call too.
template <class Fn>
auto onWorker(Fn fn) -> std::optional<decltype(fn())> {
    using T = decltype(fn());
    if (rb::StalledWorkPending()) return std::nullopt;
    auto out = std::make_shared<std::optional<T>>();
    const auto r = rb::RunOnWorker([out, fn = std::move(fn)](rb::WorkerJob&) mutable { *out = fn(); }, kStallMs);
    if (r == rb::WorkerResult::Stalled) return std::nullopt;
    return std::move(*out);
}

// As onWorker, for work that moves job.progress on as it gets on: a long
// listing that keeps going is not taken for a call that hangs.
template <class Fn>
auto onWorkerJob(Fn fn) -> std::optional<decltype(fn(std::declval<rb::WorkerJob&>()))> {
    using T = decltype(fn(std::declval<rb::WorkerJob&>()));
    if (rb::StalledWorkPending()) return std::nullopt;
    auto out = std::make_shared<std::optional<T>>();
    const auto r =
        rb::RunOnWorker([out, fn = std::move(fn)](rb::WorkerJob& job) mutable { *out = fn(job); }, kStallMs);
    if (r == rb::WorkerResult::Stalled) return std::nullopt;
    return std::move(*out);
}

inline double steadyMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The whole copy of one file, as a worker runs it. A Stop (or a caller that
// stopped waiting) cancels it, and the temporary file is dropped; a job its
// caller gave up on (a call hung on the share) never takes the target's
// place: the file was reported failed.
std::function<void(rb::WorkerJob&)> fileCopyJob(std::shared_ptr<backup::CopyOutcome> outcome, std::string from,
                                                std::string folder, std::string name);

// The removal of a file that a copy replaced: freeing a file's blocks can
// take a millisecond (ext4), which the walk need not wait for.
std::shared_ptr<rb::WorkerTask> startRemoval(std::string path);

}  // namespace copying

using namespace copying;
using namespace walk;

// The descriptor a run syncs its destination's file system through; closed
// with the last holder (the run, or a worker still in a call on it).
struct Engine::SyncHandle {
    int fd = -1;
    ~SyncHandle() {
        if (fd >= 0) ::close(fd);
    }
};

struct RunTexts {
    // The section-12 fields (index = field number): the language line's when
    // there is one, else the English texts. Worked out once, not per row.
    std::string fields[std::size(kEnglish12)];
    std::string createStartText;
    // What the program adds to the rows (the causes in words and its own
    // rows), from the lines after that one.
    RowWords words;
    explicit RunTexts(const std::optional<std::string>& line, RowWords w = RowWords()) : words(std::move(w)) {
        for (std::size_t k = 0; k < std::size(fields); ++k)
            fields[k] = line ? backup::NthField(*line, "?", static_cast<int>(k)) : std::string(kEnglish12[k]);
        createStartText = line ? fields[kOutputFileStart] : std::string("Output file of [");
    }
    const std::string& f(int k) const {
        static const std::string none;
        return k >= 0 && static_cast<std::size_t>(k) < std::size(fields) ? fields[k] : none;
    }
    const std::string& createStart() const { return createStartText; }
    // The row of a file whose copy ended with err: "Output file[" + its path
    // + "] write error, error code=" + the number and its cause in words.
    std::string writeError(const std::string& targetShellPath, int err, const std::string& sameNameAs = {}) const {
        return f(kOutputFileStart) + targetShellPath + f(kWriteErrorBeforeCode) + words.Code(err, sameNameAs);
    }
    // The row of a file that no item can stand for in its destination:
    // "Output file of [" + the source's path + "] create error, error code=" +
    // the number and its cause in words.
    std::string createError(const std::string& sourceShellPath, int err) const {
        return createStart() + sourceShellPath + f(kCreateErrorBeforeCode) + words.Code(err);
    }
    // The row of a source file that is a database this program has open: it
    // is not opened beside the program's connections (closing it would drop
    // their locks), so it is the source that is skipped, not the target that
    // failed.
    std::string ownDatabase(const std::string& sourceShellPath) const {
        return f(kSourceFileStart) + sourceShellPath + words[RowWords::kOwnDatabaseAfter];
    }
};

// What the copy of one file needs to know of the file system, found out on
// a worker before the decision.
struct FileFacts {
    bool statted = false;  // st holds the source's stat
    struct stat st {};
    bool targetExists = false;
    bool folderWriteable = true;  // the target's folder takes new files
    bool stalled = false;         // a call on the way hung: nothing is known
    bool link = false;            // the source is a symbolic link (a single file's facts)
    bool dated = false;           // contentDate holds what the plug-in gave
    std::optional<rb::Date> contentDate;
};

struct Engine::WalkFrame {
    rb::FolderItemPtr source, target;
    std::vector<Entry> entries;
    std::unordered_set<std::string> targetNames;  // incremental runs: what the target folder holds
    std::size_t next = 0;
    std::size_t aheadNext = 0;  // entries before it were considered for listing ahead
    FileId id{};
    bool pushed = false;          // id holds the folder's identity
    bool unchangedKnown = false;  // the entries' unchanged marks hold for this run
    std::shared_ptr<ShareNameSet> shareNames;  // into the device's share: the names taken there
    bool aliasesStarted = false;  // the walk got to its files whose names may be 8.3 aliases
};

// The facts of a folder the walk will enter, found out by the walk's
// listers while the files of the folders in hand are handled. They are
// read, not made: a target folder that does not exist yet is made when the
// walk gets there (and the facts found ahead for a folder the walk then
// leaves alone are dropped).
struct FactsAhead {
    std::string to;  // the target's path
    std::size_t depth = 0;  // the frame whose entry the folder is
    std::size_t entries = 0;  // what the listing holds, once it is done
    std::shared_ptr<rb::WorkerTask> task;
    std::shared_ptr<FolderFacts> out;
};

// The walk's listers: a few workers that list folders ahead of the walk, in
// the order the walk will enter them, so that the walk finds a folder's
// facts done when it gets there.
inline constexpr int kListers = 4;
// At most this many listings under way or waiting, and this many folders'
// facts (or entries) held for the walk.
inline constexpr std::size_t kListingsUnderWay = 2 * kListers;
inline constexpr std::size_t kFoldersAhead = 32;
inline constexpr std::size_t kEntriesAhead = 4096;

struct Engine::WalkState {
    std::set<FileId> skip;          // the destination and the copy's top folder
    std::vector<WalkFrame> frames;  // the folders being walked, outermost first
    // The folders listed ahead, by source path.
    std::unordered_map<std::string, FactsAhead> ahead;
    bool countStalled = false;  // counting the files of a folder not copied hung too
    // Drops what was listed ahead (its work ends by itself); with abandon,
    // listings under way are given up (the share they wait on is lost).
    void dropAhead(bool abandon) {
        if (abandon)
            for (const auto& [from, a] : ahead)
                if (!rb::WorkDone(a.task)) rb::AbandonWork({a.task}, kStallMs);
        ahead.clear();
    }
};

// The copies started by a walk and not yet settled (Run::inFlight while
// the walk goes on).
struct CopiesInFlight {
    struct Copy {
        std::shared_ptr<rb::WorkerTask> work;
        std::shared_ptr<backup::CopyOutcome> outcome;
        std::string sourcePath;  // as the skip row shows it
        std::string targetPath;  // as the failure row shows it
        std::string dateRow;
        int32_t t_id = 0;
    };
    std::deque<Copy> copies;
    std::deque<std::shared_ptr<rb::WorkerTask>> removals;
    bool settling = false;  // the rows being written are its own
    Run& run;  // the run of the walk
    explicit CopiesInFlight(Run& r) : run(r) { run.inFlight = this; }
    CopiesInFlight(const CopiesInFlight&) = delete;
    CopiesInFlight& operator=(const CopiesInFlight&) = delete;
    ~CopiesInFlight() {
        // Left without settling (Stop, a signal): the copies are cancelled
        // and drop their temporary files; nothing of them is reported.
        std::vector<std::shared_ptr<rb::WorkerTask>> works;
        for (const auto& c : copies) works.push_back(c.work);
        if (!works.empty()) rb::AbandonWork(works, 1000);
        // A copy that ended all the same still removes the file it replaced
        // (else the next run in that folder does); removals under way end
        // by themselves.
        for (const auto& c : copies)
            if (rb::WorkDone(c.work) && !c.outcome->replaced.empty()) startRemoval(c.outcome->replaced);
        run.inFlight = nullptr;
    }
};

}  // namespace backup
