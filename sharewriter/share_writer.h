#pragma once
// The share writer: files written to the device's share over SMB by a pool
// of helper processes (pellora-smbwriter, one connection each), instead of
// through the mount. A share that stops answering costs a helper process,
// never a thread of the program.
//
// The stall rule: a helper whose work makes no progress for the stall bound
// (60 s on rb::StallClockMs) is killed by its pid and its job fails with
// ETIMEDOUT (Stalled). Only progress that grows by a step of the file (or
// reaches its end) counts, so a count that stands still or creeps stalls
// all the same; the clock starts when a helper is given work and on each of
// its answers, never while it idles (the rule in full: pool_state.h,
// Helper). A helper that ends otherwise (killed by someone else, crashed)
// fails its job as HelperLost (kHelperEnded), which says nothing of the share.
//
// The lost-share rule: a stall, a connection that cannot be made and a
// connection the server broke (ECONNRESET, EPIPE, ENOTCONN, ECONNREFUSED...)
// put the share in doubt (the rule in full: pool_rules.cpp). Work whose
// connection broke is tried again whole on a new connection (a new helper),
// three times at most; while in doubt one new connection at a time tries the
// share (after a refusal, again after a pause of 0.5 to 4 s), and whatever
// the server answers ends the doubt. When nothing answered within the probe
// bound after a stall (10 s), or within the stall bound after a broken or
// refused connection, the share is lost (Lost): every job and call, in a
// helper or waiting, and all that is asked later, fails at once with the
// cause (ETIMEDOUT, or the connection's error). A pool that never connected
// tries no second connection: Open answers the first one's error.
//
// Opening starts one helper; more start while jobs wait, one for each job
// that waits beyond those coming up, as many as the pool's work needs
// (helpers follow the work: one for each filesPerHelper files and each
// bytesPerHelper bytes it was given or told to expect, HelpersFor) and all
// those connected ahead for its login, never more than the pool's size. A
// large file goes in ranges onto as many helpers as its bytes need. A
// helper of another build (another version of the records) fails the
// handshake with EPROTO, and the pool does not open.
//
// The credentials go to each helper over its socket, never on a command
// line, in the environment or in a log. Where the helper was not built (no
// libsmbclient) Open answers ENOENT and the caller copies through the mount.
//
// Callbacks run on the pool's own OS thread, never under its lock: they
// must not touch windows or the program's state, only hand over (a queue, a
// counter, a condition). They may Submit and Cancel, never Shutdown.
#include "sharewriter/share_bounds.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace backup {

struct HelpersAhead;  // share_connections.h

// True for an errno that says a connection to the server broke or could
// not be made (reset, refused, not connected, unreachable...): the work is
// tried again on a new connection.
bool ShareConnectionBroken(int err);

struct ShareLogin {
    std::string server;  // the device's address
    uint16_t port = 0;   // 0: the usual port
    std::string share;   // "NAS_Public"
    std::string workgroup;
    std::string user;  // empty: guest
    std::string password;
};

enum class ShareWriteOutcome {
    Done,
    Failed,       // error: the errno
    Cancelled,    // ECANCELED (cancelled, or the pool shut down)
    Stale,        // ESTALE: the source changed since it was checked
    Stalled,      // ETIMEDOUT: no progress within the bound, the helper killed
    Unavailable,  // the pool could not start a helper
    // The helper ended under the job (killed by someone else, crashed, or
    // spoke out of turn): error is kHelperEnded. Not a time-out, and nothing
    // said of the share or the disk: the pool starts another helper for
    // what waits.
    HelperLost,
};

// The errno of work whose helper ended under it (HelperLost): a number of
// its own, so that its row says so in words rather than blaming the disk or
// the share.
constexpr int kHelperEnded = EOWNERDEAD;

// One entry of a share's folder, as the server lists it.
struct ShareEntry {
    std::string name;  // as the server lists it
    bool folder = false;
    uint64_t size = 0;
    timespec mtime{};
    uint64_t fileId = 0;  // the server's id of what it lists
};

// The answer to a call on the share's folders (MakeFolder, Stat, List).
struct ShareCallResult {
    ShareWriteOutcome outcome = ShareWriteOutcome::Failed;
    int error = 0;
    bool exists = false, folder = false;  // Stat, and MakeFolder's folder afterwards
    bool made = false;                    // MakeFolder: made now (nothing stood there)
    uint64_t size = 0;                    // Stat of a file
    timespec mtime{};                     // Stat
    uint64_t fileId = 0;                  // Stat: the server's id of what stands there
    std::vector<ShareEntry> entries;      // List
};

