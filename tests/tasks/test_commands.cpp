// Run, Delete, Clear Log and Stop of the task window.
#include "tests/tasks/tasks_fixture.h"
#include "tests/support/task_store_access.h"

#include <sqlite3.h>

namespace taskstest {
namespace {

// Adds three helpers to the task-window fixture. nothingPending reads SQLite's autocommit flag on
// the store's connection, which is nonzero only when no transaction is open. select clicks a row
// of the task list. sawLocked looks for "locked" in the dialog messages, where SQLite's "database
// is locked" text would show up.
class TaskCommandTest : public TaskWindowTest {
protected:
    // Nothing of the window's connection is left pending.
    bool nothingPending() { return sqlite3_get_autocommit(rbtest::storeDb(App().tasks())->handle()) != 0; }
    // Clicks column 0 at point (5,5) inside the row's cell; the swallow flag the click handler may
    // set is thrown away.
    void select(win::main_backup& w, int row) {
        bool swallow = false;
        w.task_list.userClicked(row, 0, 5, 5, swallow);
    }
    bool sawLocked() {
        for (auto& m : dialogs.messages())
            if (m.find("locked") != std::string::npos) return true;
        return false;
    }
};

// The window opens on an empty store, so no task is selected; Run is forced on to reach its
// no-task branch. Only rows with t_id 0, the program's own rows, may exist afterwards.
TEST_F(TaskCommandTest, RunWithoutASelectedTaskOnlyDisablesItself) {
    auto& w = window();
    w.Run_BTN.Enabled(true);
    w.Run_BTN.Push();
    EXPECT_FALSE(w.Run_BTN.Enabled());
    EXPECT_EQ(count("select count(*) from task_queue"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id<>0"), 0);
    EXPECT_TRUE(dialogs.shown().empty());
}

// Task 4's name holds an apostrophe, so the log message checks that the name reaches the SQL and
// the log text intact.
TEST_F(TaskCommandTest, RunWhileIdleQueuesLogsShowsTheLogAndCopies) {
    const fs::path src = dir("src"), out = dir("out");
    write(src / "a.txt", "alpha");
    // A 70000-byte file in a subfolder checks that the nested tree is copied under out/src.
    write(src / "sub" / "b.txt", std::string(70000, 'b'));
    addTask(4, "It's mine", src, out);
    // Fixes the clock so the log message can be compared exactly.
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    auto& w = window();
    ASSERT_EQ(w.Current_task_id, 4);
    w.Run_BTN.Push();
    EXPECT_TRUE(dialogs.shown().empty());
    // The queued row carries the fixed time 2000-01-01 00:00:00 rather than the clock's; only the
    // log line carries the clock's time.
    EXPECT_EQ(scalar("select t_id||'|'||queue_time||'|'||mode from task_queue"), "4|2000-01-01 00:00:00|RUN");
    EXPECT_TRUE(nothingPending());
    auto rows = logRows("where t_id=4");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mesg, "Task: It's mine priority queued at 2024-06-05 10:00:05");
    EXPECT_EQ(rows[0].err, 0);
    // A Log_list cell reads "<time>[<t_id>] <mesg>". "2024-06-05 10:00:05" is 19 characters, "[4]"
    // is 3 and the space is 1, so the message must start at offset 23.
    EXPECT_EQ(w.Log_list.Cell(w.Log_list.ListCount() - 1, 0).find("Task: It's mine priority queued at"),
              std::string("2024-06-05 10:00:05[4] ").size());
    // Running while idle switches to page 1, the Log page.
    EXPECT_EQ(w.MainTab.Value(), 1);
    // Releases the fixed clock before waiting, so the copy runs on real time.
    rb::Date::SetNowForTesting(std::nullopt);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 20000));
    EXPECT_EQ(read(out / "src" / "a.txt"), "alpha");
    EXPECT_EQ(read(out / "src" / "sub" / "b.txt"), std::string(70000, 'b'));
    EXPECT_EQ(count("select count(*) from task_queue"), 0);
}

// A run leaves its last file in the running-task panel; the next task's
// panel starts without it, not with the previous task's file under its name.
TEST_F(TaskCommandTest, TheNextTaskBeginsWithoutThePreviousTasksFile) {
    // queueRun followed by runQueue completes one run, leaving last.txt named in the panel.
    const fs::path src = dir("first"), out = dir("out");
    write(src / "last.txt", std::string(70000, 'l'));
    addTask(4, "First", src, out);
    queueRun(4);
    runQueue();
    auto& w = window();
    ASSERT_NE(w.current_processing_file.Text().find("last.txt"), std::string::npos);

    // TaskBegins is called directly for another task; its panel must clear the file label and the
    // progress bar.
    w.TaskBegins("Second", 5);
    EXPECT_EQ(w.State_task_name.Text(), "Task: Second");
    EXPECT_EQ(w.current_processing_file.Text(), "");
    EXPECT_EQ(w.File_progress.Value(), 0);
    // Closes the panel that TaskBegins opened.
    w.TaskEnds();
}

TEST_F(TaskCommandTest, RunWhileATaskRunsAsksFirstAndNeverLocks) {
    const fs::path src = dir("src"), out = dir("out"), src2 = dir("src2");
    // A single 24 MiB file keeps Big's copy running long enough for Small to be queued behind it.
    write(src / "one.bin", std::string(24 * 1048576, 's'));
    write(src2 / "small.txt", "small");
    addTask(4, "Big", src / "one.bin", out);
    addTask(5, "Small", src2, out);
    auto& w = window();
    rb::Clock::setSpeed(1);
    select(w, 0);  // Big
    w.Run_BTN.Push();
    // Waits until the panel shows and the progress bar has moved, so the run is mid-file.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.State_group.Visible() && w.File_progress.Value() > 0; }));
    select(w, 1);  // Small
    ASSERT_EQ(w.Current_task_id, 5);
    // Returns to the Tasks page and reselects, so the test can check that queueing behind a
    // running run leaves the tab alone.
    w.MainTab.Value(0);
    select(w, 1);

    // Cancelled: nothing queued or logged, the tab stays.
    dialogs.answer("Cancel");
    w.Run_BTN.Push();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const rb::DialogRecord& q = dialogs.shown()[0];
    EXPECT_EQ(q.kind, "MessageDialog");
    EXPECT_EQ(q.icon, 1);
    EXPECT_EQ(q.title, "");
    EXPECT_EQ(q.message, "Are you sure to start this Quick Backup task?");
    // The explanation takes the running task's name from the panel's task-name label.
    EXPECT_EQ(q.explanation, "This task will be started right after current running task[Task: Big]!");
    EXPECT_EQ(q.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(count("select count(*) from task_queue where t_id=5"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 0);

    // Confirmed twice while the queue thread copies and logs: two rows, two
    // log lines, the tab left alone, no "database is locked".
    w.Run_BTN.Push();
    // Both confirmed pushes queue a row each; duplicates are not merged.
    w.Run_BTN.Push();
    EXPECT_EQ(count("select count(*) from task_queue where t_id=5"), 2);
    EXPECT_EQ(count("select count(*) from t_log where t_id=5 and mesg like 'Task: Small priority queued at %'"), 2);
    EXPECT_EQ(w.MainTab.Value(), 0);
    EXPECT_TRUE(nothingPending());
    // The first wait covers only Big's run. The two Small rows stay queued until a tick, which the
    // test makes by hand because it holds the timer.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 60000));
    // The waiting rows are started by the scheduler's next tick.
    w.check_timer_Action();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 60000));
    EXPECT_FALSE(sawLocked()) << ::testing::PrintToString(dialogs.messages());
    EXPECT_EQ(fs::file_size(out / "one.bin"), 24u * 1048576);
    EXPECT_EQ(read(out / "src2" / "small.txt"), "small");
    // Each of the three queued runs wrote its rows.
    EXPECT_EQ(count("select count(*) from t_log where mesg='Task: Small starting'"), 2);
    EXPECT_EQ(count("select count(*) from task_queue"), 0);
}

TEST_F(TaskCommandTest, RunThatCannotQueueRollsBack) {
    seed();
    // The trigger aborts every insert into task_queue, so Run's queue insert fails.
    exec("create trigger refuse before insert on task_queue begin select raise(abort, 'queue refused'); end");
    auto& w = window();
    w.Run_BTN.Push();
    EXPECT_TRUE(dialogs.saw("queue refused"));
    // The failed queue insert must also take back the log line; the two are written together or
    // not at all.
    EXPECT_TRUE(nothingPending());
    EXPECT_EQ(count("select count(*) from t_log where mesg like '%priority queued%'"), 0);
    EXPECT_EQ(w.MainTab.Value(), 0);
    // When queueing fails, the queue thread is never started.
    EXPECT_EQ(w.Exec_thread.State(), rb::Thread::NotRunning);
}

TEST_F(TaskCommandTest, DeleteConfirmedRemovesEveryRowOfTheTask) {
    seed();
    // Queue rows for tasks 4 and 5 show that Delete clears only the selected task's queue rows.
    exec("insert into task_queue(t_id,queue_time,mode) values(4,'2000-01-01 00:00:00','RUN')");
    exec("insert into task_queue(t_id,queue_time,mode) values(5,'2000-01-01 00:00:00','RUN')");
    auto& w = window();
    select(w, 2);  // Photos, id 4
    ASSERT_TRUE(w.clear_btn.Enabled());
    w.Del_BTN.Push();
    // Delete ends asynchronously; waits for it before reading the tables.
    ASSERT_TRUE(enginetest::deletionsEnded());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "Are you sure to delete task: Photos ?");
    EXPECT_EQ(dialogs.shown()[0].explanation, "This operation will also delete related schedules and log datas!");
    EXPECT_EQ(dialogs.shown()[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
    // Each of the four tables loses task 4's rows. Task 5's rows and task 6's seven schedule rows
    // must stay.
    for (const char* table : {"task", "t_log", "schedule", "task_queue"})
        EXPECT_EQ(count(std::string("select count(*) from ") + table + " where t_id=4"), 0) << table;
    EXPECT_EQ(count("select count(*) from task where t_id=5"), 1);
    EXPECT_EQ(count("select count(*) from task_queue where t_id=5"), 1);
    EXPECT_EQ(count("select count(*) from schedule where t_id=6"), 7);
    EXPECT_TRUE(nothingPending());
    EXPECT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Accounts", "Music", "Zeta's notes"}));
    EXPECT_EQ(w.info_list.ListCount(), 0);
    EXPECT_EQ(w.log_histry.ListCount(), 0);
    // After the delete nothing is selected: the hint shows, both ids are -1 and the task commands
    // are off.
    EXPECT_TRUE(w.clickinfo.Visible());
    EXPECT_EQ(w.Current_selection, -1);
    EXPECT_EQ(w.Current_task_id, -1);
    for (auto* b : {&w.Del_BTN, &w.Edit_BTN, &w.Run_BTN, &w.clear_btn}) EXPECT_FALSE(b->Enabled()) << b->Name();

    // Clear Log now has no task: it deletes nothing, the program's rows and
    // those of no task included, and asks nothing.
    dialogs.answer("OK");
    // The button is disabled, so the action is called directly to reach its no-task branch. Rows
    // with t_id -1 and 0 must stay, and no new dialog may appear.
    w.clear_btn_Action();
    EXPECT_EQ(count("select count(*) from t_log where t_id=-1"), 1);
    EXPECT_GE(count("select count(*) from t_log where t_id=0"), 1);
    EXPECT_EQ(dialogs.shown().size(), 1u);
    // Nor do Run and Delete.
    w.Del_BTN.Enabled(true);
    w.Del_BTN.Push();
    EXPECT_EQ(dialogs.shown().size(), 1u);
}

// The seeded window opens with task 5 selected. A cancelled Delete keeps its row, the list, the
// selection and the button.
TEST_F(TaskCommandTest, DeleteCancelledChangesNothing) {
    seed();
    auto& w = window();
    dialogs.answer("Cancel");
    w.Del_BTN.Push();
    EXPECT_EQ(count("select count(*) from task where t_id=5"), 1);
    EXPECT_EQ(w.task_list.ListCount(), 4);
    EXPECT_EQ(w.Current_task_id, 5);
    EXPECT_TRUE(w.Del_BTN.Enabled());
}

// A delete that fails on any of its four statements leaves every row.
TEST_F(TaskCommandTest, DeleteThatFailsLeavesEveryRow) {
    // Each round refuses deletes on a different one of the four tables. In every case all of task
    // 5's rows survive, so the four delete statements share one transaction.
    for (const char* table : {"task", "t_log", "schedule", "task_queue"}) {
        SCOPED_TRACE(table);
        exec("delete from task");
        exec("delete from t_log");
        exec("delete from schedule");
        exec("delete from task_queue");
        seed();
        exec("insert into task_queue(t_id,queue_time,mode) values(5,'2000-01-01 00:00:00','RUN')");
        exec(std::string("create trigger refuse before delete on ") + table +
             " begin select raise(abort, 'delete refused'); end");
        // Clears earlier dialogs so saw only sees this round's messages.
        rb::Dialogs::clearShown();
        auto& w = window();
        ASSERT_EQ(w.Current_task_id, 5);
        w.Del_BTN.Push();
        ASSERT_TRUE(enginetest::deletionsEnded());
        EXPECT_TRUE(dialogs.saw("delete refused")) << ::testing::PrintToString(dialogs.messages());
        EXPECT_TRUE(nothingPending());
        EXPECT_EQ(count("select count(*) from task where t_id=5"), 1);
        EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 1);
        EXPECT_EQ(count("select count(*) from schedule where t_id=5"), 1);
        EXPECT_EQ(count("select count(*) from task_queue where t_id=5"), 1);
        EXPECT_EQ(w.task_list.ListCount(), 4);
        EXPECT_EQ(w.Current_task_id, 5);
        EXPECT_TRUE(w.Del_BTN.Enabled());
        // Closes the window and drops the trigger, so the next round opens a fresh window and can
        // create a trigger of the same name.
        rbtest::closeAllWindows();
        exec("drop trigger refuse");
    }
}

TEST_F(TaskCommandTest, ClearLog) {
    seed();
    auto& w = window();
    // Row 2 is Photos, task 4, with two log rows.
    select(w, 2);  // Photos, two log rows
    dialogs.answer("Cancel");
    w.clear_btn.Push();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "Are you sure to delete all log of task[Task: Photos]?");
    EXPECT_EQ(dialogs.shown()[0].explanation, "This operation is non-recoverable!");
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);
    EXPECT_EQ(w.log_histry.ListCount(), 2);

    // Refused by the database: the message, the rows kept, the list emptied.
    exec("create trigger refuse before delete on t_log begin select raise(abort, 'clear refused'); end");
    // With the trigger in place, the refusal is reported and the rows kept, yet the history list
    // is still emptied.
    w.clear_btn.Push();
    ASSERT_TRUE(enginetest::deletionsEnded());
    EXPECT_TRUE(dialogs.saw("clear refused"));
    EXPECT_TRUE(nothingPending());
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);
    EXPECT_EQ(w.log_histry.ListCount(), 0);
    exec("drop trigger refuse");

    // Reselects Photos to fill the history list again before the clear that succeeds.
    select(w, 2);
    w.clear_btn.Push();
    ASSERT_TRUE(enginetest::deletionsEnded());
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 0);
    // Only the selected task's log rows go; task 5's rows and the t_id -1 row stay.
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 1);
    EXPECT_EQ(count("select count(*) from t_log where t_id=-1"), 1);
    EXPECT_EQ(w.log_histry.ListCount(), 0);
    // The clear button stays enabled because the task is still selected.
    EXPECT_TRUE(w.clear_btn.Enabled());
    EXPECT_TRUE(nothingPending());
}

