// Opening the editor: the stored task and schedule in modify mode, the texts
// of the language file, the option handlers and the schedule's Clear.
#include "tests/editor/editor_fixture.h"

using namespace editortest;

// The kind of schedule is chosen from the rows stored for the task. Seven weekday rows mean Daily,
// one monthday row Monthly, one weekday row Weekly, and no rows None. Any other set of rows is
// loaded as None but keeps its hour.
TEST_F(EditorTest, ModifyLoadsTheScheduleKindFromTheStoredRows) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;  // values of (monthday, weekday, start_hour)
        bool daily, weekly, monthly, none;
        std::string hour, weekday, monthday;
        bool newSchedule;
    } cases[] = {
        {"daily", {"null,0,5", "null,1,5", "null,2,5", "null,3,5", "null,4,5", "null,5,5", "null,6,5"},
         true, false, false, false, "AM 5:00", "", "", false},
        {"monthly", {"14,null,9"}, false, false, true, false, "AM 9:00", "", "15", false},
        {"weekly", {"null,0,23"}, false, true, false, false, "PM11:00", "Sunday", "", false},
        {"none", {}, false, false, false, true, "PM12:00", "", "", true},
        {"two weekday rows", {"null,1,3", "null,2,3"}, false, false, false, true, "AM 3:00", "", "", false},
    };
    const fs::path a = dir("a"), b = dir("b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied in each pass, so task 7 has only this case's rows.
        exec("delete from task");
        exec("delete from schedule");
        addTask(7, "Docs", a, b);
        // Each entry is spliced as the values list of the insert; "null" leaves that column NULL.
        for (const std::string& r : c.rows) exec("insert into schedule(t_id,monthday,weekday,start_hour) values(7," + r + ")");
        auto& e = openModify(7);
        ASSERT_TRUE(isOpen());
        EXPECT_EQ(e.Title(), "Modify");
        EXPECT_EQ(e.RBut_Daily.Value(), c.daily);
        EXPECT_EQ(e.RBut_Weekly.Value(), c.weekly);
        EXPECT_EQ(e.RBut_Monthly.Value(), c.monthly);
        EXPECT_EQ(e.RBut_None.Value(), c.none);
        EXPECT_EQ(e.CBox_start_hour.Text(), c.hour);
        EXPECT_EQ(e.CBox_Weekly.Text(), c.weekday);
        EXPECT_EQ(e.CBox_monthday.Text(), c.monthday);
        // is_new_schedule is true only when there were no rows. Clear can be pressed exactly when
        // rows exist, even when those rows load as None.
        EXPECT_EQ(e.is_new_schedule, c.newSchedule);
        EXPECT_EQ(e.Clear_btn.Enabled(), !c.newSchedule);
        EXPECT_TRUE(e.CBox_start_hour.Enabled());
        e.Cancel_BTN.Push();
    }
}

TEST_F(EditorTest, ModifyLoadsTheTextsAndOptionsOfTheTask) {
    // The texts are bound parameters, so their quotes reach the row as typed. The stored patterns
    // are separated by a carriage return, which the editor shows as a newline.
    exec("insert into task(t_id,t_name,t_src,t_dst,Excluded_extensions,incr,QB) values(9,?,?,?,?,'false','FALSE')",
         {"Bob's files", "/home/bob/it's here", "/mnt/backup", "*.tmp\r*.bak"});
    auto& e = openModify(9);
    EXPECT_EQ(e.task_name_field.Text(), "Bob's files");
    EXPECT_EQ(e.src_field.Text(), "/home/bob/it's here");
    EXPECT_EQ(e.dst_field.Text(), "/mnt/backup");
    EXPECT_EQ(e.Excluded_extensions_field.Text(), "*.tmp\n*.bak");
    // incr 'false' loads as full type and QB 'FALSE' as no. The lowercase and uppercase spellings
    // both read as not set.
    EXPECT_TRUE(e.full_type.Value());
    EXPECT_TRUE(e.QB_no.Value());
    // The full-type description is shown at once, since full type came from the row.
    EXPECT_EQ(e.des(0).Text(), "Replace the files has the same building date in source and destination.");
    EXPECT_TRUE(dialogs.shown().empty());
}

// The backup type and the quick backup flag each come from their own column:
// the two differ in every case, so neither may be read for the other.
TEST_F(EditorTest, ModifyLoadsTheBackupTypeAndQuickFlagFromTheirOwnColumns) {
    struct Case { const char* incr; const char* qb; bool incremental; bool quick; };
    const Case cases[] = {
        {"True", "False", true, false},
        {"False", "True", false, true},
    };
    // The task table is not cleared between cases, so each case takes the next id.
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("incr ") + c.incr + ", QB " + c.qb);
        exec("insert into task(t_id,t_name,t_src,t_dst,Excluded_extensions,incr,Last_backup_time,QB) "
             "values(?,'T','/s','/d','',?,'2024-01-01 00:00:00',?)",
             {id, c.incr, c.qb});
        auto& e = openModify(id++);
        EXPECT_EQ(e.incre_type.Value(), c.incremental);
        EXPECT_EQ(e.full_type.Value(), !c.incremental);
        EXPECT_EQ(e.QB_yes.Value(), c.quick);
        EXPECT_EQ(e.QB_no.Value(), !c.quick);
        e.Cancel_BTN.Push();
    }
}

