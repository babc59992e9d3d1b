#pragma once
// The listing side of the copy engine: what a folder holds and what its
// target holds, found out on a worker before the walk handles its entries.
// These functions do plain file I/O and ask the file-info plug-in for dates;
// they touch no window and may run on a worker OS thread.
#include "rbframework/date.h"
#include "rbframework/folderitem.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace backup {

struct ShareRoute;  // engine/share_route.h

namespace walk {

// The parts as one text, made in one allocation (the rows of every file).
std::string joined(std::initializer_list<std::string_view> parts);

using FileId = std::pair<dev_t, ino_t>;
struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 0x9E3779B97F4A7C15ull ^
                                     static_cast<uint64_t>(id.first));
    }
};

// The identity of the file at path (links followed); false when it cannot be read.
bool idOf(const std::string& path, FileId& id);

// A folder held open (O_PATH), so that what lies in it is reached relative
// to it: a call on a folder deep in a tree then costs the same as one near
// its top, where a call by its path walks the whole path again. Closed with
// its last holder (a walk's frame, a worker still listing in it).
class FolderHandle {
public:
    explicit FolderHandle(int fd) : fd_(fd) {}
    ~FolderHandle();
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
using Handle = std::shared_ptr<const FolderHandle>;

// The way to a folder: its item (whose path its rows show, and the way
// itself where no handle is given) and, where its parent is held open, that
// handle and its name there. Either way the calls answer as those on its
// path would: a path too long for the system is refused (ENAMETOOLONG),
// however short the name it is reached by. Its path is built only where no
// handle is given.
struct FolderWay {
    rb::FolderItemPtr folder;
    Handle parent;
    std::string name;
    const std::string& path() const { return folder->path(); }
    // The directory descriptor and name the *at calls take (the path from
    // the working folder where no handle is given).
    int dirFd() const;
    const char* at() const { return parent ? name.c_str() : path().c_str(); }
    // 0, or ENAMETOOLONG for a path the system takes no call on.
    int tooLong() const;
};

// Opens the folder the way leads to (links followed, as a call on its path
// would): a handle to keep, or the errno.
int openFolder(const FolderWay& way, Handle& out);

enum class EntryKind { File, Folder, FolderLink };

struct Entry {
    std::string name;
    EntryKind kind = EntryKind::File;
    FileId id{};
    bool statted = false;  // st holds what stat (links followed) gave
    struct stat st {};
    rb::ListedBirth birth;  // the birth time that came with st
    // Incremental runs: the file-info plug-in was asked for the content
    // date of this regular file when the folder was listed, with st (nothing
    // when it gave none or is not there).
    bool dated = false;
    std::optional<rb::Date> contentDate;
    // Found unchanged and backed up already when the folder was listed (see
    // settleUnchanged), with the two rows the walk writes for it: where they
    // stand in their folder's text of such rows (FolderFacts::unchangedRows),
    // one after the other.
    bool unchanged = false;
    std::size_t rowsAt = 0;
    uint32_t dateRowSize = 0, unchangedRowSize = 0;
};

// The two rows of an entry found unchanged, in the text of its folder's rows.
inline std::string_view dateRowOf(const Entry& e, const std::string& rows) {
    return std::string_view(rows).substr(e.rowsAt, e.dateRowSize);
}
inline std::string_view unchangedRowOf(const Entry& e, const std::string& rows) {
    return std::string_view(rows).substr(e.rowsAt + e.dateRowSize, e.unchangedRowSize);
}

// The content date of a file as the file-info plug-in's FolderItemInfo
// gives it, built with the hint of the five dates (with its zero date for a
// file it cannot read); nothing without the plug-in. A file made with the
// stat and birth time its listing took (FolderItem::Child) is not looked at
// again: the plug-in reads those. One made with a stat alone
// (FolderItem::Listed) is looked at once more for its birth time.
std::optional<rb::Date> contentDateOf(const rb::FolderItemPtr& file);

// A file's content date as an incremental run reads it: whether it counts
// (the plug-in gives the zero date, 1904-01-01 00:00:00, for a file it
// cannot read, and no file is dated so), its row, and whether the file is
// unchanged since the run's since instant. Instants are compared, not local
// readings: in the hour that a daylight-saving change repeats, one local
// reading stands for two instants. st: the file's stat, when it was taken.
bool dateCounts(const rb::Date& d);
std::string contentDateRow(const rb::Date& d);
bool unchangedSince(const rb::Date& d, const struct stat* st, std::time_t since);

// One listing of a folder held open, sorted by name, taken before anything
// is copied.
// 0, or the errno of a folder that cannot be read. Each entry is stat'ed
// once, relative to the open folder. With datesOf (the folder's item,
// incremental runs), the content date of each regular file is asked of the
// plug-in here, with that stat, on the worker that lists the folder ahead of
// the walk. Each entry looked at moves *progress on.
int listFolder(const FolderHandle& folder, std::vector<Entry>& out, const rb::FolderItemPtr& datesOf,
               std::atomic<uint64_t>* progress);

// The files of a folder's tree, by extension pattern.
struct FolderCount {
    std::map<std::string, uint64_t> byExt;
};

// The files a folder the walk could not enter holds, as the walk would have
// met them: regular files (and links to files) in its whole tree, by
// extension pattern, so that the excluded ones can be left out. Links to
// folders and the skipped folders are not followed. Each entry moves
// progress on.
void countFiles(const std::string& root, const std::set<FileId>& skip, FolderCount& out,
                std::atomic<uint64_t>& progress);

// Among a folder's entries whose names meet on the share (another letter
// case: ShareNameSet::Key), the one the share lists just as it is written,
// as what it is (a file among `files`, a folder among the other `names`;
// both by share name), goes first: it holds that name's backup there, so
// it claims the name before the others, whatever order their names sort
// in (a twin folder renamed into another case, MUSIC beside Music, sorts
// before the one the share holds). It takes the place of the first of
// them; the others keep their order, and so does every other entry. Where
// the share lists none of them so, nothing moves.
void ListedFirst(std::vector<Entry>& entries, const std::unordered_set<std::string>& names,
                 const std::unordered_map<std::string, uint64_t>& files);

// The names one folder of a run into the device's share takes there. The
// share compares names regardless of letter case, so two local names whose
// share names (sharewire::ShareName) differ only in case meet on one file
// there: the second one is a clash. A folder keeps only the names that meet
// another of its entries, unless its share folder takes the entries of more
// than one local folder (folders whose names meet), where it keeps every
// name its walks took.
class ShareNameSet {
public:
    // The share names the folder's entries map to, before any is taken.
    void Expect(const std::vector<Entry>& entries);
    // Whether a name of this folder can meet another at all (an 8.3 alias
    // included).
    bool Watching() const { return keepAll_ || aliases_ || !meeting_.empty(); }
    // Whether a name could be an 8.3 alias that the server resolves to a
    // file of another name: its share name is an 8.3 name holding a '~'.
    static bool MayBeAlias(const std::string& localName);
    // What took a share name first: its local name, the folder it was
    // taken in (as the caller named it), and whether a folder took it.
    struct Claimant {
        std::string local, folder;
        bool isFolder = false;
    };
    // Takes a file's share name for the file `localName` of `folder`; the
    // file or folder that took it first, when another did.
    std::optional<Claimant> TakeFile(const std::string& localName, const std::string& folder = {});
    // Takes a folder's share name (its target's local name) in `folder`:
    // the set of its own names, shared by every local folder whose name
    // meets it.
    std::shared_ptr<ShareNameSet> TakeFolder(const std::string& targetName, const std::string& folder = {});
    // Whether a folder whose name meets targetName took its name already.
    bool FolderTaken(const std::string& targetName) const;

