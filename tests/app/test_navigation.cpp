// Navigation between the main windows, the shell's two questions, the
// dispatch window and the tray item's menu.
#include "windows/devices/browse_window.h"
#include "tests/support/task_store_access.h"
#include "windows/devices/dispatch_window.h"
#include "windows/tray/tray.h"
#include "windows/editor/add_modify.h"
#include "windows/quick/ql.h"
#include "windows/quick/quickbackup.h"
#include "windows/quick/quickbackup2.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/menu.h"
#include "windows/setup/main_setup.h"
#include "tests/app/shell_fixture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QSize>
#include <QSystemTrayIcon>
#include <QWidget>

#include <fstream>
#include <functional>

using apptest::ShellTest;

namespace {

using WindowFn = std::function<rb::Window*()>;

// Maps the window names used in the test parameters to functions that call each window's accessor;
// the map is a function-local static, so it is built only once.
const std::map<std::string, WindowFn>& windows() {
    static const std::map<std::string, WindowFn> m = {
        {"Browse_Window", [] { return static_cast<rb::Window*>(&Browse_Window()); }},
        {"Dispatch_Window", [] { return static_cast<rb::Window*>(&Dispatch_Window()); }},
        {"Wizard", [] { return static_cast<rb::Window*>(&Wizard()); }},
        {"main_setup", [] { return static_cast<rb::Window*>(&main_setup()); }},
        {"main_backup", [] { return static_cast<rb::Window*>(&main_backup()); }},
        {"QuickBackup", [] { return static_cast<rb::Window*>(&QuickBackup()); }},
        {"QuickBackup2", [] { return static_cast<rb::Window*>(&QuickBackup2()); }},
        {"QL", [] { return static_cast<rb::Window*>(&QL()); }},
    };
    return m;
}

// at() throws std::out_of_range for a name missing from the map, so a mistyped case name fails the
// test instead of passing quietly.
rb::Window* windowNamed(const std::string& name) { return windows().at(name)(); }

} // namespace

// ---------------------------------------------------------------- back chain

struct BackCase {
    std::string from;
    std::string to;  // "" = nothing happens
};

// Short names in test listings (the name suffix already says the case).
void PrintTo(const BackCase& c, std::ostream* os) { *os << c.from; }

// Each BackCase runs as its own test, with the from name as the test's name suffix.
class BackChain : public ShellTest, public ::testing::WithParamInterface<BackCase> {};

TEST_P(BackChain, ShowsThePrecedingWindowAtTheCurrentPlace) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    rb::Window* from = windowNamed(GetParam().from);
    app->go_to_window(from);
    // The odd position lets the test check that the preceding window takes exactly the place the
    // current one had.
    from->Left(123);
    from->Top(145);
    ASSERT_EQ(app->CurrentWindow, from);

    app->go_back_window(from);

    // An empty target means going back from this window does nothing: it stays current and shown.
    if (GetParam().to.empty()) {
        EXPECT_EQ(app->CurrentWindow, from);
        EXPECT_TRUE(from->Visible());
        return;
    }
    rb::Window* to = windowNamed(GetParam().to);
    EXPECT_EQ(app->CurrentWindow, to);
    EXPECT_TRUE(to->Visible());
    EXPECT_EQ(to->Left(), 123);
    EXPECT_EQ(to->Top(), 145);
    // Only the chosen main window shows; the single-task quick backup window
    // is not one of them and stays.
    for (const char* main : {"Browse_Window", "Dispatch_Window", "Wizard", "main_setup", "main_backup"}) {
        rb::Window* w = windowNamed(main);
        if (w != to) EXPECT_FALSE(w->Visible()) << main;
    }
    // Going back from QuickBackup shows Wizard but leaves QuickBackup itself visible.
    if (GetParam().from == "QuickBackup") EXPECT_TRUE(from->Visible());
}

