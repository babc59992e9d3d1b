#include "rbframework/mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rb {

namespace {

std::string envPath(const char* name) {
    const char* e = std::getenv(name);
    return e && *e == '/' ? std::string(e) : std::string();
}

// A folder the environment names is the user's own one only when it belongs
// to the user: after su, XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME may still
// name the first user's folders, and a lock folder made there would lock that
// user out. A cache folder may still be missing; it is made later.
bool ownBase(const std::string& dir, bool mayBeMissing) {
    if (dir.empty()) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return mayBeMissing && errno == ENOENT;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string runtimeFolder() {
    std::string run = envPath("XDG_RUNTIME_DIR");
    return ownBase(run, false) ? run : std::string();
}

std::string homeFolder() {
    if (std::string h = envPath("HOME"); ownBase(h, false)) return h;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return "";
}

// Opens the folder without following a link at its last step and checks that
// it is the user's own; fd >= 0 on success, else why.
int openOwnFolder(const std::string& dir, std::string& why) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            why = "The lock folder " + dir + " is a link or not a folder.";
        else
            why = "The lock folder " + dir + " cannot be opened: " + std::strerror(err) + ".";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        why = "The lock folder " + dir + " is not a folder.";
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        why = "The lock folder " + dir + " belongs to another user.";
        return -1;
    }
    // Ours, but others may write in it: only we may.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        why = "The lock folder " + dir + " is open to other users and cannot be closed to them.";
        return -1;
    }
    return fd;
}

// Creates dir (mode 0700) when it is missing.
bool makeFolder(const std::string& dir, std::string& why) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    why = "The lock folder " + dir + " cannot be created: " + std::strerror(errno) + ".";
    return false;
}

// Makes the lock folder and the cache folders above it; fd of the lock
// folder, or -1 and why.
int prepareLockFolder(std::string& why) {
    const std::string dir = Mutex::lockFolder();
    if (dir.empty()) {
        why = "There is no folder for the single-instance lock: neither XDG_RUNTIME_DIR nor a home folder is set.";
        return -1;
    }
    if (std::getenv("PELLORA_LOCK_DIR") == nullptr || !*std::getenv("PELLORA_LOCK_DIR")) {
        if (runtimeFolder().empty()) {
            // The cache folder and its pellora folder, then the lock folder.
            const std::string cache = dir.substr(0, dir.size() - std::strlen("/pellora/locks"));
            if (!makeFolder(cache, why) || !makeFolder(cache + "/pellora", why)) return -1;
        }
    }
    if (!makeFolder(dir, why)) return -1;
    return openOwnFolder(dir, why);
}

} // namespace

std::string Mutex::lockFolder() {
    if (const char* e = std::getenv("PELLORA_LOCK_DIR"); e && *e) return e;
    if (std::string run = runtimeFolder(); !run.empty()) return run + "/pellora";
    std::string cache = envPath("XDG_CACHE_HOME");
    if (!ownBase(cache, true)) {
        const std::string home = homeFolder();
        if (home.empty()) return "";
        cache = home + "/.cache";
    }
    return cache + "/pellora/locks";
}

std::string Mutex::CheckLockFolder() {
    std::string why;
    const int fd = prepareLockFolder(why);
    if (fd >= 0) ::close(fd);
    return why;
}

Mutex::Mutex(const std::string& name) : name_(name) {}

Mutex::~Mutex() { Leave(); }

bool Mutex::TryEnter() {
    if (fd_ >= 0) return true;
    error_.clear();
    const int dirfd = prepareLockFolder(error_);
    if (dirfd < 0) return false;
    std::string file;
    for (char c : name_) {
        unsigned char u = static_cast<unsigned char>(c);
        file.push_back(c == '/' || u < 0x20 || u == 0x7f ? '_' : c);
    }
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    file += ".lock";
    // No links and no waiting on a special file someone put there.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::openat(dirfd, file.c_str(), O_RDWR | O_CREAT | flags, 0600);
    if (fd < 0 && errno == EACCES) fd = ::openat(dirfd, file.c_str(), O_RDONLY | flags);
    const int openErr = errno;
    ::close(dirfd);
    if (fd < 0) {
        if (openErr == ELOOP) error_ = "The lock file " + lockFolder() + "/" + file + " is a link.";
        else
            error_ = "The lock file " + lockFolder() + "/" + file + " cannot be opened: " + std::strerror(openErr) + ".";
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error_ = "The lock file " + lockFolder() + "/" + file + " is not a plain file.";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
