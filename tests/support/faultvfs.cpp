/*
 * Wraps SQLite's default VFS so a test can make one chosen file call fail, return short, or stall
 * in a worker thread. make() copies the base VFS and replaces only xOpen and xSleep. xOpen places
 * a File header in front of the base's own file object, so every method can forward to it. The
 * read, write, truncate, sync, lock, shared-memory map and lock-taking methods first go through
 * failure(), which may park the call in holdIfChosen and then counts it in g_plan; the other
 * methods forward unchanged. failNth and holdNth arm two independent plans, each under its own
 * mutex, and reset() disarms both and wakes any held call.
 */
#include "tests/support/faultvfs.h"

#include "rbframework/sqlitevfs.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace rbtest {

namespace {

// The plan is set by the test and read by every thread that calls (a
// worker's connection may still be closing when the test sets the next).
struct Plan {
    std::mutex m;
    // kKinds means no plan: failure() then returns SQLITE_OK without counting anything.
    FaultVfs::Kind kind = FaultVfs::kKinds;
    int nth = 0;
    int error = SQLITE_IOERR;
    std::string suffix;
    // Indexed by Kind. While a plan is set, every kind is counted on matching files, not just the
    // planned one.
    std::array<int, FaultVfs::kKinds> calls{};
    bool failed = false;
    // Zeroing the counts and the flag here makes calls() and failed() report only what happened
    // since this plan.
    void set(FaultVfs::Kind k, int n, int e, const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        kind = k;
        nth = n;
        error = e;
        suffix = s;
        calls = {};
        failed = false;
    }
};
Plan g_plan;

// The call held for the test (holdNth).
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    FaultVfs::Kind kind = FaultVfs::kKinds;
    int nth = 0;
    std::string suffix;
    // Calls made by the thread that armed the hold are never counted or held, so the test thread
    // cannot block itself.
    std::thread::id asker;
    int calls = 0;
    bool holding = false, released = false;
};
// A function-local static, built on first use by whichever thread gets here first.
Hold& hold() {
    static Hold h;
    return h;
}

// Only ever grows. A test compares sleptOnThisThread() before and after an action.
thread_local long long t_sleptUs = 0;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// base must come first so the sqlite3_file* SQLite passes in can be cast to File*. The base VFS's
// object lives at f + 1, inside the szOsFile bytes that SQLite allocated.
struct File {
    sqlite3_file base;
    sqlite3_file* real;  // in the same allocation, after this one
    const char* name;    // SQLite keeps it for the life of the file
};

bool endsWith(const File* f, const std::string& s) {
    // A file opened with a null name counts as length 0, so it matches only the empty suffix. For
    // example, "/d/x.db-wal" with "-wal" compares the last 4 of its 11 bytes.
    const std::size_t n = f->name ? std::strlen(f->name) : 0;
    return n >= s.size() && std::memcmp(f->name + n - s.size(), s.data(), s.size()) == 0;
}

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

// Holds the call when it is the one to hold.
void holdIfChosen(sqlite3_file* f, FaultVfs::Kind kind) {
    Hold& h = hold();
    std::unique_lock<std::mutex> lock(h.m);
    // A call of another kind, after release, from the asker, or on a non-matching file returns
    // without being counted.
    if (h.kind != kind || h.released || std::this_thread::get_id() == h.asker || !endsWith(self(f), h.suffix)) return;
    // Only the nth matching call waits; later ones see a count above nth and pass.
    if (++h.calls != h.nth) return;
    h.holding = true;
    // wait_for drops h.m while waiting, so holding() and release() can run meanwhile. The
    // one-minute bound lets the worker go on even if the test never releases.
    h.cv.wait_for(lock, std::chrono::minutes(1), [&] { return h.released; });
    h.holding = false;
}

// The error when this call is the one to fail, else SQLITE_OK.
int failure(sqlite3_file* f, FaultVfs::Kind kind) {
    // The hold happens before g_plan.m is taken, so a parked call never blocks other threads'
    // counting.
    holdIfChosen(f, kind);
    std::lock_guard<std::mutex> lock(g_plan.m);
    if (g_plan.kind == FaultVfs::kKinds || !endsWith(self(f), g_plan.suffix)) return SQLITE_OK;
    // With failNth(Write, 3, ...), the third matching write returns the error and the fourth gets
    // n = 4 and goes through.
    const int n = ++g_plan.calls[kind];
    if (kind != g_plan.kind || n != g_plan.nth) return SQLITE_OK;
    // Stays true until the next set().
    g_plan.failed = true;
    return g_plan.error;
}

int xClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 at) {
    if (const int error = failure(f, FaultVfs::Read)) {
        // Any other error code is returned with buf untouched.
        if (error != SQLITE_IOERR_SHORT_READ) return error;
        // Half of it came, the rest is zeros.
        const int rc = real(f)->pMethods->xRead(real(f), buf, amt / 2, at);
        // With amt 4096, bytes 0..2047 come from the file at `at` and bytes 2048..4095 are zeroed;
        // with amt 5, 2 bytes are read and 3 are zeroed.
        std::memset(static_cast<char*>(buf) + amt / 2, 0, static_cast<std::size_t>(amt - amt / 2));
        // If the underlying read itself fails, its code wins over the planned short read.
        return rc == SQLITE_OK ? SQLITE_IOERR_SHORT_READ : rc;
    }
    return real(f)->pMethods->xRead(real(f), buf, amt, at);
}
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 at) {
    if (const int error = failure(f, FaultVfs::Write)) return error;
    return real(f)->pMethods->xWrite(real(f), buf, amt, at);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (const int error = failure(f, FaultVfs::Truncate)) return error;
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    if (const int error = failure(f, FaultVfs::Sync)) return error;
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int xLock(sqlite3_file* f, int level) {
    if (const int error = failure(f, FaultVfs::Lock)) return error;
    return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    if (const int error = failure(f, FaultVfs::ShmMap)) return error;
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    // Only taking a lock can fail: SQLite does not expect a release to.
    if (flags & SQLITE_SHM_LOCK)
        if (const int error = failure(f, FaultVfs::ShmLock)) return error;
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    File* f = self(file);
    // Clearing the header first leaves base.pMethods null on every early return, so SQLite will
    // not call xClose on this file.
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->name = name;
    const int rc = g_base->xOpen(g_base, name, f->real, flags, outFlags);
    // A base that reports success without methods is treated as a failed open.
    if (rc != SQLITE_OK || !f->real->pMethods) {
        f->base.pMethods = nullptr;
        return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    f->base.pMethods = &g_methods;
    return rc;
}

int xSleep(sqlite3_vfs*, int us) {
    // Counted before delegating, so the busy-handler waits of this thread show up even if the
    // sleep is cut short.
    t_sleptUs += us;
    return g_base->xSleep(g_base, us);
}

sqlite3_vfs* make() {
    // The default VFS at the first call to vfs(); later changes of the default do not affect it.
    g_base = sqlite3_vfs_find(nullptr);
    g_methods = {};
    g_methods.iVersion = 2;  // no memory-mapped reads: every read is a call
    g_methods.xClose = xClose;
    g_methods.xRead = xRead;
    g_methods.xWrite = xWrite;
    g_methods.xTruncate = xTruncate;
    g_methods.xSync = xSync;
    g_methods.xFileSize = xFileSize;
    g_methods.xLock = xLock;
    g_methods.xUnlock = xUnlock;
    g_methods.xCheckReservedLock = xCheckReservedLock;
    g_methods.xFileControl = xFileControl;
    g_methods.xSectorSize = xSectorSize;
    g_methods.xDeviceCharacteristics = xDeviceCharacteristics;
    g_methods.xShmMap = xShmMap;
    g_methods.xShmLock = xShmLock;
    g_methods.xShmBarrier = xShmBarrier;
    g_methods.xShmUnmap = xShmUnmap;
    // Everything but opening a file is the base's own.
    g_vfs = *g_base;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "pellora-test-faults";
    // For example, a base szOsFile of 120 gives sizeof(File) + 120, room for the header followed
    // by the real file.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.xOpen = xOpen;
    g_vfs.xSleep = xSleep;
    // The 0 keeps the default VFS as it was; connections use this one only when it is named.
    sqlite3_vfs_register(&g_vfs, 0);
    return &g_vfs;
}

static_assert(sizeof(File) % 8 == 0, "the real file that follows must be aligned");

}  // namespace

sqlite3_vfs* FaultVfs::vfs() {
    // Static-local initialisation runs make() once, even if several threads call vfs() first at
    // the same moment.
    static sqlite3_vfs* v = make();
    return v;
}

void FaultVfs::failNth(Kind kind, int nth, int error, const std::string& suffix) {
    g_plan.set(kind, nth, error, suffix);
}

int FaultVfs::calls(Kind kind) {
    std::lock_guard<std::mutex> lock(g_plan.m);
    return g_plan.calls[kind];
}
bool FaultVfs::failed() {
    std::lock_guard<std::mutex> lock(g_plan.m);
    return g_plan.failed;
}
void FaultVfs::holdNth(Kind kind, int nth, const std::string& suffix) {
    Hold& h = hold();
    std::lock_guard<std::mutex> lock(h.m);
    h.kind = kind;
    h.nth = nth;
    h.suffix = suffix;
    h.asker = std::this_thread::get_id();
    h.calls = 0;
    // Re-arms a hold that an earlier release() or reset() left released.
    h.released = false;
}

bool FaultVfs::holding() {
    Hold& h = hold();
    std::lock_guard<std::mutex> lock(h.m);
    return h.holding;
}

void FaultVfs::release() {
    Hold& h = hold();
    {
        std::lock_guard<std::mutex> lock(h.m);
        h.released = true;
    }
    // Notified after unlocking, so the woken call can take h.m at once.
    h.cv.notify_all();
}

long long FaultVfs::sleptOnThisThread() { return t_sleptUs; }

void FaultVfs::reset() {
    // Releasing first frees a worker that is still parked; setting kind to kKinds afterwards
    // disarms the hold until the next holdNth.
    g_plan.set(kKinds, 0, SQLITE_IOERR, "");
    release();
    Hold& h = hold();
    std::lock_guard<std::mutex> lock(h.m);
    h.kind = kKinds;
}

FaultVfsScope::FaultVfsScope() {
    // The plan is cleared before the VFS goes in, and the destructor removes the VFS before
    // clearing, so no connection opened in the scope sees a leftover plan.
    FaultVfs::reset();
    rb::SetDatabaseVfsBase(FaultVfs::vfs());
}

FaultVfsScope::~FaultVfsScope() {
    rb::SetDatabaseVfsBase(nullptr);
    FaultVfs::reset();
}

}  // namespace rbtest
