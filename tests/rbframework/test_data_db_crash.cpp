// What a commit of the program's connections leaves on the files: a copy of
// the database and its write-ahead log taken the moment Commit returns (as
// a crash of the program, kill -9, would leave them) holds every committed
// row, and a fault of the disk under the program's file layer is an error,
// never a success that loses rows.
#include "rbframework/database.h"
#include "rbframework/sqlitevfs.h"
#include "tests/support/harness.h"

#include <sqlite3.h>

#include <filesystem>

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
