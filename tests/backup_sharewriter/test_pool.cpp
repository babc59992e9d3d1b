// The share writer's pool against helpers the test speaks for: each helper
// the pool starts is a stand-in (fake/fake_helper.cpp) that hands its socket
// to the test, which reads the pool's records and answers as a helper would,
// or as a broken one does. The stall bound runs on the program's clock,
// raised here.
#include "backup/sharewriter/share_writer.h"
#include "backup/sharewriter/wire.h"
#include "rbframework/clock.h"
#include "rbframework/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace sw = backup::sharewire;
using backup::ShareWriteOutcome;
using backup::ShareWriteResult;

namespace {

bool sendRecords(int fd, const std::vector<sw::Record>& records) {
    std::string out;
    for (const auto& r : records)
        if (!sw::Encode(r, out)) return false;
    // One write: the pool reads them together.
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

// The pool's end of one helper, answered by the test.
struct Peer {
    int fd = -1;
    int relay = -1;  // the stand-in's own connection: closed, it ends
    sw::Reader reader;

    ~Peer() { close(); }
    void close() {
        for (int* f : {&fd, &relay})
            if (*f >= 0) {
                ::close(*f);
                *f = -1;
            }
    }
    bool send(const sw::Record& r) { return sendRecords(fd, {r}); }
    // The next record from the pool; false when none came within the time.
    bool next(sw::Record& out, int seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto st = reader.Next(out);
            if (st == sw::Reader::Status::Got) return true;
            if (st == sw::Reader::Status::Bad) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            reader.Feed(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads the Hello and answers Ready.
    void handshake(uint32_t version = sw::kVersion) {
        sw::Record hello;
        ASSERT_TRUE(next(hello));
        ASSERT_EQ(hello.type, sw::Type::Hello);
        sw::Record ready;
        ready.type = sw::Type::Ready;
        ready.version = version;
        ASSERT_TRUE(send(ready));
    }
    sw::Record job() {
        sw::Record r;
        EXPECT_TRUE(next(r));
        EXPECT_EQ(r.type, sw::Type::Job);
        return r;
    }
    // The next record, of a call on folders.
    sw::Record call(sw::Type type) {
        sw::Record r;
        EXPECT_TRUE(next(r));
        EXPECT_EQ(r.type, type);
        return r;
    }
    void entries(const sw::Record& call, std::vector<sw::Entry> list) {
        sw::Record r;
        r.type = sw::Type::Entries;
        r.id = call.id;
        r.entries = std::move(list);
        EXPECT_TRUE(send(r));
    }
    // A call's Result: bytes is a listing's count.
    void answerCall(const sw::Record& call, sw::Outcome o, int error, bool exists, bool folder, uint64_t bytes = 0,
                    uint64_t size = 0) {
        sw::Record r;
        r.type = sw::Type::Result;
        r.id = call.id;
        r.outcome = o;
        r.error = error;
        r.exists = exists;
        r.folder = folder;
        r.bytes = bytes;
        r.size = size;
        r.mtimeSec = 1700000000;
        r.mtimeNsec = 42;
        EXPECT_TRUE(send(r));
    }
    void answer(const sw::Record& job, sw::Outcome o, int error = 0) {
        sw::Record r;
        r.type = sw::Type::Result;
        r.id = job.id;
        r.outcome = o;
        r.error = error;
        r.bytes = o == sw::Outcome::Done ? (job.part == sw::Part::Range ? job.length : job.size) : 0;
        EXPECT_TRUE(send(r));
    }
};

// Where the pool's helpers come from: the stand-in under a path of this
// test's own, and the socket it hands its end to.
class Fakes {
public:
    Fakes() {
        static std::atomic<int> n{0};
        dir_ = fs::temp_directory_path() / ("swpool-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::create_symlink(PELLORA_FAKE_SMBWRITER, dir_ / "helper");
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = (dir_ / "helper.sock").string();
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 16), 0);
    }
    ~Fakes() {
        ::close(listen_);
        fs::remove_all(dir_);
    }
    std::string path() const { return (dir_ / "helper").string(); }

    // The next helper the pool started; null when none came within the time.
    std::unique_ptr<Peer> accept(int seconds = 30) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, seconds * 1000) <= 0) return nullptr;
        auto peer = std::make_unique<Peer>();
        peer->relay = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer->relay < 0) return nullptr;
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (::recvmsg(peer->relay, &m, MSG_CMSG_CLOEXEC) != 1) return nullptr;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        if (!c || c->cmsg_type != SCM_RIGHTS) return nullptr;
        std::memcpy(&peer->fd, CMSG_DATA(c), sizeof(int));
        return peer;
    }

private:
    fs::path dir_;
    int listen_ = -1;
};

struct Results {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, ShareWriteResult> byName;

    std::function<void(const ShareWriteResult&)> sink(const std::string& name) {
        return [this, name](const ShareWriteResult& r) {
            std::lock_guard<std::mutex> lk(m);
            byName[name] = r;
            cv.notify_all();
        };
    }
    bool waitFor(const std::string& name, int seconds = 30) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return byName.count(name) > 0; });
    }
    bool has(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        return byName.count(name) > 0;
    }
    ShareWriteResult get(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        return byName[name];
    }
};

