#include "app/app_quorin.h"
#include "rbframework/plaintext.h"

#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "model/api.h"
#include "model/pictures.h"
#include "windows/editor/add_modify.h"
#include "windows/quick/ql.h"
#include "windows/quick/quickbackup2.h"
#include "rbframework/modalwindow.h"
#include "windows/tray/tray.h"
#include "windows/home/wizard.h"
#include "engine/engine.h"
#include "windows/quick/device_share.h"
#include "windows/quick/quick_run.h"
#include "windows/quick/quickbackup.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/encoding.h"
#include "rbframework/eventgate.h"
#include "rbframework/folderitem.h"
#include "rbframework/menu.h"
#include "rbframework/mutex.h"
#include "rbframework/settings.h"
#include "rbframework/streams.h"
#include "windows/setup/main_setup.h"
#include "transfer/transferlog.h"

#include <algorithm>
#include <cctype>

namespace {

const char* const kAnotherCopy = "Another Pellora or Setup Wizard is running! Please Close it first.";
const char* const kCannotStart = "Pellora cannot start.";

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

    // The windows, each at its place, and what one asks of another.
    Navigation& nav = navigation();
    nav.Register(Place::DeviceList, {[] { return static_cast<rb::Window*>(&::Browse_Window()); },
                                     [] { return static_cast<rb::Window*>(::Browse_Window_if_open()); }});
    nav.Register(Place::Dispatch, {[] { return static_cast<rb::Window*>(&::Dispatch_Window()); },
                                   [] { return static_cast<rb::Window*>(::Dispatch_Window_if_open()); }});
    nav.Register(Place::Setup, {[] { return static_cast<rb::Window*>(&::main_setup()); },
                                [] { return static_cast<rb::Window*>(::main_setup_if_open()); }});
    nav.Register(Place::Home, {[] { return static_cast<rb::Window*>(&::Wizard()); },
                               [] { return static_cast<rb::Window*>(::Wizard_if_open()); }});
    nav.Register(Place::Tasks, {[] { return static_cast<rb::Window*>(&::main_backup()); },
                                [] { return static_cast<rb::Window*>(::main_backup_if_open()); }});
    nav.Register(Place::Editor, {[] { return static_cast<rb::Window*>(&::Add_Modify()); },
                                 [] { return static_cast<rb::Window*>(::Add_Modify_if_open()); }});
    nav.Register(Place::QuickBackup, {[] { return static_cast<rb::Window*>(&::QuickBackup()); },
                                      [] { return static_cast<rb::Window*>(::QuickBackup_if_open()); }});
    nav.Register(Place::QuickDestination, {[] { return static_cast<rb::Window*>(&::QuickBackup2()); },
                                           [] { return static_cast<rb::Window*>(::QuickBackup2_if_open()); }});
    nav.Register(Place::QuickList, {[] { return static_cast<rb::Window*>(&::QL()); },
                                    [] { return static_cast<rb::Window*>(::QL_if_open()); }});
    using namespace request;
    nav.Answer<SetUpSelectedDevice>([](const SetUpSelectedDevice&) { ::main_setup().Press_NEXT(); });
    nav.Answer<Rescan>([](const Rescan&) { ::main_setup().Discovery(); });
    nav.Answer<SortSetupDevices>([](const SortSetupDevices& r) {
        if (win::main_setup* w = ::main_setup_if_open()) w->SortDevices(r.column, r.direction);
    });
    nav.Answer<SetupPhase>([](const SetupPhase& r) { ::main_setup().move_to_phase(r.phase); });
    nav.Answer<ShowTasksTab>([](const ShowTasksTab& r) { ::main_backup().MainTab.Value(r.tab); });
    nav.Answer<TasksTitle>([](const TasksTitle&) { return ::main_backup().Logo_text.Text(); });
    nav.Answer<LoadQuickRecords>([](const LoadQuickRecords&) { win::QuickBackup::load_pop_record(); });
    nav.Answer<RemountDeviceShare>(
        [](const RemountDeviceShare& r) { return backup::quick::RemountDeviceShare(r.mac); });
    nav.Answer<EditTask>([](const EditTask& r) {
        win::Add_Modify& editor = ::Add_Modify();
        // A task that cannot be loaded closes the editor (its reason shown).
        if (r.task && !editor.EditTask(*r.task)) return;
        rb::ShowModalWithin(editor, r.over);
    });
    nav.Answer<ShowEditor>([](const ShowEditor& r) { ::Add_Modify().ShowFor(r); });
    nav.Answer<ChooseDestination>([](const ChooseDestination& r) { ::QuickBackup2().HandOver(r); });
    nav.Answer<BackToHome>([](const BackToHome&) {
        if (App().home().wizardOpen) App().navigation().show(Place::Home);
    });
}

App_QUORIN::~App_QUORIN() {
    rb::SetSettingsReportHandler({});
    SetTransferLogSink({});
    rb::SetHandlerErrorLog(nullptr);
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
    // The share writer's helpers connected ahead, and a pool kept for a run,
    // end now.
    backup_engine().shares().End();
    // A mount of the device's share still under way ends with the program,
    // so that nothing is mounted once it has closed.
    backup::EndDeviceShareMountUnderWay();
    // A deletion under way is given up (rolled back), and one committing
    // ends first: nothing is written after the close.
    tasks().EndDeletions();
    logToFile("App.close");
    if (trayicon) RemoveTrayItem(trayicon.get());
}

void App_QUORIN::Event_Ended() {
    // The backup windows' shared connection closes now, not when its static
    // goes after main: nothing is pending (every statement is committed or
    // rolled back before its handler returns), and no handler is left to
    // use it.
    tasks().Close();
}

bool App_QUORIN::_Untitled_Action() { return true; }

