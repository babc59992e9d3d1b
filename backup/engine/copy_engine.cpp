// The copy engine: walks a task's source and copies it into the destination,
// fully or incrementally, leaving out excluded extensions.
#include "backup/engine/copy_listing.h"
#include "backup/engine/engine.h"
#include "backup/engine/copy_rules.h"
#include "backup/engine/file_copy.h"
#include "backup/engine/language.h"
#include "backup/engine/log_module.h"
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
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace backup {

namespace {

// English texts of the section-12 fields (index = field number).
const char* const kEnglish12[] = {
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

constexpr std::size_t kBlock = 1048576;  // single-file copy: 1 MiB per block
// Files over this size are always shown in the panel.
constexpr uint64_t kShownCopy = 256 * 1024;
// A call on the file system that has made no progress for this long (a
// share that stopped answering) ends as that file's failure.
constexpr int64_t kStallMs = 60000;
// A walk copies up to this many files at once: into a share, each small
// file costs a few round trips to the server, which overlap. A larger file
// is copied alone.
constexpr std::size_t kCopiesInFlight = 4;
// Into the device's share through the share writer's helpers, twice as many:
// while a helper writes one file its next is already waiting in the pool, so
// no helper stands idle while the walk settles a copy and starts the next.
constexpr std::size_t kShareCopiesInFlight = 8;
constexpr uint64_t kCopiedAlone = 8 * 1024 * 1024;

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

// As onWorkerJob, for work that calls on the destination's file system:
// where that is the device's share (onShare: its mount), the work runs apart from
// the program (see rb::RunOnWorkerApart), so that a call that hangs there
// for good never keeps the program from ending. A local destination keeps
// the worker's own cheaper hand-off. It must not need the share writer's
// pool.
template <class Fn>
auto onWorkerJobApart(bool onShare, Fn fn) -> std::optional<decltype(fn(std::declval<rb::WorkerJob&>()))> {
    using T = decltype(fn(std::declval<rb::WorkerJob&>()));
    if (rb::StalledWorkPending()) return std::nullopt;
    auto out = std::make_shared<std::optional<T>>();
    auto work = [out, fn = std::move(fn)](rb::WorkerJob& job) mutable { *out = fn(job); };
    const auto r = onShare ? rb::RunOnWorkerApart(std::move(work), kStallMs)
                                             : rb::RunOnWorker(std::move(work), kStallMs);
    if (r == rb::WorkerResult::Stalled) return std::nullopt;
    return std::move(*out);
}

// The row of a source file that is a database this program has open: it
// is not opened beside the program's connections (closing it would drop
// their locks), so it is the source that is skipped, not the target that
// failed.
std::string ownDatabaseRow(const std::string& sourceShellPath) {
    return "Source file[" + sourceShellPath + "] is this program's open database, skipped";
}

}  // namespace

namespace {

double steadyMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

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
    explicit RunTexts(const std::optional<std::string>& line) {
        for (std::size_t k = 0; k < std::size(fields); ++k)
            fields[k] = line ? backup::NthField(*line, "?", static_cast<int>(k)) : std::string(kEnglish12[k]);
        createStartText = line ? fields[kOutputFileStart] : std::string("Output file of [");
    }
    const std::string& f(int k) const {
        static const std::string none;
        return k >= 0 && static_cast<std::size_t>(k) < std::size(fields) ? fields[k] : none;
    }
    const std::string& createStart() const { return createStartText; }
};

// What the copy of one file needs to know of the file system, found out on
// a worker before the decision.
struct Engine::FileFacts {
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
    FileId id{};
    bool pushed = false;          // id holds the folder's identity
    bool unchangedKnown = false;  // the entries' unchanged marks hold for this run
    std::shared_ptr<ShareNameSet> shareNames;  // into the device's share: the names taken there
};

// The facts of the folder the walk enters next, found out on the worker
// while the files of the folder in hand are handled. They are read, not
// made: a target folder that does not exist yet is made when the walk gets
// there (and the facts found ahead for a folder the walk then leaves alone
// are dropped).
struct FactsAhead {
    std::string from, to;  // the source folder's path and its target's
    std::shared_ptr<rb::WorkerTask> task;
    std::shared_ptr<FolderFacts> out;
};

struct Engine::WalkState {
    std::set<FileId> skip;          // the destination and the copy's top folder
    std::vector<WalkFrame> frames;  // the folders being walked, outermost first
    std::optional<FactsAhead> ahead;
    bool countStalled = false;  // counting the files of a folder not copied hung too
};

std::shared_ptr<const Engine::FileTexts> Engine::fileTexts(const Run& run) {
    if (run.texts) return run.texts;
    auto lang = backup::CurrentLanguage();
    return std::make_shared<const FileTexts>(lang.file ? backup::ReadLanguageSection(lang.file, lang.select, "12")
                                                       : std::nullopt);
}

std::shared_ptr<const UnchangedRule> Engine::unchangedRule(const Run& run) {
    if (!run.sinceInstant) return nullptr;
    auto rule = std::make_shared<UnchangedRule>();
    const auto texts = fileTexts(run);
    rule->since = *run.sinceInstant;
    rule->before = texts->f(kSourceFileStart);
    rule->after = texts->f(kNoChangeAfterPath);
    return rule;
}

bool Engine::IsExcluded(const std::string& ext) { return backup::InExcludedList(ext, excludes); }

void Engine::tally(Run& run, FileResult r) {
    switch (r.outcome) {
    case FileOutcome::Copied:
        run.counts.add_count(true, static_cast<double>(r.bytes), false);
        break;
    case FileOutcome::Skipped:
        run.counts.add_count(false, 0, true);
        break;
    case FileOutcome::Failed:
        run.counts.add_count(false, 0, false);
        break;
    case FileOutcome::InFlight:  // counted when it is settled
        break;
    }
}

void Engine::row(Run& run, const std::string& mesg, int32_t err_code) { row(run, mesg, err_code, run.t_id); }

void Engine::row(Run& run, const std::string& mesg, int32_t err_code, int32_t t_id) {
    settleCopies(0);
    run.row(mesg, err_code, t_id);
}

void Engine::rowPair(Run& run, const std::string& first, const std::string& second) {
    settleCopies(0);
    run.rowPair(first, second);
}

void Engine::CopyFileorFolder(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, int32_t t_id,
                              const std::optional<rb::Date>& since) {
    if (run_) return copyRun(*run_, source, dest, since);
    Run run(host_, t_id);
    InRun in(*this, run);
    copyRun(run, source, dest, since);
}

FileResult Engine::CopySingleFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, int32_t t_id,
                                  const std::optional<rb::Date>& since) {
    if (run_) return copySingleFile(*run_, source, dest, since);
    // A file's copy on its own counts nothing: the last run's counters stay.
    Run run(host_, t_id);
    return copySingleFile(run, source, dest, since);
}

FileResult Engine::CopyFolderFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, int32_t t_id,
                                  const std::optional<rb::Date>& since) {
    if (run_) return copyFolderFile(*run_, source, dest, since);
    Run run(host_, t_id);
    return copyFolderFile(run, source, dest, since);
}