// The answers to calls on folders, by name.
struct CallResults {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, backup::ShareCallResult> byName;

    std::function<void(const backup::ShareCallResult&)> sink(const std::string& name) {
        return [this, name](const backup::ShareCallResult& r) {
            std::lock_guard<std::mutex> lk(m);
            byName[name] = r;
            cv.notify_all();
        };
    }
    bool waitFor(const std::string& name, int seconds = 30) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return byName.count(name) > 0; });
    }
    backup::ShareCallResult get(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        return byName[name];
    }
};

backup::ShareWriteJob job(const std::string& dest, uint64_t size, std::function<void(const ShareWriteResult&)> done) {
    backup::ShareWriteJob j;
    j.source = "/nonexistent/" + dest;  // the test's helpers read nothing
    j.dest = dest;
    j.size = size;
    j.done = std::move(done);
    return j;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SharePool : public ::testing::Test {
protected:
    // Stalls on a clock the test moves: a busy machine never makes a
    // helper look stalled.
    void SetUp() override {
        speed_ = rb::Clock::speed();
        rb::HoldStallClock();
    }
    void TearDown() override {
        rb::ReleaseStallClock();
        rb::Clock::setSpeed(speed_);
    }

    std::unique_ptr<backup::ShareWriterPool> pool(int helpers, int64_t stallMs = 60000) {
        backup::ShareWriterPool::Options o;
        o.helpers = helpers;
        o.stallMs = stallMs;
        o.helperPath = fakes_.path();
        return std::make_unique<backup::ShareWriterPool>(backup::ShareLogin{"10.0.0.2", 0, "NAS_Public", "", "", ""},
                                                         o);
    }
    // Opens the pool with its first helper connected; that helper.
    std::unique_ptr<Peer> open(backup::ShareWriterPool& p) {
        auto opened = std::async(std::launch::async, [&] { return p.Open(); });
        auto peer = fakes_.accept();
        EXPECT_TRUE(peer);
        if (!peer) return nullptr;
        peer->handshake();
        EXPECT_EQ(opened.get(), 0);
        return peer;
    }

    Fakes fakes_;
    double speed_ = 1;
};

constexpr uint64_t kLarge = uint64_t(64) << 20;  // written in ranges

}  // namespace

TEST_F(SharePool, OpensWithOneHelperAndStartsMoreWhileJobsWait) {
    Results results;
    auto p = pool(3);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto first = fakes_.accept();
    ASSERT_TRUE(first);
    sw::Record hello;
    ASSERT_TRUE(first->next(hello));
    ASSERT_EQ(hello.type, sw::Type::Hello);
    EXPECT_EQ(hello.version, sw::kVersion);
    // A request on a slow link is the stall rule's to judge, not the library's.
    EXPECT_GT(hello.timeoutMs, 60000u);
    sw::Record ready;
    ready.type = sw::Type::Ready;
    ASSERT_TRUE(first->send(ready));
    ASSERT_EQ(opened.get(), 0);
    EXPECT_EQ(p->HelperPids().size(), 1u);

    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, results.sink(n)));
    // The first helper holds two; the third job waits, and a helper starts for it.
    const sw::Record a = first->job(), b = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record c = second->job();
    EXPECT_EQ(c.dest, "c");
    first->answer(a, sw::Outcome::Done);
    first->answer(b, sw::Outcome::Done);
    second->answer(c, sw::Outcome::Done);
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    EXPECT_LE(p->HelperPids().size(), 3u);
}

// A helper started ahead (while the mount comes up) is the one the pool
// opens with; it hears of the share only then.
TEST_F(SharePool, PoolOpensWithTheHelperStartedAhead) {
    backup::ShareWriterPool::Prestart(fakes_.path());
    auto ahead = fakes_.accept();
    ASSERT_TRUE(ahead);
    pollfd quiet{ahead->fd, POLLIN, 0};
    EXPECT_EQ(::poll(&quiet, 1, 100), 0) << "the helper heard from a pool before one opened";
    Results results;
    auto p = pool(2);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    ahead->handshake();
    ASSERT_EQ(opened.get(), 0);
    EXPECT_EQ(p->HelperPids().size(), 1u);
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = ahead->job();
    ahead->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Done);
}

