#pragma once
// A test's own function in place of one of BlockCopy's system calls, for a
// scope: faults the operating system cannot stage without root (a close that
// fails, a call that hangs on a share, a writer between two calls).
#include "engine/file_copy.h"
#include "rbframework/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace enginetest {

namespace seam {
// One slot per signature and number: two calls of one signature replaced at
// once (close and syncfs) take different numbers.
template <class Sig, int Slot>
struct Hook;
template <class R, class... A, int Slot>
struct Hook<R(A...), Slot> {
    static inline std::function<R(A...)> fn;
    static inline R (*real)(A...) = nullptr;
    static R trampoline(A... a) { return fn(a...); }
};
}  // namespace seam

// Replaces the call `name` with fn until the end of the scope; fn gets the
// call's arguments and may call Real(), the call that was in place.
template <class Sig, int Slot = 0>
class ReplacedCall {
    using H = seam::Hook<Sig, Slot>;

public:
    ReplacedCall(const char* name, std::function<Sig> fn) : name_(name) {
        H::real = reinterpret_cast<decltype(H::real)>(backup::GetBlockCopySystemCall(name));
        EXPECT_NE(H::real, nullptr) << name;
        H::fn = std::move(fn);
        EXPECT_EQ(backup::SetBlockCopySystemCall(name, reinterpret_cast<backup::SystemCall>(&H::trampoline)), 0);
    }
    ~ReplacedCall() { backup::SetBlockCopySystemCall(name_, nullptr); }
    ReplacedCall(const ReplacedCall&) = delete;
    ReplacedCall& operator=(const ReplacedCall&) = delete;
    static decltype(H::real) Real() { return H::real; }

private:
    const char* name_;
};

// The path a descriptor stands for ("" when it cannot be read).
inline std::string pathOfFd(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
// A copy's temporary file: one under a temporary name, or one with no name
// yet (a regular file linked nowhere).
inline bool isTemporaryFd(int fd) {
    if (pathOfFd(fd).find(".pellora-") != std::string::npos) return true;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

// A gate a worker's call waits at until the test opens it: a call hung on a
// share that stopped answering.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Hangs until opened. Meanwhile the stall clock runs on, a minute at a
    // time, until the caller has given up on the call; then it stands still
    // again, so that no other work is taken for stalled.
    void hang() {
        const uint64_t left = rb::WorkLeftCount();
        std::unique_lock<std::mutex> lock(m);
        while (!open) {
            if (rb::WorkLeftCount() == left) rb::AdvanceStallClock(61000);
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace enginetest
