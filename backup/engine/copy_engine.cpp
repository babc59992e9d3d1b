// The copy engine: walks a task's source and copies it into the destination,
// fully or incrementally, leaving out excluded extensions. This part holds a
// run's start and end and what every part asks of the run (its texts, rows
// and counts); the queue runner (queue_thread.cpp) starts each run.
#include "backup/engine/copy_engine_parts.h"

namespace backup {

std::shared_ptr<const Engine::FileTexts> Engine::fileTexts(const Run& run) {
    if (run.texts) return run.texts;
    // (A run not started: none reaches here; the English texts.)
    static const auto english = std::make_shared<const FileTexts>(std::nullopt);
    return english;
}

std::shared_ptr<const UnchangedRule> Engine::unchangedRule(const Run& run) {
    if (!run.sinceInstant) return nullptr;
    auto rule = std::make_shared<UnchangedRule>();
    const auto texts = fileTexts(run);
    rule->since = *run.sinceInstant;
    rule->failedBefore = run.failedBefore;
    rule->before = texts->f(kSourceFileStart);
    rule->after = texts->f(kNoChangeAfterPath);
    return rule;
}

bool Engine::isExcluded(const Run& run, const std::string& ext) { return backup::InExcludedList(ext, run.excludes); }

Run::Run(EngineHost& host, int32_t t_id, Log_Module::RunLog* log) : host(host), t_id(t_id), log(log) {}

// Its share run ends first (its helpers end at once), then its stall key
// leaves its thread.
Run::~Run() = default;

void Engine::tally(Run& run, FileResult r, const std::string& failedPath) {
    if (r.outcome == FileOutcome::Failed) run.noteFailed(failedPath);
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
    settleCopies(run, 0);
    run.row(mesg, err_code, t_id);
}

void Engine::rowPair(Run& run, const std::string& first, const std::string& second) {
    settleCopies(run, 0);
    run.rowPair(first, second);
}

void Engine::startRun(Run& run, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since, bool openShare) {
    // The time zone is read once for the run, not for every date.
    ::tzset();
    // The file-info plug-in is loaded here, on this thread, before any
    // worker that lists a folder asks it for dates.
    if (since) rb::LoadPlugins();
    // The texts of its file rows, read once: a language chosen during the
    // run changes none of them.
    auto lang = backup::CurrentLanguage();
    run.texts = std::make_shared<const FileTexts>(
        lang.file ? backup::ReadLanguageSection(lang.file, lang.select, "12") : std::nullopt,
        RowWords::Read(lang.file, lang.select));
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
    // A call that hangs belongs to the destination it was made for: all the
    // run's work carries the destination as its stall key, so a stall met by
    // a run elsewhere is none of this run's.
    run.stallKey = dest->path();
    run.stallScope = std::make_unique<rb::StallScope>(run.stallKey);
    // Its way into the device's share, chosen now for the whole run and
    // named in log.txt.
    if (openShare)
        run.share = std::make_unique<backup::ShareRun>(
            shares_, true, dest->path(), [&host = run.host](const std::string& line) { host.Diagnostic(line); });
}

void Engine::copyRun(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                     const std::optional<rb::Date>& since) {
    if (!source || !dest) return;
    startRun(run, dest, since, true);
    // The destination's file system, held open from the start of the run to
    // its end, where what the run wrote is put on stable storage.
    auto sync = std::make_shared<SyncHandle>();
    copyTree(run, source, dest, since, sync);
    // Written through the share writer: on the server when done.
    const bool onShare = run.share && run.share->active();
    if (!onShare) syncRun(run, sync, dest);
}

void Engine::copyTree(Run& run, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                      const std::optional<rb::Date>& since, const std::shared_ptr<SyncHandle>& sync) {
    if (!source || !dest) return;
    struct Start {
        bool folder = false;
        bool destKnown = false;
        FileId destId{};
    };
    const std::string from = source->path(), to = dest->path();
    // A destination the run writes through its pool on the device's share
    // is not asked through the share's mount: nothing is synced there, and
    // its identity is asked only where the source holds it (where the walk
    // would otherwise copy it into itself).
    const bool toShare = backup::ShareRouteHolds(run.shareRoute(), to);
    const bool toInFrom = to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
                          (from.back() == '/' || to[from.size()] == '/');
    auto start = onWorker([from, to, sync, toShare, toInFrom] {
        if (sync && !toShare) sync->fd = backup::OpenForSync(to);
        Start r;
        std::error_code ec;
        r.folder = std::filesystem::is_directory(from, ec);
        if (r.folder && (!toShare || toInFrom)) r.destKnown = idOf(to, r.destId);
        return r;
    });
    if (!start) {
        // The destination (or the source) stopped answering before the copy
        // began: the destination folder's row, with every file the source
        // holds counted failed.
        WalkState state;
        failTree(run, from, dest, ETIMEDOUT, state);
        return;
    }
    if (start->folder) {
        WalkState state;
        if (start->destKnown) state.skip.insert(start->destId);
        walkFolder(run, source, dest, since, state);
    } else {
        // What an earlier run cut short left here, by the rule of where the
        // file goes (the share's own through its pool).
        if (!backup::TidyShareFolder(run.shareRoute(), to))
            onWorker([to] {
                backup::RemoveLeftoverTemporaryFiles(to);
                return 0;
            });
        tally(run, copySingleFile(run, source, dest, since), from);
        queueThread_.Sleep(100, true);
    }
}

void Engine::syncRun(Run& run, const std::shared_ptr<SyncHandle>& sync, const rb::FolderItemPtr& dest) {
    // Nothing copied: nothing to put on disk.
    if (run.counts.file_count == 0) return;
    // A call on the share still hangs: the share takes no sync now. What
    // the run copied may not be on the disk, so its task keeps its since
    // time: the next run copies these files again.
    if (rb::StalledWorkPending() && run.counts.failed_count > 0) {
        run.failedUnnamed = true;
        return;
    }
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
    const auto texts = fileTexts(run);
    const RowWords& w = texts->words;
    row(run, w[RowWords::kOutputFolderStart] + dest->ShellPath() + w[RowWords::kFlushErrorBeforeCode] + w.Code(err) +
                 w[RowWords::kCauseSeparator] + std::to_string(run.counts.file_count) +
                 w[RowWords::kMayNotBeOnDiskAfter],
        -1);
    run.counts.failed_count += run.counts.file_count;
    run.counts.file_count = 0;
    run.failedUnnamed = true;
}

bool Engine::panelDue(Run& run) {
    // The panel is redrawn at most about 30 times a second.
    const double now = steadyMs();
    if (now - run.panelShownAt < 33) return false;
    run.panelShownAt = now;
    return true;
}
}  // namespace backup
