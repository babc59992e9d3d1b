#include "rbframework/sqlitevfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace rb {

namespace {

// A frame of a write-ahead log is a 24-byte header followed by one page.
// When SQLite appends a frame it writes the two with one call each, one
// right after the other; such a header is held here until its page comes
// and both go out together.
//
// Only a header appended past everything this file has written since the
// log began is held. SQLite also writes lone headers: at a commit whose
// transaction wrote some pages twice, it rewrites the headers (checksums)
// of the transaction's frames, and the last of them is the last write of
// the commit. Were such a write held, nothing would write it until the
// connection touched the log again: the commit would return with the log
// on the file ending in a frame whose checksum is stale, and a crash then
// would drop the whole transaction. Those frames lie below the end this
// file has written, so they go out at once. An appended header is always
// followed by its page, so what is held goes out within the same frame's
// writes; any other call on the file writes it first all the same.
constexpr int kFrameHeader = 24;
constexpr int kLargestPage = 65536;

sqlite3_vfs* g_default = nullptr;  // SQLite's default VFS
sqlite3_vfs* g_real = nullptr;     // the VFS this one stands on: the default, or one a test gave
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods[3];  // for the real files' versions 1 to 3

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the real file, in the same allocation after this one
    bool wal;
    int held;  // bytes of a frame header not written yet (0 or kFrameHeader)
    sqlite3_int64 heldAt;
    // The end of what this file has written since the log began (its size
    // when opened, at first): a frame header from here on is appended.
    sqlite3_int64 end;
    unsigned char header[kFrameHeader];
    unsigned char* joined;  // header and page, written as one
    int joinedSize;
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

int writeReal(File* f, const void* buf, int amt, sqlite3_int64 at);

int writeHeld(File* f) {
    if (!f->held) return SQLITE_OK;
    const int n = f->held;
    f->held = 0;
    return writeReal(f, f->header, n, f->heldAt);
}

int xClose(sqlite3_file* file) {
    File* f = self(file);
    int rc = writeHeld(f);
    const int closed = f->real->pMethods->xClose(f->real);
    if (rc == SQLITE_OK) rc = closed;
    sqlite3_free(f->joined);
    f->joined = nullptr;
    return rc;
}

int xRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 at) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xRead(f->real, buf, amt, at);
}

// The log begins anew with its 32-byte header at offset 0.
void wrote(File* f, sqlite3_int64 at, int amt) {
    const sqlite3_int64 to = at + amt;
    f->end = at == 0 ? to : std::max(f->end, to);
}

int writeReal(File* f, const void* buf, int amt, sqlite3_int64 at) {
    const int rc = f->real->pMethods->xWrite(f->real, buf, amt, at);
    if (rc == SQLITE_OK && f->wal) wrote(f, at, amt);
    return rc;
}

int xWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 at) {
    File* f = self(file);
    if (f->wal && amt == kFrameHeader && !f->held && at >= f->end) {
        std::memcpy(f->header, buf, kFrameHeader);
        f->held = kFrameHeader;
        f->heldAt = at;
        return SQLITE_OK;
    }
    if (f->held && at == f->heldAt + f->held && amt > 0 && amt <= kLargestPage) {
        const int total = f->held + amt;
        if (f->joinedSize < total) {
            void* grown = sqlite3_realloc(f->joined, kFrameHeader + kLargestPage);
            if (grown) {
                f->joined = static_cast<unsigned char*>(grown);
                f->joinedSize = kFrameHeader + kLargestPage;
            }
        }
        if (f->joinedSize >= total) {
            std::memcpy(f->joined, f->header, static_cast<std::size_t>(f->held));
            std::memcpy(f->joined + f->held, buf, static_cast<std::size_t>(amt));
            const sqlite3_int64 start = f->heldAt;
            f->held = 0;
            return writeReal(f, f->joined, total, start);
        }
    }
    if (int rc = writeHeld(f)) return rc;
    return writeReal(f, buf, amt, at);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    const int rc = f->real->pMethods->xTruncate(f->real, size);
    if (rc == SQLITE_OK) f->end = std::min(f->end, size);
    return rc;
}

int xSync(sqlite3_file* file, int flags) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xSync(f->real, flags);
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xFileSize(f->real, size);
}

