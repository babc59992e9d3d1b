// The task window inside the whole program, started in-process on a seeded
// database. The program broadcasts at start-up, so this test program moves
// into a network namespace of its own before main (as root); the scenario is
// skipped when it cannot.
#include "windows/devices/browse_window.h"
#include "tests/support/task_store_access.h"
#include "rbframework/application.h"
#include "tests/tasks/tasks_fixture.h"
#include "tests/support/netisolation.h"
#include "tests/support/textfit.h"

#include <sqlite3.h>

namespace taskstest {
namespace {

// Kept at namespace scope so the scenario can read isolated and problem; its arguments go to the
// helper as they stand.
const rbtest::NetIsolation g_net = rbtest::isolateNetwork("pt11", "10.213.11.1/24");

class TaskScenarioTest : public TaskWindowTest {};

TEST_F(TaskScenarioTest, SeededDatabaseThroughTheProgram) {
    // Skipping instead of failing keeps the rest of the suite usable when the test program lacks
    // root.
    if (!g_net.isolated) GTEST_SKIP() << "no network namespace: " << g_net.problem;
    std::vector<std::string> args = {"pellora"};
    // argv points into args, so args must outlive the call; the program sees only its name and no
    // options.
    std::vector<char*> argv = {args[0].data()};
    rb::SetCommandLine(1, argv.data());

    const fs::path src = dir("photos"), big = dir("big"), out = dir("out");
    // A nested source tree for the copy, and one 32 MiB image so the later run lasts long enough
    // to be stopped mid-copy.
    write(src / "a.jpg", std::string(300000, 'a'));
    write(src / "deep" / "b.txt", "bee");
    write(big / "disk.img", std::string(32 * 1048576, 'd'));
    // No schedule is due in this hour: the scheduler stays out of the way.
    const int hour = (std::stoi(rb::Date().SQLDateTime().substr(11, 2)) + 12) % 24;
    // Tasks 1 to 3 are stored with QB 'True'; the list checked below leaves them out.
    for (int id = 1; id <= 3; ++id)
        exec("insert into task(t_id,t_name,t_src,t_dst,incr,QB) values(?,?,?,?,'False','True')",
             {id, "Quick " + std::to_string(id), src.string(), out.string()});
    addTask(4, "Photos", src, out);
    addTask(5, "Disk", big / "disk.img", out);
    addTask(6, "Letters", dir("letters"), out);
    addTask(7, "Archive", dir("archive"), out);
    // A schedule on every weekday 0 to 6 in the same hour, which the window shows as Daily.
    for (int d = 0; d < 7; ++d)
        exec("insert into schedule(t_id,monthday,weekday,start_hour) values(4,NULL,?,?)", {d, hour});
    // Weekday 1 is shown as Monday, and monthday 14 in the next row as 15 in the expected text.
    exec("insert into schedule(t_id,monthday,weekday,start_hour) values(5,NULL,1,?)", {hour});
    exec("insert into schedule(t_id,monthday,weekday,start_hour) values(6,14,NULL,?)", {hour});
    logRow(4, "2024-01-01 09:00:00", "Photos ran");
    logRow(6, "2024-01-02 09:00:00", "Letters ran");

    // The program starts with its task window hidden until go_to_window brings it forward.
    app->Event_Open();
    auto* tasks = main_backup_if_open();
    ASSERT_NE(tasks, nullptr);
    auto& w = *tasks;
    EXPECT_FALSE(w.Visible());
    app->go_to_window(&w);
    ASSERT_TRUE(w.Visible());
    // With the timer off, no scheduler tick queues a task while the scenario checks the window.
    w.check_timer.Enabled(false);

    EXPECT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Archive", "Disk", "Letters", "Photos"}));
    // select_hour formats the hour as the info pane does, so the expected strings hold for any
    // current hour.
    const std::string h = w.select_hour(std::to_string(hour));
    const std::vector<std::string> schedules = {"None", "Weekly   /   Monday   /   " + h,
                                                "Monthly   /   15   /   " + h, "Daily   /   " + h};
    bool swallow = false;
    // Rows follow the list sorted by name: Archive has no schedule, Disk weekly, Letters monthly,
    // Photos daily; the last click leaves Photos selected, so its one log row is shown.
    for (int r = 0; r < 4; ++r) {
        w.task_list.userClicked(r, 0, 5, 5, swallow);
        EXPECT_EQ(infoValue(w, 3), schedules[static_cast<std::size_t>(r)]) << r;
    }
    EXPECT_EQ(column(w.log_histry, 1), std::vector<std::string>{"Photos ran"});
    QImage shot = rbtest::grab(w, "task_window_program");
    EXPECT_TRUE(rbtest::captionsInside(w, shot));

    // Run while idle: one priority row, its line, and the whole copy.
    w.Run_BTN.Push();
    EXPECT_EQ(scalar("select group_concat(t_id||'|'||queue_time||'|'||mode) from task_queue"),
              "4|2000-01-01 00:00:00|RUN");
    EXPECT_EQ(count("select count(*) from t_log where t_id=4 and mesg like 'Task: Photos priority queued at ____-__-__ __:__:__'"), 1);
    // The copy is compared only after the queue thread has ended; each task copies into a folder
    // of its own under out.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 30000));
    EXPECT_EQ(read(out / "photos" / "a.jpg"), std::string(300000, 'a'));
    EXPECT_EQ(read(out / "photos" / "deep" / "b.txt"), "bee");

    // Stop during a large copy.
    w.MainTab.Value(0);
    w.task_list.userClicked(1, 0, 5, 5, swallow);
    ASSERT_EQ(w.Current_task_id, 5);
    rb::Clock::setSpeed(1);
    w.Run_BTN.Push();
    // Stop is pushed only once progress shows the copy has begun.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.File_progress.Value() > 0; }, 20000));
    w.Stop_now_BTN.Push();
    // Stopping logs one termination row with err_code -1, leaves no RUN row, no partial disk.img
    // and no file whose name contains "pellora-".
    EXPECT_EQ(count("select count(*) from t_log where t_id=5 and err_code=-1 and mesg like 'Task: Disk terminated by use at %'"), 1);
    EXPECT_EQ(count("select count(*) from task_queue where mode='RUN'"), 0);
    EXPECT_FALSE(fs::exists(out / "disk.img"));
    for (auto& f : listTree(out)) EXPECT_EQ(f.find("pellora-"), std::string::npos) << f;

    // Delete, confirmed.
    w.MainTab.Value(0);
    w.task_list.userClicked(3, 0, 5, 5, swallow);
    ASSERT_EQ(w.Current_task_id, 4);
    w.Del_BTN.Push();
    // Delete runs on the store's worker, so the tables are checked only after it has ended.
    ASSERT_TRUE(enginetest::deletionsEnded());
    for (const char* table : {"task", "schedule", "t_log", "task_queue"})
        EXPECT_EQ(count(std::string("select count(*) from ") + table + " where t_id=4"), 0) << table;
    EXPECT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Archive", "Disk", "Letters"}));
    // Autocommit on means the deletion left no transaction open.
    EXPECT_TRUE(sqlite3_get_autocommit(rbtest::storeDb(App().tasks())->handle()));
    EXPECT_FALSE(w.Visible() && dialogs.saw("database is locked"));
}

}  // namespace
}  // namespace taskstest
