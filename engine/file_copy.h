#pragma once
// Copying one file safely: the data goes into a temporary file in the
// target's folder, which replaces the target only when the whole copy is
// checked. A failed, short or cancelled copy leaves the old target as it was
// and no partial file under its name. These functions do plain file I/O and
// touch nothing else, so they may run on a worker OS thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace rb {
struct ListedBirth;
}

namespace backup {

// The system calls that BlockCopy makes (and the listing of a folder to
// copy: "statx"), replaceable by name as a SQLite VFS's are, so that tests
// can put a failing or hanging call in place of one: "open" (with its mode
// always given), "close", "fstat", "statx", "pread", "pwrite",
// "copy_file_range", "lseek", "ftruncate", "fchmod", "futimens", "rename",
// "unlink", "syncfs", "linkat" (a file with no name linked in), and the
// making of a target folder: "mkdirat". A
// replacement has the call's own type, cast to SystemCall; it may run on any
// worker thread.
using SystemCall = void (*)();
// Puts fn in place of the call `name`; nullptr puts the system's own back.
// 0, or ENOENT for a name that is not in the table.
int SetBlockCopySystemCall(const char* name, SystemCall fn);
// The call in place now; nullptr for a name that is not in the table.
SystemCall GetBlockCopySystemCall(const char* name);
// The name after `name` in the table (the first for nullptr); nullptr after
// the last.
const char* NextBlockCopySystemCall(const char* name);

// A stat as fstatat gives it, taken by statx through the table (the listing
// of a folder to copy: each entry looked at relative to the open folder,
// once). -1 with errno set on a failure.
int StatAtForCopy(int dirFd, const char* name, struct ::stat* st, int flags);
// The same look, with the entry's birth time in the same call (what a file
// system that keeps none gives: birth says so).
int StatAtForCopy(int dirFd, const char* name, struct ::stat* st, int flags, rb::ListedBirth& birth);
// mkdirat through the table (a target folder made by the walk, relative to
// its parent held open, or by its path from AT_FDCWD).
int MkdirAtForCopy(int dirFd, const char* name, mode_t mode);

class BlockCopy {
public:
    BlockCopy() = default;
    ~BlockCopy();  // removes the temporary file unless the copy was committed
    BlockCopy(const BlockCopy&) = delete;
    BlockCopy& operator=(const BlockCopy&) = delete;

