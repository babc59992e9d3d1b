// The run log's index by task: every statement that names one task reads
// that task's rows through it; an older file gets it when it is opened (see
// the task window's tests), unless it cannot be written.
#include "engine_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace enginetest {

class LogIndexTest : public EngineTest {
protected:
    // Rows of two tasks, so that the planner has a table worth an index.
    void fillLog() {
        for (int i = 0; i < 200; ++i) {
            db().SQLExecute("insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,0)",
                            {i % 2 ? 4 : 5, "2024-01-01 00:00:" + std::to_string(10 + i % 50),
                             "Copy file f" + std::to_string(i)});
            ASSERT_FALSE(db().Error()) << db().ErrorMessage();
        }
        db().Commit();
    }
    // The lines of EXPLAIN QUERY PLAN for one statement, task 4 bound.
    std::vector<std::string> plan(const std::string& sql, const rb::SqlParams& values = {4}) {
        std::vector<std::string> v;
        auto rs = db().SQLSelect("explain query plan " + sql, values);
        EXPECT_TRUE(rs) << sql << ": " << db().ErrorMessage();
        for (; rs && !rs->EOF(); rs->MoveNext()) v.push_back(rs->Field("detail").StringValue());
        return v;
    }
    std::string joined(const std::vector<std::string>& lines) {
        std::string s;
        for (const auto& l : lines) s += l + "; ";
        return s;
    }
    bool hasIndex() { return scalar("select count(*) from sqlite_master where type='index' and name='t_log_by_task'") == "1"; }
};

// What the task list, the details pane, Delete and Clear Log run: each one
// looks the task up in the index, and the listing takes its order from it.
TEST_F(LogIndexTest, EveryQueryByTaskSearchesTheIndex) {
    fillLog();
    for (const char* sql : {kTaskHasLogQuery, kTaskLogListQuery, kTaskLogDeleteStatement}) {
        const auto lines = plan(sql);
        const std::string all = joined(lines);
        ASSERT_FALSE(lines.empty()) << sql;
        for (const auto& l : lines) EXPECT_EQ(l.rfind("SCAN", 0), std::string::npos) << sql << " -> " << all;
        EXPECT_NE(all.find("INDEX t_log_by_task (t_id=?)"), std::string::npos) << sql << " -> " << all;
        EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << sql << " -> " << all;
    }
}

// The details pane's count and its windows of rows: each one searches the
// index for the task and takes its order from it, from either end or next
// to a row already read.
TEST_F(LogIndexTest, TheDetailsPanesWindowsSearchTheIndex) {
    fillLog();
    for (const char* sql : {kTaskLogCountQuery, kTaskLogPageQuery, kTaskLogPageFromEndQuery, kTaskLogPageAfterQuery,
                            kTaskLogPageBeforeQuery}) {
        // Task 4, last rowid, rows, rows skipped, the row read before: as many as it takes.
        rb::SqlParams values{4, 1000, 10, 0, 3};
        values.resize(static_cast<std::size_t>(std::count(sql, sql + std::strlen(sql), '?')));
        const auto lines = plan(sql, values);
        const std::string all = joined(lines);
        ASSERT_FALSE(lines.empty()) << sql;
        for (const auto& l : lines) EXPECT_EQ(l.rfind("SCAN", 0), std::string::npos) << sql << " -> " << all;
        EXPECT_NE(all.find("INDEX t_log_by_task (t_id=?"), std::string::npos) << sql << " -> " << all;
        EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << sql << " -> " << all;
    }
    EXPECT_NE(joined(plan(kTaskLogCountQuery, {4, 1000})).find("COVERING INDEX"), std::string::npos);
    for (const char* sql : {kTaskLogSnapshotQuery, kTaskLogQuickCountQuery}) {
        const std::string all = joined(plan(sql, {4}));
        EXPECT_NE(all.find("COVERING INDEX t_log_by_task (t_id=?)"), std::string::npos) << all;
        EXPECT_EQ(all.find("SCAN t_log"), std::string::npos) << all;
    }
    EXPECT_NE(joined(plan(kTaskLogPageAfterQuery, {4, 1000, 10, 0, 3})).find("log_time>?"), std::string::npos);
    EXPECT_NE(joined(plan(kTaskLogPageBeforeQuery, {4, 1000, 10, 0, 3})).find("log_time<?"), std::string::npos);
}

// A file the connection cannot write keeps its rows readable without the
// index; nothing stays pending on the connection.
TEST_F(LogIndexTest, FileThatCannotBeWrittenGoesOnWithoutTheIndex) {
    exec("drop index t_log_by_task");
    rb::REALSQLDatabase ro;
    ro.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
    ASSERT_TRUE(ro.Connect());
    ASSERT_EQ(sqlite3_exec(ro.handle(), "pragma query_only=1", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(EnsureTaskIndexes(ro));
    EXPECT_FALSE(hasIndex());
    EXPECT_TRUE(sqlite3_get_autocommit(ro.handle()));
    auto rs = ro.SQLSelect(kTaskHasLogQuery, {4});
    EXPECT_TRUE(rs && rs->EOF());
}

// A file without a log table (refused later by the program's own check) is
// not given one.
TEST_F(LogIndexTest, NoLogTableNoIndex) {
    exec("drop table t_log");
    EXPECT_TRUE(EnsureTaskIndexes(db()));
    EXPECT_EQ(scalar("select count(*) from sqlite_master where tbl_name='t_log'"), "0");
}

}  // namespace enginetest
