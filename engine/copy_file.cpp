// A run's decision for each file (excluded, unchanged, not writeable) and
// its copy: beside the walk's copies in flight, alone when it is large, or
// block by block when it is a run's single file.
#include "private/run_parts.h"

#include "engine/copy_rules.h"
#include "engine/file_copy.h"
#include "engine/share_route.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace backup {

FileFacts Run::singleFileFacts(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest) {
    const auto route = shareRoute();
    const std::string from = source->path(), to = dest->path(), name = source->Name();
    // Into the device's share the target is asked of the pool, the source
    // (local) on the worker.
    const bool viaPool = backup::ShareRouteHolds(route, to);
    auto found = OnWorker([from, to, name, viaPool](rb::WorkerJob&) {
        FileFacts r;
        r.statted = ::stat(from.c_str(), &r.st) == 0;
        struct stat own {};
        r.link = ::lstat(from.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        if (viaPool) return r;
        struct stat tst {};
        const std::string target = to.empty() || to.back() != '/' ? to + "/" + name : to + name;
        r.targetExists = ::lstat(target.c_str(), &tst) == 0;
        // The copy goes into a temporary file beside the target, renamed
        // over it: what must be writeable is the target's folder, not the
        // target (a read-only file backed up once is replaced like any other),
        // and it must be a folder: a file in its place takes nothing, whatever
        // its permission bits say (root passes them).
        struct stat folder {};
        r.folderWriteable =
            ::stat(to.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && ::access(to.c_str(), W_OK | X_OK) == 0;
        return r;
    });
    if (found && viaPool) {
        const auto look = backup::ShareLookAtFile(route, to, name);
        if (look->error == ETIMEDOUT) {
            found->stalled = true;
        } else {
            // (A folder the share refuses is the copy's to report, with its code.)
            found->folderWriteable = look->error != 0 || look->folderThere;
            // A regular file is there only as a file of its size (one a
            // helper ended while writing it is short): else it is copied
            // again.
            const bool regular = found->statted && S_ISREG(found->st.st_mode);
            found->targetExists = look->targetExists &&
                                  (!regular || (look->targetIsFile && look->size == static_cast<uint64_t>(found->st.st_size)));
        }
    }
    if (found) return *found;
    FileFacts stalled;
    stalled.stalled = true;
    return stalled;
}

Run::Decision Run::decideFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                              const std::optional<rb::Date>& since, const RunTexts& t, const FileFacts& facts,
                              CopiesInFlight* inFlight) {
    // (An item with several entries, a package, is never handed here: on
    // this platform a package is a folder, which the walk walks.)
    Decision d;
    rb::FolderItemPtr& target = d.target;
    // Its rows come after those of the copies started before it.
    auto row = [&](const std::string& mesg, int32_t err_code, int32_t rowTask) {
        if (inFlight) inFlight->Settle(0);
        this->row(mesg, err_code, rowTask);
    };
    auto failed = [&](FileResult r) {
        d.result = r;
        return d;
    };
    const std::string name = source->Name();
    if (isExcludedName(name)) {
        row(t.f(kSourceFileStart) + source->ShellPath() + t.f(kExcludedAfterPath), 0, t_id_);
        return failed(FileResult::Skipped());
    }
    // The target's item is made only where it is used: an unchanged file
    // needs to know no more than that its name can stand in dest.
    const bool nameable = rb::FolderItem::IsEntryName(name);
    if (facts.stalled) {
        target = nameable ? dest->Child(name) : nullptr;
        // The file system stopped answering before the file was looked at.
        row(t.writeError(target ? target->ShellPath() : source->ShellPath(), ETIMEDOUT), -1, t_id_);
        return failed(FileResult::Failed());
    }
    const struct stat& st = facts.st;
    const bool statted = facts.statted;
    if (statted && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A FIFO, socket or device holds no content to back up; reading one
        // could also wait for ever. Skipped, as links to folders are.
        row(t.f(kSourceFileStart) + source->ShellPath() + t.words[RowWords::kNotRegularAfter], 0, t_id_);
        return failed(FileResult::Skipped());
    }
    bool unchanged = false;
    std::string dateRow;  // the content date's row, written with the row that follows it
    if (since) {
        // A file whose date cannot be read counts as changed.
        // (Within a walk the date was asked for when the folder was listed;
        // either way the plug-in reads the file's stat, which was taken once.)
        const std::optional<rb::Date> date =
            facts.dated ? facts.contentDate : statted ? walk::contentDateOf(source->Listed(st, facts.birth)) : std::optional<rb::Date>{};
        if (date && walk::dateCounts(*date)) {
            dateRow = walk::contentDateRow(*date);
            const std::time_t sinceAt = sinceInstant_ ? *sinceInstant_ : since->unixTime();
            // A file the task's last run failed is tried again.
            unchanged = walk::unchangedSince(*date, statted ? &st : nullptr, sinceAt) &&
                        !(given_.failedBefore && given_.failedBefore->Holds(source->path()));
        }
    }
    if (unchanged && nameable && facts.targetExists) {
        // The common case of an incremental run: both rows in one commit.
        if (inFlight) inFlight->Settle(0);
        rowPair(dateRow, walk::joined({t.f(kSourceFileStart), source->ShellPath(), t.f(kNoChangeAfterPath)}));
        return failed(FileResult::Skipped());
    }
    target = nameable ? dest->Child(name) : nullptr;
    if (!target || !facts.folderWriteable) {
        if (!dateRow.empty()) row(dateRow, 0, t_id_);
        if (!target)
            row(t.createError(source->ShellPath(), EINVAL), -1, 0);
        else
            row(t.f(kOutputFileStart) + target->ShellPath() + t.f(kPermissionAfterPath), -1, t_id_);
        return failed(FileResult::Failed());
    }
    if (shareNamesMeet()) {
        // A name the share cannot hold fails at once, never handed to the mount.
        if (const int err = backup::ShareNameError(name)) {
            if (!dateRow.empty()) row(dateRow, 0, t_id_);
            row(t.writeError(target->ShellPath(), err), -1, t_id_);
            return failed(FileResult::Failed());
        }
    }
    // The date's row goes with the copy's outcome, which may come later.
    d.dateRow = std::move(dateRow);
    return d;
}

void Run::showFileInPanel(const rb::FolderItemPtr& source, long long modified) const {
    host_.FileShown(source->AbsolutePath() + "    Last modified:" +
                    rb::Date::FromUnix(static_cast<std::time_t>(modified)).SQLDateTime());
}

// The row and the result of a whole-file copy that ended with err: the
// program's own open database is skipped, any other error fails the file.
FileResult Run::copyOutcome(int err, const CopyOutcome& outcome, const rb::FolderItemPtr& source,
                            const rb::FolderItemPtr& target, const RunTexts& t) {
    if (err == EBUSY && outcome.ownDatabase) {
        row(t.ownDatabase(source->ShellPath()), 0);
        return FileResult::Skipped();
    }
    if (err) {
        row(t.writeError(target->ShellPath(), err, outcome.sameNameAs, outcome.keptAside), -1);
        return FileResult::Failed();
    }
    return FileResult::Copied(outcome.bytes);
}

FileResult Run::CopyFolderFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                               const std::optional<rb::Date>& since) {
    return copyFolderFile(source, dest, since, singleFileFacts(source, dest), nullptr, true);
}

