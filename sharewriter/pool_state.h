#pragma once
// The share writer's pool inside: the work it holds, its helpers, and the
// steps of one round of its thread. Internal to the share writer; each step
// lives in a file of its own:
//   pool.cpp          what callers ask (Open, Submit, the calls, Cancel, Shutdown)
//   pool_split.cpp    a large file written in ranges, and the answers to callers
//   pool_round.cpp    the round: cancels, dispatch, waiting on the helpers
//   pool_helpers.cpp  starting and ending helpers
//   pool_read.cpp     reading what a helper says
//   pool_rules.cpp    the stall rule and the lost-share rule
#include "sharewriter/share_writer.h"
#include "sharewriter/wire.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace backup {

struct HelpersAhead;  // share_connections.cpp

namespace sharepool {

namespace sw = sharewire;

// A job's end that carries no name or id.
ShareWriteResult resultOf(ShareWriteOutcome outcome, int error, uint64_t bytes = 0);
// The end of work the share was lost for: the stall's when the cause is
// ETIMEDOUT, else a failure with the cause.
ShareWriteResult lostResult(int cause);

// Jobs a helper holds at once: the next whole file waits in its socket
// while it works on the first, so no job waits for a round trip to the pool.
constexpr std::size_t kDepth = 2;
// Only files smaller than this wait in a helper behind another.
constexpr uint64_t kWaitsBelow = uint64_t(4) << 20;

// A file of at least this size is written in ranges, one per helper its
// bytes need, into one temporary file: one SMB connection has one write in
// flight at a time.
constexpr uint64_t kSplitAt = uint64_t(64) << 20;

// The ranges a split file of `size` bytes is written in: `count` of whole
// MiB each (the writes of each stay aligned), the last reaching the end of
// the file; together they cover the file exactly, each byte once. Fewer
// than count when the file is too short for so many (none is empty).
std::vector<std::pair<uint64_t, uint64_t>> SplitRanges(uint64_t size, std::size_t count);

// Times a piece of work is tried again on a new connection after the one it
// went to broke under it; then it fails with the connection's error.
constexpr int kMaxBreaks = 3;

struct Split;

// What a pending piece of work is.
// Restore: an old file a job left aside, settled (the pool's own call).
enum class Kind { File, Tidy, MakeFolder, Stat, List, Restore };
sw::Type recordFor(Kind k);

struct Pending {
    uint64_t id = 0;
    Kind kind = Kind::File;
    bool cancelSent = false;
    int breaks = 0;  // connections that broke under it
    ShareWriteJob job;
    std::function<void(const ShareWriteResult&)> done;
    // A call on the share's folders answers here, with what came in `got`.
    std::function<void(const ShareCallResult&)> call;
    ShareCallResult got;
    // A part of a split file (done is then empty: the split answers).
    sw::Part part = sw::Part::Whole;
    uint64_t offset = 0, length = 0;
    std::string temp;
    std::shared_ptr<Split> split;
    std::size_t index = 0;
    uint64_t reported = 0;  // the most bytes its helper reported
    // The job's old file aside (a path of the share), as its helper said:
    // put back when the job does not end Done (ShareWriteResult::aside).
    std::string aside;
    // A try again of a job whose connection broke with its name's old file
    // aside: that file's putting back (a Restore of this path) answers
    // first. Sent beside it, the try could place its file between the
    // Restore's look at the name and its rename, which replaces what it
    // finds: the old file would stand where the new one was said to be.
    std::string afterRestoreOf;

