// Next, Back and Cancel, the schedule check of page 1 and the summary page.
#include "tests/editor/editor_fixture.h"

#include <QApplication>
#include <QKeyEvent>

#include <cctype>

using namespace editortest;

namespace {

// Returns both cells of one row as a vector, so a whole summary row is compared in one EXPECT_EQ
// and a failure prints both cells.
std::vector<std::string> summaryRow(const rb::Listbox& l, int row) { return {l.Cell(row, 0), l.Cell(row, 1)}; }

}  // namespace

// On page 1, Next is held back when Monthly or Weekly is chosen without its day. Daily and None
// pass straight to page 2.
TEST_F(EditorTest, MonthlyOrWeeklyWithoutTheirDayStayOnTheSchedulePage) {
    auto& e = openAdd();
    fillPage0(e, "Docs", "/a", "/b");
    e.Next_BTN.Push();
    ASSERT_EQ(e.current_page, 1);
    struct Case {
        rb::RadioButton& kind;
        const char* message;  // "" = Next goes on
    } cases[] = {
        {e.RBut_Monthly, "Please select the monthday first!"},
        {e.RBut_Weekly, "Please select the weekday first!"},
        {e.RBut_Daily, ""},
        {e.RBut_None, ""},
    };
    // Each case starts on page 1. A case that reaches page 2 presses Back, so the next case starts
    // on page 1 again. clearShown empties the dialog record, so only this case's message is
    // compared.
    for (auto& c : cases) {
        rb::Dialogs::clearShown();
        c.kind.Value(true);
        e.Next_BTN.Push();
        // The first character tells the two kinds of case apart: a non-empty message means Next
        // must stop with exactly that message.
        if (*c.message) {
            EXPECT_EQ(dialogs.messages(), std::vector<std::string>{c.message});
            EXPECT_EQ(e.current_page, 1);
            // In these tests, the panel PageN is the one shown while current_page is N-1. Here
            // that is Page2 on page 1; elsewhere it is Page4 on page 3.
            EXPECT_TRUE(e.Page2.Visible());
        } else {
            EXPECT_TRUE(dialogs.shown().empty());
            EXPECT_EQ(e.current_page, 2);
            e.Back_BTN.Push();
        }
    }
    // With the day chosen, both go on.
    e.RBut_Monthly.Value(true);
    // Any monthday satisfies the check. Index 0 is simply the first item.
    e.CBox_monthday.ListIndex(0);
    e.Next_BTN.Push();
    EXPECT_EQ(e.current_page, 2);
}

