// The share writer's pool: its thread, a round at a time. Each round takes
// the cancels, hands waiting work to helpers, starts helpers for what still
// waits, waits for what the helpers say (or a poke, or the next look at the
// clock), reads it, applies the stall rule and the lost-share rule, and
// answers the callers.
#include "sharewriter/helper_process.h"
#include "sharewriter/pool_state.h"
#include "rbframework/clock.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>

namespace backup {

using namespace sharepool;

void ShareWriterPool::State::run() {
    Results results;
    // One helper to open with; more start while jobs wait.
    spawn();
    for (;;) {
        g_rounds.fetch_add(1);
        results.clear();
        std::vector<uint64_t> cancelNow;
        {
            std::lock_guard<std::mutex> lk(m);
            if (stopping) break;
            cancelNow.swap(cancels);
        }
        applyCancels(cancelNow, results);
        dispatch(results);
        // Helpers that ended are dropped.
        helpers.erase(std::remove_if(helpers.begin(), helpers.end(), [](const auto& h) { return !h->alive(); }),
                      helpers.end());
        startHelpers(results);
        waitAndRead(!results.empty(), results);
        applyStallRule(results);
        applyShareRule(results);
        changed.notify_all();
        deliver(results);
    }
    results.clear();
    endAll(results);
    deliver(results);
}

// Cancels: work still waiting ends here; a helper holding it is told, and
// answers for it.
void ShareWriterPool::State::applyCancels(const std::vector<uint64_t>& ids, Results& results) {
    if (ids.empty()) return;
    auto cancelled = [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    {
        std::lock_guard<std::mutex> lk(m);
        for (auto* q : {&queue, &calls})
            for (auto it = q->begin(); it != q->end();) {
                if (cancelled(it->id)) {
                    results.emplace_back(std::move(*it), resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
                    it = q->erase(it);
                } else {
                    ++it;
                }
            }
    }
    for (auto& h : helpers)
        for (auto& p : h->jobs)
            if (cancelled(p.id) && !p.cancelSent && h->alive()) {
                sw::Record c;
                c.type = sw::Type::Cancel;
                c.id = p.id;
                std::string out;
                sw::Encode(c, out);
                sharehelper::SendAll(h->fd, out);
                p.cancelSent = true;
            }
}

namespace {

sw::Record recordOf(const Pending& p) {
    sw::Record r;
    r.type = recordFor(p.kind);
    r.id = p.id;
    r.source = p.job.source;
    r.dest = p.job.dest;
    r.size = p.job.size;
    r.mtimeSec = p.job.mtime.tv_sec;
    r.mtimeNsec = static_cast<uint32_t>(p.job.mtime.tv_nsec);
    r.ctimeSec = p.job.ctime.tv_sec;
    r.ctimeNsec = static_cast<uint32_t>(p.job.ctime.tv_nsec);
    r.dev = p.job.dev;
    r.ino = p.job.ino;
    r.part = p.part;
    r.offset = p.offset;
    r.length = p.length;
    r.temp = p.temp;
    r.flags = p.job.reportFileId ? sw::kReportFileId : 0;
    // A first try only: one before it may have put the file there.
    if (p.job.inFolderMade && p.breaks == 0) r.flags |= sw::kInFolderMade;
    if (p.job.nameAbsent && p.breaks == 0) r.flags |= sw::kNameAbsent;
    if (p.job.nameListed && p.breaks == 0) r.flags |= sw::kNameListed;
    for (uint64_t a : p.job.avoid) {
        if (!r.avoid.empty()) r.avoid.push_back(',');
        r.avoid += std::to_string(a);
    }
    return r;
}

}  // namespace

namespace {

// Whether a helper holding `held` takes `next` behind them: an idle one
// anything; a small whole file waits behind one small whole file.
bool takesBehind(const std::deque<Pending>& held, const Pending& next) {
    if (held.empty()) return true;
    return held.size() < kDepth && next.mayWait() && held.back().mayWait();
}

}  // namespace

bool ShareWriterPool::State::restoreUnanswered(const std::string& path) const {
    const auto isIt = [&](const Pending& p) { return p.kind == Kind::Restore && p.job.dest == path; };
    if (std::any_of(calls.begin(), calls.end(), isIt)) return true;
    for (const auto& h : helpers)
        if (std::any_of(h->jobs.begin(), h->jobs.end(), isIt)) return true;
    return false;
}

// Work to connected helpers that may take more: an idle helper takes a call
// before a file; a whole file may wait behind another. A helper under
// suspicion (another's connection broke) takes nothing until it answered.
// The helpers are filled a level at a time, so that work spreads over them,
// and each is sent what it took in one write.
void ShareWriterPool::State::dispatch(Results& results) {
    std::vector<std::string> out(helpers.size());
    for (std::size_t k = 0; !helpers.empty() && k < kDepth * helpers.size(); ++k) {
        auto& h = helpers[k % helpers.size()];
        if (!h->alive() || !h->connected || h->suspect || h->jobs.size() > k / helpers.size()) continue;
        Pending p;
        {
            std::lock_guard<std::mutex> lk(m);
            if (h->jobs.empty() && !calls.empty()) {
                p = std::move(calls.front());
                calls.pop_front();
            } else {
                // A file waits behind another only while no call waits (the
                // call takes the helper that frees first).
                if (queue.empty() || (!h->jobs.empty() && !calls.empty()) || !takesBehind(h->jobs, queue.front()))
                    continue;
                if (!queue.front().afterRestoreOf.empty() && restoreUnanswered(queue.front().afterRestoreOf)) continue;
                p = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (!sw::Encode(recordOf(p), out[k % helpers.size()])) {
            results.emplace_back(std::move(p), resultOf(ShareWriteOutcome::Failed, ENAMETOOLONG));
            continue;
        }
        if (h->jobs.empty()) h->restartClock(rb::StallClockMs());  // its clock starts with its work
        h->jobs.push_back(std::move(p));
    }
    {
        // Counted before the helpers hear of their work: a caller that hears
        // of it (a helper answers) may queue more at once.
        std::lock_guard<std::mutex> lk(m);
        leftWaiting = waiting();
    }
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        Helper& h = *helpers[i];
        if (out[i].empty() || sharehelper::SendAll(h.fd, out[i])) continue;
        finish(h, results, resultOf(ShareWriteOutcome::HelperLost, kHelperEnded));
        requeueWaiting(h, results);
        end(h);
    }
}

// Waits for what the helpers say, a poke, or the next look at the clock (at
// once when answers wait to be delivered), and reads what came.
void ShareWriterPool::State::waitAndRead(bool answersWait, Results& results) {
    std::vector<pollfd> fds;
    fds.push_back({wake[0], POLLIN, 0});
    for (auto& h : helpers) fds.push_back({h->fd, POLLIN, 0});
    const int timeout =
        answersWait ? 0 : static_cast<int>(std::clamp<int64_t>(rb::Clock::realMs(options.stallMs / 4), 1, 100));
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) {
        char buf[256];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
        Helper& h = *helpers[i - 1];
        if (!h.alive() || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!readHelper(h, results)) end(h);
    }
}

// Shutdown: every helper ends at once; what was not done is cancelled.
void ShareWriterPool::State::endAll(Results& results) {
    // Every helper is told to go before any is waited for: they end side by
    // side, not one after another.
    for (auto& h : helpers)
        if (h->pid > 0) sharehelper::Kill(h->pid, h->pidfd);
    for (auto& h : helpers) {
        while (!h->jobs.empty()) finish(*h, results, resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
        end(*h);
    }
    helpers.clear();
    std::deque<Pending> left;
    {
        std::lock_guard<std::mutex> lk(m);
        left.swap(queue);
        for (auto& c : calls) left.push_back(std::move(c));
        calls.clear();
        stopped = true;
        open = false;
    }
    changed.notify_all();
    for (auto& p : left) results.emplace_back(std::move(p), resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
}

}  // namespace backup
