// Start-up, the single-instance guard, the command line and the log file.
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "windows/quick/quickbackup2.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/mutex.h"
#include "windows/setup/main_setup.h"
#include "tests/app/shell_fixture.h"
#include "transfer/transferlog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>

#include <cctype>
#include <ctime>
#include <regex>

using apptest::ShellTest;

namespace {

const char* const kAnotherCopy = "Another Pellora or Setup Wizard is running! Please Close it first.";

std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST_F(ShellTest, StartUpLeavesTheDeviceListShownAndTheOtherWindowsHidden) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());

    // Every window that start-up creates exists; only the device list shows.
    ASSERT_NE(main_setup_if_open(), nullptr);
    ASSERT_NE(Browse_Window_if_open(), nullptr);
    // The destination device window is made only when it is shown.
    EXPECT_EQ(QuickBackup2_if_open(), nullptr);
    ASSERT_NE(Wizard_if_open(), nullptr);
    ASSERT_NE(main_backup_if_open(), nullptr);
    ASSERT_NE(Dispatch_Window_if_open(), nullptr);
    EXPECT_TRUE(Browse_Window().Visible());
    EXPECT_FALSE(main_setup().Visible());
    EXPECT_FALSE(Wizard().Visible());
    EXPECT_FALSE(main_backup().Visible());
    EXPECT_FALSE(Dispatch_Window().Visible());

    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
    EXPECT_EQ(Browse_Window().Left(), 300);
    EXPECT_EQ(Browse_Window().Top(), 200);
    EXPECT_EQ(app->OEM, "Quorin");
    EXPECT_TRUE(app->AutoQuit);
    EXPECT_NE(app->trayicon, nullptr);
    // The offscreen desktop has no system tray: not installed.
    EXPECT_TRUE(app->TrayItems().empty());
    // Showing the device list put the setup wizard into its discovery phase.
    EXPECT_EQ(main_setup().current_phase, 0);
    // The backup side created its database.
    EXPECT_TRUE(std::filesystem::exists(appDir / "malvor_backup.db"));

    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    int opens = 0;
    for (auto& l : lines) opens += endsWith(l, " app.open");
    EXPECT_EQ(opens, 1);
    EXPECT_FALSE(dialogs.saw(kAnotherCopy));

    // The device list window: headings and buttons.
    auto& list = Browse_Window().ListBox1;
    EXPECT_EQ(list.ColumnCount(), 15);
    EXPECT_TRUE(list.HasHeading());
    EXPECT_FALSE(list.Enabled());
    EXPECT_EQ(list.Heading(0), "No");
    EXPECT_EQ(list.Heading(2), "IP");
    EXPECT_EQ(list.Heading(12), "HD Installed");
    EXPECT_EQ(list.Heading(14), "Index Value");
    EXPECT_EQ(list.ColumnWidthActual(13), 0);
    EXPECT_EQ(list.ColumnWidthActual(14), 0);
    EXPECT_EQ(list.ColumnWidthActual(3), 120);
    EXPECT_EQ(list.ColumnWidthActual(12), 90);  // given as " 90"
    EXPECT_EQ(list.ColumnAlignment(10), rb::Listbox::AlignCenter);
    EXPECT_TRUE(list.ColumnUserResizable(10));
    EXPECT_EQ(list.ColumnAlignment(11), rb::Listbox::AlignDefault);
    EXPECT_EQ(Browse_Window().BevelButton1.Caption(), "NEXT");
    EXPECT_EQ(Browse_Window().BevelButton2.Caption(), "Rescan");
    EXPECT_EQ(Browse_Window().BevelButton3.Caption(), "EXIT");
    EXPECT_EQ(Browse_Window().VersionText.Text(), "Version: " + app->ShortVersion());
    EXPECT_TRUE(std::regex_match(Browse_Window().VersionText.HelpTag(), std::regex("Build \\d{4}-\\d\\d-\\d\\d")));
}

