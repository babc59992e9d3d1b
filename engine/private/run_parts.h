#pragma once
// The parts of a run (engine/run.h), private to engine: its
// texts, the facts of a file, the walk of a source folder (copy_walk.cpp),
// the copies in flight with their settling (copy_settle.cpp); the decision
// and the copy of each file (copy_file.cpp) and the run's start and end
// (copy_engine.cpp) are the run's own. No library above the engine sees
// this folder.
#include "engine/copy_listing.h"
#include "engine/engine_host.h"
#include "engine/row_words.h"
#include "engine/run.h"
#include "rbframework/thread.h"
#include "rbframework/worker.h"

#include "sharewriter/share_bounds.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace backup {

inline constexpr std::size_t kBlock = 1048576;  // single-file copy: 1 MiB per block
// Files over this size are always shown in the panel.
inline constexpr uint64_t kShownCopy = 256 * 1024;
// A call on the file system that has made no progress for this long (a
// share that stopped answering) ends as that file's failure.
inline constexpr int64_t kStallMs = kShareStallMs;
// A walk copies up to kCopiers files at once: each small file costs a few
// calls that wait on the file system, which overlap. The walk hands its
// files to the copiers' queue without a wake-up each (the copiers take one
// after another while the queue holds any), and up to kCopiesHeld copies
// are handed over and not settled; when they are, the walk waits once for
// the oldest kCopiesSettledTogether to end and settles them together, so
// that neither side sleeps and is woken for each file. A larger file is
// copied alone.
inline constexpr int kCopiers = 8;
inline constexpr std::size_t kCopiesHeld = 64;
inline constexpr std::size_t kCopiesSettledTogether = 32;
// Into the device's share through the share writer's helpers: six for each
// helper of a full pool, two in the helper and the rest waiting in the pool,
// which hands a helper its next file in the round its answer brings. The
// walk settles the oldest sixteen together once they ended (one wake-up for
// them), so a helper never waits on the walk's thread, however long that
// thread waits for a processor or for the oldest copy of all.
inline constexpr std::size_t kShareCopiesInFlight = 48;
inline constexpr std::size_t kShareCopiesSettledTogether = 16;
inline constexpr uint64_t kCopiedAlone = 8 * 1024 * 1024;
// The section-12 fields of the language file (index = field number).
inline constexpr std::size_t kSection12Fields = 12;

// The texts of a run's rows, read once at its start.
struct RunTexts {
    // The section-12 fields (index = field number): the language line's when
    // there is one, else the English texts. Worked out once, not per row.
    std::string fields[kSection12Fields];
    std::string createStartText;
    // What the program adds to the rows (the causes in words and its own
    // rows), from the lines after that one.
    RowWords words;
    explicit RunTexts(const std::optional<std::string>& line, RowWords w = RowWords());
    const std::string& f(int k) const;
    const std::string& createStart() const { return createStartText; }
    // The row of a file whose copy ended with err: "Output file[" + its path
    // + "] write error, error code=" + the number and its cause in words;
    // then, for a replace cut on the device's share, where its earlier
    // backup is kept meanwhile (RowWords::KeptAside).
    std::string writeError(const std::string& targetShellPath, int err, const std::string& sameNameAs = {},
                           const std::string& keptAside = {}) const;
    // The row of a file that no item can stand for in its destination:
    // "Output file of [" + the source's path + "] create error, error code=" +
    // the number and its cause in words.
    std::string createError(const std::string& sourceShellPath, int err) const;
    // The row of a source file that is a database this program has open: it
    // is not opened beside the program's connections (closing it would drop
    // their locks), so it is the source that is skipped, not the target that
    // failed.
    std::string ownDatabase(const std::string& sourceShellPath) const;
};

// What the copy of one file needs to know of the file system, found out on
// a worker before the decision.
struct FileFacts {
    bool statted = false;  // st holds the source's stat
    struct stat st {};
    rb::ListedBirth birth;  // the birth time that came with st
    bool targetExists = false;
    // Into the device's share: the server listed nothing under the name
    // (nor under a name it may fold onto it).
    bool targetAbsent = false;
    // Into the device's share: the server listed the name just as it is
    // written, and the file under it is the name's own (FolderFacts::targetOwn).
    bool targetOwn = false;
    bool folderWriteable = true;  // the target's folder takes new files
    bool stalled = false;         // a call on the way hung: nothing is known
    bool link = false;            // the source is a symbolic link (a single file's facts)
    bool dated = false;           // contentDate holds what the plug-in gave
    std::optional<rb::Date> contentDate;
};

// The descriptor a run syncs its destination's file system through; closed
// with the last holder (the run, or a worker still in a call on it).
struct Run::SyncHandle {
    int fd = -1;
    ~SyncHandle();
};

// Runs work on a worker while the run's thread yields: every call of a run
// that can block does, so a share that stops answering cannot freeze the
// windows. The work must own what it touches (it may outlive this call).
// False when the call stalled, or while a call that stalled earlier still
// hangs (the share it hangs on would take this call too): then it was not
// run, or was left to end by itself. A work that moves job.progress on as it
// gets on (a long listing) is not taken for a call that hangs.
bool RunStallable(std::function<void(rb::WorkerJob&)> work);

