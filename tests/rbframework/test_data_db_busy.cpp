// A database held by somebody else: the program's statements wait for it,
// yielding, and a connection closed while a statement waits is never used
// again once SQLite has freed it.
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "tests/support/harness.h"

#include <QTimer>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// SQLite's memory, with its frees held back while a test asks for it: a
// freed block is filled with a pattern and kept, so a write into memory
// SQLite has freed (a connection used after its close) shows as a changed
// pattern, and a pointer read from it leads nowhere.
struct Quarantine {
    sqlite3_mem_methods base{};
    bool installed = false;
    bool on = false;
    std::vector<void*> freed;
    static constexpr unsigned char kPattern = 0xA5;

    static Quarantine& get() {
        static Quarantine q;
        return q;
    }
    static void xFree(void* p) {
        Quarantine& q = get();
        if (!q.on || !p) return q.base.xFree(p);
        std::memset(p, kPattern, static_cast<std::size_t>(q.base.xSize(p)));
        q.freed.push_back(p);
    }
    // Stops holding frees back; true when no held block was written since.
    bool release() {
        on = false;
        bool untouched = true;
        for (void* p : freed) {
            const auto* b = static_cast<const unsigned char*>(p);
            for (int i = 0, n = base.xSize(p); i < n; ++i)
                if (b[i] != kPattern) untouched = false;
            base.xFree(p);
        }
        freed.clear();
        return untouched;
    }
};

// Before anything starts SQLite (which takes its allocator only then).
const bool kQuarantineInstalled = [] {
    Quarantine& q = Quarantine::get();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &q.base) != SQLITE_OK) return false;
    sqlite3_mem_methods m = q.base;
    m.xFree = &Quarantine::xFree;
    q.installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &m) == SQLITE_OK;
    return q.installed;
}();

class DatabaseBusy : public rbtest::AppTest {
protected:
    std::string makeDb(const std::string& name, bool wal) {
        const std::string path = appFile(name);
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        const std::string sql =
            std::string(wal ? "pragma journal_mode=WAL;" : "") + "create table t(id integer primary key, v text)";
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
        return path;
    }
    static int64_t count(const std::string& path) {
        sqlite3* h = nullptr;
        sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        int64_t n = -1;
        if (sqlite3_prepare_v2(h, "select count(*) from t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(h);
        return n;
    }
};

// Another process holds the write lock for four real seconds, well past
// SQLite's own blocking wait: the program's row waits and is stored.
TEST_F(DatabaseBusy, ARowWaitsForAnotherProcessThatHoldsTheDatabaseFourSeconds) {
    rb::Clock::setSpeed(1);
    const std::string path = makeDb("held.rsd", true);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: a plain connection in a write transaction.
        sqlite3* h = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(h, "BEGIN IMMEDIATE; insert into t(v) values('other')", nullptr, nullptr, nullptr);
        const char c = rc == SQLITE_OK ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        const timespec hold{4, 0};
        ::nanosleep(&hold, nullptr);
        rc = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(h);
        ::_exit(rc == SQLITE_OK ? 0 : 1);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y') << "the other process did not take the database";

    const auto start = std::chrono::steady_clock::now();
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(path);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    db.SQLExecute("insert into t(v) values(?)", {"ours"});
    EXPECT_FALSE(db.Error()) << db.ErrorMessage();
    db.Commit();
    EXPECT_FALSE(db.Error()) << db.ErrorMessage();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    db.Close();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(waited, 3.0) << "the row went in while the other process held the database";
    EXPECT_EQ(count(path), 2);
}

// A write waits on the database: a commit for a reader (a rollback
// journal), or a statement for another connection's write transaction.
// While it yields, the connection is closed, closed and opened again, or the
// object ends. The write ends with an error where somebody can read it, the
// connection SQLite freed is not touched, and nothing of it is stored.
TEST_F(DatabaseBusy, AConnectionClosedWhileAWriteWaitsIsNotUsedAfterwards) {
    ASSERT_TRUE(kQuarantineInstalled) << "SQLite was started before the test could take its allocator";
    enum What { Close, Reopen, Destroy };
    enum Waits { Commit, Statement };
    int n = 0;
    for (const Waits waits : {Commit, Statement})
        for (const What what : {Close, Reopen, Destroy}) {
            SCOPED_TRACE(std::string(waits == Commit ? "commit " : "statement ") +
                         (what == Close ? "closed" : what == Reopen ? "opened again" : "destroyed"));
            const std::string path = makeDb("write-" + std::to_string(++n) + ".rsd", false);
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
            sqlite3_stmt* reading = nullptr;
            if (waits == Commit) {
                ASSERT_EQ(sqlite3_prepare_v2(other, "select 1 from sqlite_master union all select 2", -1, &reading,
                                             nullptr),
                          SQLITE_OK);
                ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // a shared lock, held
            } else {
                ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            }

            alignas(rb::REALSQLDatabase) unsigned char storage[sizeof(rb::REALSQLDatabase)];
            auto* db = new (storage) rb::REALSQLDatabase;
            db->DatabaseFile = rb::GetFolderItem(path);
            ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
            if (waits == Commit) {
                db->SQLExecute("insert into t(v) values('pending')");
                ASSERT_FALSE(db->Error()) << db->ErrorMessage();
            }

            Quarantine::get().on = true;
            bool acted = false;
            QTimer::singleShot(0, [&] {
                acted = true;
                switch (what) {
                case Close: db->Close(); break;
                case Reopen:
                    db->Close();
                    db->Connect();
                    break;
                case Destroy:
                    db->~REALSQLDatabase();
                    std::memset(storage, 0x5A, sizeof storage);
                    break;
                }
            });
            if (waits == Commit)
                db->Commit();
            else
                db->SQLExecute("insert into t(v) values('waiting')");
            const bool untouched = Quarantine::get().release();
            ASSERT_TRUE(acted) << "the write did not wait";
            EXPECT_TRUE(untouched) << "memory of the freed connection was written after its close";
            if (what == Destroy) {
                bool kept = true;
                for (unsigned char b : storage) kept = kept && b == 0x5A;
                EXPECT_TRUE(kept) << "the destroyed object was written after its end";
            } else {
                EXPECT_TRUE(db->Error());
                EXPECT_EQ(db->ErrorMessage(), "the database was closed while the statement waited");
                if (what == Reopen) {  // the new connection is the caller's, and works
                    EXPECT_EQ(db->SQLSelect("select count(*) from t")->IdxField(1).IntegerValue(), 0);
                }
                db->~REALSQLDatabase();
            }
            if (reading) sqlite3_finalize(reading);
            else sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            EXPECT_EQ(count(path), 0);
        }
}

}  // namespace
