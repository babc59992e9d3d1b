#include "backup/engine/share_route.h"

#include "backup/engine/device_address.h"
#include "backup/engine/run.h"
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
#include <unordered_map>
#include <unordered_set>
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

// The route of a run: its pool, and where its destination lies on the share.
// Shared with the workers that copy through it, which may outlive the run by
// a moment (a cancelled copy ending).
struct ShareRoute : std::enable_shared_from_this<ShareRoute> {
    std::shared_ptr<ShareWriterPool> pool;
    std::string to;     // the run's destination, as the engine names its folders
    std::string relTo;  // the same folder on the share ("" for its root)

    std::mutex m;
    std::condition_variable changed;
    uint64_t stalls = 0;  // copies of the run that ended stalled
    // The share as the run's copies found it: 0 while it answers, else the
    // errno it was lost with (ETIMEDOUT: a copy stalled; a connection's
    // error: no helper could reach the server). A copy done clears it.
    int lost = 0;
    // When the share last showed life (program ms): a copy's progress or end.
    double lastLife = rb::Clock::programMs();
    int64_t stallMs = kStallMs;

    void alive() {
        lost = 0;
        lastLife = rb::Clock::programMs();
    }
    // What a copy's end says of the share (under m).
    void heard(const ShareWriteResult& res) {
        switch (res.outcome) {
        case ShareWriteOutcome::Done: alive(); break;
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

    // One file through the pool; nothing when the pool could not take it
    // (its helpers would not start), for the caller to copy through the mount.
    // Names the server decides (under m). In a folder whose names may meet
    // (watched), every file put in place, and every file found in the way
    // of one, is noted by the server's id with the local name that met it;
    // a file whose name may reach one of those (checked) goes to the helper
    // with their ids, and fails with EEXIST naming the first rather than
    // replace it.
    std::unordered_set<std::string> watched;  // share folders
    std::unordered_set<std::string> checked;  // share paths
    std::unordered_map<std::string, std::unordered_map<uint64_t, std::string>> met;  // share folder -> id -> local name

    static std::string folderOf(const std::string& dest) {
        const auto slash = dest.rfind('/');
        return slash == std::string::npos ? std::string() : dest.substr(0, slash);
    }

    std::optional<CopyOutcome> copy(const std::string& source, const std::string& dest, const std::string& localName,
                                    rb::WorkerJob& job, const std::shared_ptr<std::atomic<uint64_t>>& written);
};

namespace {

using Route = ShareRoute;

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::optional<CopyOutcome> ShareRoute::copy(const std::string& source, const std::string& dest,
                                            const std::string& localName, rb::WorkerJob& job,
                                            const std::shared_ptr<std::atomic<uint64_t>>& written) {
    CopyOutcome r;
    // As BlockCopy refuses them: the program's own open database, a source
    // that is gone, anything but a regular file.
    if (rb::IsOpenDatabaseFile(source)) {
        r.error = EBUSY;
        r.ownDatabase = true;
        return r;
    }
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        r.error = errno;
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.error = EINVAL;
        return r;
    }
    struct Answer {
        bool done = false;
        ShareWriteResult result;
    };
    auto answer = std::make_shared<Answer>();
    std::weak_ptr<Route> self = weak_from_this();
    ShareWriteJob j;
    j.source = source;
    j.dest = dest;
    j.size = static_cast<uint64_t>(st.st_size);
    j.mtime = st.st_mtim;
    j.dev = static_cast<uint64_t>(st.st_dev);
    j.ino = static_cast<uint64_t>(st.st_ino);
    j.ctime = st.st_ctim;
    const std::string folder = folderOf(dest);
    {
        std::lock_guard<std::mutex> lk(m);
        if (watched.count(folder)) {
            j.reportFileId = true;
            if (checked.count(dest)) {
                // At most what one record carries (the ids come in the
                // walk's order: the names before this one in the folder).
                for (const auto& [id, name] : met[folder]) {
                    if (j.avoid.size() >= 1000) break;
                    j.avoid.push_back(id);
                }
            }
        }
    }
    j.progress = [written, self](uint64_t bytes) {
        if (written) written->store(bytes);
        if (auto route = self.lock()) {
            std::lock_guard<std::mutex> lk(route->m);
            route->alive();
        }
    };
    j.done = [answer, self, folder, localName](const ShareWriteResult& res) {
        auto route = self.lock();
        if (!route) return;
        std::lock_guard<std::mutex> lk(route->m);
        if (res.fileId && route->watched.count(folder)) route->met[folder].emplace(res.fileId, localName);
        answer->result = res;
        answer->done = true;
        if (res.outcome == ShareWriteOutcome::Stalled) ++route->stalls;
        route->heard(res);
        route->changed.notify_all();
    };
    uint64_t stallsBefore;
    {
        std::lock_guard<std::mutex> lk(m);
        stallsBefore = stalls;
    }
    ++job.progress;
    const uint64_t id = pool->Submit(std::move(j));
    bool cancelSent = false;
    std::unique_lock<std::mutex> lk(m);
    while (!answer->done) {
        if (stalls != stallsBefore) {
            // Another copy of the run stalled on the share, which would
            // hold this one too: it fails at once rather than after a
            // minute (a rename the helper finishes late leaves a whole file).
            lk.unlock();
            pool->Cancel(id);
            r.error = ETIMEDOUT;
            return r;
        }
        if (lost == ETIMEDOUT && rb::Clock::programMs() - lastLife >= 2.0 * static_cast<double>(stallMs)) {
            // The share stalled and has not answered since: the pool's new
            // helpers would wait a stall bound of their own to connect. The
            // run's wait on the share ends twice the bound after it last
            // answered, whatever the pool still tries.
            lk.unlock();
            pool->Cancel(id);
            r.error = ETIMEDOUT;
            return r;
        }
        if (job.cancel && !cancelSent) {
            // The pool answers a cancelled job soon (a helper that does not
            // answer is killed at the stall bound, or when the run ends).
            lk.unlock();
            pool->Cancel(id);
            cancelSent = true;
            lk.lock();
            continue;
        }
        changed.wait_for(lk, std::chrono::milliseconds(20));
        // The pool gives a copy up itself (its helper killed at the stall
        // bound) and answers every job: the worker is never left to hang,
        // so the engine's own bound, which counts from when it started
        // waiting, must not take a copy for stalled while it waits in the
        // pool's queue behind a helper that is about to be killed (the
        // worker would then count as hung, and the run fail every file
        // after it without trying).
        ++job.progress;
    }
    const ShareWriteResult res = answer->result;
    lk.unlock();
    switch (res.outcome) {
    case ShareWriteOutcome::Done:
        r.bytes = res.bytes;
        ++g_written;
        return r;
    case ShareWriteOutcome::Unavailable:
        return std::nullopt;
    case ShareWriteOutcome::Stale: r.error = ESTALE; break;
    case ShareWriteOutcome::Stalled: r.error = ETIMEDOUT; break;
    case ShareWriteOutcome::Cancelled: r.error = ECANCELED; break;
    case ShareWriteOutcome::Failed:
    case ShareWriteOutcome::HelperLost: r.error = res.error ? res.error : EIO; break;
    }
    if (r.error == EEXIST && res.outcome == ShareWriteOutcome::Failed) {
        // The name reaches another file on the server: the one the run met
        // first under its own name, else the name the server lists.
        std::lock_guard<std::mutex> lk(m);
        std::string first;
        if (const auto f = met.find(folder); res.fileId && f != met.end())
            if (const auto it = f->second.find(res.fileId); it != f->second.end() && it->second != localName)
                first = it->second;
        r.sameNameAs = first.empty() ? res.otherName : first;
    }
    return r;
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
    ShareWriterPool::Options options;
    options.helpers = kHelpers;
    options.stallMs = kStallMs;
    auto route = std::make_shared<Route>();
    route->pool = std::make_shared<ShareWriterPool>(std::move(login), options);
    route->to = to;
    route->relTo = mount->below;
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

std::function<void(rb::WorkerJob&)> ShareCopyJob(const std::shared_ptr<ShareRoute>& route,
                                                 std::shared_ptr<CopyOutcome> outcome, const std::string& source,
                                                 const std::string& folder, const std::string& name,
                                                 std::shared_ptr<std::atomic<uint64_t>> written) {
    if (!route) return {};
    const auto at = route->onShare(folder);
    if (!at) return {};
    // The name the mount would give the file (and gave its folders).
    std::string dest = sharewire::SharePath(at->empty() ? name : *at + "/" + name);
    if (sharewire::SharePathTooLong(dest))
        return [outcome = std::move(outcome)](rb::WorkerJob&) { outcome->error = ENAMETOOLONG; };
    if (!sharewire::ValidSharePath(dest)) return {};
    return [route, outcome = std::move(outcome), source, dest = std::move(dest), folder, name,
            written = std::move(written)](rb::WorkerJob& job) {
        if (auto r = route->copy(source, dest, name, job, written))
            *outcome = std::move(*r);
        else
            *outcome = CopyFileReplacing(source, folder, name, job.cancel, &job.progress, true);
    };
}

void ShareWatchFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (!at) return;
    std::lock_guard<std::mutex> lk(route->m);
    route->watched.insert(sharewire::SharePath(*at));
}

void ShareCheckAgainstRun(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                          const std::string& name) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (!at) return;
    std::lock_guard<std::mutex> lk(route->m);
    route->checked.insert(sharewire::SharePath(at->empty() ? name : *at + "/" + name));
}

int ShareNameError(const std::string& localName) {
    return sharewire::ShareName(localName).size() > sharewire::kMaxShareName ? ENAMETOOLONG : 0;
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

std::optional<int> ListShareNames(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                  std::vector<std::string>& names) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (at && !at->empty()) at = sharewire::SharePath(*at);
    if (!at || (!at->empty() && !sharewire::ValidSharePath(*at))) return std::nullopt;
    // The pool answers every call, at the latest at the stall bound or when
    // the run ends.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        ShareCallResult result;
    };
    auto w = std::make_shared<Wait>();
    route->pool->List(*at, [w](const ShareCallResult& r) {
        std::lock_guard<std::mutex> lk(w->m);
        w->result = r;
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(w->m);
    w->cv.wait(lk, [&] { return w->done; });
    if (w->result.outcome != ShareWriteOutcome::Done) return w->result.error ? w->result.error : EIO;
    names.clear();
    names.reserve(w->result.entries.size());
    for (auto& e : w->result.entries) names.push_back(std::move(e.name));
    return 0;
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