FileResult Run::copyFolderFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                               const std::optional<rb::Date>& since, const FileFacts& facts,
                               CopiesInFlight* inFlight, bool shown) {
    const auto runTexts = fileTexts();
    const RunTexts& t = *runTexts;
    Decision decided = decideFile(source, dest, since, t, facts, inFlight);
    if (decided.result) return *decided.result;
    const rb::FolderItemPtr target = std::move(decided.target);
    std::string dateRow = std::move(decided.dateRow);

    // Within a walk the panel is redrawn at most about 30 times a second; a
    // larger file is always shown.
    const uint64_t length = facts.statted ? static_cast<uint64_t>(facts.st.st_size) : 0;
    if (shown || length > kShownCopy) showFileInPanel(source, facts.statted ? facts.st.st_mtim.tv_sec : 0);

    auto outcome = std::make_shared<backup::CopyOutcome>();
    const std::string from = source->path(), folder = dest->path(), name = source->Name();
    // Into the device's share the pool answers the copy itself: this thread
    // waits on its answer, with the pool's stall rule alone.
    const bool viaPool = facts.statted && S_ISREG(facts.st.st_mode) && shareRoute();
    auto start = [&] {
        if (viaPool)
            if (auto task = backup::StartShareCopy(shareRoute(), outcome, from, facts.st, folder, name, nullptr,
                                                   facts.targetOwn      ? backup::ShareListed::Own
                                                   : facts.targetAbsent ? backup::ShareListed::Absent
                                                                        : backup::ShareListed::Unknown))
                return task;
        return std::shared_ptr<rb::WorkerTask>();
    };
    if (inFlight && length <= kCopiedAlone && !rb::StalledWorkPending()) {
        // Started beside the copies in flight; its rows and counts come
        // when it is settled, in the order of the walk.
        auto task = start();
        if (!task) {
            auto job = FileCopyJob(outcome, from, folder, name, facts.targetExists);
            task = shareRoute() ? StartCopy(std::move(job)) : QueueCopy(std::move(job));
        }
        inFlight->copies.push_back({std::move(task), outcome, source->ShellPath(), target->ShellPath(),
                                    std::move(dateRow), t_id_});
        if (shareRoute()) {
            if (inFlight->copies.size() >= kShareCopiesInFlight)
                inFlight->Settle(kShareCopiesInFlight - kShareCopiesSettledTogether);
        }
        else if (inFlight->copies.size() >= kCopiesHeld)
            inFlight->Settle(kCopiesHeld - kCopiesSettledTogether);
        return FileResult::InFlight();
    }
    if (inFlight) inFlight->Settle(0);
    if (!dateRow.empty()) row(dateRow, 0);
    if (viaPool && !rb::StalledWorkPending()) {
        if (auto task = start()) {
            // A Stop (this thread killed) gives the copy up: the pool cancels it.
            rb::WaitForWorker(task, 0);
            return copyOutcome(outcome->error, *outcome, source, target, t);
        }
    }

    // The whole file on a worker while the queue thread yields. A Stop
    // cancels it and the worker drops its temporary file; a copy that makes
    // no progress for a minute (a share that stopped answering) is left to
    // the worker, which drops its temporary file once its call returns.
    int err = 0;
    if (rb::StalledWorkPending()) {
        err = ETIMEDOUT;
    } else {
        const auto r = rb::RunOnWorker(FileCopyJob(outcome, from, folder, name, facts.targetExists), kStallMs);
        err = r == rb::WorkerResult::Stalled ? ETIMEDOUT : outcome->error;
        // The old file it exchanged out of place goes, as the copies in
        // flight remove theirs. (A copy left stalled still owns its outcome.)
        if (r == rb::WorkerResult::Done && !outcome->replaced.empty()) removeReplaced(outcome->replaced, inFlight);
    }
    return copyOutcome(err, *outcome, source, target, t);
}

