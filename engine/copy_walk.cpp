// A run's walk of its source folder: the folders entered (their target
// made, their entries listed, the next ones listed ahead), the trees that
// cannot be entered counted failed, and each entry handed to the run's
// decision.
#include "private/run_parts.h"

#include "engine/copy_rules.h"
#include "engine/share_route.h"
#include "sharewriter/share_names.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace backup {

using walk::Entry;
using walk::EntryKind;
using walk::ShareNameSet;

// The walk's listers: a few workers that list folders ahead of the walk, in
// the order the walk will enter them, so that the walk finds a folder's
// facts done when it gets there. At most kListingsUnderWay listings are
// under way or waiting, and kFoldersAhead folders' facts (or kEntriesAhead
// entries) are held for the walk.
constexpr int kListers = 4;
constexpr std::size_t kListingsUnderWay = 2 * kListers;
constexpr std::size_t kFoldersAhead = 32;
constexpr std::size_t kEntriesAhead = 4096;

namespace {

// The walks' listers, the same threads from one run to the next (a thread
// ends by itself after a moment without work): what they allocate is
// reused by them, run after run_.
rb::WorkerGroup& listers() {
    static auto* group = new rb::WorkerGroup(kListers);
    return *group;
}

// A folder whose names may meet on the share, written by the share writer:
// its files whose names may be 8.3 aliases go after every other entry, so
// that the files they may stand for are put in place (and known to the run
// by their server ids) first, whatever the order of the names. And such a
// name counts as there on the share only while the server lists every
// other file of the folder under its own name: an 8.3 name the server
// lists may be the one it shows for a sibling it cannot show (CON), not a
// file of that name.
void deferAliases(std::vector<Entry>& entries, std::unordered_set<std::string>& targetNames) {
    auto alias = [](const Entry& e) { return e.kind == EntryKind::File && ShareNameSet::MayBeAlias(e.name); };
    std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) { return !alias(e); });
    const bool allListed = std::all_of(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.kind != EntryKind::File || alias(e) || targetNames.count(e.name);
    });
    if (allListed) return;
    for (Entry& e : entries)
        if (alias(e)) {
            targetNames.erase(e.name);
            e.unchanged = false;
        }
}

// The way to a folder: from its parent's handle when that is held, else by
// its path.
walk::FolderWay wayFrom(const rb::FolderItemPtr& folder, const walk::Handle& parent, const std::string& name) {
    walk::FolderWay way;
    way.folder = folder;
    if (parent) {
        way.parent = parent;
        way.name = name;
    }
    return way;
}

