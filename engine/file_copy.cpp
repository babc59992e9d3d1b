#include "engine/file_copy.h"

#include "sharewriter/share_names.h"
#include "rbframework/database.h"
#include "rbframework/folderitem.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace backup {

namespace {

// ---- The replaceable system calls ----

int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int linkFile(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return ::linkat(fromDir, from, toDir, to, flags);
}
int fstatFile(int fd, struct stat* st) { return ::fstat(fd, st); }
int statxFile(int dirFd, const char* name, int flags, unsigned mask, struct statx* stx) {
    return ::statx(dirFd, name, flags, mask, stx);
}

struct Syscall {
    const char* name;
    std::atomic<SystemCall> current;
    const SystemCall original;
};

#define PELLORA_SYSCALL(name, fn) {name, {reinterpret_cast<SystemCall>(fn)}, reinterpret_cast<SystemCall>(fn)}
Syscall g_syscalls[] = {
    PELLORA_SYSCALL("open", &openFile),
    PELLORA_SYSCALL("close", &::close),
    PELLORA_SYSCALL("fstat", &fstatFile),
    PELLORA_SYSCALL("statx", &statxFile),
    PELLORA_SYSCALL("pread", &::pread),
    PELLORA_SYSCALL("pwrite", &::pwrite),
    PELLORA_SYSCALL("copy_file_range", &::copy_file_range),
    PELLORA_SYSCALL("lseek", &::lseek),
    PELLORA_SYSCALL("ftruncate", &::ftruncate),
    PELLORA_SYSCALL("fchmod", &::fchmod),
    PELLORA_SYSCALL("futimens", &::futimens),
    PELLORA_SYSCALL("rename", &::rename),
    PELLORA_SYSCALL("unlink", &::unlink),
    PELLORA_SYSCALL("syncfs", &::syncfs),
    PELLORA_SYSCALL("mkdirat", &::mkdirat),
    PELLORA_SYSCALL("linkat", &linkFile),
};
#undef PELLORA_SYSCALL

enum : std::size_t { kOpen, kClose, kFstat, kStatx, kPread, kPwrite, kCopyFileRange, kLseek, kFtruncate, kFchmod,
                     kFutimens, kRename, kUnlink, kSyncfs, kMkdirat, kLinkat };

template <std::size_t I, class F>
F call() {
    return reinterpret_cast<F>(g_syscalls[I].current.load(std::memory_order_acquire));
}

int osOpen(const char* p, int flags, mode_t mode = 0) { return call<kOpen, int (*)(const char*, int, mode_t)>()(p, flags, mode); }
int osClose(int fd) { return call<kClose, int (*)(int)>()(fd); }
int osFstat(int fd, struct stat* st) { return call<kFstat, int (*)(int, struct stat*)>()(fd, st); }
ssize_t osPread(int fd, void* b, std::size_t n, off_t at) {
    return call<kPread, ssize_t (*)(int, void*, std::size_t, off_t)>()(fd, b, n, at);
}
ssize_t osPwrite(int fd, const void* b, std::size_t n, off_t at) {
    return call<kPwrite, ssize_t (*)(int, const void*, std::size_t, off_t)>()(fd, b, n, at);
}
ssize_t osCopyFileRange(int in, off_t* inAt, int out, off_t* outAt, std::size_t n, unsigned flags) {
    return call<kCopyFileRange, ssize_t (*)(int, off_t*, int, off_t*, std::size_t, unsigned)>()(in, inAt, out, outAt,
                                                                                                   n, flags);
}
off_t osLseek(int fd, off_t at, int whence) { return call<kLseek, off_t (*)(int, off_t, int)>()(fd, at, whence); }
int osFtruncate(int fd, off_t n) { return call<kFtruncate, int (*)(int, off_t)>()(fd, n); }
int osFchmod(int fd, mode_t m) { return call<kFchmod, int (*)(int, mode_t)>()(fd, m); }
int osFutimens(int fd, const struct timespec t[2]) {
    return call<kFutimens, int (*)(int, const struct timespec*)>()(fd, t);
}
int osRename(const char* from, const char* to) { return call<kRename, int (*)(const char*, const char*)>()(from, to); }
int osUnlink(const char* p) { return call<kUnlink, int (*)(const char*)>()(p); }
int osSyncfs(int fd) { return call<kSyncfs, int (*)(int)>()(fd); }
int osLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return call<kLinkat, int (*)(int, const char*, int, const char*, int)>()(fromDir, from, toDir, to, flags);
}