FileResult Run::CopySingleFile(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                               const std::optional<rb::Date>& since) {
    const auto runTexts = fileTexts();
    const RunTexts& t = *runTexts;
    const FileFacts facts = singleFileFacts(source, dest);
    Decision decided = decideFile(source, dest, since, t, facts, nullptr);
    if (decided.result) return *decided.result;
    const rb::FolderItemPtr target = std::move(decided.target);
    if (!decided.dateRow.empty()) row(decided.dateRow, 0);

    // Into the device's share, a regular file goes through the share
    // writer's pool; its progress is shown as the helper reports it.
    const std::string from = source->path(), folder = dest->path(), name = source->Name();
    auto outcome = std::make_shared<backup::CopyOutcome>();
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<rb::WorkerTask> shareTask;
    if (facts.statted && !facts.link && S_ISREG(facts.st.st_mode))
        shareTask = backup::StartShareCopy(shareRoute(), outcome, from, facts.st, folder, name, written);
    if (shareTask) {
        showFileInPanel(source, facts.st.st_mtim.tv_sec);
        const double length = static_cast<double>(facts.st.st_size);
        // Stop (the thread killed here) cancels the copy; the pool ends it
        // and drops its temporary file.
        struct Started {
            std::shared_ptr<rb::WorkerTask> task;
            ~Started() {
                if (!rb::WorkDone(task)) rb::AbandonWork({task}, 1000);
            }
        } started{std::move(shareTask)};
        // The pool answers every job, a stalled one at its stall bound; the
        // loop only shows the helper's progress meanwhile.
        while (!rb::WorkDone(started.task)) {
            const double total = static_cast<double>(written->load());
            host_.Progress(length > 0 ? static_cast<int>(total * 100 / length) : 100, false);
            rb::SleepCurrent(50, false);
            rb::YieldPoint();
        }
        host_.Progress(100, false);
        // A copy that went through the file system after all set the old
        // file aside: it goes as well.
        if (!outcome->replaced.empty()) removeReplaced(outcome->replaced, nullptr);
        return copyOutcome(outcome->error, *outcome, source, target, t);
    }

    // The block copy, shared with the worker that runs each step: the
    // temporary file goes when the last holder lets it go without a commit,
    // also when Stop kills the thread here or a step stalled.
    struct Opened {
        int err = 0;
        int64_t ownLength = 0;  // the source's own length (0 for a link)
    };
    auto copy = std::make_shared<backup::BlockCopy>();
    auto opened = OnWorker([copy, from, folder, name, there = facts.targetExists](rb::WorkerJob&) {
        Opened o;
        o.err = copy->Open(from, folder, name, there);
        struct stat own {};
        if (::lstat(from.c_str(), &own) == 0 && S_ISREG(own.st_mode)) o.ownLength = own.st_size;
        return o;
    });
    const int openErr = opened ? opened->err : ETIMEDOUT;
    if (openErr == EBUSY && copy->SourceIsOwnDatabase()) {
        row(t.ownDatabase(source->ShellPath()), 0);
        return FileResult::Skipped();
    }
    if (openErr) {
        row(t.writeError(target->ShellPath(), openErr), -1);
        return FileResult::Failed();
    }
    // A link to a file reports no length of its own.
    if (opened->ownLength == 0 && copy->SourceLength() > 0) {
        OnWorker([copy](rb::WorkerJob&) {
            copy->Abort();
            return 0;
        });
        row(t.f(kLinkSkipLine), 0);
        return FileResult::Skipped();
    }
    showFileInPanel(source, copy->SourceModified());
    const double length = static_cast<double>(copy->SourceLength());
    double total = 0;
    int err = 0;
    while (!copy->Done() && !copy->Error()) {
        auto n = OnWorker([copy](rb::WorkerJob&) { return copy->Step(kBlock); });
        if (!n) {
            err = ETIMEDOUT;
            break;
        }
        total += static_cast<double>(*n);
        host_.Progress(length > 0 ? static_cast<int>(total * 100 / length) : 100, false);
        rb::SleepCurrent(50, false);
        rb::YieldPoint();
    }
    if (!err) err = copy->Error();
    if (!err) {
        // Given up on (a call hung on the share), the copy is not renamed
        // into place when the call returns: it was reported failed.
        auto committed = OnWorker([copy](rb::WorkerJob& job) { return copy->Commit(&job.cancel); });
        err = committed ? *committed : ETIMEDOUT;
    }
    if (err) {
        row(t.writeError(target->ShellPath(), err), -1);
        return FileResult::Failed();
    }
    return FileResult::Copied(static_cast<uint64_t>(total));
}
}  // namespace backup
