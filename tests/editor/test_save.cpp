// Done: the task row, the schedule rows and the immediate run, written in
// one transaction after the run question.
#include "tests/editor/editor_fixture.h"
#include "tests/support/task_store_access.h"

#include <sqlite3.h>

#include <algorithm>

using namespace editortest;

namespace {

// The frozen clock value. Create and modify times and the queue log phrase are compared against it
// exactly.
const char* const kNow = "2026-03-04 10:20:00";

// One task row read back as strings. id stays -1 until a row is read.
struct TaskRow {
    int64_t id = -1;
    std::string name, src, dst, created, modified, state, excluded, incr, qb, lastBackup, lastQueue, comments;
};

}  // namespace

class SaveTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        // The clock is frozen at kNow, so stored times equal kNow instead of the time of the run.
        rb::Date::SetNowForTesting(rb::Date::FromSQL(kNow)->unixTime());
        src = dir("src");
        dst = dir("dst");
    }

    std::vector<TaskRow> tasks() {
        std::vector<TaskRow> v;
        auto rs = db().SQLSelect(
            "select t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,Excluded_extensions,incr,QB,"
            "Last_backup_time,Last_queue_time,comments from task order by t_id");
        // The field indexes start at 1: index 1 is t_id and indexes 2 to 13 fill the twelve string
        // columns in the order of the select.
        for (; rs && !rs->EOF(); rs->MoveNext()) {
            TaskRow t;
            t.id = rs->IdxField(1).IntegerValue();
            std::string* cols[] = {&t.name, &t.src,      &t.dst,       &t.created,  &t.modified, &t.state,
                                   &t.excluded, &t.incr, &t.qb,        &t.lastBackup, &t.lastQueue, &t.comments};
            for (int i = 0; i < 12; ++i)
                *cols[i] = rs->IdxField(i + 2).IsNull() ? "<null>" : rs->IdxField(i + 2).StringValue();
            v.push_back(t);
        }
        return v;
    }
    int64_t count(const std::string& table) { return std::stoll(scalar("select count(*) from " + table)); }

    // A new task through the pages: name and folders, then `schedule` on
    // page 1, then Next to the summary.
    win::Add_Modify& newTask(const std::string& name, const std::function<void(win::Add_Modify&)>& schedule = {}) {
        auto& e = openAdd();
        fillPage0(e, name, src.string(), dst.string());
        // Next is pressed once first, so schedule sets the radio buttons while page 1 is shown.
        e.Next_BTN.Push();
        if (schedule) schedule(e);
        toSummary(e);
        return e;
    }

    fs::path src, dst;
};

