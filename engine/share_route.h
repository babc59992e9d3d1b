#pragma once
// The copy engine's way into the device's share: a run whose destination
// lies on the device's share mount writes its files, makes, checks, lists
// and tidies its folders over SMB through the share writer's pool
// (sharewriter) instead of through the mount, which stays for users
// who browse the share and for the reachability check (docs/share.md); no
// thread of the run calls into the mount. Each file still goes in under a
// temporary name and is renamed into place only whole; "done" from a helper
// means on the server, so such a run needs no sync of its own at its end.
//
// Where the helper is not built (no libsmbclient), is of another version,
// or cannot log in to a share the mount reaches (a password), the run
// copies through the mount, a branch chosen at its start (ShareRun).
//
// Every pool comes from the owner of the connections (ShareConnections, held
// by the engine): the queue's look and the run ask it for theirs.
#include "engine/file_copy.h"
#include "engine/language.h"
#include "sharewriter/share_connections.h"
#include "sharewriter/share_writer.h"
#include "rbframework/mounttable.h"
#include "rbframework/worker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace backup {

// The device's share mount that a path lies on: the innermost mount of the
// path is a share mount at <volumes folder>/<MAC> whose source is
// //<ip>/<share>, as the quick backup mounts the device's share.
struct DeviceShareMount {
    std::string mountPoint;  // as the mount table gives it
    std::string ip, mac, share;
    std::string below;  // the path below the mount point ("" for the mount point)
};
std::optional<DeviceShareMount> DeviceShareOf(const std::vector<rb::MountEntry>& table, const std::string& path,
                                              const std::string& volumesFolder);

// The route of one run into the share: its pool and where its destination
// lies there (shared with the workers that copy through it).
struct ShareRoute;

// The options of the pools the engine's owner of the connections gives out:
// up to 8 helpers, the stall bound of 60 s (helperPath "": the helper beside
// the program).
ShareWriterPool::Options ShareConnectionOptions(const std::string& helperPath = {});

// One run's way into the share, from the start of a run to its end: notes
// that the run writes into the device's share (onShare) and chooses, once,
// how: through a pool asked of `shares` (up to 4 helpers; the queue thread
// yields while it opens), or through the mount, where the pool cannot serve
// the share (the helper is not built or is of another version, or cannot
// log in where the mount's login can: a share that needs a password). A
// pool that cannot reach the server (it does not answer, or refuses the
// connection) sends nothing through the mount: the run's share is lost
// from its start, and each folder and file fails at once with that cause.
// The choice, and why, is one line given to `note` (log.txt). Every helper
// ends at once when it goes (the run's end, Stop, or a quit unwinding the
// run). The run holds it (Run::share_).
class ShareRun {
public:
    // Nothing when `open` is false (a nested copy of a run in hand).
    ShareRun(ShareConnections& shares, bool open, const std::string& destination,
             const std::function<void(const std::string&)>& note = {});
    ~ShareRun();
    ShareRun(const ShareRun&) = delete;
    ShareRun& operator=(const ShareRun&) = delete;
    // The run's files go through the pool.
    bool active() const { return active_; }
    // The run writes into the device's share, through its pool or through
    // the mount: local names that differ only in letter case (or that map
    // to one share name) meet there on one name.
    bool onShare() const { return onShare_; }
    // Its route while its pool is open, else nullptr.
    std::shared_ptr<ShareRoute> route() const { return active_ ? route_ : nullptr; }

private:
    bool active_ = false;
    bool onShare_ = false;
    std::shared_ptr<ShareRoute> route_;
};

