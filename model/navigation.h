#pragma once
// The one place through which the windows reach each other. A window asks
// for another by its place, never by building it or reading its controls,
// and asks another window to do something by a typed request, never by
// calling it: the application fills the table with each window's accessor
// (made on first use, as the accessor does) and names who answers each
// request. A place nobody filled answers nullptr; a request nobody answers
// is a fault of the application and ends the program with its name.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace rb {
class Window;
}

enum class Place {
    DeviceList,        // Browse_Window
    Dispatch,          // Dispatch_Window
    Setup,             // main_setup
    Home,              // Wizard, the backup home window
    Tasks,             // main_backup, the task window
    Editor,            // Add_Modify
    QuickBackup,       // QuickBackup, the quick backup source window
    QuickDestination,  // QuickBackup2, the quick backup device list
    QuickList,         // QL, the quick list of tasks
    kCount
};

// What one window asks of another. Each request names its result type.
namespace request {
// The setup wizard sets up the device selected in its list.
struct SetUpSelectedDevice {
    using Result = void;
    static constexpr const char* kName = "SetUpSelectedDevice";
};
// The setup wizard scans for devices anew.
struct Rescan {
    using Result = void;
    static constexpr const char* kName = "Rescan";
};
// The setup wizard's device list stands in the order of one of its columns
// (1 up, -1 down).
struct SortSetupDevices {
    using Result = void;
    static constexpr const char* kName = "SortSetupDevices";
    int column = 0;
    int direction = 1;
};
// The setup wizard moves to a phase.
struct SetupPhase {
    using Result = void;
    static constexpr const char* kName = "SetupPhase";
    int phase = 0;
};
// The task window turns to a tab (1: the run log).
struct ShowTasksTab {
    using Result = void;
    static constexpr const char* kName = "ShowTasksTab";
    int tab = 0;
};
// The title the task window shows ("<brand> Pellora").
struct TasksTitle {
    using Result = std::string;
    static constexpr const char* kName = "TasksTitle";
};
// The quick backup window lists the recent quick backups anew (and readies
// a run for what it shows).
struct LoadQuickRecords {
    using Result = void;
    static constexpr const char* kName = "LoadQuickRecords";
};
// The share of the listed device with that MAC mounted again, as the quick
// backup mounts it: 0, or the errno of why not.
struct RemountDeviceShare {
    using Result = int;
    static constexpr const char* kName = "RemountDeviceShare";
    std::string mac;
};
// The editor is shown over a window until it closes or hides itself: on
// the task with that id, or on a new task when there is none.
struct EditTask {
    using Result = void;
    static constexpr const char* kName = "EditTask";
    rb::Window* over = nullptr;
    std::optional<int32_t> task;
};
// The editor is shown (not modal) as the home window opens it; with
// from_wizard its Cancel shows the home window again.
struct ShowEditor {
    using Result = void;
    static constexpr const char* kName = "ShowEditor";
    bool from_wizard = false;
};
// The quick backup run is handed to the destination device window, which
// is shown: its OK queues `source` (as typed) to the device chosen there,
// its slot counter seeded from `t_id` (the newest quick backup listed).
struct ChooseDestination {
    using Result = void;
    static constexpr const char* kName = "ChooseDestination";
    int32_t t_id = 0;
    std::string source;
};
// A quick backup window that ends hands the user back: the home window is
// shown again when it sent the user there (it says so itself).
struct BackToHome {
    using Result = void;
    static constexpr const char* kName = "BackToHome";
};
// Every request the program's windows make: the application answers each.
using All = std::tuple<SetUpSelectedDevice, Rescan, SortSetupDevices, SetupPhase, ShowTasksTab, TasksTitle,
                       LoadQuickRecords, RemountDeviceShare, EditTask, ShowEditor, ChooseDestination, BackToHome>;
}  // namespace request

// What a window hears of the others: a window at a place opened or closed.
class PlaceObserver {
public:
    virtual ~PlaceObserver() = default;
    virtual void PlaceChanged(Place p, bool open) = 0;
};

class Navigation {
public:
    struct Entry {
        std::function<rb::Window*()> make;  // the window, made when there is none
        std::function<rb::Window*()> peek;  // the window when it exists, else nullptr
    };
    void Register(Place p, Entry e) { entries_[static_cast<std::size_t>(p)] = std::move(e); }

    // The window of p, made (and opened) when there is none; nullptr when
    // no window stands at p.
    rb::Window* open(Place p) const {
        const Entry& e = entries_[static_cast<std::size_t>(p)];
        return e.make ? e.make() : nullptr;
    }
    // The window of p when it exists.
    rb::Window* if_open(Place p) const {
        const Entry& e = entries_[static_cast<std::size_t>(p)];
        return e.peek ? e.peek() : nullptr;
    }
    // The place of w, or Place::kCount when w stands at none.
    Place place_of(const rb::Window* w) const {
        if (!w) return Place::kCount;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].peek && entries_[i].peek() == w) return static_cast<Place>(i);
        return Place::kCount;
    }
    // Shows the window of p, made when there is none.
    void show(Place p) const;
    // Hides or closes the window of p when it exists: none is made to be
    // hidden or closed.
    void hide(Place p) const;
    void close(Place p) const;

    // A window announces its opening and its closing; the observers that
    // have joined hear it (leaving twice, or without having joined, is
    // harmless).
    void Announce(Place p, bool open) const;
    void Join(PlaceObserver& o);
    void Leave(PlaceObserver& o);

    // Names who answers requests of type R (the application, for each).
    template <class R>
    void Answer(std::function<typename R::Result(const R&)> answer) {
        answers_[std::type_index(typeid(R))] =
            std::make_shared<std::function<typename R::Result(const R&)>>(std::move(answer));
    }
    // Whether someone answers requests of type R.
    template <class R>
    bool Answers() const {
        return answers_.count(std::type_index(typeid(R))) != 0;
    }
    // Asks the window that answers R. A request nobody answers ends the
    // program with its name: the application forgot to name who answers it.
    template <class R>
    typename R::Result Ask(const R& request = R{}) const {
        auto it = answers_.find(std::type_index(typeid(R)));
        if (it == answers_.end()) Unanswered(R::kName);
        const auto& answer = *static_cast<const std::function<typename R::Result(const R&)>*>(it->second.get());
        return answer(request);
    }

private:
    [[noreturn]] static void Unanswered(const char* name);

    std::array<Entry, static_cast<std::size_t>(Place::kCount)> entries_{};
    std::unordered_map<std::type_index, std::shared_ptr<void>> answers_;
    std::vector<PlaceObserver*> observers_;
};
