// The launcher (launcher.h). It talks to the program over its fd 3 as a
// helper does, in records of sharewriter/wire.h; each Launch after the first
// brings the new helper's socket along (SCM_RIGHTS), and each Launched
// answer takes a pidfd of the new helper back, by which the program ends it
// and waits for its end: the helpers are the launcher's children, reaped by
// the kernel as they end (SIGCHLD ignored), so a pid the program held could
// name another process by then, a pidfd never does.
#include "launcher.h"

#include "sharewriter/fd_passing.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sw = backup::sharewire;

namespace smbwriter {

namespace {

constexpr int kFd = 3;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends one Launched answer, with the pidfd (when one is given) attached.
bool answer(uint64_t id, int error, pid_t pid, int pidfd) {
    sw::Record r;
    r.type = sw::Type::Launched;
    r.id = id;
    r.error = error;
    r.pid = static_cast<uint32_t>(pid);
    std::string out;
    return sw::Encode(r, out) && sw::SendWithFd(kFd, out, pidfd);
}

}  // namespace

void RunLauncher(const sw::Record& first) {
    // It outlives the thread of the program that started it (the program's
    // death closes its socket, which ends it); the helpers it forks die
    // with it.
    ::prctl(PR_SET_PDEATHSIG, 0);
    int error = first.version == sw::kVersion && first.id == 0 ? 0 : EPROTO;
    if (!error) {
        // A kernel without pidfds: the program starts every helper itself.
        const int self = pidfdOpen(::getpid());
        if (self < 0) error = errno ? errno : ENOSYS;
        else ::close(self);
    }
    if (!answer(0, error, ::getpid(), -1) || error) std::_Exit(1);
    std::signal(SIGCHLD, SIG_IGN);
    const pid_t launcher = ::getpid();
    sw::Reader reader;
    std::deque<int> sockets;  // came with records not read yet
    auto quit = [&] { std::_Exit(0); };
    for (;;) {
        char buf[4096];
        std::vector<int> fds;
        const ssize_t n = sw::ReceiveWithFds(kFd, buf, sizeof buf, fds);
        sockets.insert(sockets.end(), fds.begin(), fds.end());
        // (More descriptors than a record brings: not the program.)
        if (n <= 0) quit();
        reader.Feed(buf, static_cast<std::size_t>(n));
        sw::Record r;
        sw::Reader::Status st;
        while ((st = reader.Next(r)) == sw::Reader::Status::Got) {
            if (r.type != sw::Type::Launch || r.id == 0 || sockets.empty()) quit();
            const int socket = sockets.front();
            sockets.pop_front();
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The new helper: its own socket as fd 3, nothing else of
                // the launcher's, and its death with the launcher's.
                std::signal(SIGCHLD, SIG_DFL);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != launcher) std::_Exit(1);
                if (::dup2(socket, kFd) != kFd) std::_Exit(1);
                ::close(socket);
                for (int fd : sockets) ::close(fd);
                return;
            }
            const int forkError = pid < 0 ? errno : 0;
            // (A helper whose pidfd cannot be had finds its socket closed by
            // the program, which was told the error, and ends by itself.)
            const int pidfd = pid > 0 ? pidfdOpen(pid) : -1;
            const int err = forkError ? forkError : pidfd < 0 ? (errno ? errno : EIO) : 0;
            ::close(socket);
            const bool sent = answer(r.id, err, err ? 0 : pid, pidfd);
            if (pidfd >= 0) ::close(pidfd);
            if (!sent) quit();
        }
        if (st == sw::Reader::Status::Bad) quit();
    }
}

}  // namespace smbwriter
