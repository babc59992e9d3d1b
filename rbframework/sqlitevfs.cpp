#include "rbframework/sqlitevfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace rb {

namespace {

// A frame of a write-ahead log is a 24-byte header followed by one page.
// SQLite writes the two with one call each, one right after the other; a
// header is held here until its page comes and both go out together. Any
// other call on the file first writes what is held, so the file never
// looks different to a caller of this layer than it would without it.
constexpr int kFrameHeader = 24;
constexpr int kLargestPage = 65536;

sqlite3_vfs* g_real = nullptr;  // the default VFS this one stands on
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods[3];  // for the real files' versions 1 to 3

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the real file, in the same allocation after this one
    bool wal;
    int held;  // bytes of a frame header not written yet (0 or kFrameHeader)
    sqlite3_int64 heldAt;
    unsigned char header[kFrameHeader];
    unsigned char* joined;  // header and page, written as one
    int joinedSize;
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

int writeHeld(File* f) {
    if (!f->held) return SQLITE_OK;
    const int n = f->held;
    f->held = 0;
    return f->real->pMethods->xWrite(f->real, f->header, n, f->heldAt);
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

int xWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 at) {
    File* f = self(file);
    if (f->wal && amt == kFrameHeader && !f->held) {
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
            return f->real->pMethods->xWrite(f->real, f->joined, total, start);
        }
    }
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xWrite(f->real, buf, amt, at);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xTruncate(f->real, size);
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

int xLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int xUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }

int xFileControl(sqlite3_file* file, int op, void* arg) {
    File* f = self(file);
    if (int rc = writeHeld(f)) return rc;
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); }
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
    g_real = base;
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

}  // namespace rb
