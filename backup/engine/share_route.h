#pragma once
// The copy engine's way into the device's share: a run whose destination
// lies on the device's share mount writes its files over SMB through the
// share writer's pool (backup/sharewriter) instead of through the mount,
// which stays for the walk's listings, the folders it makes and for users
// who browse the share. Each file still goes in under a temporary name and
// is renamed into place only whole; "done" from a helper means on the
// server, so such a run needs no sync of its own at its end.
//
// Where the helper is not built (no libsmbclient), or the pool cannot
// open, the run copies through the mount as before.
#include "backup/engine/file_copy.h"
#include "rbframework/mounttable.h"
#include "rbframework/worker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// One run's way into the share, from the start of a run to its end: notes
// that the run writes into the device's share (onShare), opens the pool (up
// to 4 helpers; the queue thread yields meanwhile) when `destination` lies on
// the device's share, and ends every helper at once when it goes (the run's
// end, Stop, or a quit unwinding the run). The run holds it (Run::share).
class ShareRun {
public:
    // Nothing when `open` is false (a nested copy of a run in hand).
    ShareRun(bool open, const std::string& destination);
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

// The copy of the file `source` to folder/name as a worker runs it, through
// the pool of the run whose route is given, under the name the mount gives folder/name on
// the share (sharewire::SharePath); empty when the folder does not lie on its
// share, and the caller copies through the file system. A name too long
// for the share fails with ENAMETOOLONG, without a call on the share. Its outcome reads as CopyFileReplacing's: a
// source that changed fails with ESTALE, a helper that made no progress for
// the stall bound is killed and its file fails with ETIMEDOUT, and so do at
// once the copies that were waiting when it stalled (the share that held
// the one would hold them too). A cancel of the job cancels the file.
// `written`, when given, follows the bytes the helper has written.
std::function<void(rb::WorkerJob&)> ShareCopyJob(const std::shared_ptr<ShareRoute>& route,
                                                 std::shared_ptr<CopyOutcome> outcome, const std::string& source,
                                                 const std::string& folder, const std::string& name,
                                                 std::shared_ptr<std::atomic<uint64_t>> written = nullptr);

// Names the server decides. A folder of a destination whose names may meet
// on the share (letter case, 8.3 aliases; sharewire names are compared by
// the server alone) is watched: each file of it put in place, or found in
// the way of one, is noted by the server's file id. A file checked against
// the run goes to the helper with the ids noted in its folder so far, and
// fails with EEXIST (CopyOutcome::sameNameAs naming the first) when its
// name reaches one of them. Before any replace the helper also checks that
// the server lists the file under the name asked for.
void ShareWatchFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder);
void ShareCheckAgainstRun(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                          const std::string& name);

// The error of a local name (a file's, or a folder's target name) that
// the device's share cannot hold: ENAMETOOLONG when its share name
// (sharewire::ShareName) is longer than the share takes, else 0. A run into
// the share fails such a file or folder at once; it is never handed to the
// mount, which would take it and keep an entry for a file it never stored.
int ShareNameError(const std::string& localName);

// The leftover rule for one folder of a destination, on a worker: through
// the pool of `route` for a folder on its share (temporary files removed, a
// file set aside put back when its name is missing), else
// RemoveLeftoverTemporaryFiles.
void RemoveLeftovers(const std::shared_ptr<ShareRoute>& route, const std::string& folder);

// The names a folder of a destination holds on the run's share, as the
// server lists them (share names), read through the pool of `route` on a
// worker: 0 with names filled, or the errno of a listing that failed;
// nothing for a folder that is not on the route's share.
std::optional<int> ListShareNames(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                  std::vector<std::string>& names);

// The share of the run whose route is given as its copies found it: 0 while
// it answers (or the run goes through no pool), else the errno it was lost with:
// ETIMEDOUT once a copy stalled, a connection's error (ECONNREFUSED, ...)
// once no helper could reach the server. A copy done since clears it. While
// it is lost, the walk enters no further folder through the mount, and a
// copy waits for the share at most twice the stall bound after the share
// last answered.
int ShareRunLost(const std::shared_ptr<ShareRoute>& route);
// Tests: ShareRunLost answers what lost gives (nullptr: the run's own state),
// whichever run asks.
void SetShareRunLostForTests(std::function<int()> lost);

// An error that says the share cannot be reached (the connection's, or
// what a mount reports for a server it lost: EIO, ENOTCONN), rather than a
// refusal of one file or folder.
bool ShareConnectionError(int err);

// Files the pools have written since start-up (tests: proof that a run
// went through the pool).
uint64_t ShareFilesWritten();

}  // namespace backup
