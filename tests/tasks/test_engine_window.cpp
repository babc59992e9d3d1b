// The task window as the engine's host and the holder of the program's
// engine: what it shows of a run (the running-task panel, the run log list,
// the notices and log.txt lines the engine reports), its scheduler timer, and
// the task database it opens.
#include "tests/tasks/window_fixture.h"
#include "tests/support/task_store_access.h"

#include <sstream>

namespace taskstest {

using namespace enginetest;
namespace fs = std::filesystem;

class EngineWindowTest : public WindowTest {};

// What the engine reports through the program's one host reaches the
// window: each row as a line of the run log list, a notice the caller waits
// on as a box at once, one it does not wait on as a box once the caller has
// returned, and a diagnostic line in log.txt.
TEST_F(EngineWindowTest, WhatTheEngineReportsReachesTheWindow) {
    auto& w = window();
    backup::EngineHost& host = app->engine_reports();
    ASSERT_EQ(&w.engine().host(), &host) << "the program's engine reports to the application's host";
    rb::Date::SetNowForTesting(1700000000);
    const std::string when = rb::Date().SQLDateTime();
    const int before = w.Log_list.ListCount();
    Log_Module::add_log(&w.engine().host(), "Task: Bob's files queued", 0, -1);
    ASSERT_EQ(w.Log_list.ListCount(), before + 1);
    EXPECT_EQ(w.Log_list.Cell(before, 0), when + "[-1] Task: Bob's files queued");

    host.ShowNotice("at once", true);
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"at once"});
    bool shownBeforeReturn = true;
    rb::Thread run;
    run.RunHandler = [&] {
        host.ShowNotice("later", false);
        shownBeforeReturn = dialogs.shown().size() > 1;
    };
    run.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return run.State() == rb::Thread::NotRunning; }, 20000));
    EXPECT_FALSE(shownBeforeReturn) << "the caller waited on the box";
    ASSERT_TRUE(rbtest::waitFor([&] { return dialogs.shown().size() == 2; }, 20000));
    EXPECT_EQ(dialogs.messages()[1], "later");

    host.Diagnostic("engine: a line for the log file");
    EXPECT_NE(readFile(appDir / "log.txt").find(" engine: a line for the log file"), std::string::npos);
}

TEST_F(EngineWindowTest, PanelDuringTheCopy) {
    const fs::path src = dir("S"), out = dir("out");
    write(src / "big.bin", std::string(8 * 1048576, 'p'));  // single file: 8 blocks with a pause each
    addTask(6, "Panel", src / "big.bin", out);
    queueRun(6);
    auto& w = window();
    rb::Clock::setSpeed(1);
    w.start_queue_thread();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.State_group.Visible(); }));
    EXPECT_EQ(w.hidden_tid.Text(), "6");
    EXPECT_EQ(w.State_task_name.Text(), "Task: Panel");
    EXPECT_TRUE(w.State_task_name.Visible());
    EXPECT_TRUE(w.busy_wheel.Visible());
    // The window stays open while a task runs.
    EXPECT_FALSE(w.TryClose(false));
    EXPECT_TRUE(dialogs.saw("Task in progress! Please close window after task complete!"));
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 20000));
    EXPECT_FALSE(w.State_group.Visible());
    EXPECT_FALSE(w.busy_wheel.Visible());
    EXPECT_EQ(w.hidden_tid.Text(), "0");
    EXPECT_EQ(fs::file_size(out / "big.bin"), 8u * 1048576);
}

TEST_F(EngineWindowTest, TimerTicksQueueTheDueTask) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:02")->unixTime());
    addTask(5, "Ticked", appDir / "src", appDir / "dst");
    exec("insert into schedule(t_id,weekday,start_hour) values(5,3,10)");
    int runs = 0;
    auto& win = window();
    // The queue thread's body is replaced: the test looks at what the ticks write.
    win.Exec_thread.RunHandler = [&] { ++runs; };
    win.check_timer.Enabled(true);
    ASSERT_TRUE(rbtest::waitFor([&] { return runs > 0; }));
    EXPECT_EQ(win.check_timer.Period(), 3000);
    EXPECT_EQ(win.check_timer.Mode(), rb::Timer::ModeMultiple);
    win.check_timer.Enabled(false);
    EXPECT_EQ(messages("where t_id=5"), std::vector<std::string>{"Task: Ticked queued at 2024-06-05 10:00:02"});
}