// No window but the device list appears at start-up, not even for a moment:
// the windows that are visible when created (the setup wizard, placed at the
// centre of the screen, the home and dispatch windows) are hidden again by
// start-up before the event loop could draw them, so none is ever shown.
TEST_F(ShellTest, StartUpShowsNoWindowButTheDeviceList) {
    REQUIRE_ISOLATION();
    struct ShownWindows : QObject {
        std::vector<const QObject*> shown;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow())
                shown.push_back(o);
            return false;
        }
    } watch;
    QCoreApplication::instance()->installEventFilter(&watch);
    startUp();
    rbtest::pump(300);  // the event loop turns after start-up
    QCoreApplication::instance()->removeEventFilter(&watch);
    ASSERT_FALSE(app->HasQuit());

    const std::vector<std::pair<const char*, rb::Window*>> windows = {
        {"main_setup", &main_setup()},     {"Browse_Window", &Browse_Window()},
        {"QuickBackup2", &QuickBackup2()}, {"Wizard", &Wizard()},
        {"main_backup", &main_backup()},   {"Dispatch_Window", &Dispatch_Window()},
    };
    std::vector<std::string> shown;
    for (const QObject* o : watch.shown)
        for (auto& [name, w] : windows)
            if (w->widget() == o) shown.push_back(name);
    EXPECT_EQ(shown, std::vector<std::string>{"Browse_Window"});
    EXPECT_TRUE(Browse_Window().Visible());
    EXPECT_FALSE(main_setup().Visible());
    EXPECT_FALSE(main_setup().widget()->isVisible());
}

// A second copy: another process holds one or both named mutexes. The copy
// shows the message, clears CurrentWindow and quits with code 0, before any
// window exists or the database is touched.
struct RefusalCase {
    const char* held;
    bool pelloraFree;  // "Pellora" is left free: neither the other copy nor the refused one took it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.held; }

class SecondCopy : public ShellTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SecondCopy, IsRefusedBeforeAnyWindowOrDatabase) {
    apptest::LockHolder other(GetParam().held, lockDir());
    ASSERT_TRUE(other.holding());

    const int code = app->Run();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(app->CurrentWindow, nullptr);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, "MsgBox");
    EXPECT_EQ(dialogs.shown()[0].message, kAnotherCopy);
    // No back/exit question, no window, no database, no start-up log line.
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
    EXPECT_EQ(Browse_Window_if_open(), nullptr);
    EXPECT_EQ(main_setup_if_open(), nullptr);
    EXPECT_EQ(Wizard_if_open(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(appDir / "malvor_backup.db"));
    for (auto& l : logLines()) EXPECT_FALSE(endsWith(l, " app.open")) << l;
    EXPECT_EQ(app->trayicon, nullptr);

    rb::Mutex pellora("Pellora");
    if (GetParam().pelloraFree) EXPECT_TRUE(pellora.TryEnter());
}

INSTANTIATE_TEST_SUITE_P(HeldLocks, SecondCopy,
                         ::testing::Values(RefusalCase{"Malvor_Wizard", true}, RefusalCase{"Pellora", false},
                                           RefusalCase{"Malvor_Wizard,Pellora", false}),
                         [](const auto& info) {
                             std::string n = info.param.held;
                             for (auto& c : n)
                                 if (c == ',') c = '_';
                             return n;
                         });

TEST_F(ShellTest, ALockFolderThatIsALinkStopsTheStartWithTheReason) {
    // Another local user made the lock folder a link to one of their own.
    std::filesystem::create_directory(appDir / "theirs");
    std::filesystem::create_directory_symlink(appDir / "theirs", lockDir());

    EXPECT_EQ(app->Run(), 0);

    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(app->CurrentWindow, nullptr);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message,
              "The lock folder " + lockDir() + " is a link or not a folder. Pellora cannot start.");
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
    EXPECT_TRUE(std::filesystem::is_empty(appDir / "theirs"));
}

TEST_F(ShellTest, TheRunningCopyHoldsBothMutexes) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    rb::Mutex wizard("Malvor_Wizard"), pellora("Pellora");
    EXPECT_FALSE(wizard.TryEnter());
    EXPECT_FALSE(pellora.TryEnter());
}

struct CommandLineCase {
    std::vector<std::string> args;
    bool hidden;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.args.size() << " words"; }

