// A run's copies in flight: its walk starts several files' copies at once;
// they are settled in the walk's order, and the files they replaced are
// removed.
#include "private/run_parts.h"

#include "engine/file_copy.h"

#include <unistd.h>

namespace backup {

std::function<void(rb::WorkerJob&)> FileCopyJob(std::shared_ptr<backup::CopyOutcome> outcome, std::string from,
                                                std::string folder, std::string name, bool targetThere) {
    return [outcome = std::move(outcome), from = std::move(from), folder = std::move(folder),
            name = std::move(name), targetThere](rb::WorkerJob& job) {
        *outcome = backup::CopyFileReplacing(from, folder, name, job.cancel, &job.progress, true, targetThere);
    };
}

namespace {

// The walks' copiers, the same threads from one run to the next (a thread
// ends by itself after a moment without work).
rb::WorkerGroup& copiers() {
    static auto* group = new rb::WorkerGroup(kCopiers);
    return *group;
}

}  // namespace

std::shared_ptr<rb::WorkerTask> QueueCopy(std::function<void(rb::WorkerJob&)> work) {
    return copiers().Queue(std::move(work));
}

std::shared_ptr<rb::WorkerTask> StartCopy(std::function<void(rb::WorkerJob&)> work) {
    return copiers().Start(std::move(work));
}

void FlushCopies() { copiers().Flush(); }

std::shared_ptr<rb::WorkerTask> StartRemoval(std::string path) {
    return rb::StartOnWorker([path = std::move(path)](rb::WorkerJob&) { ::unlink(path.c_str()); });
}

namespace {

// Removals under way at most; one more waits for the oldest.
constexpr std::size_t kRemovalsInFlight = 4;

}  // namespace

CopiesInFlight::~CopiesInFlight() {
    std::vector<std::shared_ptr<rb::WorkerTask>> works;
    for (const auto& c : copies) works.push_back(c.work);
    if (!works.empty()) rb::AbandonWork(works, 1000);
    // A copy that ended all the same still removes the file it replaced
    // (else the next run in that folder does); removals under way end by
    // themselves.
    for (const auto& c : copies)
        if (rb::WorkDone(c.work) && !c.outcome->replaced.empty()) StartRemoval(c.outcome->replaced);
}

void CopiesInFlight::Settle(std::size_t keep) {
    if (copies.size() <= keep) return;
    if (copies.size() - keep > 1 && !rb::WorkDone(copies.front().work) && !rb::StalledWorkPending()) {
        // One wake-up for the copies to settle rather than one for each.
        std::vector<std::shared_ptr<rb::WorkerTask>> works;
        for (std::size_t k = 0; k + keep < copies.size(); ++k) works.push_back(copies[k].work);
        rb::WaitForAllWork(works, kStallMs);
    }
    const auto texts = run.fileTexts();
    const RunTexts& t = *texts;
    while (copies.size() > keep) {
        Copy c = std::move(copies.front());
        copies.pop_front();
        int err = 0;
        if (!rb::WorkDone(c.work) && rb::StalledWorkPending()) {
            // Another copy of this run stalled on the share, which would
            // hold this one too: it fails at once rather than after a minute.
            rb::AbandonWork({c.work}, 0);
            err = ETIMEDOUT;
        } else {
            err = rb::WaitForWorker(c.work, kStallMs) == rb::WorkerResult::Stalled ? ETIMEDOUT : c.outcome->error;
        }
        if (!c.dateRow.empty()) run.row(c.dateRow, 0, c.t_id);
        if (err == EBUSY && c.outcome->ownDatabase) {
            run.row(t.ownDatabase(c.sourcePath), 0, c.t_id);
            run.tally(FileResult::Skipped());
        } else if (err) {
            run.row(t.writeError(c.targetPath, err, c.outcome->sameNameAs, c.outcome->keptAside), -1, c.t_id);
            run.tally(FileResult::Failed(), c.sourcePath);
        } else {
            run.tally(FileResult::Copied(c.outcome->bytes));
        }
        // (A copy left stalled still owns its outcome.)
        if (rb::WorkDone(c.work) && !c.outcome->replaced.empty()) RemoveReplaced(c.outcome->replaced);
    }
}

void CopiesInFlight::Finish() {
    Settle(0);
    for (const auto& r : removals) rb::WaitForWorker(r, kStallMs);
    removals.clear();
}

void CopiesInFlight::RemoveReplaced(const std::string& path) {
    while (!removals.empty() && rb::WorkDone(removals.front())) removals.pop_front();
    if (removals.size() >= kRemovalsInFlight) {
        rb::WaitForWorker(removals.front(), kStallMs);
        removals.pop_front();
    }
    removals.push_back(StartRemoval(path));
}

void Run::removeReplaced(const std::string& path, CopiesInFlight* inFlight) {
    if (inFlight) {
        inFlight->RemoveReplaced(path);
        return;
    }
    // No walk to overlap with (a file copied on its own): removed now.
    rb::WaitForWorker(StartRemoval(path), kStallMs);
}

}  // namespace backup
