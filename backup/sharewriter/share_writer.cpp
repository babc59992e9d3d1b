#include "backup/sharewriter/share_writer.h"

#include "backup/sharewriter/share_names.h"
#include "backup/sharewriter/wire.h"
#include "rbframework/clock.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace backup {

namespace sw = sharewire;

namespace {

// A job's end that carries no name or id.
ShareWriteResult resultOf(ShareWriteOutcome outcome, int error, uint64_t bytes = 0) {
    ShareWriteResult r;
    r.outcome = outcome;
    r.error = error;
    r.bytes = bytes;
    return r;
}

constexpr const char* kHelperName = "pellora-smbwriter";

// Jobs a helper holds at once: the next whole file waits in its socket
// while it works on the first, so no job waits for a round trip to the pool.
constexpr std::size_t kDepth = 2;

// A file of at least this size is written in ranges, one per helper, into
// one temporary file: one SMB connection has one write in flight at a time.
constexpr uint64_t kSplitAt = uint64_t(64) << 20;

struct Split;

// What a pending piece of work is.
enum class Kind { File, Tidy, MakeFolder, Stat, List };

sw::Type recordFor(Kind k) {
    switch (k) {
    case Kind::Tidy: return sw::Type::Tidy;
    case Kind::MakeFolder: return sw::Type::MakeFolder;
    case Kind::Stat: return sw::Type::Stat;
    case Kind::List: return sw::Type::List;
    default: return sw::Type::Job;
    }
}

struct Pending {
    uint64_t id = 0;
    Kind kind = Kind::File;
    bool cancelSent = false;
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

    // The most progress the job can make: the bytes of its file or range.
    uint64_t progressLimit() const {
        if (kind != Kind::File) return 0;
        if (part == sw::Part::Whole) return job.size;
        return part == sw::Part::Range ? length : 0;
    }
    bool isCall() const { return kind == Kind::MakeFolder || kind == Kind::Stat || kind == Kind::List; }
    // Only a whole file waits in a helper behind another whole file: the
    // ranges of a large file go to helpers of their own, and a call never
    // waits behind a file.
    bool mayWait() const { return kind == Kind::File && part == sw::Part::Whole; }
    // Answers the caller.
    void answer(const ShareWriteResult& r) {
        if (isCall()) {
            if (!call) return;
            got.outcome = r.outcome;
            got.error = r.error;
            if (r.outcome != ShareWriteOutcome::Done) got.entries.clear();
            call(got);
        } else if (done) {
            done(r);
        }
    }
};

// A large file written in ranges: the caller's job answers once, when the
// commit that follows the last range ends, or with the first range's failure.
struct Split {
    uint64_t id = 0;  // the caller's job id
    ShareWriteJob job;
    std::function<void(const ShareWriteResult&)> done;
    std::string temp;
    std::size_t left = 0;  // ranges not answered yet
    std::vector<uint64_t> progress;
    ShareWriteResult failure = resultOf(ShareWriteOutcome::Done, 0);
    std::vector<uint64_t> ids;  // its parts' ids
};

// Every start of a helper's stall clock, in any pool (ShareWriterPool::ClockStarts).
std::atomic<uint64_t> g_clockStarts{0};
// Every round of a pool's thread (ShareWriterPool::Rounds).
std::atomic<uint64_t> g_rounds{0};

// The helpers that said they are connected, in any pool, until they end
// (ShareWriterPool::ConnectedHelperPids).
std::mutex g_connectedMutex;
std::vector<pid_t> g_connected;

struct Helper {
    pid_t pid = -1;
    int fd = -1;
    bool connected = false;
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
};

// The SMB library's time-out for one request, above the stall bound: a
// request that takes long on a slow link is the stall rule's to judge, by
// the progress the helper reports.
uint32_t requestTimeoutMs(int64_t stallMs) {
    return static_cast<uint32_t>(std::clamp<int64_t>(2 * stallMs, 30000, 3600000));
}

// The helper's whole environment: it needs nothing of the program's. A
// sanitizer build (the helper is built with the same sanitizers) hands on
// the sanitizers' options too, so that the helper is checked as the program
// is: the same suppressions, its findings reported where the program's go.
std::vector<std::string> helperEnvironment() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"})
        if (const char* v = std::getenv(name); v && *v && std::strlen(v) < 256) env.push_back(std::string(name) + "=" + v);
    if (ShareWriterPool::SanitizerBuild())
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
    return env;
}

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

