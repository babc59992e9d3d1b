// The share writer's pool: starting helpers (its own, or one connected ahead
// for its login), ending them, and what becomes of the work they held.
#include "sharewriter/helper_process.h"
#include "sharewriter/helpers_ahead.h"
#include "sharewriter/pool_state.h"
#include "sharewriter/share_names.h"
#include "rbframework/worker.h"

#include <algorithm>

namespace backup {

using namespace sharepool;

void ShareWriterPool::State::listPid(pid_t pid) {
    std::lock_guard<std::mutex> lk(m);
    pids.push_back(pid);
}

bool ShareWriterPool::State::spawn(bool more) {
    pid_t pid = -1;
    int fd = -1;
    int pidfd = -1;
    // A helper connected ahead for this very login, when there is one: it
    // connected meanwhile, and its Ready waits on the socket.
    const std::string key = sharehelper::HelloKey(login, options.stallMs);
    // The helper's clock starts before its Hello leaves: an answer, or the
    // stall clock moved by whoever read the Hello, always comes after it.
    const double started = rb::StallClockMs();
    bool ok = ahead && !key.empty() && ahead->Take(key, helperPath, pid, fd, pidfd);
    if (ok) listPid(pid);
    if (!ok) {
        std::string out;
        const bool encoded = sharehelper::EncodeHello(login, options.stallMs, out);
        // Forked by the owner's launcher where there is one.
        // One more for a pool that has helpers may wait for the launcher
        // to come up (EAGAIN: a later round starts it).
        const bool mayWait = more && !helpers.empty();
        if (const int rc = ahead ? ahead->Start(helperPath, pid, fd, pidfd, mayWait)
                                 : sharehelper::Launch(helperPath, pid, fd)) {
            sharehelper::Wipe(out);
            if (rc == EAGAIN && mayWait) return false;
            // A helper that cannot even start counts as one that did not connect.
            startFailed(rc);
            return false;
        }
        // Listed before its Hello leaves: whoever reads the Hello finds it.
        listPid(pid);
        ok = encoded && sharehelper::SendAll(fd, out);
        sharehelper::Wipe(out);
    }
    auto h = std::make_unique<Helper>();
    h->pid = pid;
    h->fd = fd;
    h->pidfd = pidfd;
    h->restartClock(started);
    helpers.push_back(std::move(h));
    if (!ok) {
        end(*helpers.back());
        startFailed(EIO);
        return false;
    }
    return true;
}

// Starts helpers while more work waits than helpers are coming up, as many
// as the pool's work needs (helpersWanted) or as are connected ahead for its
// login (the window that connected them counted the work), up to the pool's
// size; while the share is in doubt, only the one connection that tries it.
void ShareWriterPool::State::startHelpers(Results& results) {
    const int alive = static_cast<int>(helpers.size());
    const int connecting =
        static_cast<int>(std::count_if(helpers.begin(), helpers.end(), [](const auto& h) { return !h->connected; }));
    std::unique_lock<std::mutex> lk(m);
    if (gone) return;
    const std::size_t waits = waiting();
    if (doubt.cause) {
        const double now = rb::StallClockMs();
        if (waits == 0 && std::none_of(helpers.begin(), helpers.end(), [](const auto& h) { return h->working(); })) {
            // Nothing is asked of the share: the doubt waits for the next
            // work, which then has the probe bound at the least.
            doubt.until = std::max(doubt.until, now + static_cast<double>(options.probeMs));
            return;
        }
        // One more than the pool's size at most: the helpers that hang may
        // hold every place.
        if (connecting == 0 && alive <= options.helpers && now >= doubt.retryAt) {
            lk.unlock();
            spawn();
        }
        return;
    }
    // Only what waited when the helpers were given work starts helpers:
    // what came since goes to them in the next round (its Submit woke the
    // pool's thread).
    const std::size_t left = std::min(waits, leftWaiting);
    if (left == 0) return;
    int most = helpersWanted();
    if (alive < options.helpers && most <= alive && ahead) {
        // Connected ahead for this very login: taken before any other starts.
        const int ready = ahead->Count(sharehelper::HelloKey(login, options.stallMs), helperPath);
        most = std::max(most, std::min(options.helpers, alive + ready));
    }
    if (alive < most && failedStarts < options.helpers) {
        const int more = std::min<int>(most - alive, static_cast<int>(std::min<std::size_t>(left, 64)) - connecting);
        lk.unlock();
        for (int i = 0; i < more; ++i)
            if (!spawn(true)) break;
    } else if (alive == 0 && failedStarts >= options.helpers) {
        // No helper can even start (or each ended before it connected): the
        // share cannot be reached.
        const int err = connectError ? connectError : EIO;
        lk.unlock();
        loseShare(err, results);
    }
}

// Ends the helper: killed by its pid, reaped, its socket closed.
void ShareWriterPool::State::end(Helper& h) {
    if (h.pid > 0) {
        sharehelper::End(h.pid, -1, h.pidfd);
        h.pidfd = -1;
        if (h.connected) NoteEnded(h.pid);
        std::lock_guard<std::mutex> lk(m);
        pids.erase(std::remove(pids.begin(), pids.end(), h.pid), pids.end());
        if (h.connected) --connected;
        h.pid = -1;
    }
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
}

// The helper's job in hand ends with this result.
void ShareWriterPool::State::finish(Helper& h, Results& out, const ShareWriteResult& r) {
    if (h.jobs.empty()) return;
    out.emplace_back(std::move(h.jobs.front()), r);
    h.jobs.pop_front();
}

// The jobs a helper that ends had not answered go back to the head of the
// queue, in their order; one it was told to cancel ends as cancelled.
void ShareWriterPool::State::restoreAside(const std::string& path) {
    std::lock_guard<std::mutex> lk(m);
    if (stopping || gone || path.empty()) return;
    Pending p;
    p.id = nextId++;
    p.kind = Kind::Restore;
    p.job.dest = path;
    calls.push_front(std::move(p));
}

void ShareWriterPool::State::dropTemporary(const std::string& dest, const std::string& temp) {
    std::lock_guard<std::mutex> lk(m);
    if (stopping || gone || temp.empty()) return;
    Pending p;
    p.id = nextId++;
    p.part = sw::Part::Drop;
    p.job.dest = dest;
    p.temp = temp;
    queue.push_front(std::move(p));
}

std::string ShareWriterPool::State::temporaryFor(const std::string& dest) {
    return sw::TemporaryName(dest.substr(dest.rfind('/') + 1), names());
}

void ShareWriterPool::State::requeueWaiting(Helper& h, Results& out) {
    std::lock_guard<std::mutex> lk(m);
    while (!h.jobs.empty()) {
        Pending p = std::move(h.jobs.back());
        h.jobs.pop_back();
        if (p.cancelSent) {
            out.emplace_back(std::move(p), resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
            continue;
        }
        queue.push_front(std::move(p));
    }
}

}  // namespace backup
