/*
 * Lists folders and tracks names for a backup walk. The source is listed once: its entries are
 * sorted, stat'd without following links, with links resolved, and each regular file gets its
 * content date. listSource, checkTarget and readTarget fill one FolderFacts, and settleUnchanged
 * then marks the files it can skip. settleUnchanged does nothing until readTarget has set
 * complete, and it matches names against the targetNames that readTarget filled. ShareNameSet and
 * ListedFirst group names by the share's case-insensitive key, so that local names that meet on
 * the share are found. FailedPaths matches a path or any of its ancestors against the paths that
 * failed before.
 */
#include "engine/copy_listing.h"

#include "engine/copy_rules.h"
#include "engine/file_copy.h"
#include "engine/share_route.h"
#include "sharewriter/share_names.h"
#include "rbframework/plugin.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace backup {

namespace walk {

// The sizes are summed first so the result is allocated once; {"/a", "/", "b"} reserves 4 bytes.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string s;
    s.reserve(n);
    for (std::string_view p : parts) s.append(p);
    return s;
}

// stat follows links, so a link's target's device and inode are returned; on failure id is left
// untouched.
bool idOf(const std::string& path, FileId& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// With no parent, at() is resolved by openat against the current directory.
int FolderWay::dirFd() const { return parent ? parent->fd() : AT_FDCWD; }

int FolderWay::tooLong() const { return folder->PathLength() >= PATH_MAX ? ENAMETOOLONG : 0; }

// out is reset first, so on any error it holds no handle; the O_PATH descriptor only serves as a
// base for the *at calls.
int openFolder(const FolderWay& way, Handle& out) {
    out.reset();
    if (const int err = way.tooLong()) return err;
    const int fd = ::openat(way.dirFd(), way.at(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out = std::make_shared<const FolderHandle>(fd);
    return 0;
}

std::optional<rb::Date> contentDateOf(const rb::FolderItemPtr& file) {
    if (auto info = rb::FolderItemInfo::Make(file, rb::kFolderItemInfoDatesHint))
        return info->ContentModificationDate();
    return std::nullopt;
}

// A date of zero seconds or less is treated as unset, so callers count the file as changed.
bool dateCounts(const rb::Date& d) { return d.TotalSeconds() > 0; }
namespace {
constexpr std::string_view kContentDateRowStart = "Content Modified Date ";
}  // namespace
// The extra 19 bytes are only a reservation; a longer date text just grows the string.
std::string contentDateRow(const rb::Date& d) {
    std::string row;
    row.reserve(kContentDateRowStart.size() + 19);
    row.append(kContentDateRowStart);
    d.AppendSQLDateTime(row);
    return row;
}
// When a stat is given, its mtime seconds decide rather than the date; an mtime equal to since
// counts as changed.
bool unchangedSince(const rb::Date& d, const struct stat* st, std::time_t since) {
    return (st ? st->st_mtim.tv_sec : d.unixTime()) < since;
}

int listFolder(const FolderHandle& folder, std::vector<Entry>& out, const rb::FolderItemPtr& datesOf,
               std::atomic<uint64_t>* progress) {
    out.clear();
    // Each entry is looked at relative to the open folder, once: what the
    // walk and the decision need of it (its kind, identity, stat and content
    // date) is kept in its entry.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A readable descriptor of the same folder is opened, since the O_PATH handle cannot be listed
    // itself.
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        return err;
    }
    // closedir also closes fd, so fd is not closed separately once fdopendir has taken it.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    // The names are sorted before the entries (which are large) are made.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        // Progress ticks once per raw entry here and once more per entry below, so it grows about
        // twice per file.
        if (progress) progress->fetch_add(1);
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    // A bytewise sort, so the walk order does not depend on the directory order; "B" comes before
    // "a".
    std::sort(names.begin(), names.end());
    out.reserve(names.size());
    for (std::string& name : names) out.emplace_back().name = std::move(name);
    // The dates of the folder's files read the zone as it is when the first
    // is converted: TZ is looked at once a folder, not twice a file.
    const rb::Date::ZoneHeld zone;
    // An entry whose lstat fails keeps its default kind with statted false.
    for (auto& e : out) {
        if (progress) progress->fetch_add(1);
        struct stat st {};
        if (backup::StatAtForCopy(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW, e.birth) != 0)
            continue;  // gone: handled as a file, which then fails
        if (S_ISDIR(st.st_mode)) {
            e.kind = EntryKind::Folder;
            e.id = {st.st_dev, st.st_ino};
        } else if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            if (backup::StatAtForCopy(fd, e.name.c_str(), &target, 0, e.birth) == 0) {
                if (S_ISDIR(target.st_mode)) e.kind = EntryKind::FolderLink;
                e.statted = true;
                e.st = target;
            }
        } else {
            e.statted = true;
            e.st = st;
        }
        // Only regular files, linked ones included, are dated; dated records that the plug-in was
        // asked, even if it gave no date.
        if (datesOf && e.statted && S_ISREG(e.st.st_mode)) {
            // The plug-in is handed the file with this stat and its birth
            // time, from which it reads the five dates rather than looking
            // at the file again.
            if (auto file = datesOf->Child(e.name, e.st, e.birth)) {
                e.contentDate = contentDateOf(file);
                e.dated = true;
            }
        }
    }
    return 0;
}

// Walks depth-first with its own stack. seen starts from skip, so skipped folders and folders
// reached twice are never read; unreadable folders are passed over silently.
void countFiles(const std::string& root, const std::set<FileId>& skip, FolderCount& out,
                std::atomic<uint64_t>& progress) {
    std::vector<std::string> todo{root};
    std::set<FileId> seen = skip;
    while (!todo.empty()) {
        const std::string path = std::move(todo.back());
        todo.pop_back();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        DIR* d = ::opendir(path.c_str());
        if (!d) continue;
        const std::string base = path.empty() || path.back() != '/' ? path + "/" : path;
        while (struct dirent* e = ::readdir(d)) {
            progress.fetch_add(1);
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string p = base + name;
            struct stat own {};
            if (::lstat(p.c_str(), &own) != 0) continue;
            // Found by lstat, so a link to a folder is never descended into and is not counted.
            if (S_ISDIR(own.st_mode)) {
                todo.push_back(p);
                continue;
            }
            struct stat target {};
            // A link to a regular file is counted by its own name's extension.
            if (S_ISLNK(own.st_mode) && ::stat(p.c_str(), &target) == 0) own = target;
            if (S_ISREG(own.st_mode)) ++out.byExt[backup::ExtensionPattern(name)];
        }
        ::closedir(d);
    }
}

// Groups entries by share key, with folders under their target names and folder links left out. In
// each group of two or more, the first entry whose share name is in names, and is a file exactly
// when files holds it, moves to the group's first slot. The others shift up one slot: positions
// {2,5,9} with 9 listed give 9→2, 2→5, 5→9.
void ListedFirst(std::vector<Entry>& entries, const std::unordered_set<std::string>& names,
                 const std::unordered_map<std::string, uint64_t>& files) {
    auto targetName = [](const Entry& e) {
        return e.kind == EntryKind::Folder ? backup::TargetFolderName(e.name) : e.name;
    };
    std::unordered_map<std::string, std::vector<std::size_t>> meeting;  // a key -> where its names stand
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind != EntryKind::FolderLink) meeting[ShareNameSet::Key(targetName(entries[i]))].push_back(i);
    for (const auto& [key, at] : meeting) {
        if (at.size() < 2) continue;
        const auto listed = std::find_if(at.begin(), at.end(), [&](std::size_t i) {
            const std::string n = sharewire::ShareName(targetName(entries[i]));
            return names.count(n) && (files.count(n) > 0) == (entries[i].kind == EntryKind::File);
        });
        // No listed entry, or it is already first: the group keeps its order.
        if (listed == at.end() || listed == at.begin()) continue;
        Entry moved = std::move(entries[*listed]);
        for (auto k = listed; k != at.begin(); --k) entries[*k] = std::move(entries[*(k - 1)]);
        entries[at.front()] = std::move(moved);
    }
}

