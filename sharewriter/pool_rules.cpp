// The share writer's pool: its two rules.
//
// The stall rule (Helper::stallFrom): a helper whose work made no progress
// for the bound is killed; its job fails with ETIMEDOUT. One that could not
// connect within the bound is killed too.
//
// The lost-share rule: a stall, a connection that timed out or was refused,
// and a connection the server broke put the share in doubt (ShareDoubt).
// Work whose connection broke goes back to wait, to be done again whole on
// a new connection. While in doubt one new connection at a time tries the
// share (after a refusal, again after a pause that grows); a helper that
// connects or any answer of the server ends the doubt. A doubt that began
// with a stall lasts the probe bound; one that began with a broken or
// refused connection lasts the stall bound, so that a server started again
// within it lets the work go on. When it runs out the share is lost: every
// job and call, in a helper or waiting, fails at once with the cause, and so
// does all that is asked later.
#include "sharewriter/pool_state.h"
#include "sharewriter/share_bounds.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <cerrno>

namespace backup {

using namespace sharepool;

void ShareWriterPool::State::applyStallRule(Results& results) {
    const double now = rb::StallClockMs();
    for (auto& h : helpers) {
        if (!h->working() || now - h->stallFrom < static_cast<double>(options.stallMs)) continue;
        if (!h->connected) {
            // It could not connect within the bound: before the pool opened
            // Open answers it; later the share is in doubt.
            if (!everConnected)
                startFailed(ETIMEDOUT);
            else
                doubtShare(ETIMEDOUT, now + static_cast<double>(options.probeMs));
        } else {
            finish(*h, results, resultOf(ShareWriteOutcome::Stalled, ETIMEDOUT));
            doubtShare(ETIMEDOUT, now + static_cast<double>(options.probeMs));
        }
        requeueWaiting(*h, results);
        end(*h);
    }
}

// A helper ended before it connected (err 0: for no reason it gave).
void ShareWriterPool::State::startFailed(int err) {
    std::lock_guard<std::mutex> lk(m);
    ++failedStarts;
    if (err || !connectError) connectError = err ? err : EIO;
}

// A helper's connection was refused or could not be made (err). It counts
// as a start that failed (so the pool does not start helper after helper
// for waiting work while others still write), and puts the share in doubt;
// before the pool opened, Open answers with it.
void ShareWriterPool::State::connectionRefused(int err) {
    startFailed(err);
    if (!everConnected) return;
    const double now = rb::StallClockMs();
    doubtShare(err, now + static_cast<double>(options.stallMs));
    doubt.retryAt = now + ShareRetryPauseMs(doubt.refused++);
}

// The server broke the connection h held (err): the job in hand goes back
// to wait first, to be done again whole on a new connection (at most
// kMaxBreaks times), and so do those behind it. A whole file's try may have
// left its temporary file: a helper removes it, and the next try writes
// under another name (a range writes into its file's one name again). The
// other helpers' connections may have broken with it: idle ones end (new
// ones start as work waits), busy ones are given nothing more until they
// answered.
void ShareWriterPool::State::connectionBroke(Helper& h, int err, Results& results) {
    Pending broken = std::move(h.jobs.front());
    h.jobs.pop_front();
    requeueWaiting(h, results);
    // Whatever comes of the job, its try's temporary file goes.
    const bool whole = broken.kind == Kind::File && broken.part == sw::Part::Whole && !broken.temp.empty();
    if (whole) dropTemporary(broken.job.dest, broken.temp);
    if (broken.cancelSent) {
        results.emplace_back(std::move(broken), resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
    } else if (++broken.breaks > kMaxBreaks) {
        results.emplace_back(std::move(broken), resultOf(ShareWriteOutcome::Failed, err));
    } else {
        broken.reported = 0;
        // Its old file back first, at the next request the share answers.
        const std::string aside = broken.aside;
        broken.afterRestoreOf = aside;
        {
            std::lock_guard<std::mutex> lk(m);
            if (whole) broken.temp = temporaryFor(broken.job.dest);
            queue.push_front(std::move(broken));
        }
        restoreAside(aside);
    }
    end(h);
    doubtShare(err, rb::StallClockMs() + static_cast<double>(options.stallMs));
    for (auto& o : helpers) {
        if (o.get() == &h || !o->alive() || !o->connected) continue;
        if (o->jobs.empty())
            end(*o);
        else
            o->suspect = true;
    }
}

// The server answered (a connection made, a result): nothing is in doubt.
void ShareWriterPool::State::shareAnswers() { doubt = {}; }

// The share is in doubt for `cause` until `until` at the latest. Before the
// pool opened, Open answers instead.
void ShareWriterPool::State::doubtShare(int cause, double until) {
    if (!everConnected) return;
    {
        std::lock_guard<std::mutex> lk(m);
        if (gone) return;
    }
    if (!doubt.cause) {
        doubt.until = until;
        doubt.retryAt = rb::StallClockMs();
        doubt.refused = 0;
    } else {
        doubt.until = std::min(doubt.until, until);
    }
    doubt.cause = cause;
}

void ShareWriterPool::State::applyShareRule(Results& results) {
    if (doubt.cause && rb::StallClockMs() >= doubt.until) loseShare(doubt.cause, results);
}

// The share is lost: everything the pool holds fails at once with the
// cause, and its helpers end.
void ShareWriterPool::State::loseShare(int cause, Results& results) {
    std::deque<Pending> left;
    {
        std::lock_guard<std::mutex> lk(m);
        if (gone) return;
        gone = cause;
        left.swap(queue);
        for (auto& c : calls) left.push_back(std::move(c));
        calls.clear();
    }
    doubt = {};
    for (auto& h : helpers) {
        while (!h->jobs.empty()) finish(*h, results, lostResult(cause));
        end(*h);
    }
    for (auto& p : left) results.emplace_back(std::move(p), lostResult(cause));
}

}  // namespace backup