void Engine::copyRun(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                     const std::optional<rb::Date>& since) {
    if (!source || !dest) return;
    // The language texts are read once for the run.
    const bool outer = !run.texts;
    if (outer) {
        // The time zone is read once for the run, not for every date.
        ::tzset();
        // The file-info plug-in is loaded here, on this thread, before any
        // worker that lists a folder asks it for dates.
        if (since) rb::LoadPlugins();
        auto lang = backup::CurrentLanguage();
        run.texts = std::make_shared<const FileTexts>(
            lang.file ? backup::ReadLanguageSection(lang.file, lang.select, "12") : std::nullopt);
        // The since time as an instant: the task's own when it has one; else
        // the local text, which in a repeated daylight-saving hour is read
        // as its earlier instant (a file is then rather copied than missed).
        run.sinceInstant.reset();
        if (since) {
            if (run.taskSinceInstant)
                run.sinceInstant = run.taskSinceInstant;
            else if (auto t = backup::EarliestInstantOf(since->SQLDateTime()))
                run.sinceInstant = t;
            else
                run.sinceInstant = since->unixTime();
        }
    }
    struct Reset {
        Engine& w;
        Run& run;
        bool outer;
        ~Reset() {
            if (!outer) return;
            run.texts.reset();
            run.sinceInstant.reset();
            w.walkFacts_ = nullptr;
        }
    } reset{*this, run, outer};

    struct Start {
        bool folder = false;
        bool destKnown = false;
        FileId destId{};
    };
    const std::string from = source->path(), to = dest->path();
    // The destination's file system, held open from the start of the run to
    // its end, where what the run wrote is put on stable storage.
    auto sync = outer ? std::make_shared<SyncHandle>() : nullptr;
    auto start = onWorker([from, to, sync] {
        if (sync) sync->fd = backup::OpenForSync(to);
        Start r;
        std::error_code ec;
        r.folder = std::filesystem::is_directory(from, ec);
        if (r.folder) r.destKnown = idOf(to, r.destId);
        return r;
    });
    if (!start) {
        // The source or the destination stopped answering: one failed file.
        tally(run, FileResult::Failed());
        row(run, fileTexts(run)->f(kOutputFileStart) + dest->ShellPath() + fileTexts(run)->f(kWriteErrorBeforeCode) + std::to_string(ETIMEDOUT), -1);
        return;
    }
    // The run's way into the share while its copy is in hand (a copy within
    // a run in hand keeps the run's).
    struct InShare {
        Run& run;
        bool outer;
        InShare(Run& r, bool o, const backup::ShareRun& share) : run(r), outer(o) {
            if (outer) run.share = &share;
        }
        ~InShare() {
            if (outer) run.share = nullptr;
        }
    };
    bool onShare = false;  // written through the share writer: on the server when done
    if (start->folder) {
        backup::ShareRun share(outer, to);
        InShare inShare(run, outer, share);
        onShare = share.active();
        WalkState state;
        if (start->destKnown) state.skip.insert(start->destId);
        walkFolder(run, source, dest, since, state);
    } else {
        backup::ShareRun share(outer, to);
        InShare inShare(run, outer, share);
        onShare = share.active();
        // What an earlier run cut short left here, by the rule of where the
        // file goes (the share's own through its pool).
        onWorker([to, route = run.shareRoute()] {
            backup::RemoveLeftovers(route, to);
            return 0;
        });
        tally(run, copySingleFile(run, source, dest, since));
        queueThread_.Sleep(100, true);
    }
    if (sync && !onShare) syncRun(run, sync, dest);
}

