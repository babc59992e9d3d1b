#pragma once
// A VFS for tests that fails a chosen call: it stands on SQLite's default
// VFS and, for the files whose name ends with a given text, answers the Nth
// call of one kind with an error (or, for a read, a short read) instead of
// doing it. The program's file layer is stood on it with
// rb::SetDatabaseVfsBase(FaultVfs::vfs()).
#include <string>

struct sqlite3_vfs;

namespace rbtest {

class FaultVfs {
public:
    enum Kind { Write, Sync, Read, Lock, ShmMap, ShmLock, Truncate, kKinds };
    // Registered on first use (never the default VFS).
    static sqlite3_vfs* vfs();
    // Fails the nth call (from 1) of `kind` on files whose name ends with
    // `suffix` ("" for every file) from now on, with `error` (an SQLite
    // result code; for a read SQLITE_IOERR_SHORT_READ leaves the buffer
    // zero-filled as a short read does).
    static void failNth(Kind kind, int nth, int error, const std::string& suffix = "");
    // Calls of `kind` on matching files since the last failNth or reset.
    static int calls(Kind kind);
    // Whether the chosen call came and failed.
    static bool failed();
    // Holds the nth call (from 1) of `kind` on matching files that a thread
    // other than the one asking makes (a worker), until release() or for a
    // minute at most: the test looks at the program while the worker stands
    // inside that call. Counted apart from failNth's calls.
    static void holdNth(Kind kind, int nth, const std::string& suffix = "");
    // Whether a call is held now.
    static bool holding();
    static void release();
    // The sleep SQLite asked of the file layer on the calling thread since
    // it started (its busy waits), in microseconds.
    static long long sleptOnThisThread();
    static void reset();
};

// Stands the program's database connections on the fault VFS for the life
// of the object (only connections opened meanwhile use it).
class FaultVfsScope {
public:
    FaultVfsScope();
    ~FaultVfsScope();
    FaultVfsScope(const FaultVfsScope&) = delete;
    FaultVfsScope& operator=(const FaultVfsScope&) = delete;
};

}  // namespace rbtest