class MinimizeWord : public ShellTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(MinimizeWord, HidesTheDeviceListOnlyWhenTheLineEndsInIt) {
    REQUIRE_ISOLATION();
    setCommandLine(GetParam().args);
    startUp();
    ASSERT_FALSE(app->HasQuit());
    EXPECT_EQ(Browse_Window().Visible(), !GetParam().hidden);
    // The device list is still the current window, and nothing else shows.
    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
    EXPECT_FALSE(Dispatch_Window().Visible());
    EXPECT_EQ(main_setup().current_phase, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, MinimizeWord,
    ::testing::Values(CommandLineCase{{"pellora", "minimize"}, true}, CommandLineCase{{"pellora", "MINIMIZE"}, true},
                      CommandLineCase{{"pellora", "minimize "}, false}, CommandLineCase{{"pellora"}, false},
                      CommandLineCase{{"pellora", "-xminimize"}, true},
                      CommandLineCase{{"pellora", "minimize", "now"}, false}),
    [](const auto& info) {
        std::string n;
        for (std::size_t i = 1; i < info.param.args.size(); ++i)
            for (char c : info.param.args[i]) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return std::to_string(info.index) + "_" + (n.empty() ? "none" : n);
    });

TEST_F(ShellTest, LogLinesAreDatedAndAppendedInCallOrder) {
    rb::Date::SetNowForTesting(localTime(2010, 8, 10, 14, 3, 5));
    app->logToFile("first");
    app->logToFile("second");
    rb::Date::SetNowForTesting(localTime(2011, 1, 2, 3, 4, 5));
    app->logToFile("");
    EXPECT_EQ(readFile(appDir / "log.txt"),
              "2010-08-10 14:03:05 first\n2010-08-10 14:03:05 second\n2011-01-02 03:04:05 \n");
}

TEST_F(ShellTest, LogLinesAreUTF8WhateverTheCallerPassed) {
    rb::Date::SetNowForTesting(localTime(2010, 8, 10, 9, 0, 0));
    app->logToFile("Gr\xC3\xBC\xC3\x9F" "e \xE8\xAE\xBE\xE5\xA4\x87");  // UTF-8 already
    app->logToFile("caf\x8E");                                           // MacRoman bytes
    EXPECT_EQ(readFile(appDir / "log.txt"),
              "2010-08-10 09:00:00 Gr\xC3\xBC\xC3\x9F" "e \xE8\xAE\xBE\xE5\xA4\x87\n"
              "2010-08-10 09:00:00 caf\xC3\xA9\n");
}

TEST_F(ShellTest, ALogMessageWithLineBreaksStaysOneLine) {
    rb::Date::SetNowForTesting(localTime(2010, 8, 10, 9, 0, 0));
    // A device's firmware text that tries to forge a line of its own.
    app->logToFile("fw 1.0\r\n2010-08-10 09:00:00 App.close\x1b[2J\tend");
    app->logToFile("next");
    EXPECT_EQ(readFile(appDir / "log.txt"),
              "2010-08-10 09:00:00 fw 1.0  2010-08-10 09:00:00 App.close [2J end\n"
              "2010-08-10 09:00:00 next\n");
}

// The transfer tools know no application object: it gives them its log.
TEST_F(ShellTest, TheTransferToolsLogThroughTheApplication) {
    rb::Date::SetNowForTesting(localTime(2010, 8, 10, 9, 0, 0));
    TransferLog("USER ****");
    EXPECT_EQ(readFile(appDir / "log.txt"), "2010-08-10 09:00:00 USER ****\n");
    app.reset();
    TransferLog("after the application went");
    EXPECT_EQ(readFile(appDir / "log.txt"), "2010-08-10 09:00:00 USER ****\n");
}

TEST_F(ShellTest, ALogLineThatCannotBeWrittenIsDropped) {
    // A folder where the file should be: the line cannot be written.
    std::filesystem::create_directory(appDir / "log.txt");
    app->logToFile("lost");
    app->logToFile("lost too");
    EXPECT_TRUE(std::filesystem::is_directory(appDir / "log.txt"));
    std::filesystem::remove(appDir / "log.txt");
    app->logToFile("kept");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], " kept"));
}

