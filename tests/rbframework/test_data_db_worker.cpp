// Long database work on a worker: a transaction that deletes many rows is
// committed whole or not at all, whatever the disk does under it and when
// the program quits meanwhile; a question answered on a worker comes back
// on the event loop, and never once it was given up.
#include "rbframework/application.h"
#include "rbframework/controls.h"
#include "rbframework/database.h"
#include "rbframework/window.h"
#include "rbframework/worker.h"
#include "tests/support/faultvfs.h"
#include "tests/support/harness.h"

#include <QTimer>

#include <sqlite3.h>

namespace {

using rbtest::FaultVfs;

class DatabaseWorker : public rbtest::AppTest {
protected:
    static constexpr int kRows = 20000;

    // t(id, v) in write-ahead-log mode with kRows rows of 500 bytes: more
    // than a connection's page cache holds, so deleting them writes pages
    // to the log before the commit.
    std::string makeDb(const std::string& name) {
        const std::string path = appFile(name);
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        const std::string sql =
            "pragma journal_mode=WAL; create table t(id integer primary key, v text);"
            "with recursive k(i) as (select 1 union all select i+1 from k where i<" +
            std::to_string(kRows) + ") insert into t(v) select printf('%500d', i) from k;";
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
        return path;
    }
    // A count through a connection of the test's own; -1 when it fails.
    // A worker given up may still be closing its connection (the last one
    // to close a database in WAL mode checkpoints it under a lock a moment
    // longer on a busy machine): a reader waits for it, as long as a test
    // waits for anything.
    static bool waitWhileBusy(sqlite3* h) { return sqlite3_busy_timeout(h, 30000) == SQLITE_OK; }
    static int64_t count(const std::string& path, const char* sql) {
        sqlite3* h = nullptr;
        int64_t n = -1;
        if (sqlite3_open(path.c_str(), &h) == SQLITE_OK) {
            waitWhileBusy(h);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return n;
    }
    static bool intact(const std::string& path) {
        sqlite3* h = nullptr;
        std::string result;
        if (sqlite3_open(path.c_str(), &h) == SQLITE_OK && waitWhileBusy(h))
            sqlite3_exec(
                h, "pragma integrity_check",
                [](void* out, int, char** v, char**) {
                    *static_cast<std::string*>(out) += v[0] ? v[0] : "";
                    return 0;
                },
                &result, nullptr);
        sqlite3_close(h);
        return result == "ok";
    }
    // Half the rows deleted, one row added: what a failure must undo whole.
    static std::vector<rb::REALSQLDatabase::Statement> work() {
        return {{"delete from t where id % 2 = 0", {}}, {"insert into t(v) values(?)", {"added"}}};
    }
};

TEST_F(DatabaseWorker, CommitsEveryStatementTogether) {
    const std::string path = makeDb("whole.db");
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(path);
    ASSERT_TRUE(db.Connect());
    ASSERT_TRUE(db.ExecuteOnWorker(work())) << db.ErrorMessage();
    EXPECT_FALSE(db.Error());
    // Seen at once by the caller's own connection.
    auto rs = db.SQLSelect("select count(*), sum(v = 'added') from t");
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->IdxField(1).IntegerValue(), kRows / 2 + 1);
    EXPECT_EQ(rs->IdxField(2).IntegerValue(), 1);

