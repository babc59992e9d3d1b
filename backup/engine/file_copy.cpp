/*
 * Copies one regular file into a folder under a hidden temporary name, then renames it over the
 * target once every byte is there, so the target name only ever shows a complete copy. BlockCopy
 * is driven in order: Open checks the source and creates the temporary file, Step runs until Done
 * or Error, then Commit applies mode and times and renames, or Abort closes both files and deletes
 * the temporary one. CopyFileReplacing runs that sequence with a cancel flag. IsTemporaryName and
 * RemoveLeftoverTemporaryFiles recognise and delete temporaries from copies that never reached
 * Commit or Abort.
 */
#include "backup/engine/file_copy.h"

#include "rbframework/database.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace backup {

namespace {

// A random suffix: a generator per OS thread, seeded once.
uint64_t nextRandom() {
    // Seeded on each thread's first call from two random_device draws and the process id, so
    // threads or processes starting together still produce different sequences.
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

constexpr char kTempMark[] = ".pellora-";
constexpr std::size_t kSuffixLength = 8;

// A temporary name beside the target: hidden, recognisable, unique.
std::string tempName(const std::string& name) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    uint64_t r = nextRandom();
    for (std::size_t i = 0; i < kSuffixLength; ++i, r /= 36) suffix.push_back(digits[r % 36]);
    // Keep the whole name under the usual 255-byte limit.
    std::string base = name.size() > 200 ? name.substr(0, 200) : name;
    // IsTemporaryName parses this exact layout from the end: the mark, then eight characters from
    // 0-9 and a-z. Changing the order or the length here means changing it too.
    return "." + base + kTempMark + suffix;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

bool IsTemporaryName(const std::string& name) {
    // The shortest accepted name is a dot, one character of the original name, the mark and the
    // suffix. A shorter name, or one not starting with a dot, is rejected before any indexing.
    const std::size_t mark = sizeof kTempMark - 1;
    // "." + at least one character + mark + suffix
    if (name.size() < 2 + mark + kSuffixLength || name[0] != '.') return false;
    const std::size_t at = name.size() - kSuffixLength - mark;
    if (name.compare(at, mark, kTempMark) != 0) return false;
    for (std::size_t i = name.size() - kSuffixLength; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

int RemoveLeftoverTemporaryFiles(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    int removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (!IsTemporaryName(e->d_name)) continue;
        struct stat st {};
        // Only regular files are removed, and the check does not follow symlinks, so a link or
        // folder that matches the pattern is left alone.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

BlockCopy::~BlockCopy() { Abort(); }

// Returns 0 or an errno value, which is also kept in err_ so Step and Commit refuse to go on after
// a failure. On an early return, any descriptor already opened stays in the members for Abort to
// close; the destructor also runs Abort.
int BlockCopy::Open(const std::string& source, const std::string& folder, const std::string& name) {
    // The program's own open database (a task whose source holds the
    // application folder): opening and closing it here would release the
    // connections' locks on it.
    if (rb::IsOpenDatabaseFile(source)) return err_ = EBUSY;
    // Non-blocking open, so that a FIFO in the tree cannot hang the copy;
    // the flag does not change how a regular file is read.
    in_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in_ < 0) return err_ = errno;
    struct stat st {};
    if (::fstat(in_, &st) != 0) return err_ = errno;
    if (!S_ISREG(st.st_mode)) return err_ = EINVAL;
    length_ = static_cast<uint64_t>(st.st_size);
    mode_ = st.st_mode & 0777;
    atimeSec_ = st.st_atim.tv_sec;
    atimeNsec_ = st.st_atim.tv_nsec;
    mtimeSec_ = st.st_mtim.tv_sec;
    mtimeNsec_ = st.st_mtim.tv_nsec;
    targetPath_ = joinPath(folder, name);

    // A name collision retries with a new random suffix, up to 16 times. Any other open error
    // stops at once, and 16 collisions in a row report EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = joinPath(folder, tempName(name));
        // O_EXCL means an existing file is never reused or truncated. Mode 0600 keeps the partial
        // copy private until Commit applies the source's mode.
        out_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out_ >= 0) {
            tmpPath_ = tmp;
            break;
        }
        if (errno != EEXIST) return err_ = errno;
    }
    if (out_ < 0) return err_ = EEXIST;
    if (length_ == 0) done_ = true;
    return 0;
}

std::size_t BlockCopy::Step(std::size_t maxBytes) {
    if (err_ || done_ || in_ < 0 || out_ < 0) return 0;
    std::size_t want = maxBytes;
    // Clamps to what is left of the length seen at Open. Example: length 10 MiB, 8 MiB copied,
    // maxBytes 16 MiB gives want 2 MiB, so a growing source is copied only up to its opening
    // length.
    if (length_ > copied_ && length_ - copied_ < want) want = static_cast<std::size_t>(length_ - copied_);
    ssize_t n = -1;
    for (;;) {
        if (method_ == 0) {
            n = ::copy_file_range(in_, nullptr, out_, nullptr, want, 0);
            // Falls back from copy_file_range to sendfile, then to read/write, only while copied_
            // is still 0. After the first byte, an error from the chosen method is final.
            if (n < 0 && copied_ == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)) {
                method_ = 1;
                continue;
            }
        } else if (method_ == 1) {
            n = ::sendfile(out_, in_, nullptr, want);
            if (n < 0 && copied_ == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                method_ = 2;
                continue;
            }
        } else {
            std::vector<char> buf(want < (1u << 20) ? want : (1u << 20));
            if (buf.empty()) buf.resize(1);
            n = ::read(in_, buf.data(), buf.size());
            if (n > 0) {
                ssize_t off = 0;
                while (off < n) {
                    ssize_t w = ::write(out_, buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        err_ = errno;
                        return static_cast<std::size_t>(off);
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
        return 0;
    }
    // A zero-byte transfer ends the copy even before length_. Commit then turns copied_ < length_
    // into EIO.
    if (n == 0) {
        done_ = true;  // end of the source
        return 0;
    }
    copied_ += static_cast<uint64_t>(n);
    if (copied_ >= length_) done_ = true;
    return static_cast<std::size_t>(n);
}

int BlockCopy::Commit() {
    if (!err_ && !done_) err_ = EIO;
    // The source ended before its length at opening: a short copy.
    if (!err_ && copied_ < length_) err_ = EIO;
    if (!err_) {
        struct timespec times[2];
        times[0].tv_sec = atimeSec_;
        times[0].tv_nsec = atimeNsec_;
        times[1].tv_sec = mtimeSec_;
        times[1].tv_nsec = mtimeNsec_;
        ::fchmod(out_, mode_);
        ::futimens(out_, times);
    }
    if (out_ >= 0) {
        int rc = ::close(out_);
        out_ = -1;
        if (rc != 0 && !err_) err_ = errno;
    }
    // The temporary file sits in the target's folder, so rename stays on one filesystem and
    // replaces any existing target in a single step.
    if (!err_ && ::rename(tmpPath_.c_str(), targetPath_.c_str()) != 0) err_ = errno;
    if (err_) {
        Abort();
        return err_;
    }
    committed_ = true;
    tmpPath_.clear();
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    return 0;
}

void BlockCopy::Abort() {
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    // The partial file is removed only if Commit did not finish. Abort can be called again, since
    // each member it handles is reset.
    if (!committed_ && !tmpPath_.empty()) {
        ::unlink(tmpPath_.c_str());
        tmpPath_.clear();
    }
}

CopyOutcome CopyFileReplacing(const std::string& source, const std::string& folder, const std::string& name,
                              const std::atomic<bool>& cancel) {
    CopyOutcome r;
    BlockCopy c;
    if ((r.error = c.Open(source, folder, name)) != 0) return r;
    // Large chunks: few calls for a big file, and a cancel is seen within one.
    constexpr std::size_t kChunk = std::size_t(16) << 20;
    while (!c.Done() && !c.Error()) {
        if (cancel) {
            c.Abort();
            r.error = ECANCELED;
            r.bytes = c.Copied();
            return r;
        }
        c.Step(kChunk);
    }
    // An error during Step skips Commit. The partial file is then removed by the destructor's
    // Abort when c goes out of scope.
    r.error = c.Error() ? c.Error() : c.Commit();
    r.bytes = c.Copied();
    return r;
}

}  // namespace backup
