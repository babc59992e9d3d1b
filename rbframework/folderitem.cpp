#include "rbframework/folderitem.h"

#include "rbframework/application.h"
#include "rbframework/thread.h"

#include <algorithm>
#include <atomic>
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

struct FolderItem::Place {
    PlacePtr parent;  // nullptr: whole is the item's path
    std::string name;  // what Name() gives
    std::string whole;
    std::size_t length = 0;  // of the whole path
    bool slashBefore = false;  // a child: a "/" stands between its folder's path and its name
    bool absolute = false;
    // A child's path, once it was asked for (then never changed); the
    // items of a walk are shared with its workers, which may ask at once.
    mutable std::atomic<const std::string*> built{nullptr};

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        delete built.load(std::memory_order_acquire);
        // The folders further up that only this place holds go one after
        // the other, not each inside its child's destructor: a chain as
        // deep as paths go would take as many frames of the stack (a
        // fiber's is small).
        PlacePtr up = std::move(parent);
        while (up && up.use_count() == 1) {
            PlacePtr next = std::move(up->parent);
            up = std::move(next);
        }
    }

    // The path written into out (length bytes, no terminator), without
    // building a child's where it was not built yet.
    void copyPath(char* out) const {
        if (!parent) {
            whole.copy(out, whole.size());
            return;
        }
        if (const std::string* p = built.load(std::memory_order_acquire)) {
            p->copy(out, p->size());
            return;
        }
        // The nearest folder up whose path is known; the names below it
        // are put in from the end.
        const Place* known = parent.get();
        while (known->parent && !known->built.load(std::memory_order_acquire)) known = known->parent.get();
        std::size_t at = length;
        for (const Place* p = this; p != known; p = p->parent.get()) {
            at -= p->name.size();
            p->name.copy(out + at, p->name.size());
            if (p->slashBefore) out[--at] = '/';
        }
        const std::string& base = known->path();
        base.copy(out, base.size());
    }

    // The path: the whole one given, or the one built of the folders'.
    const std::string& path() const {
        if (!parent) return whole;
        if (const std::string* p = built.load(std::memory_order_acquire)) return *p;
        auto* out = new std::string(length, '\0');
        copyPath(out->data());
        const std::string* expected = nullptr;
        if (!built.compare_exchange_strong(expected, out, std::memory_order_acq_rel, std::memory_order_acquire)) {
            delete out;  // another thread built it first
            return *expected;
        }
        return *out;
    }
};

