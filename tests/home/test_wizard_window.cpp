// The home window: its labels, the language choice, its buttons, pointer,
// close, minimize and menu.
#include "tests/home/home_fixture.h"
#include "tests/support/task_store_access.h"

#include "windows/editor/add_modify.h"
#include "windows/quick/ql.h"
#include "windows/quick/quickbackup.h"
#include "windows/quick/quickbackup2.h"
#include "tests/support/textfit.h"

namespace hometest {
namespace {

// Shown when the leading section of the language file has the wrong line count.
const char* const kLeadingWrong = "language file incorrect, default is English";
// Shown when the task-window section of the language file is wrong.
const char* const kTasksWrong = "language file is incorrect task list window, default is English";

// The 11 texts for ws(0) to ws(10), in index order; they are compared exactly, character for
// character.
std::vector<std::string> builtInLabels() {
    return {"Chose Language",
            "Single Task Quick Backup --",
            "Backup single task by selecting source and destination (or using default NAS)",
            "Multi Task Quick Backup --",
            "Backup muti task with default setting(source,destination,file type...)",
            "Quick Add Task --",
            "Add new task to all task list or multi task quick backup list",
            "Manually Backup and Task List --",
            "Show all task informations and options(exclude single task quick backup)",
            "Minimize at start",
            "startup"};
}

TEST_F(HomeTest, WithoutALanguageFileTheLabelsAreTheBuiltInTexts) {
    // No language files are set up, so no file is loaded and no message is shown.
    win::Wizard& w = Wizard();
    EXPECT_EQ(App().tasks().Language().file, nullptr);
    EXPECT_EQ(labelTexts(w), builtInLabels());
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(HomeTest, ChineseChosenWithoutItsFileKeepsEnglishSilently) {
    makeDatabase(1);
    // The English file is present but the Chinese one is absent: the stored choice 1 stays in
    // force, no file is loaded and nothing is shown.
    withLanguageFiles(true, false);
    win::Wizard& w = Wizard();
    EXPECT_EQ(App().tasks().Language().select, 1);
    EXPECT_EQ(App().tasks().Language().file, nullptr);
    EXPECT_EQ(labelTexts(w), builtInLabels());
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(HomeTest, ChoosingALanguageRelabelsStoresAtOnceAndLocksTheList) {
    withLanguageFiles();
    win::Wizard& w = Wizard();
    ASSERT_TRUE(w.ComboBox1.Enabled());

    // Setting the index runs the change handler as a user's choice would.
    w.ComboBox1.ListIndex(1);
    EXPECT_EQ(App().tasks().Language().select, 1);
    // The new labels come from ch.txt at once, without a restart.
    EXPECT_EQ(w.ws(2).Text(), "選擇來源與目的地以備份單一工作（或使用預設NAS）");
    EXPECT_EQ(w.ws(10).Text(), "startup");
    // Stored when made: another connection sees it without a close.
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"1"}));
    // The user's first choice locks the list for the rest of the run.
    EXPECT_FALSE(w.ComboBox1.Enabled());
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(HomeTest, BackToEnglishWithoutItsFileKeepsTheChineseLabels) {
    makeDatabase(1);
    // Only the Chinese file is present: Chinese labels load at start, and switching back finds no
    // English file.
    withLanguageFiles(false, true);
    win::Wizard& w = Wizard();
    const auto chinese = labelTexts(w);
    ASSERT_NE(chinese, builtInLabels());
    w.ComboBox1.ListIndex(0);
    EXPECT_EQ(App().tasks().Language().file, nullptr);
    EXPECT_EQ(App().tasks().Language().select, 0);
    // With no file for the new choice, the labels stay as they were while select and the stored
    // value both change.
    EXPECT_EQ(labelTexts(w), chinese);
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"0"}));
}

TEST_F(HomeTest, LeadingSectionOneLineOffShowsItsMessageAndKeepsTheLabels) {
    for (int delta : {-1, +1}) {
        SCOPED_TRACE(delta);
        auto lines = shippedLines("en.txt");
        // A changed heading would appear if the section were read, so built-in labels afterwards
        // prove it was rejected.
        lines[1] = "A changed heading";
        // Removing or adding a line at index 3 shifts the section by one line in either direction.
        if (delta < 0)
            lines.erase(lines.begin() + 3);
        else
            lines.insert(lines.begin() + 3, "one line too many");
        writeLanguage("en.txt", lines);
        newRun();
        win::Wizard& w = Wizard();
        // One message per start, and only the leading-section message.
        EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{kLeadingWrong}));
        EXPECT_EQ(labelTexts(w), builtInLabels());
        app->CurrentWindow = nullptr;
        rbtest::closeAllWindows();
        // Also clears the recorded dialogs so the next pass counts only its own messages.
        rb::Dialogs::clearShown();
        app = std::make_unique<App_QUORIN>();
    }
}

