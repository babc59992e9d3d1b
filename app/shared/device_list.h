#pragma once
// The devices discovery found, as the program has them once, and the device
// chosen as a quick backup's destination. The list boxes of the setup
// wizard, the device list window and the quick backup destination window are
// views of them: each window attaches its list while it exists, and the
// model fills it with the devices added meanwhile, each row marked with its
// device. A view whose window does not exist yet has its window made
// (through the navigation) when a device is to be shown there. Whoever adds,
// clears, highlights or chooses devices asks the model, never another
// window for its controls. The device list window's progress bar shows a
// scan's progress the same way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rb {
class Listbox;
class ProgressBar;
}  // namespace rb
class Navigation;

enum class DeviceView {
    Setup,        // main_setup.ListBox1
    Browse,       // Browse_Window.ListBox1
    Destination,  // QuickBackup2.nasList (host name, IP, MAC, model in cells 1 to 4)
    kCount
};

// A device as discovery reported it: the cells of its row in the full
// device lists. Cell 0 (the row's number) is each list's own; cell 14 (the
// order of arrival) is the model's.
struct Device {
    std::array<std::string, 15> cells;
    const std::string& HostName() const { return cells[1]; }
    const std::string& IP() const { return cells[2]; }
    const std::string& MAC() const { return cells[3]; }
    const std::string& ModelName() const { return cells[9]; }
};

class DeviceListModel {
public:
    // Columns of the two full device lists (setup wizard, device list window).
    static constexpr int kIPColumn = 2;        // IP (also in the destination list)
    static constexpr int kMacColumn = 3;       // MAC (also in the destination list)
    static constexpr int kIPValueColumn = 13;  // hidden IP sort key
    static constexpr int kIndexColumn = 14;    // hidden arrival-order sort key

    // nav: where the windows of the views are made.
    explicit DeviceListModel(Navigation& nav) : nav_(nav) {}

    // ---- the views
    // The window of `v` shows the devices in `list` from now until it goes.
    // chosen (the destination view): told the row of the device chosen as
    // the destination (-1 when the list does not hold it).
    void Attach(DeviceView v, rb::Listbox& list, std::function<void(int row)> chosen = {});
    // Leaving when `list` is not the attached one is harmless.
    void Detach(DeviceView v, rb::Listbox& list);
    void AttachProgress(rb::ProgressBar& bar) { progress_ = &bar; }
    void DetachProgress(rb::ProgressBar& bar) {
        if (progress_ == &bar) progress_ = nullptr;
    }

    // The one set-up of a full device list's columns: headings, widths,
    // alignment; emptied and disabled.
    static void SetUpColumns(rb::Listbox& list);
    // The numeric order of the hidden IP column: CompareRows of a list that
    // sorts by it (false for any other column).
    static bool CompareIPRows(const rb::Listbox& list, int row1, int row2, int column, int& result);

    // ---- the devices
    const std::vector<Device>& devices() const { return devices_; }
    // Whether a device with that MAC is listed (letter case aside).
    bool Listed(const std::string& mac) const;
    // The listed device with that MAC, as its text stands; nullptr when none.
    const Device* Find(const std::string& mac) const;
    // A new scan: no device; every view emptied and disabled (in the order
    // setup, device list, destination), the scan's progress at 0 and shown.
    void StartDiscovery();
    // A device found: kept, and shown in every view (the setup and device
    // lists select their first row, the device list sorts again; each view
    // is enabled). Of the views, only the destination window is made when
    // it is not there: the other two stand from the program's start.
    void Add(const Device& d);

    // The device a view's row shows (its index in devices()); -1 for none.
    int DeviceAt(DeviceView v, int row) const;
    // The row of view `v` (its window made when there is none) that shows
    // device `device` selected; none when the view does not hold it.
    void Highlight(DeviceView v, int device);
    // The setup list takes the device list's order by a hidden sort column
    // (kIPValueColumn or kIndexColumn) in a direction (1 up, -1 down).
    void OrderSetupView(int column, int direction);

    // ---- the destination choice, kept here once
    struct Choice {
        std::string HostName, IP, MAC, ModelName;
    };
    // The device `device` becomes the chosen destination; the destination
    // view (its window made when there is none) is told its row.
    void Choose(int device);
    // No destination is chosen (a new destination window).
    void ClearChoice() { choice_ = {}; }
    const Choice& choice() const { return choice_; }

    // ---- a scan's progress
    // Whether a bar shows it.
    bool ShowsProgress() const { return progress_ != nullptr; }
    void Progress(int value);
    void ProgressVisible(bool visible);

private:
    struct Attached {
        rb::Listbox* list = nullptr;
        std::function<void(int)> chosen;
    };
    // The list of `v`, its window made when `make` and there is none.
    rb::Listbox* view(DeviceView v, bool make);
    int rowOf(const rb::Listbox& list, int device) const;

    Navigation& nav_;
    std::vector<Device> devices_;
    std::array<Attached, static_cast<std::size_t>(DeviceView::kCount)> views_{};
    rb::ProgressBar* progress_ = nullptr;
    Choice choice_;
};