void Engine::syncRun(Run& run, const std::shared_ptr<SyncHandle>& sync, const rb::FolderItemPtr& dest) {
    // Nothing copied: nothing to put on disk.
    if (run.counts.file_count == 0) return;
    // A call on the share still hangs: the share takes no sync now. The run
    // has failed files already (the stall's), so it is not taken for a good
    // one and its since time stays: the next run copies these files again.
    if (rb::StalledWorkPending() && run.counts.failed_count > 0) return;
    // One syncfs for the whole run rather than an fsync per file: the
    // files are renamed into place unsynced, and the run reports them
    // copied only once they are on disk.
    // The sync reports no progress, and writes out what the run left in
    // memory: its bound grows with what the run copied (at 10 MiB/s), up to
    // half an hour.
    const double bytesMs = run.counts.copy_size / (10.0 * 1048576) * 1000;
    const int64_t bound = kStallMs + static_cast<int64_t>(std::min(bytesMs, 30.0 * 60000));
    int err = 0;
    auto done = std::make_shared<int>(0);
    if (rb::StalledWorkPending() || rb::RunOnWorker(
                                        [sync, done](rb::WorkerJob&) {
                                            *done = backup::SyncAndClose(sync->fd);
                                            sync->fd = -1;
                                        },
                                        bound) == rb::WorkerResult::Stalled)
        err = ETIMEDOUT;
    else
        err = *done;
    if (!err) return;
    // What the run copied may not be on the disk: none of it counts as
    // copied, and the run is not taken for a good one.
    row(run, "Output folder[" + dest->ShellPath() + "] flush to disk error, error code=" +
                            std::to_string(err) + ", " + std::to_string(run.counts.file_count) +
                            " copied files may not be on the disk",
                        -1);
    run.counts.failed_count += run.counts.file_count;
    run.counts.file_count = 0;
}

bool Engine::panelDue() {
    // The panel is redrawn at most about 30 times a second.
    const double now = steadyMs();
    if (now - panelShownAt_ < 33) return false;
    panelShownAt_ = now;
    return true;
}

bool Engine::enterFolder(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                         WalkState& state) {
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    auto target = dest->Child(backup::TargetFolderName(source->Name()));
    if (!target) {
        // No item can carry this name in the destination (the root folder).
        tally(run, FileResult::Failed());
        row(run, t.createStart() + source->ShellPath() + t.f(kCreateErrorBeforeCode) + std::to_string(EINVAL), -1, 0);
        return false;
    }
    const std::string from = source->path(), to = target->path();
    // The share lost: the copies in flight are settled first, since one
    // that ends done says the share answers again.
    if (backup::ShareRunLost(run.shareRoute())) settleCopies(0);
    if (const int lost = backup::ShareRunLost(run.shareRoute())) {
        // The run's copies found the device's share gone or stalled: the
        // folder is not made through its mount, where the call would hang or
        // fail as they did. What was listed ahead is left to its worker.
        if (state.ahead && !rb::WorkDone(state.ahead->task)) rb::AbandonWork({state.ahead->task}, kStallMs);
        state.ahead.reset();
        failTree(run, from, target, lost, state);
        return false;
    }
    const bool wantNames = run.sinceInstant.has_value();
    std::shared_ptr<FolderFacts> facts;
    bool stalled = false;
    if (state.ahead && state.ahead->from == from && state.ahead->to == to) {
        FactsAhead ahead = std::move(*state.ahead);
        state.ahead.reset();
        if (!rb::StalledWorkPending() && rb::WaitForWorker(ahead.task, kStallMs) == rb::WorkerResult::Done)
            facts = ahead.out;
        else
            stalled = true;
    }
    state.ahead.reset();
    if (!stalled && !(facts && facts->complete)) {
        // One call on the worker for what is not known yet: the target made
        // and checked first, then the source listed (unless it was).
        const bool listed = facts != nullptr;
        const rb::FolderItemPtr datesOf = wantNames ? source : nullptr;
        auto rule = unchangedRule(run);
        // The target made and checked, and the source listed, apart from the
        // program; the leftovers, which go through the share writer's pool on
        // the device's share, and what the target holds, on the worker.
        auto found = onWorkerJobApart(run.shareNamesMeet(), [from, to, listed, listError = facts ? facts->listError : 0,
                                       datesOf](rb::WorkerJob& job) {
            FolderFacts r;
            r.listError = listError;
            if (!checkTarget(to, true, r)) return r;
            if (!listed) listSource(from, r, datesOf, &job.progress);
            return r;
        });
        if (found && found->usable)
            found = onWorkerJob([to, wantNames, listed, datesOf, rule, route = run.shareRoute(), r = std::move(*found)](rb::WorkerJob&) mutable {
                if (!r.listError) readTarget(to, wantNames, r, route);
                if (!listed) settleUnchanged(r, datesOf, rule);
                return std::move(r);
            });
        if (!found) {
            stalled = true;
        } else if (facts) {
            // The listing found ahead, the target's part found now.
            facts->usable = found->usable;
            facts->targetError = found->targetError;
            facts->targetId = found->targetId;
            facts->targetNames = std::move(found->targetNames);
        } else {
            facts = std::make_shared<FolderFacts>(std::move(*found));
        }
    }
    if (stalled) {
        // A call on the way hung (a share that stopped answering).
        failTree(run, from, target, ETIMEDOUT, state);
        return false;
    }
    if (!facts->usable && backup::ShareConnectionError(facts->targetError)) {
        // The folder could not be made or checked because the share (or
        // the disk) failed, not because it refuses writing.
        failTree(run, from, target, facts->targetError, state);
        return false;
    }
    if (!facts->usable) {
        tally(run, FileResult::Failed());
        row(run, "Output folder[" + target->ShellPath() + "] write permission error", -1);
        return false;
    }
    WalkFrame frame;
    frame.source = source;
    frame.target = target;
    frame.pushed = facts->sourceKnown;
    frame.id = facts->sourceId;
    if (state.frames.empty()) state.skip.insert(facts->targetId);
    // A folder that cannot be read is one failed file: what it holds was
    // not copied.
    if (int err = facts->listError) {
        tally(run, FileResult::Failed());
        row(run, "Source folder[" + source->ShellPath() + "] read error, error code=" + std::to_string(err),
                            -1);
        return false;
    }
    frame.entries = std::move(facts->entries);
    frame.targetNames = std::move(facts->targetNames);
    frame.unchangedKnown = facts->settledBy && run.sinceInstant && facts->settledBy->since == *run.sinceInstant;
    if (run.shareNamesMeet()) {
        const auto& parent = state.frames.empty() ? nullptr : state.frames.back().shareNames;
        frame.shareNames = parent ? parent->TakeFolder(backup::TargetFolderName(source->Name()))
                                  : std::make_shared<ShareNameSet>();
        frame.shareNames->Expect(frame.entries);
    }
    state.frames.push_back(std::move(frame));
    listAhead(run, state);
    return true;
}