    // A failing statement: its error, and the one before it undone.
    ASSERT_FALSE(db.ExecuteOnWorker({{"delete from t", {}}, {"insert into nowhere values(?)", {1}}}));
    EXPECT_NE(db.ErrorMessage().find("nowhere"), std::string::npos) << db.ErrorMessage();
    EXPECT_EQ(count(path, "select count(*) from t"), kRows / 2 + 1);
    // Values and placeholders must agree.
    ASSERT_FALSE(db.ExecuteOnWorker({{"delete from t where id=?", {}}}));
    EXPECT_EQ(count(path, "select count(*) from t"), kRows / 2 + 1);
    // Never beside a transaction of the caller's connection (the worker
    // would wait on its lock).
    db.SQLExecute("insert into t(v) values('pending')");
    ASSERT_FALSE(db.ExecuteOnWorker(work()));
    db.Rollback();
}

// The disk fails under the worker at the first page it writes to the log
// (a spill of its cache), half-way, at the last (the commit), or when it
// reads a page of the table: nothing of the transaction is kept, the caller
// hears the error, and the file is whole.
TEST_F(DatabaseWorker, AFailingDiskKeepsEveryRow) {
    rbtest::FaultVfsScope scope;
    // How many writes the log takes for the work, counted on a copy.
    int logWrites = 0;
    {
        const std::string path = makeDb("count.db");
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(path);
        ASSERT_TRUE(db.Connect());
        FaultVfs::failNth(FaultVfs::Write, 1 << 30, SQLITE_IOERR, "-wal");  // counts, fails none
        ASSERT_TRUE(db.ExecuteOnWorker(work())) << db.ErrorMessage();
        logWrites = FaultVfs::calls(FaultVfs::Write);
        ASSERT_GT(logWrites, 20);
    }
    const struct {
        const char* name;
        FaultVfs::Kind kind;
        int nth;
        const char* suffix;
    } cases[] = {
        {"first log write", FaultVfs::Write, 1, "-wal"},
        {"half-way", FaultVfs::Write, logWrites / 2, "-wal"},
        {"the commit's write", FaultVfs::Write, logWrites, "-wal"},
        {"a read of the table", FaultVfs::Read, 40, ".db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeDb(std::string(c.name) + ".db");
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(path);
        ASSERT_TRUE(db.Connect());
        FaultVfs::failNth(c.kind, c.nth, SQLITE_IOERR, c.suffix);
        EXPECT_FALSE(db.ExecuteOnWorker(work()));
        EXPECT_TRUE(FaultVfs::failed());
        EXPECT_TRUE(db.Error());
        EXPECT_FALSE(db.ErrorMessage().empty());
        FaultVfs::reset();
        db.Close();
        EXPECT_EQ(count(path, "select count(*) from t"), kRows);
        EXPECT_EQ(count(path, "select count(*) from t where v = 'added'"), 0);
        EXPECT_TRUE(intact(path));
    }
}

class QuitApp : public rb::Application {};

class GoWin : public rb::Window {
public:
    rb::BevelButton go{this};
    std::function<void()> onGo;
    void Layout() override {
        Width(200);
        Height(60);
        go.SetBounds(10, 10, 100, 24);
    }
    void CreateControls() override {
        go.Action = [this] {
            if (onGo) onGo();
        };
    }
};

// The program quits while the worker stands inside its transaction: the
// handler that waited is unwound at once (it does not wait for the worker),
// the worker stops at its next step, and every row is still there.
TEST_F(DatabaseWorker, AQuitWhileItWritesKeepsEveryRow) {
    const std::string path = makeDb("quit.db");
    rbtest::FaultVfsScope scope;
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(path);
    ASSERT_TRUE(db.Connect());
    FaultVfs::holdNth(FaultVfs::Write, 1, "-wal");  // the worker's first spill of its cache

    QuitApp app;
    GoWin& w = rb::ImplicitInstance<GoWin>::get();
    w.Show();
    bool unwound = false, returned = false;
    w.onGo = [&] {
        struct Unwound {
            bool& flag;
            ~Unwound() { flag = true; }
        } guard{unwound};
        db.ExecuteOnWorker(work());
        returned = true;
    };
    bool heldAtQuit = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!FaultVfs::holding()) return;
        heldAtQuit = true;
        poll.stop();
        app.QuitNow(0);
    });
    poll.start(2);
    QTimer::singleShot(0, [&] { w.go.Push(); });
    const uint64_t left = rb::WorkLeftCount();
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(heldAtQuit);
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(returned);
    EXPECT_GT(rb::WorkLeftCount(), left);  // given up, not waited for

    // The worker goes on from the held call, sees that it was given up,
    // and rolls back; then its lock is free.
    FaultVfs::release();
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 50);
    EXPECT_TRUE(rbtest::waitFor([&] {
        if (sqlite3_exec(h, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        sqlite3_exec(h, "rollback", nullptr, nullptr, nullptr);
        return true;
    }));
    sqlite3_close(h);
    db.Close();
    EXPECT_EQ(count(path, "select count(*) from t"), kRows);
    EXPECT_EQ(count(path, "select count(*) from t where v = 'added'"), 0);
    EXPECT_TRUE(intact(path));
}

// A question on a worker: its first row on the event loop (after the call
// has returned), nullopt for a statement that fails, nothing once the
// caller has dropped it.
TEST_F(DatabaseWorker, AQuestionOnAWorkerAnswersOnTheEventLoopUnlessGivenUp) {
    const std::string path = makeDb("question.db");
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(path);
    ASSERT_TRUE(db.Connect());
    int answers = 0;
    rb::REALSQLDatabase::FirstRow got;
    auto take = [&](const rb::REALSQLDatabase::FirstRow& r) {
        ++answers;
        got = r;
    };
    const uint64_t left = rb::WorkLeftCount();
    auto q = db.SelectOnWorker("select count(*), max(id), null from t where id > ?", {100}, take);
    EXPECT_EQ(answers, 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return answers == 1; }));
    q.reset();  // answered: dropping it gives nothing up
    EXPECT_EQ(rb::WorkLeftCount(), left);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::string>{std::to_string(kRows - 100), std::to_string(kRows), ""}));

    auto none = db.SelectOnWorker("select id from t where id < 0", {}, take);
    ASSERT_TRUE(rbtest::waitFor([&] { return answers == 2; }));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());

    for (const char* bad : {"select nothing from nowhere", "delete from t"}) {
        SCOPED_TRACE(bad);
        const int before = answers;
        auto failing = db.SelectOnWorker(bad, {}, take);
        ASSERT_TRUE(rbtest::waitFor([&] { return answers == before + 1; }));
        EXPECT_FALSE(got);
    }
    EXPECT_EQ(count(path, "select count(*) from t"), kRows);

    // Given up while the worker reads: no answer, ever.
    {
        rbtest::FaultVfsScope scope;
        FaultVfs::holdNth(FaultVfs::Read, 5, ".db");
        const int before = answers;
        auto dropped = db.SelectOnWorker("select count(*) from t where v like '%7%'", {}, take);
        ASSERT_TRUE(rbtest::waitFor([] { return FaultVfs::holding(); }));
        dropped.reset();
        FaultVfs::release();
        rbtest::pump(200);
        EXPECT_EQ(answers, before);
    }
}

}  // namespace