struct ShareWriteResult {
    ShareWriteOutcome outcome = ShareWriteOutcome::Failed;
    int error = 0;       // 0 when Done
    uint64_t bytes = 0;  // bytes written (files put back, for a tidy)
    // EEXIST: the server's id of the other file the name reaches (or lists
    // under it). Otherwise, with reportFileId, the id of the file the name
    // holds as its own on the server: the one put in place, or the one a
    // failure left there. 0 when not known.
    uint64_t fileId = 0;
    // EEXIST: a name the server lists that other file under (an 8.3 alias,
    // a case it folds); never the job's own name (empty when the server
    // lists it under no other).
    std::string otherName;
    // A job that did not end Done after its name's old file (an earlier
    // backup) went aside for the swap: where that file stands meanwhile (a
    // hidden path of the share). The pool has it put back at the next
    // request the share answers; else the next run's leftover rule does.
    std::string aside;
};

struct ShareWriteJob {
    std::string source;  // absolute local path of a regular file
    std::string dest;    // path on the share, relative to it ("a/b/c.txt")
    // The source as the caller checked it at the start; the file is not put
    // in place when it differs at the start or at the end of the copy.
    uint64_t size = 0;
    timespec mtime{}, ctime{};
    uint64_t dev = 0, ino = 0;  // the file the caller checked: another one there is not copied
    // dest takes the file only where it reaches nothing, or a file the
    // server lists as that name's own that is none of the files `avoid`
    // names (server ids); afterwards the server must hold the new file
    // under dest. Else the job fails with EEXIST and nothing of another
    // file is overwritten (helper: tools/smbwriter/place.cpp).
    std::vector<uint64_t> avoid;
    // The result carries the id of the file dest holds; names of the folder
    // may meet, so a new file is also checked against what the server lists.
    bool reportFileId = false;
    // The caller made dest's folder (MakeFolder answered made) and writes no
    // other file there under a name that meets dest's: nothing else stands
    // there, so the whole file is renamed onto dest without the server
    // being asked first (see nameAbsent). (Work tried again on a new
    // connection goes the careful way.)
    bool inFolderMade = false;
    // The caller's listing of dest's folder, taken in its run, showed
    // nothing under dest's name nor under any name the server may fold onto
    // it: as inFolderMade, the file is renamed onto dest unasked (an 8.3
    // name excepted: tools/smbwriter/place.cpp, answeredAbsent). What
    // another puts under the name between that listing and the rename is
    // replaced.
    bool nameAbsent = false;
    // The caller's listing of dest's folder showed dest's name just as it is
    // written, and the caller found the file there to be the name's own (no
    // other file of its run claims it, and the name can be no alias the
    // server made for another name there): the helper replaces it as any
    // other name's, an 8.3 name included (sharewire::kNameListed).
    bool nameListed = false;
    std::function<void(uint64_t bytes)> progress;           // optional
    std::function<void(const ShareWriteResult&)> done;      // called once
};

class ShareWriterPool {
public:
    // Helpers follow the work: a helper for each this many files...
    static constexpr int kFilesPerHelper = 16;
    // ...and for each this many bytes (a new connection costs about as
    // long as a helper takes to write them), at least one.
    static constexpr uint64_t kBytesPerHelper = uint64_t(16) << 20;
    // The helpers a work of `files` files and `bytes` bytes needs: one for
    // each filesPerHelper files or each bytesPerHelper bytes, whichever
    // gives more, at least one and at most `most`.
    static int HelpersFor(uint64_t files, uint64_t bytes, int most, int filesPerHelper = kFilesPerHelper,
                          uint64_t bytesPerHelper = kBytesPerHelper);

    struct Options {
        int helpers = 4;  // at most
        int filesPerHelper = kFilesPerHelper;
        uint64_t bytesPerHelper = kBytesPerHelper;
        int64_t stallMs = kShareStallMs;  // the stall bound, on rb::StallClockMs
        // How long a new connection may take to answer once a helper
        // stalled, before the share counts as lost.
        int64_t probeMs = kShareDoubtMs;
        std::string helperPath;  // empty: DefaultHelperPath()
        // Helpers connected ahead that the pool takes first (its owner's,
        // ShareConnections); nullptr: none.
        std::shared_ptr<HelpersAhead> ahead;
    };