    // The key a share name is compared by: each character upper-cased by
    // itself (Unicode's simple mapping), no other folding (composed and
    // decomposed forms stay apart). Names whose keys meet may meet on the
    // share; through the share writer the server decides whether they do
    // (it keeps some such pairs apart: i dotless and I, for one).
    static std::string Key(const std::string& localName);
    // The same key of a name as the share holds it (sharewire::ShareName's).
    static std::string KeyOfShareName(const std::string& shareName);

private:
    struct Taken {
        std::string local;
        std::string where;  // the folder it was taken in
        std::shared_ptr<ShareNameSet> folder;  // nullptr: a file took it
    };
    bool keepAll_ = false;
    bool aliases_ = false;  // a file's name may be an 8.3 alias
    std::unordered_set<std::string> meeting_;
    std::unordered_map<std::string, Taken> taken_;
};

}  // namespace walk

// The source paths that a task's last run failed to copy: a file named
// here, or any file in a folder named here (a folder the run could not
// enter), counts as changed in the task's next incremental run whatever its
// date, so that it is tried again.
class FailedPaths {
public:
    explicit FailedPaths(const std::vector<std::string>& paths);
    bool empty() const { return paths_.empty(); }
    // True when path, or a folder on its way, is named.
    bool Holds(std::string_view path) const;
    // The form a path is named in: no doubled or trailing '/'.
    static std::string Key(std::string_view path);

private:
    std::unordered_set<std::string> paths_;
};

