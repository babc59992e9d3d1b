#include "sharewriter/helper_process.h"

#include "sharewriter/fd_passing.h"
#include "sharewriter/wire.h"
#include "rbframework/clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace backup::sharehelper {

namespace sw = sharewire;

namespace {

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

}  // namespace

int Launch(const std::string& helperPath, pid_t& pid, int& fd, const char* argument) {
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
    std::string arg = argument ? argument : "";
    char* argv[] = {path.data(), argument ? arg.data() : nullptr, nullptr};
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

void Kill(pid_t pid, int pidfd) {
    if (pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else if (pid > 0)
        ::kill(pid, SIGKILL);
}

void End(pid_t pid, int fd, int pidfd) {
    Kill(pid, pidfd);
    if (pidfd >= 0) {
        // Readable once the process ended.
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    } else if (pid > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd >= 0) ::close(fd);
}

bool Alive(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

bool SendAll(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

bool EncodeHello(const ShareLogin& login, int64_t stallMs, std::string& out) {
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
    Wipe(hello.password);
    return encoded;
}

std::string HelloKey(const ShareLogin& login, int64_t stallMs) {
    if (!login.password.empty()) return {};
    return login.server + '\n' + std::to_string(login.port) + '\n' + login.share + '\n' + login.workgroup + '\n' +
           login.user + '\n' + std::to_string(stallMs);
}

// ---- the launcher

namespace {

// Starts of the launcher at most, for the program's life: one that ended
// under its helpers is started again, one that keeps ending is left.
constexpr int kLauncherStarts = 3;
// How long a fork may take the launcher to answer, in program time.
constexpr int64_t kLauncherAnswerMs = 5000;
// How long helpers may wait for the launcher to come up, in program time;
// one slower than that is not waited for (each helper then starts from its
// program file).
constexpr int64_t kLauncherUpMs = 5000;

}  // namespace

Launcher::Launcher(std::string helperPath) : path_(std::move(helperPath)) {}

Launcher::~Launcher() {
    std::lock_guard<std::mutex> lk(m_);
    end(State::Failed);
}

void Launcher::start() {
    ++starts_;
    startedAt_ = rb::Clock::programMs();
    reader_ = sw::Reader();
    if (sharehelper::Launch(path_, pid_, fd_, sw::kLauncherArgument) != 0) {
        state_ = State::Failed;
        return;
    }
    sw::Record r;
    r.type = sw::Type::Launch;
    r.id = 0;
    std::string out;
    state_ = sw::Encode(r, out) && SendAll(fd_, out) ? State::Starting : State::Idle;
    if (state_ != State::Starting) end(State::Idle);
}

void Launcher::end(State next) {
    if (pid_ > 0 || fd_ >= 0) End(pid_, fd_);
    pid_ = -1;
    fd_ = -1;
    state_ = next == State::Idle && starts_ >= kLauncherStarts ? State::Failed : next;
}

Launcher::Answer Launcher::answer(uint64_t id, int64_t waitMs, sw::Record& r, int& pidfd) {
    pidfd = -1;
    const double until = rb::Clock::programMs() + static_cast<double>(waitMs);
    Answer result = Answer::Gone;
    for (;;) {
        const sw::Reader::Status st = reader_.Next(r);
        if (st == sw::Reader::Status::Got) {
            if (r.type == sw::Type::Launched && r.id == id) return Answer::Got;
            break;  // not what it was asked
        }
        if (st == sw::Reader::Status::Bad) break;
        const int64_t left = static_cast<int64_t>(until - rb::Clock::programMs());
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>(std::max<int64_t>(1, rb::Clock::realMs(left))));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (left > 0) continue;
            result = Answer::NotYet;
            break;
        }
        char buf[512];
        std::vector<int> fds;
        const ssize_t n = sw::ReceiveWithFds(fd_, buf, sizeof buf, fds, MSG_DONTWAIT);
        for (int got : fds) {
            if (pidfd >= 0) ::close(pidfd);
            pidfd = got;
        }
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        reader_.Feed(buf, static_cast<std::size_t>(n));
    }
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
    return result;
}

void Launcher::Start() {
    std::lock_guard<std::mutex> lk(m_);
    if (state_ == State::Idle) start();
}

bool Launcher::ComingUp() {
    std::lock_guard<std::mutex> lk(m_);
    return state_ == State::Starting && rb::Clock::programMs() - startedAt_ < static_cast<double>(kLauncherUpMs);
}

int Launcher::Launch(pid_t& pid, int& fd, int& pidfd) {
    std::lock_guard<std::mutex> lk(m_);
    if (state_ == State::Starting) {
        // Its first answer, when it came: the launcher is up.
        sw::Record r;
        int none = -1;
        switch (answer(0, 0, r, none)) {
        case Answer::NotYet: return EAGAIN;
        case Answer::Gone: end(State::Idle); return ECHILD;
        case Answer::Got: break;
        }
        if (r.error != 0) {
            // Of another build, or no pidfds here: never again.
            end(State::Failed);
            return r.error;
        }
        state_ = State::Ready;
    }
    if (state_ == State::Idle) return ECHILD;
    if (state_ != State::Ready) return ENOSYS;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    sw::Record r;
    r.type = sw::Type::Launch;
    r.id = next_++;
    std::string out;
    const bool sent = sw::Encode(r, out) && sw::SendWithFd(fd_, out, sv[1]);
    ::close(sv[1]);
    sw::Record got;
    int gotPidfd = -1;
    if (!sent || answer(r.id, kLauncherAnswerMs, got, gotPidfd) != Answer::Got) {
        ::close(sv[0]);
        end(State::Idle);
        return EIO;
    }
    if (got.error != 0 || gotPidfd < 0 || got.pid == 0) {
        // The helper, if there is one, finds its socket closed and ends.
        ::close(sv[0]);
        if (gotPidfd >= 0) ::close(gotPidfd);
        return got.error ? got.error : EIO;
    }
    pid = static_cast<pid_t>(got.pid);
    fd = sv[0];
    pidfd = gotPidfd;
    return 0;
}

}  // namespace backup::sharehelper