// The summary has seven rows. One editor is run per schedule kind, so only the Schedule row
// changes between cases.
TEST_F(EditorTest, TheSummaryShowsEachScheduleKindInEnglish) {
    struct Case {
        const char* name;
        // set makes the page-1 choice; cell is the text the Schedule row must show for it. The
        // none case sets nothing and still expects "None", so None is the kind an added task
        // starts with.
        std::function<void(win::Add_Modify&)> set;
        std::string cell;
    } cases[] = {
        {"daily", [](auto& e) { e.RBut_Daily.Value(true); e.CBox_start_hour.ListIndex(15); }, "Daily  /   PM 3:00"},
        {"weekly", [](auto& e) { e.RBut_Weekly.Value(true); e.CBox_Weekly.ListIndex(3); },
         "Weekly  /   Wednsday  /   PM12:00"},
        {"monthly", [](auto& e) { e.RBut_Monthly.Value(true); e.CBox_monthday.ListIndex(30); e.CBox_start_hour.ListIndex(0); },
         "Monthly  /   31  /   AM 0:00"},
        {"none", [](auto&) {}, "None"},
    };
    // Each case opens a fresh Add editor and ends with Cancel, so no choice carries into the next
    // case.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& e = openAdd();
        // The name keeps its blanks on the summary. test_save expects the stored name to be
        // trimmed.
        fillPage0(e, "  Docs ", "/home/u/docs", "/mnt/nas");
        c.set(e);
        // The newlines between patterns reach row 4 unchanged.
        e.Excluded_extensions_field.Text("*.tmp\n*.bak\n*.o");
        e.full_type.Value(true);
        toSummary(e);
        const rb::Listbox& l = e.info_list;
        EXPECT_TRUE(l.HasHeading());
        EXPECT_EQ(l.ColumnCount(), 2);
        EXPECT_EQ(l.Heading(0), "Factors");
        EXPECT_EQ(l.Heading(1), "Values");
        // ASSERT rather than EXPECT: with fewer than seven rows, the cell reads below would go
        // past the list.
        ASSERT_EQ(l.ListCount(), 7);
        using R = std::vector<std::string>;
        EXPECT_EQ(summaryRow(l, 0), (R{"Task name", "  Docs "}));  // as typed
        EXPECT_EQ(summaryRow(l, 1), (R{"Source folder", "/home/u/docs"}));
        EXPECT_EQ(summaryRow(l, 2), (R{"Destination folder", "/mnt/nas"}));
        // Worked values: daily with hour index 15 gives "PM 3:00". Weekly with index 3 gives the
        // fourth name, and with no hour chosen it gives "PM12:00". Monthly with index 30 gives day
        // 31 (index plus one), and hour index 0 gives "AM 0:00".
        EXPECT_EQ(summaryRow(l, 3), (R{"Schedule", c.cell}));
        EXPECT_EQ(summaryRow(l, 4), (R{"Excluded extentions", "*.tmp\n*.bak\n*.o"}));
        EXPECT_EQ(summaryRow(l, 5), (R{"Backup type", "Full"}));
        EXPECT_EQ(summaryRow(l, 6), (R{"Save as quick backup task", "Yes"}));
        e.Cancel_BTN.Push();
    }
}

