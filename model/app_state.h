#pragma once
// What the program has once, held by the application object as members of
// the object itself: the backup engine with its queue thread and the
// observers of its reports, the task store with its connection, the device
// list, the settings the windows share, the pictures, the tray item, the
// navigation between the windows and the application log. The windows show
// this state and change it through App(); the application
// (app/app_quorin.h) fills the navigation with its windows. A new
// application object starts a new program run: nothing of an earlier one
// is left.
#include "model/device_list.h"
#include "model/device_selection.h"
#include "model/engine_reports.h"
#include "model/navigation.h"
#include "model/task_store.h"
#include "rbframework/application.h"
#include "rbframework/menu.h"
#include "rbframework/picture.h"
#include "rbframework/thread.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace rb {
class Window;
}  // namespace rb
namespace backup {
class Engine;
}

// The default device and the backup windows' hand-over flags (shown by the
// home window as Wizard's shared properties).
struct AppHomeState {
    std::string Default_IP;
    std::string Default_MAC;  // "00-14-FD-10-2A-3B"
    std::string Default_Host_Name;
    std::string Default_Model_Name;
    std::string Default_Folder = "NAS_Public";
    std::string Default_Dest;
    // The home window is to be shown again when a quick backup window is done:
    // the home window writes it, the application reads it (request::BackToHome).
    bool wizardOpen = false;
    // From the single quick backup's opening until its destination window closes.
    bool singleQBon = false;

    // The default device follows its device: when `found` is the default
    // device (by its MAC, or else by its host name and model, letter case
    // aside), the default's other fields take the found device's. Only
    // fields that are set are compared, so while no default device is
    // chosen nothing changes. Whether it matched.
    bool FollowDevice(const Device& found);
};

class AppState : public rb::Application {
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
    AppHomeState& home() { return home_; }
    // A window library's own values for the program run (the shared
    // properties of its window classes): one T per application object, made
    // on first use.
    template <class T>
    T& shared() {
        std::shared_ptr<void>& slot = shared_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }
    // The pictures read so far, by file name (model/pictures.h).
    std::map<std::string, rb::PicturePtr>& pictures() { return pictures_; }

    // ---- the task database
    TaskStore& tasks() { return tasks_; }

    // ---- the backup engine
    // The program's engine: its queue, its runs, Stop. Made on first use,
    // with the queue thread below; it reports to engine_reports().
    backup::Engine& backup_engine();
    // The queue thread the engine's queue runs on (the task window's Exec_thread).
    rb::Thread& queue_thread() { return queueThread_; }
    // The engine's host: its observers (the task window while it exists)
    // hear the engine's reports. A test reports through it as a run would.
    EngineReports& engine_reports() { return reports_; }
    // True from the start of a run to its end; the running task's title
    // ("Task: <name>") while it runs.
    bool task_running() const { return reports_.task_running(); }
    const std::string& running_task_title() const { return reports_.running_task_title(); }
    // The scheduler's tick on the task database: queues every task whose
    // schedule is due, then starts the queue when 'RUN' rows wait.
    void check_task_to_queue();
    // Stops the run of the task t_id shown with that title (the running-task
    // panel's Stop) and removes the queue's waiting runs.
    void stop_run(const std::string& title, int32_t t_id);

    // ---- the device list
    DeviceListModel& devices() { return devices_; }
    // The device the setup wizard's list and the device list window's select
    // (the wizard sets up the device selected there).
    DeviceSelection& device_selection() { return deviceSelection_; }
    // The quick backup's destination list: the devices it shows (from the
    // scan's start, or from the time its window last closed) and the device
    // selected there, the sign that a default device is chosen. It lasts
    // while no destination window exists.
    DeviceSelection& destination_selection() { return destinationSelection_; }
    // A device discovery found: kept in the device list, and the default
    // device brought up to date when it is that device.
    void DeviceFound(const PacketProcess::DiscoveredDevice& d);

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

private:
    AppHomeState home_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> shared_;
    std::map<std::string, rb::PicturePtr> pictures_;
    Navigation nav_;
    DeviceListModel devices_;
    DeviceSelection deviceSelection_{devices_};
    DeviceSelection destinationSelection_{devices_};
    EngineReports reports_{[this](const std::string& line) { logToFile(line); },
                           [this](const std::string& mac) { return nav_.Ask(request::RemountDeviceShare{mac}); }};
    rb::Thread queueThread_;
    // Made on first use, after queueThread_, which it runs on.
    std::unique_ptr<backup::Engine> engine_;
    // The connection closes before the engine that may use it goes.
    TaskStore tasks_{[this]() -> backup::Engine& { return backup_engine(); }};
};

// The single application object. The program makes it before any window
// (a test makes its own for each case); there is none before or after.
AppState& App();
// The application object when there is one (a window that goes after it,
// at the end of the process); nullptr otherwise.
AppState* AppIfAny();