bool ShareNameSet::MayBeAlias(const std::string& localName) {
    return sharewire::MayBeShortName(sharewire::ShareName(localName));
}

// With keepAll_ every name is tracked anyway. Otherwise only keys seen twice go into meeting_, and
// aliases_ is set when a file's share name may be a short name and the folder holds more than one
// entry.
void ShareNameSet::Expect(const std::vector<Entry>& entries) {
    if (keepAll_) return;
    std::unordered_set<std::string> seen;
    for (const Entry& e : entries) {
        if (e.kind == EntryKind::FolderLink) continue;  // never copied
        if (e.kind == EntryKind::File && MayBeAlias(e.name) && entries.size() > 1) aliases_ = true;
        std::string key = Key(e.kind == EntryKind::Folder ? backup::TargetFolderName(e.name) : e.name);
        if (!seen.insert(key).second) meeting_.insert(std::move(key));
    }
}

// The first claim of a key wins and gets nullopt, as do untracked keys. A later claim gets the
// earlier claimant, whose last field tells whether that was a folder.
std::optional<ShareNameSet::Claimant> ShareNameSet::TakeFile(const std::string& localName, const std::string& folder) {
    if (!Watching()) return std::nullopt;
    std::string key = Key(localName);
    if (!keepAll_ && !meeting_.count(key)) return std::nullopt;
    const auto [it, added] = taken_.try_emplace(std::move(key), Taken{localName, folder, nullptr});
    if (added) return std::nullopt;
    return Claimant{it->second.local, it->second.where, it->second.folder != nullptr};
}

