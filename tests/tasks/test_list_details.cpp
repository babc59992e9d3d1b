// The task list, the details pane and Add / Modify opening the editor.
#include "windows/editor/add_modify.h"
#include "tests/support/task_store_access.h"
#include "tests/tasks/tasks_fixture.h"

#include <QTimer>

namespace taskstest {
namespace {

class TaskListTest : public TaskWindowTest {};

// The seeded tasks come out sorted by name, so their ids run 5, 6, 4, 7 rather than in id order.
// The Schedule and Log columns carry leading spaces, and column 6 is a checkbox in every row,
// ticked only for Photos.
TEST_F(TaskListTest, ListsTasksAboveThreeInNameOrderWithTheirCells) {
    seed();
    auto& w = window();
    EXPECT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Accounts", "Music", "Photos", "Zeta's notes"}));
    EXPECT_EQ(column(w.task_list, 5), (std::vector<std::string>{"5", "6", "4", "7"}));
    EXPECT_EQ(column(w.task_list, 1), (std::vector<std::string>{"/src/5", "/src/6", "/src/4", "/src/7"}));
    EXPECT_EQ(column(w.task_list, 2), (std::vector<std::string>{"/dst/5", "/dst/6", "/dst/4", "/dst/7"}));
    EXPECT_EQ(column(w.task_list, 3),
              (std::vector<std::string>{"     Auto", "     Auto", "     Auto", "     Manual"}));
    EXPECT_EQ(column(w.task_list, 4), (std::vector<std::string>{"   View", "   None", "   View", "   None"}));
    std::vector<bool> ticked;
    for (int r = 0; r < w.task_list.ListCount(); ++r) {
        EXPECT_EQ(w.task_list.CellType(r, 6), rb::Listbox::TypeCheckbox);
        ticked.push_back(w.task_list.CellCheck(r, 6));
    }
    EXPECT_EQ(ticked, (std::vector<bool>{false, false, true, false}));
    // The first task is selected.
    EXPECT_EQ(w.Current_selection, 0);
    EXPECT_EQ(w.Current_task_id, 5);
    EXPECT_FALSE(w.clickinfo.Visible());
}

// The only task has id 2, which the list leaves out. So the window opens with no selection (both
// indexes -1), the hint label visible and an empty details pane.
TEST_F(TaskListTest, EmptyTableSelectsNothing) {
    exec("insert into task(t_id,t_name,incr,QB) values(2,'Quick','False','False')");
    auto& w = window();
    EXPECT_EQ(w.task_list.ListCount(), 0);
    EXPECT_EQ(w.Current_selection, -1);
    EXPECT_EQ(w.Current_task_id, -1);
    EXPECT_TRUE(w.clickinfo.Visible());
    EXPECT_EQ(w.info_list.ListCount(), 0);
}

TEST_F(TaskListTest, BackToTheTasksTabRebuildsAndSelectsTheFirst) {
    seed();
    auto& w = window();
    bool swallow = false;
    // Clicking row 2 picks Photos (id 4) and sets swallow, so the list takes the click itself.
    w.task_list.userClicked(2, 0, 5, 5, swallow);
    EXPECT_TRUE(swallow);
    EXPECT_EQ(w.Current_task_id, 4);
    taskRow(8, "Aardvark", "False", "False", "");
    // Aardvark is inserted after the window was built, so only a rebuild can show it. Tab 1 keeps
    // the stale four rows; returning to tab 0 rebuilds, sorts Aardvark first and selects it.
    w.MainTab.Value(1);
    EXPECT_EQ(w.task_list.ListCount(), 4);  // the Log tab leaves the list alone
    w.MainTab.Value(0);
    EXPECT_EQ(w.task_list.ListCount(), 5);
    EXPECT_EQ(w.task_list.Cell(0, 0), "Aardvark");
    EXPECT_EQ(w.Current_selection, 0);
    EXPECT_EQ(w.Current_task_id, 8);
}

// Row 4 of the details pane for each kind of schedule, without and with a
// language file.
TEST_F(TaskListTest, ScheduleTexts) {
    // Each entry of rows is one schedule row. Only its SqlParams are bound, in the order monthday,
    // weekday, start_hour; the string part is always empty.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, rb::SqlParams>> rows;  // monthday, weekday, start_hour
        std::string english, translated;
    };
    using P = rb::SqlParams;
    // Monthday is stored zero-based, so 0 shows as day 1 and 30 as day 31. Hour 23 becomes PM
    // 11:00, and a NULL hour reads as AM 0:00. A row with both monthday and weekday NULL yields an
    // empty text.
    const std::vector<Case> cases = {
        {"none", {}, "None", "w4"},
        {"monthly first day", {{"", P{0, nullptr, 23}}}, "Monthly   /   1   /   PM 11:00", "w1   /   1   /   PM 11:00"},
        {"monthly last day", {{"", P{30, nullptr, 0}}}, "Monthly   /   31   /   AM 0:00", "w1   /   31   /   AM 0:00"},
        {"daily", {}, "Daily   /   PM 12:00", "w2   /   PM 12:00"},
        {"weekly", {{"", P{nullptr, 3, 13}}}, "Weekly   /   Wednsday   /   PM 1:00", "w3   /   D3   /   PM 1:00"},
        {"both null", {{"", P{nullptr, nullptr, 5}}}, "", ""},
        {"null hour", {{"", P{nullptr, 0, nullptr}}}, "Weekly   /   Sunday   /   AM 0:00", "w3   /   D0   /   AM 0:00"},
    };
    // Section 6 needs exactly thirteen entries. The fourth, Sch, is the Schedule label, and the
    // fifth maps to the Monthly, Daily, Weekly and None words. Section 5 gives the day names D0 to
    // D6.
    const std::string lang =
        sectionText(5, {"D0,D1,D2,D3,D4,D5,D6"}) +
        sectionText(6, {"N", "S", "D", "Sch", "w1,w2,w3,w4", "E", "B", "inc,full", "C", "M", "L", "Q", "y,n"}) + "7\n";
    for (bool translated : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (translated ? " translated" : ""));
            exec("delete from task");
            exec("delete from schedule");
            taskRow(4, "T", "False", "False", "");
            // Daily is not in rows. It needs one row for each weekday 0 to 6 at hour 12, which the
            // pane collapses into Daily / PM 12:00.
            if (std::string(c.what) == "daily")
                for (int d = 0; d < 7; ++d)
                    exec("insert into schedule(t_id,monthday,weekday,start_hour) values(4,NULL,?,12)", {d});
            for (auto& r : c.rows)
                exec("insert into schedule(t_id,monthday,weekday,start_hour) values(4,?,?,?)", r.second);
            if (translated) language(lang);
            else rbtest::setLanguage(App().tasks(), nullptr);
            auto& w = window();
            ASSERT_EQ(w.info_list.ListCount(), 10);
            EXPECT_EQ(w.info_list.Cell(3, 0), translated ? "Sch" : "Schedule");
            EXPECT_EQ(infoValue(w, 3), translated ? c.translated : c.english);
            // Closing every window makes the next window() build a fresh one that reads this
            // case's rows and language.
            rbtest::closeAllWindows();
        }
    }
}