// The chain is Dispatch_Window to Browse_Window, main_setup and Wizard to Dispatch_Window, and
// main_backup and QuickBackup to Wizard; Browse_Window, QuickBackup2 and QL have no preceding
// window.
INSTANTIATE_TEST_SUITE_P(Windows, BackChain,
                         ::testing::Values(BackCase{"Dispatch_Window", "Browse_Window"},
                                           BackCase{"main_setup", "Dispatch_Window"},
                                           BackCase{"Wizard", "Dispatch_Window"},
                                           BackCase{"main_backup", "Wizard"}, BackCase{"QuickBackup", "Wizard"},
                                           BackCase{"Browse_Window", ""}, BackCase{"QuickBackup2", ""},
                                           BackCase{"QL", ""}),
                         [](const auto& info) { return info.param.from; });

// Hiding or closing a window that does not exist makes none; one that
// exists is hidden or closed.
class NavigationAlone : public rbtest::AppTest {};

TEST_F(NavigationAlone, HideAndCloseMakeNoWindow) {
    // A closed window goes by itself; it says so as it closes.
    struct Plain : rb::Window {
        // Points at the test's window variable, so closing the window clears that variable and the
        // test can see it is gone.
        Plain** self;
        explicit Plain(Plain** s) : self(s) {}
        void Event_Close() override { *self = nullptr; }
    };
    int made = 0;
    Plain* window = nullptr;
    Navigation nav;
    // Register gets two functions: the first makes the window on demand and counts each making,
    // the second only reports the existing window or null.
    nav.Register(Place::QuickList, {[&]() -> rb::Window* {
                                        if (!window) {
                                            ++made;
                                            window = new Plain(&window);
                                        }
                                        return window;
                                    },
                                    [&]() -> rb::Window* { return window; }});
    // Before any show, hide and close find no window and must not make one, so made stays 0.
    nav.hide(Place::QuickList);
    nav.close(Place::QuickList);
    EXPECT_EQ(made, 0);
    nav.show(Place::QuickList);
    ASSERT_EQ(made, 1);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Visible());
    nav.hide(Place::QuickList);
    EXPECT_FALSE(window->Visible());
    // Closing runs Event_Close, which nulls window through self.
    nav.close(Place::QuickList);
    EXPECT_EQ(window, nullptr);
    // With window null again, hide and close must still not make a new one, so made stays 1.
    nav.hide(Place::QuickList);
    nav.close(Place::QuickList);
    EXPECT_EQ(made, 1);
    // Lets queued events run before the fixture tears down.
    rbtest::pump(10);
}

TEST_F(ShellTest, GoingToTheDeviceListRescansOnlyFromAnotherPhase) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_EQ(main_setup().current_phase, 0);
    addDevice({"nas1", "192.168.1.10", "00-14-FD-00-00-01", "QRX9172"});
    // Going to the device list while already in phase 0 keeps its single row.
    app->go_to_window(&Browse_Window());  // already in phase 0: the rows stay
    EXPECT_EQ(Browse_Window().ListBox1.ListCount(), 1);

    // From phase 1, going to the device list sets the phase back to 0 and starts a new scan that
    // empties both the device list and QuickBackup2's nasList.
    main_setup().move_to_phase(1);
    app->go_to_window(&Browse_Window());  // a new scan empties the lists
    EXPECT_EQ(main_setup().current_phase, 0);
    EXPECT_EQ(Browse_Window().ListBox1.ListCount(), 0);
    EXPECT_EQ(QuickBackup2().nasList.ListCount(), 0);
}

// ---------------------------------------------------------- back/exit question

struct CloseCase {
    std::string current;
    std::string asked;    // the window whose close asks
    std::string answer;   // "" = the dialog dismissed without a button
    bool dialog;          // a question is shown
    bool keepOpen;        // call_cancel_close's result
    // The window expected to be current and visible after the call.
    std::string shownAfter;
};

// Prints a short name for the case in test listings.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.asked << "/" << c.answer; }