TEST_F(TaskCommandTest, DialogsAndLogLinesFromTheLanguageFile) {
    seed();
    // Sections 13, 14 and 15 supply the clear, delete and run dialogs; section 8 supplies the
    // queued log phrase.
    language(sectionText(8, {"vorgemerkt um"}) + sectionText(13, {"Aufgabe: ", "Ja13", "Nein13", "Log von [", "] ?", "Endgueltig"}) +
             sectionText(14, {"Ja14", "Nein14", "Loeschen: ", " ?!", "Auch Plaene"}) +
             sectionText(15, {"Ja15", "Nein15", "Starten?", "Nach [", "]."}) + "16\n");
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    auto& w = window();
    select(w, 2);
    // (The file has no sections 6 and 7: the window said so when it opened.)
    rb::Dialogs::clearShown();
    dialogs.answer("Nein13");
    w.clear_btn.Push();
    dialogs.answer("Nein14");
    w.Del_BTN.Push();
    // Shows the panel with a task name by hand, so Run takes its ask-first branch without a real
    // run.
    w.State_group.Visible(true);
    w.State_task_name.Text("Task: Other");
    dialogs.answer("Nein15");
    w.Run_BTN.Push();
    ASSERT_EQ(dialogs.shown().size(), 3u);
    const auto& c = dialogs.shown()[0];
    // Built as "Log von [" + "Aufgabe: " + "Photos" + "] ?".
    EXPECT_EQ(c.message, "Log von [Aufgabe: Photos] ?");
    EXPECT_EQ(c.explanation, "Endgueltig");
    EXPECT_EQ(c.buttons, (std::vector<std::string>{"Ja13", "Nein13"}));
    const auto& d = dialogs.shown()[1];
    EXPECT_EQ(d.message, "Loeschen: Photos ?!");
    EXPECT_EQ(d.explanation, "Auch Plaene");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Ja14", "Nein14"}));
    const auto& r = dialogs.shown()[2];
    EXPECT_EQ(r.message, "Starten?");
    // "Nach [" + the panel's "Task: Other" + "]." gives this explanation.
    EXPECT_EQ(r.explanation, "Nach [Task: Other].");
    EXPECT_EQ(r.buttons, (std::vector<std::string>{"Ja15", "Nein15"}));
    EXPECT_EQ(count("select count(*) from task_queue"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);

    // With the panel hidden, Run queues at once without asking.
    w.State_group.Visible(false);
    w.Run_BTN.Push();
    EXPECT_EQ(scalar("select mesg from t_log where t_id=4 order by rowid desc limit 1"),
              "Task: Photos vorgemerkt um 2024-06-05 10:00:05");
    // Ends the queue thread that this Run started, so it does not outlive the test.
    w.Exec_thread.Kill();
}

// Stop during a run: its log line, no queued run left, no partial file.
TEST_F(TaskCommandTest, StopEndsTheRunAndEmptiesTheQueue) {
    const fs::path src = dir("src"), out = dir("out");
    write(src / "one.bin", std::string(32 * 1048576, 's'));
    addTask(4, "Blocks", src / "one.bin", out);
    addTask(5, "Other", dir("other"), out);
    // A queued run of task 5 checks that Stop clears the queue's RUN rows beyond the running
    // task's own.
    exec("insert into task_queue(t_id,queue_time,mode) values(5,'2024-01-01 00:00:00','RUN')");
    auto& w = window();
    rb::Clock::setSpeed(1);
    select(w, 0);
    ASSERT_EQ(w.Current_task_id, 4);
    w.Run_BTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.File_progress.Value() > 0; }));
    w.Stop_now_BTN.Push();
    // The thread is already stopped when Push returns.
    EXPECT_EQ(w.Exec_thread.State(), rb::Thread::NotRunning);
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].t_id, 4);
    // rfind at position 0 checks a prefix; the time that follows is not fixed here.
    EXPECT_EQ(rows[0].mesg.rfind("Task: Blocks terminated by use at ", 0), 0u);
    EXPECT_EQ(count("select count(*) from task_queue where mode='RUN'"), 0);
    // No partial copy of one.bin may remain in out.
    EXPECT_EQ(listTree(out), std::vector<std::string>{});
    EXPECT_FALSE(w.State_group.Visible());
    EXPECT_FALSE(w.busy_wheel.Visible());
    EXPECT_EQ(w.hidden_tid.Text(), "0");
    EXPECT_TRUE(nothingPending());
}

