// The SQL database class on real files.
#include "rbframework/database.h"
#include "rbframework/sqlitevfs.h"
#include "tests/support/faultvfs.h"
#include "tests/support/harness.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class Database : public rbtest::AppTest {
protected:
    // Maps a name to a FolderItem in the test's app folder.
    rb::FolderItemPtr file(const std::string& name) { return rb::GetFolderItem(appFile(name)); }

    // A database with table t(id integer primary key, v text), committed.
    rb::FolderItemPtr makeDb(const std::string& name = "db.rsd") {
        // The file is created, given its table, and committed, so every connection the tests open
        // later sees table t.
        auto f = file(name);
        rb::REALSQLDatabase db;
        db.DatabaseFile = f;
        EXPECT_TRUE(db.CreateDatabaseFile()) << db.ErrorMessage();
        db.SQLExecute("create table t(id integer primary key, v text)");
        EXPECT_FALSE(db.Error()) << db.ErrorMessage();
        db.Commit();
        EXPECT_FALSE(db.Error()) << db.ErrorMessage();
        return f;
    }

    static int64_t count(rb::REALSQLDatabase& db) {
        auto rs = db.SQLSelect("select count(*) from t");
        EXPECT_TRUE(rs) << db.ErrorMessage();
        // IdxField counts from 1. A failed select gives -1, which matches no expected count.
        return rs ? rs->IdxField(1).IntegerValue() : -1;
    }
};

TEST_F(Database, WritesStayPendingUntilCommitAndRollbackDropsThem) {
    auto f = makeDb();
    // Two connections on one file, to see what each can see of the other's writes.
    rb::REALSQLDatabase a, b;
    a.DatabaseFile = f;
    b.DatabaseFile = f;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());

    // The ? is bound to the listed value. The write stays pending in a transaction until Commit.
    a.SQLExecute("insert into t(v) values(?)", {"one"});
    ASSERT_FALSE(a.Error()) << a.ErrorMessage();
    EXPECT_EQ(count(a), 1);  // the writer sees its own pending row
    EXPECT_EQ(count(b), 0);  // nobody else does
    a.Commit();
    ASSERT_FALSE(a.Error()) << a.ErrorMessage();
    EXPECT_EQ(count(b), 1);

    a.SQLExecute("insert into t(v) values(?)", {"two"});
    EXPECT_EQ(count(a), 2);
    // Rollback drops only "two", the write made since the last commit.
    a.Rollback();
    EXPECT_EQ(count(a), 1);
    EXPECT_EQ(count(b), 1);

    // Close drops what is still pending.
    a.SQLExecute("delete from t");
    a.Close();
    EXPECT_EQ(count(b), 1);
}

TEST_F(Database, ConnectNeverCreatesAFile) {
    auto f = file("missing.rsd");
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    // A missing file makes Connect fail with Error set, and no file is left behind.
    EXPECT_FALSE(db.Connect());
    EXPECT_TRUE(db.Error());
    EXPECT_FALSE(fs::exists(appFile("missing.rsd")));
    // And a later statement reports an error rather than crash.
    db.SQLExecute("create table t(x)");
    EXPECT_TRUE(db.Error());
    // With no connection, a select returns nothing and sets the error.
    EXPECT_FALSE(db.SQLSelect("select 1"));
    EXPECT_FALSE(fs::exists(appFile("missing.rsd")));
}

TEST_F(Database, AFileThatIsNoDatabaseIsRefusedAndKept) {
    const std::string text = "These are somebody's notes, not a database.\n";
    {
        // The temporary stream is flushed and closed at the end of its statement, before Connect
        // reads the file.
        std::ofstream(appFile("notes.rsd")) << text;
    }
    rb::REALSQLDatabase db;
    db.DatabaseFile = file("notes.rsd");
    EXPECT_FALSE(db.Connect());
    EXPECT_EQ(db.ErrorCode(), 26);  // not a database
    // CreateDatabaseFile refuses a file that is not a database too, rather than replacing it. Its
    // bytes are then read back unchanged.
    EXPECT_FALSE(db.CreateDatabaseFile());
    EXPECT_EQ(readFile(appFile("notes.rsd")), text);
}

