#include "rbframework/mutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rb {

std::string Mutex::lockFolder() {
    if (const char* e = std::getenv("PELLORA_LOCK_DIR"); e && *e) return e;
    return "/tmp/pellora-locks";
}

Mutex::Mutex(const std::string& name) : name_(name) {}

Mutex::~Mutex() { Leave(); }

bool Mutex::TryEnter() {
    if (fd_ >= 0) return true;
    std::string dir = lockFolder();
    // Every user's instance locks in the same folder, like /tmp itself.
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    std::string file;
    for (char c : name_) {
        unsigned char u = static_cast<unsigned char>(c);
        file.push_back(c == '/' || u < 0x20 || u == 0x7f ? '_' : c);
    }
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    std::string path = dir + "/" + file + ".lock";
    // No links and no waiting on a special file someone put there.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void Mutex::Leave() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

} // namespace rb