// Ids 1 to 3 are held back, and a new task takes one past the largest id, or 4 if that is larger.
// Worked values: no rows or {1,2,3} give 4, and {1,9} gives 10, leaving 2 to 8 unused.
TEST_F(SaveTest, ANewTaskTakesTheNextIdAfterTheQuickBackupSlots) {
    struct Case {
        const char* name;
        std::vector<int> existing;
        int expected;
    } cases[] = {
        {"empty table", {}, 4},
        {"only the quick-backup slots", {1, 2, 3}, 4},
        {"largest 9, lower ids free", {1, 9}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from task");
        for (int id : c.existing) addTask(id, "t" + std::to_string(id), src, dst);
        newTask("New").Done_BTN.Push();
        EXPECT_FALSE(isOpen());
        auto rows = tasks();
        ASSERT_EQ(rows.size(), c.existing.size() + 1);
        EXPECT_EQ(rows.back().id, c.expected);
        EXPECT_EQ(rows.back().name, "New");
    }
}

TEST_F(SaveTest, TextsAreStoredTrimmedWithTheirQuotes) {
    const fs::path quoted = dir("it's mine");
    auto& e = openAdd();
    // The source has an apostrophe in its folder name and blanks around it. All texts are stored
    // trimmed, with the quote intact.
    fillPage0(e, "  Bob's docs  ", "  " + quoted.string() + " ", dst.string());
    e.Excluded_extensions_field.Text(" *.tmp\n*.b'k ");
    // Three Nexts reach page 3, where the full-type button is set.
    e.Next_BTN.Push();
    e.Next_BTN.Push();
    e.Next_BTN.Push();
    e.full_type.Value(true);
    toSummary(e);
    e.Done_BTN.Push();
    auto rows = tasks();
    ASSERT_EQ(rows.size(), 1u);
    const TaskRow& t = rows[0];
    EXPECT_EQ(t.id, 4);
    EXPECT_EQ(t.name, "Bob's docs");
    EXPECT_EQ(t.src, quoted.string());
    EXPECT_EQ(t.dst, dst.string());
    EXPECT_EQ(t.excluded, "*.tmp\r*.b'k");  // one pattern per line, as the copy engine splits them
    EXPECT_EQ(t.created, kNow);
    EXPECT_EQ(t.modified, kNow);
    // A new task is stored with state "New". incr is "False" because full type was chosen, qb is
    // "True" as the page starts, and no last backup time is set.
    EXPECT_EQ(t.state, "New");
    EXPECT_EQ(t.incr, "False");
    EXPECT_EQ(t.qb, "True");
    EXPECT_EQ(t.lastBackup, "<null>");
    EXPECT_TRUE(scheduleRows(4).empty());
    EXPECT_EQ(count("task_queue"), 0);
    EXPECT_FALSE(win::Wizard::addModOn());
    EXPECT_TRUE(window().Visible());  // the task window is brought forward
    EXPECT_EQ(window().MainTab.Value(), 0);
}

TEST_F(SaveTest, EachScheduleKindStoresItsRows) {
    using Rows = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(win::Add_Modify&)> set;
        Rows rows;  // monthday/weekday/start_hour, "-" for no value
    } cases[] = {
        {"daily at PM 3:00", [](auto& e) { e.RBut_Daily.Value(true); e.CBox_start_hour.ListIndex(15); },
         {"-/0/15", "-/1/15", "-/2/15", "-/3/15", "-/4/15", "-/5/15", "-/6/15"}},
        {"monthly on day 31 at AM 0:00",
         [](auto& e) { e.RBut_Monthly.Value(true); e.CBox_monthday.ListIndex(30); e.CBox_start_hour.ListIndex(0); },
         {"30/-/0"}},
        {"weekly on Sunday", [](auto& e) { e.RBut_Weekly.Value(true); e.CBox_Weekly.ListIndex(0); }, {"-/0/12"}},
        {"none", [](auto&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from task");
        exec("delete from schedule");
        // Rows left behind for the id the new task takes are replaced.
        exec("insert into schedule(t_id,weekday,start_hour) values(4,5,5)");
        // The count shows the leftover row for id 4 is gone, not kept beside the new rows.
        newTask("T", c.set).Done_BTN.Push();
        EXPECT_EQ(scheduleRows(4), c.rows);
        EXPECT_EQ(count("schedule"), static_cast<int64_t>(c.rows.size()));
    }
}

TEST_F(SaveTest, ModifyUpdatesTheTaskInPlaceAndTheSchedulerDoesNotQueueItAgain) {
    // Every column is set, so the checks below can tell which ones Modify keeps and which it
    // rewrites.
    exec("insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,comments,excluded_extensions,"
         "incr,Last_backup_time,QB,Last_queue_time) values(4,'Old',?,?,'2020-01-01 08:00:00','2020-01-02 08:00:00',"
         "'Success','note','*.tmp','True','2026-03-03 10:00:05','False','2026-03-04 10:00:01')",
         {src.string(), dst.string()});
    for (int d = 0; d < 7; ++d) exec("insert into schedule(t_id,weekday,start_hour) values(4,?,10)", {d});
    auto& e = openModify(4);
    ASSERT_TRUE(e.RBut_Daily.Value());
    e.task_name_field.Text("Renamed");
    toSummary(e);
    e.Done_BTN.Push();
    EXPECT_FALSE(isOpen());
    auto rows = tasks();
    ASSERT_EQ(rows.size(), 1u);
    const TaskRow& t = rows[0];
    EXPECT_EQ(t.id, 4);
    EXPECT_EQ(t.name, "Renamed");
    EXPECT_EQ(t.created, "2020-01-01 08:00:00");
    // Modify rewrites only the name, modify time (now kNow) and state (now "Modified"). Create
    // time, the last backup and queue times, comments and the quick flag stay as stored.
    EXPECT_EQ(t.modified, kNow);
    EXPECT_EQ(t.state, "Modified");
    EXPECT_EQ(t.lastBackup, "2026-03-03 10:00:05");
    EXPECT_EQ(t.lastQueue, "2026-03-04 10:00:01");
    EXPECT_EQ(t.comments, "note");
    EXPECT_EQ(t.qb, "False");
    EXPECT_EQ(scheduleRows(4).size(), 7u);
    // Queued already this hour: the tick right after the save leaves it alone.
    window().check_task_to_queue();
    EXPECT_EQ(count("task_queue"), 0);
}

TEST_F(SaveTest, ModifyWithNoScheduleRunsNoScheduleStatementAndDropsRowsItHad) {
    addTask(4, "A", src, dst);
    addTask(5, "B", src, dst);
    exec("insert into schedule(t_id,weekday,start_hour) values(5,1,1)");
    // Any schedule statement on task 4 would fail.
    exec("create trigger no4 before delete on schedule when old.t_id=4 begin select raise(abort,'touched'); end");
    // Task 4 has no schedule rows, so it loads with is_new_schedule set. Either trigger would
    // abort any delete or insert for it, and the empty message list shows Done ran none.
    exec("create trigger no4i before insert on schedule when new.t_id=4 begin select raise(abort,'touched'); end");
    auto& a = openModify(4);
    EXPECT_TRUE(a.is_new_schedule);
    toSummary(a);
    a.Done_BTN.Push();
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(dialogs.shown().empty());

    auto& b = openModify(5);
    // Task 5 had a row. Choosing None removes it when Done is pressed.
    b.RBut_None.Value(true);
    toSummary(b);
    b.Done_BTN.Push();
    EXPECT_TRUE(scheduleRows(5).empty());
}

TEST_F(SaveTest, AFailingScheduleInsertLeavesTheDatabaseAsBeforeAndTheEditorOnTheSummary) {
    addTask(4, "Kept", src, dst);
    exec("insert into schedule(t_id,weekday,start_hour) values(4,2,8)");
    // The fourth daily row fails, after three were written.
    exec("create trigger refuse before insert on schedule when new.weekday=3 "
         "begin select raise(abort,'schedule refused'); end");
    struct Case {
        const char* name;
        bool modify;
    } cases[] = {{"add", false}, {"modify", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = dumpDatabase();
        rb::Dialogs::clearShown();
        win::Add_Modify& e = c.modify ? openModify(4) : openAdd();
        if (!c.modify) fillPage0(e, "New", src.string(), dst.string());
        const std::string changed = std::string("Changed in ") + c.name;
        e.task_name_field.Text(changed);
        e.Next_BTN.Push();
        // Daily inserts weekdays 0 to 6, and the trigger aborts at weekday 3, after three rows
        // were written. The database must still match the dump.
        e.RBut_Daily.Value(true);
        // The run box is checked so the test can also show that no log row for a task appears
        // after the failure.
        e.Page5_run.Value(true);
        toSummary(e);
        e.Done_BTN.Push();
        EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"DB Error:schedule refused"});
        EXPECT_EQ(dumpDatabase(), before);
        EXPECT_TRUE(isOpen());
        EXPECT_EQ(e.current_page, 4);
        EXPECT_EQ(e.task_name_field.Text(), changed);
        EXPECT_TRUE(win::Wizard::addModOn());
        // After a failed add the editor stays in add mode (editing() is empty), so the retry adds
        // the task rather than modifying one.
        EXPECT_EQ(e.editing().has_value(), c.modify);
        EXPECT_TRUE(logRows("where t_id<>0").empty());
        // Nothing pending on the shared connection.
        EXPECT_TRUE(sqlite3_get_autocommit(rbtest::storeDb(App().tasks())->handle()));
        // Once the fault is gone, the same Done saves once.
        exec("drop trigger refuse");
        // The run box is cleared before the retry, so the successful Done starts no copy.
        e.Page5_run.Value(false);
        e.Done_BTN.Push();
        EXPECT_FALSE(isOpen());
        EXPECT_EQ(scalar("select count(*) from task where t_name=?", {changed}), "1");
        // The trigger is put back for the next case.
        exec("create trigger refuse before insert on schedule when new.weekday=3 "
             "begin select raise(abort,'schedule refused'); end");
    }
    // One task was added, and stored task 4 was renamed in the modify case.
    EXPECT_EQ(count("task"), 2);
}

TEST_F(SaveTest, FoldersThatAreNotAbsolutePathsAreRefused) {
    struct Case {
        const char* name;
        std::string src, dst;
        bool modify;
    } cases[] = {
        {"relative destination", "/home/u", "backup", false},
        {"relative source", "docs", "/mnt/nas", false},
        {"destination emptied", "/home/u", "", false},
        {"relative destination in modify mode", "/home/u", "nas/backup", true},
    };
    // The stored task serves the modify case. The add cases must also leave it and everything else
    // unchanged.
    addTask(4, "Stored", src, dst);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = dumpDatabase();
        rb::Dialogs::clearShown();
        win::Add_Modify& e = c.modify ? openModify(4) : openAdd();
        // An empty folder is first filled with "x" so that Next becomes enabled. The next two
        // lines then set the case's values, and emptying a folder keeps Next enabled.
        fillPage0(e, "Docs", c.src.empty() ? "x" : c.src, c.dst.empty() ? "x" : c.dst);
        e.src_field.Text(c.src);
        e.dst_field.Text(c.dst);
        toSummary(e);
        e.Done_BTN.Push();
        EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"Please check inputs!"});
        EXPECT_EQ(dumpDatabase(), before);
        EXPECT_TRUE(isOpen());
        EXPECT_EQ(e.current_page, 4);
        EXPECT_EQ(e.editing().has_value(), c.modify);
        e.Cancel_BTN.Push();
    }
    // A name of blanks only is refused in modify mode.
    auto& e = openModify(4);
    e.task_name_field.Text("   ");
    e.Back_BTN.Push();  // nothing: page 0
    // A name of blanks disables Next, so Next is enabled by hand to reach the summary.
    e.Next_BTN.Enabled(true);
    toSummary(e);
    rb::Dialogs::clearShown();
    e.Done_BTN.Push();
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"Please check inputs!"});
    EXPECT_EQ(scalar("select t_name from task where t_id=4"), "Stored");
}

