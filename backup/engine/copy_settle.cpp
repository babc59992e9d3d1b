// The copy engine's copies in flight: a walk starts several files' copies at
// once; they are settled in the walk's order, and the files they replaced
// are removed.
#include "backup/engine/copy_engine_parts.h"

namespace backup {

namespace copying {

std::function<void(rb::WorkerJob&)> fileCopyJob(std::shared_ptr<backup::CopyOutcome> outcome, std::string from,
                                                std::string folder, std::string name) {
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

}  // namespace copying

namespace {

// Removals under way at most; one more waits for the oldest.
constexpr std::size_t kRemovalsInFlight = 4;

}  // namespace

void Engine::settleCopies(Run& run, std::size_t keep) {
    // Called again by the rows it writes itself: those come in their place.
    InFlight* const inFlight = run.inFlight;
    if (!inFlight || inFlight->settling || inFlight->copies.size() <= keep) return;
    struct Settling {
        bool& flag;
        explicit Settling(bool& f) : flag(f) { flag = true; }
        ~Settling() { flag = false; }
    } settling(inFlight->settling);
    const auto texts = fileTexts(run);
    const FileTexts& t = *texts;
    while (inFlight->copies.size() > keep) {
        InFlight::Copy c = std::move(inFlight->copies.front());
        inFlight->copies.pop_front();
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
            row(run, t.ownDatabase(c.sourcePath), 0, c.t_id);
            tally(run, FileResult::Skipped());
        } else if (err) {
            row(run, t.writeError(c.targetPath, err, c.outcome->sameNameAs), -1, c.t_id);
            tally(run, FileResult::Failed(), c.sourcePath);
        } else {
            tally(run, FileResult::Copied(c.outcome->bytes));
        }
        // (A copy left stalled still owns its outcome.)
        if (rb::WorkDone(c.work) && !c.outcome->replaced.empty()) removeReplaced(run, c.outcome->replaced);
    }
}

void Engine::removeReplaced(Run& run, const std::string& path) {
    if (!run.inFlight) {
        // No walk to overlap with (a file copied on its own): removed now.
        rb::WaitForWorker(startRemoval(path), kStallMs);
        return;
    }
    auto& removals = run.inFlight->removals;
    while (!removals.empty() && rb::WorkDone(removals.front())) removals.pop_front();
    if (removals.size() >= kRemovalsInFlight) {
        rb::WaitForWorker(removals.front(), kStallMs);
        removals.pop_front();
    }
    removals.push_back(startRemoval(path));
}

}  // namespace backup