// Helpers started ahead for a share are given it at once, so they connect
// while nobody waits: a pool of that share opens with one and takes the
// next as files wait, with no second Hello and no helper of its own; a pool
// of another share starts its own; a login with a password gets none (a
// waiting helper never holds one); those left end with EndSpares.
TEST_F(SharePool, HelpersStartedAheadForAShareAreConnectedWhenThePoolTakesThem) {
    backup::ShareLogin withPassword{"10.0.0.2", 0, "NAS_Public", "", "admin", "secret"};
    backup::ShareWriterPool::Prestart(withPassword, 2, fakes_.path());
    EXPECT_FALSE(fakes_.accept(1)) << "a helper was started ahead with a password";

    const backup::ShareLogin guest{"10.0.0.2", 0, "NAS_Public", "", "", ""};
    backup::ShareWriterPool::Prestart(guest, 2, fakes_.path());
    std::vector<std::unique_ptr<Peer>> ahead;
    for (int i = 0; i < 2; ++i) {
        ahead.push_back(fakes_.accept());
        ASSERT_TRUE(ahead.back());
        ahead.back()->handshake();  // its Hello came with no pool open
    }
    // Asked again for the same share, nothing more starts.
    backup::ShareWriterPool::Prestart(guest, 2, fakes_.path());
    EXPECT_FALSE(fakes_.accept(1));

    Results results;
    auto p = pool(2);
    auto opening = std::async(std::launch::async, [&] { return p->Open(); });
    if (auto own = fakes_.accept(1)) {
        ADD_FAILURE() << "the pool opened with a helper of its own";
        own->handshake();
    }
    ASSERT_EQ(opening.get(), 0);
    EXPECT_EQ(p->HelperPids().size(), 1u);
    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, results.sink(n)));
    // Three jobs for two helpers: every record either helper gets is a job.
    int got = 0;
    for (int round = 0; round < 100 && got < 3; ++round) {
        pollfd fds[2] = {{ahead[0]->fd, POLLIN, 0}, {ahead[1]->fd, POLLIN, 0}};
        if (::poll(fds, 2, 300) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // What came, and what came with it (a second record in one read).
            sw::Record r;
            for (bool more = ahead[i]->next(r, 1); more; more = ahead[i]->next(r, 0)) {
                EXPECT_EQ(r.type, sw::Type::Job) << "a helper taken from ahead heard from the pool again";
                ahead[i]->answer(r, sw::Outcome::Done);
                ++got;
            }
        }
    }
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    EXPECT_EQ(p->HelperPids().size(), 2u);
    EXPECT_FALSE(fakes_.accept(1)) << "the pool started a helper of its own";
    p->Shutdown();

    // One waits for the share again; a pool of another share starts its own.
    backup::ShareWriterPool::Prestart(guest, 1, fakes_.path());
    auto waiting = fakes_.accept();
    ASSERT_TRUE(waiting);
    waiting->handshake();
    backup::ShareWriterPool::Options o;
    o.helpers = 1;
    o.helperPath = fakes_.path();
    backup::ShareWriterPool other(backup::ShareLogin{"10.0.0.3", 0, "NAS_Public", "", "", ""}, o);
    auto opened = std::async(std::launch::async, [&] { return other.Open(); });
    auto own = fakes_.accept();
    ASSERT_TRUE(own);
    sw::Record hello;
    ASSERT_TRUE(own->next(hello));
    EXPECT_EQ(hello.server, "10.0.0.3");
    sw::Record ready;
    ready.type = sw::Type::Ready;
    ready.version = sw::kVersion;
    ASSERT_TRUE(own->send(ready));
    EXPECT_EQ(opened.get(), 0);
    other.Shutdown();

    backup::ShareWriterPool::EndSpares();
    // Its pool's end of the socket closes: the helper is gone.
    pollfd gone{waiting->fd, POLLIN, 0};
    ASSERT_EQ(::poll(&gone, 1, 30000), 1) << "the helper waiting for its share outlived EndSpares";
    char byte;
    const ssize_t n = ::recv(waiting->fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the helper's socket still open: " << n;
}

// A sanitizer build checks the helpers as it checks the program: a helper
// runs under the sanitizers' options of the program that started it (their
// suppressions, where their findings go); any other build hands it none.
TEST_F(SharePool, HelperRunsUnderTheSanitizersOptionsInASanitizerBuildOnly) {
    const char* names[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
    std::vector<std::string> set;  // the ones this test gave a value
    for (const char* n : names)
        if (!std::getenv(n)) {
            ::setenv(n, "verbosity=0", 1);
            set.push_back(n);
        }
    struct Unset {
        std::vector<std::string>& names;
        ~Unset() {
            for (const auto& n : names) ::unsetenv(n.c_str());
        }
    } unset{set};
    auto p = pool(1);
    auto helper = open(*p);
    ASSERT_TRUE(helper);
    ASSERT_EQ(p->HelperPids().size(), 1u);
    std::ifstream in("/proc/" + std::to_string(p->HelperPids()[0]) + "/environ", std::ios::binary);
    std::set<std::string> env;
    for (std::string v; std::getline(in, v, '\0');) env.insert(v);
    ASSERT_TRUE(env.count("PATH=/usr/bin:/bin"));
    for (const char* n : names) {
        const std::string entry = std::string(n) + "=" + std::getenv(n);
        EXPECT_EQ(env.count(entry), backup::ShareWriterPool::SanitizerBuild() ? 1u : 0u) << entry;
    }
}

// A helper of another build: the pool does not open, so the run goes
// through the mount, and no helper is left.
TEST_F(SharePool, HelperOfAnotherVersionKeepsThePoolShut) {
    auto p = pool(4);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto peer = fakes_.accept();
    ASSERT_TRUE(peer);
    peer->handshake(sw::kVersion + 1);
    EXPECT_EQ(opened.get(), EPROTO);
    EXPECT_TRUE(p->HelperPids().empty());
}

#ifdef PELLORA_SMBWRITER_BUILT
// And the helper refuses a pool of another version before it connects
// anywhere (port 1 of this machine would refuse it otherwise).
TEST_F(SharePool, HelperRefusesAHelloOfAnotherVersion) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child, 3);
    std::string path = PELLORA_SMBWRITER_BUILT;
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(child);
    ::close(sv[1]);
    Peer peer;
    peer.fd = sv[0];
    sw::Record hello;
    hello.type = sw::Type::Hello;
    hello.version = sw::kVersion + 1;
    hello.server = "127.0.0.1";
    hello.port = 1;
    hello.share = "NAS_Public";
    ASSERT_TRUE(peer.send(hello));
    sw::Record ready;
    ASSERT_TRUE(peer.next(ready));
    EXPECT_EQ(ready.type, sw::Type::Ready);
    EXPECT_EQ(ready.version, sw::kVersion);
    EXPECT_EQ(ready.error, EPROTO);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#endif

