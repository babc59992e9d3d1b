#include "rbframework/folderitem.h"

#include "rbframework/application.h"
#include "rbframework/thread.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace rb {

namespace {

int errOf(const std::error_code& ec) { return ec ? (ec.value() ? ec.value() : EIO) : 0; }

std::vector<std::string> sortedEntries(const fs::path& dir, std::error_code& ec) {
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        names.push_back(it->path().filename().string());
        it.increment(ec);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Date> dateOf(const struct timespec& ts) { return Date::FromUnix(ts.tv_sec); }

// Copies src to dst on a worker; the caller's thread yields meanwhile. The
// data goes to a temporary file beside dst that replaces dst only when it is
// complete, so a failed or cancelled copy leaves dst as it was.
int copyFile(const std::string& src, const std::string& dst) {
    int result = 0;
    RunBlocking([&](const std::atomic<bool>& cancel) {
        int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            result = errno;
            return;
        }
        struct stat st {};
        if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
            result = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(in);
            return;
        }
        std::string tmp = dst + ".part-XXXXXX";
        int out = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (out < 0) {
            result = errno;
            ::close(in);
            return;
        }
        std::vector<char> buf(1 << 20);
        while (!result) {
            if (cancel) {
                result = ECANCELED;
                break;
            }
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                result = errno;
                break;
            }
            if (n == 0) break;
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    result = errno;
                    break;
                }
                off += w;
            }
        }
        ::close(in);
        if (!result) {
            // The copy keeps the source's permissions and dates.
            ::fchmod(out, st.st_mode & 07777);
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out, times);
            if (::fsync(out) != 0 && errno != EINVAL && errno != EROFS) result = errno;
        }
        if (::close(out) != 0 && !result) result = errno;
        if (!result && ::rename(tmp.c_str(), dst.c_str()) != 0) result = errno;
        if (result) ::unlink(tmp.c_str());
    });
    return result;
}

} // namespace

FolderItem::FolderItem(fs::path p) : path_(std::move(p)) {
    if (!path_.empty()) {
        std::error_code ec;
        fs::path abs = fs::absolute(path_, ec);
        if (!ec) path_ = abs.lexically_normal();
        // "folder/" names the folder itself.
        if (path_.has_parent_path() && path_.filename().empty() && path_ != path_.root_path())
            path_ = path_.parent_path();
    }
}

FolderItemPtr GetFolderItem(const std::string& nameOrPath) {
    if (nameOrPath.empty()) return std::make_shared<FolderItem>(fs::path(AppFolder()));
    fs::path p(nameOrPath);
    if (p.is_absolute()) return std::make_shared<FolderItem>(p);
    return std::make_shared<FolderItem>(fs::path(AppFolder()) / p);
}

bool FolderItem::IsEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

FolderItemPtr FolderItem::Child(const std::string& name) const {
    // A child is one entry of this folder: no separators, no "." or "..".
    if (!IsEntryName(name)) return nullptr;
    // This item's path is absolute and normal, so one entry further down is
    // too (a walk makes a child of every entry it meets).
    if (path_.is_absolute()) return std::make_shared<FolderItem>(path_ / name, Normal{});
    return std::make_shared<FolderItem>(path_ / name);
}

FolderItemPtr FolderItem::Child(const std::string& name, const struct ::stat& listed) const {
    FolderItemPtr child = Child(name);
    if (child) child->listedStat_ = listed;
    return child;
}

FolderItemPtr FolderItem::Listed(const struct ::stat& st) const {
    auto item = std::make_shared<FolderItem>(path_, Normal{});
    item->listedStat_ = st;
    return item;
}

FolderItemPtr FolderItem::Parent() const {
    if (path_ == path_.root_path() || !path_.has_parent_path()) return nullptr;
    return std::make_shared<FolderItem>(path_.parent_path());
}

bool FolderItem::Exists() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0;
}

bool FolderItem::Directory() const {
    std::error_code ec;
    return fs::is_directory(path_, ec);
}

std::string FolderItem::Name() const {
    if (path_ == path_.root_path()) return path_.string();
    return path_.filename().string();
}

const std::vector<std::string>& FolderItem::entries(bool refresh) const {
    struct stat st {};
    int rc = ::stat(path_.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) {
        setError(rc != 0 ? errno : ENOTDIR);
        entries_.clear();
        listed_ = false;
        return entries_;
    }
    int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    int64_t ct = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if (refresh || !listed_ || mt != listedMtimeNs_ || ct != listedCtimeNs_ || st.st_ino != listedIno_) {
        std::error_code ec;
        entries_ = sortedEntries(path_, ec);
        setError(errOf(ec));
        listed_ = !ec;
        listedMtimeNs_ = mt;
        listedCtimeNs_ = ct;
        listedIno_ = st.st_ino;
    }
    return entries_;
}

