// The scheduler tick: the due rule, the queue row, the stamp and the start rule.
#include "engine/scheduler.h"
#include "engine_fixture.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace enginetest {

namespace {

// Runs a test body in a given time zone.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

std::time_t localTime(const std::string& sql) {
    auto d = rb::Date::FromSQL(sql);
    EXPECT_TRUE(d.has_value()) << sql;
    return d ? d->unixTime() : 0;
}

}  // namespace

class EngineSchedulerTest : public EngineTest {
protected:
    int runs = 0;
    backup::Engine& e() {
        auto& engine = program();
        // The queue thread's body is replaced: these tests look at what the
        // tick writes and at the start rule only.
        queueThread.RunHandler = [this] { ++runs; };
        return engine;
    }
    void resetTables() {
        exec("delete from schedule");
        exec("delete from task");
        exec("delete from task_queue");
        exec("delete from t_log");
    }
    void tickAt(std::time_t t) {
        rb::Date::SetNowForTesting(t);
        e().Tick(sharedDb());
        ASSERT_TRUE(queueEnded());
    }
};

TEST_F(EngineSchedulerTest, DueRuleTable) {
    ZoneGuard zone("America/New_York");
    struct Case {
        const char* what;
        const char* schedule;  // values(t_id, monthday, weekday, start_hour, enabled) rows
        const char* stamp;     // Last_queue_time: nullptr = NULL
        const char* queued;    // a waiting row's mode, nullptr = none
        const char* now;
        bool due;
    } cases[] = {
        {"daily, never stamped", "daily 10", nullptr, nullptr, "2024-06-05 10:00:02", true},
        {"daily, empty stamp", "daily 10", "", nullptr, "2024-06-05 10:00:02", true},
        {"daily, other hour", "daily 10", nullptr, nullptr, "2024-06-05 11:00:02", false},
        {"run by hand at 09:59:30", "daily 10", "2024-06-05 09:59:30", nullptr, "2024-06-05 10:00:02", true},
        {"stamped earlier this hour", "daily 10", "2024-06-05 10:00:01", nullptr, "2024-06-05 10:59:59", false},
        {"stamped yesterday at a later minute", "daily 10", "2024-06-04 10:30:00", nullptr, "2024-06-05 10:05:00", true},
        {"waiting RUN row", "daily 10", nullptr, "RUN", "2024-06-05 10:00:02", false},
        {"waiting row of another mode", "daily 10", nullptr, "HOLD", "2024-06-05 10:00:02", false},
        {"weekly Sunday on a Sunday", "weekly 0 10", nullptr, nullptr, "2024-06-09 10:00:02", true},
        {"weekly Sunday on a Wednesday", "weekly 0 10", nullptr, nullptr, "2024-06-05 10:00:02", false},
        {"monthly 1st on the 1st", "monthly 0 10", nullptr, nullptr, "2024-06-01 10:00:02", true},
        {"monthly 1st on the 2nd", "monthly 0 10", nullptr, nullptr, "2024-06-02 10:00:02", false},
        {"monthly 31st in a 30-day month", "monthly 30 10", nullptr, nullptr, "2024-06-30 10:00:02", false},
        {"monthly 31st on the 31st", "monthly 30 10", nullptr, nullptr, "2024-07-31 10:00:02", true},
        {"monthly row on a weekday match", "monthly 5 10", nullptr, nullptr, "2024-06-05 10:00:02", false},
        {"enabled False is not looked at", "weekly-disabled 3 10", nullptr, nullptr, "2024-06-05 10:00:02", true},
        // Daylight saving in New York: clocks go back at 02:00 on 2024-11-03,
        // so 01:xx comes twice; the wall-clock hour is queued once.
        {"repeated hour, stamped in its first pass", "daily 1", "2024-11-03 01:10:00", nullptr, "", false},
        // Clocks go forward at 02:00 on 2024-03-10: hour 2 does not exist.
        {"hour skipped by the change", "daily 2", nullptr, nullptr, "2024-03-10 03:00:02", false},
        {"first hour after the change", "daily 3", "2024-03-10 01:59:00", nullptr, "2024-03-10 03:00:02", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetTables();
        runs = 0;
        addTask(5, "Nightly", appDir / "src", appDir / "dst");
        if (c.stamp) exec("update task set Last_queue_time=? where t_id=5", {std::string(c.stamp)});
        std::string kind = c.schedule;
        int a = 0, b = 0;
        if (std::sscanf(kind.c_str(), "daily %d", &a) == 1) {
            for (int wd = 0; wd < 7; ++wd)
                exec("insert into schedule(t_id,weekday,start_hour) values(5,?,?)", {wd, a});
        } else if (std::sscanf(kind.c_str(), "weekly-disabled %d %d", &a, &b) == 2) {
            exec("insert into schedule(t_id,weekday,start_hour,enabled) values(5,?,?,'False')", {a, b});
        } else if (std::sscanf(kind.c_str(), "weekly %d %d", &a, &b) == 2) {
            exec("insert into schedule(t_id,weekday,start_hour) values(5,?,?)", {a, b});
        } else if (std::sscanf(kind.c_str(), "monthly %d %d", &a, &b) == 2) {
            exec("insert into schedule(t_id,monthday,start_hour) values(5,?,?)", {a, b});
        }
        if (c.queued) exec("insert into task_queue(t_id,queue_time,mode) values(5,'2024-01-01 00:00:00',?)", {std::string(c.queued)});
        // 01:20 EST on the day the clocks go back: after 01:10 EDT in real time.
        std::time_t now = *c.now ? localTime(c.now) : std::time_t(1730614800);
        tickAt(now);
        const std::string tick = rb::Date().SQLDateTime();
        const std::string rows = scalar("select count(*) from task_queue where t_id=5 and queue_time=? and mode='RUN'", {tick});
        auto lines = messages("where t_id=5");
        if (c.due) {
            EXPECT_EQ(rows, "1");
            EXPECT_EQ(scalar("select Last_queue_time from task where t_id=5"), tick);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Task: Nightly queued at " + tick);
            EXPECT_GE(runs, 1);
        } else {
            EXPECT_EQ(rows, "0");
            EXPECT_TRUE(lines.empty());
        }
        // The incremental since time is not the scheduler's.
        EXPECT_EQ(scalar("select Last_backup_time from task where t_id=5"), "<null>");
    }
}

TEST_F(EngineSchedulerTest, QueuedOncePerHourAcrossTicks) {
    addTask(4, "Daily", appDir / "src", appDir / "dst");
    for (int wd = 0; wd < 7; ++wd) exec("insert into schedule(t_id,weekday,start_hour) values(4,?,10)", {wd});
    tickAt(localTime("2024-06-05 10:00:01"));
    exec("delete from task_queue");  // the run has ended
    tickAt(localTime("2024-06-05 10:20:00"));
    tickAt(localTime("2024-06-05 10:59:59"));
    EXPECT_EQ(messages("where t_id=4").size(), 1u);
    tickAt(localTime("2024-06-06 10:00:01"));
    EXPECT_EQ(messages("where t_id=4").size(), 2u);
}

// A write of the tick that the database refuses (the queue row, or the stamp
// after it) is shown and rolled back: the task is not taken for queued, so a
// later tick of the same hour queues it; the other tasks queue all the same.
TEST_F(EngineSchedulerTest, ARefusedWriteIsRolledBackAndQueuedByALaterTickOfTheHour) {
    struct Case {
        const char* what;
        const char* trigger;
        const char* error;
    } cases[] = {
        {"the stamp", "create trigger refuse before update on task when new.t_id=5 "
                      "begin select raise(fail, 'stamp refused'); end",
         "stamp refused"},
        {"the queue row", "create trigger refuse before insert on task_queue when new.t_id=5 "
                          "begin select raise(fail, 'queue row refused'); end",
         "queue row refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetTables();
        addTask(5, "Broken", appDir / "src", appDir / "dst");
        addTask(6, "Fine", appDir / "src", appDir / "dst");
        exec("insert into schedule(t_id,weekday,start_hour) values(5,3,10)");
        exec("insert into schedule(t_id,weekday,start_hour) values(6,3,10)");
        exec(c.trigger);
        tickAt(localTime("2024-06-05 10:00:02"));
        EXPECT_TRUE(noticed(c.error));
        EXPECT_EQ(scalar("select count(*) from task_queue where t_id=5"), "0");  // its insert is not kept either
        EXPECT_EQ(scalar("select Last_queue_time from task where t_id=5"), "<null>");
        EXPECT_TRUE(messages("where t_id=5").empty());
        EXPECT_EQ(scalar("select count(*) from task_queue where t_id=6"), "1");
        EXPECT_EQ(messages("where t_id=6").size(), 1u);
        // Nothing is left pending on the shared connection.
        exec("insert into Config(d_key,d_val) values('probe','1')");
        exec("delete from Config where d_key='probe'");

        // The database takes it again: the next tick of the hour queues it.
        exec("drop trigger refuse");
        tickAt(localTime("2024-06-05 10:05:00"));
        EXPECT_EQ(scalar("select count(*) from task_queue where t_id=5"), "1");
        EXPECT_EQ(messages("where t_id=5").size(), 1u);
    }
}

TEST_F(EngineSchedulerTest, TwoMatchingRowsQueueOnce) {
    addTask(5, "Twice", appDir / "src", appDir / "dst");
    exec("insert into schedule(t_id,weekday,start_hour) values(5,3,10)");
    exec("insert into schedule(t_id,monthday,start_hour) values(5,4,10)");
    tickAt(localTime("2024-06-05 10:00:02"));
    EXPECT_EQ(scalar("select count(*) from task_queue where t_id=5"), "1");
}

TEST_F(EngineSchedulerTest, WaitingRowsStartTheIdleThread) {
    exec("insert into task_queue(t_id,queue_time,mode) values(9,?,'RUN')", {std::string(kPriorityQueueTime)});
    tickAt(localTime("2024-06-05 10:00:02"));
    EXPECT_EQ(runs, 1);
    // A busy thread is left alone.
    auto& engine = e();
    queueThread.RunHandler = [&] { rb::SleepCurrent(200); };
    engine.StartQueue();
    EXPECT_NO_THROW(engine.Tick(sharedDb()));
    EXPECT_NO_THROW(engine.StartQueue());
    queueThread.Kill();
}

TEST_F(EngineSchedulerTest, NoConnection) {
    auto& engine = e();
    engine.Tick(nullptr);
    auto rows = logRows("where mesg='DB is null'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].err, -1);
    EXPECT_EQ(rows[0].t_id, 0);
}

// A schedule table that cannot be read makes every tick's select fail: the
// failure is reported once (a message box and a log.txt line), not ignored
// and not repeated at every tick; runs already queued still start; a tick
// that reads the table again ends the report, and a new failure is
// reported again.
TEST_F(EngineSchedulerTest, ABrokenScheduleTableIsReportedOnce) {
    exec("drop table schedule");
    exec("create table schedule(t_id integer, hour integer)");  // damaged: columns lost
    exec("insert into task_queue(t_id,queue_time,mode) values(4,'2000-01-01 00:00:00','RUN')");
    auto& engine = e();
    for (int i = 0; i < 5; ++i) {
        engine.Tick(sharedDb());
        ASSERT_TRUE(queueEnded());
    }
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_NE(host.notices[0].find("no such column"), std::string::npos) << host.notices[0];
    EXPECT_EQ(runs, 5);  // the waiting row is started by every tick
    auto logLines = [&] {
        std::vector<std::string> v;
        std::istringstream in(diagnostics());
        for (std::string l; std::getline(in, l);)
            if (l.find("scheduler: the schedule cannot be read: ") != std::string::npos) v.push_back(l);
        return v;
    };
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_NE(logLines()[0].find(host.notices[0]), std::string::npos) << logLines()[0];

    // Mended, then broken again: reported anew.
    exec("drop table schedule");
    exec("create table schedule(t_id integer, monthday integer, weekday integer, start_hour integer, enabled boolean)");
    engine.Tick(sharedDb());
    EXPECT_EQ(host.notices.size(), 1u);
    exec("drop table schedule");
    engine.Tick(sharedDb());
    EXPECT_EQ(host.notices.size(), 2u);
    EXPECT_EQ(logLines().size(), 2u);
}

}  // namespace enginetest