class CancelClose : public ShellTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CancelClose, AnswersAsTheTableSays) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    const CloseCase& c = GetParam();
    app->go_to_window(windowNamed(c.current));
    rb::Window* asked = windowNamed(c.asked);
    // The answer is set before the call; clearing the shown record first means only this call's
    // question is counted.
    dialogs.answer(c.answer);
    rb::Dialogs::clearShown();

    EXPECT_EQ(app->call_cancel_close(asked), c.keepOpen);

    // Exactly one question, or none when the window whose close asks is not the current one.
    ASSERT_EQ(dialogs.shown().size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
        const auto& d = dialogs.shown()[0];
        EXPECT_EQ(d.kind, "MessageDialog");
        EXPECT_EQ(d.icon, 1);
        EXPECT_EQ(d.title, "");
        EXPECT_EQ(d.message, "If you want to quit Pellora then click [Exit]");
        // Only Browse_Window's question leaves out the line about going back, matching that
        // window's empty entry in the back chain.
        EXPECT_EQ(d.explanation, c.asked == "Browse_Window" ? "" : "If you want to go back then click [Back]");
        EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Exit"}));
    }
    EXPECT_EQ(app->CurrentWindow, windowNamed(c.shownAfter));
    EXPECT_TRUE(windowNamed(c.shownAfter)->Visible());
}

// Back keeps the window open and moves to the preceding window; Exit or a dismissed dialog returns
// false and leaves the current window in place. The first case asks main_setup while
// Dispatch_Window is current, so no question is shown.
INSTANTIATE_TEST_SUITE_P(
    Questions, CancelClose,
    ::testing::Values(CloseCase{"Dispatch_Window", "main_setup", "Back", false, false, "Dispatch_Window"},
                      CloseCase{"Browse_Window", "Browse_Window", "Back", true, true, "Browse_Window"},
                      CloseCase{"Browse_Window", "Browse_Window", "Exit", true, false, "Browse_Window"},
                      CloseCase{"Dispatch_Window", "Dispatch_Window", "Back", true, true, "Browse_Window"},
                      CloseCase{"Dispatch_Window", "Dispatch_Window", "Exit", true, false, "Dispatch_Window"},
                      CloseCase{"main_setup", "main_setup", "Back", true, true, "Dispatch_Window"},
                      CloseCase{"Wizard", "Wizard", "", true, false, "Wizard"},
                      CloseCase{"QuickBackup", "QuickBackup", "Back", true, true, "Wizard"}),
    [](const auto& info) {
        // Builds names such as "main_setup_Back_NotCurrent" and "Wizard_Escape".
        return info.param.asked + "_" + (info.param.answer.empty() ? "Escape" : info.param.answer) +
               (info.param.dialog ? "" : "_NotCurrent");
    });

TEST_F(ShellTest, TheCloseBoxOfTheCurrentWindowAsksAndBackKeepsItOpen) {
    REQUIRE_ISOLATION();
    startUp();
    app->go_to_window(&main_setup());
    dialogs.answer("Back");
    // Closing the widget directly goes through the same question; Back hides main_setup without
    // destroying it and shows Dispatch_Window.
    main_setup().widget()->close();  // the close box
    EXPECT_FALSE(app->HasQuit());
    EXPECT_NE(main_setup_if_open(), nullptr);
    EXPECT_FALSE(main_setup().Visible());
    EXPECT_EQ(app->CurrentWindow, &Dispatch_Window());
}

TEST_F(ShellTest, QuittingFromAPlaceThatClearedTheCurrentWindowAsksNothing) {
    REQUIRE_ISOLATION();
    startUp();
    // With no current window, Quit shows no question and leaves no window open.
    app->CurrentWindow = nullptr;
    app->Quit(0);
    EXPECT_TRUE(app->HasQuit());
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
}

struct CleanCase {
    std::string answer;
    bool result;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.answer; }

class CleanData : public ShellTest, public ::testing::WithParamInterface<CleanCase> {};