TEST_F(Database, CreateDatabaseFileOpensAnExistingDatabaseAsItIs) {
    auto f = makeDb();
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = f;
        ASSERT_TRUE(db.Connect());
        db.SQLExecute("insert into t(v) values('kept')");
        db.Commit();
    }
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    // Called on an existing database, it connects to it, and the committed row is still there.
    ASSERT_TRUE(db.CreateDatabaseFile());
    EXPECT_EQ(count(db), 1);
}

TEST_F(Database, BoundValuesArriveUnchanged) {
    auto f = makeDb();
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    ASSERT_TRUE(db.Connect());
    db.SQLExecute("create table x(a)");
    // Quotes, SQL text, an empty string, a backslash, LIKE wildcards, UTF-8, and a NUL. The NUL
    // string is built with length 10, so it is not cut at the NUL.
    const std::vector<std::string> values = {
        "O'Brien", "'; drop table x; --", "\"double\" and 'single'", "", "back\\slash", "100% _like_",
        "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD", std::string("nul\0inside", 10)};
    for (const auto& v : values) {
        db.SQLExecute("insert into t(v) values(?)", {v});
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    }
    db.Commit();
    for (const auto& v : values) {
        // Equality with a bound value, so % and _ match only themselves and each value finds
        // exactly its own row.
        auto rs = db.SQLSelect("select v from t where v = ?", {v});
        ASSERT_TRUE(rs) << db.ErrorMessage();
        ASSERT_EQ(rs->RecordCount(), 1) << v;
        EXPECT_EQ(rs->IdxField(1).StringValue(), v);
    }
    // Table x still exists, so the "drop table" text was stored as data and never run.
    auto rs = db.SQLSelect("select count(*) from sqlite_master where name = 'x'");
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->IdxField(1).IntegerValue(), 1);
}

TEST_F(Database, ErrorsAreReportedPerStatement) {
    auto f = makeDb();
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    ASSERT_TRUE(db.Connect());

    // A failed statement sets Error, the code and a message from SQLite.
    EXPECT_FALSE(db.SQLSelect("select * from nosuch"));
    EXPECT_TRUE(db.Error());
    EXPECT_EQ(db.ErrorCode(), 1);
    EXPECT_NE(db.ErrorMessage().find("no such table"), std::string::npos) << db.ErrorMessage();

    // A later statement that succeeds clears the error, code 0 included.
    db.SQLExecute("insert into t(v) values('ok')");
    EXPECT_FALSE(db.Error());
    EXPECT_EQ(db.ErrorCode(), 0);

    // The "ok" row took id 1 in the empty table, so this insert breaks the primary key.
    db.SQLExecute("insert into t(id, v) values(1, 'dup')");
    EXPECT_EQ(db.ErrorCode(), 19);  // constraint

    // Values and placeholders must match.
    db.SQLExecute("insert into t(v) values(?)", {});
    EXPECT_TRUE(db.Error());
    db.SQLExecute("insert into t(v) values(?)", {"a", "b"});
    EXPECT_TRUE(db.Error());
}