namespace {

// The whole copy of one file, as a worker runs it. A Stop (or a caller that
// stopped waiting) cancels it, and the temporary file is dropped; a job its
// caller gave up on (a call hung on the share) never takes the target's
// place: the file was reported failed.
std::function<void(rb::WorkerJob&)> fileCopyJob(const std::shared_ptr<backup::ShareRoute>& route,
                                                std::shared_ptr<backup::CopyOutcome> outcome, std::string from,
                                                std::string folder, std::string name) {
    if (auto share = backup::ShareCopyJob(route, outcome, from, folder, name)) return share;
    return [outcome = std::move(outcome), from = std::move(from), folder = std::move(folder),
            name = std::move(name)](rb::WorkerJob& job) {
        *outcome = backup::CopyFileReplacing(from, folder, name, job.cancel, &job.progress, true);
    };
}

// The removal of a file that a copy replaced: freeing a file's blocks can
// take a millisecond (ext4), which the walk need not wait for.
std::shared_ptr<rb::WorkerTask> startRemoval(std::string path) {
    return rb::StartOnWorker([path = std::move(path)](rb::WorkerJob&) { ::unlink(path.c_str()); });
}

// Removals under way at most; one more waits for the oldest.
constexpr std::size_t kRemovalsInFlight = 4;

}  // namespace

// A copy started by the walk and not yet settled.
struct Engine::InFlight {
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
    Engine& w;
    Run& run;  // the run of the walk
    InFlight(Engine& engine, Run& r) : w(engine), run(r) {
        w.inFlight_ = this;
    }
    ~InFlight() {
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
        w.inFlight_ = nullptr;
    }
};

void Engine::settleCopies(std::size_t keep) {
    // Called again by the rows it writes itself: those come in their place.
    if (!inFlight_ || inFlight_->settling || inFlight_->copies.size() <= keep) return;
    struct Settling {
        bool& flag;
        explicit Settling(bool& f) : flag(f) { flag = true; }
        ~Settling() { flag = false; }
    } settling(inFlight_->settling);
    Run& run = inFlight_->run;
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    while (inFlight_->copies.size() > keep) {
        InFlight::Copy c = std::move(inFlight_->copies.front());
        inFlight_->copies.pop_front();
        int err = 0;
        if (!rb::WorkDone(c.work) && rb::StalledWorkPending()) {
            // Another copy of this run stalled on the share, which would
            // hold this one too: it fails at once rather than after a minute.
            rb::AbandonWork({c.work}, 0);
            err = ETIMEDOUT;
        } else {
            err = rb::WaitForWorker(c.work, kStallMs) == rb::WorkerResult::Stalled ? ETIMEDOUT : c.outcome->error;
        }
        if (!c.dateRow.empty()) row(run, c.dateRow, 0, c.t_id);
        if (err == EBUSY && c.outcome->ownDatabase) {
            row(run, ownDatabaseRow(c.sourcePath), 0, c.t_id);
            tally(run, FileResult::Skipped());
        } else if (err) {
            row(run, t.f(kOutputFileStart) + c.targetPath + t.f(kWriteErrorBeforeCode) + std::to_string(err), -1, c.t_id);
            tally(run, FileResult::Failed());
        } else {
            tally(run, FileResult::Copied(c.outcome->bytes));
        }
        // (A copy left stalled still owns its outcome.)
        if (rb::WorkDone(c.work) && !c.outcome->replaced.empty()) removeReplaced(c.outcome->replaced);
    }
}