// Runs without startUp: only the Proceed answer returns true, while Cancel and a dismissed dialog
// both return false.
TEST_P(CleanData, OnlyProceedWipes) {
    dialogs.answer(GetParam().answer);
    EXPECT_EQ(app->Confirm_CleanData(), GetParam().result);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const auto& d = dialogs.shown()[0];
    EXPECT_EQ(d.icon, 1);
    EXPECT_EQ(d.message,
              "Installed HDD already have partitions in them; please use brand new or entirely empty HDD to install "
              "NAS software.If you want to cancel installation then click [Cancel]");
    EXPECT_EQ(d.explanation, "If you want to proceed to clean all data on HDD then click [Proceed]");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Proceed", "Cancel"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, CleanData,
                         ::testing::Values(CleanCase{"Proceed", true}, CleanCase{"Cancel", false},
                                           CleanCase{"", false}),
                         [](const auto& info) { return info.param.answer.empty() ? std::string("Escape") : info.param.answer; });

// ------------------------------------------------------------ dispatch window

TEST_F(ShellTest, DispatchButtonsShowTheirWindowInItsPlace) {
    REQUIRE_ISOLATION();
    startUp();
    app->go_to_window(&Dispatch_Window());
    Dispatch_Window().Left(211);
    Dispatch_Window().Top(97);

    // The setup button hides the dispatch window and shows main_setup at the dispatch window's
    // position.
    Dispatch_Window().setupbutton.Push();
    EXPECT_EQ(app->CurrentWindow, &main_setup());
    EXPECT_TRUE(main_setup().Visible());
    EXPECT_FALSE(Dispatch_Window().Visible());
    EXPECT_EQ(main_setup().Left(), 211);
    EXPECT_EQ(main_setup().Top(), 97);

    // Going back first makes the dispatch window current again before the second button is pushed.
    app->go_back_window(&main_setup());
    Dispatch_Window().backupbutton.Push();
    EXPECT_EQ(app->CurrentWindow, &Wizard());
    EXPECT_TRUE(Wizard().Visible());
    EXPECT_FALSE(Dispatch_Window().Visible());
    EXPECT_EQ(Wizard().Left(), 211);
}

// The device list and the dispatch window keep their size: no resize by the
// user, no maximise.
TEST_F(ShellTest, DeviceListAndDispatchWindowHaveAFixedSize) {
    REQUIRE_ISOLATION();
    for (rb::Window* w : {static_cast<rb::Window*>(&Browse_Window()), static_cast<rb::Window*>(&Dispatch_Window())}) {
        SCOPED_TRACE(w->Title());
        EXPECT_FALSE(w->Resizeable());
        EXPECT_FALSE(w->MaximizeButton());
        // These window-level limits keep their plain values while the widget's own minimum and
        // maximum are both 597 by 443, so the widget is what holds the size.
        EXPECT_EQ(w->MinWidth(), 64);
        EXPECT_EQ(w->MinHeight(), 64);
        EXPECT_EQ(w->MaxWidth(), 32000);
        EXPECT_EQ(w->MaxHeight(), 32000);
        EXPECT_EQ(w->widget()->minimumSize(), QSize(597, 443));
        EXPECT_EQ(w->widget()->maximumSize(), QSize(597, 443));
        // The resize is clamped to the fixed size, and the window's Width and Height report the
        // clamped values.
        w->widget()->resize(800, 600);  // as a drag of the window's corner asks
        EXPECT_EQ(w->widget()->size(), QSize(597, 443));
        EXPECT_EQ(w->Width(), 597);
        EXPECT_EQ(w->Height(), 443);
    }
}