// RunStallable for work that gives a result: nothing when it did not end.
template <class Fn>
auto OnWorker(Fn fn) -> std::optional<std::invoke_result_t<Fn&, rb::WorkerJob&>> {
    auto out = std::make_shared<std::optional<std::invoke_result_t<Fn&, rb::WorkerJob&>>>();
    if (!RunStallable([out, fn = std::move(fn)](rb::WorkerJob& job) mutable { *out = fn(job); })) return std::nullopt;
    return std::move(*out);
}

// The whole copy of one file, as a worker runs it. A Stop (or a caller that
// stopped waiting) cancels it, and the temporary file is dropped; a job its
// caller gave up on (a call hung on the share) never takes the target's
// place: the file was reported failed. targetThere: the target's folder
// was listed and holds the name (see BlockCopy::Open).
std::function<void(rb::WorkerJob&)> FileCopyJob(std::shared_ptr<CopyOutcome> outcome, std::string from,
                                                std::string folder, std::string name, bool targetThere);

// A copy of a walk handed to the copiers' queue (see kCopiesHeld); and the
// copiers woken for every copy queued (the walk leaves a folder). Through
// the mount of the device's share, where each file costs round trips and
// the walk settles one copy as it hands over the next, a copy is started at
// once (StartCopy): a copier is woken for it when none is free.
std::shared_ptr<rb::WorkerTask> QueueCopy(std::function<void(rb::WorkerJob&)> work);
std::shared_ptr<rb::WorkerTask> StartCopy(std::function<void(rb::WorkerJob&)> work);
void FlushCopies();

// The removal of a file that a copy replaced: freeing a file's blocks can
// take a millisecond (ext4), which the walk need not wait for.
std::shared_ptr<rb::WorkerTask> StartRemoval(std::string path);

// The copies started by a walk and not yet settled, settled in the order
// they were started (copy_settle.cpp); the walk holds them.
struct CopiesInFlight {
    struct Copy {
        std::shared_ptr<rb::WorkerTask> work;
        std::shared_ptr<CopyOutcome> outcome;
        std::string sourcePath;  // as the skip row shows it
        std::string targetPath;  // as the failure row shows it
        std::string dateRow;
        int32_t t_id = 0;
    };
    std::deque<Copy> copies;
    std::deque<std::shared_ptr<rb::WorkerTask>> removals;
    Run& run;  // where their rows and counts go

    explicit CopiesInFlight(Run& r) : run(r) {}
    // Left without settling (Stop, a signal): the copies are cancelled and
    // drop their temporary files; nothing of them is reported.
    ~CopiesInFlight();
    CopiesInFlight(const CopiesInFlight&) = delete;
    CopiesInFlight& operator=(const CopiesInFlight&) = delete;

    // Waits for the oldest copies until at most keep remain, writing their
    // rows and counts in the order they were started; woken once for them
    // all, unless one of them seems to hang.
    void Settle(std::size_t keep);
    // Removes the file a copy replaced, beside the walk (the walk's end
    // waits for it).
    void RemoveReplaced(const std::string& path);
    // Every copy settled, and the files they replaced gone.
    void Finish();
};

// The walk of a run's source folder (copy_walk.cpp): the folders entered
// (their target made, their entries listed, the next ones listed ahead by
// the walk's listers), the trees that cannot be entered counted failed, and
// each entry handed to the run's decision with what the walk found out of
// it and the walk's copies in flight. The tree is walked with a stack
// of its own rather than by recursion, so that a deep tree cannot exhaust
// the queue thread's stack.
// The walk's side of a target folder on the device's share, beside the
// file system's (Walk::enter): the target made, tidied and listed through
// the run's pool (once, in every kind of run), this thread waiting on its
// answers; and the name each file of it takes there, decided from what the
// share holds (walk_share.cpp).
class WalkShareSide {
public:
    explicit WalkShareSide(Run& run) : run_(run) {}
    // Whether the target folder lies on the run's share, written through
    // its pool.
    bool holds(const rb::FolderItemPtr& target) const;
    // The facts of a folder entered into the share: the target made,
    // tidied and listed, then the source listed on a worker unless `facts`
    // holds what was listed ahead. False when a call on the way stalled.
    bool enter(const rb::FolderItemPtr& source, const rb::FolderItemPtr& target, const walk::FolderWay& fromWay,
               std::shared_ptr<FolderFacts>& facts);
    // The file `name` of the target folder claims what its name reaches
    // (first: the file whose name folds onto this one's that took it
    // before, entries: the folder's source entries, ids and listed: what
    // the folder's listing showed; shortened: whether a name of the folder
    // is one the server gives an 8.3 name of its own, -1 until asked).
    // Nothing when the name is the file's to take (and, where the listing
    // shows it just as written, the name is added to `own`: its file is
    // the name's own); else the file its 17 names ("" for none).
    std::optional<std::string> claim(const rb::FolderItemPtr& target, const std::string& name,
                                     const std::optional<walk::ShareNameSet::Claimant>& first,
                                     const std::vector<walk::Entry>& entries,
                                     const std::unordered_map<std::string, uint64_t>& ids, bool listed,
                                     int8_t& shortened, std::unordered_set<std::string>& own);

private:
    Run& run_;
};