TEST_F(TaskListTest, DetailRowsLogAndButtons) {
    seed();
    auto& w = window();
    // Photos: incremental, quick backup, two log rows stored newest first.
    bool swallow = false;
    w.task_list.userClicked(2, 0, 5, 5, swallow);
    std::vector<std::string> labels = column(w.info_list, 0), values = column(w.info_list, 1);
    EXPECT_EQ(labels, (std::vector<std::string>{"Task Name", "Source Folder", "Destination Folder", "Schedule",
                                                "Excluded Extentions", "Backup Type", "Create Time", "Modify Time",
                                                "Last Backup Time", "Save as Quick Backup Task"}));
    EXPECT_EQ(values, (std::vector<std::string>{"Photos", "/src/4", "/dst/4", "Weekly   /   Wednsday   /   PM 1:00",
                                                "*.tmp", "Incremental", "2024-01-01 00:00:00", "2024-02-01 00:00:00",
                                                "", "Yes"}));
    // Photos' log rows are stored newest first but listed by time, oldest at the top.
    EXPECT_EQ(column(w.log_histry, 0), (std::vector<std::string>{"2024-01-01 09:00:00", "2024-01-02 10:00:00"}));
    EXPECT_EQ(column(w.log_histry, 1), (std::vector<std::string>{"first", "second"}));
    // Clear Log is enabled only while the shown task has log rows; for Music below, with none, it
    // is disabled.
    EXPECT_TRUE(w.clear_btn.Enabled());
    for (auto* b : {&w.Del_BTN, &w.Run_BTN, &w.Edit_BTN, &w.Add_BTN}) EXPECT_TRUE(b->Enabled()) << b->Name();
    // The bold mark moved: all cells of the old row plain, column 0 of the new one bold.
    for (int c = 0; c <= 6; ++c) EXPECT_FALSE(w.task_list.CellBold(0, c)) << c;
    EXPECT_TRUE(w.task_list.CellBold(2, 0));
    EXPECT_EQ(w.Current_selection, 2);

    // Music: 'true' in lower case is incremental; no log rows.
    w.task_list.userClicked(1, 0, 5, 5, swallow);
    // Incr is matched without regard to case, so 'true' counts as incremental. An empty incr or QB
    // reads as Full and No.
    EXPECT_EQ(infoValue(w, 5), "Incremental");
    EXPECT_EQ(infoValue(w, 9), "No");
    EXPECT_EQ(w.log_histry.ListCount(), 0);
    EXPECT_FALSE(w.clear_btn.Enabled());
    // Zeta's notes: empty incr and QB; its quote kept.
    w.task_list.userClicked(3, 0, 5, 5, swallow);
    EXPECT_EQ(infoValue(w, 0), "Zeta's notes");
    EXPECT_EQ(infoValue(w, 5), "Full");
    EXPECT_EQ(infoValue(w, 9), "No");
    // The same row again reloads and keeps its bold mark.
    logRow(7, "2024-05-05 05:05:05", "new row");
    w.task_list.userClicked(3, 0, 5, 5, swallow);
    EXPECT_TRUE(w.task_list.CellBold(3, 0));
    EXPECT_EQ(column(w.log_histry, 1), std::vector<std::string>{"new row"});
    // A row outside the list leaves everything as it was.
    w.select_row(9);
    w.select_row(-1);
    EXPECT_EQ(w.Current_selection, 3);
    EXPECT_EQ(w.Current_task_id, 7);
}