    // The helper beside the program (PELLORA_SMBWRITER names another).
    static std::string DefaultHelperPath();
    // True when the helper is there to be started.
    static bool Available(const std::string& helperPath = {});
    // How many times a helper's stall clock started, in any pool, since
    // start-up. A test that holds the stall clock (rb::HoldStallClock) moves
    // it a whole bound at a time: once this moved, the pool waits on a clock
    // that the last move did not already pass.
    static uint64_t ClockStarts();
    // The helpers that are connected to their share, in any pool: each
    // said so (its Ready) and has not ended since. A helper still coming up
    // is not among them (tests).
    static std::vector<pid_t> ConnectedHelperPids();
    // How many rounds the pools' threads began, in any pool, since start-up.
    // A round hands waiting work to helpers (starting its clock), starts
    // helpers for what still waits and kills those past the bound: work
    // handed to a pool before a round began has its clock once the round
    // after it begins.
    static uint64_t Rounds();
    // True in a sanitizer build (-DPELLORA_SANITIZE): the helpers then get
    // the sanitizers' options (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS,
    // TSAN_OPTIONS) of the program, and nothing else of its environment.
    static bool SanitizerBuild();

    ShareWriterPool(ShareLogin login, Options options);
    ~ShareWriterPool();  // Shutdown()
    ShareWriterPool(const ShareWriterPool&) = delete;
    ShareWriterPool& operator=(const ShareWriterPool&) = delete;

    // Starts a helper (or takes one connected ahead) and waits until it is
    // connected. 0, ENOENT when the helper is missing, ETIMEDOUT when none
    // connected within the stall bound, EPROTO for a helper of another
    // version, else the error of the connection (EACCES, ECONNREFUSED...):
    // a pool that never connected tries no second connection.
    int Open();
    // Queues a job; the id for Cancel. A job submitted to a pool that is
    // not open or is shut down ends at once (Unavailable / Cancelled). A
    // file of kSplitAt or more is written in ranges, one for each helper
    // its bytes need (HelpersFor), side by side.
    uint64_t Submit(ShareWriteJob job);
    // Tells the pool of work its caller is about to hand over (a folder's
    // files the walk entered): it counts with the work submitted, so that
    // helpers start for a run's files as soon as they are known, not as
    // they come one after another. The pool uses whichever is more: the
    // files (and bytes) expected, or those submitted.
    void Expect(uint64_t files, uint64_t bytes);
    // Queues the leftover rule for one folder of the share ("" for its
    // root): temporary files are removed, an aside file goes back under its
    // name when the name is missing and is removed when it is there.
    uint64_t Tidy(const std::string& folder, std::function<void(const ShareWriteResult&)> done);

    // Calls on the share's folders. Each takes a path on the share as the
    // jobs' dest does (already mapped to its share name; "" for the share's
    // root), is answered once through done on the pool's thread, and is
    // subject to the stall rule and Cancel as a job is. A call is never held
    // in a helper behind a file. What every call can answer: Failed with the
    // server's errno, Stalled, HelperLost, Cancelled, Unavailable.
    //
    // Makes the folder when missing (its parent must exist): Done when a
    // folder stands there afterwards (exists and folder set); Failed with
    // ENOTDIR when a file stands there (exists set), the server's errno
    // (ENOENT for a missing parent, EACCES, EROFS, ...) otherwise.
    uint64_t MakeFolder(const std::string& folder, std::function<void(const ShareCallResult&)> done);
    // What stands at path: Done with exists (and folder, size and mtime);
    // a missing path is Done with exists false.
    uint64_t Stat(const std::string& path, std::function<void(const ShareCallResult&)> done);
    // Every entry of the folder (not . and ..), as the server lists them.
    // Large folders come in several records, each of which counts as
    // progress; the answer is Done only with the whole listing (a listing
    // cut short is never taken for the folder's), Failed with ENOENT or
    // ENOTDIR for a folder that is missing or a file.
    uint64_t List(const std::string& folder, std::function<void(const ShareCallResult&)> done);

    // Cancels a queued or running job or call (its done callback says
    // Cancelled, unless it had ended first).
    void Cancel(uint64_t id);
    // Ends every helper at once (killed by pid); jobs not done end as
    // Cancelled. Returns when they are all reaped.
    void Shutdown();
    // Ends the pool from any thread without waiting for it: an Open under
    // way on another thread returns at once (ECANCELED), its helpers are
    // killed there, and every job ends as by Shutdown. The thread that
    // opened it still calls Shutdown to reap it.
    void Abort();

    // 0 while the share answers; once it is lost (see the lost-share rule
    // above), the errno it was lost with, for the pool's life.
    int Lost() const;

    // The helpers' pids (tests).
    std::vector<pid_t> HelperPids() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace backup
