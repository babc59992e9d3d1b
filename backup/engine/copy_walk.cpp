// The copy engine's walk of a source folder: the folders entered (their
// target made, their entries listed, the next one listed ahead), the trees
// that cannot be entered counted failed, and each entry handed on.
#include "backup/engine/copy_engine_parts.h"
#include "backup/sharewriter/share_names.h"

namespace backup {

namespace {

// The walks' listers, the same threads from one run to the next (a thread
// ends by itself after a moment without work): what they allocate is
// reused by them, run after run.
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

// A target folder that cannot be made or written because writing is not
// allowed there (the row of a folder that is not writeable), rather than
// for another cause that its row names.
bool refusesWriting(int err) { return err == 0 || err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

bool Engine::enterFolder(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                         WalkState& state) {
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    auto target = dest->Child(backup::TargetFolderName(source->Name()));
    if (!target) {
        // No item can carry this name in the destination (the root folder).
        tally(run, FileResult::Failed(), source->path());
        row(run, t.createError(source->ShellPath(), EINVAL), -1, 0);
        return false;
    }
    const std::string from = source->path(), to = target->path();
    if (run.shareNamesMeet()) {
        // A folder name the share cannot hold: its tree fails here, never
        // made through the mount.
        if (const int err = backup::ShareNameError(backup::TargetFolderName(source->Name()))) {
            failTree(run, from, target, err, state);
            return false;
        }
    }
    // The share lost: the copies in flight are settled first, since one
    // that ends done says the share answers again.
    if (backup::ShareRunLost(run.shareRoute())) settleCopies(run, 0);
    if (const int lost = backup::ShareRunLost(run.shareRoute())) {
        // The run's copies found the device's share gone or stalled: the
        // folder is not made through its mount, where the call would hang or
        // fail as they did. What was listed ahead is left to its workers.
        state.dropAhead(true);
        failTree(run, from, target, lost, state);
        return false;
    }
    const bool wantNames = run.sinceInstant.has_value();
    std::shared_ptr<FolderFacts> facts;
    bool stalled = false;
    if (const auto found = state.ahead.find(from); found != state.ahead.end()) {
        FactsAhead ahead = std::move(found->second);
        state.ahead.erase(found);
        if (ahead.to != to) {
            // (Listed for another target: not this folder's facts.)
        } else if (!rb::StalledWorkPending() && rb::WaitForWorker(ahead.task, kStallMs) == rb::WorkerResult::Done) {
            facts = ahead.out;
        } else {
            stalled = true;
        }
    }
    const auto route = run.shareRoute();
    if (!stalled && !(facts && facts->complete) && backup::ShareRouteHolds(route, to)) {
        // Into the device's share: the target made, tidied and (for an
        // incremental run) listed through the run's pool, this thread
        // waiting on its answers; then the source listed on the worker,
        // unless it was. Nothing of it calls into the mount.
        const bool listed = facts != nullptr;
        const auto share = backup::ShareTargetFolder(route, to, true, wantNames);
        FolderFacts r;
        r.listError = facts ? facts->listError : 0;
        r.targetError = share->error;
        r.usable = share->error == 0;
        std::optional<FolderFacts> found = std::move(r);
        if (found->usable && !listed) {
            const rb::FolderItemPtr datesOf = wantNames ? source : nullptr;
            found = onWorkerJob([from, datesOf, r = std::move(*found)](rb::WorkerJob& job) mutable {
                listSource(from, r, datesOf, &job.progress);
                return std::move(r);
            });
        }
        if (!found) {
            stalled = true;
        } else {
            if (!facts) facts = std::make_shared<FolderFacts>(std::move(*found));
            else {
                facts->usable = found->usable;
                facts->targetError = found->targetError;
            }
            // What the target holds, by the names the server lists: a local
            // name counts as there when its share name is.
            if (facts->usable && wantNames)
                for (const Entry& e : facts->entries)
                    if (share->names.count(sharewire::ShareName(e.name))) facts->targetNames.insert(e.name);
            facts->complete = facts->usable;
            if (facts->usable && wantNames && !facts->listError) {
                const rb::FolderItemPtr datesOf = source;
                auto settled = onWorkerJob([datesOf, rule = unchangedRule(run), r = std::move(*facts)](rb::WorkerJob&) mutable {
                    settleUnchanged(r, datesOf, rule);
                    return std::move(r);
                });
                if (settled)
                    *facts = std::move(*settled);
                else
                    stalled = true;
            }
        }
    }
    if (!stalled && !(facts && facts->complete) && !backup::ShareRouteHolds(route, to)) {
        // One call on the worker for what is not known yet: the target made
        // and checked first, then the source listed (unless it was).
        const bool listed = facts != nullptr;
        const rb::FolderItemPtr datesOf = wantNames ? source : nullptr;
        auto rule = unchangedRule(run);
        // The target made and checked, and the source listed, on the worker
        // (into the device's share only where no pool of the run writes it:
        // the helper is not built); then the leftovers and what the target
        // holds.
        auto found = onWorkerJob([from, to, listed, listError = facts ? facts->listError : 0,
                                  datesOf](rb::WorkerJob& job) {
            FolderFacts r;
            r.listError = listError;
            if (!checkTarget(to, true, r)) return r;
            if (!listed) listSource(from, r, datesOf, &job.progress);
            return r;
        });
        if (found && found->usable)
            found = onWorkerJob([to, wantNames, listed, datesOf, rule, r = std::move(*found)](rb::WorkerJob&) mutable {
                if (!r.listError) readTarget(to, wantNames, r);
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
    if (!facts->usable && !refusesWriting(facts->targetError)) {
        // The folder could not be made or checked because the share (or the
        // disk) failed, or something else stands in its place (a file of
        // its name on the share, a path too deep for it): its tree is not
        // copied, for that cause.
        failTree(run, from, target, facts->targetError, state);
        return false;
    }
    if (!facts->usable) {
        tally(run, FileResult::Failed(), from);
        row(run, "Output folder[" + target->ShellPath() + "] write permission error", -1);
        return false;
    }
    WalkFrame frame;
    frame.source = source;
    frame.target = target;
    frame.pushed = facts->sourceKnown;
    frame.id = facts->sourceId;
    if (state.frames.empty() && !backup::ShareRouteHolds(route, to)) state.skip.insert(facts->targetId);
    // A folder that cannot be read is one failed file: what it holds was
    // not copied.
    if (int err = facts->listError) {
        tally(run, FileResult::Failed(), from);
        row(run, t.words[RowWords::kSourceFolderStart] + source->ShellPath() + t.words[RowWords::kReadErrorBeforeCode] +
                     t.words.Code(err),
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
        if (frame.shareNames->Watching()) {
            backup::ShareWatchFolder(run.shareRoute(), target->path());
            if (run.shareRoute()) deferAliases(frame.entries, frame.targetNames);
        }
    }
    state.frames.push_back(std::move(frame));
    listAhead(run, state);
    return true;
}

void Engine::failTree(Run& run, const std::string& from, const rb::FolderItemPtr& target, int err,
                      WalkState& state) {
    const uint64_t files = filesNotCopied(run, from, state);
    for (uint64_t k = 0; k < files; ++k) tally(run, FileResult::Failed(), from);
    const auto texts = fileTexts(run);
    const RowWords& w = texts->words;
    row(run, w[RowWords::kOutputFolderStart] + target->ShellPath() +
                 (err == ETIMEDOUT ? w[RowWords::kTimeOutBeforeCode] : texts->f(kWriteErrorBeforeCode)) + w.Code(err) +
                 w.NotCopied(files),
        -1);
}

uint64_t Engine::filesNotCopied(const Run& run, const std::string& from, WalkState& state) {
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
        if (!isExcluded(run, ext)) files += n;
    return std::max<uint64_t>(files, 1);
}

void Engine::listAhead(Run& run, WalkState& state) {
    if (rb::StalledWorkPending() || backup::ShareRunLost(run.shareRoute())) return;
    // What is held ahead, and how much of it is still being listed.
    std::size_t underWay = 0, entries = 0;
    for (auto& [from, a] : state.ahead) {
        if (!rb::WorkDone(a.task))
            ++underWay;
        else if (!a.entries)
            a.entries = a.out->entries.size() + 1;
        entries += a.entries;
    }
    // The folder entries of the walk's order that the walk will enter, the
    // nearest first: the folder in hand's, then those further out.
    for (std::size_t k = state.frames.size(); k-- > 0;) {
        WalkFrame& f = state.frames[k];
        for (std::size_t i = std::max(f.next, f.aheadNext); i < f.entries.size(); f.aheadNext = ++i) {
            if (underWay >= kListingsUnderWay || state.ahead.size() >= kFoldersAhead || entries >= kEntriesAhead) return;
            const Entry& e = f.entries[i];
            if (e.kind != EntryKind::Folder || state.skip.count(e.id)) continue;
            bool onPath = false;
            for (std::size_t j = 0; j <= k; ++j) onPath = onPath || (state.frames[j].pushed && state.frames[j].id == e.id);
            if (onPath) continue;
            auto item = f.source->Child(e.name);
            auto target = item ? f.target->Child(backup::TargetFolderName(e.name)) : nullptr;
            if (!target) return;  // the walk stops there with a message
            const std::string from = item->path();
            if (state.ahead.count(from)) continue;
            FactsAhead ahead;
            ahead.to = target->path();
            ahead.depth = k;
            ahead.out = std::make_shared<FolderFacts>();
            const bool wantNames = run.sinceInstant.has_value();
            const rb::FolderItemPtr datesOf = wantNames ? item : nullptr;
            if (backup::ShareRouteHolds(run.shareRoute(), ahead.to)) {
                // Into the device's share only the source is listed ahead:
                // the target is the pool's to make and read on entering.
                ahead.task = listers().Start([from, out = ahead.out, datesOf](rb::WorkerJob& job) {
                    listSource(from, *out, datesOf, &job.progress);
                });
            } else {
                // As entering it would: the calls on the target after the
                // listing, then what the target holds and which files are
                // unchanged.
                ahead.task = listers().Start([from, to = ahead.to, wantNames, out = ahead.out, datesOf,
                                                   rule = unchangedRule(run)](rb::WorkerJob& job) {
                    listSource(from, *out, datesOf, &job.progress);
                    if (!out->listError) checkTarget(to, false, *out);
                    if (!out->listError && out->usable) readTarget(to, wantNames, *out);
                    settleUnchanged(*out, datesOf, rule);
                });
            }
            state.ahead.emplace(from, std::move(ahead));
            ++underWay;
            ++entries;
        }
    }
}

void Engine::walkFolder(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                        const std::optional<rb::Date>& since, WalkState& state) {
    // The tree is walked with a stack of its own rather than by recursion,
    // so that a deep tree cannot exhaust the queue thread's stack.
    // Files are copied several at once; their rows are written in the order
    // of the walk, before any later row (see settleCopies).
    InFlight inFlight(run);
    if (!enterFolder(run, source, dest, state)) return;
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    while (!state.frames.empty()) {
        WalkFrame& f = state.frames.back();
        if (f.next >= f.entries.size()) {
            // The names that may be 8.3 aliases were handed over last: once
            // they are settled, the folder is tidied of what the helpers
            // made to ask the server about them.
            if (f.aliasesStarted && run.shareRoute()) {
                settleCopies(run, 0);
                backup::TidyShareFolder(run.shareRoute(), f.target->path());
            }
            state.frames.pop_back();
            // What was listed ahead for the folder's entries and not entered
            // (a name the share cannot hold) is dropped.
            for (auto it = state.ahead.begin(); it != state.ahead.end();)
                it = it->second.depth >= state.frames.size() ? state.ahead.erase(it) : std::next(it);
            continue;
        }
        // The listers are kept busy as they finish.
        if (f.next % 32 == 31) listAhead(run, state);
        const int i = static_cast<int>(++f.next);
        const int count = static_cast<int>(f.entries.size());
        // (A reference: a folder entered below adds a frame, after which
        // neither f nor e is used.)
        const Entry& e = f.entries[static_cast<std::size_t>(i - 1)];
        if (e.kind == EntryKind::File && f.shareNames && f.shareNames->Watching() &&
            (!e.statted || S_ISREG(e.st.st_mode)) && !isExcluded(run, backup::ExtensionPattern(e.name))) {
            // Two local files that may meet on one name of the share. Through
            // the share writer the server decides (its case folding, its 8.3
            // aliases): the copies before this one are settled first, and the
            // helper refuses a name that reaches one of them or a file the
            // server lists under another name. Through the mount, the first
            // keeps the name and the second fails rather than overwrite it.
            const auto first = f.shareNames->TakeFile(e.name);
            const bool alias = ShareNameSet::MayBeAlias(e.name);
            if (run.shareRoute() && (first || alias)) {
                // The copies before it settled, so that the files it may
                // reach are known to the run; the names that may be aliases
                // (the folder's last files) need not wait for each other.
                if (first || !f.aliasesStarted) settleCopies(run, 0);
                f.aliasesStarted = f.aliasesStarted || alias;
                backup::ShareCheckAgainstRun(run.shareRoute(), f.target->path(), e.name);
            } else if (first) {
                auto target = f.target->Child(e.name);
                row(run, t.writeError(target ? target->ShellPath() : e.name, EEXIST, *first), -1);
                tally(run, FileResult::Failed(), f.source->path() + "/" + e.name);
                rb::YieldPointIfDue();
                continue;
            }
        }
        auto showProgress = [&] {
            run.showPanel = panelDue(run);
            if (run.showPanel) {
                host_.Progress(static_cast<int>(static_cast<double>(i * 100) / count), true);
            }
        };
        if (e.kind == EntryKind::File && e.unchanged && f.unchangedKnown && !isExcluded(run, backup::ExtensionPattern(e.name))) {
            // Unchanged and backed up, as found out when the folder was
            // listed: the file's two rows in one commit, as decideFile
            // writes them. (An excluded one is left to decideFile.)
            showProgress();
            rowPair(run, e.dateRow, e.unchangedRow);
            run.showPanel = true;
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
            run.walkFacts = &facts;
            const FileResult r = copyFolderFile(run, item, folderTarget, since);
            run.walkFacts = nullptr;
            run.showPanel = true;
            tally(run, r, item->path());
            break;
        }
        }
        // The pause after each file and the yield after each entry are
        // taken once the thread has held the processor for a few
        // milliseconds: the windows stay live and a run over many small
        // files does not pay for a switch per file.
        rb::YieldPointIfDue();
    }
    settleCopies(run, 0);
    // The run ends with the replaced files gone.
    for (const auto& r : inFlight.removals) rb::WaitForWorker(r, kStallMs);
}
}  // namespace backup
