#include "backup/engine/share_route.h"

#include "backup/engine/device_address.h"
#include "backup/engine/run.h"
#include "backup/engine/share_guard.h"
#include "backup/sharewriter/share_names.h"
#include "backup/sharewriter/share_writer.h"
#include "rbframework/clock.h"
#include "rbframework/database.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>

namespace backup {

namespace {

// The engine's stall bound: a helper that makes no progress for as long as
// a call on the mount may hang is killed.
constexpr int64_t kStallMs = 60000;
constexpr int kHelpers = 4;

// Files the pools have written since start-up, whichever run's (a figure of
// the process, for tests).
std::atomic<uint64_t> g_written{0};

}  // namespace

// A copy of the run that the pool holds: its id once submitted, and
// whether the route gave it up because another copy of the run stalled.
struct ShareCopyState {
    uint64_t id = 0;
    bool timedOut = false;
};

// The route of a run: its pool, and where its destination lies on the share.
// Shared with the callbacks of its copies, which may outlive the run by a
// moment (a cancelled copy ending).
struct ShareRoute : std::enable_shared_from_this<ShareRoute> {
    std::shared_ptr<ShareWriterPool> pool;
    std::string to;     // the run's destination, as the engine names its folders
    std::string relTo;  // the same folder on the share ("" for its root)

    std::mutex m;
    // The share as the run's copies found it: 0 while it answers, else the
    // errno it was lost with (ETIMEDOUT: a copy stalled; a connection's
    // error: no helper could reach the server). A copy done clears it.
    int lost = 0;
    // The copies the pool holds for the run.
    std::vector<std::shared_ptr<ShareCopyState>> copies;

    // What a copy's end says of the share (under m).
    void heard(const ShareWriteResult& res) {
        switch (res.outcome) {
        case ShareWriteOutcome::Done: lost = 0; break;
        case ShareWriteOutcome::Stalled:
            if (!lost) lost = ETIMEDOUT;
            break;
        case ShareWriteOutcome::Failed:
            // A connection's own error; not EIO or EPIPE, which a helper
            // that ended (the pool starts another) gives too.
            if (!lost && res.error != EIO && res.error != EPIPE && ShareConnectionError(res.error)) lost = res.error;
            break;
        default: break;
        }
    }

