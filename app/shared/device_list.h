#pragma once
// The devices discovery found, as the program has them once: the list boxes
// of the setup wizard, the device list window and the quick backup device
// list are views of them. The application names each view (its window's
// list box); whoever adds, clears or selects devices asks the device list
// for its views, never another window for its controls. A view whose
// window does not exist yet has its window made, as showing the devices
// there needs.
#include <array>
#include <cstddef>
#include <functional>
#include <string>

namespace rb {
class Listbox;
class ProgressBar;
}  // namespace rb

enum class DeviceView {
    Setup,        // main_setup.ListBox1
    Browse,       // Browse_Window.ListBox1
    Destination,  // QuickBackup2.nasList (host name, IP, MAC, model in cells 1 to 4)
    kCount
};

class DeviceListModel {
public:
    // Columns of the two full device lists (setup wizard, device list window).
    static constexpr int kIPColumn = 2;        // IP (also in the destination list)
    static constexpr int kMacColumn = 3;       // MAC (also in the destination list)
    static constexpr int kIPValueColumn = 13;  // hidden IP sort key
    static constexpr int kIndexColumn = 14;    // hidden arrival-order sort key

    // A view: its list box, its window made first when `make` (else
    // nullptr while the window does not exist).
    using View = std::function<rb::Listbox*(bool make)>;
    void SetView(DeviceView v, View view) { views_[static_cast<std::size_t>(v)] = std::move(view); }
    // The device list window's progress bar of a discovery, as a view.
    void SetProgress(std::function<rb::ProgressBar*(bool make)> bar) { progress_ = std::move(bar); }
    // That bar; its window made first when `make`. nullptr when none.
    rb::ProgressBar* progress(bool make) const { return progress_ ? progress_(make) : nullptr; }

    // The list box of `v`; its window is made when there is none. nullptr
    // when no window shows `v`.
    rb::Listbox* view(DeviceView v) const { return get(v, true); }
    // The list box of `v` when its window exists.
    rb::Listbox* view_if_open(DeviceView v) const { return get(v, false); }

    // The one set-up of a full device list's columns: headings, widths,
    // alignment; emptied and disabled.
    static void SetUpColumns(rb::Listbox& list);

    // A new discovery: every view emptied and disabled, the device list
    // window's bar at 0 and shown.
    void StartDiscovery();

    // The row of `list` that holds the device of row `row` of `from`: the
    // row with the same MAC; a device that reported no MAC is found by its
    // address. -1 when the list does not hold it.
    static int RowOfDevice(const rb::Listbox& list, const rb::Listbox& from, int row);

private:
    rb::Listbox* get(DeviceView v, bool make) const {
        const View& f = views_[static_cast<std::size_t>(v)];
        return f ? f(make) : nullptr;
    }
    std::array<View, static_cast<std::size_t>(DeviceView::kCount)> views_{};
    std::function<rb::ProgressBar*(bool make)> progress_;
};