int FolderItem::Count() const {
    if (!Directory()) return 0;
    return static_cast<int>(entries(true).size());
}

FolderItemPtr FolderItem::Item(int i) const {
    if (i < 1) return nullptr;
    const auto& names = entries(false);
    if (static_cast<std::size_t>(i) > names.size()) return nullptr;
    return std::make_shared<FolderItem>(path_ / names[static_cast<std::size_t>(i - 1)]);
}

int64_t FolderItem::Length() const {
    // A link reports 0 of its own, whatever it points to.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        setError(errno);
        return 0;
    }
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

bool FolderItem::CreateAsFolder() {
    if (::mkdir(path_.c_str(), 0777) == 0) {
        setError(0);
        return true;
    }
    setError(errno);
    return false;
}

bool FolderItem::Delete() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        setError(errno);
        return false;
    }
    int r = S_ISDIR(st.st_mode) ? ::rmdir(path_.c_str()) : ::unlink(path_.c_str());
    setError(r == 0 ? 0 : errno);
    return r == 0;
}

bool FolderItem::CopyFileTo(const FolderItemPtr& dest) {
    if (!dest) {
        setError(EINVAL);
        return false;
    }
    if (Directory()) {
        setError(EISDIR);
        return false;
    }
    fs::path target = dest->Directory() ? dest->fsPath() / path_.filename() : dest->fsPath();
    std::error_code ec;
    if (fs::exists(target, ec) && fs::equivalent(path_, target, ec)) {
        setError(EINVAL);  // copying a file onto itself would truncate it
        return false;
    }
    int e = copyFile(path_.string(), target.string());
    setError(e);
    dest->setError(e);
    return e == 0;
}

bool FolderItem::IsWriteable() const {
    if (Exists()) return ::access(path_.c_str(), W_OK) == 0;
    // A missing item can be written when its folder can.
    auto parent = path_.parent_path();
    return !parent.empty() && ::access(parent.c_str(), W_OK) == 0;
}

bool FolderItem::IsReadable() const { return ::access(path_.c_str(), R_OK) == 0; }

std::optional<Date> FolderItem::ModificationDate() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        setError(errno);
        return std::nullopt;
    }
    return dateOf(st.st_mtim);
}

std::optional<Date> FolderItem::CreationDate() const {
    struct statx sx {};
    if (::statx(AT_FDCWD, path_.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        if (sx.stx_mask & STATX_BTIME) return Date::FromUnix(static_cast<std::time_t>(sx.stx_btime.tv_sec));
        return Date::FromUnix(static_cast<std::time_t>(sx.stx_mtime.tv_sec));
    }
    setError(errno);
    return std::nullopt;
}

std::string FolderItem::AbsolutePath() const { return path_.string(); }

bool FolderItem::Alias() const {
    std::error_code ec;
    return fs::is_symlink(path_, ec);
}

std::unique_ptr<TextInputStream> FolderItem::OpenAsTextFile() const {
    if (Directory()) {
        setError(EISDIR);
        return nullptr;
    }
    std::FILE* f = std::fopen(path_.c_str(), "rbe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<TextInputStream>(f) : nullptr;
}

std::unique_ptr<TextOutputStream> FolderItem::AppendToTextFile() const {
    std::FILE* f = std::fopen(path_.c_str(), "abe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<TextOutputStream>(f) : nullptr;
}

std::unique_ptr<TextOutputStream> FolderItem::CreateTextFile() const {
    std::FILE* f = std::fopen(path_.c_str(), "wbe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<TextOutputStream>(f) : nullptr;
}

std::unique_ptr<BinaryStream> FolderItem::OpenAsBinaryFile(bool readWrite) const {
    if (Directory()) {
        setError(EISDIR);
        return nullptr;
    }
    std::FILE* f = std::fopen(path_.c_str(), readWrite ? "r+be" : "rbe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<BinaryStream>(f) : nullptr;
}

std::unique_ptr<BinaryStream> FolderItem::CreateBinaryFile() const {
    std::FILE* f = std::fopen(path_.c_str(), "w+be");
    setError(f ? 0 : errno);
    return f ? std::make_unique<BinaryStream>(f) : nullptr;
}

} // namespace rb
