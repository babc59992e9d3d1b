#include "app/app_quorin.h"
#include "rbframework/plaintext.h"

#include "app/browse_window.h"
#include "app/dispatch_window.h"
#include "app/pictures.h"
#include "app/tray.h"
#include "backup/home/wizard.h"
#include "backup/quick/quickbackup.h"
#include "backup/engine/shared_db.h"
#include "backup/tasks/main_backup.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/encoding.h"
#include "rbframework/eventgate.h"
#include "rbframework/folderitem.h"
#include "rbframework/menu.h"
#include "rbframework/mutex.h"
#include "rbframework/settings.h"
#include "rbframework/streams.h"
#include "setup/main_setup.h"
#include "transfer/transferlog.h"

#include <algorithm>
#include <cctype>

namespace {

const char* const kAnotherCopy = "Another Pellora or Setup Wizard is running! Please Close it first.";
const char* const kCannotStart = "Pellora cannot start.";

// True when w is a window that is open now (not closed, not yet deleted).
bool isOpen(rb::Window* w) {
    if (!w) return false;
    auto open = rb::Window::OpenWindows();
    return std::find(open.begin(), open.end(), w) != open.end();
}

bool validUTF8(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > n) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

bool endsWithMinimize(const std::string& commandLine) {
    static const std::string word = "minimize";
    if (commandLine.size() < word.size()) return false;
    std::string tail = commandLine.substr(commandLine.size() - word.size());
    for (auto& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return tail == word;
}

} // namespace

App_QUORIN::App_QUORIN() {
    // A settings file that is not trusted is reported in the application log.
    rb::SetSettingsReportHandler([this](const std::string& line) { logToFile(line); });
    // A handler that fails leaves its line in the log, and the program goes on.
    rb::SetHandlerErrorLog([this](const std::string& line) { logToFile(line); });
    // The FTP client and the interface probe log their exchanges here too.
    SetTransferLogSink([this](const std::string& line) { logToFile(line); });
}

App_QUORIN::~App_QUORIN() {
    rb::SetSettingsReportHandler({});
    SetTransferLogSink({});
    rb::SetHandlerErrorLog(nullptr);
}

App_QUORIN& App() {
    if (auto* a = dynamic_cast<App_QUORIN*>(rb::Application::instance())) return *a;
    // No application object yet (a window used on its own, as in a test):
    // one that lives to the end of the process.
    return *new App_QUORIN();
}

bool App_QUORIN::takeInstanceMutexes() {
    // A lock that cannot be taken because of its folder (another user's, a
    // link) says so; one that another copy holds gets the usual message.
    auto refuse = [this](const rb::Mutex& m) {
        rb::MsgBox(m.LastError().empty() ? std::string(kAnotherCopy) : m.LastError() + " " + kCannotStart);
        CurrentWindow = nullptr;
        Quit(0);
        return false;
    };
    wizard_instance = std::make_unique<rb::Mutex>("Malvor_Wizard");
    if (!wizard_instance->TryEnter()) return refuse(*wizard_instance);
    instance = std::make_unique<rb::Mutex>("Pellora");
    if (!instance->TryEnter()) return refuse(*instance);
    return true;
}

void App_QUORIN::Event_Open() {
    OEM = "Quorin";

    // The single-instance guard comes before any window exists, so a copy
    // that is refused has opened no database, sockets or timers.
    if (!takeInstanceMutexes()) return;

    // Backdrops. Using each window creates it and runs its Open event.
    if (OEM == "Malvor") {
        main_setup().Backdrop(bgmain());
        if (HasQuit()) return;
        Browse_Window().Backdrop(bgmain());
        Wizard().Backdrop(bgmain());
        if (HasQuit()) return;
        Dispatch_Window().Backdrop(bgmain());
    }
    if (OEM == "Quorin") {
        main_setup().Backdrop(QRX_bgmain());
        if (HasQuit()) return;
        Browse_Window().Backdrop(QRX_bgmain());
        Wizard().Backdrop(QRX_bgmain());
        if (HasQuit()) return;
        Dispatch_Window().Backdrop(QRX_bgmain());
    }
    if (HasQuit()) return;

    AutoQuit = true;

    // Its existence lets the discovery send. Where the desktop has a system
    // tray, it is installed there: a program started minimized can then show
    // its window again.
    trayicon = std::make_unique<myTrayIcon>();
    if (rb::SystemTrayAvailable()) {
        trayicon->Icon(OEM == "Malvor" ? MAC_Malvor_logo_2() : Quorin_ICO());
        trayicon->HelpTag(OEM + " pellora");
        AddTrayItem(trayicon.get());
    }

    logToFile("app.open");

    go_to_window(&Browse_Window());

    if (endsWithMinimize(rb::CommandLine())) Browse_Window().Hide();
}

void App_QUORIN::Event_Close() {
    logToFile("App.close");
    if (trayicon) RemoveTrayItem(trayicon.get());
}

void App_QUORIN::Event_Ended() {
    // The backup windows' shared connection closes now, not when its static
    // goes after main: nothing is pending (every statement is committed or
    // rolled back before its handler returns), and no handler is left to
    // use it.
    if (auto& db = backup::sharedTaskDatabase) {
        db->Close();
        db.reset();
    }
}

bool App_QUORIN::_Untitled_Action() { return true; }

backup::Engine& App_QUORIN::backup_engine() { return ::main_backup().engine(); }

std::shared_ptr<rb::REALSQLDatabase> App_QUORIN::task_db(bool connect) {
    if (connect && !backup::sharedTaskDatabase) ::main_backup();
    return backup::sharedTaskDatabase;
}

void App_QUORIN::logToFile(const std::string& message) {
    // "App.close" is the last line: a handler still unwinding after it adds none.
    if (Closed()) return;
    rb::Date now;
    rb::FolderItemPtr f = rb::GetFolderItem("log.txt");
    if (!f) return;
    std::unique_ptr<rb::TextOutputStream> out = rb::TextOutputStream::Append(f);
    if (!out) return;  // the line is dropped; the program goes on
    const std::string text = validUTF8(message) ? message : rb::ConvertToUTF8(message, rb::Encoding::MacRoman);
    // One line per call: a control character of the message (a device's
    // text may hold CR or LF) is written as a blank, so no text can forge a line.
    out->WriteLine(now.SQLDateTime() + " " + rb::OneLine(text));
    out->Close();
}

void App_QUORIN::go_to_window(rb::Window* target) {
    if (!target) return;
    Browse_Window().Hide();
    Dispatch_Window().Hide();
    Wizard().Hide();
    main_setup().Hide();
    // Hiding does not create the task window, which opens the task
    // database: after a start-up without a usable one, the program goes on
    // without it.
    if (win::main_backup* tasks = main_backup_if_open()) tasks->Hide();

    // Without a current window the target keeps its own place.
    if (isOpen(CurrentWindow)) {
        const int left = CurrentWindow->Left(), top = CurrentWindow->Top();
        target->Left(left);
        target->Top(top);
    }
    target->Show();
    target->SetFocus();
    CurrentWindow = target;

    if (CurrentWindow == Browse_Window_if_open()) main_setup().move_to_phase(0);
}

void App_QUORIN::go_back_window(rb::Window* w) {
    if (!w) return;
    if (w == Dispatch_Window_if_open()) {
        go_to_window(&Browse_Window());
    } else if (w == main_setup_if_open()) {
        go_to_window(&Dispatch_Window());
    } else if (w == Wizard_if_open()) {
        go_to_window(&Dispatch_Window());
    } else if (w == main_backup_if_open()) {
        go_to_window(&Wizard());
    } else if (w == QuickBackup_if_open()) {
        go_to_window(&Wizard());
    }
}

bool App_QUORIN::call_cancel_close(rb::Window* w) {
    if (!w || w != CurrentWindow) return false;
    const bool deviceList = w == Browse_Window_if_open();

    rb::MessageDialog d;
    d.Icon = 1;
    d.ActionButton.Caption = "Back";
    d.CancelButton.Caption = "Exit";
    d.CancelButton.Visible = true;
    d.Message = "If you want to quit Pellora then click [Exit]";
    if (!deviceList) d.Explanation = "If you want to go back then click [Back]";

    rb::MessageDialogButton* b = d.ShowModal();
    if (b == &d.ActionButton) {
        if (!deviceList) go_back_window(w);
        return true;
    }
    return false;
}

bool App_QUORIN::Confirm_CleanData() {
    rb::MessageDialog d;
    d.Icon = 1;
    d.ActionButton.Caption = "Proceed";
    d.CancelButton.Caption = "Cancel";
    d.CancelButton.Visible = true;
    d.Message =
        "Installed HDD already have partitions in them; please use brand new or entirely empty HDD to install NAS "
        "software.If you want to cancel installation then click [Cancel]";
    d.Explanation = "If you want to proceed to clean all data on HDD then click [Proceed]";
    return d.ShowModal() == &d.ActionButton;
}
