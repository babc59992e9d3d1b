// A run's start and end, and what its parts ask of it (its texts, rows and
// counts): the walk (copy_walk.cpp), the decision and copy of each file
// (copy_file.cpp) and the copies in flight (copy_settle.cpp). The queue
// runner (queue_thread.cpp) makes and copies each run.
#include "private/run_parts.h"

#include "engine/copy_rules.h"
#include "engine/file_copy.h"
#include "engine/language.h"
#include "engine/share_route.h"
#include "rbframework/plugin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <unistd.h>

namespace backup {

namespace {

// English texts of the section-12 fields (index = field number).
const char* const kEnglish12[kSection12Fields] = {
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

double steadyMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RunTexts::RunTexts(const std::optional<std::string>& line, RowWords w) : words(std::move(w)) {
    for (std::size_t k = 0; k < kSection12Fields; ++k)
        fields[k] = line ? backup::NthField(*line, "?", static_cast<int>(k)) : std::string(kEnglish12[k]);
    createStartText = line ? fields[kOutputFileStart] : std::string("Output file of [");
}

const std::string& RunTexts::f(int k) const {
    static const std::string none;
    return k >= 0 && static_cast<std::size_t>(k) < kSection12Fields ? fields[k] : none;
}

std::string RunTexts::writeError(const std::string& targetShellPath, int err, const std::string& sameNameAs,
                                 const std::string& keptAside) const {
    return f(kOutputFileStart) + targetShellPath + f(kWriteErrorBeforeCode) + words.Code(err, sameNameAs) +
           (keptAside.empty() ? std::string() : words.KeptAside(keptAside));
}

std::string RunTexts::createError(const std::string& sourceShellPath, int err) const {
    return createStart() + sourceShellPath + f(kCreateErrorBeforeCode) + words.Code(err);
}

std::string RunTexts::ownDatabase(const std::string& sourceShellPath) const {
    return f(kSourceFileStart) + sourceShellPath + words[RowWords::kOwnDatabaseAfter];
}

Run::SyncHandle::~SyncHandle() {
    if (fd >= 0) ::close(fd);
}

bool RunStallable(std::function<void(rb::WorkerJob&)> work) {
    if (rb::StalledWorkPending()) return false;
    return rb::RunOnWorker(std::move(work), kStallMs) == rb::WorkerResult::Done;
}

std::shared_ptr<const RunTexts> Run::fileTexts() const {
    if (texts_) return texts_;
    // (A run not started: none reaches here; the English texts.)
    static const auto english = std::make_shared<const RunTexts>(std::nullopt);
    return english;
}

std::shared_ptr<const UnchangedRule> Run::unchangedRule() const {
    if (!sinceInstant_) return nullptr;
    auto rule = std::make_shared<UnchangedRule>();
    const auto t = fileTexts();
    rule->since = *sinceInstant_;
    rule->failedBefore = given_.failedBefore;
    rule->before = t->f(kSourceFileStart);
    rule->after = t->f(kNoChangeAfterPath);
    return rule;
}

bool Run::isExcluded(const std::string& ext) const { return backup::InExcludedList(ext, given_.excludes); }

bool Run::isExcludedName(const std::string& name) const {
    return !given_.excludes.empty() && isExcluded(backup::ExtensionPattern(name));
}

Run::Run(EngineHost& host, ShareConnections& shares, int32_t t_id, Given given, Log_Module::RunLog* log)
    : host_(host), shares_(shares), t_id_(t_id), log_(log), given_(std::move(given)) {}

// Its share run ends first (its helpers end at once), then its stall key
// leaves its thread.
Run::~Run() = default;

void Run::noteFailed(const std::string& sourcePath) {
    if (sourcePath.empty())
        failedUnnamed_ = true;
    else if (failedPaths_.empty() || failedPaths_.back() != sourcePath)
        failedPaths_.push_back(sourcePath);
}

void Run::tally(FileResult r, const std::string& failedPath) {
    if (r.outcome == FileOutcome::Failed) noteFailed(failedPath);
    switch (r.outcome) {
    case FileOutcome::Copied:
        counts_.add_count(true, static_cast<double>(r.bytes), false);
        break;
    case FileOutcome::Skipped:
        counts_.add_count(false, 0, true);
        break;
    case FileOutcome::Failed:
        counts_.add_count(false, 0, false);
        break;
    case FileOutcome::InFlight:  // counted when it is settled
        break;
    }
}

void Run::row(const std::string& mesg, int32_t err_code, int32_t rowTask) {
    if (log_)
        log_->add_log(mesg, err_code, rowTask);
    else
        Log_Module::add_log(&host_, mesg, err_code, rowTask);
}

void Run::rowPair(std::string_view first, std::string_view second) {
    if (log_)
        log_->add_log_pair(first, 0, second, 0, t_id_);
    else
        Log_Module::add_log_pair(&host_, first, 0, second, 0, t_id_);
}

void Run::Start(const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since, bool openShare) {
    // The time zone is read once for the run, not for every date.
    ::tzset();
    // The file-info plug-in is loaded here, on this thread, before any
    // worker that lists a folder asks it for dates.
    if (since) rb::LoadPlugins();
    // The texts of its file rows, read once: a language chosen during the
    // run changes none of them.
    const LanguageChoice& lang = given_.language;
    texts_ = std::make_shared<const RunTexts>(
        lang.file ? backup::ReadLanguageSection(lang.file, lang.select, "12") : std::nullopt,
        RowWords::Read(lang.file, lang.select));
    // The since time as an instant: the task's own when it has one; else
    // the local text, which in a repeated daylight-saving hour is read
    // as its earlier instant (a file is then rather copied than missed).
    sinceInstant_.reset();
    if (since) {
        if (given_.taskSinceInstant)
            sinceInstant_ = given_.taskSinceInstant;
        else if (auto t = backup::EarliestInstantOf(since->SQLDateTime()))
            sinceInstant_ = t;
        else
            sinceInstant_ = since->unixTime();
    }
    // A call that hangs belongs to the destination it was made for: all the
    // run's work carries the destination as its stall key, so a stall met by
    // a run elsewhere is none of this run's.
    stallScope_ = std::make_unique<rb::StallScope>(dest->path());
    // Its way into the device's share, chosen now for the whole run and
    // named in log.txt.
    if (openShare)
        share_ = std::make_unique<backup::ShareRun>(
            shares_, true, dest->path(), [&host = host_](const std::string& line) { host.Diagnostic(line); });
}

void Run::Copy(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since) {
    if (!source || !dest) return;
    Start(dest, since, true);
    // The destination's file system, held open from the start of the run to
    // its end, where what the run wrote is put on stable storage.
    auto sync = std::make_shared<SyncHandle>();
    copyTree(source, dest, since, sync);
    // Written through the share writer: on the server when done.
    const bool onShare = share_ && share_->active();
    if (!onShare) syncRun(sync, dest);
}

void Run::copyTree(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const std::optional<rb::Date>& since,
                   const std::shared_ptr<SyncHandle>& sync) {
    if (!source || !dest) return;
    struct Start {
        bool folder = false;
        bool destKnown = false;
        walk::FileId destId{};
    };
    const std::string from = source->path(), to = dest->path();
    // A destination the run writes through its pool on the device's share
    // is not asked through the share's mount: nothing is synced there, and
    // its identity is asked only where the source holds it (where the walk
    // would otherwise copy it into itself).
    const bool toShare = backup::ShareRouteHolds(shareRoute(), to);
    const bool toInFrom = to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
                          (from.back() == '/' || to[from.size()] == '/');
    auto start = OnWorker([from, to, sync, toShare, toInFrom](rb::WorkerJob&) {
        if (sync && !toShare) sync->fd = backup::OpenForSync(to);
        Start r;
        std::error_code ec;
        r.folder = std::filesystem::is_directory(from, ec);
        if (r.folder && (!toShare || toInFrom)) r.destKnown = walk::idOf(to, r.destId);
        return r;
    });
    if (!start) {
        // The destination (or the source) stopped answering before the copy
        // began: the destination folder's row, with every file the source
        // holds counted failed.
        Walk(*this, since).FailTree(from, dest, ETIMEDOUT);
        return;
    }
    if (start->folder) {
        Walk walk(*this, since);
        if (start->destKnown) walk.Skip(start->destId);
        walk.Folder(source, dest);
    } else {
        // What an earlier run cut short left here, by the rule of where the
        // file goes (the share's own through its pool).
        if (!backup::TidyShareFolder(shareRoute(), to))
            OnWorker([to](rb::WorkerJob&) {
                backup::RemoveLeftoverTemporaryFiles(to);
                return 0;
            });
        tally(CopySingleFile(source, dest, since), from);
        rb::SleepCurrent(100, true);
    }
}

void Run::syncRun(const std::shared_ptr<SyncHandle>& sync, const rb::FolderItemPtr& dest) {
    // Nothing copied: nothing to put on disk.
    if (counts_.file_count == 0) return;
    // A call on the share still hangs: the share takes no sync now. What
    // the run copied may not be on the disk, so its task keeps its since
    // time: the next run copies these files again.
    if (rb::StalledWorkPending() && counts_.failed_count > 0) {
        failedUnnamed_ = true;
        return;
    }
    // One syncfs for the whole run rather than an fsync per file: the
    // files are renamed into place unsynced, and the run reports them
    // copied only once they are on disk.
    // The sync reports no progress, and writes out what the run left in
    // memory: its bound grows with what the run copied (at 10 MiB/s), up to
    // half an hour.
    const double bytesMs = counts_.copy_size / (10.0 * 1048576) * 1000;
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
    const auto runTexts = fileTexts();
    const RowWords& w = runTexts->words;
    row(w[RowWords::kOutputFolderStart] + dest->ShellPath() + w[RowWords::kFlushErrorBeforeCode] + w.Code(err) +
                 w[RowWords::kCauseSeparator] + std::to_string(counts_.file_count) +
                 w[RowWords::kMayNotBeOnDiskAfter],
        -1);
    counts_.failed_count += counts_.file_count;
    counts_.file_count = 0;
    failedUnnamed_ = true;
}

bool Run::panelDue() {
    // The panel is redrawn at most about 30 times a second.
    const double now = steadyMs();
    if (now - panelShownAt_ < 33) return false;
    panelShownAt_ = now;
    return true;
}

void Run::showProgress(int percent) const { host_.Progress(percent, true); }
}  // namespace backup