namespace {

// A write handed over without waiting: the caller goes on at once while the
// worker stands inside the transaction, the outcome comes on the event loop
// once, and a write given up before its commit keeps every row and never
// answers.
TEST_F(DatabaseWorker, AWriteHandedOverAnswersOnTheEventLoopOrNeverOnceGivenUp) {
    const std::string path = makeDb("handed.db");
    rbtest::FaultVfsScope scope;
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(path);
    ASSERT_TRUE(db.Connect());

    // Committed: the call returns while the worker is held, then one answer.
    FaultVfs::holdNth(FaultVfs::Write, 1, "-wal");
    int answers = 0, code = -1;
    auto write = db.WriteOnWorker(work(), [&](int c, const std::string&) {
        ++answers;
        code = c;
    });
    ASSERT_TRUE(rbtest::waitFor([] { return FaultVfs::holding(); }));
    EXPECT_TRUE(rb::WriteOnWorkerUnderWay());
    EXPECT_EQ(answers, 0);
    FaultVfs::release();
    ASSERT_TRUE(rbtest::waitFor([&] { return answers > 0; }));
    rbtest::pump(20);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(write->Ended());
    EXPECT_FALSE(rb::WriteOnWorkerUnderWay());
    EXPECT_EQ(count(path, "select count(*) from t"), kRows / 2 + 1);

    // Refused: the error comes back, nothing is kept.
    answers = 0;
    std::string message;
    write = db.WriteOnWorker({{"delete from t", {}}, {"insert into nowhere values(1)", {}}},
                             [&](int c, const std::string& m) {
                                 ++answers;
                                 code = c;
                                 message = m;
                             });
    ASSERT_TRUE(rbtest::waitFor([&] { return answers > 0; }));
    EXPECT_NE(code, 0);
    EXPECT_NE(message.find("nowhere"), std::string::npos) << message;
    EXPECT_EQ(count(path, "select count(*) from t"), kRows / 2 + 1);

    // Given up while it deletes: rolled back, and no answer.
    answers = 0;
    FaultVfs::holdNth(FaultVfs::Write, 1, "-wal");
    write = db.WriteOnWorker({{"delete from t", {}}}, [&](int, const std::string&) { ++answers; });
    ASSERT_TRUE(rbtest::waitFor([] { return FaultVfs::holding(); }));
    EXPECT_FALSE(write->Cancel()) << "its commit had not begun";
    FaultVfs::release();
    ASSERT_TRUE(rbtest::waitFor([&] { return write->Ended(); }));
    rbtest::pump(20);
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(count(path, "select count(*) from t"), kRows / 2 + 1);
    EXPECT_TRUE(intact(path));
}

}  // namespace