TEST_F(ShellTest, DispatchWindowLooksAsLaidOut) {
    REQUIRE_ISOLATION();
    // Loads the pictures so the backdrop and icons can be compared with the picture accessors.
    withPictures();
    startUp();
    auto& d = Dispatch_Window();
    EXPECT_EQ(d.Width(), 597);
    EXPECT_EQ(d.Height(), 443);
    EXPECT_EQ(d.Title(), "Pellora");
    EXPECT_EQ(d.Backdrop(), QRX_bgmain());
    EXPECT_EQ(d.setupbutton.Icon(), Computer_1());
    EXPECT_EQ(d.backupbutton.Icon(), Disk_1());
    EXPECT_EQ(d.StaticText2.Text(), "System Installation Wizard");
    EXPECT_EQ(d.StaticText3.Text(), "Client to NAS Backup Wizard");
    EXPECT_EQ(d.VersionText.Text(), "Version: " + app->ShortVersion());
    // rfind with position 0 is a starts-with check: the help tag must begin with "Build ".
    EXPECT_EQ(d.VersionText.HelpTag().rfind("Build ", 0), 0u);
    // The setup button shows the computer picture (its screen is light blue).
    app->go_to_window(&d);
    QImage img = rbtest::grab(d, "dispatch_window");
    // Scans a 128 by 128 area (x 122 to 249, y 100 to 227) of the grabbed image. The mask drops
    // alpha before the exact colour match, and more than 100 of the 16384 pixels must match.
    int screen = 0;
    for (int x = 122; x < 250; ++x)
        for (int y = 100; y < 228; ++y) screen += (img.pixelColor(x, y).rgb() & 0xFFFFFF) == 0x4FC3F7u;
    EXPECT_GT(screen, 100);

    // Resting the pointer on a picture button shows the pointing hand there.
    EXPECT_EQ(d.setupbutton.MouseCursor(), rb::Cursor::Arrow);
    // The Enter event is sent straight to the button's widget, as the pointer would send it; only
    // the button it reaches changes its cursor.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(d.setupbutton.widget(), &enter);
    EXPECT_EQ(d.setupbutton.MouseCursor(), rb::Cursor::FingerPointer);
    EXPECT_EQ(d.setupbutton.widget()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(d.backupbutton.MouseCursor(), rb::Cursor::Arrow);
    QCoreApplication::sendEvent(d.backupbutton.widget(), &enter);
    EXPECT_EQ(d.backupbutton.MouseCursor(), rb::Cursor::FingerPointer);
}

// ------------------------------------------------------------------- tray item

namespace {

// Chooses the menu row with the given position (from 1) and records the texts.
rb::MenuItem::Chooser choose(int position) {
    // Position 0 or any position past the last row returns null, which the tests use to dismiss
    // the menu without a choice.
    return [position](rb::MenuItem& menu) -> rb::MenuItem* {
        return position > 0 && position <= menu.Count() ? &menu.Item(position - 1) : nullptr;
    };
}

} // namespace

// The built-in menu uses "-" rows as separators; dismissing it leaves Browse_Window current.
TEST_F(ShellTest, TrayMenuHasTheBuiltInTextsWithoutALanguageFile) {
    REQUIRE_ISOLATION();
    startUp();
    rb::MenuItem::shownMenus().clear();
    rb::MenuItem::setChooser(choose(0));  // dismissed
    app->trayicon->Click(rb::TrayItem::RightMouseButton);
    ASSERT_EQ(rb::MenuItem::shownMenus().size(), 1u);
    EXPECT_EQ(rb::MenuItem::shownMenus()[0],
              (std::vector<std::string>{"Re&scan device", "-", "&Restore window", "-", "&About", "-", "E&xit"}));
    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
}

TEST_F(ShellTest, TrayAboutFromTheBuiltInMenuHasFiveLines) {
    REQUIRE_ISOLATION();
    startUp();
    // Both quick windows are shown first, so the test can check that About puts them away.
    App().home().singleQBon = true;
    QuickBackup().Show();
    QuickBackup2().Show();
    // Position 5 is About: the rows are Rescan, separator, Restore, separator, About, separator,
    // Exit.
    rb::MenuItem::setChooser(choose(5));
    app->trayicon->Click(rb::TrayItem::LeftMouseButton);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const std::string about = dialogs.shown()[0].message;
    EXPECT_EQ(about.rfind(main_backup().Logo_text.Text() + "\r\nVersion: " + app->ShortVersion() + "\r\nBuild[" +
                              app->LongVersion() + "]\r\nQuorin",
                          0),
              0u)
        << about;
    // Starts at one line because there is one more line than there are CRLF pairs; adding 2 to i
    // moves past each pair it finds.
    int lines = 1;
    for (std::size_t i = 0; (i = about.find("\r\n", i)) != std::string::npos; i += 2) ++lines;
    EXPECT_EQ(lines, 5);
    // The side windows were put away first.
    EXPECT_FALSE(QuickBackup().Visible());
    EXPECT_FALSE(QuickBackup2().Visible());
}

TEST_F(ShellTest, TrayMenuTakesItsTextsFromTheLanguageFile) {
    REQUIRE_ISOLATION();
    startUp();
    std::filesystem::create_directories(appDir / "language");
    {
        std::ofstream f(appDir / "language" / "en.txt", std::ios::binary);
        // The line after the 16 marker gives the four menu texts in order, as the expected menu
        // below shows.
        f << "1\nsomething\n16\nRescan,Restore,About us,Quit\n17\n";
    }
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "language" / "en.txt").string()));

    rb::MenuItem::shownMenus().clear();
    // Position 3 is the restore row, because positions 2, 4 and 6 are separators.
    rb::MenuItem::setChooser(choose(3));  // the second text: restore
    app->trayicon->Click(rb::TrayItem::RightMouseButton);
    ASSERT_EQ(rb::MenuItem::shownMenus().size(), 1u);
    EXPECT_EQ(rb::MenuItem::shownMenus()[0],
              (std::vector<std::string>{"Rescan", "-", "Restore", "-", "About us", "-", "Quit"}));
    // From the language-file menu, restore shows the dispatch window.
    EXPECT_EQ(app->CurrentWindow, &Dispatch_Window());
    EXPECT_TRUE(Dispatch_Window().Visible());

    rb::MenuItem::setChooser(choose(5));
    app->trayicon->Click(rb::TrayItem::RightMouseButton);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const std::string about = dialogs.shown()[0].message;
    // The About text built from the language file has no Build line, so it has 4 lines instead of
    // 5.
    EXPECT_EQ(about.find("Build["), std::string::npos);
    int lines = 1;
    for (std::size_t i = 0; (i = about.find("\r\n", i)) != std::string::npos; i += 2) ++lines;
    EXPECT_EQ(lines, 4);
}

