// What a commit of the program's connections leaves on the files: a copy of
// the database and its write-ahead log taken the moment Commit returns (as
// a crash of the program, kill -9, would leave them) holds every committed
// row, and a fault of the disk under the program's file layer is an error,
// never a success that loses rows.
#include "rbframework/database.h"
#include "rbframework/sqlitevfs.h"
#include "tests/support/faultvfs.h"
#include "tests/support/harness.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class DatabaseCrash : public rbtest::AppTest {
protected:
    // A new database in write-ahead-log mode with table t(id, v), as the
    // program sets up its task database.
    void makeDb(const std::string& path) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "pragma journal_mode=WAL; create table t(id integer primary key, v text)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(h);
        sqlite3_close(h);
    }

    // Copies the database and its log (not the shared memory, which a
    // crash of the machine loses too) as they stand, and counts the rows
    // of t in the copy through a fresh connection: -1 when it cannot.
    int64_t rowsInCrashCopy(const std::string& path, const std::string& name) {
        const fs::path dir = appDir / ("crash-" + name);
        fs::create_directories(dir);
        const fs::path copy = dir / "copy.rsd";
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        if (fs::exists(path + "-wal"))
            fs::copy_file(path + "-wal", copy.string() + "-wal", fs::copy_options::overwrite_existing);
        sqlite3* h = nullptr;
        int64_t n = -1;
        if (sqlite3_open(copy.c_str(), &h) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, "select count(*) from t", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return n;
    }
};

// One transaction that inserts rows and then changes every one of them
// again: with a page cache smaller than the transaction, pages already
// written to the log are written again before the commit, and SQLite
// rewrites the checksums of the log's frames as it commits.
void spillAndRewrite(rb::REALSQLDatabase& db, int rows, int rowBytes) {
    const std::string text(static_cast<std::size_t>(rowBytes), 'x');
    for (int i = 0; i < rows; ++i) {
        db.SQLExecute("insert into t(v) values(?)", {text});
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    }
    db.SQLExecute("update t set v = 'changed ' || id || v");
    ASSERT_FALSE(db.Error()) << db.ErrorMessage();
}

TEST_F(DatabaseCrash, ACommitThatSpilledItsCacheIsWholeInACopyTakenWhenCommitReturns) {
    struct Case {
        const char* name;
        int cachePages;
        int rows, rowBytes;
    };
    for (const Case c : {Case{"small rows", 10, 3000, 40}, Case{"rows over several pages", 10, 500, 3000}}) {
        SCOPED_TRACE(c.name);
        const std::string path = appFile(std::string(c.name) + ".rsd");
        makeDb(path);
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(path);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        db.SQLExecute("pragma synchronous=NORMAL");
        db.SQLExecute("pragma cache_size=" + std::to_string(c.cachePages));
        spillAndRewrite(db, c.rows, c.rowBytes);
        db.Commit();
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
        EXPECT_EQ(rowsInCrashCopy(path, c.name), c.rows);
        db.Close();
    }
}

}  // namespace

namespace {

using rbtest::FaultVfs;

// A fault of the disk at any write, sync, lock or shared-memory call of a
// transaction that spills its cache is reported, by a statement or by
// Commit; a transaction reported committed is whole in a crash copy, and
// one that failed left nothing behind.
TEST_F(DatabaseCrash, AFaultUnderTheLayerIsAnErrorAndNeverLosesACommittedRow) {
    struct Case {
        const char* name;
        FaultVfs::Kind kind;
        const char* suffix;
        const char* synchronous;
    };
    const Case cases[] = {
        {"write of the log", FaultVfs::Write, "-wal", "NORMAL"},
        {"sync of the log", FaultVfs::Sync, "-wal", "FULL"},
        {"lock of the database", FaultVfs::Lock, ".rsd", "NORMAL"},
        {"shared-memory map", FaultVfs::ShmMap, ".rsd", "NORMAL"},
        {"shared-memory lock", FaultVfs::ShmLock, ".rsd", "NORMAL"},
    };
    constexpr int kRows = 150;
    int attempt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns whether an error was reported; nth 0 counts the calls.
        auto run = [&](int nth, int* calls) -> bool {
            const std::string name = "fault-" + std::to_string(++attempt);
            const std::string path = appFile(name + ".rsd");
            makeDb(path);
            rbtest::FaultVfsScope scope;
            FaultVfs::failNth(c.kind, nth ? nth : 1 << 30, SQLITE_IOERR, c.suffix);
            rb::REALSQLDatabase db;
            db.DatabaseFile = rb::GetFolderItem(path);
            bool error = !db.Connect();
            if (!error) {
                db.SQLExecute(std::string("pragma synchronous=") + c.synchronous + "; pragma cache_size=10");
                const std::string text(300, 'x');
                for (int i = 0; i < kRows && !db.Error(); ++i) db.SQLExecute("insert into t(v) values(?)", {text});
                if (!db.Error()) db.SQLExecute("update t set v = 'changed ' || id || v");
                if (db.Error())
                    error = true;
                else {
                    db.Commit();
                    error = db.Error();
                }
            }
            if (calls) *calls = FaultVfs::calls(c.kind);
            EXPECT_TRUE(nth == 0 || error || !FaultVfs::failed())
                << "call " << nth << " failed and nothing said so";
            const int64_t rows = rowsInCrashCopy(path, name);
            if (!error) EXPECT_EQ(rows, kRows) << "call " << nth << ": reported committed";
            else EXPECT_TRUE(rows == 0 || rows == kRows) << "call " << nth << ": " << rows << " rows";
            FaultVfs::reset();
            db.Close();
            return error;
        };
        int calls = 0;
        ASSERT_FALSE(run(0, &calls));
        ASSERT_GT(calls, 0);
        // Calls spread over the transaction, and its last ones.
        std::vector<int> nths;
        for (int n = 1; n <= calls; n += std::max(1, calls / 8)) nths.push_back(n);
        for (int n = std::max(1, calls - 2); n <= calls; ++n) nths.push_back(n);
        for (int n : nths) run(n, nullptr);
    }
}

