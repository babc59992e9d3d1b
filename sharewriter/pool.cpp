// The share writer's pool: what its callers ask of it. The pool's thread
// and its rules are in the files pool_state.h names.
#include "sharewriter/helper_process.h"
#include "sharewriter/pool_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace backup {

using namespace sharepool;

namespace sharepool {

// Read by ShareWriterPool::ClockStarts and Rounds; atomic so any thread may read them without the
// pool's lock.
std::atomic<uint64_t> g_clockStarts{0};
std::atomic<uint64_t> g_rounds{0};

namespace {
// Guards g_connected, the process-wide list of helper pids noted as connected, across every pool.
std::mutex g_connectedMutex;
std::vector<pid_t> g_connected;
}  // namespace

void NoteConnected(pid_t pid) {
    std::lock_guard<std::mutex> lk(g_connectedMutex);
    g_connected.push_back(pid);
}

void NoteEnded(pid_t pid) {
    std::lock_guard<std::mutex> lk(g_connectedMutex);
    // Removes every entry of pid; a pid never noted leaves the list as it was.
    g_connected.erase(std::remove(g_connected.begin(), g_connected.end(), pid), g_connected.end());
}

ShareWriteResult resultOf(ShareWriteOutcome outcome, int error, uint64_t bytes) {
    ShareWriteResult r;
    r.outcome = outcome;
    r.error = error;
    r.bytes = bytes;
    return r;
}

// ETIMEDOUT reads as a stall; any other cause as a failure carrying that cause.
ShareWriteResult lostResult(int cause) {
    return cause == ETIMEDOUT ? resultOf(ShareWriteOutcome::Stalled, ETIMEDOUT)
                              : resultOf(ShareWriteOutcome::Failed, cause);
}

// Every kind without a record of its own (file writes) goes out as a Job.
sw::Type recordFor(Kind k) {
    switch (k) {
    case Kind::Tidy: return sw::Type::Tidy;
    case Kind::MakeFolder: return sw::Type::MakeFolder;
    case Kind::Stat: return sw::Type::Stat;
    case Kind::List: return sw::Type::List;
    case Kind::Restore: return sw::Type::Restore;
    default: return sw::Type::Job;
    }
}

// A call with no callback is dropped. Entries are cleared unless the outcome is Done, so a failed
// List hands back no partial listing.
void Pending::answer(const ShareWriteResult& r) {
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

}  // namespace sharepool

// Errors that mean the connection to the server is lost, ETIMEDOUT included, as opposed to an
// error of one request.
bool ShareConnectionBroken(int err) {
    switch (err) {
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case ENETRESET:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ESHUTDOWN:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Tries the PELLORA_SMBWRITER variable, then the helper beside the executable, then a sibling bin
// folder. If /proc/self/exe cannot be read it returns the bare name. The bin path is returned
// without checking that it exists.
std::string ShareWriterPool::DefaultHelperPath() {
    if (const char* p = std::getenv("PELLORA_SMBWRITER"); p && *p) return p;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return sharehelper::kHelperName;
    const auto dir = exe.parent_path();
    if (std::filesystem::exists(dir / sharehelper::kHelperName, ec)) return (dir / sharehelper::kHelperName).string();
    // A test or benchmark program beside the build's bin folder.
    return (dir.parent_path() / "bin" / sharehelper::kHelperName).string();
}

bool ShareWriterPool::Available(const std::string& helperPath) {
    const std::string p = helperPath.empty() ? DefaultHelperPath() : helperPath;
    return ::access(p.c_str(), X_OK) == 0;
}

// Ceiling divisions clamped to [1, most]: 10 files at 4 per helper give 3, bytes with
// bytesPerHelper 0 give 0, so 3 helpers if most is at least 3. filesPerHelper of 0 or less means
// one helper per file. No work still gives 1.
int ShareWriterPool::HelpersFor(uint64_t files, uint64_t bytes, int most, int filesPerHelper,
                                uint64_t bytesPerHelper) {
    most = std::max(most, 1);
    const uint64_t byFiles = filesPerHelper > 0 ? (files + static_cast<uint64_t>(filesPerHelper) - 1) /
                                                      static_cast<uint64_t>(filesPerHelper)
                                                : files;
    const uint64_t byBytes = bytesPerHelper > 0 ? (bytes + bytesPerHelper - 1) / bytesPerHelper : 0;
    return static_cast<int>(std::clamp<uint64_t>(std::max(byFiles, byBytes), 1, static_cast<uint64_t>(most)));
}

// Takes the larger of what was submitted and what Expect announced, so helpers can start before
// the files arrive.
int ShareWriterPool::State::helpersWanted() const {
    return HelpersFor(std::max(submittedFiles, expectedFiles), std::max(submittedBytes, expectedBytes),
                      options.helpers, options.filesPerHelper, options.bytesPerHelper);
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

// At least one helper. The ahead helpers are moved out of the options so the state alone holds
// them.
ShareWriterPool::ShareWriterPool(ShareLogin login, Options options) : s_(std::make_shared<State>()) {
    s_->login = std::move(login);
    s_->options = std::move(options);
    if (s_->options.helpers < 1) s_->options.helpers = 1;
    s_->helperPath = s_->options.helperPath.empty() ? DefaultHelperPath() : s_->options.helperPath;
    s_->ahead = std::move(s_->options.ahead);
}

// Shutdown joins the thread before the password is wiped, so the thread never reads a wiped login.
ShareWriterPool::~ShareWriterPool() {
    Shutdown();
    sharehelper::Wipe(s_->login.password);
}

// A second Open returns 0 at once; after Shutdown or Abort it returns ECANCELED.
int ShareWriterPool::Open() {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        if (s_->open) return 0;
        if (s_->stopping) return ECANCELED;
    }
    if (!Available(s_->helperPath)) return ENOENT;
    // When the pipe fails, open stays false and no thread starts.
    if (::pipe2(s_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    {
        std::lock_guard<std::mutex> lk(s_->m);
        // Set before the thread starts, so work submitted from now on is queued rather than
        // answered Unavailable.
        s_->open = true;
    }
    // The thread holds the shared state, which therefore lives as long as the thread runs.
    s_->thread = std::thread([s = s_] { s->run(); });
    std::unique_lock<std::mutex> lk(s_->m);
    // Blocks until the thread reports its first connection or any way of failing.
    s_->changed.wait(lk, [&] {
        return s_->connected > 0 || s_->stopped || s_->stopping || s_->failedStarts > 0 || s_->gone;
    });
    if (s_->connected > 0 && !s_->stopping && !s_->gone) return 0;
    // Precedence: ECANCELED while stopping, then the loss cause, then the connect error, else EIO.
    // Shutdown then joins the thread and closes the pipe.
    const int err = s_->stopping ? ECANCELED : s_->gone ? s_->gone : s_->connectError ? s_->connectError : EIO;
    lk.unlock();
    Shutdown();
    return err;
}

uint64_t ShareWriterPool::Submit(ShareWriteJob job) { return s_->submit(std::move(job), false); }

// Counts add up even before Open, so they shape helpersWanted once the pool runs.
void ShareWriterPool::Expect(uint64_t files, uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->expectedFiles += files;
        s_->expectedBytes += bytes;
        if (!s_->open || s_->stopping) return;
    }
    // Helpers start for it in the next round, while work waits.
    s_->poke();
}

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

// Returns the id either way. A closed, stopping or lost pool answers at once: Cancelled, the loss
// cause, or Unavailable (ENOENT) before Open.
uint64_t ShareWriterPool::State::enqueue(Pending p, std::deque<Pending>& q, std::unique_lock<std::mutex>& lk) {
    const uint64_t id = p.id;
    if (!open || stopping || gone) {
        const ShareWriteResult r = stopping ? resultOf(ShareWriteOutcome::Cancelled, ECANCELED)
                                   : gone   ? lostResult(gone)
                                            : resultOf(ShareWriteOutcome::Unavailable, ENOENT);
        // The answer runs outside the lock, so a callback may call back into the pool without
        // deadlocking on m.
        lk.unlock();
        p.answer(r);
        return id;
    }
    // The pool's thread takes waiting files in every round, and a round
    // follows every answer: a file queued behind others that wait needs no
    // wake of its own, unless the files now want another helper started.
    const bool wake = &q != &queue || q.empty() || static_cast<int>(pids.size()) < helpersWanted();
    q.push_back(std::move(p));
    lk.unlock();
    if (wake) poke();
    return id;
}

// Work still queued is removed and answered Cancelled here. Anything else is left to the thread
// through cancels: a split job's part ids, or the id itself, which may be unknown.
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

void ShareWriterPool::Shutdown() {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->stopping = true;
    }
    // A pool never opened, or already shut down, has no pipe to poke.
    if (s_->wake[1] >= 0) s_->poke();
    // joinable makes a repeated Shutdown, such as the destructor's after a failed Open, skip the
    // join.
    if (s_->thread.joinable()) s_->thread.join();
    // (Under the lock: Abort may poke from another thread meanwhile.)
    std::lock_guard<std::mutex> lk(s_->m);
    for (int& fd : s_->wake) {
        if (fd >= 0) ::close(fd);
        // Set to -1 so a later Shutdown or Abort skips the closed pipe.
        fd = -1;
    }
}

// Unlike Shutdown it does not join. The notify ends a waiting Open, which then returns ECANCELED.
void ShareWriterPool::Abort() {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->stopping = true;
    if (s_->open && s_->wake[1] >= 0) s_->poke();
    s_->changed.notify_all();
}

// The cause the pool was lost with; 0 while it is not lost.
int ShareWriterPool::Lost() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->gone;
}

std::vector<pid_t> ShareWriterPool::HelperPids() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->pids;
}

}  // namespace backup