    // The folder's path on the share; nothing for a folder outside `to`.
    std::optional<std::string> onShare(const std::string& folder) const {
        std::string below;
        if (folder == to)
            below.clear();
        else if (folder.size() > to.size() && folder.compare(0, to.size(), to) == 0 && folder[to.size()] == '/')
            below = folder.substr(to.size() + 1);
        else
            return std::nullopt;
        if (relTo.empty()) return below;
        return below.empty() ? relTo : relTo + "/" + below;
    }
};

namespace {

using Route = ShareRoute;

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// What a copy's answer from the pool means for the file.
CopyOutcome outcomeOf(const ShareWriteResult& res, bool timedOut) {
    CopyOutcome r;
    switch (res.outcome) {
    case ShareWriteOutcome::Done:
        r.bytes = res.bytes;
        ++g_written;
        break;
    case ShareWriteOutcome::Stale: r.error = ESTALE; break;
    case ShareWriteOutcome::Stalled: r.error = ETIMEDOUT; break;
    case ShareWriteOutcome::Cancelled: r.error = timedOut ? ETIMEDOUT : ECANCELED; break;
    case ShareWriteOutcome::Unavailable: r.error = res.error ? res.error : ENOTCONN; break;
    case ShareWriteOutcome::Failed:
    case ShareWriteOutcome::HelperLost: r.error = res.error ? res.error : EIO; break;
    }
    return r;
}

}  // namespace

std::shared_ptr<rb::WorkerTask> StartShareCopy(const std::shared_ptr<ShareRoute>& route,
                                               std::shared_ptr<CopyOutcome> outcome, const std::string& source,
                                               const struct stat& st, const std::string& folder,
                                               const std::string& name,
                                               std::shared_ptr<std::atomic<uint64_t>> written) {
    if (!route) return nullptr;
    const auto at = route->onShare(folder);
    if (!at) return nullptr;
    // The name the mount would give the file (and gave its folders).
    std::string dest = sharewire::SharePath(at->empty() ? name : *at + "/" + name);
    if (!sharewire::ValidSharePath(dest)) return nullptr;

    auto state = std::make_shared<ShareCopyState>();
    std::weak_ptr<Route> self = route;
    // Given up by the caller: the pool cancels the file.
    auto task = rb::AnsweredTask([self, state] {
        auto r = self.lock();
        if (!r) return;
        uint64_t id;
        {
            std::lock_guard<std::mutex> lk(r->m);
            id = state->id;
        }
        if (id) r->pool->Cancel(id);
    });
    // As BlockCopy refuses them: the program's own open database, anything
    // but a regular file.
    if (!S_ISREG(st.st_mode) || rb::IsOpenDatabaseFile(source)) {
        outcome->error = S_ISREG(st.st_mode) ? EBUSY : EINVAL;
        outcome->ownDatabase = S_ISREG(st.st_mode);
        rb::AnswerTask(task);
        return task;
    }
    ShareWriteJob j;
    j.source = source;
    j.dest = std::move(dest);
    j.size = static_cast<uint64_t>(st.st_size);
    j.mtime = st.st_mtim;
    j.dev = static_cast<uint64_t>(st.st_dev);
    j.ino = static_cast<uint64_t>(st.st_ino);
    j.ctime = st.st_ctim;
    if (written) j.progress = [written](uint64_t bytes) { written->store(bytes); };
    // On the pool's thread: the answer ends the task. A copy that stalled
    // gives up the run's other copies the pool holds: the share that held
    // the one holds them too, and they fail with the stall's code at once
    // rather than each after a bound of its own.
    j.done = [self, state, outcome, task](const ShareWriteResult& res) {
        std::vector<uint64_t> giveUp;
        bool timedOut = false;
        std::shared_ptr<Route> r = self.lock();
        if (r) {
            std::lock_guard<std::mutex> lk(r->m);
            timedOut = state->timedOut;
            r->heard(res);
            auto& copies = r->copies;
            copies.erase(std::remove(copies.begin(), copies.end(), state), copies.end());
            if (res.outcome == ShareWriteOutcome::Stalled)
                for (auto& c : copies)
                    if (c->id && !c->timedOut) {
                        c->timedOut = true;
                        giveUp.push_back(c->id);
                    }
        }
        *outcome = outcomeOf(res, timedOut);
        rb::AnswerTask(task);
        for (uint64_t id : giveUp) r->pool->Cancel(id);
    };
    {
        std::lock_guard<std::mutex> lk(route->m);
        route->copies.push_back(state);
    }
    const uint64_t id = route->pool->Submit(std::move(j));
    {
        std::lock_guard<std::mutex> lk(route->m);
        // (An answer that came already took it off the list.)
        state->id = id;
    }
    return task;
}


namespace {

// A run's route, with its pool (not open yet) as every run has it.
std::shared_ptr<Route> makeRoute(ShareLogin login, const std::string& helperPath, const std::string& to,
                                 const std::string& relTo) {
    ShareWriterPool::Options options;
    options.helpers = kHelpers;
    options.stallMs = kStallMs;
    options.helperPath = helperPath;
    auto route = std::make_shared<Route>();
    route->pool = std::make_shared<ShareWriterPool>(std::move(login), options);
    route->to = withoutTrailingSlash(to);
    route->relTo = relTo;
    return route;
}

}  // namespace

std::shared_ptr<ShareRoute> OpenShareRouteForTests(ShareLogin login, const std::string& helperPath,
                                                   const std::string& to, const std::string& relTo) {
    auto route = makeRoute(std::move(login), helperPath, to, relTo);
    if (route->pool->Open() != 0) return nullptr;
    return route;
}

void CloseShareRouteForTests(const std::shared_ptr<ShareRoute>& route) {
    if (route) route->pool->Shutdown();
}

std::optional<DeviceShareMount> DeviceShareOf(const std::vector<rb::MountEntry>& table, const std::string& path,
                                              const std::string& volumesFolder) {
    const std::string p = withoutTrailingSlash(path);
    if (p.empty() || p.front() != '/') return std::nullopt;
    // The innermost mount the path lies on (the last of those stacked there).
    const rb::MountEntry* inner = nullptr;
    std::size_t innerLength = 0;
    for (const auto& e : table) {
        const std::string mp = withoutTrailingSlash(e.mountPoint);
        const bool on = mp == "/" || p == mp || (p.size() > mp.size() && p.compare(0, mp.size(), mp) == 0 &&
                                                  p[mp.size()] == '/');
        if (on && (!inner || mp.size() >= innerLength)) {
            inner = &e;
            innerLength = mp.size();
        }
    }
    if (!inner || !rb::IsShareMount(*inner)) return std::nullopt;
    DeviceShareMount r;
    r.mountPoint = withoutTrailingSlash(inner->mountPoint);
    const auto slash = r.mountPoint.rfind('/');
    if (r.mountPoint.substr(0, slash) != withoutTrailingSlash(volumesFolder)) return std::nullopt;
    r.mac = r.mountPoint.substr(slash + 1);
    // The source //ip/share.
    const std::string& src = inner->source;
    if (src.compare(0, 2, "//") != 0) return std::nullopt;
    const auto cut = src.find('/', 2);
    if (cut == std::string::npos) return std::nullopt;
    r.ip = src.substr(2, cut - 2);
    r.share = src.substr(cut + 1);
    // As ShareMounted knows the device's mount, against the volumes folder given.
    if (!ValidMac(r.mac) || !ValidIPv4(r.ip) || !ValidShareName(r.share) || ShareAddress(r.ip, r.share) != src)
        return std::nullopt;
    r.below = p.size() > r.mountPoint.size() ? p.substr(r.mountPoint.size() + 1) : std::string();
    return r;
}

ShareRun::ShareRun(bool open, const std::string& destination) {
    if (!open) return;
    const std::string to = withoutTrailingSlash(destination);
    const auto mount = DeviceShareOf(rb::ReadMountTable(), rb::RealVolumesPath(to), rb::VolumesFolder());
    if (mount) onShare_ = true;
    if (!mount || !ShareWriterPool::Available()) return;
    if (!mount->below.empty() && !sharewire::ValidSharePath(sharewire::SharePath(mount->below))) return;
    ShareLogin login;  // the guest login the mount uses
    login.server = mount->ip;
    login.share = mount->share;
    auto route = makeRoute(std::move(login), {}, to, mount->below);
    // Opening starts the helpers and waits for the first connection: on a
    // worker, so that a share that does not answer holds no window. Only a
    // folder that is really a mount point (another file system than its
    // parent's) is taken for the share, never a folder that the table names
    // but that holds no mount (a table that is not this process's own).
    auto opened = std::make_shared<int>(EIO);
    const auto r = rb::RunOnWorker(
        [pool = route->pool, opened, mountPoint = mount->mountPoint](rb::WorkerJob&) {
            const std::string parent = mountPoint.substr(0, mountPoint.rfind('/'));
            struct stat m {}, p {};
            if (::stat(mountPoint.c_str(), &m) != 0 || ::stat(parent.empty() ? "/" : parent.c_str(), &p) != 0 ||
                m.st_dev == p.st_dev) {
                *opened = ENOTCONN;
                return;
            }
            *opened = pool->Open();
        },
        kStallMs + 1000);
    if (r != rb::WorkerResult::Done || *opened != 0) {
        if (r == rb::WorkerResult::Done) route->pool->Shutdown();
        return;
    }
    route_ = std::move(route);
    active_ = true;
}

ShareRun::~ShareRun() {
    if (!active_) return;
    // Every helper ends at once; a copy still waiting ends as cancelled.
    if (route_) route_->pool->Shutdown();
}

void RemoveLeftovers(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (at && !at->empty()) at = sharewire::SharePath(*at);
    if (!at || (!at->empty() && !sharewire::ValidSharePath(*at))) {
        RemoveLeftoverTemporaryFiles(folder);
        return;
    }
    // The pool answers at the latest at the stall bound, or when the run ends.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto w = std::make_shared<Wait>();
    route->pool->Tidy(*at, [w](const ShareWriteResult&) {
        std::lock_guard<std::mutex> lk(w->m);
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(w->m);
    w->cv.wait(lk, [&] { return w->done; });
}

TaskFolders LookAtTaskFolders(const std::string& source, const std::string& destination) {
    TaskFolders r;
    auto look = [](const std::string& path, bool folder, bool apart) {
        if (path.empty()) return FolderLook::Missing;
        auto found = std::make_shared<bool>(false);
        auto work = [path, folder, found](rb::WorkerJob&) {
            struct stat st {};
            *found = StatAtForCopy(AT_FDCWD, path.c_str(), &st, folder ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
                     (!folder || S_ISDIR(st.st_mode));
        };
        const auto done = apart ? rb::RunOnWorkerApart(std::move(work), kStallMs) : rb::RunOnWorker(std::move(work), kStallMs);
        if (done == rb::WorkerResult::Stalled) return FolderLook::Unanswered;
        return *found ? FolderLook::Found : FolderLook::Missing;
    };
    r.source = look(source, false, false);
    if (r.source != FolderLook::Found) return r;
    // Whether it is a mount, and of which share, comes from the mount table.
    if (!DestinationOnMountedVolume(destination)) return r;
    const bool onShare =
        DeviceShareOf(rb::ReadMountTable(), rb::RealVolumesPath(withoutTrailingSlash(destination)), rb::VolumesFolder())
            .has_value();
    r.destination = look(destination, true, onShare);
    return r;
}

std::shared_ptr<ShareRoute> Run::shareRoute() const { return share ? share->route() : nullptr; }

bool Run::shareNamesMeet() const { return share && share->onShare(); }

namespace {
std::function<int()> g_lostForTests;
}

int ShareRunLost(const std::shared_ptr<ShareRoute>& route) {
    if (g_lostForTests) return g_lostForTests();
    if (!route) return 0;
    std::lock_guard<std::mutex> lk(route->m);
    return route->lost;
}

void SetShareRunLostForTests(std::function<int()> lost) { g_lostForTests = std::move(lost); }

bool ShareConnectionError(int err) {
    switch (err) {
    case EIO:
    case ENOTCONN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EPIPE:
    case ESHUTDOWN:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

uint64_t ShareFilesWritten() { return g_written.load(); }

}  // namespace backup
