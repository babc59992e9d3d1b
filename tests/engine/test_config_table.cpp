/*
 * Tests for the Config key and value helpers on a fresh settings.db made in SetUp. GetConfig
 * stores and returns the default for an absent key, and the stored value wins on later calls.
 * UpdateConfig adds or sets a row with quotes and SQL text kept as given. A refused write is
 * rolled back and shown in one dialog, leaving no lock behind. With duplicate keys the last row is
 * read, and a select that fails for any other cause returns "NIL".
 */
#include "engine/config_table.h"
#include "rbframework/database.h"
#include "rbframework/folderitem.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

namespace {

class ConfigTableTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        db.DatabaseFile = rb::GetFolderItem(appFile("settings.db"));
        ASSERT_TRUE(db.CreateDatabaseFile());
    }
    // Every d_val row stored for the key, in the order the select returns them, so a test can tell
    // a single row from duplicates or none.
    std::vector<std::string> values(const std::string& key) {
        std::vector<std::string> out;
        auto rs = db.SQLSelect("select d_val from Config where d_key=?", {key});
        for (; rs && !rs->EOF(); rs->MoveNext()) out.push_back(rs->IdxField(1).StringValue());
        return out;
    }
    rb::REALSQLDatabase db;
};

TEST_F(ConfigTableTest, MissingTableIsMadeAndAMissingKeyTakesItsDefault) {
    EXPECT_EQ(backup::GetConfig(db, "min_window", "FALSE"), "FALSE");
    EXPECT_EQ(values("min_window"), std::vector<std::string>{"FALSE"});
    EXPECT_EQ(backup::GetConfig(db, "min_window", "TRUE"), "FALSE");  // stored value wins
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(ConfigTableTest, UpdateAddsThenSetsAndTextsStayAsGiven) {
    backup::UpdateConfig(db, "min_window", "TRUE");
    EXPECT_EQ(values("min_window"), std::vector<std::string>{"TRUE"});
    // Quotes and SQL in keys and values are stored as given.
    backup::UpdateConfig(db, "it's", "x'); drop table Config; --");
    EXPECT_EQ(backup::GetConfig(db, "it's", ""), "x'); drop table Config; --");
    backup::UpdateConfig(db, "min_window", "FALSE");
    EXPECT_EQ(backup::GetConfig(db, "min_window", "TRUE"), "FALSE");
    // The last row of a key wins when old files hold several.
    db.SQLExecute("insert into Config(d_key,d_val) values('dup','a'),('dup','b')");
    db.Commit();
    EXPECT_EQ(backup::GetConfig(db, "dup", "z"), "b");
}

TEST_F(ConfigTableTest, AFailingWriteIsRolledBackAndShown) {
    backup::GetConfig(db, "k", "v");
    // The trigger aborts any update of Config with the text "refused", so the UpdateConfig below
    // fails after GetConfig has stored "v".
    db.SQLExecute("create trigger no_update before update on Config begin select raise(abort, 'refused'); end");
    db.Commit();
    backup::UpdateConfig(db, "k", "w");
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_NE(dialogs.shown()[0].message.find("refused"), std::string::npos);
    EXPECT_EQ(values("k"), std::vector<std::string>{"v"});
    // Nothing stays pending: a second connection can write.
    rb::REALSQLDatabase other;
    other.DatabaseFile = rb::GetFolderItem(appFile("settings.db"));
    ASSERT_TRUE(other.Connect());
    other.SQLExecute("insert into Config(d_key,d_val) values('x','y')");
    EXPECT_FALSE(other.Error()) << other.ErrorMessage();
    other.Commit();
}

TEST_F(ConfigTableTest, ASelectThatFailsOtherwiseGivesNil) {
    // The table exists but has no d_val column, so the select fails instead of finding no row.
    db.SQLExecute("create table Config(d_key string)");  // no d_val column
    db.Commit();
    EXPECT_EQ(backup::GetConfig(db, "k", "v"), "NIL");
}

} // namespace
