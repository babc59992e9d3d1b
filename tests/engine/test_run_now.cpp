// What a window asks of the engine for the user: a run now (its queue row
// stored with the caller's own statements, then its "priority queued" row)
// and Stop's refusal by the database.
#include "engine_fixture.h"

#include <sqlite3.h>

namespace enginetest {
namespace {

class EngineRunNowTest : public EngineTest {
protected:
    bool nothingPending() { return sqlite3_get_autocommit(sharedDb()->handle()) != 0; }
};

TEST_F(EngineRunNowTest, TheQueueRowIsStoredWithTheCallersStatementsThenLogged) {
    auto& e = program();
    rb::REALSQLDatabase& db = *sharedDb();
    // The caller's own statement, in the same transaction.
    db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,incr,QB) values(9,'Bob''s run','/s','/d','False','False')");
    ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    std::string error = "untouched";
    ASSERT_TRUE(e.QueueRunNow(db, 9, "Bob's run", "2024-06-05 10:00:05", &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(nothingPending());
    // Another connection sees both, committed together.
    EXPECT_EQ(scalar("select t_name from task where t_id=9"), "Bob's run");
    EXPECT_EQ(scalar("select queue_time||' '||mode from task_queue where t_id=9"), std::string(kPriorityQueueTime) + " RUN");
    auto rows = logRows("where t_id=9");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mesg, "Task: Bob's run priority queued at 2024-06-05 10:00:05");
    EXPECT_EQ(rows[0].err, 0);
    ASSERT_FALSE(host.rows.empty());
    EXPECT_NE(host.rows.back().find("[9] Task: Bob's run priority queued at 2024-06-05 10:00:05"), std::string::npos);
    // The queue is the caller's to start: nothing runs yet.
    EXPECT_EQ(queueThread.State(), rb::Thread::NotRunning);
    EXPECT_TRUE(host.panel.empty());
}

TEST_F(EngineRunNowTest, ARefusedQueueRowRollsEverythingBackAndLogsNothing) {
    exec("create trigger no_runs before insert on task_queue begin select raise(abort, 'queue refused'); end");
    auto& e = program();
    rb::REALSQLDatabase& db = *sharedDb();
    db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,incr,QB) values(9,'Lost','/s','/d','False','False')");
    ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    std::string error;
    EXPECT_FALSE(e.QueueRunNow(db, 9, "Lost", "2024-06-05 10:00:05", &error));
    EXPECT_NE(error.find("queue refused"), std::string::npos) << error;
    EXPECT_TRUE(nothingPending());
    EXPECT_EQ(scalar("select count(*) from task"), "0");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_TRUE(logRows().empty());
    // The caller shows the message: the engine did not.
    EXPECT_TRUE(host.notices.empty());
}

// Stop removes the waiting runs; a database that refuses the removal leaves
// nothing pending, and its text is shown (the caller waiting on it).
TEST_F(EngineRunNowTest, StopsRemovalRefusedIsRolledBackAndShown) {
    addTask(4, "Waits", dir("S"), dir("out"));
    queueRun(4);
    exec("create trigger keep before delete on task_queue begin select raise(abort, 'queue kept'); end");
    auto& e = program();
    e.Stop("Task: Waits", 4, sharedDb());
    EXPECT_TRUE(nothingPending());
    EXPECT_EQ(scalar("select count(*) from task_queue"), "1");
    EXPECT_EQ(host.notices, std::vector<std::string>{"queue kept"});
    EXPECT_EQ(host.noticeWaits, std::vector<bool>{true});
    EXPECT_EQ(host.panel, std::vector<std::string>{"ends"});
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].t_id, 4);
    EXPECT_EQ(rows[0].mesg.rfind("Task: Waits terminated by use at ", 0), 0u) << rows[0].mesg;
}

}  // namespace
}  // namespace enginetest