// Tests hold the window's scheduler timer, so that no tick runs behind their
// backs; the program's window starts it as it opens.
TEST_F(EngineWindowTest, TheTimerRunsFromTheOpenOnlyWhereTheProgramRunsIt) {
    {
        win::main_backup& held = ::main_backup();
        EXPECT_FALSE(held.check_timer.running()) << "held for the test";
        EXPECT_FALSE(held.check_timer.Enabled());
        rbtest::closeAllWindows();
    }
    rbtest::runBackgroundTimers(true);
    win::main_backup& program = ::main_backup();
    EXPECT_TRUE(program.check_timer.running());
    EXPECT_EQ(program.check_timer.Period(), 3000);
    EXPECT_EQ(program.check_timer.Mode(), rb::Timer::ModeMultiple);
    program.check_timer.Enabled(false);
}

TEST_F(EngineWindowTest, StartupLineOnFirstOpenOnly) {
    rb::Date::SetNowForTesting(1700000000);
    // The first Open of the program run writes it; a later Open does not.
    auto& w = window();
    auto rows = logRows("where mesg like 'Pellora startup at %'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mesg, "Pellora startup at " + rb::Date().SQLDateTime());
    EXPECT_EQ(rows[0].t_id, 0);
    EXPECT_EQ(w.Log_list.Cell(0, 0), rb::Date().SQLDateTime() + "[0] Pellora startup at " + rb::Date().SQLDateTime());
    w.Close();
    rbtest::closeAllWindows();
    window();
    EXPECT_EQ(logRows("where mesg like 'Pellora startup at %'").size(), rows.size());
    // The panel starts idle.
    EXPECT_FALSE(main_backup().State_group.Visible());
    EXPECT_FALSE(main_backup().State_task_name.Visible());
}

// A file written before the index existed: opening the task window adds it,
// and leaves every row as it was.
TEST_F(EngineWindowTest, OlderFileGetsTheIndexAtOpen) {
    for (int i = 0; i < 200; ++i)
        exec("insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,0)",
             {i % 2 ? 4 : 5, "2024-01-01 00:00:" + std::to_string(10 + i % 50), "Copy file f" + std::to_string(i)});
    auto hasIndex = [&] {
        return scalar("select count(*) from sqlite_master where type='index' and name='t_log_by_task'") == "1";
    };
    exec("drop index t_log_by_task");
    ASSERT_FALSE(hasIndex());
    const auto before = messages("where t_id in (4, 5)");
    auto& w = window();
    EXPECT_TRUE(hasIndex());
    EXPECT_EQ(messages("where t_id in (4, 5)"), before);
    EXPECT_GE(w.task_list.ListCount(), 0);
    EXPECT_TRUE(dialogs.shown().empty());
}

// Done: a task queued by the scheduler's own ticks and a task run at once
// both go through the queue thread.
TEST_F(EngineWindowTest, ScheduledAndImmediateRunsEndToEnd) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:02")->unixTime());
    const fs::path s1 = dir("Docs"), s2 = dir("Music"), out = dir("NAS");
    write(s1 / "sub" / "letter.odt", "dear");
    write(s2 / "song.ogg", "la");
    addTask(4, "Docs nightly", s1, out);
    addTask(5, "Music now", s2, out);
    exec("insert into schedule(t_id,weekday,start_hour) values(4,3,10)");
    queueRun(5);
    auto& w = window(true);  // the real timer
    ASSERT_TRUE(rbtest::waitFor([&] {
        return scalar("select count(*) from t_log where mesg='Task: Docs nightly stopped'") == "1";
    }, 20000));
    EXPECT_EQ(read(out / "Docs" / "sub" / "letter.odt"), "dear");
    EXPECT_EQ(read(out / "Music" / "song.ogg"), "la");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: Docs nightly queued at 2024-06-05 10:00:02'"), "1");
    EXPECT_EQ(scalar("select count(*) from t_log where t_id=5 and mesg like 'Total 2.00 Bytes transfered, 1 files success%'"), "1");
    EXPECT_EQ(scalar("select count(*) from t_log where t_id=4 and mesg like 'Total 4.00 Bytes transfered, 1 files success%'"), "1");
    w.check_timer.Enabled(false);
}