    // Opens the source (a regular file) and creates the temporary file in
    // `folder` for the target `name`: a file with no name where the file
    // system makes one, linked in under the target's name by Commit; else
    // (or where targetThere says a file stands under the name, to be
    // replaced) one under a temporary name. 0, or the errno of the failure.
    int Open(const std::string& source, const std::string& folder, const std::string& name, bool targetThere = false);
    // The source's length and modification time (seconds since 1970) when
    // it was opened.
    uint64_t SourceLength() const { return length_; }
    long long SourceModified() const { return mtimeSec_; }
    // Copies up to maxBytes; returns how far the copy moved on (holes of a
    // sparse source are passed over, not written). Sets Error() on a
    // failure; Done() once the source's end (or its length at opening) is
    // reached.
    std::size_t Step(std::size_t maxBytes);
    bool Done() const { return done_; }
    int Error() const { return err_; }
    uint64_t Copied() const { return copied_; }
    // Checks the copy (no error, the whole length copied, the data written,
    // the source's size, modification time and change time as at opening:
    // ESTALE when the source changed during the copy, also by a writer that
    // put its old modification time back), gives the temporary file the
    // source's permissions and times and puts it in place: a file with no
    // name is linked in under the target's name where none stands (the
    // link fails where one does, and the copy takes a temporary name), a
    // temporary file is renamed over the target. A copy
    // whose caller gave up on it (*cancel set, checked last before the
    // rename: its caller reported it failed) is not renamed: ECANCELED. 0,
    // or the errno of the failure (the temporary file is then removed).
    // keepReplaced: an existing target is exchanged with the copy instead,
    // where the file system can, and stays under the temporary name given by
    // Replaced(), for the caller to remove (a leftover that the next run
    // removes if it is not).
    int Commit(const std::atomic<bool>* cancel = nullptr, bool keepReplaced = false);
    // Open refused the source because it is a database file this program
    // has open (EBUSY): the source is skipped, nothing was written.
    bool SourceIsOwnDatabase() const { return ownDatabase_; }
    // After Commit with keepReplaced: the path of the replaced file, or empty.
    const std::string& Replaced() const { return replaced_; }
    // Drops the temporary file.
    void Abort();

private:
    int in_ = -1, out_ = -1;
    std::string folder_, name_, tmpPath_, targetPath_, replaced_;
    bool unnamed_ = false;      // out_ is a file with no name (O_TMPFILE)
    bool targetThere_ = false;  // a file stands under the target's name
    int openTemporary();
    int linkUnnamed(const std::string& path);
    int linkUnnamedAside();
    uint64_t length_ = 0, copied_ = 0;
    bool done_ = false, committed_ = false;
    int err_ = 0;
    int method_ = 0;  // 0 copy_file_range, 1 read/write
    bool sparse_ = false;
    uint64_t dataEnd_ = 0;  // end of the data run being copied (sparse sources)
    uint64_t written_ = 0;  // end of the last data written
    std::vector<char> buffer_;
    bool findData();
    long long atimeSec_ = 0, atimeNsec_ = 0, mtimeSec_ = 0, mtimeNsec_ = 0, ctimeSec_ = 0, ctimeNsec_ = 0;
    bool ownDatabase_ = false;
    unsigned mode_ = 0644;
};

// True for a name of the engine's own temporary files: "." + target name
// (cut at 200 bytes) + ".pellora-" + a suffix whose check holds (see
// sharewriter/share_names.h, whose names these are).
bool IsTemporaryName(const std::string& name);

// Removes the temporary files that a copy cut short (the program killed)
// left in `folder`: regular files whose name IsTemporaryName. Nothing else
// is touched. The count removed. kept: the names of the entries left in the
// folder are added to it (the folder read once for both).
int RemoveLeftoverTemporaryFiles(const std::string& folder, std::unordered_set<std::string>* kept = nullptr);
// The same in a folder held open (any descriptor of it, O_PATH included).
int RemoveLeftoverTemporaryFilesAt(int folderFd, std::unordered_set<std::string>* kept = nullptr);

// Puts what was written into the file system that `folder` lies on onto
// stable storage (one syncfs). Open the folder at the start of a run
// (OpenForSync) and sync it at its end (SyncAndClose): a write-back error
// met at any time in between is then reported too. -1 and errno on failure.
int OpenForSync(const std::string& folder);
// 0, or the errno of the sync (the descriptor is closed either way). For a
// folder OpenForSync could not open (fd -1), every file system is synced
// (sync), which reports no error.
int SyncAndClose(int fd);

// How the copy of one file by CopyFileReplacing ended.
struct [[nodiscard]] CopyOutcome {
    int error = 0;       // 0, or errno (ECANCELED when cancelled)
    uint64_t bytes = 0;  // bytes copied
    // The source is a database file this program has open (error EBUSY):
    // it is skipped, nothing was written.
    bool ownDatabase = false;
    // With keepReplaced: the file the copy replaced, set aside under a
    // temporary name for the caller to remove (empty when none).
    std::string replaced;
    // EEXIST on the device's share: the name of the file the target's name
    // reaches there (the server's decision; see ShareClaim).
    std::string sameNameAs;
    // A failed replace on the device's share: the hidden name (below the
    // target's folder) its earlier backup is kept under until it is put back.
    std::string keptAside;
};

// The one copy of a file with progress and cancel: the regular file
// `source` goes to folder/name by way of a temporary file (BlockCopy), in
// steps of 1 MiB. `cancel` is polled between steps and last before the
// rename (a caller that gave up on the copy reported it failed: it never
// takes the target's place); each step moves *progress on, so a copy that
// keeps going is not taken for one that hangs. keepReplaced: see
// BlockCopy::Commit; targetThere: see BlockCopy::Open.
CopyOutcome CopyFileReplacing(const std::string& source, const std::string& folder, const std::string& name,
                              const std::atomic<bool>& cancel, std::atomic<uint64_t>* progress = nullptr,
                              bool keepReplaced = false, bool targetThere = false);

}  // namespace backup