TEST_F(HomeTest, StoredChineseRelabelsTheTaskWindowAndEnglishRelabelsItBack) {
    makeDatabase(1);
    withLanguageFiles();
    // Turns on the screen pictures used by `grab` below.
    withPictures();
    Wizard();
    win::main_backup& t = main_backup();
    EXPECT_EQ(t.clickinfo.Text(), "請點選工作以顯示資訊");
    EXPECT_EQ(t.Stop_now_BTN.Caption(), "停止");
    EXPECT_EQ(t.MainTab.Caption(0), "工作");
    EXPECT_EQ(t.MainTab.Caption(1), "記錄");
    EXPECT_EQ(t.clear_btn.Caption(), "清除記錄");
    EXPECT_EQ(t.Add_BTN.Caption(), "新增");
    EXPECT_EQ(t.Edit_BTN.Caption(), "修改");
    EXPECT_EQ(t.Del_BTN.Caption(), "刪除");
    EXPECT_EQ(t.Run_BTN.Caption(), "執行");
    EXPECT_EQ(t.info_list.Heading(0), "項目");
    EXPECT_EQ(t.log_histry.Heading(1), "訊息");
    app->go_to_window(&t);
    // The window is made current and captured so the captions can be checked to fit inside their
    // controls.
    QImage picture = rbtest::grab(t, "task_window_chinese");
    EXPECT_TRUE(rbtest::captionsInside(t, picture));
    EXPECT_TRUE(dialogs.shown().empty());

    // Choosing English on the home window relabels the task window already open.
    Wizard().ComboBox1.ListIndex(0);
    EXPECT_EQ(t.Stop_now_BTN.Caption(), "Stop");
    EXPECT_EQ(t.MainTab.Caption(0), "Tasks");
    EXPECT_EQ(t.Run_BTN.Caption(), "Run");
    EXPECT_EQ(t.info_list.Heading(1), "Values");
    EXPECT_EQ(&main_backup(), &t);  // relabelled, not created anew
}

TEST_F(HomeTest, WrongSectionSevenAtStartUpShowsBothMessagesInOrderAndEnglishHeadings) {
    makeDatabase(1);
    auto lines = shippedLines("ch.txt");
    auto seven = std::find(lines.begin(), lines.end(), "7");
    ASSERT_NE(seven, lines.end());
    // The extra line goes right after the line reading "7", so only that section's line count is
    // off.
    seven = lines.insert(seven + 1, "one line too many");
    writeLanguage("ch.txt", lines);
    Wizard();
    // The task-list message comes first, then the one for the window itself.
    EXPECT_EQ(dialogs.messages(),
              (std::vector<std::string>{kTasksWrong, "language file is incorrect with this window, default is English"}));
    // The task window's headings fall back to English.
    EXPECT_EQ(main_backup().info_list.Heading(0), "Factors");
    EXPECT_EQ(main_backup().log_histry.Heading(0), "Time");
    // The home window's labels come from the leading section all the same.
    EXPECT_EQ(Wizard().ws(1).Text(), "單一工作快速備份 --");
}