void Engine::failTree(Run& run, const std::string& from, const rb::FolderItemPtr& target, int err,
                      WalkState& state) {
    const uint64_t files = filesNotCopied(from, state);
    for (uint64_t k = 0; k < files; ++k) tally(run, FileResult::Failed());
    row(run, "Output folder[" + target->ShellPath() + (err == ETIMEDOUT ? "] time-out" : "] write error") +
            ", error code=" + std::to_string(err) + ", " + std::to_string(files) + " files not copied",
        -1);
}

uint64_t Engine::filesNotCopied(const std::string& from, WalkState& state) {
    // The source is counted even while work hangs on the share: it is most
    // often the destination that stopped answering. When the count hangs
    // too, the folder is one file and no later folder of the run is counted.
    if (state.countStalled) return 1;
    auto count = std::make_shared<FolderCount>();
    const auto r = rb::RunOnWorker(
        [from, skip = state.skip, count](rb::WorkerJob& job) { countFiles(from, skip, *count, job.progress); }, kStallMs);
    if (r == rb::WorkerResult::Stalled) {
        state.countStalled = true;
        return 1;
    }
    uint64_t files = 0;
    for (const auto& [ext, n] : count->byExt)
        if (!IsExcluded(ext)) files += n;
    return std::max<uint64_t>(files, 1);
}

void Engine::removeReplaced(const std::string& path) {
    auto& removals = inFlight_->removals;
    while (!removals.empty() && rb::WorkDone(removals.front())) removals.pop_front();
    if (removals.size() >= kRemovalsInFlight) {
        rb::WaitForWorker(removals.front(), kStallMs);
        removals.pop_front();
    }
    removals.push_back(startRemoval(path));
}

void Engine::listAhead(Run& run, WalkState& state) {
    if (state.ahead || rb::StalledWorkPending() || backup::ShareRunLost(run.shareRoute())) return;
    // The next folder entry of the walk's order that the walk will enter:
    // the folder in hand's first, else the next one further out.
    for (std::size_t k = state.frames.size(); k-- > 0;) {
        const WalkFrame& f = state.frames[k];
        for (std::size_t i = f.next; i < f.entries.size(); ++i) {
            const Entry& e = f.entries[i];
            if (e.kind != EntryKind::Folder || state.skip.count(e.id)) continue;
            bool onPath = false;
            for (std::size_t j = 0; j <= k; ++j) onPath = onPath || (state.frames[j].pushed && state.frames[j].id == e.id);
            if (onPath) continue;
            auto item = f.source->Child(e.name);
            auto target = item ? f.target->Child(backup::TargetFolderName(e.name)) : nullptr;
            if (!target) return;  // the walk stops there with a message
            FactsAhead ahead;
            ahead.from = item->path();
            ahead.to = target->path();
            ahead.out = std::make_shared<FolderFacts>();
            const bool wantNames = run.sinceInstant.has_value();
            const rb::FolderItemPtr datesOf = wantNames ? item : nullptr;
            // As entering it would: the calls on the target (apart from the
            // program where it is the share), then the rest on the worker,
            // after them.
            auto list = [from = ahead.from, to = ahead.to, out = ahead.out, datesOf](rb::WorkerJob& job) {
                listSource(from, *out, datesOf, &job.progress);
                if (!out->listError) checkTarget(to, false, *out);
            };
            if (run.shareNamesMeet())
                rb::QueueOnWorkerApart(std::move(list));
            else
                rb::QueueOnWorker(std::move(list));
            ahead.task = rb::QueueOnWorker(
                [to = ahead.to, wantNames, out = ahead.out, datesOf, rule = unchangedRule(run),
                 route = run.shareRoute()](rb::WorkerJob&) {
                    if (!out->listError && out->usable) readTarget(to, wantNames, *out, route);
                    settleUnchanged(*out, datesOf, rule);
                });
            state.ahead = std::move(ahead);
            return;
        }
    }
}