TEST_F(ShellTest, TrayMenuFallsBackWhenTheSectionIsMissing) {
    REQUIRE_ISOLATION();
    startUp();
    std::filesystem::create_directories(appDir / "language");
    {
        std::ofstream f(appDir / "language" / "en.txt", std::ios::binary);
        // The marker has nothing after it, so the language texts are not used and the menu keeps
        // the built-in texts.
        f << "1\nsomething\n15\nnot this\n16";  // the marker is the last line
    }
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "language" / "en.txt").string()));
    rb::MenuItem::shownMenus().clear();
    rb::MenuItem::setChooser(choose(3));  // built-in restore: the current window
    app->go_to_window(&Dispatch_Window());
    // Going through Dispatch_Window to Wizard makes Wizard the current window that the built-in
    // restore must keep.
    app->go_to_window(&Wizard());
    app->trayicon->Click(rb::TrayItem::RightMouseButton);
    ASSERT_EQ(rb::MenuItem::shownMenus().size(), 1u);
    EXPECT_EQ(rb::MenuItem::shownMenus()[0][0], "Re&scan device");
    EXPECT_EQ(app->CurrentWindow, &Wizard());
    EXPECT_TRUE(Wizard().Visible());
}

TEST_F(ShellTest, TrayDoubleClickClosesTheSideWindowsAndBringsTheCurrentWindowBack) {
    REQUIRE_ISOLATION();
    startUp();
    addDevice({"nas1", "192.168.1.10", "00-14-FD-00-00-01", "QRX9172"});
    // Calling the accessor opens the quick list window so the double-click has a side window to
    // close.
    QL();
    ASSERT_TRUE((App().navigation().if_open(Place::QuickList) != nullptr));
    rb::MenuItem::shownMenus().clear();
    // A double-click opens no menu: it closes QL and shows the device list without a rescan.
    app->trayicon->Click(rb::TrayItem::DoubleClick);
    EXPECT_EQ(QL_if_open(), nullptr);
    EXPECT_TRUE(rb::MenuItem::shownMenus().empty());
    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
    EXPECT_TRUE(Browse_Window().Visible());
    // The wizard was already in phase 0: no rescan.
    EXPECT_EQ(Browse_Window().ListBox1.ListCount(), 1);
}