TEST_F(HomeTest, HomeWindowPictureShowsItsHeadingsWholeInBothLanguages) {
    withPictures();
    withLanguageFiles();
    for (int language : {0, 1}) {
        SCOPED_TRACE(language);
        if (language == 1) {
            // The second pass stores Chinese before start-up so that start reads it.
            makeDatabase(1);
        }
        win::Wizard& w = Wizard();
        ASSERT_EQ(App().tasks().Language().select, language);
        w.Show();
        // Pumps events so the shown window is laid out and drawn before the capture.
        rbtest::pump(50);
        QImage picture = rbtest::grab(w, language ? "home_window_chinese" : "home_window_english");
        EXPECT_TRUE(rbtest::captionsInside(w, picture));
        // The capture is 597 by 443 in both languages.
        EXPECT_EQ(picture.width(), 597);
        EXPECT_EQ(picture.height(), 443);
        // Inside the window: two buttons, four labels and the version.
        for (int i : {1, 2, 7, 8}) {
            rb::StaticText& l = w.ws(i);
            EXPECT_TRUE(l.Visible());
            // Each of these labels ends inside the window's width.
            EXPECT_LE(l.Left() + l.Width(), w.Width());
            expectFits(l, "ws(" + std::to_string(i) + ")");
        }
        // Every label fits, also those laid out beyond the window's edge.
        for (int i = 0; i <= 10; ++i) expectFits(w.ws(i), "ws(" + std::to_string(i) + ")");
        expectFits(w.VersionText, "VersionText");
        for (rb::Control* c : {static_cast<rb::Control*>(&w.quickbutton), static_cast<rb::Control*>(&w.custombutton),
                               static_cast<rb::Control*>(&w.ws(3)), static_cast<rb::Control*>(&w.ws(4))})
            EXPECT_GE(c->Left(), 703);
        app->CurrentWindow = nullptr;
        rbtest::closeAllWindows();
        // Each pass removes the database and starts a new run so the next pass starts clean.
        std::filesystem::remove(dbPath());
        newRun();
    }
}

TEST_F(HomeTest, PointerIsAFingerOverTheButtonsAndAnArrowOverADisabledAddButton) {
    win::Wizard& w = Wizard();
    for (rb::BevelButton* b : {&w.quickbutton, &w.taskbutton, &w.custombutton, &w.FastButton}) {
        // The cursor is reset to Arrow first, so a finger afterwards can only come from
        // MouseEnter.
        b->MouseCursor(rb::Cursor::Arrow);
        b->MouseEnter();
        EXPECT_EQ(b->MouseCursor(), rb::Cursor::FingerPointer);
    }
    w.custombutton.Enabled(false);
    w.custombutton.MouseEnter();
    // A disabled button keeps the arrow on entry.
    EXPECT_EQ(w.custombutton.MouseCursor(), rb::Cursor::Arrow);
}

TEST_F(HomeTest, TaskButtonShowsTheTaskWindowInTheHomeWindowsPlace) {
    win::Wizard& w = Wizard();
    // The home window must be current before the push, so the position is handed over from it.
    app->go_to_window(&w);
    w.Left(140);
    w.Top(90);
    w.taskbutton.Push();
    EXPECT_FALSE(w.Visible());
    EXPECT_TRUE(main_backup().Visible());
    EXPECT_EQ(app->CurrentWindow, &main_backup());
    // The task window takes the home window's left and top (140, 90).
    EXPECT_EQ(main_backup().Left(), 140);
    EXPECT_EQ(main_backup().Top(), 90);
}

TEST_F(HomeTest, QuickAndAddButtonsHandOverAndSetTheFlags) {
    win::Wizard& w = Wizard();
    app->go_to_window(&w);

    // Quick backup opens QL, hides the home window, keeps wizardOpen set and leaves the current
    // window unchanged.
    w.quickbutton.Push();
    EXPECT_NE(QL_if_open(), nullptr);
    EXPECT_TRUE(App().home().wizardOpen);
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(app->CurrentWindow, &w);

    // The home window is shown again before the second button is pushed.
    w.Show();
    w.custombutton.Push();
    EXPECT_NE(Add_Modify_if_open(), nullptr);
    // The editor remembers it was opened from the home window, and wizardOpen is cleared.
    EXPECT_TRUE(Add_Modify().from_wizard());
    EXPECT_FALSE(App().home().wizardOpen);
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(app->CurrentWindow, &w);
}

// The editor the home window opened shows it again on Cancel; one the task
// window opens afterwards does not, whatever the earlier editor was.
TEST_F(HomeTest, EditorCancelShowsTheHomeWindowOnlyWhenItOpenedTheEditor) {
    win::Wizard& w = Wizard();
    app->go_to_window(&w);
    w.custombutton.Push();
    ASSERT_FALSE(w.Visible());
    // Cancel closes the editor and shows the home window again.
    Add_Modify().Cancel_BTN.Push();
    EXPECT_EQ(Add_Modify_if_open(), nullptr);
    EXPECT_TRUE(w.Visible());

    // Opened from the home window, then closed otherwise than by Cancel.
    w.custombutton.Push();
    // Closing without Cancel, then hiding the home window by hand.
    Add_Modify().Close();
    w.Hide();
    // The editor reopened through a navigation request, not the button, is not marked as from the
    // home window.
    App().navigation().Ask(request::ShowEditor{});
    EXPECT_FALSE(Add_Modify().from_wizard());
    Add_Modify().Cancel_BTN.Push();
    EXPECT_FALSE(w.Visible());
}

