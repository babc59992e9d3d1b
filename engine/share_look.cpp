// The queue's look at a task's folders before its run: on a worker, through
// a pool of the share for a destination on the device's share (tried again
// while the server refuses or breaks the connection, within the stall
// bound), else through the file system.
#include "private/share_route_parts.h"

#include "engine/device_address.h"
#include "engine/row_words.h"
#include "engine/run.h"
#include "engine/share_guard.h"
#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "rbframework/application.h"
#include "rbframework/boundedtext.h"
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "rbframework/thread.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>


namespace backup {

using namespace shareroute;

namespace {

// What the share answered of a folder it was asked for (its Stat's
// outcome): there, missing (no such folder, or a file in its place), or why
// it could not say.
FolderAnswer answerOf(const ShareCallResult& st) {
    const int err = errorOf(st.outcome, st.error);
    if (err == ETIMEDOUT || err == ECANCELED) return {FolderLook::Unanswered, ETIMEDOUT};
    if (err == ENOENT || err == ENOTDIR) return {FolderLook::Missing, 0};
    if (err) return {FolderLook::Failed, err};
    if (!st.exists || !st.folder) return {FolderLook::Missing, 0};
    return {FolderLook::Found, 0};
}

// The look at the folder `at` of the route's share through its pool (not
// open yet): opened on a worker (it waits for its first helper's connection,
// at most the pool's stall bound), then a Stat, this thread waiting on the
// answer. Nothing when the pool cannot serve the share where the mount can
// (see throughMountBecause): the caller looks through the mount. `found`
// is called with the opened pool when the folder is there (it keeps it).
std::optional<FolderAnswer> lookThroughPool(const std::shared_ptr<Route>& route, const std::string& at,
                                            const std::function<void(std::shared_ptr<ShareWriterPool>)>& found,
                                            int* openError = nullptr) {
    // The pool is shut down here once its opening has returned; a look
    // given up meanwhile (a quit, a stall) aborts it, so that the worker's
    // Open returns at once and ends its helpers (never two threads in Open
    // and Shutdown).
    struct Close {
        std::shared_ptr<Route> route;
        bool opened = false, kept = false;
        ~Close() {
            if (kept) return;
            if (opened)
                route->pool->Shutdown();
            else
                route->pool->Abort();
        }
    } close{route};
    auto opened = std::make_shared<int>(EIO);
    if (rb::RunOnWorker(
            [pool = route->pool, opened](rb::WorkerJob& job) {
                *opened = pool->Open();
                if (job.cancel) pool->Shutdown();
            },
            kShareStallMs + 1000) == rb::WorkerResult::Stalled)
        return FolderAnswer{FolderLook::Unanswered, ETIMEDOUT};
    close.opened = true;
    if (openError) *openError = *opened;
    if (*opened == ETIMEDOUT || *opened == ECANCELED) return FolderAnswer{FolderLook::Unanswered, ETIMEDOUT};
    if (throughMountBecause(*opened)) return std::nullopt;
    // The server could not be reached (it refused the connection, the
    // device is off): that, not a folder that is missing.
    if (*opened != 0) return FolderAnswer{FolderLook::Failed, *opened};
    const FolderAnswer r = answerOf(
        callPool<ShareCallResult>(route, [&](auto done) { return route->pool->Stat(at, std::move(done)); }));
    if (r.look == FolderLook::Found && found) {
        found(route->pool);
        close.kept = true;
    }
    return r;
}

bool programEnding() {
    const rb::Application* app = rb::Application::instance();
    return rb::ProgramClosed() || (app && app->HasQuit());
}

// A connection the server refused or broke (not one that had no answer in
// time: that has its own bound).
bool triedAgainAtTheLook(int err) { return err != ETIMEDOUT && ShareConnectionBroken(err); }

// The look at `at` through pools that newPool gives, one a try: a
// connection the server refused or broke is tried again on a new pool (the
// pauses of the pool's own rule between), until one stall bound on the
// stall clock has passed since the first try; then, or on any other
// answer, that answer. `openError` is the last pool's Open's.
std::optional<FolderAnswer> lookTryingAgain(const std::function<std::shared_ptr<ShareWriterPool>()>& newPool,
                                            const std::string& mountPoint, const std::string& at,
                                            const std::function<void(std::shared_ptr<ShareWriterPool>)>& found,
                                            int& openError) {
    const double from = rb::StallClockMs();
    std::optional<FolderAnswer> refused;  // the last refusal, with its Open's error
    int refusedOpen = 0;
    for (int tries = 0;; ++tries) {
        openError = 0;
        const std::optional<FolderAnswer> r = lookThroughPool(makeRoute(newPool(), mountPoint, {}), at, found, &openError);
        // A try after a refusal that the bound cut short while it was still
        // under way (a helper slow to start on a busy machine) had no bound
        // of its own: the refusal stays the cause.
        if (refused && r && r->look == FolderLook::Unanswered &&
            rb::StallClockMs() - from >= static_cast<double>(kShareStallMs)) {
            openError = refusedOpen;
            return refused;
        }
        if (!r || r->look != FolderLook::Failed || !triedAgainAtTheLook(r->error)) return r;
        refused = r;
        refusedOpen = openError;
        if (rb::StallClockMs() - from >= static_cast<double>(kShareStallMs) || programEnding()) return r;
        const double until = rb::Clock::programMs() + ShareRetryPauseMs(tries);
        while (rb::Clock::programMs() < until && rb::StallClockMs() - from < static_cast<double>(kShareStallMs)) {
            rb::SleepCurrent(20);
            if (programEnding()) return r;
        }
    }
}

// The destination on the device's share asked of the share itself, through
// a pool of the run's kind opened for the look. Nothing when the helper is
// not there or cannot serve the share, for the caller to look through the
// mount (as the run will write); `guestRefused` then says whether that was
// because the share refused the guest login. A connection refused or
// broken is tried again within the stall bound (see LookAtTaskFolders).
std::optional<FolderAnswer> lookOnShare(ShareConnections& shares, const DeviceShareMount& mount, bool& guestRefused) {
    guestRefused = false;
    if (!ShareWriterPool::Available() || !MountedHere(mount.mountPoint)) return std::nullopt;
    const std::string at = mount.below.empty() ? std::string() : sharewire::SharePath(mount.below);
    if (!at.empty() && !sharewire::ValidSharePath(at)) return FolderAnswer{FolderLook::Missing, 0};
    ShareLogin login;  // the guest login the mount uses
    login.server = mount.ip;
    login.share = mount.share;
    int opened = 0;
    // Its run follows at once: it takes this pool rather than start a
    // helper of its own.
    const std::optional<FolderAnswer> r = lookTryingAgain(
        [&shares, &login] { return shares.Pool(login); }, mount.mountPoint, at,
        [&shares, login](std::shared_ptr<ShareWriterPool> pool) { shares.Keep(login, std::move(pool)); }, opened);
    if (!r) guestRefused = opened == EACCES || opened == EPERM;
    return r;
}

// What the file system answered of a path (stat, links followed for a
// folder): the errno that says nothing stands there is Missing; another is
// the look's failure (a mount whose server is lost, a folder it may not
// read).
FolderAnswer answerOfStat(int err, bool wantFolder, const struct stat& st) {
    if (err == ENOENT || err == ENOTDIR) return {FolderLook::Missing, 0};
    if (err) return {err == ETIMEDOUT ? FolderLook::Unanswered : FolderLook::Failed, err};
    if (wantFolder && !S_ISDIR(st.st_mode)) return {FolderLook::Missing, 0};
    return {FolderLook::Found, 0};
}

}  // namespace

std::string FolderAnswerText(const FolderAnswer& answer, const LanguageChoice& lang) {
    const RowWords words = RowWords::Read(lang);
    switch (answer.look) {
    case FolderLook::Found: return "found";
    case FolderLook::Missing: return "not found";
    case FolderLook::Unanswered: return words[RowWords::kLookTimeOut] + words.Code(ETIMEDOUT);
    case FolderLook::Failed: break;
    }
    if (answer.loginRefused) return words[RowWords::kLookConnectionError] + words.LoginRefusedCode();
    // (An I/O error may be a disk's as well as a connection's.)
    const bool connection = ShareConnectionError(answer.error) && answer.error != EIO;
    return words[connection ? RowWords::kLookConnectionError : RowWords::kLookError] + words.Code(answer.error);
}

bool ShareRefusesGuest(const std::string& ip, const std::string& share) {
    if (!ShareWriterPool::Available() || !ValidIPv4(ip) || !ValidShareName(share)) return false;
    ShareLogin login;
    login.server = ip;
    login.share = share;
    auto pool = std::make_shared<ShareWriterPool>(std::move(login), ShareConnectionOptions());
    auto opened = std::make_shared<int>(EIO);
    struct End {
        std::shared_ptr<ShareWriterPool> pool;
        ~End() { pool->Abort(); }
    } end{pool};
    if (rb::RunOnWorker(
            [pool, opened](rb::WorkerJob&) {
                *opened = pool->Open();
                pool->Shutdown();
            },
            5000) != rb::WorkerResult::Done)
        return false;
    return *opened == EACCES || *opened == EPERM;
}

std::optional<FolderAnswer> LookAtShareFolderForTests(ShareLogin login, const std::string& helperPath,
                                                      const std::string& below, bool tryAgain) {
    const std::string at = below.empty() ? std::string() : sharewire::SharePath(below);
    auto newPool = [&] { return std::make_shared<ShareWriterPool>(login, ShareConnectionOptions(helperPath)); };
    if (!tryAgain) return lookThroughPool(makeRoute(newPool(), "/", {}), at, {});
    int opened = 0;
    return lookTryingAgain(newPool, "/", at, {}, opened);
}

TaskFolders LookAtTaskFolders(ShareConnections& shares, const std::string& source, const std::string& destination,
                              const std::function<std::optional<int>(const std::string& mac)>& mountShare) {
    TaskFolders r;
    auto look = [](const std::string& path, bool folder) {
        if (path.empty()) return FolderAnswer{FolderLook::Missing, 0};
        auto found = std::make_shared<FolderAnswer>();
        auto work = [path, folder, found](rb::WorkerJob&) {
            struct stat st {};
            const int err =
                StatAtForCopy(AT_FDCWD, path.c_str(), &st, folder ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
            *found = answerOfStat(err, folder, st);
        };
        if (rb::RunOnWorker(std::move(work), kShareStallMs) == rb::WorkerResult::Stalled)
            return FolderAnswer{FolderLook::Unanswered, ETIMEDOUT};
        return *found;
    };
    r.source = look(source, false);
    if (r.source.look != FolderLook::Found) return r;
    // Whether it is a mount, and of which share, comes from the mount table.
    if (!DestinationOnMountedVolume(destination)) {
        // The mount point of a device's share that is not mounted (the
        // share an earlier start of the program mounted, gone with the
        // session): mounted again, as the quick backup mounts it. A volume
        // of another kind is not there.
        const std::string volume = VolumeNameOf(destination);
        if (!mountShare || !ValidMac(volume)) return r;
        const std::optional<int> mounted = mountShare(volume);
        if (mounted && *mounted) r.destination = {FolderLook::Failed, *mounted, *mounted == EACCES};
        if (!mounted || *mounted || !DestinationOnMountedVolume(destination)) return r;
    }
    const auto mount =
        DeviceShareOf(rb::ReadMountTable(), rb::RealVolumesPath(withoutTrailingSlash(destination)), rb::VolumesFolder());
    std::optional<FolderAnswer> onShare;
    bool guestRefused = false;
    if (mount) onShare = lookOnShare(shares, *mount, guestRefused);
    r.destination = onShare ? *onShare : look(destination, true);
    if (!guestRefused) return r;
    // The share refuses its guest, and the mount, with the login the user
    // gave it, cannot read the folder either (rclone's FUSE answers the
    // mount point's own stat without the server, and EIO once it asks the
    // server): the login was refused.
    if (r.destination.look == FolderLook::Found) {
        auto listed = std::make_shared<int>(0);
        const auto w = rb::RunOnWorker(
            [path = destination, listed](rb::WorkerJob&) {
                DIR* d = ::opendir(path.c_str());
                if (!d) {
                    *listed = errno;
                    return;
                }
                errno = 0;
                while (::readdir(d) != nullptr) {
                }
                *listed = errno;
                ::closedir(d);
            },
            kShareStallMs);
        if (w == rb::WorkerResult::Stalled) return r;
        if (*listed) r.destination = {FolderLook::Failed, *listed};
    }
    if (r.destination.look == FolderLook::Failed && ShareConnectionError(r.destination.error))
        r.destination = {FolderLook::Failed, EACCES, true};
    return r;
}

}  // namespace backup