TEST_F(SaveTest, ATaskDeletedWhileItIsModifiedIsNotStoredAgain) {
    addTask(4, "Gone", src, dst);
    auto& e = openModify(4);
    toSummary(e);
    exec("delete from task");
    // Daily is chosen, so a save would write schedule rows. The zero schedule count shows none
    // were written for the deleted task.
    e.RBut_Daily.Value(true);
    e.Done_BTN.Push();
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"Task ID:4 not found, please check database."});
    EXPECT_EQ(count("task"), 0);
    EXPECT_EQ(count("schedule"), 0);
    EXPECT_TRUE(isOpen());
}

TEST_F(SaveTest, RunImmediatelyWhileIdleQueuesAheadOfScheduledRowsAndCopies) {
    // The clock runs free here, since a real copy is started.
    rb::Date::SetNowForTesting(std::nullopt);
    write(src / "a.txt", "alpha");
    write(src / "sub" / "b.bin", std::string(100000, 'b'));
    const fs::path otherSrc = dir("other");
    write(otherSrc / "o.txt", "other");
    addTask(5, "Scheduled", otherSrc, dst, false);
    exec("insert into task_queue(t_id,queue_time,mode) values(5,'2026-01-01 09:00:00','RUN')");
    // The new task gets id 6, one past the stored task 5.
    auto& e = newTask("Now");
    e.Page5_run.Value(true);
    e.Done_BTN.Push();
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(dialogs.shown().empty());  // no question while idle
    auto& w = window();
    EXPECT_EQ(w.MainTab.Value(), 1);
    EXPECT_TRUE(w.Visible());
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning && count("task_queue") == 0; },
                                20000));
    // The source folder is copied under the destination by its own folder name, "src".
    EXPECT_EQ(read(dst / "src" / "a.txt"), "alpha");
    EXPECT_EQ(read(dst / "src" / "sub" / "b.bin"), std::string(100000, 'b'));
    const auto all = messages();
    auto at = [&](const std::string& m) { return std::find(all.begin(), all.end(), m) - all.begin(); };
    // The task run now starts before the task queued earlier, as the log order shows.
    EXPECT_LT(at("Task: Now starting"), at("Task: Scheduled starting"));
    auto queued = logRows("where mesg like 'Task: Now priority queued at %'");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].t_id, 6);
    EXPECT_EQ(queued[0].err, 0);
    EXPECT_EQ(queued[0].mesg, "Task: Now priority queued at " + queued[0].time);
}