TEST_F(ShellTest, TrayExitQuitsThroughTheQuestion) {
    REQUIRE_ISOLATION();
    startUp();
    // Opening Add_Modify sets addModOn, which quitting through the tray's Exit must clear.
    Add_Modify();
    ASSERT_TRUE(win::Wizard::addModOn());
    // Position 7 is Exit.
    rb::MenuItem::setChooser(choose(7));
    dialogs.answer("Exit");
    app->trayicon->Click(rb::TrayItem::RightMouseButton);
    EXPECT_TRUE(app->HasQuit());
    ASSERT_FALSE(dialogs.shown().empty());
    EXPECT_EQ(dialogs.shown()[0].message, "If you want to quit Pellora then click [Exit]");
    EXPECT_FALSE(win::Wizard::addModOn());
}

TEST_F(ShellTest, TrayItemIsInstalledWhereTheDesktopHasATrayAndItsClicksOpenTheMenu) {
    REQUIRE_ISOLATION();
    withPictures();
    // The forced tray value is set only around startUp and put back to -1 right after it.
    rb::SetSystemTrayAvailableForTesting(1);
    startUp();
    rb::SetSystemTrayAvailableForTesting(-1);
    ASSERT_FALSE(app->HasQuit());
    ASSERT_EQ(app->TrayItems().size(), 1u);
    EXPECT_EQ(app->TrayItems()[0], app->trayicon.get());
    ASSERT_TRUE(app->trayicon->Installed());
    QSystemTrayIcon* sys = app->trayicon->systemIcon();
    EXPECT_EQ(app->trayicon->Icon(), Quorin_ICO());
    EXPECT_FALSE(sys->icon().isNull());
    EXPECT_EQ(sys->toolTip().toStdString(), "Quorin pellora");

    // The desktop's clicks reach the menu; a double-click only brings the
    // current window back.
    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
        rb::MenuItem::shownMenus().clear();
        rb::MenuItem::setChooser(choose(0));
        emit sys->activated(reason);
        if (reason == QSystemTrayIcon::DoubleClick)
            rbtest::pump(20);
        else
            rbtest::waitFor([&] { return !rb::MenuItem::shownMenus().empty(); });
        EXPECT_EQ(rb::MenuItem::shownMenus().size(), reason == QSystemTrayIcon::DoubleClick ? 0u : 1u) << reason;
    }

    // "Rescan device" from another phase shows the device list and scans anew.
    addDevice({"nas1", "192.168.1.10", "00-14-FD-00-00-01", "QRX9172"});
    app->go_to_window(&Dispatch_Window());
    // Moving to phase 1 makes the rescan below really scan anew.
    main_setup().move_to_phase(1);
    ASSERT_EQ(Browse_Window().ListBox1.ListCount(), 1);
    rb::MenuItem::setChooser(choose(1));
    // Position 1 chooses "Rescan device".
    emit sys->activated(QSystemTrayIcon::Context);
    rbtest::waitFor([&] { return app->CurrentWindow == &Browse_Window(); });
    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
    EXPECT_TRUE(Browse_Window().Visible());
    EXPECT_EQ(main_setup().current_phase, 0);
    EXPECT_EQ(Browse_Window().ListBox1.ListCount(), 0);  // emptied by the new scan

    // The program's end takes the item out of the tray; a late click goes nowhere.
    app->CurrentWindow = nullptr;
    app->Quit(0);
    EXPECT_FALSE(app->trayicon->Installed());
    EXPECT_TRUE(app->TrayItems().empty());
}

TEST_F(ShellTest, WithoutASystemTrayTheItemIsNotInstalled) {
    REQUIRE_ISOLATION();
    // With the tray forced off, the item is still created but never installed or listed.
    rb::SetSystemTrayAvailableForTesting(0);
    startUp();
    rb::SetSystemTrayAvailableForTesting(-1);
    ASSERT_NE(app->trayicon, nullptr);  // the discovery still sends
    EXPECT_FALSE(app->trayicon->Installed());
    EXPECT_TRUE(app->TrayItems().empty());
}