void Engine::walkFolder(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                        const std::optional<rb::Date>& since, WalkState& state) {
    // The tree is walked with a stack of its own rather than by recursion,
    // so that a deep tree cannot exhaust the queue thread's stack.
    // Files are copied several at once; their rows are written in the order
    // of the walk, before any later row (see settleCopies).
    InFlight inFlight(*this, run);
    if (!enterFolder(run, source, dest, state)) return;
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    while (!state.frames.empty()) {
        WalkFrame& f = state.frames.back();
        if (f.next >= f.entries.size()) {
            state.frames.pop_back();
            continue;
        }
        const int i = static_cast<int>(++f.next);
        const int count = static_cast<int>(f.entries.size());
        // (A reference: a folder entered below adds a frame, after which
        // neither f nor e is used.)
        const Entry& e = f.entries[static_cast<std::size_t>(i - 1)];
        if (e.kind == EntryKind::File && f.shareNames && f.shareNames->Watching() &&
            (!e.statted || S_ISREG(e.st.st_mode)) && !IsExcluded(backup::ExtensionPattern(e.name))) {
            // Two local files on one name of the share: the first keeps it,
            // the second fails rather than overwrite it.
            if (auto first = f.shareNames->TakeFile(e.name)) {
                auto target = f.target->Child(e.name);
                row(run, t.f(kOutputFileStart) + (target ? target->ShellPath() : e.name) + t.f(kWriteErrorBeforeCode) +
                        std::to_string(EEXIST) + ", the same name on the share as [" + *first + "]",
                    -1);
                tally(run, FileResult::Failed());
                rb::YieldPointIfDue();
                continue;
            }
        }
        auto showProgress = [&] {
            showPanel_ = panelDue();
            if (showPanel_) {
                host_.Progress(static_cast<int>(static_cast<double>(i * 100) / count), true);
            }
        };
        if (e.kind == EntryKind::File && e.unchanged && f.unchangedKnown && !IsExcluded(backup::ExtensionPattern(e.name))) {
            // Unchanged and backed up, as found out when the folder was
            // listed: the file's two rows in one commit, as decideFile
            // writes them. (An excluded one is left to decideFile.)
            showProgress();
            rowPair(run, e.dateRow, e.unchangedRow);
            showPanel_ = true;
            tally(run, FileResult::Skipped());
            rb::YieldPointIfDue();
            continue;
        }
        const rb::FolderItemPtr folderTarget = f.target;
        auto item = f.source->Child(e.name);
        if (!item) continue;
        switch (e.kind) {
        case EntryKind::Folder: {
            // The destination inside the source is not copied into itself,
            // and a folder met again further down is not walked again.
            bool onPath = false;
            for (const auto& fr : state.frames) onPath = onPath || (fr.pushed && fr.id == e.id);
            if (!state.skip.count(e.id) && !onPath) enterFolder(run, item, folderTarget, state);
            break;
        }
        case EntryKind::FolderLink:
            // Links to folders are not followed.
            row(run, t.f(kLinkSkipLine), 0);
            tally(run, FileResult::Skipped());
            break;
        case EntryKind::File: {
            showProgress();
            // What the walk found out for this file (the folder's
            // writeability was checked when it was entered).
            FileFacts facts;
            facts.statted = e.statted;
            facts.st = e.st;
            facts.targetExists = f.targetNames.count(e.name) > 0;
            facts.dated = e.dated;
            facts.contentDate = e.contentDate;
            walkFacts_ = &facts;
            const FileResult r = copyFolderFile(run, item, folderTarget, since);
            walkFacts_ = nullptr;
            showPanel_ = true;
            tally(run, r);
            break;
        }
        }
        // The pause after each file and the yield after each entry are
        // taken once the thread has held the processor for a few
        // milliseconds: the windows stay live and a run over many small
        // files does not pay for a switch per file.
        rb::YieldPointIfDue();
    }
    settleCopies(0);
    // The run ends with the replaced files gone.
    for (const auto& r : inFlight.removals) rb::WaitForWorker(r, kStallMs);
}