// A second folder on the same key gets the first one's set, so both local folders share one
// tracking set for the one share folder. A new set tracks every name, since keepAll_ is true.
// Untracked keys get an untracked fresh set.
std::shared_ptr<ShareNameSet> ShareNameSet::TakeFolder(const std::string& targetName, const std::string& folder) {
    auto fresh = std::make_shared<ShareNameSet>();
    if (!Watching()) return fresh;
    std::string key = Key(targetName);
    if (!keepAll_ && !meeting_.count(key)) return fresh;
    fresh->keepAll_ = true;
    const auto [it, added] = taken_.try_emplace(std::move(key), Taken{targetName, folder, fresh});
    // A file holds the name: the folder cannot be made there (its walk fails).
    if (!added && !it->second.folder) {
        fresh->keepAll_ = false;
        return fresh;
    }
    return it->second.folder;
}

bool ShareNameSet::FolderTaken(const std::string& targetName) const {
    const auto it = taken_.find(Key(targetName));
    return it != taken_.end() && it->second.folder;
}

std::string ShareNameSet::Key(const std::string& localName) { return KeyOfShareName(sharewire::ShareName(localName)); }

// ASCII names upper-case only a–z: "readme.txt" becomes "README.TXT". Other names are upper-cased
// one code point at a time through Qt's UCS-4 conversion.
std::string ShareNameSet::KeyOfShareName(const std::string& shareName) {
    // A name of ASCII alone (the most of them) upper-cased as it is.
    if (std::all_of(shareName.begin(), shareName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string upper = shareName;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return upper;
    }
    const QList<uint> ucs4 = QString::fromStdString(shareName).toUcs4();
    std::vector<char32_t> upper;
    upper.reserve(static_cast<std::size_t>(ucs4.size()));
    for (uint c : ucs4) upper.push_back(static_cast<char32_t>(QChar::toUpper(static_cast<char32_t>(c))));
    return QString::fromUcs4(upper.data(), static_cast<qsizetype>(upper.size())).toStdString();
}

}  // namespace walk

using namespace walk;

FailedPaths::FailedPaths(const std::vector<std::string>& paths) {
    for (const auto& p : paths) paths_.insert(Key(p));
}