TEST_F(TaskListTest, WrongSection6ShowsTheMessageAndEnglish) {
    seed();
    // Section 6 here has twelve entries instead of thirteen. The window reports the bad file and
    // falls back to English for every label and schedule word.
    language(sectionText(6, {"only", "twelve", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}) + "7\n");
    auto& w = window();
    EXPECT_TRUE(dialogs.saw("language file is incorrect with info list, default is English"));
    EXPECT_EQ(w.info_list.Cell(0, 0), "Task Name");
    EXPECT_EQ(infoValue(w, 3), "Monthly   /   1   /   PM 11:00");
}

TEST_F(TaskListTest, HourAndWeekdayTables) {
    auto& w = window();
    const std::vector<std::pair<std::string, std::string>> hours = {
        {"0", "AM 0:00"}, {"1", "AM 1:00"},  {"11", "AM 11:00"}, {"12", "PM 12:00"}, {"13", "PM 1:00"},
        {"23", "PM 11:00"}, {"24", ""},      {"-1", ""},         {"100", ""},        {"", "AM 0:00"},
        {"x", "AM 0:00"}, {"7abc", "AM 7:00"}, {"99999999999999999999", ""}};
    // Hours 0 to 11 map to AM and 12 to 23 to PM with 12 subtracted, for example 13 becomes PM
    // 1:00. Out-of-range values give an empty text. Non-numeric input reads as 0, leading digits
    // are used ("7abc" gives 7), and a value too large to parse gives an empty text.
    for (auto& [in, out] : hours) EXPECT_EQ(w.select_hour(in), out) << in;
    const std::vector<std::pair<std::string, std::string>> days = {
        {"0", "Sunday"}, {"1", "Monday"}, {"2", "Tuesday"}, {"3", "Wednsday"}, {"4", "Thursday"},
        {"5", "Friday"}, {"6", "Saturday"}, {"7", ""},      {"-1", ""},        {"", "Sunday"}};
    for (auto& [in, out] : days) EXPECT_EQ(w.select_weekday(in), out) << in;
    // Weekday names are looked up when select_weekday is called, so a new language takes effect
    // without rebuilding the window.
    language(sectionText(5, {"Su,Mo,Tu,We,Th,Fr,Sa"}));
    EXPECT_EQ(w.select_weekday("0"), "Su");
    EXPECT_EQ(w.select_weekday("6"), "Sa");
    EXPECT_EQ(w.select_weekday("7"), "");
    // A file without the section: the built-in names.
    language(sectionText(4, {"x"}));
    EXPECT_EQ(w.select_weekday("1"), "Monday");
}