Engine::FileFacts Engine::singleFileFacts(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest) {
    const std::string from = source->path(), to = dest->path(), name = source->Name();
    auto found = onWorker([from, to, name] {
        FileFacts r;
        r.statted = ::stat(from.c_str(), &r.st) == 0;
        struct stat own {};
        r.link = ::lstat(from.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        struct stat tst {};
        const std::string target = to.empty() || to.back() != '/' ? to + "/" + name : to + name;
        r.targetExists = ::lstat(target.c_str(), &tst) == 0;
        // The copy goes into a temporary file beside the target, renamed
        // over it: what must be writeable is the target's folder, not the
        // target (a read-only file backed up once is replaced like any other).
        r.folderWriteable = ::access(to.c_str(), W_OK | X_OK) == 0;
        return r;
    });
    if (found) return *found;
    FileFacts stalled;
    stalled.stalled = true;
    return stalled;
}

std::optional<FileResult> Engine::decideFile(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                             const std::optional<rb::Date>& since, const FileTexts& t,
                                             const FileFacts& facts, rb::FolderItemPtr& target) {
    // (An item with several entries, a package, is never handed here: on
    // this platform a package is a folder, which the walk walks.)
    const std::string name = source->Name();
    if (IsExcluded(backup::ExtensionPattern(name))) {
        row(run, t.f(kSourceFileStart) + source->ShellPath() + t.f(kExcludedAfterPath), 0);
        return FileResult::Skipped();
    }
    // The target's item is made only where it is used: an unchanged file
    // needs to know no more than that its name can stand in dest.
    const bool nameable = rb::FolderItem::IsEntryName(name);
    if (facts.stalled) {
        target = nameable ? dest->Child(name) : nullptr;
        // The file system stopped answering before the file was looked at.
        row(run, t.f(kOutputFileStart) + (target ? target->ShellPath() : source->ShellPath()) + t.f(kWriteErrorBeforeCode) +
                                std::to_string(ETIMEDOUT),
                            -1);
        return FileResult::Failed();
    }
    const struct stat& st = facts.st;
    const bool statted = facts.statted;
    if (statted && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A FIFO, socket or device holds no content to back up; reading one
        // could also wait for ever. Skipped, as links to folders are.
        row(run, t.f(kSourceFileStart) + source->ShellPath() + "] not a regular file, skipped", 0);
        return FileResult::Skipped();
    }
    bool unchanged = false;
    std::string dateRow;  // the content date's row, written with the row that follows it
    if (since) {
        // A file whose date cannot be read counts as changed.
        // (Within a walk the date was asked for when the folder was listed;
        // either way the plug-in reads the file's stat, which was taken once.)
        const std::optional<rb::Date> d =
            facts.dated ? facts.contentDate : statted ? contentDateOf(source->Listed(st)) : std::optional<rb::Date>{};
        if (d && dateCounts(*d)) {
            dateRow = contentDateRow(*d);
            const std::time_t sinceAt = run.sinceInstant ? *run.sinceInstant : since->unixTime();
            unchanged = unchangedSince(*d, statted ? &st : nullptr, sinceAt);
        }
    }
    if (unchanged && nameable && facts.targetExists) {
        // The common case of an incremental run: both rows in one commit.
        rowPair(run, dateRow, joined({t.f(kSourceFileStart), source->ShellPath(), t.f(kNoChangeAfterPath)}));
        return FileResult::Skipped();
    }
    target = nameable ? dest->Child(name) : nullptr;
    if (!target || !facts.folderWriteable) {
        if (!dateRow.empty()) row(run, dateRow, 0);
        if (!target)
            row(run, t.createStart() + source->ShellPath() + t.f(kCreateErrorBeforeCode) + std::to_string(EINVAL), -1, 0);
        else
            row(run, t.f(kOutputFileStart) + target->ShellPath() + t.f(kPermissionAfterPath), -1);
        return FileResult::Failed();
    }
    // The date's row goes with the copy's outcome, which may come later.
    copyDateRow_ = std::move(dateRow);
    return std::nullopt;
}

void Engine::showFileInPanel(const rb::FolderItemPtr& source, long long modified) {
    host_.FileShown(source->AbsolutePath() + "    Last modified:" +
                    rb::Date::FromUnix(static_cast<std::time_t>(modified)).SQLDateTime());
}

// The row and the result of a whole-file copy that ended with err: the
// program's own open database is skipped, any other error fails the file.
FileResult Engine::copyOutcome(Run& run, int err, const CopyOutcome& outcome, const rb::FolderItemPtr& source,
                               const rb::FolderItemPtr& target, const FileTexts& t) {
    if (err == EBUSY && outcome.ownDatabase) {
        row(run, ownDatabaseRow(source->ShellPath()), 0);
        return FileResult::Skipped();
    }
    if (err) {
        row(run, t.f(kOutputFileStart) + target->ShellPath() + t.f(kWriteErrorBeforeCode) + std::to_string(err), -1);
        return FileResult::Failed();
    }
    return FileResult::Copied(outcome.bytes);
}

FileResult Engine::copyFolderFile(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                  const std::optional<rb::Date>& since) {
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    rb::FolderItemPtr target;
    FileFacts own;
    if (!walkFacts_) own = singleFileFacts(source, dest);
    const FileFacts& facts = walkFacts_ ? *walkFacts_ : own;
    if (auto decided = decideFile(run, source, dest, since, t, facts, target)) return *decided;
    std::string dateRow = std::exchange(copyDateRow_, {});

    // Within a walk the panel is redrawn at most about 30 times a second; a
    // larger file is always shown.
    const uint64_t length = facts.statted ? static_cast<uint64_t>(facts.st.st_size) : 0;
    if (showPanel_ || length > kShownCopy) showFileInPanel(source, facts.statted ? facts.st.st_mtim.tv_sec : 0);

    auto outcome = std::make_shared<backup::CopyOutcome>();
    const std::string from = source->path(), folder = dest->path(), name = source->Name();
    if (inFlight_ && length <= kCopiedAlone && !rb::StalledWorkPending()) {
        // Started beside the copies in flight; its rows and counts come
        // when it is settled, in the order of the walk.
        inFlight_->copies.push_back(
            {rb::StartOnWorker(fileCopyJob(run.shareRoute(), outcome, from, folder, name)), outcome, source->ShellPath(),
             target->ShellPath(), std::move(dateRow), run.t_id});
        settleCopies((run.shareRoute() ? kShareCopiesInFlight : kCopiesInFlight) - 1);
        return FileResult::InFlight();
    }
    settleCopies(0);
    if (!dateRow.empty()) row(run, dateRow, 0);

    // The whole file on a worker while the queue thread yields. A Stop
    // cancels it and the worker drops its temporary file; a copy that makes
    // no progress for a minute (a share that stopped answering) is left to
    // the worker, which drops its temporary file once its call returns.
    int err = 0;
    if (rb::StalledWorkPending()) {
        err = ETIMEDOUT;
    } else {
        const auto r = rb::RunOnWorker(fileCopyJob(run.shareRoute(), outcome, from, folder, name), kStallMs);
        err = r == rb::WorkerResult::Stalled ? ETIMEDOUT : outcome->error;
    }
    return copyOutcome(run, err, *outcome, source, target, t);
}

FileResult Engine::copySingleFile(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                  const std::optional<rb::Date>& since) {
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    rb::FolderItemPtr target;
    const FileFacts facts = singleFileFacts(source, dest);
    if (auto decided = decideFile(run, source, dest, since, t, facts, target)) return *decided;
    if (!copyDateRow_.empty()) row(run, std::exchange(copyDateRow_, {}), 0);

    // Into the device's share, a regular file goes through the share
    // writer's pool; its progress is shown as the helper reports it.
    const std::string from = source->path(), folder = dest->path(), name = source->Name();
    auto outcome = std::make_shared<backup::CopyOutcome>();
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    std::function<void(rb::WorkerJob&)> shareJob;
    if (facts.statted && !facts.link && S_ISREG(facts.st.st_mode)) shareJob = backup::ShareCopyJob(run.shareRoute(), outcome, from, folder, name, written);
    if (shareJob) {
        showFileInPanel(source, facts.st.st_mtim.tv_sec);
        const double length = static_cast<double>(facts.st.st_size);
        // Stop (the thread killed here) cancels the copy; the pool ends it
        // and drops its temporary file.
        struct Started {
            std::shared_ptr<rb::WorkerTask> task;
            ~Started() {
                if (!rb::WorkDone(task)) rb::AbandonWork({task}, 1000);
            }
        } started{rb::StartOnWorker(std::move(shareJob))};
        // The pool answers every job, a stalled one at its stall bound.
        while (!rb::WorkDone(started.task)) {
            const double total = static_cast<double>(written->load());
            host_.Progress(length > 0 ? static_cast<int>(total * 100 / length) : 100, false);
            queueThread_.Sleep(50, false);
            rb::YieldPoint();
        }
        host_.Progress(100, false);
        return copyOutcome(run, outcome->error, *outcome, source, target, t);
    }

    // The block copy, shared with the worker that runs each step: the
    // temporary file goes when the last holder lets it go without a commit,
    // also when Stop kills the thread here or a step stalled.
    struct Opened {
        int err = 0;
        int64_t ownLength = 0;  // the source's own length (0 for a link)
    };
    auto copy = std::make_shared<backup::BlockCopy>();
    auto opened = onWorker([copy, from, folder, name] {
        Opened o;
        o.err = copy->Open(from, folder, name);
        struct stat own {};
        if (::lstat(from.c_str(), &own) == 0 && S_ISREG(own.st_mode)) o.ownLength = own.st_size;
        return o;
    });
    const int openErr = opened ? opened->err : ETIMEDOUT;
    if (openErr == EBUSY && copy->SourceIsOwnDatabase()) {
        row(run, ownDatabaseRow(source->ShellPath()), 0);
        return FileResult::Skipped();
    }
    if (openErr) {
        row(run, t.f(kOutputFileStart) + target->ShellPath() + t.f(kWriteErrorBeforeCode) + std::to_string(openErr), -1);
        return FileResult::Failed();
    }
    // A link to a file reports no length of its own.
    if (opened->ownLength == 0 && copy->SourceLength() > 0) {
        onWorker([copy] {
            copy->Abort();
            return 0;
        });
        row(run, t.f(kLinkSkipLine), 0);
        return FileResult::Skipped();
    }
    showFileInPanel(source, copy->SourceModified());
    const double length = static_cast<double>(copy->SourceLength());
    double total = 0;
    int err = 0;
    while (!copy->Done() && !copy->Error()) {
        auto n = onWorker([copy] { return copy->Step(kBlock); });
        if (!n) {
            err = ETIMEDOUT;
            break;
        }
        total += static_cast<double>(*n);
        host_.Progress(length > 0 ? static_cast<int>(total * 100 / length) : 100, false);
        queueThread_.Sleep(50, false);
        rb::YieldPoint();
    }
    if (!err) err = copy->Error();
    if (!err) {
        // Given up on (a call hung on the share), the copy is not renamed
        // into place when the call returns: it was reported failed.
        auto committed = onWorkerJob([copy](rb::WorkerJob& job) { return copy->Commit(&job.cancel); });
        err = committed ? *committed : ETIMEDOUT;
    }
    if (err) {
        row(run, t.f(kOutputFileStart) + target->ShellPath() + t.f(kWriteErrorBeforeCode) + std::to_string(err), -1);
        return FileResult::Failed();
    }
    return FileResult::Copied(static_cast<uint64_t>(total));
}

}  // namespace backup