// A target folder that cannot be made or written because writing is not
// allowed there (the row of a folder that is not writeable), rather than
// for another cause that its row names.
bool refusesWriting(int err) { return err == 0 || err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

Walk::Walk(Run& run, const std::optional<rb::Date>& since) : run_(run), since_(since), inFlight_(run) {}

void Walk::row(const std::string& mesg, int32_t err_code, int32_t rowTask) {
    inFlight_.Settle(0);
    run_.row(mesg, err_code, rowTask);
}

void Walk::dropAhead(bool abandon) {
    if (abandon)
        for (const auto& [from, a] : ahead_)
            if (!rb::WorkDone(a.task)) rb::AbandonWork({a.task}, kStallMs);
    ahead_.clear();
}

bool Walk::enter(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const AheadKey* at) {
    const auto texts = run_.fileTexts();
    const RunTexts& t = *texts;
    auto target = dest->Child(backup::TargetFolderName(source->Name()));
    if (!target) {
        // No item can carry this name in the destination (the root folder).
        inFlight_.Settle(0);
        run_.tally(FileResult::Failed(), source->path());
        row(t.createError(source->ShellPath(), EINVAL), -1, 0);
        return false;
    }
    // (The folders' paths are built only where a row, a count or the share
    // needs them: a walk deep in a tree does not copy them at every level.)
    if (run_.shareNamesMeet()) {
        // A folder name the share cannot hold: its tree fails here, never
        // made through the mount.
        if (const int err = backup::ShareNameError(backup::TargetFolderName(source->Name()))) {
            FailTree(source->path(), target, err);
            return false;
        }
    }
    // The share lost: the copies in flight are settled first, since one
    // that ends done says the share answers again.
    if (backup::ShareRunLost(run_.shareRoute())) inFlight_.Settle(0);
    if (const int lost = backup::ShareRunLost(run_.shareRoute())) {
        // The run's copies found the device's share gone or stalled: the
        // folder is not made through its mount, where the call would hang or
        // fail as they did. What was listed ahead is left to its workers.
        dropAhead(true);
        FailTree(source->path(), target, lost);
        return false;
    }
    const bool wantNames = run_.sinceInstant().has_value();
    // The source and its target reached from their parents held open (the
    // folder in hand's), not by their paths.
    const walk::FolderWay fromWay = wayIn(source, true, source->Name());
    const walk::FolderWay toWay = wayIn(target, false, backup::TargetFolderName(source->Name()));
    std::shared_ptr<FolderFacts> facts;
    bool stalled = false;
    if (const auto found = at ? ahead_.find(*at) : ahead_.end(); found != ahead_.end()) {
        FactsAhead ahead = std::move(found->second);
        ahead_.erase(found);
        if (!rb::StalledWorkPending() && rb::WaitForWorker(ahead.task, kStallMs) == rb::WorkerResult::Done)
            facts = ahead.out;
        else
            stalled = true;
    }
    const bool shareTarget = share_.holds(target);
    // A folder whose name meets one the walk entered before (photos after
    // Photos) is that folder on a share that folds case: the copies still
    // in flight there settle first, for entering tidies the folder, and
    // the leftover rule would take their temporary and aside files for an
    // earlier run's.
    if (shareTarget && !frames_.empty() && frames_.back().shareNames &&
        frames_.back().shareNames->FolderTaken(backup::TargetFolderName(source->Name())))
        inFlight_.Settle(0);
    if (!stalled && !(facts && facts->complete) && shareTarget) stalled = !share_.enter(source, target, fromWay, facts);
    if (!stalled && !(facts && facts->complete) && !shareTarget) {
        // One call on the worker for what is not known yet: the target made
        // and checked first, then the source listed (unless it was).
        const bool listed = facts != nullptr;
        const rb::FolderItemPtr datesOf = wantNames ? source : nullptr;
        auto rule = run_.unchangedRule();
        // The target made and checked, and the source listed, on the worker
        // (into the device's share only where no pool of the run writes it:
        // the helper is not built); then the leftovers and what the target
        // holds.
        auto found = OnWorker([fromWay, toWay, listed, listError = facts ? facts->listError : 0,
                                  datesOf](rb::WorkerJob& job) {
            FolderFacts r;
            r.listError = listError;
            if (!checkTarget(toWay, true, r)) return r;
            if (!listed) listSource(fromWay, r, datesOf, &job.progress);
            return r;
        });
        if (found && found->usable)
            found = OnWorker([wantNames, listed, datesOf, rule, r = std::move(*found)](rb::WorkerJob&) mutable {
                if (!r.listError) readTarget(wantNames, r);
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
            facts->targetHandle = std::move(found->targetHandle);
            facts->targetNames = std::move(found->targetNames);
        } else {
            facts = std::make_shared<FolderFacts>(std::move(*found));
        }
    }
    if (stalled) {
        // A call on the way hung (a share that stopped answering).
        FailTree(source->path(), target, ETIMEDOUT);
        return false;
    }
    if (!facts->usable && !refusesWriting(facts->targetError)) {
        // The folder could not be made or checked because the share (or the
        // disk) failed, or something else stands in its place (a file of
        // its name on the share, a path too deep for it): its tree is not
        // copied, for that cause.
        FailTree(source->path(), target, facts->targetError);
        return false;
    }
    if (!facts->usable) {
        // Writing refused there: every file of its tree is counted failed,
        // under the folder's one row.
        inFlight_.Settle(0);
        const std::string& from = source->path();
        const uint64_t files = filesNotCopied(from);
        for (uint64_t k = 0; k < files; ++k) run_.tally(FileResult::Failed(), from);
        row("Output folder[" + target->ShellPath() + "] write permission error", -1);
        return false;
    }
    Frame frame;
    frame.source = source;
    frame.target = target;
    frame.pushed = facts->sourceKnown;
    frame.id = facts->sourceId;
    frame.sourceHandle = std::move(facts->sourceHandle);
    frame.targetHandle = std::move(facts->targetHandle);
    if (frames_.empty() && !shareTarget) skip_.insert(facts->targetId);
    // A folder that cannot be read is one failed file: what it holds was
    // not copied.
    if (int err = facts->listError) {
        inFlight_.Settle(0);
        run_.tally(FileResult::Failed(), source->path());
        row(t.words[RowWords::kSourceFolderStart] + source->ShellPath() + t.words[RowWords::kReadErrorBeforeCode] +
                     t.words.Code(err),
            -1);
        return false;
    }
    frame.entries = std::move(facts->entries);
    frame.unchangedRows = std::move(facts->unchangedRows);
    frame.targetNames = std::move(facts->targetNames);
    frame.targetListed = facts->targetListed;
    frame.targetOther = std::move(facts->targetOther);
    frame.targetIds = std::move(facts->targetIds);
    frame.targetIdsListed = facts->targetListed;
    frame.targetOwn = std::move(facts->targetOwn);
    if (run_.shareRoute() && !run_.sinceInstant()) {
        // A full run copies every file it finds: the pool's helpers follow
        // what the folder holds (an incremental run's follow what it copies).
        uint64_t files = 0, bytes = 0;
        for (const Entry& e : frame.entries) {
            if (e.kind != EntryKind::File || (e.statted && !S_ISREG(e.st.st_mode))) continue;
            ++files;
            if (e.statted) bytes += static_cast<uint64_t>(e.st.st_size);
        }
        backup::ShareExpectFiles(run_.shareRoute(), files, bytes);
    }
    frame.unchangedKnown =
        facts->settledBy && run_.sinceInstant() && facts->settledBy->since == *run_.sinceInstant();
    if (run_.shareNamesMeet()) {
        const auto& parent = frames_.empty() ? nullptr : frames_.back().shareNames;
        frame.shareNames = parent ? parent->TakeFolder(backup::TargetFolderName(source->Name()),
                                                       frames_.back().target->path())
                                  : std::make_shared<ShareNameSet>();
        frame.shareNames->Expect(frame.entries);
        if (frame.shareNames->Watching()) {
            backup::ShareWatchFolder(run_.shareRoute(), target->path());
            if (shareTarget) {
                deferAliases(frame.entries, frame.targetNames);
                // Its names claim what they reach on the share, from the
                // listing taken on entering: the claims decide which
                // names are their files' own.
                frame.targetOwn.clear();
            }
        }
    }
    frame.aheadOuter = frames_.size();
    if (frame.pushed) pathIds_.insert(frame.id);
    frames_.push_back(std::move(frame));
    // The folders further out let their handles go: a deep tree holds no
    // more descriptors than this (a folder returned to is reached by its
    // path).
    if (frames_.size() > kHeldFrames) {
        Frame& out = frames_[frames_.size() - 1 - kHeldFrames];
        out.sourceHandle.reset();
        out.targetHandle.reset();
    }
    listAhead();
    return true;
}

walk::FolderWay Walk::wayIn(const rb::FolderItemPtr& folder, bool source, const std::string& name) const {
    if (frames_.empty()) return wayFrom(folder, nullptr, name);
    return wayFrom(folder, source ? frames_.back().sourceHandle : frames_.back().targetHandle, name);
}

void Walk::FailTree(const std::string& from, const rb::FolderItemPtr& target, int err) {
    inFlight_.Settle(0);
    const uint64_t files = filesNotCopied(from);
    for (uint64_t k = 0; k < files; ++k) run_.tally(FileResult::Failed(), from);
    const auto texts = run_.fileTexts();
    const RowWords& w = texts->words;
    row(w[RowWords::kOutputFolderStart] + target->ShellPath() +
                 (err == ETIMEDOUT ? w[RowWords::kTimeOutBeforeCode] : texts->f(kWriteErrorBeforeCode)) + w.Code(err) +
                 w.NotCopied(files),
        -1);
}

uint64_t Walk::filesNotCopied(const std::string& from) {
    // The source is counted even while work hangs on the share: it is most
    // often the destination that stopped answering. When the count hangs
    // too, the folder is one file and no later folder of the run is counted.
    if (countStalled_) return 1;
    auto count = std::make_shared<walk::FolderCount>();
    const auto r = rb::RunOnWorker(
        [from, skip = skip_, count](rb::WorkerJob& job) { walk::countFiles(from, skip, *count, job.progress); }, kStallMs);
    if (r == rb::WorkerResult::Stalled) {
        countStalled_ = true;
        return 1;
    }
    uint64_t files = 0;
    for (const auto& [ext, n] : count->byExt)
        if (!run_.isExcluded(ext)) files += n;
    return std::max<uint64_t>(files, 1);
}

void Walk::listAhead() {
    if (rb::StalledWorkPending() || backup::ShareRunLost(run_.shareRoute())) return;
    // What is held ahead, and how much of it is still being listed.
    std::size_t underWay = 0, entries = 0;
    for (auto& [from, a] : ahead_) {
        if (!rb::WorkDone(a.task))
            ++underWay;
        else if (!a.entries)
            a.entries = a.out->entries.size() + 1;
        entries += a.entries;
    }
    // The folder entries of the walk's order that the walk will enter, the
    // nearest first: the folder in hand's, then those further out. The
    // frames found done with on the way are noted to lead past each other
    // to where this looking stopped, so that no later call looks at them
    // again.
    std::vector<std::size_t> done;
    auto stopAt = [&](std::size_t k) {
        for (std::size_t d : done) frames_[d].aheadOuter = k;
    };
    for (std::size_t k = frames_.size(); k > 0;) {
        Frame& f = frames_[k - 1];
        const std::size_t depth = k - 1;
        for (std::size_t i = std::max(f.next, f.aheadNext); i < f.entries.size(); f.aheadNext = ++i) {
            if (underWay >= kListingsUnderWay || ahead_.size() >= kFoldersAhead || entries >= kEntriesAhead)
                return stopAt(k);
            const Entry& e = f.entries[i];
            if (e.kind != EntryKind::Folder || skip_.count(e.id)) continue;
            // A folder being walked is not walked again (nor listed for it).
            if (pathIds_.count(e.id)) continue;
            const std::string targetName = backup::TargetFolderName(e.name);
            if (!rb::FolderItem::IsEntryName(e.name) || !rb::FolderItem::IsEntryName(targetName))
                return stopAt(k);  // the walk stops there with a message
            const AheadKey key{depth, i};
            if (ahead_.count(key)) continue;
            const rb::FolderItemPtr source = f.source->Child(e.name), target = f.target->Child(targetName);
            const walk::FolderWay fromWay = wayFrom(source, f.sourceHandle, e.name);
            const walk::FolderWay toWay = wayFrom(target, f.targetHandle, targetName);
            FactsAhead ahead;
            ahead.out = std::make_shared<FolderFacts>();
            const bool wantNames = run_.sinceInstant().has_value();
            const rb::FolderItemPtr datesOf = wantNames ? source : nullptr;
            if (share_.holds(target)) {
                // Into the device's share only the source is listed ahead:
                // the target is the pool's to make and read on entering.
                ahead.task = listers().Start([fromWay, out = ahead.out, datesOf](rb::WorkerJob& job) {
                    listSource(fromWay, *out, datesOf, &job.progress);
                });
            } else {
                // As entering it would: the calls on the target after the
                // listing, then what the target holds and which files are
                // unchanged.
                ahead.task = listers().Start([fromWay, toWay, wantNames, out = ahead.out, datesOf,
                                                   rule = run_.unchangedRule()](rb::WorkerJob& job) {
                    listSource(fromWay, *out, datesOf, &job.progress);
                    if (!out->listError) checkTarget(toWay, false, *out);
                    if (!out->listError && out->usable) readTarget(wantNames, *out);
                    settleUnchanged(*out, datesOf, rule);
                });
            }
            ahead_.emplace(key, std::move(ahead));
            ++underWay;
            ++entries;
        }
        done.push_back(depth);
        k = f.aheadOuter;
    }
    stopAt(0);
}

void Walk::Folder(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest) {
    // Files are copied several at once; their rows are written in the order
    // of the walk, before any later row (see CopiesInFlight::Settle).
    if (!enter(source, dest)) return;
    const auto texts = run_.fileTexts();
    const RunTexts& t = *texts;
    while (!frames_.empty()) {
        Frame& f = frames_.back();
        if (f.next >= f.entries.size()) {
            if (f.pushed) pathIds_.erase(pathIds_.find(f.id));
            frames_.pop_back();
            // The copies its files left queued go on side by side while the
            // walk turns to the next folder.
            FlushCopies();
            // What was listed ahead for the folder's entries and not entered
            // (a name the share cannot hold) is dropped.
            ahead_.erase(ahead_.lower_bound(AheadKey{frames_.size(), 0}), ahead_.end());
            continue;
        }
        // The listers are kept busy as they finish.
        if (f.next % 32 == 31) listAhead();
        const int i = static_cast<int>(++f.next);
        const int count = static_cast<int>(f.entries.size());
        // (A reference: a folder entered below adds a frame, after which
        // neither f nor e is used.)
        const Entry& e = f.entries[static_cast<std::size_t>(i - 1)];
        if (e.kind == EntryKind::File && f.shareNames && f.shareNames->Watching() &&
            (!e.statted || S_ISREG(e.st.st_mode)) && !run_.isExcludedName(e.name)) {
            // Two local files that may meet on one name of the share. Through
            // the share writer what the share holds decides (its case
            // folding, its 8.3 aliases): each file claims, in the walk's
            // order, the file its name reaches there, and one whose name
            // reaches a file another claimed fails with 17 naming that one,
            // whether it changed or not (WalkShareSide::claim); the helper
            // refuses to replace a claimed file. Through the mount, the first
            // keeps the name and the second fails rather than overwrite it.
            const auto first = f.shareNames->TakeFile(e.name, f.target->path());
            const bool alias = ShareNameSet::MayBeAlias(e.name);
            std::optional<std::string> other;
            if (share_.holds(f.target)) {
                // The copies before it settled where it may reach what they
                // put there, so that the files it may reach are known to the
                // run; the names that may be aliases (the folder's last
                // files) need not wait for each other. Every file, whether
                // it changed or not, claims what its name reaches.
                if (first || (alias && !f.aliasesStarted)) inFlight_.Settle(0);
                f.aliasesStarted = f.aliasesStarted || alias;
                other = share_.claim(f.target, e.name, first, f.entries, f.targetIds, f.targetIdsListed,
                                     f.namesShortened, f.targetOwn);
            } else if (first) {
                other = first->local;
            }
            if (other) {
                auto target = f.target->Child(e.name);
                row(t.writeError(target ? target->ShellPath() : e.name, EEXIST, *other), -1);
                run_.tally(FileResult::Failed(), f.source->path() + "/" + e.name);
                rb::YieldPointIfDue();
                continue;
            }
        }
        // The panel shows the walk's progress in its folder, and the file in
        // hand, about 30 times a second.
        auto showProgress = [&] {
            const bool shown = run_.panelDue();
            if (shown) run_.showProgress(static_cast<int>(static_cast<double>(i * 100) / count));
            return shown;
        };
        if (e.kind == EntryKind::File && e.unchanged && f.unchangedKnown && !run_.isExcludedName(e.name)) {
            // Unchanged and backed up, as found out when the folder was
            // listed: the file's two rows in one commit, as decideFile
            // writes them. (An excluded one is left to decideFile.) Such a
            // file costs a few microseconds: the clock, which the panel's
            // turn and the yield read, is looked at every few of them.
            const bool lookAtClock = ++unchangedMet_ % kClockEvery == 0;
            if (lookAtClock) showProgress();
            inFlight_.Settle(0);
            run_.rowPair(walk::dateRowOf(e, f.unchangedRows), walk::unchangedRowOf(e, f.unchangedRows));
            run_.tally(FileResult::Skipped());
            if (lookAtClock) rb::YieldPointIfDue();
            continue;
        }
        const rb::FolderItemPtr folderTarget = f.target;
        auto item = f.source->Child(e.name);
        if (!item) continue;
        switch (e.kind) {
        case EntryKind::Folder: {
            // The destination inside the source is not copied into itself,
            // and a folder met again further down is not walked again.
            const AheadKey at{frames_.size() - 1, static_cast<std::size_t>(i - 1)};
            if (!skip_.count(e.id) && !pathIds_.count(e.id)) enter(item, folderTarget, &at);
            break;
        }
        case EntryKind::FolderLink:
            // Links to folders are not followed.
            row(t.f(kLinkSkipLine), 0);
            run_.tally(FileResult::Skipped());
            break;
        case EntryKind::File: {
            const bool shown = showProgress();
            // What the walk found out for this file (the folder's
            // writeability was checked when it was entered).
            FileFacts facts;
            facts.statted = e.statted;
            facts.st = e.st;
            facts.birth = e.birth;
            facts.targetExists = f.targetNames.count(e.name) > 0;
            facts.targetAbsent = f.targetListed && !facts.targetExists && !f.targetOther.count(e.name);
            facts.targetOwn = f.targetOwn.count(e.name) > 0;
            facts.dated = e.dated;
            facts.contentDate = e.contentDate;
            const FileResult r = run_.copyFolderFile(item, folderTarget, since_, facts, &inFlight_, shown);
            run_.tally(r, item->path());
            break;
        }
        }
        // The pause after each file and the yield after each entry are
        // taken once the thread has held the processor for a few
        // milliseconds: the windows stay live and a run over many small
        // files does not pay for a switch per file.
        rb::YieldPointIfDue();
    }
    // The run ends with every copy settled and the replaced files gone.
    inFlight_.Finish();
}
}  // namespace backup
