#include "rbframework/boundedtext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rb {

namespace {

std::string tooLarge(std::size_t max) { return "it is larger than " + std::to_string(max) + " bytes"; }

// What a file of this kind is, when it is not one that may be read.
std::string kindRefusal(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return {};
}

BoundedText refused(std::string why, int error = 0) {
    BoundedText r;
    r.refusal = std::move(why);
    r.error = error;
    return r;
}

}  // namespace

BoundedText ReadBoundedText(int fd, const TextLimits& limits) {
    BoundedText r;
    char buf[16384];
    std::size_t line = 0;  // bytes of the line read so far
    for (;;) {
        // One byte past the limit is enough to know the file is too large.
        const std::size_t room = limits.maxBytes + 1 - r.bytes.size();
        const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A /proc file opened without blocking that has nothing yet
            // would be waited on, which no reader here may do.
            if (errno == EAGAIN) return refused("reading it would wait", errno);
            return refused(std::strerror(errno), errno);
        }
        if (n == 0) return r;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n' || buf[i] == '\r') {
                line = 0;
            } else if (++line > limits.maxLineBytes) {
                return refused("a line is longer than " + std::to_string(limits.maxLineBytes) + " bytes");
            }
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
        if (r.bytes.size() > limits.maxBytes) return refused(tooLarge(limits.maxBytes));
    }
}

BoundedText ReadBoundedText(const std::string& path, const TextLimits& limits, bool followLinks) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return refused(errno == ELOOP && !followLinks ? "it is a link" : std::strerror(errno), errno);
    struct stat st {};
    BoundedText r;
    if (::fstat(fd, &st) != 0)
        r = refused(std::strerror(errno), errno);
    else if (std::string why = kindRefusal(st); !why.empty())
        r = refused(why);
    else if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > limits.maxBytes)
        // A size that is too large is believed (it spares reading the limit
        // first); a small one is not, so the reading below counts.
        r = refused(tooLarge(limits.maxBytes));
    else
        r = ReadBoundedText(fd, limits);
    ::close(fd);
    return r;
}

}  // namespace rb