class Walk {
public:
    Walk(Run& run, const std::optional<rb::Date>& since);
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // A folder the walk does not enter (the destination inside the source).
    void Skip(walk::FileId id) { skip_.insert(id); }
    // Walks source into dest: the folder as dest/<its name> with its tree.
    void Folder(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest);
    // The folder's tree not copied because of err (ETIMEDOUT: a call hung;
    // else the share's or the disk's error): its files counted failed, with
    // one row for the folder.
    void FailTree(const std::string& from, const rb::FolderItemPtr& target, int err);

private:
    // A folder being walked.
    struct Frame {
        rb::FolderItemPtr source, target;
        std::vector<walk::Entry> entries;
        std::string unchangedRows;  // see FolderFacts::unchangedRows
        std::unordered_set<std::string> targetNames;  // incremental runs: what the target folder holds
        // Into the device's share: see FolderFacts::targetListed.
        bool targetListed = false;
        std::unordered_set<std::string> targetOther;
        std::unordered_map<std::string, uint64_t> targetIds;  // see FolderFacts::targetIds
        bool targetIdsListed = false;                         // targetIds holds the share's listing
        std::unordered_set<std::string> targetOwn;            // see FolderFacts::targetOwn
        int8_t namesShortened = -1;  // see WalkShareSide::claim
        std::size_t next = 0;
        std::size_t aheadNext = 0;  // entries before it were considered for listing ahead
        walk::FileId id{};
        bool pushed = false;          // id holds the folder's identity
        bool unchangedKnown = false;  // the entries' unchanged marks hold for this run
        std::shared_ptr<walk::ShareNameSet> shareNames;  // into the device's share: the names taken there
        bool aliasesStarted = false;  // the walk got to its files whose names may be 8.3 aliases
        // The source and the target held open (nullptr: let go, or never
        // opened): the folders entered in them are reached from these.
        walk::Handle sourceHandle, targetHandle;
        // One past the nearest frame further out whose entries may not all
        // have been considered for listing ahead yet (0: none), so that the
        // listing ahead passes over the folders it is done with at once.
        std::size_t aheadOuter = 0;
    };
    // The innermost folders whose handles the walk holds.
    static constexpr std::size_t kHeldFrames = 64;
    // The facts of a folder the walk will enter, found out by the walk's
    // listers while the files of the folders in hand are handled. They are
    // read, not made: a target folder that does not exist yet is made when
    // the walk gets there (and the facts found ahead for a folder the walk
    // then leaves alone are dropped).
    struct FactsAhead {
        std::size_t entries = 0;  // what the listing holds, once it is done
        std::shared_ptr<rb::WorkerTask> task;
        std::shared_ptr<FolderFacts> out;
    };

    // A folder listed ahead: the frame whose entry it is (its depth) and
    // its entry there.
    using AheadKey = std::pair<std::size_t, std::size_t>;
    // Enters a folder: its target made, its entries listed (or taken from
    // what was listed ahead for the entry at, when given); false when the
    // walk does not enter it.
    bool enter(const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest, const AheadKey* at = nullptr);
    // The files of a source folder's tree that a run which could not enter
    // it (a call on the share hung) would have copied; at least 1.
    uint64_t filesNotCopied(const std::string& from);
    // Starts the listings of the folders the walk will enter next.
    void listAhead();
    // The way to a folder of the folder in hand (source: of its source,
    // else of its target) named name there.
    walk::FolderWay wayIn(const rb::FolderItemPtr& folder, bool source, const std::string& name) const;
    // Drops what was listed ahead (its work ends by itself); with abandon,
    // listings under way are given up (the share they wait on is lost).
    void dropAhead(bool abandon);

    // A row of the walk's, after the rows of the copies before it.
    void row(const std::string& mesg, int32_t err_code, int32_t rowTask);
    void row(const std::string& mesg, int32_t err_code) { row(mesg, err_code, run_.taskId()); }

    Run& run_;
    WalkShareSide share_{run_};
    const std::optional<rb::Date> since_;
    CopiesInFlight inFlight_;  // its files' copies not yet settled
    std::set<walk::FileId> skip_;  // the destination and the copy's top folder
    std::vector<Frame> frames_;    // the folders being walked, outermost first
    // The identities of the folders being walked (those known), to tell a
    // folder met again further down.
    std::unordered_multiset<walk::FileId, walk::FileIdHash> pathIds_;
    std::map<AheadKey, FactsAhead> ahead_;  // the folders listed ahead
    bool countStalled_ = false;  // counting the files of a folder not copied hung too
    // Unchanged files met so far: the clock (the panel's turn, the yield's)
    // is read at every kClockEvery-th of them, not at each.
    static constexpr unsigned kClockEvery = 16;
    unsigned unchangedMet_ = 0;
};

}  // namespace backup
