/*
 * Keeps share helper processes started and greeted ahead of need, plus at most one pool kept for
 * reuse, so later work can take a connected helper or the same login's pool instead of starting
 * anew. HelpersAhead holds greeted helpers by hello key and program path under m, and every Take,
 * Count and Keep first prunes those past kGreetedForMs or no longer alive. Start launches through
 * one launcher under launcherMutex, falling back to a direct launch. ShareConnections passes its
 * HelpersAhead to each pool through the options and hands out its kept pool once.
 */
#include "sharewriter/share_connections.h"

#include "sharewriter/helper_process.h"
#include "sharewriter/helpers_ahead.h"
#include "rbframework/clock.h"

#include <algorithm>
#include <cerrno>
#include <sys/wait.h>
#include <utility>

namespace backup {

namespace {

// Every field, password included, must match: a kept pool is never reused for other credentials.
bool sameLogin(const ShareLogin& a, const ShareLogin& b) {
    return a.server == b.server && a.port == b.port && a.share == b.share && a.workgroup == b.workgroup &&
           a.user == b.user && a.password == b.password;
}

}  // namespace

// ---- helpers connected ahead

void HelpersAhead::prune() {
    const double now = rb::Clock::programMs();
    // Runs with m held by its callers; erasing returns the next iterator, so the loop stays valid
    // while ending entries.
    for (auto it = helpers.begin(); it != helpers.end();) {
        if (now - it->at < kGreetedForMs && sharehelper::Alive(it->pid, it->pidfd)) {
            ++it;
            continue;
        }
        sharehelper::End(it->pid, it->fd, it->pidfd);
        it = helpers.erase(it);
    }
}

HelpersAhead::HelpersAhead() = default;
HelpersAhead::~HelpersAhead() { EndAll(); }

int HelpersAhead::Start(const std::string& path, pid_t& pid, int& fd, int& pidfd, bool mayWait) {
    pidfd = -1;
    std::lock_guard<std::mutex> lk(launcherMutex);
    // The launcher is made once, for the first path asked; later paths are only compared with its
    // own.
    if (!launcher) launcher = std::make_unique<sharehelper::Launcher>(path);
    // (Another helper program than the launcher's starts by itself.)
    const bool ours = launcher->Path() == path;
    if (ours && launcher->Launch(pid, fd, pidfd) == 0) return 0;
    // EAGAIN tells a caller that may wait to try again later rather than launch directly while the
    // launcher comes up.
    if (ours && mayWait && launcher->ComingUp()) return EAGAIN;
    pidfd = -1;
    const int rc = sharehelper::Launch(path, pid, fd);
    // A second helper: more will follow, and the launcher comes up beside
    // this one for them (a single helper, a look at a folder, needs none).
    if (ours && ++started >= 2) launcher->Start();
    return rc;
}

void HelpersAhead::EndLauncher() {
    std::lock_guard<std::mutex> lk(launcherMutex);
    launcher.reset();
}

bool HelpersAhead::Take(const std::string& key, const std::string& path, pid_t& pid, int& fd, int& pidfd) {
    std::lock_guard<std::mutex> lk(m);
    prune();
    for (auto it = helpers.begin(); it != helpers.end(); ++it) {
        if (it->key != key || it->path != path) continue;
        pid = it->pid;
        fd = it->fd;
        pidfd = it->pidfd;
        helpers.erase(it);
        return true;
    }
    return false;
}

int HelpersAhead::Count(const std::string& key, const std::string& path) {
    std::lock_guard<std::mutex> lk(m);
    prune();
    return static_cast<int>(
        std::count_if(helpers.begin(), helpers.end(), [&](const Ahead& a) { return a.key == key && a.path == path; }));
}

void HelpersAhead::Keep(const std::string& key, const std::string& path, const std::string& hello, int count) {
    std::lock_guard<std::mutex> lk(m);
    prune();
    int have = 0;
    for (auto it = helpers.begin(); it != helpers.end();) {
        // The first count matching entries stay; every other entry, matching or not, is ended, so
        // only helpers for this key and path remain.
        if (it->key == key && it->path == path && have < count) {
            ++have;
            ++it;
            continue;
        }
        sharehelper::End(it->pid, it->fd, it->pidfd);
        it = helpers.erase(it);
    }
    // A failed start or hello stops the filling, so fewer than count may be kept and no error
    // reaches the caller.
    for (; have < count; ++have) {
        Ahead a;
        if (Start(path, a.pid, a.fd, a.pidfd) != 0) return;
        if (!sharehelper::SendAll(a.fd, hello)) {
            sharehelper::End(a.pid, a.fd, a.pidfd);
            return;
        }
        a.path = path;
        a.key = key;
        a.at = rb::Clock::programMs();
        helpers.push_back(std::move(a));
    }
}

void HelpersAhead::EndAll() {
    std::lock_guard<std::mutex> lk(m);
    // All are killed before any is ended, so every kill goes out before the first End.
    for (auto& a : helpers) sharehelper::Kill(a.pid, a.pidfd);
    for (auto& a : helpers) sharehelper::End(a.pid, a.fd, a.pidfd);
    helpers.clear();
}

void HelpersAhead::EndGreetedBefore(double ms) {
    std::lock_guard<std::mutex> lk(m);
    for (auto it = helpers.begin(); it != helpers.end();) {
        // Entries greeted at or after ms stay: with ms 5000, one greeted at 4999 ends and one at
        // 5000 stays.
        if (it->at >= ms) {
            ++it;
            continue;
        }
        sharehelper::End(it->pid, it->fd, it->pidfd);
        it = helpers.erase(it);
    }
}

std::vector<pid_t> HelpersAhead::Pids() const {
    std::lock_guard<std::mutex> lk(m);
    std::vector<pid_t> pids;
    for (const auto& a : helpers) pids.push_back(a.pid);
    return pids;
}

// ---- the owner

ShareConnections::ShareConnections(ShareWriterPool::Options options)
    : options_(std::move(options)), ahead_(std::make_shared<HelpersAhead>()) {
    // Each pool made from these options takes its helpers from this same HelpersAhead.
    options_.ahead = ahead_;
}

ShareConnections::~ShareConnections() { End(); }

void ShareConnections::ConnectAhead(const ShareLogin& login, int count) {
    // The helper a pool made now would start (the pools take only those of
    // their own helper program).
    const std::string path = options_.helperPath.empty() ? ShareWriterPool::DefaultHelperPath() : options_.helperPath;
    const std::string key = sharehelper::HelloKey(login, options_.stallMs);
    if (key.empty() || !ShareWriterPool::Available(path)) return;
    std::string hello;
    if (!sharehelper::EncodeHello(login, options_.stallMs, hello)) return;
    ahead_->Keep(key, path, hello, count);
}

std::shared_ptr<ShareWriterPool> ShareConnections::Pool(const ShareLogin& login) {
    // The kept pool leaves its slot either way: it is reused once if login, age under kKeptForMs
    // and an unlost share all hold, else it is shut down.
    if (std::optional<Kept> kept = releaseKept()) {
        if (sameLogin(kept->login, login) && rb::Clock::programMs() - kept->at < kKeptForMs &&
            kept->pool->Lost() == 0)
            return kept->pool;
        kept->pool->Shutdown();
    }
    return std::make_shared<ShareWriterPool>(login, options_);
}

void ShareConnections::Keep(const ShareLogin& login, std::shared_ptr<ShareWriterPool> pool) {
    std::optional<Kept> old;
    {
        std::lock_guard<std::mutex> lk(m_);
        // The replaced pool is shut down only after the lock is released, so Shutdown never runs
        // under m_.
        old = std::exchange(kept_, Kept{login, std::move(pool), rb::Clock::programMs()});
    }
    if (old) old->pool->Shutdown();
}

std::optional<ShareConnections::Kept> ShareConnections::releaseKept() {
    std::lock_guard<std::mutex> lk(m_);
    return std::exchange(kept_, std::nullopt);
}

void ShareConnections::EndKept() {
    if (auto kept = releaseKept()) kept->pool->Shutdown();
}

void ShareConnections::EndAhead() { ahead_->EndAll(); }

void ShareConnections::EndAheadGreetedBefore(double ms) { ahead_->EndGreetedBefore(ms); }

void ShareConnections::End() {
    // The kept pool ends first, then the helpers waiting ahead, then the launcher that would start
    // more.
    EndKept();
    EndAhead();
    ahead_->EndLauncher();
}

std::vector<pid_t> ShareConnections::AheadPids() const { return ahead_->Pids(); }

}  // namespace backup