    // The most progress the job can make: the bytes of its file or range.
    uint64_t progressLimit() const {
        if (kind != Kind::File) return 0;
        if (part == sw::Part::Whole) return job.size;
        return part == sw::Part::Range ? length : 0;
    }
    bool isCall() const {
        return kind == Kind::MakeFolder || kind == Kind::Stat || kind == Kind::List || kind == Kind::Restore;
    }
    // Only a small whole file waits in a helper behind another small whole
    // file: a file of some MiB and the ranges of a large file go to helpers
    // of their own (a round trip is nothing beside their writes, a file
    // held behind them much), and a call never waits behind a file.
    bool mayWait() const { return kind == Kind::File && part == sw::Part::Whole && job.size < kWaitsBelow; }
    // Answers the caller.
    void answer(const ShareWriteResult& r);
};

// A large file written in ranges: the caller's job answers once, when the
// commit that follows the last range ends, or with the first range's failure.
struct Split {
    uint64_t id = 0;  // the caller's job id
    ShareWriteJob job;
    std::function<void(const ShareWriteResult&)> done;
    std::string temp;
    std::size_t left = 0;  // ranges not answered yet
    uint64_t written = 0;  // bytes the ranges that answered Done wrote
    std::vector<uint64_t> progress;
    ShareWriteResult failure = resultOf(ShareWriteOutcome::Done, 0);
    std::vector<uint64_t> ids;  // its parts' ids
};

// What a round hands to the callers at its end.
using Results = std::vector<std::pair<Pending, ShareWriteResult>>;

// Every start of a helper's stall clock and every round of a pool's thread,
// in any pool (ShareWriterPool::ClockStarts, Rounds).
extern std::atomic<uint64_t> g_clockStarts;
extern std::atomic<uint64_t> g_rounds;
// The helpers that said they are connected, in any pool, until they end
// (ShareWriterPool::ConnectedHelperPids).
void NoteConnected(pid_t pid);
void NoteEnded(pid_t pid);

struct Helper {
    pid_t pid = -1;
    int fd = -1;
    int pidfd = -1;  // forked by the launcher: ended through it
    bool connected = false;
    // Connected before another helper's connection broke: it is given no
    // more work until it answers, for its connection may be broken too.
    bool suspect = false;
    std::deque<Pending> jobs;  // sent, in the order the helper takes them
    sw::Reader reader;

    // The stall rule. A helper with work (or coming up) is killed when its
    // stall clock (rb::StallClockMs: program time, or the clock a test
    // holds) has run for the bound since it last started. It starts when
    // the helper comes up, when it is given work while idle (never while it
    // idled: an idle helper has no clock), and on every answer (the next
    // job begins then). Within a file it starts again only on progress that
    // grew by kProgressStep (the helper reports after each write of that
    // size) or reached the end of the file or range, counted only up to
    // that end. So a helper whose count creeps up a few bytes at a time
    // stalls at the bound as one that reports nothing does, a count past
    // the file's size is no progress, and a job can never outlive
    // (1 + its size / kProgressStep) bounds, whatever its helper reports;
    // a helper on a slow link still moves kProgressStep per bound (17 KiB/s
    // for 1 MiB a minute), and its reports count. A listing starts it again
    // on every record of entries (a listing has no size to bound it).
    double stallFrom = 0;
    uint64_t credited = 0;  // the job in hand's progress counted by the rule
    void restartClock(double at) {
        stallFrom = at;
        credited = 0;
        g_clockStarts.fetch_add(1);
    }
    bool alive() const { return fd >= 0; }
    bool working() const { return alive() && (!connected || !jobs.empty()); }
};

// The share as the pool's helpers found it since they last answered (the
// lost-share rule, pool_rules.cpp). In doubt (cause set), one new connection
// at a time tries the share; whatever answers ends the doubt; at `until`
// the share is lost.
struct ShareDoubt {
    int cause = 0;         // 0: nothing in doubt; else the errno the share would be lost with
    double until = 0;      // stall clock ms
    double retryAt = 0;    // the next connection is tried from then on
    int refused = 0;       // connections refused since the doubt began
};

}  // namespace sharepool

struct ShareWriterPool::State {
    using Pending = sharepool::Pending;
    using Split = sharepool::Split;
    using Helper = sharepool::Helper;
    using Results = sharepool::Results;
    using Kind = sharepool::Kind;

    ShareLogin login;
    Options options;
    std::string helperPath;
    std::shared_ptr<HelpersAhead> ahead;  // helpers connected ahead it takes first

