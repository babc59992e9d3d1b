// The copy engine: walks a task's source and copies it into the destination,
// fully or incrementally, leaving out excluded extensions. This part holds a
// run's start and end, the entries the windows call and what every part
// asks of the run (its texts, rows and counts).
#include "backup/engine/copy_engine_parts.h"

namespace backup {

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

double FileResult::AsDouble() const {
    switch (outcome) {
    case FileOutcome::Copied:
        return static_cast<double>(bytes);
    case FileOutcome::Skipped:
        return -2;
    case FileOutcome::Failed:
    case FileOutcome::InFlight:  // (never leaves the walk)
        break;
    }
    return -1;
}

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
}  // namespace backup