// Closes the editor as soon as it is up, as its Cancel does.
void closeEditorSoon(std::vector<std::string>& seen) {
    // Every 10 ms the timer checks for a visible editor. When it finds one, it records whether it
    // was opened for modify with the task id or for add, closes it and stops; otherwise it
    // schedules itself again. Push is expected to return only after this close, so seen is filled
    // when the test checks it.
    QTimer::singleShot(10, [&seen] {
        if (auto* e = Add_Modify_if_open(); e && e->Visible()) {
            seen.push_back(e->editing() ? "modify " + std::to_string(*e->editing()) : std::string("add "));
            e->Close();
            return;
        }
        closeEditorSoon(seen);
    });
}

TEST_F(TaskListTest, AddAndModifyOpenTheEditorAndReselectTheFirstTask) {
    seed();
    auto& w = window();
    bool swallow = false;
    w.task_list.userClicked(1, 0, 5, 5, swallow);
    ASSERT_EQ(w.Current_task_id, 6);
    std::vector<std::string> seen;
    closeEditorSoon(seen);
    w.Edit_BTN.Push();
    // Editing task 6 does not keep it selected; after the editor closes, the list reselects the
    // first task, id 5.
    EXPECT_EQ(seen, std::vector<std::string>{"modify 6"});
    EXPECT_EQ(w.Current_selection, 0);
    EXPECT_EQ(w.Current_task_id, 5);
    EXPECT_FALSE(w.clickinfo.Visible());
    EXPECT_EQ(w.info_list.ListCount(), 10);

    // Add: the editor saves a task meanwhile; the list shows it.
    taskRow(9, "AAA", "False", "False", "");
    closeEditorSoon(seen);
    w.Add_BTN.Push();
    // The rfind call with position 0 only checks that the last entry starts with "add ".
    EXPECT_EQ(seen.back().rfind("add ", 0), 0u);
    EXPECT_EQ(w.task_list.Cell(0, 0), "AAA");
    EXPECT_EQ(w.Current_task_id, 9);

    // With no task left the hint stays.
    exec("delete from task");
    // With the table empty, reopening after Add leaves the list and details empty and the hint
    // visible.
    closeEditorSoon(seen);
    w.Add_BTN.Push();
    EXPECT_EQ(w.task_list.ListCount(), 0);
    EXPECT_EQ(w.info_list.ListCount(), 0);
    EXPECT_TRUE(w.clickinfo.Visible());
}

TEST_F(TaskListTest, PointerFeedback) {
    seed();
    auto& w = window();
    w.task_list.MouseEnter();
    EXPECT_EQ(w.task_list.MouseCursor(), rb::Cursor::FingerPointer);
    w.clear_btn.Enabled(false);
    // Each button shows the finger pointer while enabled and the arrow while disabled. Both states
    // are checked so the cursor follows the current Enabled value.
    for (rb::BevelButton* b : {&w.Add_BTN, &w.Edit_BTN, &w.Run_BTN, &w.Del_BTN, &w.clear_btn, &w.Back_BTN}) {
        for (bool on : {true, false}) {
            b->Enabled(on);
            b->MouseEnter();
            EXPECT_EQ(b->MouseCursor(), on ? rb::Cursor::FingerPointer : rb::Cursor::Arrow) << b->Name();
        }
    }
    // Stop_now_BTN is outside the loop; only its finger pointer on entry is checked.
    w.Stop_now_BTN.MouseEnter();
    EXPECT_EQ(w.Stop_now_BTN.MouseCursor(), rb::Cursor::FingerPointer);
}

}  // namespace
}  // namespace taskstest
