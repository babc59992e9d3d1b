// The SQL database class on real files.
#include "rbframework/database.h"
#include "tests/support/harness.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class Database : public rbtest::AppTest {
protected:
    rb::FolderItemPtr file(const std::string& name) { return rb::GetFolderItem(appFile(name)); }

    // A database with table t(id integer primary key, v text), committed.
    rb::FolderItemPtr makeDb(const std::string& name = "db.rsd") {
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
        return rs ? rs->IdxField(1).IntegerValue() : -1;
    }
};

TEST_F(Database, WritesStayPendingUntilCommitAndRollbackDropsThem) {
    auto f = makeDb();
    rb::REALSQLDatabase a, b;
    a.DatabaseFile = f;
    b.DatabaseFile = f;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());

    a.SQLExecute("insert into t(v) values(?)", {"one"});
    ASSERT_FALSE(a.Error()) << a.ErrorMessage();
    EXPECT_EQ(count(a), 1);  // the writer sees its own pending row
    EXPECT_EQ(count(b), 0);  // nobody else does
    a.Commit();
    ASSERT_FALSE(a.Error()) << a.ErrorMessage();
    EXPECT_EQ(count(b), 1);

    a.SQLExecute("insert into t(v) values(?)", {"two"});
    EXPECT_EQ(count(a), 2);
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
    EXPECT_FALSE(db.Connect());
    EXPECT_TRUE(db.Error());
    EXPECT_FALSE(fs::exists(appFile("missing.rsd")));
    // And a later statement reports an error rather than crash.
    db.SQLExecute("create table t(x)");
    EXPECT_TRUE(db.Error());
    EXPECT_FALSE(db.SQLSelect("select 1"));
    EXPECT_FALSE(fs::exists(appFile("missing.rsd")));
}

TEST_F(Database, AFileThatIsNoDatabaseIsRefusedAndKept) {
    const std::string text = "These are somebody's notes, not a database.\n";
    {
        std::ofstream(appFile("notes.rsd")) << text;
    }
    rb::REALSQLDatabase db;
    db.DatabaseFile = file("notes.rsd");
    EXPECT_FALSE(db.Connect());
    EXPECT_EQ(db.ErrorCode(), 26);  // not a database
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
    ASSERT_TRUE(db.CreateDatabaseFile());
    EXPECT_EQ(count(db), 1);
}

TEST_F(Database, BoundValuesArriveUnchanged) {
    auto f = makeDb();
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    ASSERT_TRUE(db.Connect());
    db.SQLExecute("create table x(a)");
    const std::vector<std::string> values = {
        "O'Brien", "'; drop table x; --", "\"double\" and 'single'", "", "back\\slash", "100% _like_",
        "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD", std::string("nul\0inside", 10)};
    for (const auto& v : values) {
        db.SQLExecute("insert into t(v) values(?)", {v});
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    }
    db.Commit();
    for (const auto& v : values) {
        auto rs = db.SQLSelect("select v from t where v = ?", {v});
        ASSERT_TRUE(rs) << db.ErrorMessage();
        ASSERT_EQ(rs->RecordCount(), 1) << v;
        EXPECT_EQ(rs->IdxField(1).StringValue(), v);
    }
    auto rs = db.SQLSelect("select count(*) from sqlite_master where name = 'x'");
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->IdxField(1).IntegerValue(), 1);
}

TEST_F(Database, ErrorsAreReportedPerStatement) {
    auto f = makeDb();
    rb::REALSQLDatabase db;
    db.DatabaseFile = f;
    ASSERT_TRUE(db.Connect());

    EXPECT_FALSE(db.SQLSelect("select * from nosuch"));
    EXPECT_TRUE(db.Error());
    EXPECT_EQ(db.ErrorCode(), 1);
    EXPECT_NE(db.ErrorMessage().find("no such table"), std::string::npos) << db.ErrorMessage();

    db.SQLExecute("insert into t(v) values('ok')");
    EXPECT_FALSE(db.Error());
    EXPECT_EQ(db.ErrorCode(), 0);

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
        auto v = rs->Field("V");
        EXPECT_EQ(v.BooleanValue(), c.boolean) << c.text;
        EXPECT_EQ(v.IntegerValue(), c.integer) << c.text;
        EXPECT_EQ(v.StringValue(), c.text);
        EXPECT_EQ(v.IsNull(), c.stored.isNull());
        rs->MoveNext();
    }
    EXPECT_TRUE(rs->EOF());
    EXPECT_TRUE(rs->IdxField(1).IsNull());  // past the end: a null field, no crash

    auto d = db.SQLSelect("select '2024-06-15 12:34:56', 'no date'");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->IdxField(1).DateValue());
    EXPECT_EQ(d->IdxField(1).DateValue()->SQLDateTime(), "2024-06-15 12:34:56");
    EXPECT_FALSE(d->IdxField(2).DateValue());
    EXPECT_TRUE(d->IdxField(3).IsNull());
}

} // namespace