// Opening a task id that has no row closes the editor silently and clears the Add/Modify flag, so
// a later Add is not blocked.
TEST_F(EditorTest, ModifyOfAMissingTaskClosesWithoutAMessage) {
    openModify(42);
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_FALSE(win::Wizard::addModOn());
    EXPECT_FALSE((App().navigation().if_open(Place::Editor) != nullptr));
    // The next use makes a fresh editor.
    auto& e = openAdd();
    EXPECT_TRUE(isOpen());
    EXPECT_EQ(e.Title(), "Add");
}

TEST_F(EditorTest, ACorrectSectionThreeRelabelsTheEditor) {
    // section3() is expected to supply lines "L1", "L2" and so on. Each assertion below therefore
    // reads which line labels which control. Section 4 is empty and section 5 has five weekday
    // fields.
    useLanguage({{3, section3()}, {4, {}}, {5, {"Sun,Mon,Tue,Wed,Thu"}}});
    auto& e = openAdd();
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_EQ(e.Title(), "L37");
    EXPECT_EQ(e.des(0).Text(), "L1");
    EXPECT_EQ(e.des(1).Text(), "L3");
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(e.ams(i).Text(), "L" + std::to_string(5 + i)) << i;
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(e.grs(i).Caption(), "L" + std::to_string(18 + i)) << i;
    EXPECT_EQ(e.Page5_run.Caption(), "L23");
    EXPECT_EQ(e.Done_BTN.Caption(), "L24");
    EXPECT_EQ(e.Back_BTN.Caption(), "L25");
    EXPECT_EQ(e.Next_BTN.Caption(), "L26");
    EXPECT_EQ(e.Cancel_BTN.Caption(), "L27");
    EXPECT_EQ(e.RBut_Daily.Caption(), "L28");
    EXPECT_EQ(e.RBut_None.Caption(), "L31");
    EXPECT_EQ(e.Clear_btn.Caption(), "L32");
    EXPECT_EQ(e.QB_no.Caption(), "L36");
    // The weekday list from section 5, as many items as it has fields.
    EXPECT_EQ(e.CBox_Weekly.ListCount(), 5);
    EXPECT_EQ(e.CBox_Weekly.List(4), "Thu");
    // The type buttons read their lines afresh.
    e.full_type.Value(true);
    EXPECT_EQ(e.des(0).Text(), "L2");
    e.QB_no.Value(true);
    EXPECT_EQ(e.des(1).Text(), "L4");
    e.Cancel_BTN.Push();

    addTask(4, "Docs", dir("a"), dir("b"));
    auto& m = openModify(4);
    EXPECT_EQ(m.Title(), "L38");
}

TEST_F(EditorTest, AWrongSectionThreeKeepsEnglishWithOneMessage) {
    // 37 and 39 lines lie one either side of the accepted 38. Without a section 5, the weekday
    // list keeps its seven English names.
    for (int count : {37, 39}) {
        SCOPED_TRACE(count);
        useLanguage({{3, section3(count)}, {4, {}}});
        rb::Dialogs::clearShown();
        auto& e = openAdd();
        EXPECT_EQ(dialogs.messages(),
                  std::vector<std::string>{"language file is incorrect with this window, default is English"});
        EXPECT_EQ(e.Title(), "Add");
        EXPECT_EQ(e.ams(5).Text(), "Task Name:");
        EXPECT_EQ(e.Next_BTN.Caption(), "Next");
        EXPECT_EQ(e.CBox_Weekly.ListCount(), 7);  // no section 5: the English names
        EXPECT_EQ(e.CBox_Weekly.List(3), "Wednsday");
        // The description handlers fall back silently.
        e.full_type.Value(true);
        EXPECT_EQ(e.des(0).Text(), "Replace the files has the same building date in source and destination.");
        e.incre_type.Value(true);
        EXPECT_EQ(e.des(0).Text(), "Skip the files has the same building date in source and destination.");
        e.QB_no.Value(true);
        e.QB_yes.Value(true);
        EXPECT_EQ(e.des(1).Text(), "Save task in multi quick backup task list and all task list");
        // Only the opening message is shown. The description handlers fall back to English without
        // adding one.
        EXPECT_EQ(dialogs.shown().size(), 1u);
        e.Cancel_BTN.Push();
    }
}

TEST_F(EditorTest, ClearDeletesTheStoredScheduleOnlyWhenConfirmed) {
    addTask(5, "Docs", dir("a"), dir("b"));
    // Seven weekday rows make the task load as Daily.
    for (int d = 0; d < 7; ++d) exec("insert into schedule(t_id,weekday,start_hour) values(5,?,3)", {d});
    auto& e = openModify(5);
    ASSERT_TRUE(e.RBut_Daily.Value());
    // The answer is given ahead of the push, so the confirmation dialog returns Cancel.
    dialogs.answer("Cancel");
    e.Clear_btn.Push();
    EXPECT_EQ(scheduleRows(5).size(), 7u);
    EXPECT_TRUE(e.RBut_Daily.Value());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "Are you sure to delete this schedule?");
    EXPECT_EQ(dialogs.shown()[0].icon, 1);

    dialogs.answer("OK");
    e.Clear_btn.Push();
    EXPECT_TRUE(scheduleRows(5).empty());  // committed at once: seen by another connection
    // A confirmed Clear switches the page to None and leaves the editor open.
    EXPECT_TRUE(e.RBut_None.Value());
    EXPECT_TRUE(isOpen());
}