TEST_F(EditorTest, TheSummaryTakesSectionFourOfTheLanguageFile) {
    useLanguage({{3, section3()},
                 {4, {"H1", "H2", "Name", "Src", "Dst", "Sched", "D,W", "Ext", "Type", "Inc,Ful", "QB", "Y,N"}},
                 {5, {"a,b,c,d,e,f,g"}}});
    auto& e = openAdd();
    fillPage0(e, "Docs", "/a", "/b");
    e.RBut_Monthly.Value(true);
    e.CBox_monthday.ListIndex(1);
    toSummary(e);
    const rb::Listbox& l = e.info_list;
    EXPECT_EQ(l.Heading(0), "H1");
    EXPECT_EQ(l.Heading(1), "H2");
    using R = std::vector<std::string>;
    // Line 7 has no third field: the monthly cell starts with the separator.
    EXPECT_EQ(summaryRow(l, 3), (R{"Sched", "  /   2  /   PM12:00"}));
    // Neither the type nor the quick flag is touched. The cells take the first field of their
    // list: "Inc" from "Inc,Ful" and "Y" from "Y,N".
    EXPECT_EQ(summaryRow(l, 5), (R{"Type", "Inc"}));
    EXPECT_EQ(summaryRow(l, 6), (R{"QB", "Y"}));
    // A section of exactly twelve lines is accepted without a message.
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(EditorTest, AWrongSectionFourGivesTheMessageAndTheEnglishSummary) {
    // 11 and 13 lines lie one either side of the accepted twelve. Only the count is at issue,
    // because every line is "x".
    for (int lines : {11, 13}) {
        SCOPED_TRACE(lines);
        std::vector<std::string> s4(static_cast<std::size_t>(lines), "x");
        useLanguage({{3, section3()}, {4, s4}, {5, {"a,b,c,d,e,f,g"}}});
        auto& e = openAdd();
        fillPage0(e, "Docs", "/a", "/b");
        toSummary(e);
        EXPECT_EQ(dialogs.messages(),
                  std::vector<std::string>{"language file is incorrect with this page, default is English"});
        EXPECT_EQ(e.info_list.Heading(0), "Factors");
        EXPECT_EQ(e.info_list.Cell(3, 1), "None");
        e.Cancel_BTN.Push();
        // Without clearing, the next pass would see this pass's message as well as its own.
        rb::Dialogs::clearShown();
    }
}

TEST_F(EditorTest, BackAndNextRebuildTheSummaryOnceAndRestoreTheButtons) {
    auto& e = openAdd();
    fillPage0(e, "Docs", "/a", "/b");
    // The run box is checked on the summary, so the test can show it keeps its value when Back
    // hides it.
    e.Page5_run.Value(true);
    toSummary(e);
    e.Back_BTN.Push();
    EXPECT_EQ(e.current_page, 3);
    // Back empties the list, and the next Next refills it to seven rows. Rebuilding on each visit
    // therefore never appends a second set.
    EXPECT_EQ(e.info_list.ListCount(), 0);
    EXPECT_FALSE(e.Done_BTN.Visible());
    EXPECT_TRUE(e.Next_BTN.Visible());
    EXPECT_TRUE(e.Next_BTN.Enabled());
    EXPECT_FALSE(e.Page5_run.Visible());
    EXPECT_TRUE(e.Page5_run.Value());
    EXPECT_TRUE(e.Page4.Visible());
    e.Next_BTN.Push();
    EXPECT_EQ(e.info_list.ListCount(), 7);
    EXPECT_TRUE(e.Done_BTN.Visible());
    EXPECT_EQ(e.Done_BTN.Left(), 523);
    // Four Backs lead from the summary (page 4) to page 0.
    for (int p = 3; p >= 0; --p) e.Back_BTN.Push();
    ASSERT_EQ(e.current_page, 0);
    EXPECT_TRUE(e.Next_BTN.Visible());
    EXPECT_TRUE(e.Next_BTN.Enabled());
    EXPECT_TRUE(e.Back_BTN.Visible());
    // Back stays on screen on page 0 but cannot be pressed.
    EXPECT_FALSE(e.Back_BTN.Enabled());
    EXPECT_TRUE(e.ams(0).Bold());
    // Back onto page 0 enables Next whatever the fields hold; only the name
    // can disable it again.
    e.src_field.Text("");
    e.Back_BTN.Push();  // disabled: nothing happens
    EXPECT_EQ(e.current_page, 0);
    // An empty source folder does not disable Next. This matches the "emptying a folder keeps
    // Next" row of the page-0 table.
    EXPECT_TRUE(e.Next_BTN.Enabled());
}

TEST_F(EditorTest, CancelStoresNothingAndLeavesModifyMode) {
    const fs::path a = dir("a"), b = dir("b");
    addTask(4, "Docs", a, b);
    // A schedule row for the task makes the dump cover schedule rows too. Choosing None must not
    // delete this row when the edit is cancelled.
    exec("insert into schedule(t_id,weekday,start_hour) values(4,2,8)");
    const std::string before = dumpDatabase();
    // Cancel is pressed after 0 to 4 Nexts, so every page is covered, the summary included.
    for (int page = 0; page <= 4; ++page) {
        SCOPED_TRACE(page);
        auto& e = openModify(4);
        e.task_name_field.Text("Changed");
        e.RBut_None.Value(true);
        for (int p = 0; p < page; ++p) e.Next_BTN.Push();
        e.Cancel_BTN.Push();
        EXPECT_FALSE(isOpen());
        EXPECT_FALSE(win::Wizard::addModOn());
        // Cancel must also remove the editor from navigation, not just hide it.
        EXPECT_FALSE((App().navigation().if_open(Place::Editor) != nullptr));
        EXPECT_EQ(dumpDatabase(), before);
    }
}

namespace {

// Keys as the user types them: to the control that has the window's
// keyboard, or to the window itself when none has it.
void typeKeys(rb::Window& w, const std::string& text) {
    // Each character goes to whichever widget has focus at that moment. A key that moved the focus
    // would therefore send the next key to the new widget.
    for (char ch : text) {
        QWidget* target = w.widget()->focusWidget();
        if (!target) target = w.widget();
        // Qt's letter key codes form a contiguous run from Key_A, so 's' becomes Key_A+18, which
        // is Key_S. Other characters pass their own code, which for printable ASCII equals Qt's
        // key code.
        const int key = std::isalpha(static_cast<unsigned char>(ch)) ? Qt::Key_A + (std::toupper(ch) - 'A') : ch;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(ch)));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(QChar(ch)));
        // sendEvent delivers synchronously, so both events are handled before typeKeys returns and
        // the checks that follow see their effect.
        QApplication::sendEvent(target, &press);
        QApplication::sendEvent(target, &release);
    }
}

