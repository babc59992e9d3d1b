// The share writer's pool against helpers the test speaks for: each helper
// the pool starts is a stand-in (fake/fake_helper.cpp) that hands its socket
// to the test, which reads the pool's records and answers as a helper would,
// or as a broken one does. The stall bound runs on the program's clock,
// raised here.
#include "backup/sharewriter/share_writer.h"
#include "backup/sharewriter/wire.h"
#include "rbframework/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    void SetUp() override { speed_ = rb::Clock::speed(); }
    void TearDown() override { rb::Clock::setSpeed(speed_); }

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

    Results results;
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
    auto p = pool(2);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    ahead->handshake();
    ASSERT_EQ(opened.get(), 0);
    EXPECT_EQ(p->HelperPids().size(), 1u);
    Results results;
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = ahead->job();
    ahead->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Done);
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

// Only progress that grows counts: a helper that keeps reporting the same
// count is killed at the bound, and not much later.
TEST_F(SharePool, StallCountsOnlyProgressThatGrows) {
    constexpr int64_t kStall = 60000;
    auto p = pool(1, kStall);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    const pid_t pid = p->HelperPids().at(0);
    rb::Clock::setSpeed(120);  // the bound in half a second
    Results results;
    p->Submit(job("s", 1u << 30, results.sink("s")));
    const sw::Record j = peer->job();
    sw::Record progress;
    progress.type = sw::Type::Progress;
    progress.id = j.id;
    // Growing for three bounds: the job lives.
    const double growFrom = rb::Clock::programMs();
    double last = growFrom;
    while (rb::Clock::programMs() - growFrom < 3 * kStall) {
        last = rb::Clock::programMs();
        progress.bytes += 4096;
        ASSERT_TRUE(peer->send(progress));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(results.has("s")) << "stalled while its progress grew";
    // The same count again and again: no progress.
    for (int i = 0; i < 3000 && !results.has("s"); ++i) {
        peer->send(progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(results.waitFor("s", 1));
    const double took = rb::Clock::programMs() - last;
    rb::Clock::setSpeed(speed_);
    EXPECT_EQ(results.get("s").outcome, ShareWriteOutcome::Stalled);
    EXPECT_EQ(results.get("s").error, ETIMEDOUT);
    EXPECT_GE(took, static_cast<double>(kStall));
    EXPECT_LT(took, 5.0 * kStall) << "the bound is far longer than it was given";
    EXPECT_TRUE(processGone(pid));
}

// A helper that dies (its socket closes: killed by someone else, crashed)
// fails the file it was writing as a lost helper, not as a stall nor with an
// error of the share's; the job it held behind it goes to the helper started
// in its place.
TEST_F(SharePool, HelperThatDiesLeavesNoJobUnanswered) {
    auto p = pool(1);
    auto first = open(*p);
    ASSERT_TRUE(first);
    Results results;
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
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    Results results;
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
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    Results results;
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
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    Results results;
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
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    CallResults results;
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
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    CallResults results;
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
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    Results files;
    CallResults calls;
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
}