TEST_F(HomeTest, FastButtonBuildsNoDestinationWindowAndMakesQuickBackupCurrent) {
    win::Wizard& w = Wizard();
    app->go_to_window(&w);
    // Any existing destination window is closed first, with a pump so the close completes, so the
    // check below shows the button creates none.
    if (QuickBackup2_if_open()) QuickBackup2().Close();
    rbtest::pump(10);
    w.FastButton.Push();
    EXPECT_EQ(QuickBackup2_if_open(), nullptr);
    EXPECT_TRUE(QuickBackup().Visible());
    EXPECT_EQ(app->CurrentWindow, &QuickBackup());
    EXPECT_TRUE(App().home().wizardOpen);
    EXPECT_FALSE(w.Visible());
    // With no stored runs the list holds one placeholder row.
    ASSERT_EQ(QuickBackup().Pop_Record.ListCount(), 1);
    EXPECT_EQ(QuickBackup().Pop_Record.List(0), "No record");

    // A quick run stored while the window is hidden: it heard the store and
    // lists it when pressed again.
    win::QuickBackup* first = &QuickBackup();
    // Making the home window current again hides the quick window while the run is stored.
    app->go_to_window(&w);
    // The store notifies the open window, which replaces the placeholder with the run's time.
    App().tasks().StoreQuickRun(1, "2024-05-06 07:08:09", "/a", "/b");
    ASSERT_EQ(QuickBackup().Pop_Record.ListCount(), 1);
    EXPECT_EQ(QuickBackup().Pop_Record.List(0), "2024-05-06 07:08:09");
    w.FastButton.Push();
    // The second push reuses the same window instead of making a new one.
    EXPECT_EQ(&QuickBackup(), first);
    ASSERT_EQ(QuickBackup().Pop_Record.ListCount(), 1);
    EXPECT_EQ(QuickBackup().Pop_Record.List(0), "2024-05-06 07:08:09");
    EXPECT_EQ(app->CurrentWindow, &QuickBackup());
}

TEST_F(HomeTest, CloseStoresTheLanguageInForceAndQuits) {
    withLanguageFiles();
    win::Wizard& w = Wizard();
    // Another window is current: the close asks nothing.
    app->CurrentWindow = nullptr;
    // Sets select 1 in memory without storing it, so the write seen below must come from Close.
    rbtest::setLanguage(App().tasks(), App().tasks().Language().file, 1);  // as a choice would leave it
    w.Close();
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_FALSE(App().home().wizardOpen);
    EXPECT_TRUE(app->HasQuit());
    // Close writes the language in force to the table before quitting.
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"1"}));
}

TEST_F(HomeTest, CloseBoxOnTheCurrentHomeWindowAsksAndBackKeepsItOpen) {
    win::Wizard& w = Wizard();
    app->go_to_window(&w);
    // The next dialog is answered with "Back".
    dialogs.answer("Back");
    // TryClose returns false when the close is refused; the argument is passed as false.
    EXPECT_FALSE(w.TryClose(false));
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "If you want to quit Pellora then click [Exit]");
    EXPECT_FALSE(w.IsClosed());
    EXPECT_FALSE(app->HasQuit());
}

TEST_F(HomeTest, RestoreShowsTheWindowMinimizeChangesNoFlagAndTheMenuIsHandled) {
    win::Wizard& w = Wizard();
    // The flag is recorded first so the minimize can be checked to leave it alone.
    const bool open = App().home().wizardOpen;
    w.Event_Minimize();
    EXPECT_EQ(App().home().wizardOpen, open);
    ASSERT_FALSE(w.Visible());
    w.Event_Restore();
    EXPECT_TRUE(w.Visible());
    // Only the "Untitled" menu item is handled; any other name returns false.
    EXPECT_TRUE(w.HandleMenu("Untitled"));
    EXPECT_FALSE(w.HandleMenu("Something else"));
}

} // namespace
} // namespace hometest