TEST_F(Database, RecordSetWalksRowsAndConvertsFields) {
    auto f = makeDb();
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    ASSERT_TRUE(db.Connect());
    db.SQLExecute("create table f(k integer, v)");
    struct Case {
        rb::SqlValue stored;
        bool boolean;
        int64_t integer;
        std::string text;
    };
    // A boolean true reads back as "True" and a boolean false as "False". Text such as "TRUE" or
    // "false" converts as a boolean. "12" converts to 12 and true, 2.5 truncates to 2, and null
    // gives false, 0 and "".
    const std::vector<Case> cases = {
        {true, true, 0, "True"},       {false, false, 0, "False"},   {"TRUE", true, 0, "TRUE"},
        {"false", false, 0, "false"},  {1, true, 1, "1"},            {0, false, 0, "0"},
        {"12", true, 12, "12"},        {2.5, true, 2, "2.5"},        {nullptr, false, 0, ""},
        {"0", false, 0, "0"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        db.SQLExecute("insert into f(k, v) values(?, ?)", {static_cast<int>(i), cases[i].stored});
    auto rs = db.SQLSelect("select k, v from f order by k");
    ASSERT_TRUE(rs) << db.ErrorMessage();
    ASSERT_EQ(rs->RecordCount(), static_cast<int>(cases.size()));
    EXPECT_EQ(rs->FieldCount(), 2);
    for (const auto& c : cases) {
        ASSERT_FALSE(rs->EOF());
        // The field name "V" finds column v, so the lookup ignores case.
        auto v = rs->Field("V");
        EXPECT_EQ(v.BooleanValue(), c.boolean) << c.text;
        EXPECT_EQ(v.IntegerValue(), c.integer) << c.text;
        EXPECT_EQ(v.StringValue(), c.text);
        EXPECT_EQ(v.IsNull(), c.stored.isNull());
        rs->MoveNext();
    }
    EXPECT_TRUE(rs->EOF());
    // Past the end, IdxField gives a null field.
    EXPECT_TRUE(rs->IdxField(1).IsNull());  // past the end: a null field, no crash

    auto d = db.SQLSelect("select '2024-06-15 12:34:56', 'no date'");
    ASSERT_TRUE(d);
    // DateValue parses SQL date-time text and gives nothing for text that is not a date. Column 3
    // does not exist, so it reads as null.
    ASSERT_TRUE(d->IdxField(1).DateValue());
    EXPECT_EQ(d->IdxField(1).DateValue()->SQLDateTime(), "2024-06-15 12:34:56");
    EXPECT_FALSE(d->IdxField(2).DateValue());
    EXPECT_TRUE(d->IdxField(3).IsNull());
}

} // namespace

// The program's connections write a write-ahead log's frames through a file
// layer of their own. What each commit puts in the log is there, whole, when
// the commit returns: a connection of SQLite's own default layer reads every
// row at once, for small and large pages and for rows that span pages.
TEST_F(Database, EveryCommitInTheWriteAheadLogIsReadableAtOnceByAPlainConnection) {
    // Rows of 3000 on pages of 512, of 20000 on 4096, and of 200000 on 65536 each span several
    // pages.
    struct Case {
        int pageSize;
        std::size_t rowBytes;
    };
    for (const Case c : {Case{512, 20}, Case{512, 3000}, Case{4096, 100}, Case{4096, 20000}, Case{65536, 200000}}) {
        SCOPED_TRACE("page " + std::to_string(c.pageSize) + ", row " + std::to_string(c.rowBytes));
        const std::string name = "wal-" + std::to_string(c.pageSize) + "-" + std::to_string(c.rowBytes) + ".rsd";
        {
            sqlite3* make = nullptr;
            // A plain connection sets the page size before the first table exists. WAL mode stays
            // in the file for the later connections.
            ASSERT_EQ(sqlite3_open(appFile(name).c_str(), &make), SQLITE_OK);
            const std::string setup = "pragma page_size=" + std::to_string(c.pageSize) +
                                      "; pragma journal_mode=WAL; create table t(id integer primary key, v text)";
            ASSERT_EQ(sqlite3_exec(make, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(make);
        }
        rb::REALSQLDatabase writer;
        writer.DatabaseFile = file(name);
        ASSERT_TRUE(writer.Connect()) << writer.ErrorMessage();
        sqlite3* w = writer.handle();
        sqlite3_vfs* used = nullptr;
        // Reports the file layer the main database of the writer uses, which must be the program's
        // own, as named by DatabaseVfsName.
        ASSERT_EQ(sqlite3_file_control(w, "main", SQLITE_FCNTL_VFS_POINTER, &used), SQLITE_OK);
        ASSERT_TRUE(used);
        EXPECT_STREQ(used->zName, rb::DatabaseVfsName());
        // In WAL mode, NORMAL does not sync the log at each commit, so the reader sees frames
        // through writes alone.
        ASSERT_EQ(sqlite3_exec(w, "pragma synchronous=NORMAL", nullptr, nullptr, nullptr), SQLITE_OK);

        sqlite3* reader = nullptr;
        // A null layer name opens the reader through SQLite's default file layer.
        ASSERT_EQ(sqlite3_open_v2(appFile(name).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(w, "insert into t(v) values(?)", -1, &insert, nullptr), SQLITE_OK);
        sqlite3_stmt* read = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(reader,
                                     "select count(*), total(length(v)), (select v from t order by id desc limit 1) "
                                     "from t",
                                     -1, &read, nullptr),
                  SQLITE_OK);
        for (int i = 1; i <= 40; ++i) {
            // Each row is filled with one letter and starts with its number, so rows next to each
            // other differ. For example, i of 3 with 20 bytes gives "3" and then 19 'd'.
            std::string row(c.rowBytes, static_cast<char>('a' + i % 26));
            row.replace(0, std::to_string(i).size(), std::to_string(i));
            sqlite3_bind_text(insert, 1, row.data(), static_cast<int>(row.size()), SQLITE_TRANSIENT);
            // The reader's count must equal i right after this step, so each insert is committed
            // by the time the step returns.
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(w);
            sqlite3_reset(insert);
            ASSERT_EQ(sqlite3_step(read), SQLITE_ROW) << sqlite3_errmsg(reader);
            EXPECT_EQ(sqlite3_column_int(read, 0), i);
            // For example, 40 rows of 3000 bytes give 120000. A short or torn page would change
            // the total.
            EXPECT_EQ(sqlite3_column_int64(read, 1), static_cast<int64_t>(i * c.rowBytes));
            const auto* last = reinterpret_cast<const char*>(sqlite3_column_text(read, 2));
            // The newest row is compared whole, so a frame written only in part shows here.
            EXPECT_EQ(std::string(last ? last : ""), row);
            sqlite3_reset(read);
        }
        sqlite3_finalize(insert);
        sqlite3_finalize(read);
        // The log as the writer leaves it open, then checkpointed by its close.
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(reader, "pragma integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_close(reader);
        writer.Close();
        sqlite3* after = nullptr;
        // A new connection after the writer's close still counts all 40 rows.
        ASSERT_EQ(sqlite3_open(appFile(name).c_str(), &after), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(after, "select count(*) from t", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(check, 0), 40);
        sqlite3_finalize(check);
        sqlite3_close(after);
    }
}

// Each frame reaches the write-ahead log in one write, its header and page
// together, also once the log has begun again at its start after a
// checkpoint (where the frames lie below the end the file reached before).
TEST_F(Database, EachFrameGoesToTheLogInOneWriteAlsoAfterTheLogBeginsAgain) {
    const std::string name = "frames.rsd";
    {
        sqlite3* make = nullptr;
        ASSERT_EQ(sqlite3_open(appFile(name).c_str(), &make), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(make, "pragma journal_mode=WAL; create table t(id integer primary key, v text)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(make);
    }
    rbtest::FaultVfsScope scope;
    rb::REALSQLDatabase db;
    db.DatabaseFile = file(name);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    // With automatic checkpoints off, the log begins again only at the explicit RESTART below.
    db.SQLExecute("pragma synchronous=NORMAL; pragma wal_autocheckpoint=0");
    ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    // Commits of one small row each: one page, one frame.
    constexpr int kCommits = 20;
    // Each call counts the writes made to files whose names hold "-wal" over kCommits commits,
    // then resets the counter, so the two measurements do not mix.
    auto writesOfCommits = [&] {
        rbtest::FaultVfs::failNth(rbtest::FaultVfs::Write, 1 << 30, SQLITE_IOERR, "-wal");  // counts, fails none
        for (int i = 0; i < kCommits; ++i) {
            db.SQLExecute("insert into t(v) values(?)", {"row " + std::to_string(i)});
            db.Commit();
            EXPECT_FALSE(db.Error()) << db.ErrorMessage();
        }
        const int n = rbtest::FaultVfs::calls(rbtest::FaultVfs::Write);
        rbtest::FaultVfs::reset();
        return n;
    };
    // The log's own header, then one write per frame.
    EXPECT_EQ(writesOfCommits(), kCommits + 1);
    // RESTART copies the frames into the database, and the next commit writes the log from its
    // start again, over the older frames.
    db.SQLExecute("pragma wal_checkpoint(RESTART)");
    ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    EXPECT_EQ(writesOfCommits(), kCommits + 1) << "after the log began again";
    // Both batches are stored, 20 rows each.
    EXPECT_EQ(count(db), 2 * kCommits);
    db.Close();
}