// The copy of the file `source` (of the stat `st`, taken when the walk
// listed it) to folder/name through the pool of the run whose route is
// given, under the name the mount gives folder/name on the share
// (sharewire::SharePath). The calling thread waits on it directly: the
// pool's answer ends the task (rb::AnsweredTask), so no worker waits for it
// and the only stall rule is the pool's (WaitForWorker sets it no bound of
// its own). Nothing when the folder does not lie on the route's share (or
// the name cannot be written there), and the caller copies through the
// file system. Its outcome reads as CopyFileReplacing's: a source that
// changed fails with ESTALE, a helper that made no progress for the stall
// bound is killed and its file fails with ETIMEDOUT; a connection the
// server broke is tried again (the file copied again whole); and once the
// pool finds the share lost, the file fails at once with the cause (the
// pool's lost-share rule, share_writer.h). Given up (AbandonWork, the
// waiting thread killed), the file is cancelled. `written`, when given,
// follows the bytes the helper has written. `listed`: what the run's
// listing of the folder on the share, taken in this run, said of the
// file's name (see ShareListed).
enum class ShareListed {
    // No listing of the folder in this run, or one that cannot tell: the
    // helper asks the server what the name reaches.
    Unknown,
    // Nothing listed under the name, nor under a name the server may fold
    // onto it: the file is renamed onto its name unasked
    // (ShareWriteJob::nameAbsent).
    Absent,
    // The name listed just as it is written, its file the name's own: it
    // is replaced as the name's own (ShareWriteJob::nameListed).
    Own,
};
std::shared_ptr<rb::WorkerTask> StartShareCopy(const std::shared_ptr<ShareRoute>& route,
                                               std::shared_ptr<CopyOutcome> outcome, const std::string& source,
                                               const struct stat& st, const std::string& folder,
                                               const std::string& name,
                                               std::shared_ptr<std::atomic<uint64_t>> written = nullptr,
                                               ShareListed listed = ShareListed::Unknown);

// Tests: a run's route, its pool as a run opens it (the run's helpers and
// stall bound) but with the helper given, for the destination folder `to`,
// which lies at `relTo` on the share ("" for its root); nullptr when the
// pool did not open. Close ends its helpers, as the run's end does.
std::shared_ptr<ShareRoute> OpenShareRouteForTests(ShareLogin login, const std::string& helperPath,
                                                   const std::string& to, const std::string& relTo);
void CloseShareRouteForTests(const std::shared_ptr<ShareRoute>& route);
std::vector<pid_t> ShareRouteHelperPidsForTests(const std::shared_ptr<ShareRoute>& route);

// The target folder of a walk through the pool of the run whose route is
// given, the calling thread waiting on the pool's answers (no worker, no
// call on the mount): made when missing (make) or looked at (Stat), its
// leftovers tidied by the share's rule, and, for wantNames, listed. Nothing
// when the folder does not lie on the route's share (or its name cannot be
// written there): the caller goes through the file system.
struct ShareFolder {
    // 0: a folder that takes files. Else why not: the server's errno
    // (ENOTDIR: a file stands there, ENOENT: missing and not made),
    // ETIMEDOUT for a stalled helper, EIO for a helper that ended under the
    // call (never a time-out), ECANCELED when the run gave it up.
    int error = 0;
    // The names the server lists there (wantNames): what the walk compares
    // a local name with by its share name (sharewire::ShareName).
    std::unordered_set<std::string> names;
    // The sizes of the files among them (a folder is not here).
    std::unordered_map<std::string, uint64_t> fileSizes;
    // The server's ids of the files among them: what each name reaches.
    std::unordered_map<std::string, uint64_t> ids;
};
// Tells the run's pool of the files (and their bytes) the walk is about to
// hand over, as it enters a folder: the pool's helpers follow the run's work
// (ShareWriterPool::Expect). Nothing without a route.
void ShareExpectFiles(const std::shared_ptr<ShareRoute>& route, uint64_t files, uint64_t bytes);

// True when the folder lies on the route's share under a name it can hold.
bool ShareRouteHolds(const std::shared_ptr<ShareRoute>& route, const std::string& folder);
std::optional<ShareFolder> ShareTargetFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                             bool make, bool wantNames);

