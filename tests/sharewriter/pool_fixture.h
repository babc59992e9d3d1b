#pragma once
// The share writer's pool against helpers the test speaks for: each helper
// the pool starts is a stand-in (fake/fake_helper.cpp) that hands its socket
// to the test, which reads the pool's records and answers as a helper would,
// or as a broken one does, or as one whose server stopped or went. The stall
// bound runs on the stall clock the test holds and moves.
#include "sharewriter/share_connections.h"
#include "sharewriter/share_writer.h"
#include "sharewriter/fd_passing.h"
#include "sharewriter/wire.h"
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

namespace pooltest {

namespace fs = std::filesystem;
namespace sw = backup::sharewire;
using backup::ShareWriteOutcome;
using backup::ShareWriteResult;

inline bool sendRecords(int fd, const std::vector<sw::Record>& records) {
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
    // Reads the Hello and answers Ready (with error: the connection that
    // could not be made).
    void handshake(uint32_t version = sw::kVersion, int error = 0) {
        sw::Record hello;
        ASSERT_TRUE(next(hello));
        ASSERT_EQ(hello.type, sw::Type::Hello);
        sw::Record ready;
        ready.type = sw::Type::Ready;
        ready.version = version;
        ready.error = error;
        ASSERT_TRUE(send(ready));
    }
    void refuse(int error = ECONNREFUSED) { handshake(sw::kVersion, error); }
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
    std::unique_ptr<Peer> accept(int seconds = 30) { return acceptWithin(std::chrono::seconds(seconds)); }
    std::unique_ptr<Peer> acceptWithin(std::chrono::milliseconds wait) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return nullptr;
        auto peer = std::make_unique<Peer>();
        peer->relay = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer->relay < 0) return nullptr;
        // The stand-in relays its socket to the pool with one byte.
        char byte;
        std::vector<int> fds;
        if (backup::sharewire::ReceiveWithFds(peer->relay, &byte, 1, fds) != 1 || fds.size() != 1) {
            for (int fd : fds) ::close(fd);
            return nullptr;
        }
        peer->fd = fds.front();
        return peer;
    }

private:
    fs::path dir_;
    int listen_ = -1;
};

// The answers the pool gave, by name: a job's (ShareWriteResult) or a call's
// on folders (ShareCallResult).
template <class Result>
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Result> byName;

    std::function<void(const Result&)> sink(const std::string& name) {
        return [this, name](const Result& r) {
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
    Result get(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        return byName[name];
    }
};
using Results = Answers<ShareWriteResult>;
using CallResults = Answers<backup::ShareCallResult>;

inline backup::ShareWriteJob job(const std::string& dest, uint64_t size, std::function<void(const ShareWriteResult&)> done) {
    backup::ShareWriteJob j;
    j.source = "/nonexistent/" + dest;  // the test's helpers read nothing
    j.dest = dest;
    j.size = size;
    j.done = std::move(done);
    return j;
}

inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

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
        return std::make_unique<backup::ShareWriterPool>(backup::ShareLogin{"10.0.0.2", 0, "NAS_Public", "", "", ""},
                                                         options(helpers, stallMs));
    }
    backup::ShareWriterPool::Options options(int helpers, int64_t stallMs = 60000) {
        backup::ShareWriterPool::Options o;
        o.helpers = helpers;
        o.stallMs = stallMs;
        o.helperPath = fakes_.path();
        // A helper for every file that waits: these tests follow each helper
        // the pool starts (the pool's own sizing: test_pool_follow.cpp).
        o.filesPerHelper = 1;
        return o;
    }
    // Moves the stall clock, and returns once the pools' threads went round
    // twice since (each looked at the clock as it now stands).
    static void advance(int64_t ms) {
        rb::AdvanceStallClock(ms);
        settle();
    }
    static void settle() {
        const uint64_t from = backup::ShareWriterPool::Rounds();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (backup::ShareWriterPool::Rounds() < from + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

    // Submits d/a and d/b (answered to results) to the opened pool p, whose
    // first helper takes both and says that d/a's old file stands aside as
    // d/.a.pellora-old-x; d/a's job.
    static sw::Record twoJobsWithAnAside(backup::ShareWriterPool& p, Peer& first, Results& results) {
        p.Submit(job("d/a", 10, results.sink("a")));
        p.Submit(job("d/b", 10, results.sink("b")));
        const sw::Record a = first.job();
        first.job();
        sw::Record aside;
        aside.type = sw::Type::Aside;
        aside.id = a.id;
        aside.temp = "d/.a.pellora-old-x";
        EXPECT_TRUE(first.send(aside));
        return a;
    }

    const backup::ShareLogin guest{"10.0.0.2", 0, "NAS_Public", "", "", ""};
    Fakes fakes_;
    double speed_ = 1;
};

constexpr uint64_t kLarge = uint64_t(64) << 20;  // written in ranges

}  // namespace pooltest