// Stop's log line carries the moment Stop was pressed, even when the killed
// run takes its time to end.
TEST_F(TaskCommandTest, StopLogsTheMomentItWasPressed) {
    auto& w = window();
    const std::time_t pressed = 1717581600;  // 2024-06-05 10:00:00 UTC
    rb::Date::SetNowForTesting(pressed);
    const std::string pressedText = rb::Date().SQLDateTime();
    // A run whose unwinding moves the clock on, as a slow end would.
    struct SlowEnd {
        ~SlowEnd() { rb::Date::SetNowForTesting(pressed + 95); }
        std::time_t pressed;
    };
    // The handler only sleeps in a loop, so it ends only when killed.
    w.Exec_thread.RunHandler = [pressed] {
        SlowEnd end{pressed};
        for (;;) rb::Thread::Current()->Sleep(10);
    };
    // Sets the panel as a running task would, with name Slow and tid 7.
    w.State_task_name.Text("Task: Slow");
    w.hidden_tid.Text("7");
    w.State_group.Visible(true);
    w.Exec_thread.Run();
    // Waits until the thread sits in its sleep loop before pressing Stop.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::Sleeping; }));
    w.Stop_now_BTN.Push();
    EXPECT_EQ(w.Exec_thread.State(), rb::Thread::NotRunning);
    // Checks that the unwinding really did move the clock, so the next check means something.
    EXPECT_NE(rb::Date().SQLDateTime(), pressedText);  // the run's end did move the clock
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mesg, "Task: Slow terminated by use at " + pressedText);
}

}  // namespace
}  // namespace taskstest