TEST_F(ShellTest, ExitAsksTheQuestionAndAppCloseIsTheLastLogLine) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());

    // Back keeps the program running with the list as it was.
    dialogs.answer("Back");
    Browse_Window().BevelButton3.Push();
    EXPECT_FALSE(app->HasQuit());
    EXPECT_TRUE(Browse_Window().Visible());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "If you want to quit Pellora then click [Exit]");
    EXPECT_EQ(dialogs.shown()[0].explanation, "");
    EXPECT_EQ(dialogs.shown()[0].buttons, (std::vector<std::string>{"Back", "Exit"}));

    app->logToFile("some line of another writer");
    dialogs.answer("Exit");
    Browse_Window().BevelButton3.Push();
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(app->ExitCode(), 0);
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d App\\.close")))
        << lines.back();
}

TEST_F(ShellTest, EveryPictureMissingStillStarts) {
    REQUIRE_ISOLATION();
    ASSERT_FALSE(std::filesystem::exists(appDir / "resources"));
    startUp();
    ASSERT_FALSE(app->HasQuit());
    EXPECT_TRUE(Browse_Window().Visible());
    EXPECT_EQ(Browse_Window().Backdrop(), nullptr);
    EXPECT_EQ(Dispatch_Window().Backdrop(), nullptr);
    EXPECT_EQ(Dispatch_Window().setupbutton.Icon(), nullptr);
    EXPECT_EQ(bgmain(), nullptr);
    // A plain white window.
    QImage img = rbtest::grab(Browse_Window());
    EXPECT_EQ(img.pixelColor(100, 20).rgb() & 0xFFFFFF, 0xFFFFFFu);
}

TEST_F(ShellTest, PicturesLoadOnceFromTheResourcesFolder) {
    EXPECT_EQ(QRX_bgmain(), nullptr);  // no resources folder: nothing held
    withPictures();
    using Accessor = rb::PicturePtr (*)();
    const std::vector<Accessor> all = {bgmain,        button3,       button3mac,    button4,    button4mac,
                                       clipboard48x48, line,         Log,           schedule,   textfile48x48,
                                       webdevarrowright32x32, webdevok32x32, Computer_1, Disk_1, q_backuo_1,
                                       All_task_1,    Macbackground, MAC_Malvor_logo_2, QRX_bgmain, Quorin_ICO};
    for (std::size_t i = 0; i < all.size(); ++i) {
        rb::PicturePtr p = all[i]();
        ASSERT_NE(p, nullptr) << "picture " << i;
        EXPECT_GT(p->Width(), 0);
        EXPECT_EQ(all[i](), p) << "held after the first load, picture " << i;
    }
    EXPECT_EQ(QRX_bgmain()->Width(), 597);
    EXPECT_EQ(QRX_bgmain()->Height(), 443);
    EXPECT_EQ(Computer_1()->Width(), 128);
    // The logo's white surround is transparent; the other pictures keep theirs.
    EXPECT_EQ(qAlpha(MAC_Malvor_logo_2()->image().pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(Quorin_ICO()->image().pixel(0, 0)), 255);
    // A held picture stays when its file goes.
    std::filesystem::remove(appDir / "resources" / "Disk_1.png");
    EXPECT_NE(Disk_1(), nullptr);
}

TEST_F(ShellTest, AMissingPictureIsTriedAgainAtItsNextUse) {
    std::filesystem::create_directory(appDir / "resources");
    EXPECT_EQ(Disk_1(), nullptr);
    std::filesystem::copy(rbtest::sourceDir() / "resources" / "Disk_1.png", appDir / "resources" / "Disk_1.png");
    EXPECT_NE(Disk_1(), nullptr);
}

TEST_F(ShellTest, WithoutANetworkTheProgramQuitsWhileTheSetupWizardOpens) {
    REQUIRE_ISOLATION();
    setenv("PELLORA_INTERFACES", "no-such-interface", 1);
    setenv("PELLORA_NETWORK_CONNECTED", "0", 1);
    startUp();
    unsetenv("PELLORA_INTERFACES");
    unsetenv("PELLORA_NETWORK_CONNECTED");
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(app->ExitCode(), 0);
    EXPECT_TRUE(dialogs.saw("Network not pluged, please plug and try again"));
    // No other window was created after the quit, and no start-up line logged.
    EXPECT_EQ(Browse_Window_if_open(), nullptr);
    EXPECT_EQ(Wizard_if_open(), nullptr);
    for (auto& l : logLines()) EXPECT_FALSE(endsWith(l, " app.open")) << l;
}