bool hasKeyboard(rb::Window& w, rb::Control& c) {
    QWidget* f = w.widget()->focusWidget();
    // Besides the control's own widget, an inner child of it also counts as having the keyboard,
    // since a composite control may hand focus to an inner widget.
    return f && (f == c.widget() || c.widget()->isAncestorOf(f));
}

}  // namespace

// The keyboard follows the page shown: a control left with it on a page that
// Next or Back hides takes no key typed on the next page before a click
// there. (The weekday list left with it turned "Wednsday" into "Saturday" at
// the first "s", and Done stored that.)
TEST_F(EditorTest, KeysTypedAfterNextOrBackNeverReachAHiddenPage) {
    const fs::path a = dir("a"), b = dir("b");
    struct Case {
        const char* name;
        int page;                // page of the control with the keyboard
        rb::Control& control;
        bool next;               // Next, else Back
        std::function<std::string()> value;
    };
    auto& e = openAdd();
    // The window is shown and activated so that SetFocus and the key events act as they would on
    // screen.
    e.Show();
    e.widget()->activateWindow();
    fillPage0(e, "Docs", a.string(), b.string());
    e.RBut_Weekly.Value(true);
    // Weekly with index 3 is set up front, so the Done at the end stores weekday 3 unless a stray
    // key changed it.
    e.CBox_Weekly.ListIndex(3);
    // The cases cover Next from page 1, Back from page 2 and Next from page 0. The loop walks to
    // each case's page from wherever the previous case left the editor.
    Case cases[] = {
        {"the weekday list, then Next", 1, e.CBox_Weekly, true, [&] { return e.CBox_Weekly.Text(); }},
        {"the extensions, then Back", 2, e.Excluded_extensions_field, false,
         [&] { return e.Excluded_extensions_field.Text(); }},
        {"the task name, then Next", 0, e.task_name_field, true, [&] { return e.task_name_field.Text(); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (e.current_page > c.page) e.Back_BTN.Push();
        while (e.current_page < c.page) e.Next_BTN.Push();
        ASSERT_EQ(e.current_page, c.page);
        c.control.SetFocus();
        ASSERT_TRUE(hasKeyboard(e, c.control));
        // Read before leaving the page: any key that reached the hidden control would show as a
        // change.
        const std::string before = c.value();
        (c.next ? e.Next_BTN : e.Back_BTN).Push();
        ASSERT_NE(e.current_page, c.page);
        // Both keys are printable, so either control would take them as input if it still had the
        // keyboard.
        typeKeys(e, "sx");
        EXPECT_FALSE(hasKeyboard(e, c.control));
        EXPECT_EQ(c.value(), before);
    }
    // Done stores the weekday chosen: Wednesday.
    toSummary(e);
    e.Done_BTN.Push();
    // The row reads no monthday, weekday 3 and hour 12, the hour an untouched schedule has. Id 4
    // is the first id a new task takes.
    EXPECT_EQ(scheduleRows(4), std::vector<std::string>{"-/3/12"});
}
