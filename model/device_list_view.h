#pragma once
// The windows' lists as views of the application's device list
// (model/device_list.h): each pulls the devices it is told of from the
// model and draws them its own way, and shows the device of the selection it
// watches (model/device_selection.h) as its selected row. A full list (the
// setup wizard's, the device list window's) shows a device as a 15-column
// row and keeps its own sort; the destination list a 5-column one, from its
// selection's first device. Each row keeps the index of its device, so a
// list finds its devices whatever order it stands in.
#include "model/device_list.h"
#include "model/device_selection.h"

#include <functional>
#include <string>
#include <vector>

namespace rb {
class Listbox;
}

// A full device list.
class FullDeviceList : public DeviceListObserver, public DeviceSelectionObserver {
public:
    // Its columns: 0 No, 1 Host Name, 2 IP, 3 MAC, 4 Gateway, 5 Netmask,
    // 6 Broadcast Address, 7 DNS, 8 LAN Port, 9 Model Name, 10 Firmware
    // Version, 11 Mode, 12 HD Installed and two hidden sort keys.
    static constexpr int kIPValueColumn = 13;  // the address's numeric value
    static constexpr int kIndexColumn = 14;    // the order of arrival

    // How the list takes a new device beside adding its row: the setup
    // list selects its first row; the device list window's is enabled,
    // selects its first row and sorts again.
    enum class Kind { Setup, Browse };
    FullDeviceList(rb::Listbox& list, Kind kind) : list_(list), kind_(kind) {}

    // The one set-up of a full list's columns: headings, widths, alignment;
    // emptied and disabled.
    static void SetUpColumns(rb::Listbox& list);
    // The numeric order of the hidden IP column: CompareRows of a list that
    // sorts by it (false for any other column).
    static bool CompareIPRows(const rb::Listbox& list, int row1, int row2, int column, int& result);
    // A device's cells in the full lists' column order; `number` is its
    // row's number in its list.
    static std::vector<std::string> Cells(const Device& d, int number);

    // The list shows the devices `model` has, and watches it and the
    // selection it shares with the lists that select alike from now until
    // Leave.
    void Show(DeviceListModel& model, DeviceSelection& selection);
    void Leave();

    // The device a row shows (its index in the model); -1 for none.
    int DeviceAt(int row) const;
    // The row that shows a device; -1 when none.
    int RowOf(int device) const;
    // The list stands in the order of a column (1 up, -1 down); the hidden
    // IP column in its numeric order, whatever the list's own compare.
    void SortBy(int column, int direction);

    void DevicesCleared() override;
    void DeviceAdded(int device) override;
    void SelectionChanged(int device) override;

protected:
    rb::Listbox& list_;
    Kind kind_;
    DeviceListModel* model_ = nullptr;
    DeviceSelection* selection_ = nullptr;
};

// The destination list: the devices from its selection's first one, in the
// order they came, never sorted, each row numbered from 1; its selected row
// is the selection's device. The chosen device is told to the window with
// its row (-1 when the list lacks it).
class DestinationDeviceList : public DeviceListObserver, public DeviceSelectionObserver {
public:
    DestinationDeviceList(rb::Listbox& list, std::function<void(int row)> chosen)
        : list_(list), chosen_(std::move(chosen)) {}
    // The list shows the devices it starts from, with the selected one and
    // the choice, and watches `model` and `selection` from now until Leave.
    void Show(DeviceListModel& model, DeviceSelection& selection);
    // The list stops watching; with `startAnew`, a list shown later starts
    // empty (it shows the devices found after) with nothing selected and no
    // choice.
    void Leave(bool startAnew = false);
    // The device a row shows; -1 for none.
    int DeviceAt(int row) const;

    void DevicesCleared() override;
    void DeviceAdded(int device) override;
    void SelectionChanged(int device) override;
    void DeviceChosen(int device) override;

private:
    int rowOf(int device) const { return selection_ ? selection_->RowOf(device) : -1; }
    // Adds the row that shows a device, numbered after the rows before it.
    void addDeviceRow(int device);

    rb::Listbox& list_;
    std::function<void(int)> chosen_;
    DeviceListModel* model_ = nullptr;
    DeviceSelection* selection_ = nullptr;
};