// What a worker needs to find out, as it lists a folder of an incremental
// run, which of its files the walk will find unchanged and backed up (the
// run's since instant, the files its last run failed, the texts around the
// path in the "no change" row), so the walk only checks the excluded list
// and writes their rows.
struct UnchangedRule {
    std::time_t since = 0;
    std::shared_ptr<const FailedPaths> failedBefore;  // nullptr: none
    std::string before, after;
};

// Everything entering a folder needs of the file system, found out on the
// worker: one listing of the source, taken before anything of it is copied;
// the target folder made and checked; the temporary files that an earlier
// run cut short (the program killed during a copy) removed; and, for an
// incremental run, what the target already holds.
struct FolderFacts {
    bool sourceKnown = false;  // sourceId holds the folder's identity
    walk::FileId sourceId{};
    // The source and the target held open (nullptr: not opened), for the
    // folders the walk enters in them.
    walk::Handle sourceHandle, targetHandle;
    int listError = 0;  // the errno of a source that cannot be read
    std::vector<walk::Entry> entries;
    bool usable = false;  // the target is a folder that takes new files
    int targetError = 0;  // else why not (the errno of the making or the check)
    walk::FileId targetId{};
    std::unordered_set<std::string> targetNames;
    // Into the device's share: the target was listed by the server, and
    // the local names it lists something under that does not count as
    // there (a file of another size, a folder), or something under a name
    // it may fold onto the local one. A name in neither set had nothing
    // listed under it.
    bool targetListed = false;
    std::unordered_set<std::string> targetOther;
    // Into the device's share: the server's ids of the files it listed
    // there, by their share names (with targetListed).
    std::unordered_map<std::string, uint64_t> targetIds;
    // Into the device's share: the local names of files whose share name
    // the server lists just as it is written, the file under it the name's
    // own (no other listed name folds onto it, and it can be no 8.3 name
    // the server made for another): replaced as the name's own.
    std::unordered_set<std::string> targetOwn;
    bool complete = false;  // every part above was found out
    // The rows of the entries found unchanged, end to end in one text (no
    // allocation of their own for each file).
    std::string unchangedRows;
    // The rule the entries' unchanged marks were set by (incremental runs).
    std::shared_ptr<const UnchangedRule> settledBy;
};

// Marks the entries that the walk's decision (decideFile) finds unchanged
// and backed up unless the excluded list takes them: a regular file with a
// content date older than the since instant and an entry of the same name in
// the target folder; gives each its two rows. Once the target was read.
// (The excluded list is the walk's to check: InExcludedList yields, which
// only the queue thread may.)
void settleUnchanged(FolderFacts& r, const rb::FolderItemPtr& folder, const std::shared_ptr<const UnchangedRule>& rule);

// The source opened and listed. datesOf, progress: see listFolder.
void listSource(const walk::FolderWay& from, FolderFacts& r, const rb::FolderItemPtr& datesOf,
                std::atomic<uint64_t>* progress);

// The target folder made (make) when it is missing, checked and opened.
bool checkTarget(const walk::FolderWay& to, bool make, FolderFacts& r);

// What a target folder off the device's share holds (opened by
// checkTarget), once the leftovers are gone (a folder of the share is read
// through the run's pool).
void readTarget(bool wantNames, FolderFacts& r);

}  // namespace backup