// The stall rule, on the stall clock the test holds (no time passes for it
// but what the test adds). Progress that grows by a step keeps a job alive
// for as long as it goes on; the same count, a count that creeps up a byte
// at a time, or one past the file's size does not, and the helper is killed
// once the bound has passed since its last step.
TEST_F(SharePool, StallCountsOnlyProgressThatGrowsByAStepWithinTheFile) {
    constexpr int64_t kStall = 60000;
    constexpr uint64_t kStep = sw::kProgressStep;
    struct Case {
        const char* what;
        uint64_t size;
        std::function<uint64_t(int)> bytesAt;  // the count reported at each tick of 10 s
    };
    const std::vector<Case> cases = {
        {"the same count", uint64_t(1) << 30, [](int) { return uint64_t(0); }},
        {"a byte more each time", uint64_t(1) << 30, [](int i) { return 1 + static_cast<uint64_t>(i); }},
        {"steps past the file's size", 2 * kStep, [](int i) { return static_cast<uint64_t>(i + 1) * kStep; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Results results;
        std::atomic<uint64_t> seen{0};
        auto p = pool(1, kStall);
        auto peer = open(*p);
        ASSERT_TRUE(peer);
        const pid_t pid = p->HelperPids().at(0);
        auto j = job("s", c.size, results.sink("s"));
        j.progress = [&](uint64_t b) { seen = b; };
        p->Submit(std::move(j));
        const sw::Record got = peer->job();
        // First it grows by a step every 50 s, for four bounds: it lives.
        sw::Record progress;
        progress.type = sw::Type::Progress;
        progress.id = got.id;
        for (int i = 0; i < 5 && c.size > kStep * 8; ++i) {
            rb::AdvanceStallClock(50000);
            progress.bytes = static_cast<uint64_t>(i + 1) * kStep;
            ASSERT_TRUE(peer->send(progress));
            for (int w = 0; w < 3000 && seen < progress.bytes; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(seen, progress.bytes);
        }
        EXPECT_FALSE(results.has("s")) << "stalled while its progress grew";
        const uint64_t base = progress.bytes;
        // Then ticks of 10 s, each with a count. A count the caller hears of
        // is waited for, so that it counts at its tick (a count the caller
        // does not hear of never starts the clock again, whenever it counts).
        for (int i = 0; i < 12 && !results.has("s"); ++i) {
            rb::AdvanceStallClock(10000);
            progress.bytes = base + c.bytesAt(i);
            ASSERT_TRUE(peer->send(progress));
            const uint64_t heard = std::min(progress.bytes, c.size);
            if (heard > seen)
                for (int w = 0; w < 3000 && seen < heard && !results.has("s"); ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(results.waitFor("s")) << "never stalled";
        EXPECT_EQ(results.get("s").outcome, ShareWriteOutcome::Stalled);
        EXPECT_EQ(results.get("s").error, ETIMEDOUT);
        for (int w = 0; w < 3000 && !processGone(pid); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(processGone(pid));
        EXPECT_LE(seen.load(), c.size) << "progress past the file's size reached the caller";
    }
}

// A helper that idled past the bound is not stalled by its next job: its
// stall clock starts when it is given work.
TEST_F(SharePool, HelperIdlePastTheBoundIsNotKilledOnItsNextJob) {
    constexpr int64_t kStall = 60000;
    Results results;
    auto p = pool(1, kStall);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    rb::AdvanceStallClock(3 * kStall);  // idle for three bounds
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = peer->job();
    // The next job reaches the same helper only after the pool looked at
    // its stall clock with the first one in hand.
    p->Submit(job("b", 10, results.sink("b")));
    sw::Record b;
    ASSERT_TRUE(peer->next(b)) << "the helper was killed on its first job after idling";
    EXPECT_EQ(b.dest, "b");
    EXPECT_FALSE(results.has("a"));
    peer->answer(a, sw::Outcome::Done);
    peer->answer(b, sw::Outcome::Done);
    for (const char* n : {"a", "b"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    // And a job that then makes no progress stalls at the bound.
    p->Submit(job("c", 10, results.sink("c")));
    peer->job();
    rb::AdvanceStallClock(kStall);
    ASSERT_TRUE(results.waitFor("c"));
    EXPECT_EQ(results.get("c").outcome, ShareWriteOutcome::Stalled);
}

// The pool starts a helper for a file that waits, never more helpers than
// files wait: one waiting file behind a busy helper starts one more.
TEST_F(SharePool, StartsNoMoreHelpersThanFilesWait) {
    Results results;
    auto p = pool(4);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = first->job();
    EXPECT_EQ(p->HelperPids().size(), 1u) << "a helper started for a file the first one took";
    p->Submit(job("b", 10, results.sink("b")));
    p->Submit(job("c", 10, results.sink("c")));
    const sw::Record b = first->job();  // it holds two; "c" waits
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record c = second->job();
    EXPECT_EQ(c.dest, "c");
    // The helpers started in the round that started the second are all there now.
    EXPECT_EQ(p->HelperPids().size(), 2u) << "more helpers started than files waited";
    first->answer(a, sw::Outcome::Done);
    first->answer(b, sw::Outcome::Done);
    second->answer(c, sw::Outcome::Done);
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(results.waitFor(n)) << n;
    EXPECT_EQ(p->HelperPids().size(), 2u);

    // A file that comes while the first helper comes up waits for it: no
    // second one starts for it.
    auto q = pool(4);
    auto opened = std::async(std::launch::async, [&] { return q->Open(); });
    auto only = fakes_.accept();
    ASSERT_TRUE(only);
    q->Submit(job("d", 10, results.sink("d")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // rounds of the pool meanwhile
    only->handshake();
    ASSERT_EQ(opened.get(), 0);
    const sw::Record d = only->job();
    EXPECT_EQ(q->HelperPids().size(), 1u) << "a helper started for a file while one came up for it";
    only->answer(d, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("d"));
}

// A helper counts as connected from its Ready until it ends: one still
// coming up is not (the net tests stop only connected helpers).
TEST_F(SharePool, AHelperIsConnectedFromItsReadyUntilItEnds) {
    auto has = [](pid_t pid) {
        const auto c = backup::ShareWriterPool::ConnectedHelperPids();
        return std::find(c.begin(), c.end(), pid) != c.end();
    };
    auto p = pool(1);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto peer = fakes_.accept();
    ASSERT_TRUE(peer);
    sw::Record hello;
    ASSERT_TRUE(peer->next(hello));
    ASSERT_EQ(p->HelperPids().size(), 1u);
    const pid_t pid = p->HelperPids().at(0);
    EXPECT_FALSE(has(pid)) << "a helper that has not said Ready counted as connected";
    sw::Record ready;
    ready.type = sw::Type::Ready;
    ASSERT_TRUE(peer->send(ready));
    ASSERT_EQ(opened.get(), 0);
    EXPECT_TRUE(has(pid));
    peer->close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p->HelperPids().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(p->HelperPids().empty()) << "the pool did not end the helper whose socket closed";
    EXPECT_FALSE(has(pid)) << "a helper that ended still counts as connected";
}

// Every part of a file written in ranges names the source the caller
// checked, so the helper checks each range's source as it checks a whole
// file's.
TEST_F(SharePool, RangesAndTheirCommitCarryTheSourcesIdentity) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    auto big = job("big.bin", kLarge, results.sink("big"));
    big.dev = 0x803;
    big.ino = 123456789;
    big.mtime = {1700000000, 5};
    p->Submit(std::move(big));
    const sw::Record r1 = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record r2 = second->job();
    for (const sw::Record* r : {&r1, &r2}) {
        EXPECT_EQ(r->part, sw::Part::Range);
        EXPECT_EQ(r->dev, 0x803u);
        EXPECT_EQ(r->ino, 123456789u);
        EXPECT_EQ(r->size, kLarge);
        EXPECT_EQ(r->mtimeSec, 1700000000);
    }
    first->answer(r1, sw::Outcome::Done);
    second->answer(r2, sw::Outcome::Done);
    sw::Record commit;
    pollfd fds[2] = {{first->fd, POLLIN, 0}, {second->fd, POLLIN, 0}};
    ASSERT_GT(::poll(fds, 2, 30000), 0);
    Peer& to = (fds[0].revents & POLLIN) ? *first : *second;
    ASSERT_TRUE(to.next(commit));
    EXPECT_EQ(commit.part, sw::Part::Commit);
    EXPECT_EQ(commit.dev, 0x803u);
    EXPECT_EQ(commit.ino, 123456789u);
    to.answer(commit, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("big"));
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Done);
}

// The helper's end of its socket is its descriptor 3 across the exec, also
// when the socket the pool made for it is descriptor 3 of the program (then
// a close-on-exec flag left on it would close it in the helper).
TEST_F(SharePool, HelpersSocketIsItsDescriptor3EvenWhenItWasTheProgramsOwn) {
    // Descriptors 0 and 3 free: the next socket pair is 0 and 3, the
    // helper's end 3.
    const int stdinCopy = ::fcntl(0, F_DUPFD_CLOEXEC, 100);
    const int threeCopy = ::fcntl(3, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(stdinCopy, 0);
    ::close(0);
    ::close(3);
    backup::ShareWriterPool::Prestart(fakes_.path());
    int probe[2];
    const bool layout = ::pipe2(probe, O_CLOEXEC) == 0;
    // Put back what was there (the test's listening socket may be 3).
    if (threeCopy >= 0) {
        ::dup3(threeCopy, 3, O_CLOEXEC);
        ::close(threeCopy);
    }
    auto ahead = fakes_.accept();
    ASSERT_TRUE(layout);
    ::close(probe[0]);
    ::close(probe[1]);
    // The pool's end is descriptor 0 now: the helper's end was 3.
    EXPECT_TRUE(probe[0] != 0 && probe[1] != 0) << "the layout this test needs was not made";
    ASSERT_TRUE(ahead) << "the helper had no descriptor 3";
    Results results;
    auto p = pool(1);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    ahead->handshake();
    ASSERT_EQ(opened.get(), 0);
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = ahead->job();
    ahead->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Done);
    p->Shutdown();
    ::dup3(stdinCopy, 0, 0);
    ::close(stdinCopy);
}

// A helper that dies (its socket closes: killed by someone else, crashed)
// fails the file it was writing as a lost helper, not as a stall nor with an
// error of the share's; the job it held behind it goes to the helper started
// in its place.
TEST_F(SharePool, HelperThatDiesLeavesNoJobUnanswered) {
    Results results;
    auto p = pool(1);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("a", 10, results.sink("a")));
    p->Submit(job("b", 10, results.sink("b")));
    first->job();
    first->job();
    first->close();
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::HelperLost);
    EXPECT_EQ(results.get("a").error, EIO);
    auto second = fakes_.accept();
    ASSERT_TRUE(second) << "no helper started for the job left waiting";
    second->handshake();
    const sw::Record b = second->job();
    EXPECT_EQ(b.dest, "b");
    second->answer(b, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("b"));
    EXPECT_EQ(results.get("b").outcome, ShareWriteOutcome::Done);
}

// A file written in ranges is put in place only when every range was
// written: one failed range drops the temporary file and fails the file.
TEST_F(SharePool, SplitFileIsNotCommittedWhenARangeFailed) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("d/big.bin", kLarge, results.sink("big")));
    const sw::Record r1 = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record r2 = second->job();
    ASSERT_EQ(r1.part, sw::Part::Range);
    ASSERT_EQ(r2.part, sw::Part::Range);
    EXPECT_EQ(r1.length + r2.length, kLarge);
    second->answer(r2, sw::Outcome::Failed, EIO);
    first->answer(r1, sw::Outcome::Done);
    // The next job, to either helper, removes the temporary file.
    sw::Record next;
    pollfd fds[2] = {{first->fd, POLLIN, 0}, {second->fd, POLLIN, 0}};
    ASSERT_GT(::poll(fds, 2, 30000), 0);
    Peer& to = (fds[0].revents & POLLIN) ? *first : *second;
    ASSERT_TRUE(to.next(next));
    EXPECT_EQ(next.part, sw::Part::Drop);
    EXPECT_EQ(next.temp, r1.temp);
    to.answer(next, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("big"));
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("big").error, EIO);
}

TEST_F(SharePool, ShutdownCancelsTheJobsInFlight) {
    Results results;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->Submit(job("a", 10, results.sink("a")));
    p->Submit(job("b", 10, results.sink("b")));
    peer->job();
    peer->job();
    p->Shutdown();
    for (const char* n : {"a", "b"}) {
        ASSERT_TRUE(results.has(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Cancelled) << n;
        EXPECT_EQ(results.get(n).error, ECANCELED) << n;
    }
}

// The last range of a file answers while the pool shuts down: the file is
// not put in place, so it is not copied.
TEST_F(SharePool, SplitFileWhoseLastRangeEndsAtShutdownIsCancelled) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    std::thread stopper;
    std::atomic<bool> oneRange{false}, stopping{false};
    auto big = job("big.bin", kLarge, results.sink("big"));
    // Each range's progress comes with its result. On the last one the
    // pool is told to shut down, and the callback returns once it is
    // shutting down (a job submitted then is cancelled at once), before
    // the pool takes that range's result in.
    big.progress = [&](uint64_t bytes) {
        if (bytes < kLarge) {
            oneRange = true;
            return;
        }
        if (stopping.exchange(true)) return;
        stopper = std::thread([&] { p->Shutdown(); });
        for (;;) {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            p->Submit(job("probe", 0, [answered](const ShareWriteResult&) { *answered = true; }));
            if (*answered) break;
            std::this_thread::yield();
        }
    };
    p->Submit(std::move(big));
    const sw::Record r1 = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record r2 = second->job();
    auto progressAndDone = [](const sw::Record& j) {
        sw::Record progress;
        progress.type = sw::Type::Progress;
        progress.id = j.id;
        progress.bytes = j.length;
        sw::Record done = progress;
        done.type = sw::Type::Result;
        done.outcome = sw::Outcome::Done;
        return std::vector<sw::Record>{progress, done};
    };
    ASSERT_TRUE(sendRecords(second->fd, progressAndDone(r2)));
    for (int i = 0; i < 3000 && !oneRange; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(oneRange);
    ASSERT_TRUE(sendRecords(first->fd, progressAndDone(r1)));
    ASSERT_TRUE(results.waitFor("big"));
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(stopping);
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Cancelled);
}

// Each call on folders reaches the helper as its own record with the path as
// given, and its answer comes back whole: what stands there, and a listing
// that came in several records, in its order.
TEST_F(SharePool, FolderCallsReachTheHelperAndAnswerWhatItSaid) {
    CallResults results;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->MakeFolder("Backup/new", results.sink("make"));
    const sw::Record make = peer->call(sw::Type::MakeFolder);
    EXPECT_EQ(make.dest, "Backup/new");
    peer->answerCall(make, sw::Outcome::Done, 0, true, true);
    ASSERT_TRUE(results.waitFor("make"));
    EXPECT_EQ(results.get("make").outcome, ShareWriteOutcome::Done);
    EXPECT_TRUE(results.get("make").exists && results.get("make").folder);

    p->MakeFolder("Backup/file", results.sink("file"));
    const sw::Record onFile = peer->call(sw::Type::MakeFolder);
    peer->answerCall(onFile, sw::Outcome::Failed, ENOTDIR, true, false);
    ASSERT_TRUE(results.waitFor("file"));
    EXPECT_EQ(results.get("file").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("file").error, ENOTDIR);

    p->Stat("", results.sink("stat"));
    const sw::Record stat = peer->call(sw::Type::Stat);
    EXPECT_EQ(stat.dest, "");
    peer->answerCall(stat, sw::Outcome::Done, 0, true, false, 0, 4097);
    ASSERT_TRUE(results.waitFor("stat"));
    const auto st = results.get("stat");
    EXPECT_EQ(st.outcome, ShareWriteOutcome::Done);
    EXPECT_TRUE(st.exists);
    EXPECT_FALSE(st.folder);
    EXPECT_EQ(st.size, 4097u);
    EXPECT_EQ(st.mtime.tv_sec, 1700000000);
    EXPECT_EQ(st.mtime.tv_nsec, 42);

    p->List("Backup", results.sink("list"));
    const sw::Record list = peer->call(sw::Type::List);
    EXPECT_EQ(list.dest, "Backup");
    peer->entries(list, {{"a.txt", false, 5, 1, 2}, {"Sub", true, 0, 3, 4}});
    peer->entries(list, {{"z", false, 0, 0, 0}});
    peer->answerCall(list, sw::Outcome::Done, 0, true, true, 3);
    ASSERT_TRUE(results.waitFor("list"));
    const auto ls = results.get("list");
    EXPECT_EQ(ls.outcome, ShareWriteOutcome::Done);
    ASSERT_EQ(ls.entries.size(), 3u);
    EXPECT_EQ(ls.entries[0].name, "a.txt");
    EXPECT_EQ(ls.entries[0].size, 5u);
    EXPECT_EQ(ls.entries[0].mtime.tv_sec, 1);
    EXPECT_EQ(ls.entries[0].mtime.tv_nsec, 2);
    EXPECT_TRUE(ls.entries[1].folder);
    EXPECT_EQ(ls.entries[2].name, "z");
}

// A listing is the folder's only when it came whole: one the helper counted
// otherwise, or whose helper ended midway, is no listing at all.
TEST_F(SharePool, ListingCutShortIsNeverTakenForTheFolders) {
    CallResults results;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->List("Backup", results.sink("miscounted"));
    const sw::Record l1 = peer->call(sw::Type::List);
    peer->entries(l1, {{"a", false, 0, 0, 0}});
    peer->answerCall(l1, sw::Outcome::Done, 0, true, true, 2);
    ASSERT_TRUE(results.waitFor("miscounted"));
    EXPECT_EQ(results.get("miscounted").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("miscounted").error, EIO);
    EXPECT_TRUE(results.get("miscounted").entries.empty());

    p->List("Backup", results.sink("cut"));
    const sw::Record l2 = peer->call(sw::Type::List);
    peer->entries(l2, {{"a", false, 0, 0, 0}});
    peer->close();
    ASSERT_TRUE(results.waitFor("cut"));
    EXPECT_EQ(results.get("cut").outcome, ShareWriteOutcome::HelperLost);
    EXPECT_EQ(results.get("cut").error, EIO);
    EXPECT_TRUE(results.get("cut").entries.empty());
}

// A call waits for no file: the helper that frees first takes it ahead of
// the files still waiting.
TEST_F(SharePool, CallGoesAheadOfTheFilesThatWait) {
    // Declared before the pool, so that they outlive what it answers.
    Results files;
    CallResults calls;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, files.sink(n)));
    const sw::Record a = peer->job(), b = peer->job();
    p->Stat("Backup", calls.sink("stat"));
    peer->answer(a, sw::Outcome::Done);
    peer->answer(b, sw::Outcome::Done);
    const sw::Record stat = peer->call(sw::Type::Stat);
    peer->answerCall(stat, sw::Outcome::Done, 0, false, false);
    ASSERT_TRUE(calls.waitFor("stat"));
    EXPECT_EQ(calls.get("stat").outcome, ShareWriteOutcome::Done);
    EXPECT_FALSE(calls.get("stat").exists);
    const sw::Record c = peer->job();
    EXPECT_EQ(c.dest, "c");
    // Every job answered before what its callback touches goes.
    peer->answer(c, sw::Outcome::Done);
    ASSERT_TRUE(files.waitFor("c"));
}

// When no helper can reach the share, what waits fails with the
// connection's error; once the share is back, the next work is written.
TEST_F(SharePool, WorkAfterTheShareWasUnreachableTriesAgain) {
    Results results;
    CallResults calls;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    for (const char* n : {"x", "y", "z"}) p->Submit(job(n, 10, results.sink(n)));
    first->job();
    first->job();
    first->close();  // y goes back to wait with z; helpers start for them
    // Every helper that comes up is refused by the server, until what waits
    // has failed.
    for (int i = 0; i < 300 && !(results.has("y") && results.has("z")); ++i) {
        auto refused = fakes_.accept(0);
        if (!refused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        sw::Record hello;
        ASSERT_TRUE(refused->next(hello));
        sw::Record ready;
        ready.type = sw::Type::Ready;
        ready.error = ECONNREFUSED;
        ASSERT_TRUE(refused->send(ready));
        refused->close();
    }
    for (const char* n : {"y", "z"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Failed) << n;
        EXPECT_EQ(results.get(n).error, ECONNREFUSED) << n;
    }
    EXPECT_EQ(results.get("x").outcome, ShareWriteOutcome::HelperLost);
    // The share is back.
    p->Stat("Backup", calls.sink("stat"));
    auto back = fakes_.accept();
    ASSERT_TRUE(back) << "no helper tried for work after the share was unreachable";
    back->handshake();
    const sw::Record st = back->call(sw::Type::Stat);
    back->answerCall(st, sw::Outcome::Done, 0, true, true);
    ASSERT_TRUE(calls.waitFor("stat"));
    EXPECT_EQ(calls.get("stat").outcome, ShareWriteOutcome::Done);
}

// A call is cancelled as a job is: while it waits, at once; in a helper, by
// a Cancel record the helper answers.
TEST_F(SharePool, CallsAreCancelledWhileTheyWaitAndInTheHelper) {
    Results files;
    CallResults calls;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->Submit(job("a", 10, files.sink("a")));
    const sw::Record a = peer->job();
    const uint64_t waiting = p->List("Backup", calls.sink("waiting"));
    p->Cancel(waiting);
    ASSERT_TRUE(calls.waitFor("waiting"));
    EXPECT_EQ(calls.get("waiting").outcome, ShareWriteOutcome::Cancelled);
    EXPECT_EQ(calls.get("waiting").error, ECANCELED);
    peer->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(files.waitFor("a"));

    const uint64_t running = p->List("Backup", calls.sink("running"));
    const sw::Record list = peer->call(sw::Type::List);
    peer->entries(list, {{"a", false, 0, 0, 0}});
    p->Cancel(running);
    sw::Record cancel;
    ASSERT_TRUE(peer->next(cancel));
    EXPECT_EQ(cancel.type, sw::Type::Cancel);
    EXPECT_EQ(cancel.id, list.id);
    peer->answerCall(list, sw::Outcome::Cancelled, ECANCELED, false, false);
    ASSERT_TRUE(calls.waitFor("running"));
    EXPECT_EQ(calls.get("running").outcome, ShareWriteOutcome::Cancelled);
    EXPECT_TRUE(calls.get("running").entries.empty());
}

// A pool whose opening waits on a server that does not answer is aborted
// from another thread (a quit unwinding the thread that waits for it): the
// Open returns at once and no helper outlives the pool's Shutdown.
TEST_F(SharePool, AbortEndsAnOpenThatWaitsForTheServer) {
    auto p = pool(2);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto silent = fakes_.accept();
    ASSERT_TRUE(silent);
    sw::Record hello;
    ASSERT_TRUE(silent->next(hello));  // the helper is up; its server never answers
    const std::vector<pid_t> helpers = p->HelperPids();
    ASSERT_EQ(helpers.size(), 1u);
    p->Abort();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the Open went on waiting after the abort";
    EXPECT_EQ(opened.get(), ECANCELED);
    p->Shutdown();
    for (pid_t pid : helpers) EXPECT_NE(::kill(pid, 0), 0) << "helper " << pid << " outlived the pool";
}