bool sendAll(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Starts the helper with its end of a new socket as its fd 3; 0 and the
// pool's end, or the error.
int launch(const std::string& helperPath, pid_t& pid, int& fd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    // The helper's end becomes its fd 3; dup2 onto the same number would
    // keep close-on-exec, so it is never 3 here.
    int child = sv[1];
    if (child <= 3) {
        child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        ::close(sv[1]);
        if (child < 0) {
            const int e = errno;
            ::close(sv[0]);
            return e;
        }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child, 3);
    std::string path = helperPath;
    char* argv[] = {path.data(), nullptr};
    std::vector<std::string> env = helperEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(child);
    if (rc != 0) {
        ::close(sv[0]);
        return rc;
    }
    fd = sv[0];
    return 0;
}

// Helpers started ahead of their pool (Prestart): loaded, waiting for
// their Hello, or given it already (greeted: they connect while nobody
// waits, and the pool that takes one finds its Ready on the socket).
struct Spare {
    pid_t pid = -1;
    int fd = -1;
    std::string path;
    std::string greeted;  // helloKey of the Hello it was sent; "" none
    double at = 0;        // program ms it was greeted
};
std::mutex g_spareMutex;
std::vector<Spare> g_spares;
// A greeted spare older than this is ended rather than taken: the server
// may have dropped a connection that idled so long.
constexpr double kGreetedForMs = 5 * 60 * 1000;

// What a Hello for `login` with the pool's stall bound says, as a key; ""
// for a login with a password (a spare never holds one).
std::string helloKey(const ShareLogin& login, int64_t stallMs) {
    if (!login.password.empty()) return {};
    return login.server + '\n' + std::to_string(login.port) + '\n' + login.share + '\n' + login.workgroup + '\n' +
           login.user + '\n' + std::to_string(stallMs);
}

// The Hello that gives a helper the share (its password wiped from the
// record once encoded).
bool encodeHello(const ShareLogin& login, int64_t stallMs, std::string& out) {
    sw::Record hello;
    hello.type = sw::Type::Hello;
    hello.server = login.server;
    hello.port = login.port;
    hello.share = login.share;
    hello.workgroup = login.workgroup;
    hello.user = login.user;
    hello.password = login.password;
    hello.timeoutMs = requestTimeoutMs(stallMs);
    const bool encoded = sw::Encode(hello, out);
    wipe(hello.password);
    return encoded;
}

void endSpare(Spare& s) {
    ::kill(s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(s.fd);
}

// Ends the spares that died, are of another path than `keep`, or were
// greeted too long ago. Under g_spareMutex.
void pruneSpares(const std::string& keep) {
    const double now = rb::Clock::programMs();
    for (auto it = g_spares.begin(); it != g_spares.end();) {
        if (it->path == keep && (it->greeted.empty() || now - it->at < kGreetedForMs) &&
            ::waitpid(it->pid, nullptr, WNOHANG) == 0) {
            ++it;
            continue;
        }
        endSpare(*it);
        it = g_spares.erase(it);
    }
}

}  // namespace

struct ShareWriterPool::State {
    ShareLogin login;
    Options options;
    std::string helperPath;

    mutable std::mutex m;
    std::condition_variable changed;
    std::deque<Pending> queue;
    std::deque<Pending> calls;       // calls on folders: given to idle helpers before files
    std::vector<uint64_t> cancels;  // jobs to cancel on the pool's thread
    std::map<uint64_t, std::shared_ptr<Split>> splits;
    uint64_t nextId = 1;
    bool open = false, stopping = false, stopped = false;
    int connected = 0;     // helpers connected now
    int everConnected = 0;
    int connectError = 0;  // the last failed connection's error
    int failedStarts = 0;  // helpers that ended before they connected, since the last that did
    // A helper could not connect within the stall bound: the server does not
    // answer, and a helper started for the same work would wait as long, so
    // what waits fails at once (once: what is queued later is tried again).
    bool connectStalled = false;
    std::vector<pid_t> pids;
    int wake[2] = {-1, -1};
    std::thread thread;

    // Only the pool's thread touches these.
    std::vector<std::unique_ptr<Helper>> helpers;

    void poke() {
        const char c = 1;
        [[maybe_unused]] auto r = ::write(wake[1], &c, 1);
    }
    void run();
    bool spawn();
    void finish(Helper& h, std::vector<std::pair<Pending, ShareWriteResult>>& out, ShareWriteOutcome o, int err,
                uint64_t bytes);
    void requeueWaiting(Helper& h);
    void deliver(std::vector<std::pair<Pending, ShareWriteResult>>& results);
    Pending part(const std::shared_ptr<Split>& sp, sw::Part what);
    uint64_t submit(ShareWriteJob job, bool tidy);
    uint64_t submitCall(Kind kind, const std::string& path, std::function<void(const ShareCallResult&)> done);
    // Queues p on q and wakes the pool's thread; a pool that is not open, or
    // is ending, answers it at once instead. lk holds m; it is released.
    uint64_t enqueue(Pending p, std::deque<Pending>& q, std::unique_lock<std::mutex>& lk);
    std::size_t waiting() const { return queue.size() + calls.size(); }
    void end(Helper& h);
};

std::string ShareWriterPool::DefaultHelperPath() {
    if (const char* p = std::getenv("PELLORA_SMBWRITER"); p && *p) return p;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kHelperName;
    const auto dir = exe.parent_path();
    if (std::filesystem::exists(dir / kHelperName, ec)) return (dir / kHelperName).string();
    // A test or benchmark program beside the build's bin folder.
    return (dir.parent_path() / "bin" / kHelperName).string();
}

bool ShareWriterPool::Available(const std::string& helperPath) {
    const std::string p = helperPath.empty() ? DefaultHelperPath() : helperPath;
    return ::access(p.c_str(), X_OK) == 0;
}

void ShareWriterPool::Prestart(const std::string& helperPath) {
    const std::string p = helperPath.empty() ? DefaultHelperPath() : helperPath;
    if (!Available(p)) return;
    std::lock_guard<std::mutex> lk(g_spareMutex);
    pruneSpares(p);
    if (!g_spares.empty()) return;
    Spare s;
    if (launch(p, s.pid, s.fd) != 0) return;
    s.path = p;
    g_spares.push_back(std::move(s));
}

void ShareWriterPool::Prestart(const ShareLogin& login, int count, const std::string& helperPath) {
    const std::string p = helperPath.empty() ? DefaultHelperPath() : helperPath;
    const Options defaults;
    const std::string key = helloKey(login, defaults.stallMs);
    if (key.empty() || !Available(p)) return;
    std::string out;
    if (!encodeHello(login, defaults.stallMs, out)) return;
    std::lock_guard<std::mutex> lk(g_spareMutex);
    pruneSpares(p);
    // Spares given another share go; those not given one yet take this.
    int have = 0;
    for (auto it = g_spares.begin(); it != g_spares.end();) {
        if (it->greeted.empty() && have < count && sendAll(it->fd, out)) {
            it->greeted = key;
            it->at = rb::Clock::programMs();
        }
        if (it->greeted != key || have >= count) {
            endSpare(*it);
            it = g_spares.erase(it);
            continue;
        }
        ++have;
        ++it;
    }
    for (; have < count; ++have) {
        Spare s;
        if (launch(p, s.pid, s.fd) != 0) return;
        s.path = p;
        if (!sendAll(s.fd, out)) {
            endSpare(s);
            return;
        }
        s.greeted = key;
        s.at = rb::Clock::programMs();
        g_spares.push_back(std::move(s));
    }
}

void ShareWriterPool::EndSpares() {
    std::lock_guard<std::mutex> lk(g_spareMutex);
    for (auto& s : g_spares) endSpare(s);
    g_spares.clear();
}

uint64_t ShareWriterPool::ClockStarts() { return g_clockStarts.load(); }
uint64_t ShareWriterPool::Rounds() { return g_rounds.load(); }

bool ShareWriterPool::SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

std::vector<pid_t> ShareWriterPool::ConnectedHelperPids() {
    std::lock_guard<std::mutex> lk(g_connectedMutex);
    return g_connected;
}

ShareWriterPool::ShareWriterPool(ShareLogin login, Options options) : s_(std::make_shared<State>()) {
    s_->login = std::move(login);
    s_->options = std::move(options);
    if (s_->options.helpers < 1) s_->options.helpers = 1;
    s_->helperPath = s_->options.helperPath.empty() ? DefaultHelperPath() : s_->options.helperPath;
}

ShareWriterPool::~ShareWriterPool() {
    Shutdown();
    wipe(s_->login.password);
}

int ShareWriterPool::Open() {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        if (s_->open) return 0;
        if (s_->stopping) return ECANCELED;
    }
    if (!Available(s_->helperPath)) return ENOENT;
    if (::pipe2(s_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->open = true;
    }
    s_->thread = std::thread([s = s_] { s->run(); });
    std::unique_lock<std::mutex> lk(s_->m);
    s_->changed.wait(lk, [&] { return s_->connected > 0 || s_->stopped || s_->stopping || s_->failedStarts > 0; });
    if (s_->connected > 0 && !s_->stopping) return 0;
    const int err = s_->stopping ? ECANCELED : s_->connectError ? s_->connectError : EIO;
    lk.unlock();
    Shutdown();
    return err;
}

uint64_t ShareWriterPool::Submit(ShareWriteJob job) { return s_->submit(std::move(job), false); }

uint64_t ShareWriterPool::Tidy(const std::string& folder, std::function<void(const ShareWriteResult&)> done) {
    ShareWriteJob j;
    j.dest = folder;
    j.done = std::move(done);
    return s_->submit(std::move(j), true);
}

uint64_t ShareWriterPool::MakeFolder(const std::string& folder, std::function<void(const ShareCallResult&)> done) {
    return s_->submitCall(Kind::MakeFolder, folder, std::move(done));
}

uint64_t ShareWriterPool::Stat(const std::string& path, std::function<void(const ShareCallResult&)> done) {
    return s_->submitCall(Kind::Stat, path, std::move(done));
}

uint64_t ShareWriterPool::List(const std::string& folder, std::function<void(const ShareCallResult&)> done) {
    return s_->submitCall(Kind::List, folder, std::move(done));
}

uint64_t ShareWriterPool::State::submitCall(Kind kind, const std::string& path,
                                            std::function<void(const ShareCallResult&)> done) {
    Pending p;
    p.kind = kind;
    p.job.dest = path;
    p.call = std::move(done);
    std::unique_lock<std::mutex> lk(m);
    p.id = nextId++;
    return enqueue(std::move(p), calls, lk);
}

uint64_t ShareWriterPool::State::enqueue(Pending p, std::deque<Pending>& q, std::unique_lock<std::mutex>& lk) {
    const uint64_t id = p.id;
    if (!open || stopping) {
        const bool ended = stopping;
        lk.unlock();
        p.answer(ended ? resultOf(ShareWriteOutcome::Cancelled, ECANCELED)
                       : resultOf(ShareWriteOutcome::Unavailable, ENOENT));
        return id;
    }
    q.push_back(std::move(p));
    lk.unlock();
    poke();
    return id;
}

uint64_t ShareWriterPool::State::submit(ShareWriteJob job, bool tidy) {
    Pending p;
    p.kind = tidy ? Kind::Tidy : Kind::File;
    p.done = std::move(job.done);
    p.job = std::move(job);
    std::unique_lock<std::mutex> lk(m);
    p.id = nextId++;
    const uint64_t id = p.id;
    const std::size_t ranges = static_cast<std::size_t>(options.helpers);
    if (!tidy && open && !stopping && ranges > 1 && p.job.size >= kSplitAt &&
        sw::ValidSharePath(p.job.dest)) {
        auto sp = std::make_shared<Split>();
        sp->id = id;
        sp->done = std::move(p.done);
        sp->job = std::move(p.job);
        const std::string& dest = sp->job.dest;
        sp->temp = sw::TemporaryName(dest.substr(dest.rfind('/') + 1), std::random_device{}() * 0x9E3779B97F4A7C15ull ^
                                                                            std::random_device{}());
        sp->left = ranges;
        sp->progress.assign(ranges, 0);
        // Whole MiB per range: the writes of each stay aligned.
        const uint64_t step = ((sp->job.size + ranges - 1) / ranges + 0xFFFFF) & ~uint64_t(0xFFFFF);
        for (std::size_t i = 0; i < ranges; ++i) {
            Pending r = part(sp, sw::Part::Range);
            r.id = nextId++;
            r.index = i;
            r.offset = std::min<uint64_t>(i * step, sp->job.size);
            r.length = std::min<uint64_t>(step, sp->job.size - r.offset);
            sp->ids.push_back(r.id);
            queue.push_back(std::move(r));
        }
        splits[id] = sp;
        lk.unlock();
        poke();
        return id;
    }
    return enqueue(std::move(p), queue, lk);
}

void ShareWriterPool::Cancel(uint64_t id) {
    std::unique_lock<std::mutex> lk(s_->m);
    for (auto* q : {&s_->queue, &s_->calls}) {
        auto it = std::find_if(q->begin(), q->end(), [&](const Pending& p) { return p.id == id; });
        if (it == q->end()) continue;
        Pending p = std::move(*it);
        q->erase(it);
        lk.unlock();
        p.answer(resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
        return;
    }
    if (auto sp = s_->splits.find(id); sp != s_->splits.end())
        s_->cancels.insert(s_->cancels.end(), sp->second->ids.begin(), sp->second->ids.end());
    else
        s_->cancels.push_back(id);
    lk.unlock();
    s_->poke();
}

Pending ShareWriterPool::State::part(const std::shared_ptr<Split>& sp, sw::Part what) {
    Pending r;
    r.job.source = sp->job.source;
    r.job.dest = sp->job.dest;
    r.job.size = sp->job.size;
    r.job.mtime = sp->job.mtime;
    r.job.ctime = sp->job.ctime;
    // The source's identity: a range read from another file under the name
    // is not written.
    r.job.dev = sp->job.dev;
    r.job.ino = sp->job.ino;
    if (what == sw::Part::Commit) {
        r.job.avoid = sp->job.avoid;
        r.job.reportFileId = sp->job.reportFileId;
    }
    r.part = what;
    r.temp = sp->temp;
    r.split = sp;
    return r;
}

// Answers the callers: a part of a split file moves its split on instead.
void ShareWriterPool::State::deliver(std::vector<std::pair<Pending, ShareWriteResult>>& results) {
    for (auto& [p, r] : results) {
        if (!p.split) {
            p.answer(r);
            continue;
        }
        const std::shared_ptr<Split> sp = p.split;
        std::optional<ShareWriteResult> answer;
        if (p.part == sw::Part::Range) {
            if (r.outcome != ShareWriteOutcome::Done && sp->failure.outcome == ShareWriteOutcome::Done)
                sp->failure = r;
            if (--sp->left > 0) continue;
            std::lock_guard<std::mutex> lk(m);
            if (sp->failure.outcome == ShareWriteOutcome::Done && !stopping) {
                Pending c = part(sp, sw::Part::Commit);
                c.id = nextId++;
                sp->ids.push_back(c.id);
                queue.push_front(std::move(c));
                continue;
            }
            if (!stopping) {
                Pending d = part(sp, sw::Part::Drop);
                d.id = nextId++;
                queue.push_front(std::move(d));
            }
            answer = sp->failure.outcome == ShareWriteOutcome::Done
                         ? resultOf(ShareWriteOutcome::Cancelled, ECANCELED)
                         : sp->failure;
            answer->bytes = 0;
        } else if (p.part == sw::Part::Commit) {
            answer = r;
        }
        if (!answer) continue;
        {
            std::lock_guard<std::mutex> lk(m);
            splits.erase(sp->id);
        }
        if (sp->done) sp->done(*answer);
    }
}

void ShareWriterPool::Shutdown() {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->stopping = true;
    }
    if (s_->wake[1] >= 0) s_->poke();
    if (s_->thread.joinable()) s_->thread.join();
    // (Under the lock: Abort may poke from another thread meanwhile.)
    std::lock_guard<std::mutex> lk(s_->m);
    for (int& fd : s_->wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ShareWriterPool::Abort() {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->stopping = true;
    if (s_->open && s_->wake[1] >= 0) s_->poke();
    s_->changed.notify_all();
}

std::vector<pid_t> ShareWriterPool::HelperPids() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->pids;
}

bool ShareWriterPool::State::spawn() {
    // A helper that cannot even start counts as one that did not connect.
    auto failed = [this](int err) {
        std::lock_guard<std::mutex> lk(m);
        ++failedStarts;
        connectError = err ? err : EIO;
        return false;
    };
    std::string out;
    const bool encoded = encodeHello(login, options.stallMs, out);
    pid_t pid = -1;
    int fd = -1;
    {
        // A helper started ahead of the pool, when there is one: first one
        // given this share already (it connected meanwhile), else one that
        // waits for its Hello (when that cannot be sent, it is ended and
        // one started here).
        std::lock_guard<std::mutex> lk(g_spareMutex);
        pruneSpares(helperPath);
        const std::string key = helloKey(login, options.stallMs);
        auto it = std::find_if(g_spares.begin(), g_spares.end(),
                               [&](const Spare& s) { return !key.empty() && s.greeted == key; });
        if (it == g_spares.end())
            it = std::find_if(g_spares.begin(), g_spares.end(), [](const Spare& s) { return s.greeted.empty(); });
        if (it != g_spares.end()) {
            Spare taken = std::move(*it);
            g_spares.erase(it);
            pid = taken.pid;
            fd = taken.fd;
            if (taken.greeted.empty() && (!encoded || !sendAll(fd, out))) {
                endSpare(taken);
                pid = -1;
            }
        }
    }
    bool ok = pid > 0;
    if (!ok) {
        if (const int rc = launch(helperPath, pid, fd)) {
            wipe(out);
            return failed(rc);
        }
        ok = encoded && sendAll(fd, out);
    }
    wipe(out);
    auto h = std::make_unique<Helper>();
    h->pid = pid;
    h->fd = fd;
    h->restartClock(rb::StallClockMs());
    {
        std::lock_guard<std::mutex> lk(m);
        pids.push_back(pid);
    }
    helpers.push_back(std::move(h));
    if (!ok) {
        end(*helpers.back());
        return failed(EIO);
    }
    return true;
}

// Ends the helper: killed by its pid, reaped, its socket closed.
void ShareWriterPool::State::end(Helper& h) {
    if (h.pid > 0) {
        ::kill(h.pid, SIGKILL);
        while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (h.connected) {
            std::lock_guard<std::mutex> lk(g_connectedMutex);
            g_connected.erase(std::remove(g_connected.begin(), g_connected.end(), h.pid), g_connected.end());
        }
        std::lock_guard<std::mutex> lk(m);
        pids.erase(std::remove(pids.begin(), pids.end(), h.pid), pids.end());
        if (h.connected) --connected;
        h.pid = -1;
    }
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
}

// The helper's job in hand ends with this result.
void ShareWriterPool::State::finish(Helper& h, std::vector<std::pair<Pending, ShareWriteResult>>& out,
                                    ShareWriteOutcome o, int err, uint64_t bytes) {
    if (h.jobs.empty()) return;
    out.emplace_back(std::move(h.jobs.front()), resultOf(o, err, bytes));
    h.jobs.pop_front();
}

// The jobs a helper that ends had not started go back to the head of the
// queue, in their order.
void ShareWriterPool::State::requeueWaiting(Helper& h) {
    std::lock_guard<std::mutex> lk(m);
    while (!h.jobs.empty()) {
        h.jobs.back().cancelSent = false;
        queue.push_front(std::move(h.jobs.back()));
        h.jobs.pop_back();
    }
}

void ShareWriterPool::State::run() {
    std::vector<std::pair<Pending, ShareWriteResult>> results;
    std::vector<std::pair<std::function<void(uint64_t)>*, uint64_t>> progress;
    // One helper to open with; more start while jobs wait.
    spawn();
    for (;;) {
        g_rounds.fetch_add(1);
        results.clear();
        bool stop;
        std::vector<uint64_t> cancelNow;
        {
            std::lock_guard<std::mutex> lk(m);
            stop = stopping;
            cancelNow.swap(cancels);
        }
        if (stop) break;

        // Cancels: a part still queued ends here, a running job is told.
        {
            std::lock_guard<std::mutex> lk(m);
            for (auto* q : {&queue, &calls})
                for (auto it = q->begin(); it != q->end();) {
                    if (std::find(cancelNow.begin(), cancelNow.end(), it->id) != cancelNow.end()) {
                        results.emplace_back(std::move(*it),
                                             resultOf(ShareWriteOutcome::Cancelled, ECANCELED));
                        it = q->erase(it);
                    } else {
                        ++it;
                    }
                }
        }
        for (uint64_t id : cancelNow)
            for (auto& h : helpers)
                for (auto& p : h->jobs)
                    if (p.id == id && !p.cancelSent && h->fd >= 0) {
                        sw::Record c;
                        c.type = sw::Type::Cancel;
                        c.id = id;
                        std::string out;
                        sw::Encode(c, out);
                        sendAll(h->fd, out);
                        p.cancelSent = true;
                    }

        // Jobs to idle, connected helpers.
        // An idle helper takes a call before a file; a whole file may wait
        // behind another.
        for (std::size_t k = 0; k < kDepth * helpers.size(); ++k) {
            auto& h = helpers[k % helpers.size()];
            if (h->fd < 0 || !h->connected || h->jobs.size() > k / helpers.size()) continue;
            Pending p;
            {
                std::lock_guard<std::mutex> lk(m);
                if (h->jobs.empty() && !calls.empty()) {
                    p = std::move(calls.front());
                    calls.pop_front();
                } else {
                    if (queue.empty()) continue;
                    // A file waits behind another only while no call waits
                    // (the call takes the helper that frees first).
                    if (!h->jobs.empty() && (!calls.empty() || !h->jobs.back().mayWait() || !queue.front().mayWait()))
                        continue;
                    p = std::move(queue.front());
                    queue.pop_front();
                }
            }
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
            for (uint64_t a : p.job.avoid) {
                if (!r.avoid.empty()) r.avoid.push_back(',');
                r.avoid += std::to_string(a);
            }
            std::string out;
            if (!sw::Encode(r, out)) {
                results.emplace_back(std::move(p), resultOf(ShareWriteOutcome::Failed, ENAMETOOLONG));
                continue;
            }
            if (h->jobs.empty()) h->restartClock(rb::StallClockMs());  // its clock starts with its work
            h->jobs.push_back(std::move(p));
            if (!sendAll(h->fd, out)) {
                finish(*h, results, ShareWriteOutcome::HelperLost, EIO, 0);
                requeueWaiting(*h);
                end(*h);
            }
        }

        // Helpers that ended are dropped; new ones start while more jobs wait
        // than helpers are coming up, up to the pool's size.
        helpers.erase(std::remove_if(helpers.begin(), helpers.end(), [](const auto& h) { return h->fd < 0; }),
                      helpers.end());
        {
            std::unique_lock<std::mutex> lk(m);
            const bool waiting = this->waiting() > 0;
            const int alive = static_cast<int>(helpers.size());
            const int connecting = static_cast<int>(
                std::count_if(helpers.begin(), helpers.end(), [](const auto& h) { return !h->connected; }));
            const bool anyConnecting = connecting > 0;
            if (waiting && connectStalled && !anyConnecting) {
                connectStalled = false;
                std::deque<Pending> left;
                left.swap(queue);
                for (auto& c : calls) left.push_back(std::move(c));
                calls.clear();
                lk.unlock();
                for (auto& p : left)
                    results.emplace_back(std::move(p), resultOf(ShareWriteOutcome::Failed, ETIMEDOUT));
            } else if (waiting && alive < options.helpers && failedStarts < options.helpers) {
                const int more = std::min<int>(options.helpers - alive,
                                               static_cast<int>(std::min<std::size_t>(this->waiting(), 64)) - connecting);
                lk.unlock();
                for (int i = 0; i < more; ++i)
                    if (!spawn()) break;
            } else if (waiting && alive == 0 && !anyConnecting && failedStarts >= options.helpers) {
                // The share cannot be reached: what waits fails with its error.
                // Only what waits now: work that comes later tries helpers
                // anew, so a share that is back (a stall that ended, a
                // server restarted) is written to again, never refused for
                // good by a pool that once could not reach it.
                std::deque<Pending> left;
                left.swap(queue);
                for (auto& c : calls) left.push_back(std::move(c));
                calls.clear();
                const int err = connectError ? connectError : EIO;
                failedStarts = 0;
                lk.unlock();
                for (auto& p : left)
                    results.emplace_back(std::move(p), resultOf(ShareWriteOutcome::Failed, err));
            }
        }

        // Wait for what the helpers say, a poke, or the next stall check.
        std::vector<pollfd> fds;
        fds.push_back({wake[0], POLLIN, 0});
        for (auto& h : helpers) fds.push_back({h->fd, POLLIN, 0});
        if (results.empty()) {
            const int timeout = static_cast<int>(std::clamp<int64_t>(rb::Clock::realMs(options.stallMs / 4), 1, 100));
            ::poll(fds.data(), fds.size(), timeout);
        }
        if (fds[0].revents & POLLIN) {
            char buf[256];
            while (::read(wake[0], buf, sizeof buf) > 0) {
            }
        }
        progress.clear();
        for (std::size_t i = 1; i < fds.size(); ++i) {
            Helper& h = *helpers[i - 1];
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // What it said counts when it is read, never earlier: a time
            // taken before the read would date an answer back past the
            // moments the clock moved while it came.
            const double at = rb::StallClockMs();
            bool gone = n <= 0;
            if (!gone) {
                h.reader.Feed(buf, static_cast<std::size_t>(n));
                sw::Record r;
                sw::Reader::Status st;
                while ((st = h.reader.Next(r)) == sw::Reader::Status::Got) {
                    if (r.type == sw::Type::Ready && !h.connected) {
                        h.restartClock(at);
                        if (r.version != sw::kVersion) {
                            // A helper of another build: none of them will do.
                            std::lock_guard<std::mutex> lk(m);
                            connectError = EPROTO;
                            st = sw::Reader::Status::Bad;
                            break;
                        }
                        if (r.error == 0) {
                            h.connected = true;
                            {
                                std::lock_guard<std::mutex> lk(g_connectedMutex);
                                g_connected.push_back(h.pid);
                            }
                            std::lock_guard<std::mutex> lk(m);
                            ++connected;
                            ++everConnected;
                            failedStarts = 0;
                        } else {
                            std::lock_guard<std::mutex> lk(m);
                            connectError = r.error;
                        }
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
                            f.got.entries.push_back(std::move(se));
                        }
                        if (!r.entries.empty()) h.restartClock(at);
                    } else if (r.type == sw::Type::Result && !h.jobs.empty() && h.jobs.front().id == r.id) {
                        Pending& f = h.jobs.front();
                        ShareWriteOutcome o = outcomeOf(r.outcome);
                        int err = r.error;
                        if (f.isCall()) {
                            f.got.exists = r.exists;
                            f.got.folder = r.folder;
                            f.got.size = r.size;
                            f.got.mtime.tv_sec = static_cast<time_t>(r.mtimeSec);
                            f.got.mtime.tv_nsec = static_cast<long>(std::min<uint32_t>(r.mtimeNsec, 999999999));
                            // A listing is whole only with every entry the
                            // helper counted.
                            if (f.kind == Kind::List && o == ShareWriteOutcome::Done &&
                                r.bytes != f.got.entries.size()) {
                                o = ShareWriteOutcome::Failed;
                                err = EIO;
                            }
                        }
                        finish(h, results, o, err, r.bytes);
                        h.restartClock(at);  // the next job, if it holds one, begins now
                        results.back().second.fileId = r.fileId;
                        results.back().second.otherName = std::move(r.name);
                    } else {
                        st = sw::Reader::Status::Bad;  // not what this helper was asked
                        break;
                    }
                }
                gone = st == sw::Reader::Status::Bad;
            }
            if (gone) {
                if (!h.connected) {
                    std::lock_guard<std::mutex> lk(m);
                    ++failedStarts;
                    if (!connectError) connectError = EIO;
                }
                // Its socket closed or it spoke out of turn: the helper is
                // lost, which says nothing of the share.
                finish(h, results, ShareWriteOutcome::HelperLost, EIO, 0);
                requeueWaiting(h);
                end(h);
            }
        }
        // The stall rule (Helper::stallFrom): a helper whose work made no
        // progress for the bound is killed; its job fails with ETIMEDOUT.
        const double late = rb::StallClockMs();
        for (auto& h : helpers) {
            if (h->fd < 0 || (h->connected && h->jobs.empty())) continue;
            if (late - h->stallFrom < static_cast<double>(options.stallMs)) continue;
            if (!h->connected) {
                std::lock_guard<std::mutex> lk(m);
                ++failedStarts;
                connectError = ETIMEDOUT;
                connectStalled = true;
            }
            finish(*h, results, ShareWriteOutcome::Stalled, ETIMEDOUT, 0);
            requeueWaiting(*h);
            end(*h);
        }
        changed.notify_all();
        deliver(results);
    }

    // Shutdown: every helper ends at once; what was not done is cancelled.
    results.clear();
    for (auto& h : helpers) {
        while (!h->jobs.empty()) finish(*h, results, ShareWriteOutcome::Cancelled, ECANCELED, 0);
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
    deliver(results);
}

}  // namespace backup