// What stands at folder/name on the route's share, and whether folder is a
// folder there, through the pool (a single file's facts); nothing when the
// folder does not lie on the route's share. error as ShareFolder's.
struct ShareFileLook {
    int error = 0;
    bool folderThere = false;  // folder is a folder on the share
    bool targetExists = false;
    bool targetIsFile = false;
    uint64_t size = 0;  // of a file there
    timespec mtime{};
    uint64_t fileId = 0;  // the server's id of what stands there
};
std::optional<ShareFileLook> ShareLookAtFile(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                             const std::string& name);

// The leftover rule for one folder of the route's share, the calling thread
// waiting on the pool (see ShareTargetFolder); false when the folder does
// not lie on it, for the caller to run RemoveLeftoverTemporaryFiles.
bool TidyShareFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder);

// Names the share decides. A folder of a destination whose names may meet
// on the share (letter case, 8.3 aliases; folders whose names meet are one
// folder there) is watched: each file of the source claims, in the walk's
// order (a folder's possible 8.3 aliases last), the file its name reaches
// on the server, by the server's file id: the one the folder's listing
// shows under its name or the server answers for it (ShareClaim), the one
// its copy put in place or left there. A copy into a watched folder goes to
// the helper with the ids the folder's other names claimed, and fails with
// EEXIST (CopyOutcome::sameNameAs naming that one) when its name reaches
// one of them. The helper itself refuses, before writing, a name the server
// resolves to another file or lists another file under, and puts a file in
// place only where the server then holds it under that name as its own.
void ShareWatchFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder);
// The file `name` of `folder` claims the file of the server's id `id`: the
// claimant's name for the row (ShareWriteResult naming, "" for none) when
// another file of the run claimed it first; nothing when it is this one's.
std::optional<std::string> ShareClaim(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                      const std::string& name, uint64_t id);
// The id the file `name` of `folder` claimed (0: none).
uint64_t ShareClaimedId(const std::shared_ptr<ShareRoute>& route, const std::string& folder, const std::string& name);
// How the row of the file `name` of `folder` names the file `claimant` of
// claimantFolder (its path below the destination when the folders differ).
std::string ShareClaimantText(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                              const std::string& name, const std::string& claimantFolder,
                              const std::string& claimant);
// The server's id of the file folder/name reaches now (a Stat through the
// pool); 0 when it reaches nothing or a folder, or the server did not say.
uint64_t ShareReachedId(const std::shared_ptr<ShareRoute>& route, const std::string& folder, const std::string& name);
// Whether folder/name reaches a folder now (a Stat through the pool); false
// when it reaches a file or nothing, or the server did not say.
bool ShareReachesFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder, const std::string& name);

// The error of a local name (a file's, or a folder's target name) that
// the device's share cannot hold: ENAMETOOLONG when its share name
// (sharewire::ShareName) is longer than the share takes, else 0. A run into
// the share fails such a file or folder at once; it is never handed to the
// mount, which would take it and keep an entry for a file it never stored.
int ShareNameError(const std::string& localName);


// The share of the run whose route is given: 0 while it answers (or the run
// goes through no pool), else the errno it was lost with: the one its pool
// could not reach the server with at the run's start, or the one the pool
// lost it with later (ShareWriterPool::Lost: ETIMEDOUT when nothing answered
// after a stall, a connection's error when none could be made again within
// the stall bound). The walk then enters no further folder, each failing at
// once with that cause, as every copy and call of the run does.
int ShareRunLost(const std::shared_ptr<ShareRoute>& route);
// Tests: ShareRunLost answers what lost gives (nullptr: the run's own state),
// whichever run asks.
void SetShareRunLostForTests(std::function<int()> lost);

