/*
 * Moves bytes over a Unix socket together with file descriptors carried as SCM_RIGHTS control
 * data. SendWithFd loops until every byte is out and attaches the descriptor to the first sendmsg
 * only. ReceiveWithFds does one recvmsg, appends every passed descriptor to the caller's vector
 * and turns a truncated control buffer into an EBADMSG error.
 */
#include "sharewriter/fd_passing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace backup::sharewire {

namespace {
// Descriptors one receive takes at most.
constexpr std::size_t kMostFds = 4;
}  // namespace

bool SendWithFd(int socket, const std::string& data, int fd) {
    std::size_t at = 0;
    while (at < data.size()) {
        iovec iov{const_cast<char*>(data.data()) + at, data.size() - at};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // After a partial send the later rounds carry no control data, so the peer gets the
        // descriptor once, with the first bytes.
        if (at == 0 && fd >= 0) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        // MSG_NOSIGNAL makes a closed peer an EPIPE return rather than a SIGPIPE that would end
        // the process.
        const ssize_t n = ::sendmsg(socket, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t ReceiveWithFds(int socket, char* buf, std::size_t size, std::vector<int>& fds, int flags) {
    // Room for kMostFds (4) descriptors; a message with more sets MSG_CTRUNC below.
    alignas(cmsghdr) char control[CMSG_SPACE(kMostFds * sizeof(int))];
    iovec iov{buf, size};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(socket, &m, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    // The descriptors that did arrive stay in fds, so the caller still owns and must close them.
    if (m.msg_flags & MSG_CTRUNC) {
        errno = EBADMSG;
        return -1;
    }
    return n;
}

}  // namespace backup::sharewire
