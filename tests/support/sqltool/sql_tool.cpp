// pellora-test-sql: the second process of the tests that look at a task
// database from outside the program, built with the tests so that no test
// starts an interpreter found through the user's PATH.
//
//   pellora-test-sql DB SQL          runs every statement of SQL on DB and
//                                    prints each row, its values joined by |
//                                    (NULL as None), one row a line
//   pellora-test-sql --lock DB SQL   first tries a write lock over the whole
//                                    file, as a process that wants the
//                                    database for itself does, and prints
//                                    "held " or "free " before the rows
//
// Exit 0, or 1 with SQLite's message on standard error.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// "held" when another process holds a lock on the file, "free" when the
// whole file could be locked for writing (the lock is let go at once).
bool lockProbe(const char* path) {
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) {
        std::perror(path);
        return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool got = ::fcntl(fd, F_SETLK, &fl) == 0;
    std::fputs(got ? "free " : "held ", stdout);
    if (got) {
        fl.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &fl);
    }
    ::close(fd);
    return true;
}

int run(const char* path, const char* sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", path, db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 60000);
    const char* next = sql;
    while (next && *next) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, next, -1, &st, &tail) != SQLITE_OK) {
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
            sqlite3_close(db);
            return 1;
        }
        next = tail;
        if (!st) continue;  // white space or a comment
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) line += '|';
                const unsigned char* v = sqlite3_column_text(st, i);
                line += v ? reinterpret_cast<const char*>(v) : "None";
            }
            std::puts(line.c_str());
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
            sqlite3_close(db);
            return 1;
        }
    }
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool lock = argc == 4 && std::strcmp(argv[1], "--lock") == 0;
    if (argc != 3 && !lock) {
        std::fputs("usage: pellora-test-sql [--lock] DB SQL\n", stderr);
        return 2;
    }
    const char* path = argv[lock ? 2 : 1];
    const char* sql = argv[lock ? 3 : 2];
    if (lock && !lockProbe(path)) return 1;
    return run(path, sql);
}