class EngineLoadDbTest : public WindowTest {
protected:
    void SetUp() override {
        createDatabase = false;
        WindowTest::SetUp();
    }
};

TEST_F(EngineLoadDbTest, MissingFileDeclined) {
    dialogs.answer("Cancel");
    main_backup();
    ASSERT_GE(dialogs.shown().size(), 2u);
    auto& q = dialogs.shown()[0];
    EXPECT_EQ(q.kind, "MessageDialog");
    EXPECT_EQ(q.icon, 1);
    EXPECT_EQ(q.message, "DB file [malvor_backup.db] not found!");
    EXPECT_EQ(q.explanation, "Do you want to create an new one?");
    EXPECT_EQ(q.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(dialogs.shown()[1].message, "DB file [malvor_backup.db] not found!");
    EXPECT_FALSE(fs::exists(appFile(kTaskDatabaseName)));
}

TEST_F(EngineLoadDbTest, MissingFileCreated) {
    dialogs.answer("OK");
    main_backup();
    EXPECT_TRUE(dialogs.saw("DB file create successed!"));
    ASSERT_TRUE(rbtest::storeDb(App().tasks()));
    for (auto t : {"schedule", "t_log", "task", "task_queue", "Config", "Language"})
        EXPECT_EQ(scalar("select count(*) from sqlite_master where type='table' and name=?", {std::string(t)}), "1") << t;
    EXPECT_EQ(scalar("select count(*) from pragma_table_info('task') where name in "
                     "('QB','Last_queue_time','Last_backup_instant')"),
              "3");
}

TEST_F(EngineLoadDbTest, UnreadableFileIsNeverReplaced) {
    write(appFile(kTaskDatabaseName), "this is not a database, but it is someone's file");
    main_backup();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, "MsgBox");
    EXPECT_EQ(dialogs.shown()[0].message.rfind("DB file [malvor_backup.db] cannot be opened!\nError: ", 0), 0u);
    EXPECT_EQ(read(appFile(kTaskDatabaseName)), "this is not a database, but it is someone's file");
}

// Without its database the task window's scheduler would only bring a
// message at every tick once the quit question was answered with Back.
TEST_F(EngineLoadDbTest, AFileThatDoesNotOpenStopsTheScheduler) {
    write(appFile(kTaskDatabaseName), "this is not a database, but it is someone's file");
    rbtest::runBackgroundTimers(true);
    win::main_backup& w = main_backup();
    EXPECT_FALSE(w.check_timer.Enabled());
}

TEST_F(EngineLoadDbTest, OldDatabaseWithoutTheAddedColumns) {
    {
        rb::REALSQLDatabase old;
        old.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        ASSERT_TRUE(old.CreateDatabaseFile());
        for (auto& s : TaskTableStatements()) {
            std::string sql = s;
            auto p = sql.find(", QB boolean");
            if (p != std::string::npos) sql.erase(p, std::string(", QB boolean").size());
            old.SQLExecute(sql);
            old.Commit();
        }
    }
    EXPECT_EQ(scalar("select count(*) from pragma_table_info('task') where name='QB'"), "0");
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    exec("insert into task(t_id,t_name,t_src,t_dst,incr,last_backup_time) values(4,'Old',?,?,'False',NULL)",
         {src.string(), out.string()});
    exec("insert into schedule(t_id,weekday,start_hour) values(4,3,10)");
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:02")->unixTime());
    auto& w = window();
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_EQ(scalar("select count(*) from pragma_table_info('task') where name in "
                     "('QB','Last_queue_time','Last_backup_instant')"),
              "3");
    w.check_task_to_queue();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning &&
                                             scalar("select count(*) from task_queue") == "0"; }, 20000));
    EXPECT_EQ(read(out / "S" / "f"), "f");
    EXPECT_EQ(scalar("select Last_state from task where t_id=4"), "Success");
}

}  // namespace taskstest
