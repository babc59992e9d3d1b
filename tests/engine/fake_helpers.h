#pragma once
// The share writer's helpers played by the test: each helper a pool starts
// is the stand-in tests/sharewriter/fake/fake_helper.cpp, which hands
// its socket to the test; the test reads the pool's records and answers as
// a helper would, or says nothing, as a helper on a stopped server does.
#include "sharewriter/fd_passing.h"
#include "sharewriter/wire.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace enginetest {

struct FakeHelper {
    int fd = -1;
    int relay = -1;  // the stand-in's own connection: closed, it ends
    backup::sharewire::Reader reader;

    ~FakeHelper() {
        for (int f : {fd, relay})
            if (f >= 0) ::close(f);
    }
    bool send(const backup::sharewire::Record& r) {
        std::string out;
        if (!backup::sharewire::Encode(r, out)) return false;
        return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    // The next record from the pool; false when none came within the time.
    bool next(backup::sharewire::Record& out, int ms = 30000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto st = reader.Next(out);
            if (st == backup::sharewire::Reader::Status::Got) return true;
            if (st == backup::sharewire::Reader::Status::Bad) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            reader.Feed(buf, static_cast<std::size_t>(n));
        }
    }
    bool handshake() {
        backup::sharewire::Record hello;
        if (!next(hello) || hello.type != backup::sharewire::Type::Hello) return false;
        backup::sharewire::Record ready;
        ready.type = backup::sharewire::Type::Ready;
        return send(ready);
    }
    void progress(uint64_t id, uint64_t bytes) {
        backup::sharewire::Record r;
        r.type = backup::sharewire::Type::Progress;
        r.id = id;
        r.bytes = bytes;
        send(r);
    }
    void answer(const backup::sharewire::Record& job, backup::sharewire::Outcome o, int error = 0) {
        backup::sharewire::Record r;
        r.type = backup::sharewire::Type::Result;
        r.id = job.id;
        r.outcome = o;
        r.error = error;
        r.bytes = o == backup::sharewire::Outcome::Done ? job.size : 0;
        send(r);
    }
};

// Where the pool's helpers come from: the stand-in under a path of this
// test's own, and the socket it hands its end to.
class FakeHelpers {
public:
    FakeHelpers() {
        static int n = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("fakehelpers-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::create_symlink(PELLORA_FAKE_SMBWRITER, dir_ / "helper");
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = (dir_ / "helper.sock").string();
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 16) == 0;
    }
    ~FakeHelpers() {
        ::close(listen_);
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    std::string path() const { return (dir_ / "helper").string(); }

    // The next helper the pool started; null when none came within the time.
    std::unique_ptr<FakeHelper> accept(int ms = 30000) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return nullptr;
        auto peer = std::make_unique<FakeHelper>();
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
    std::filesystem::path dir_;
    int listen_ = -1;
    bool ok_ = false;
};

}  // namespace enginetest