TEST_F(SaveTest, RunImmediatelyWhileBusyAsksFirstAndQueuesTheAnsweredTask) {
    auto& w = window();
    // The engine is reported busy with a running task, so Done must ask before queuing.
    App().engine_reports().TaskBegins("Big copy", 1);
    auto& e = newTask("Next one");
    e.Page5_run.Value(true);
    // The question comes before any write: nothing is stored while it is up.
    bool asked = false;
    // The hook answers the dialog at the moment it appears. At that point no task row exists and
    // no transaction is open on the shared connection.
    dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer& a) {
        if (r.kind != "MessageDialog") return false;
        asked = true;
        EXPECT_EQ(count("task"), 0);
        EXPECT_TRUE(sqlite3_get_autocommit(rbtest::storeDb(App().tasks())->handle()));
        EXPECT_EQ(r.icon, 1);
        EXPECT_EQ(r.title, "");
        EXPECT_EQ(r.message, "Are you sure to start this Quick Backup task?");
        EXPECT_EQ(r.explanation, "This task will be started right after current running task[Task: Big copy]!");
        EXPECT_EQ(r.buttons, (std::vector<std::string>{"OK", "Cancel"}));
        a.button = "OK";
        return true;
    };
    e.Done_BTN.Push();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(w.MainTab.Value(), 1);
    EXPECT_EQ(logRows("where mesg like 'Task: Next one priority queued at %'").size(), 1u);
    // Ending the reported task lets the queued run go ahead. The wait then lasts until the copy
    // thread stops.
    App().engine_reports().TaskEnds();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 20000));
    EXPECT_TRUE(fs::is_directory(dst / "src"));  // the folder was copied
}