// A read that fails part-way, or a damaged page, ends a text listing with
// an error: it never ends as if the rows read so far were all of them.
TEST_F(DatabaseCrash, SelectTextFailsOnAFailedReadOrADamagedPage) {
    const std::string path = appFile("read.rsd");
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "create table t(id integer primary key, v text);"
                               "with recursive n(i) as (select 1 union all select i + 1 from n where i < 400) "
                               "insert into t(v) select printf('%0500d', i) from n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    auto list = [&](rb::REALSQLDatabase& db, int* rows) {
        *rows = 0;
        return db.SQLSelectText("select id, v from t order by id", {},
                                [&](const std::vector<std::string_view>&) { ++*rows; });
    };
    {
        rbtest::FaultVfsScope scope;
        for (int nth : {2, 10, 30}) {
            SCOPED_TRACE("read " + std::to_string(nth));
            rb::REALSQLDatabase db;
            db.DatabaseFile = rb::GetFolderItem(path);
            ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
            FaultVfs::failNth(FaultVfs::Read, nth, SQLITE_IOERR_READ, ".rsd");
            int rows = 0;
            EXPECT_FALSE(list(db, &rows));
            EXPECT_TRUE(FaultVfs::failed());
            EXPECT_EQ(db.ErrorCode(), SQLITE_IOERR);
            EXPECT_LT(rows, 400);
            FaultVfs::reset();
        }
    }
    // A page in the middle of the table overwritten with noise.
    const auto size = fs::file_size(path);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
        const std::string noise(4096, '\x5a');
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(path);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    int rows = 0;
    EXPECT_FALSE(list(db, &rows));
    EXPECT_EQ(db.ErrorCode(), SQLITE_CORRUPT) << db.ErrorMessage();
    EXPECT_LT(rows, 400);
}

}  // namespace

// CommitOrRollback ends a transaction either way: committed and no message,
// or rolled back (nothing pending, no row of it left) with the message of
// the statement or the commit that failed.
TEST_F(DatabaseCrash, CommitOrRollbackCommitsOrRollsBackWithTheMessage) {
    struct Case {
        const char* name;
        const char* second;  // a statement after a good insert, or none
        bool failCommit;
        const char* message;  // part of the message; nullptr: committed
    };
    const Case cases[] = {
        {"committed", nullptr, false, nullptr},
        {"statement fails", "insert into missing(v) values('b')", false, "no such table"},
        {"commit fails", nullptr, true, "disk I/O error"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = appFile("commit-" + std::to_string(++n) + ".rsd");
        makeDb(path);
        rbtest::FaultVfsScope scope;
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(path);
        ASSERT_TRUE(db.Connect());
        db.SQLExecute("pragma synchronous=FULL");
        db.SQLExecute("insert into t(v) values('a')");
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
        if (c.second) db.SQLExecute(c.second);
        // The first sync of the log is the commit's.
        if (c.failCommit) FaultVfs::failNth(FaultVfs::Sync, 1, SQLITE_IOERR, "-wal");
        const std::optional<std::string> message = db.CommitOrRollback();
        FaultVfs::reset();
        if (c.message) {
            ASSERT_TRUE(message.has_value());
            EXPECT_NE(message->find(c.message), std::string::npos) << *message;
        } else {
            EXPECT_FALSE(message.has_value()) << *message;
        }
        EXPECT_FALSE(db.Error());
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0) << "a transaction is left pending";
        db.Close();
        EXPECT_EQ(rowsInCrashCopy(path, "commit-" + std::to_string(n)), c.message ? 0 : 1);
    }
}
