// The way of a run into the device's share, chosen once at its start: the
// share writer's pool, or the mount where the pool cannot serve the share;
// and where a path lies on the device's share mount.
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

namespace shareroute {

// True when this process's mount table (never a table given in its place)
// has a mount at mountPoint.
bool MountedHere(const std::string& mountPoint) {
    const rb::BoundedText text = rb::ReadBoundedText("/proc/self/mountinfo", {16u << 20, 64u << 10});
    return text.ok() && rb::FindMount(rb::ParseMountInfo(text.bytes), mountPoint).has_value();
}

}  // namespace

namespace shareroute {

// Why a pool that did not open sends the run through the mount: the pool
// cannot serve this share, though the mount can (its own login, a helper
// the program can speak with); nothing when the pool's error says the
// server cannot be reached, which the mount would meet as well.
std::optional<std::string> throughMountBecause(int openError) {
    switch (openError) {
    case EACCES:
    case EPERM:
        return "the share writer cannot log in to the share as guest (error code=" + std::to_string(openError) + ")";
    case EPROTO:
        return "the share writer's helper is of another version (error code=" + std::to_string(openError) + ")";
    case ENOENT:
        return "the share writer's helper is not there";
    default:
        return std::nullopt;
    }
}

}  // namespace

ShareRun::ShareRun(ShareConnections& shares, bool open, const std::string& destination,
                   const std::function<void(const std::string&)>& note) {
    if (!open) return;
    const std::string to = withoutTrailingSlash(destination);
    const auto mount = DeviceShareOf(rb::ReadMountTable(), rb::RealVolumesPath(to), rb::VolumesFolder());
    if (!mount) return;
    onShare_ = true;
    // The branch the run takes, said once (never a password: the pool's
    // login is the guest's).
    const std::string head = "Run into [" + to + "] on " + ShareAddress(mount->ip, mount->share) + " goes ";
    auto say = [&](const std::string& line) {
        if (note) note(head + line);
    };
    auto throughMount = [&](const std::string& why) { say("through the mount: " + why); };
    if (!ShareWriterPool::Available()) {
        throughMount("the share writer's helper is not built");
        return;
    }
    if (!mount->below.empty() && !sharewire::ValidSharePath(sharewire::SharePath(mount->below))) {
        throughMount("its folder has no name on the share");
        return;
    }
    ShareLogin login;  // the guest login the mount uses
    login.server = mount->ip;
    login.share = mount->share;
    // Only a folder that this process's own mount table holds as a mount
    // point is taken for the share, never one that a table given in its
    // place names (tests); the mount itself is not asked.
    if (!MountedHere(mount->mountPoint)) {
        throughMount("this process's mount table does not hold the mount");
        return;
    }
    // The pool the queue's look at this destination opened a moment ago
    // (open, its helper connected), when there is one; else a new one that
    // takes the helpers connected ahead for this share.
    auto route = makeRoute(shares.Pool(login), to, mount->below);
    // Opening starts the helpers and waits for the first connection: on a
    // worker, so that a share that does not answer holds no window. Given
    // up, the worker's opening is aborted and ends the pool itself.
    auto opened = std::make_shared<int>(EIO);
    const auto r = rb::RunOnWorker(
        [pool = route->pool, opened](rb::WorkerJob& job) {
            *opened = pool->Open();
            if (job.cancel) pool->Shutdown();
        },
        kShareStallMs + 1000);
    if (r == rb::WorkerResult::Done && *opened == 0) {
        route_ = std::move(route);
        active_ = true;
        say("through the share writer");
        return;
    }
    if (r == rb::WorkerResult::Done)
        route->pool->Shutdown();
    else
        route->pool->Abort();
    const int err = r == rb::WorkerResult::Done && *opened != ECANCELED ? *opened : ETIMEDOUT;
    if (const auto why = throughMountBecause(err)) {
        throughMount(*why);
        return;
    }
    // The server does not answer, or refuses the connection: the mount
    // would meet the same (and a call on it may wait in the kernel for
    // minutes). The run's share is lost from its start: each folder and
    // file fails at once with this cause, and nothing is asked of a pool
    // (the route's is one that never opens: the one given up may still be
    // ending on the worker).
    route_ = makeRoute(std::make_shared<ShareWriterPool>(std::move(login), ShareConnectionOptions()), to, mount->below);
    route_->unreachable = err;
    active_ = true;
    say("nowhere: the share cannot be reached (error code=" + std::to_string(err) + ")");
}

}  // namespace backup