int xLock(sqlite3_file* file, int level) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xLock(f->real, level);
}
int xUnlock(sqlite3_file* file, int level) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xUnlock(f->real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
    File* f = self(file);
    writeHeld(f);  // a barrier has no result: a failed write shows at the next call
    f->real->pMethods->xShmBarrier(f->real);
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    File* f = self(file);
    const int rc = writeHeld(f);
    const int unmapped = f->real->pMethods->xShmUnmap(f->real, deleteFlag);
    return rc ? rc : unmapped;
}
int xFetch(sqlite3_file* file, sqlite3_int64 at, int amt, void** out) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xFetch(f->real, at, amt, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    File* f = self(file);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
    // A failed open leaves the real file without methods, and this one too:
    // SQLite then never closes it.
    const sqlite3_io_methods* m = f->real->pMethods;
    if (rc != SQLITE_OK || !m) {
        f->base.pMethods = nullptr;
        return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    // A size it cannot tell: no header is held until the log begins anew.
    if (f->wal && m->xFileSize(f->real, &f->end) != SQLITE_OK) f->end = std::numeric_limits<sqlite3_int64>::max();
    // A later version's extra methods are not offered; the first three's are.
    f->base.pMethods = &g_methods[std::clamp(m->iVersion, 1, 3) - 1];
    return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return g_real->xDelete(g_real, name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void xDlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void xDlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int xSleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int xCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }
int xSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
    return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr xGetSystemCall(sqlite3_vfs*, const char* name) { return g_real->xGetSystemCall(g_real, name); }
const char* xNextSystemCall(sqlite3_vfs*, const char* name) { return g_real->xNextSystemCall(g_real, name); }

constexpr const char* kName = "pellora";

bool Register() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base || base->iVersion < 3) return false;  // every build of SQLite on Linux has version 3
    g_default = g_real = base;
    for (int v = 1; v <= 3; ++v) {
        sqlite3_io_methods& m = g_methods[v - 1];
        m = {};
        m.iVersion = v;
        m.xClose = xClose;
        m.xRead = xRead;
        m.xWrite = xWrite;
        m.xTruncate = xTruncate;
        m.xSync = xSync;
        m.xFileSize = xFileSize;
        m.xLock = xLock;
        m.xUnlock = xUnlock;
        m.xCheckReservedLock = xCheckReservedLock;
        m.xFileControl = xFileControl;
        m.xSectorSize = xSectorSize;
        m.xDeviceCharacteristics = xDeviceCharacteristics;
        if (v >= 2) {
            m.xShmMap = xShmMap;
            m.xShmLock = xShmLock;
            m.xShmBarrier = xShmBarrier;
            m.xShmUnmap = xShmUnmap;
        }
        if (v >= 3) {
            m.xFetch = xFetch;
            m.xUnfetch = xUnfetch;
        }
    }
    g_vfs = {};
    g_vfs.iVersion = 3;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    g_vfs.mxPathname = base->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = xOpen;
    g_vfs.xDelete = xDelete;
    g_vfs.xAccess = xAccess;
    g_vfs.xFullPathname = xFullPathname;
    g_vfs.xDlOpen = xDlOpen;
    g_vfs.xDlError = xDlError;
    g_vfs.xDlSym = xDlSym;
    g_vfs.xDlClose = xDlClose;
    g_vfs.xRandomness = xRandomness;
    g_vfs.xSleep = xSleep;
    g_vfs.xCurrentTime = xCurrentTime;
    g_vfs.xGetLastError = xGetLastError;
    g_vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    g_vfs.xSetSystemCall = xSetSystemCall;
    g_vfs.xGetSystemCall = xGetSystemCall;
    g_vfs.xNextSystemCall = xNextSystemCall;
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

static_assert(sizeof(File) % 8 == 0, "the real file that follows must be aligned");

}  // namespace

const char* DatabaseVfsName() {
    static const bool registered = Register();
    // Without it (an SQLite that cannot take it), the default.
    return registered ? kName : nullptr;
}

void SetDatabaseVfsBase(sqlite3_vfs* base) {
    if (!DatabaseVfsName()) return;
    if (!base) base = g_default;
    if (base == &g_vfs || base->iVersion < 3) return;
    g_real = base;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    g_vfs.mxPathname = base->mxPathname;
}

}  // namespace rb