FolderItem::FolderItem(fs::path p) : place_(std::make_shared<Place>()) {
    if (!p.empty()) {
        std::error_code ec;
        fs::path abs = fs::absolute(p, ec);
        if (!ec) p = abs.lexically_normal();
        // "folder/" names the folder itself.
        if (p.has_parent_path() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
    }
    place_->name = p == p.root_path() ? p.string() : p.filename().string();
    place_->whole = p.string();
    place_->length = place_->whole.size();
    place_->absolute = p.is_absolute();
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
    // An item with no absolute path (none could be made of it) makes its
    // child of the joined path, as a path given would be.
    if (!place_->absolute) return std::make_shared<FolderItem>(fs::path(place_->whole) / name);
    // One entry further down an absolute, normal path is absolute and
    // normal too: the child is its folder's place and its name.
    auto place = std::make_shared<Place>();
    place->parent = place_;
    place->name = name;
    place->absolute = true;
    // Only the root's path ends with "/".
    place->slashBefore = place_->parent || place_->whole != "/";
    place->length = place_->length + (place->slashBefore ? 1 : 0) + name.size();
    return std::make_shared<FolderItem>(std::move(place), Made{});
}

FolderItemPtr FolderItem::Child(const std::string& name, const struct ::stat& listed, const ListedBirth& birth) const {
    FolderItemPtr child = Child(name);
    if (child) {
        child->listedStat_ = listed;
        child->listedBirth_ = birth;
    }
    return child;
}

FolderItemPtr FolderItem::Listed(const struct ::stat& st, const ListedBirth& birth) const {
    auto item = std::make_shared<FolderItem>(place_, Made{});
    item->listedStat_ = st;
    item->listedBirth_ = birth;
    return item;
}

FolderItemPtr FolderItem::Parent() const {
    if (place_->parent) return std::make_shared<FolderItem>(place_->parent, Made{});
    const fs::path p(place_->whole);
    if (p == p.root_path() || !p.has_parent_path()) return nullptr;
    return std::make_shared<FolderItem>(p.parent_path());
}

std::size_t FolderItem::PathLength() const { return place_->length; }

const std::string& FolderItem::AbsolutePath() const { return place_->path(); }

void FolderItem::CopyPath(char* out) const { place_->copyPath(out); }

bool FolderItem::Exists() const {
    struct stat st {};
    return ::lstat(path().c_str(), &st) == 0;
}

bool FolderItem::Directory() const {
    std::error_code ec;
    return fs::is_directory(path(), ec);
}

std::string FolderItem::Name() const { return place_->name; }

const std::vector<std::string>& FolderItem::entries(bool refresh) const {
    struct stat st {};
    int rc = ::stat(path().c_str(), &st);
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
        entries_ = sortedEntries(path(), ec);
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
    return Child(names[static_cast<std::size_t>(i - 1)]);
}

int64_t FolderItem::Length() const {
    // A link reports 0 of its own, whatever it points to.
    struct stat st {};
    if (::lstat(path().c_str(), &st) != 0) {
        setError(errno);
        return 0;
    }
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

bool FolderItem::CreateAsFolder() {
    if (::mkdir(path().c_str(), 0777) == 0) {
        setError(0);
        return true;
    }
    setError(errno);
    return false;
}

bool FolderItem::Delete() {
    struct stat st {};
    if (::lstat(path().c_str(), &st) != 0) {
        setError(errno);
        return false;
    }
    int r = S_ISDIR(st.st_mode) ? ::rmdir(path().c_str()) : ::unlink(path().c_str());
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
    const fs::path target = dest->Directory() ? dest->fsPath() / fs::path(path()).filename() : dest->fsPath();
    std::error_code ec;
    if (fs::exists(target, ec) && fs::equivalent(path(), target, ec)) {
        setError(EINVAL);  // copying a file onto itself would truncate it
        return false;
    }
    int e = copyFile(path(), target.string());
    setError(e);
    dest->setError(e);
    return e == 0;
}

bool FolderItem::IsWriteable() const {
    if (Exists()) return ::access(path().c_str(), W_OK) == 0;
    // A missing item can be written when its folder can.
    auto parent = fs::path(path()).parent_path();
    return !parent.empty() && ::access(parent.c_str(), W_OK) == 0;
}


std::optional<Date> FolderItem::ModificationDate() const {
    struct stat st {};
    if (::stat(path().c_str(), &st) != 0) {
        setError(errno);
        return std::nullopt;
    }
    return dateOf(st.st_mtim);
}

std::optional<Date> FolderItem::CreationDate() const {
    struct statx sx {};
    if (::statx(AT_FDCWD, path().c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        if (sx.stx_mask & STATX_BTIME) return Date::FromUnix(static_cast<std::time_t>(sx.stx_btime.tv_sec));
        return Date::FromUnix(static_cast<std::time_t>(sx.stx_mtime.tv_sec));
    }
    setError(errno);
    return std::nullopt;
}

bool FolderItem::Alias() const {
    std::error_code ec;
    return fs::is_symlink(path(), ec);
}

std::unique_ptr<TextInputStream> FolderItem::OpenAsTextFile() const {
    if (Directory()) {
        setError(EISDIR);
        return nullptr;
    }
    std::FILE* f = std::fopen(path().c_str(), "rbe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<TextInputStream>(f) : nullptr;
}

std::unique_ptr<TextOutputStream> FolderItem::AppendToTextFile() const {
    std::FILE* f = std::fopen(path().c_str(), "abe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<TextOutputStream>(f) : nullptr;
}

std::unique_ptr<BinaryStream> FolderItem::OpenAsBinaryFile(bool readWrite) const {
    if (Directory()) {
        setError(EISDIR);
        return nullptr;
    }
    std::FILE* f = std::fopen(path().c_str(), readWrite ? "r+be" : "rbe");
    setError(f ? 0 : errno);
    return f ? std::make_unique<BinaryStream>(f) : nullptr;
}

std::unique_ptr<BinaryStream> FolderItem::CreateBinaryFile() const {
    std::FILE* f = std::fopen(path().c_str(), "w+be");
    setError(f ? 0 : errno);
    return f ? std::make_unique<BinaryStream>(f) : nullptr;
}

} // namespace rb