TEST_F(SaveTest, ACancelledRunQuestionSavesTheTaskAndAFurtherDoneChangesIt) {
    auto& w = window();
    App().engine_reports().TaskBegins("Big copy", 1);
    auto& e = newTask("First", [](auto& e) { e.RBut_Weekly.Value(true); e.CBox_Weekly.ListIndex(2); });
    e.Page5_run.Value(true);
    // Cancel on the run question still saves the task and its schedule but queues nothing. The
    // editor stays on the summary, now editing the saved id 4.
    dialogs.answer("Cancel");
    e.Done_BTN.Push();
    EXPECT_TRUE(isOpen());
    EXPECT_EQ(e.current_page, 4);
    EXPECT_TRUE(win::Wizard::addModOn());
    auto rows = tasks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "First");
    EXPECT_EQ(scheduleRows(4), std::vector<std::string>{"-/2/12"});
    EXPECT_EQ(count("task_queue"), 0);
    EXPECT_TRUE(logRows("where t_id<>0").empty());
    EXPECT_EQ(w.MainTab.Value(), 0);
    // Now editing the saved task.
    EXPECT_EQ(e.editing(), std::optional<int32_t>(4));
    EXPECT_FALSE(e.is_new_schedule);

    // Four Backs return to page 0, where the name is changed. The following Done updates task 4 in
    // place instead of adding a second task.
    for (int p = 0; p < 4; ++p) e.Back_BTN.Push();
    e.task_name_field.Text("Second");
    e.Next_BTN.Push();
    e.RBut_None.Value(true);
    toSummary(e);
    e.Page5_run.Value(false);
    e.Done_BTN.Push();
    EXPECT_FALSE(isOpen());
    rows = tasks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 4);
    EXPECT_EQ(rows[0].name, "Second");
    EXPECT_EQ(rows[0].state, "Modified");
    EXPECT_TRUE(scheduleRows(4).empty());
}