Syscall* findSyscall(const char* name) {
    if (!name) return nullptr;
    for (auto& c : g_syscalls)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

// A random suffix: a generator per OS thread, seeded once.
uint64_t nextRandom() {
    thread_local uint64_t state = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ (static_cast<uint64_t>(::getpid()) << 16);
    }();
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::size_t kIoBlock = std::size_t(1) << 20;

// A temporary name beside the target: hidden, recognisable, unique; the
// share writer's own form (one generator and one recogniser for both).
std::string tempName(const std::string& name) { return sharewire::TemporaryName(name, nextRandom()); }

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Exchanges the complete temporary file with the existing file under the
// target's name, in one step: the name holds a whole file at every moment.
// False (errno set) when the name holds no file, or a folder (which the
// rename refuses, as ever), or the file system has no exchange.
bool exchangeWithTarget(const std::string& tmp, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

int SetBlockCopySystemCall(const char* name, SystemCall fn) {
    Syscall* c = findSyscall(name);
    if (!c) return ENOENT;
    c->current.store(fn ? fn : c->original, std::memory_order_release);
    return 0;
}

SystemCall GetBlockCopySystemCall(const char* name) {
    Syscall* c = findSyscall(name);
    return c ? c->current.load(std::memory_order_acquire) : nullptr;
}

const char* NextBlockCopySystemCall(const char* name) {
    if (!name) return g_syscalls[0].name;
    const std::size_t n = std::size(g_syscalls);
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (std::strcmp(g_syscalls[i].name, name) == 0) return g_syscalls[i + 1].name;
    return nullptr;
}

namespace {

int statxAt(int dirFd, const char* name, int flags, unsigned mask, struct statx* stx) {
    return call<kStatx, int (*)(int, const char*, int, unsigned, struct statx*)>()(dirFd, name, flags, mask, stx);
}

void statOf(const struct statx& stx, struct stat* st) {
    *st = {};
    st->st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st->st_ino = stx.stx_ino;
    st->st_mode = stx.stx_mode;
    st->st_nlink = stx.stx_nlink;
    st->st_uid = stx.stx_uid;
    st->st_gid = stx.stx_gid;
    st->st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(stx.stx_size);
    st->st_blksize = static_cast<blksize_t>(stx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
    st->st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
    st->st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    st->st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
}

}  // namespace

int StatAtForCopy(int dirFd, const char* name, struct stat* st, int flags) {
    struct statx stx {};
    if (statxAt(dirFd, name, flags, STATX_BASIC_STATS, &stx) != 0) return -1;
    statOf(stx, st);
    return 0;
}

int StatAtForCopy(int dirFd, const char* name, struct stat* st, int flags, rb::ListedBirth& birth) {
    birth = {};
    struct statx stx {};
    if (statxAt(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return -1;
    statOf(stx, st);
    if (stx.stx_mask & STATX_BTIME) {
        birth.state = rb::ListedBirth::Kept;
        birth.at = {stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
    } else {
        birth.state = rb::ListedBirth::NoneKept;
    }
    return 0;
}
int MkdirAtForCopy(int dirFd, const char* name, mode_t mode) {
    return call<kMkdirat, int (*)(int, const char*, mode_t)>()(dirFd, name, mode);
}

bool IsTemporaryName(const std::string& name) { return sharewire::IsTemporaryFileName(name); }

int RemoveLeftoverTemporaryFiles(const std::string& folder, std::unordered_set<std::string>* kept) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int removed = RemoveLeftoverTemporaryFilesAt(fd, kept);
    ::close(fd);
    return removed;
}

int RemoveLeftoverTemporaryFilesAt(int folderFd, std::unordered_set<std::string>* kept) {
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    int removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        struct stat st {};
        if (IsTemporaryName(e->d_name) && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
            ++removed;
            continue;
        }
        if (kept) kept->insert(e->d_name);
    }
    ::closedir(d);
    return removed;
}

BlockCopy::~BlockCopy() { Abort(); }

int BlockCopy::Open(const std::string& source, const std::string& folder, const std::string& name, bool targetThere) {
    // The program's own open database (a task whose source holds the
    // application folder): opening and closing it here would release the
    // connections' locks on it.
    if (rb::IsOpenDatabaseFile(source)) {
        ownDatabase_ = true;
        return err_ = EBUSY;
    }
    // Non-blocking open, so that a FIFO in the tree cannot hang the copy;
    // the flag does not change how a regular file is read.
    in_ = osOpen(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in_ < 0) return err_ = errno;
    struct stat st {};
    if (osFstat(in_, &st) != 0) return err_ = errno;
    if (!S_ISREG(st.st_mode)) return err_ = EINVAL;
    length_ = static_cast<uint64_t>(st.st_size);
    mode_ = st.st_mode & 0777;
    atimeSec_ = st.st_atim.tv_sec;
    atimeNsec_ = st.st_atim.tv_nsec;
    mtimeSec_ = st.st_mtim.tv_sec;
    mtimeNsec_ = st.st_mtim.tv_nsec;
    ctimeSec_ = st.st_ctim.tv_sec;
    ctimeNsec_ = st.st_ctim.tv_nsec;
    // Fewer blocks than its length needs: the file has holes, which the
    // copy keeps (the data is found with SEEK_DATA and SEEK_HOLE).
    sparse_ = length_ > 0 && static_cast<uint64_t>(st.st_blocks) * 512 < length_;
    folder_ = folder;
    name_ = name;
    targetPath_ = joinPath(folder, name);
    targetThere_ = targetThere;

    // A file with no name in the target's folder, where its file system
    // makes one (no operation on the folder, nothing to clean up after a
    // crash), linked in under its name once whole; a name that holds a file
    // already takes the copy by way of a temporary name. Elsewhere (the
    // mount of a share), the copy is written under a temporary name.
    if (!targetThere) {
        out_ = osOpen(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (out_ >= 0) {
            unnamed_ = true;
            if (length_ == 0) done_ = true;
            return 0;
        }
    }
    if (const int err = openTemporary()) return err_ = err;
    if (length_ == 0) done_ = true;
    return 0;
}

int BlockCopy::openTemporary() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = joinPath(folder_, tempName(name_));
        out_ = osOpen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out_ >= 0) {
            tmpPath_ = std::move(tmp);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int BlockCopy::linkUnnamed(const std::string& path) {
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out_);
    if (osLinkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    // No /proc: the descriptor itself, where the system lets this program
    // name it so.
    if (err == ENOENT && osLinkat(out_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return err;
}

int BlockCopy::linkUnnamedAside() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = joinPath(folder_, tempName(name_));
        const int err = linkUnnamed(tmp);
        if (err == 0) {
            tmpPath_ = std::move(tmp);
            return 0;
        }
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

// Moves copied_ past a hole of a sparse source to its next data; sets
// dataEnd_ to where that data ends. False when the rest of the file is a hole.
bool BlockCopy::findData() {
    if (!sparse_) {
        dataEnd_ = length_;
        return true;
    }
    if (copied_ < dataEnd_) return true;
    const off_t data = osLseek(in_, static_cast<off_t>(copied_), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {  // nothing but a hole up to the end
            copied_ = length_;
            return false;
        }
        // No hole support here: copied as a whole.
        sparse_ = false;
        dataEnd_ = length_;
        return true;
    }
    const off_t hole = osLseek(in_, data, SEEK_HOLE);
    copied_ = static_cast<uint64_t>(data);
    dataEnd_ = hole < 0 ? length_ : std::min<uint64_t>(static_cast<uint64_t>(hole), length_);
    if (copied_ >= length_) return false;
    return true;
}

std::size_t BlockCopy::Step(std::size_t maxBytes) {
    if (err_ || done_ || in_ < 0 || out_ < 0) return 0;
    const uint64_t before = copied_;
    if (!findData()) {
        done_ = true;
        return static_cast<std::size_t>(copied_ - before);
    }
    std::size_t want = maxBytes;
    if (dataEnd_ > copied_ && dataEnd_ - copied_ < want) want = static_cast<std::size_t>(dataEnd_ - copied_);
    ssize_t n = -1;
    for (;;) {
        off_t inAt = static_cast<off_t>(copied_), outAt = static_cast<off_t>(copied_);
        if (method_ == 0) {
            n = osCopyFileRange(in_, &inAt, out_, &outAt, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)) {
                // Another file system (the device's share): plain reads and
                // writes of 1 MiB. A pipe-based copy would reach a FUSE mount
                // as 64 KiB writes, each a round trip to the server.
                method_ = 1;
                continue;
            }
        } else {
            const std::size_t size = std::min<std::size_t>(want, kIoBlock);
            if (buffer_.size() < size) buffer_.resize(size);
            n = osPread(in_, buffer_.data(), size, inAt);
            if (n > 0) {
                ssize_t off = 0;
                while (off < n) {
                    ssize_t w = osPwrite(out_, buffer_.data() + off, static_cast<std::size_t>(n - off), outAt + off);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        err_ = errno;
                        return static_cast<std::size_t>(copied_ - before);
                    }
                    off += w;
                }
            }
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (n < 0) {
        err_ = errno;
        return static_cast<std::size_t>(copied_ - before);
    }
    if (n == 0) {
        done_ = true;  // end of the source
        return static_cast<std::size_t>(copied_ - before);
    }
    copied_ += static_cast<uint64_t>(n);
    written_ = copied_;
    if (copied_ >= length_) done_ = true;
    return static_cast<std::size_t>(copied_ - before);
}

int BlockCopy::Commit(const std::atomic<bool>* cancel, bool keepReplaced) {
    if (!err_ && !done_) err_ = EIO;
    // The source ended before its length at opening: a short copy.
    if (!err_ && copied_ < length_) err_ = EIO;
    if (!err_) {
        // A source written to while it was copied holds a mix of old and new
        // content: not committed (the next run copies it again).
        struct stat now {};
        // The change time as well as the modification time: a writer can
        // put the modification time back (a program that keeps dates,
        // touch -r), the change time no one can.
        if (osFstat(in_, &now) != 0)
            err_ = errno;
        else if (static_cast<uint64_t>(now.st_size) != length_ || now.st_mtim.tv_sec != mtimeSec_ ||
                 now.st_mtim.tv_nsec != mtimeNsec_ || now.st_ctim.tv_sec != ctimeSec_ ||
                 now.st_ctim.tv_nsec != ctimeNsec_)
            err_ = ESTALE;
    }
    // A hole at the end of a sparse source: the length is set, not written.
    if (!err_ && sparse_ && written_ < length_ && osFtruncate(out_, static_cast<off_t>(length_)) != 0) err_ = errno;
    if (!err_) {
        struct timespec times[2];
        times[0].tv_sec = atimeSec_;
        times[0].tv_nsec = atimeNsec_;
        times[1].tv_sec = mtimeSec_;
        times[1].tv_nsec = mtimeNsec_;
        osFchmod(out_, mode_);
        osFutimens(out_, times);
    }
    // The copy stands whole under the target's name.
    bool placed = false;
    if (unnamed_ && out_ >= 0) {
        // What a close reports (a file system that writes at close) is
        // known before the file gets a name: a second descriptor of it is
        // closed first.
        if (!err_) {
            const int second = ::fcntl(out_, F_DUPFD_CLOEXEC, 0);
            if (second < 0)
                err_ = errno;
            else if (osClose(second) != 0)
                err_ = errno;
        }
        // A call above may have hung until its caller gave up and reported
        // the file failed: such a copy never gets the target's name.
        if (!err_ && cancel && cancel->load()) err_ = ECANCELED;
        // Linked in under its name where none stands (the look-up is the
        // link's own); else under a temporary name, put in place below.
        if (!err_ && !targetThere_) {
            const int err = linkUnnamed(targetPath_);
            if (err == 0)
                placed = true;
            else if (err != EEXIST)
                err_ = err;
        }
        if (!err_ && !placed) err_ = linkUnnamedAside();
    }
    if (out_ >= 0) {
        int rc = osClose(out_);
        out_ = -1;
        if (rc != 0 && !err_) err_ = errno;
    }
    // A close that failed once the copy had its name: the name it was given
    // goes again (nothing stood there).
    if (err_ && placed) {
        osUnlink(targetPath_.c_str());
        placed = false;
    }
    // A call above may have hung on a share until its caller gave up and
    // reported the file failed: such a copy never takes the target's place.
    if (!err_ && !placed && cancel && cancel->load()) err_ = ECANCELED;
    // Kept aside, the replaced file is exchanged with the new one: the
    // caller removes it (freeing its blocks can take a millisecond on ext4,
    // which need not hold up the copy).
    bool exchanged = false;
    if (!err_ && !placed && keepReplaced) exchanged = exchangeWithTarget(tmpPath_, targetPath_);
    if (!err_ && !placed && !exchanged && osRename(tmpPath_.c_str(), targetPath_.c_str()) != 0) err_ = errno;
    if (err_) {
        Abort();
        return err_;
    }
    committed_ = true;
    if (exchanged) replaced_ = tmpPath_;
    tmpPath_.clear();
    if (in_ >= 0) {
        osClose(in_);
        in_ = -1;
    }
    return 0;
}

void BlockCopy::Abort() {
    if (out_ >= 0) {
        osClose(out_);
        out_ = -1;
    }
    if (in_ >= 0) {
        osClose(in_);
        in_ = -1;
    }
    if (!committed_ && !tmpPath_.empty()) {
        osUnlink(tmpPath_.c_str());
        tmpPath_.clear();
    }
}

int OpenForSync(const std::string& folder) {
    return osOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int SyncAndClose(int fd) {
    // A folder that could not be opened (no read permission on it): the
    // whole system's writes, which reports no error.
    if (fd < 0) {
        ::sync();
        return 0;
    }
    int err = osSyncfs(fd) == 0 ? 0 : errno;
    osClose(fd);
    return err;
}

CopyOutcome CopyFileReplacing(const std::string& source, const std::string& folder, const std::string& name,
                              const std::atomic<bool>& cancel, std::atomic<uint64_t>* progress, bool keepReplaced,
                              bool targetThere) {
    CopyOutcome r;
    BlockCopy copy;
    int e = copy.Open(source, folder, name, targetThere);
    if (progress) ++*progress;
    while (!e && !copy.Done() && !copy.Error() && !cancel) {
        copy.Step(kIoBlock);
        if (progress) ++*progress;
    }
    if (!e && cancel) {
        copy.Abort();
        e = ECANCELED;
    }
    if (!e) e = copy.Error() ? copy.Error() : copy.Commit(&cancel, keepReplaced);
    r.error = e;
    r.bytes = copy.Copied();
    r.ownDatabase = copy.SourceIsOwnDatabase();
    r.replaced = copy.Replaced();
    return r;
}

}  // namespace backup
