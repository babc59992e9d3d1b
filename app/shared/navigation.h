#pragma once
// The one place through which the windows reach each other. A window asks
// for another by its place, never by building it or reading its controls:
// the application fills the table with each window's accessor (made on first
// use, as the accessor does) and with what one window asks another to do.
// A place nobody filled answers nullptr and its actions do nothing.
#include <array>
#include <functional>
#include <string>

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
    void show(Place p) const;
    void hide(Place p) const;
    void close(Place p) const;

    // What one window asks another to do, by the method's own name.
    struct Actions {
        std::function<void()> setup_Press_NEXT;               // main_setup.Press_NEXT
        std::function<void()> setup_Discovery;                // main_setup.Discovery
        std::function<void(int)> setup_move_to_phase;         // main_setup.move_to_phase
        std::function<void(const std::string&)> tasks_Relabel_from_language;  // main_backup
        std::function<void(int)> tasks_show_tab;              // main_backup.MainTab.Value(n)
        std::function<void()> tasks_Refresh_list;             // main_backup.Refresh_list
        std::function<std::string()> tasks_logo_text;        // the task window's title text
        std::function<void(bool)> home_custombutton_enabled;  // Wizard.custombutton.Enabled(on)
        std::function<void()> quick_load_pop_record;          // QuickBackup.load_pop_record
        // Mounts the share of the listed device with that MAC again: 0, or the errno of why not.
        std::function<int(const std::string& mac)> quick_remount_device_share;
        std::function<void(rb::Window*)> editor_ShowModalWithin;  // Add_Modify over a window
    } actions;

private:
    std::array<Entry, static_cast<std::size_t>(Place::kCount)> entries_{};
};