    mutable std::mutex m;
    std::condition_variable changed;
    std::deque<Pending> queue;
    std::deque<Pending> calls;       // calls on folders: given to idle helpers before files
    std::vector<uint64_t> cancels;  // jobs to cancel on the pool's thread
    std::map<uint64_t, std::shared_ptr<Split>> splits;
    uint64_t nextId = 1;
    std::mt19937_64 names{std::random_device{}()};  // the temporary names' random parts
    bool open = false, stopping = false, stopped = false;
    int connected = 0;     // helpers connected now
    int everConnected = 0;
    int connectError = 0;  // the last failed start's error (what Open answers)
    int failedStarts = 0;  // helpers that ended before they connected, since the last that did
    int gone = 0;          // the share is lost: the cause, and everything fails at once with it
    // The work the helpers follow: files (and their bytes) submitted, and
    // those the caller said to expect (Expect).
    uint64_t submittedFiles = 0, submittedBytes = 0;
    uint64_t expectedFiles = 0, expectedBytes = 0;
    // The helpers the work needs (under m).
    int helpersWanted() const;
    std::vector<pid_t> pids;
    int wake[2] = {-1, -1};
    std::thread thread;

    // The work still waiting once the round had given the helpers theirs
    // (under m): what came since is the next round's, when a helper may
    // take it, so that no helper starts for work a connected one takes.
    std::size_t leftWaiting = 0;

    // Only the pool's thread touches these.
    std::vector<std::unique_ptr<Helper>> helpers;
    sharepool::ShareDoubt doubt;

    void poke() {
        const char c = 1;
        [[maybe_unused]] auto r = ::write(wake[1], &c, 1);
    }
    std::size_t waiting() const { return queue.size() + calls.size(); }

    // What callers ask (pool.cpp, pool_split.cpp).
    uint64_t submit(ShareWriteJob job, bool tidy);
    uint64_t submitCall(Kind kind, const std::string& path, std::function<void(const ShareCallResult&)> done);
    // Queues p on q and wakes the pool's thread; a pool that is not open, is
    // ending or lost its share answers it at once instead. lk holds m; it is
    // released.
    uint64_t enqueue(Pending p, std::deque<Pending>& q, std::unique_lock<std::mutex>& lk);
    Pending part(const std::shared_ptr<Split>& sp, sharewire::Part what);
    void deliver(Results& results);

    // The pool's thread: its rounds (pool_round.cpp), each made of the steps below.
    void run();
    void applyCancels(const std::vector<uint64_t>& ids, Results& results);
    void dispatch(Results& results);
    void waitAndRead(bool answersWait, Results& results);
    void endAll(Results& results);

    // Starting and ending helpers (pool_helpers.cpp).
    // A helper started (false when none could be; with `more`, a pool's
    // helper beyond those it has, which may wait for the launcher to come
    // up: false then, and a later round starts it).
    bool spawn(bool more = false);
    // Adds a started helper's pid to those HelperPids lists.
    void listPid(pid_t pid);
    void startHelpers(Results& results);
    void end(Helper& h);
    void finish(Helper& h, Results& out, const ShareWriteResult& r);
    void requeueWaiting(Helper& h, Results& out);
    // Has the old file a job left aside (a path of the share) put back by
    // the first helper that takes a call: at the next request the share
    // answers. Not while the pool ends or after it lost the share (the next
    // run's leftover rule puts it back then).
    void restoreAside(const std::string& path);
    // Whether a Restore of path waits among the calls or is in a helper's
    // hands (m held).
    bool restoreUnanswered(const std::string& path) const;
    // A temporary name of the pool's for the file `dest` (under m): a job
    // writes its whole file, or a large file's ranges, under it.
    std::string temporaryFor(const std::string& dest);
    // Has the temporary file `temp` a whole file's try may have left beside
    // `dest` removed by the next helper free for it (a try whose connection
    // broke). Not while the pool ends or after it lost the share (the next
    // run's leftover rule removes it then).
    void dropTemporary(const std::string& dest, const std::string& temp);

    // Reading a helper (pool_read.cpp): false when it is to be ended.
    bool readHelper(Helper& h, Results& results);

    // The rules (pool_rules.cpp).
    void applyStallRule(Results& results);
    void startFailed(int err);
    void connectionRefused(int err);
    void connectionBroke(Helper& h, int err, Results& results);
    void shareAnswers();
    void doubtShare(int cause, double until);
    void applyShareRule(Results& results);
    void loseShare(int cause, Results& results);
};

}  // namespace backup