TEST_F(SaveTest, TheRunQuestionAndTheLogPhraseComeFromTheLanguageFile) {
    // Section 8 gives the phrase of the queue log line. Section 15 gives the two buttons, the
    // question, and the text placed before and after the running task's label.
    useLanguage({{3, section3()},
                 {4, std::vector<std::string>(12, "x")},
                 {5, {"a,b,c,d,e,f,g"}},
                 {8, {"vorgezogen um"}}, {15, {"Ja", "Nein", "Frage?", "Vor[", "]!!"}}});
    auto& w = window();
    App().engine_reports().TaskBegins("Big copy", 1);
    rb::Dialogs::clearShown();
    auto& e = newTask("Docs");
    e.Page5_run.Value(true);
    dialogs.answer("Ja");
    e.Done_BTN.Push();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const rb::DialogRecord& r = dialogs.shown()[0];
    EXPECT_EQ(r.message, "Frage?");
    // The explanation is the fourth line, the running task's label, then the fifth line.
    EXPECT_EQ(r.explanation, "Vor[Task: Big copy]!!");
    EXPECT_EQ(r.buttons, (std::vector<std::string>{"Ja", "Nein"}));
    auto queued = logRows("where t_id=4");
    ASSERT_EQ(queued.size(), 1u);
    // The log text is "Task: " plus the name, the phrase and the frozen time.
    EXPECT_EQ(queued[0].mesg, "Task: Docs vorgezogen um " + std::string(kNow));
    App().engine_reports().TaskEnds();
}

TEST_F(SaveTest, AFailingTaskOrQueueInsertStoresNothing) {
    struct Case {
        const char* name;
        const char* trigger;
        const char* message;
    } cases[] = {
        {"task row", "create trigger refuse before insert on task begin select raise(abort,'task refused'); end",
         "task refused"},
        {"queue row",
         "create trigger refuse before insert on task_queue begin select raise(abort,'queue refused'); end",
         "queue refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(c.trigger);
        const std::string before = dumpDatabase();
        rb::Dialogs::clearShown();
        // Daily with run checked means Done writes the task, its schedule rows and a queue row. A
        // refusal at either the task or the queue insert must leave the dump unchanged.
        auto& e = newTask("Docs", [](auto& e) { e.RBut_Daily.Value(true); });
        e.Page5_run.Value(true);
        e.Done_BTN.Push();
        EXPECT_EQ(dialogs.messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(dumpDatabase(), before);
        EXPECT_TRUE(logRows("where t_id<>0").empty());
        EXPECT_TRUE(isOpen());
        EXPECT_EQ(e.current_page, 4);
        // Cancel closes the editor, and dropping the trigger leaves the next case with only its
        // own trigger, since both use the name refuse.
        e.Cancel_BTN.Push();
        exec("drop trigger refuse");
    }
}
