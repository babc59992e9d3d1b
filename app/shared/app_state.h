#pragma once
// What the program has once, held by the application object: the backup
// engine with its queue thread, the task database connection the backup
// windows share, the device list, the settings the windows share, the tray
// item, the navigation between the windows and the application log. The
// windows show this state and change it through App(); the application
// (app/app_quorin.h) fills the navigation with its windows.
#include "app/shared/device_list.h"
#include "app/shared/navigation.h"
#include "backup/engine/engine_host.h"
#include "rbframework/application.h"
#include "rbframework/menu.h"
#include "rbframework/thread.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rb {
class Window;
class REALSQLDatabase;
}  // namespace rb
namespace backup {
class Engine;
}

// Settings the windows share, one value for the whole program run (the
// application's; see AppState).
// The task window's flags of the editor's last save.
struct AppTaskFlags {
    bool click_modify = false;
    bool is_add_applied = false;
    bool is_modify_applied = false;
    bool is_schedule_applied = false;
    int32_t modify_t_id = -1;  // the task the editor modifies (Add_Modify.t_id)
};
// The default device and the backup windows' open flags (shown by the home
// window as Wizard's shared properties).
struct AppHomeState {
    std::string Default_IP;
    std::string Default_MAC;  // "00-14-FD-10-2A-3B"
    std::string Default_Host_Name;
    std::string Default_Model_Name;
    std::string Default_Folder = "NAS_Public";
    std::string Default_Dest;
    bool wizardOpen = false;
    bool multiQBon = false;
    bool singleQBon = false;
    bool addModOn = false;
    bool from_wizard = false;
};
// What discovery counted of the devices it added since the quick backup
// window last opened (shown there as QuickBackup's shared properties).
struct AppDiscoveryCounts {
    int32_t IdNum = 1;
    bool sameMAC = false;
    int32_t sameMACcount = 0;
    bool sameHnameModel = false;
    int32_t sameHnameModelcount = 0;
};

class AppState : public rb::Application, private backup::EngineHost {
public:
    AppState();
    ~AppState() override;

    // The main window now shown; nullptr before the device list opens and
    // just before a quit that must not ask the back/exit question.
    rb::Window* CurrentWindow = nullptr;
    // The brand value ("Quorin"; the other brand the program knows is "Malvor").
    std::string OEM;
    // The tray item object; its existence lets the setup wizard's discovery send.
    std::unique_ptr<rb::TrayItem> trayicon;

    // ---- settings the windows share: one value for the whole program run
    using TaskFlags = AppTaskFlags;
    static inline TaskFlags taskFlags;
    using HomeState = AppHomeState;
    static inline HomeState home;
    using DiscoveryCounts = AppDiscoveryCounts;
    static inline DiscoveryCounts discovery;

    // ---- the task database
    // The event-loop connection shared by the backup windows (the task
    // window's target_db); nullptr until the task window connected it.
    // The scheduler's tick, a run the user asks for and Stop go through it.
    static inline std::shared_ptr<rb::REALSQLDatabase> taskDatabase;
    // The shared connection; nullptr while none is connected. With connect,
    // the task window is opened first when there is none (its opening
    // connects it, asking to create a missing file).
    std::shared_ptr<rb::REALSQLDatabase> task_db(bool connect = false);
    // Closes the shared connection (the end of the program).
    void close_task_db();

    // ---- the backup engine
    // The program's engine: its queue, its runs, Stop. Made on first use,
    // with the queue thread below; it reports to the task window (opened
    // for it when there is none).
    backup::Engine& backup_engine();
    // The queue thread the engine's queue runs on (the task window's Exec_thread).
    rb::Thread& queue_thread() { return queueThread_; }
    // Where the engine's reports are shown: the task window (opened for
    // them when there is none). A task window that is going away names
    // itself here while it ends the run in progress, then clears it.
    void set_task_view(backup::EngineHost* view) { taskView_ = view; }
    // True from the start of a run to its end; the running task's title
    // ("Task: <name>") while it runs.
    bool task_running() const { return taskRunning_; }
    // What the engine reports to (a test reports as a run would).
    backup::EngineHost& engine_reports() { return *this; }
    const std::string& running_task_title() const { return runningTitle_; }

    // ---- the device list
    DeviceListModel& devices() { return devices_; }

    // ---- navigation
    Navigation& navigation() { return nav_; }
    // True keeps w open (Back); False lets it close (Exit, or w not current).
    bool call_cancel_close(rb::Window* w);
    // True when the user chose to wipe the disks.
    bool Confirm_CleanData();
    // Shows the window that precedes w in the back chain.
    void go_back_window(rb::Window* w);
    // Hides the main windows and shows target where the current window stood.
    void go_to_window(rb::Window* target);
    void go_to_window(Place p) { go_to_window(nav_.open(p)); }
    // Appends "YYYY-MM-DD HH:MM:SS message" to log.txt in the application folder.
    void logToFile(const std::string& message);

    // Made by App() when no application object exists yet (a window used
    // on its own, as in a test); the program's application sets it.
    static inline AppState* (*makeDefault)() = nullptr;

private:
    // backup::EngineHost: forwarded to the task window.
    backup::EngineHost* taskView();
    void RowShown(const std::string& line) override;
    void TaskBegins(const std::string& name, int32_t t_id) override;
    void TaskEnds() override;
    void FileShown(const std::string& text) override;
    void Progress(int percent, bool redraw) override;
    void ShowNotice(const std::string& text, bool callerWaits) override;
    void Diagnostic(const std::string& line) override;
    std::optional<int> MountDeviceShare(const std::string& mac) override;

    Navigation nav_;
    DeviceListModel devices_;
    backup::EngineHost* taskView_ = nullptr;
    bool taskRunning_ = false;
    std::string runningTitle_;
    rb::Thread queueThread_;
    // Made on first use, after queueThread_, which it runs on.
    std::unique_ptr<backup::Engine> engine_;
};

// The single application object.
AppState& App();
