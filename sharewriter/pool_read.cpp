// The share writer's pool: reading what one helper says. Its Ready, the
// progress of a file, the entries of a listing and each result; anything
// else (a record it was not asked for, a stream that does not parse, its
// socket closed) loses the helper, which says nothing of the share.
#include "sharewriter/pool_state.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace backup {

using namespace sharepool;

namespace {

ShareWriteOutcome outcomeOf(sw::Outcome o) {
    switch (o) {
    case sw::Outcome::Done: return ShareWriteOutcome::Done;
    case sw::Outcome::Cancelled: return ShareWriteOutcome::Cancelled;
    case sw::Outcome::Stale: return ShareWriteOutcome::Stale;
    case sw::Outcome::Stalled: return ShareWriteOutcome::Stalled;
    case sw::Outcome::Unavailable: return ShareWriteOutcome::Unavailable;
    default: return ShareWriteOutcome::Failed;
    }
}

// What a call's Result says of the folder or file.
void takeCallFacts(Pending& f, const sw::Record& r) {
    f.got.exists = r.exists;
    f.got.folder = r.folder;
    f.got.made = r.made;
    f.got.size = r.size;
    f.got.mtime.tv_sec = static_cast<time_t>(r.mtimeSec);
    f.got.mtime.tv_nsec = static_cast<long>(std::min<uint32_t>(r.mtimeNsec, 999999999));
    f.got.fileId = r.fileId;
}

}  // namespace

bool ShareWriterPool::State::readHelper(Helper& h, Results& results) {
    char buf[65536];
    const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // What it said counts when it is read, never earlier: a time taken
    // before the read would date an answer back past the moments the clock
    // moved while it came.
    const double at = rb::StallClockMs();
    bool lost = n <= 0;
    if (!lost) {
        h.reader.Feed(buf, static_cast<std::size_t>(n));
        sw::Record r;
        sw::Reader::Status st;
        while ((st = h.reader.Next(r)) == sw::Reader::Status::Got) {
            if (r.type == sw::Type::Ready && !h.connected) {
                h.restartClock(at);
                if (r.version != sw::kVersion) {
                    // A helper of another build: none of them will do.
                    startFailed(EPROTO);
                    return false;
                }
                if (r.error != 0) {
                    // It could not connect (and ends by itself).
                    if (ShareConnectionBroken(r.error))
                        connectionRefused(r.error);
                    else
                        startFailed(r.error);
                    return false;
                }
                h.connected = true;
                NoteConnected(h.pid);
                {
                    std::lock_guard<std::mutex> lk(m);
                    ++connected;
                    ++everConnected;
                    failedStarts = 0;
                }
                shareAnswers();
            } else if (r.type == sw::Type::Progress && !h.jobs.empty() && h.jobs.front().id == r.id) {
                Pending& f = h.jobs.front();
                const uint64_t limit = f.progressLimit();
                const uint64_t counted = std::min(r.bytes, limit);
                if (counted >= h.credited + sw::kProgressStep || (counted == limit && counted > h.credited)) {
                    h.credited = counted;
                    h.stallFrom = at;
                    g_clockStarts.fetch_add(1);
                }
                if (counted <= f.reported) continue;
                f.reported = counted;
                if (f.split && f.part == sw::Part::Range) {
                    f.split->progress[f.index] = counted;
                    uint64_t sum = 0;
                    for (uint64_t b : f.split->progress) sum += b;
                    if (f.split->job.progress) f.split->job.progress(sum);
                } else if (f.job.progress) {
                    f.job.progress(counted);
                }
            } else if (r.type == sw::Type::Aside && !h.jobs.empty() && h.jobs.front().id == r.id &&
                       h.jobs.front().kind == Kind::File) {
                h.jobs.front().aside = std::move(r.temp);
            } else if (r.type == sw::Type::Entries && !h.jobs.empty() && h.jobs.front().id == r.id &&
                       h.jobs.front().kind == Kind::List) {
                // A listing that grows is progress.
                Pending& f = h.jobs.front();
                for (auto& e : r.entries) {
                    ShareEntry se;
                    se.name = std::move(e.name);
                    se.folder = e.folder;
                    se.size = e.size;
                    se.mtime.tv_sec = static_cast<time_t>(e.mtimeSec);
                    se.mtime.tv_nsec = static_cast<long>(std::min<uint32_t>(e.mtimeNsec, 999999999));
                    se.fileId = e.fileId;
                    f.got.entries.push_back(std::move(se));
                }
                if (!r.entries.empty()) h.restartClock(at);
            } else if (r.type == sw::Type::Result && !h.jobs.empty() && h.jobs.front().id == r.id) {
                Pending& f = h.jobs.front();
                ShareWriteOutcome o = outcomeOf(r.outcome);
                int err = r.error;
                if (o == ShareWriteOutcome::Failed && ShareConnectionBroken(err)) {
                    // The server broke its connection (or it cannot be made
                    // again): the work goes to a new one.
                    connectionBroke(h, err, results);
                    return false;
                }
                if (f.isCall()) {
                    takeCallFacts(f, r);
                    // A listing is whole only with every entry the helper counted.
                    if (f.kind == Kind::List && o == ShareWriteOutcome::Done && r.bytes != f.got.entries.size()) {
                        o = ShareWriteOutcome::Failed;
                        err = EIO;
                    }
                }
                ShareWriteResult res = resultOf(o, err, r.bytes);
                res.fileId = r.fileId;
                res.otherName = std::move(r.name);
                finish(h, results, res);
                h.restartClock(at);  // the next job, if it holds one, begins now
                // It answered: its own connection holds, and so does the share.
                h.suspect = false;
                shareAnswers();
            } else {
                st = sw::Reader::Status::Bad;  // not what this helper was asked
                break;
            }
        }
        lost = st == sw::Reader::Status::Bad;
    }
    if (!lost) return true;
    // Its socket closed or it spoke out of turn: the helper is lost, which
    // says nothing of the share.
    if (!h.connected) startFailed(0);
    finish(h, results, resultOf(ShareWriteOutcome::HelperLost, kHelperEnded));
    requeueWaiting(h, results);
    return false;
}

}  // namespace backup
