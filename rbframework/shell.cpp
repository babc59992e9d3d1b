/*
 * Runs an external program without a shell and collects its stdout and stderr together. Execute
 * resets the previous result, refuses an empty program or a program that is ending, and runs
 * runChild inside RunBlocking with a cancel flag. runChild spawns the child in its own process
 * group, with stdin from /dev/null and both outputs on one pipe. It then takes turns reading that
 * pipe and calling waitpid, kills the group on cancel or at the deadline, and turns the wait
 * status into an exit code.
 */
#include "rbframework/shell.h"

#include "rbframework/application.h"
#include "rbframework/clock.h"
#include "rbframework/thread.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rb {

namespace {

// Output beyond this is read and dropped, so a chatty command cannot
// exhaust memory nor block on a full pipe.
constexpr std::size_t kMaxOutput = 16u << 20;

// code follows the ErrorCode convention; out holds the captured output or the reason the program
// could not start.
struct Outcome {
    int code = 0;
    bool timedOut = false;
    std::string out;
};

// The program's environment with `extra` ("NAME=value") in place of the
// entries of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // The name is the text before the first '='. For example, extra "PATH=/x" drops
    // "PATH=/usr/bin". An extra without '=' still drops its namesake but is not added itself.
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& x : extra)
        if (x.find('=') != std::string::npos) env.push_back(x);
    return env;
}

void runChild(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extraEnv, int64_t timeoutRealMs, const std::atomic<bool>& cancel,
              Outcome& res) {
    int fds[2];
    // The ends are close-on-exec, so only the dup2 copies on 1 and 2 reach the child.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        res.code = -1;
        res.out = "cannot run " + program + ": " + std::strerror(errno);
        return;
    }
    // These pointers borrow from program and args, which outlive the spawn.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out also ends what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with nothing blocked, whatever mask the calling thread has.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGCHLD);
    // Signals this process ignores, such as SIGPIPE, would otherwise stay ignored in the child
    // across exec.
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    std::vector<std::string> env;
    std::vector<char*> envp;
    // A new environment is built only when there are extras; env owns the strings that envp points
    // into.
    if (!extraEnv.empty()) {
        env = environmentWith(extraEnv);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), extraEnv.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        res.code = -1;
        res.out = "cannot run " + program + ": " + std::strerror(rc);
        return;
    }

    using clock = std::chrono::steady_clock;
    // A negative timeout still gives a deadline, but that deadline is checked only when
    // timeoutRealMs >= 0.
    auto deadline = clock::now() + std::chrono::milliseconds(timeoutRealMs < 0 ? 0 : timeoutRealMs);
    bool pipeOpen = true, exited = false, killed = false;
    int status = 0;
    char buf[65536];
    // Each call waits up to waitMs and reads at most 64 KiB. Bytes beyond kMaxOutput are read but
    // dropped, so the child never blocks on a full pipe. For example, with 10 bytes of room left
    // and 100 bytes read, 10 are kept. End-of-file or a hard read error closes the pipe.
    auto drain = [&](int waitMs) {
        struct pollfd p {fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, waitMs);
        if (r <= 0) return;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            std::size_t room = res.out.size() < kMaxOutput ? kMaxOutput - res.out.size() : 0;
            res.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            pipeOpen = false;
        }
    };
    // The negative pid targets the group, whose id is the child's pid because of setpgroup 0.
    auto killGroup = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
    };
    while (!exited) {
        if (pipeOpen) drain(20);
        else ::usleep(10000);
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) exited = true;
        else if (w < 0 && errno != EINTR) {
            exited = true;
            status = 0;
        }
        if (exited) break;
        // Cancel is seen within about one loop turn (20 ms). The loop keeps going after the kill
        // until waitpid reaps the child.
        if (!killed && cancel) killGroup();
        if (!killed && timeoutRealMs >= 0 && clock::now() >= deadline) {
            res.timedOut = true;
            killGroup();
        }
    }
    // The command has ended: take what is already in the pipe, without
    // waiting for anything it left running in the background.
    {
        // Non-blocking, so an empty pipe that a background process still holds open returns at
        // once. The 1024 reads cap this final drain at 64 MiB.
        int fl = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, fl | O_NONBLOCK);
        for (int i = 0; pipeOpen && i < 1024; ++i) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                std::size_t room = res.out.size() < kMaxOutput ? kMaxOutput - res.out.size() : 0;
                res.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }
    ::close(fds[0]);
    // For example, a child killed by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        res.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.code = 128 + WTERMSIG(status);
    else
        res.code = -1;
}

} // namespace

void Shell::Execute(const std::string& program, const std::vector<std::string>& args) {
    result_.clear();
    errorCode_ = 0;
    timedOut_ = false;
    if (program.empty()) {
        errorCode_ = -1;
        result_ = "cannot run an empty command";
        return;
    }
    if (ProgramClosed()) {
        // The program has ended: a handler that is still unwinding starts
        // nothing new.
        errorCode_ = -1;
        result_ = "the program is ending";
        return;
    }
    // TimeOut, given in program milliseconds, goes through Clock::realMs before runChild compares
    // it with steady_clock.
    int64_t timeout = TimeOut >= 0 ? Clock::realMs(TimeOut) : -1;
    Outcome res;
    // res is captured by reference and read only after RunBlocking returns. An exception from
    // runChild becomes code -1 with its message, so none escapes the blocking call.
    RunBlocking([&](const std::atomic<bool>& cancel) {
        try {
            runChild(program, args, Environment, timeout, cancel, res);
        } catch (const std::exception& e) {
            res.code = -1;
            res.out = e.what();
        }
    });
    errorCode_ = res.code;
    timedOut_ = res.timedOut;
    result_ = std::move(res.out);
}

} // namespace rb