// The queue's look at a task's folders before its run: on a worker, never
// on the event loop's thread, where a call on a share whose server stopped
// would hold every window (and the quit) for minutes. A destination under
// the volumes folder whose volume is not mounted is missing without a look
// (an empty mount point is not the device), unless it is the mount point of
// a device's share (<volumes folder>/<MAC>), which mountShare is asked to
// mount again first. A destination on the device's share is asked of the
// share through a pool's Stat, never of its mount (where the helper is
// built and logs in; else through the mount on the worker).
//
// Each answer is what was found out, never a guess: Missing only when the
// file system, or the server, answered that no folder stands there (a file
// standing there included); Unanswered when the look made no progress for
// the stall bound (the folder may well be there); Failed with the errno when
// the look could not be answered (a server that refuses the connection, a
// device that is off, a share that refuses the folder).
enum class FolderLook { Found, Missing, Unanswered, Failed };
struct FolderAnswer {
    FolderLook look = FolderLook::Missing;
    int error = 0;  // Failed: the errno
    // Failed with EACCES: the share refused the login (the user name or
    // password the mount was given, or a guest's where it gave none).
    bool loginRefused = false;
    bool operator==(const FolderAnswer&) const = default;
};
struct TaskFolders {
    FolderAnswer source;       // there (any kind of item)
    FolderAnswer destination;  // there, a folder, on a mounted volume
};
// mountShare(mac): mounts the device's share whose mount point is
// <volumes folder>/<mac> (the quick backup's), waiting meanwhile; 0 when it
// is mounted, else the errno of why not (EACCES: the share refused the
// login); nothing when it mounts nothing (the destination is then missing,
// as any volume that is not mounted).
//
// A connection the server refused or broke while the share is looked at
// through a pool is tried again, as a run's pool tries it (0.5, 1, 2, then
// 4 s apart), until one stall bound (on the stall clock) has passed since
// the first: a server restarting meanwhile is looked at once it is back.
// Where the share refuses the share writer's guest and the mount, with the
// login the user gave it, cannot be read either, the answer is that the
// share refused the login.
// The look's pool comes from `shares`; one that found a share destination is
// kept there (ShareConnections::Keep), its helper connected, for the run
// that follows on that share (ShareRun takes it within seconds; a run on
// another share ends it). The queue ends the one still kept when it has run
// its tasks (ShareConnections::EndKept).
TaskFolders LookAtTaskFolders(ShareConnections& shares, const std::string& source, const std::string& destination,
                              const std::function<std::optional<int>(const std::string& mac)>& mountShare = {});
// Whether the share refuses a login it is given: the share writer's guest
// login to //ip/share, tried on a worker (the caller yields), refused by
// the server within 5 s. Asked where the share's mount, with the login the
// user gave it, could not be read. False where no helper is built, or the
// server did not answer.
bool ShareRefusesGuest(const std::string& ip, const std::string& share);

// The words the queue's cancel line gives an answer that is not Found:
// "not found", "time-out, error code=110", "connection error, error
// code=N" (the share or the device could not be reached: N a connection's
// errno, or 13 for a refused login) or "error, error code=N"; each number
// followed by its cause in words, all but "not found" in the language
// `lang` (RowWords).
std::string FolderAnswerText(const FolderAnswer& answer, const LanguageChoice& lang);
// Tests: the look at the folder `below` ("" for the root) of login's share
// through a pool of the given helper, as the queue looks at a share
// destination; nothing when the run would go through the mount instead (the
// helper cannot log in, or is of another version). With tryAgain, a
// connection refused or broken is tried again as the queue's look tries it.
std::optional<FolderAnswer> LookAtShareFolderForTests(ShareLogin login, const std::string& helperPath,
                                                      const std::string& below, bool tryAgain = false);

// An error that says the share cannot be reached (the connection's, or
// what a mount reports for a server it lost: EIO, ENOTCONN), rather than a
// refusal of one file or folder.
bool ShareConnectionError(int err);

// Files the pools have written since start-up (tests: proof that a run
// went through the pool).
uint64_t ShareFilesWritten();

}  // namespace backup