// Runs of slashes are collapsed and a trailing slash is dropped, except for a lone "/": "/a//b/"
// becomes "/a/b".
std::string FailedPaths::Key(std::string_view path) {
    std::string k;
    k.reserve(path.size());
    for (char c : path)
        if (c != '/' || k.empty() || k.back() != '/') k += c;
    if (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

// The path and then each ancestor are looked up: "/a/b/c" tries "/a/b/c", then "/a/b", then "/a",
// and then stops.
bool FailedPaths::Holds(std::string_view path) const {
    if (paths_.empty()) return false;
    std::string k = Key(path);
    for (;;) {
        if (paths_.count(k)) return true;
        const auto slash = k.rfind('/');
        if (slash == std::string::npos || slash == 0) return false;
        k.resize(slash);
    }
}

// A file is marked unchanged only when it is a dated regular file with a counting date, its mtime
// is before the rule's since, its name is valid and present in targetNames, and it did not fail
// before. Both of its rows are appended to one string, and the entry keeps only their offset and
// sizes.
void settleUnchanged(FolderFacts& r, const rb::FolderItemPtr& folder, const std::shared_ptr<const UnchangedRule>& rule) {
    if (!rule || !folder || !r.complete) return;
    // A child's path is the folder's and its name, as FolderItem::Child
    // makes it of an absolute folder.
    const std::string& path = folder->ShellPath();
    const std::string_view sep = !path.empty() && path.back() == '/' ? "" : "/";
    // An empty failed list is treated as none, so Holds is never called.
    const FailedPaths* failed = rule->failedBefore && !rule->failedBefore->empty() ? rule->failedBefore.get() : nullptr;
    std::string& rows = r.unchangedRows;
    rows.clear();
    for (Entry& e : r.entries) {
        if (!e.dated || !e.contentDate || !e.statted || !S_ISREG(e.st.st_mode)) continue;
        if (!dateCounts(*e.contentDate) || !unchangedSince(*e.contentDate, &e.st, rule->since)) continue;
        if (!rb::FolderItem::IsEntryName(e.name) || !r.targetNames.count(e.name)) continue;
        if (failed && failed->Holds(joined({path, sep, e.name}))) continue;
        rb::FolderItemPtr file;
        // For a folder whose path is not absolute, the child item gives the shell path; a child
        // that cannot be made leaves the file unmarked.
        if (path.empty() || path.front() != '/') {
            file = folder->Child(e.name);
            if (!file) continue;
        }
        // The content date's row, then the "no change" row.
        const std::size_t at = rows.size();
        rows.append(kContentDateRowStart);
        e.contentDate->AppendSQLDateTime(rows);
        const std::size_t dateEnd = rows.size();
        rows.append(rule->before);
        if (file)
            rows.append(file->ShellPath());
        else
            rows.append(path).append(sep).append(e.name);
        rows.append(rule->after);
        // If rows was empty and the date row is 41 bytes, then rowsAt is 0, dateRowSize is 41, and
        // the "no change" row follows at 41.
        e.rowsAt = at;
        e.dateRowSize = static_cast<uint32_t>(dateEnd - at);
        e.unchangedRowSize = static_cast<uint32_t>(rows.size() - dateEnd);
        e.unchanged = true;
    }
    r.settledBy = rule;
}

void listSource(const FolderWay& from, FolderFacts& r, const rb::FolderItemPtr& datesOf,
                std::atomic<uint64_t>* progress) {
    // Its identity as its path gives it (links followed), also where it
    // cannot be read.
    struct stat st {};
    // sourceKnown can be true while the listing below fails.
    r.sourceKnown = !from.tooLong() && ::fstatat(from.dirFd(), from.at(), &st, 0) == 0;
    if (r.sourceKnown) r.sourceId = {st.st_dev, st.st_ino};
    r.listError = openFolder(from, r.sourceHandle);
    if (!r.listError) r.listError = listFolder(*r.sourceHandle, r.entries, datesOf, progress);
    // The handle is kept only for a folder that was fully listed.
    if (r.listError) r.sourceHandle.reset();
}

// Error precedence: a failed making (other than EEXIST) is reported only when the look after it
// fails too. Then come not-a-folder, the open, and write-and-search access. targetId is set only
// when the folder is usable. The 0777 mode is reduced by the umask.
bool checkTarget(const FolderWay& to, bool make, FolderFacts& r) {
    r.targetHandle.reset();
    // The error of the making, when it failed for another reason than a
    // name that is there: a share that is gone answers the look as it did.
    int madeError = to.tooLong();
    if (make && !madeError && MkdirAtForCopy(to.dirFd(), to.at(), 0777) != 0 && errno != EEXIST) madeError = errno;
    struct stat st {};
    if (to.tooLong() || ::fstatat(to.dirFd(), to.at(), &st, 0) != 0)
        r.targetError = madeError ? madeError : errno;
    else if (!S_ISDIR(st.st_mode))
        r.targetError = ENOTDIR;
    else if (const int err = openFolder(to, r.targetHandle))
        r.targetError = err;
    else if (::faccessat(r.targetHandle->fd(), ".", W_OK | X_OK, 0) != 0)
        r.targetError = errno;
    else
        r.targetError = 0;
    r.usable = r.targetError == 0;
    if (r.usable)
        r.targetId = {st.st_dev, st.st_ino};
    else
        r.targetHandle.reset();
    return r.usable;
}

void readTarget(bool wantNames, FolderFacts& r) {
    // A target off the device's share (a folder of the share is made, tidied
    // and listed through the run's pool): its leftovers removed, the rest
    // named when the run compares names.
    if (r.targetHandle)
        backup::RemoveLeftoverTemporaryFilesAt(r.targetHandle->fd(), wantNames ? &r.targetNames : nullptr);
    // complete is set even with no handle, because settleUnchanged does nothing until it is set.
    r.complete = true;
}


}  // namespace backup
