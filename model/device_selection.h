#pragma once
// What a group of device lists shares: the device they select and the first
// device they list. The lists that select alike watch one selection, each
// showing the selected device in its own row, whatever order it stands in.
// A new scan lists from its first device and selects none. It names no view.
#include "model/device_list.h"
#include "model/observers.h"

class DeviceSelectionObserver {
public:
    virtual ~DeviceSelectionObserver() = default;
    // The selected device changed (-1: none).
    virtual void SelectionChanged(int device) = 0;
};

class DeviceSelection : private DeviceListObserver {
public:
    explicit DeviceSelection(DeviceListModel& devices);
    ~DeviceSelection() override;
    DeviceSelection(const DeviceSelection&) = delete;
    DeviceSelection& operator=(const DeviceSelection&) = delete;

    // ---- the devices the lists show: from First() to the last one found
    int First() const { return first_; }
    int Count() const;
    // The device of a row of the lists in the order of arrival; -1 for none.
    int DeviceAt(int row) const;
    // The row of a device in that order; -1 when the lists lack it.
    int RowOf(int device) const;
    // From now on the lists show only the devices found after, and nothing
    // is selected (lists started anew).
    void StartAnew();

    // ---- the selected device
    int Selected() const { return selected_; }
    // Selects a device the lists show; any other index selects none. The
    // watchers hear of it.
    void Select(int device);

    // `o` hears of the selection from now until it stops; stopping when not
    // watching is harmless.
    void Watch(DeviceSelectionObserver& o) { observers_.Join(o); }
    void Unwatch(DeviceSelectionObserver& o) { observers_.Leave(o); }

private:
    void DevicesCleared() override;

    DeviceListModel& devices_;
    int first_ = 0;
    int selected_ = -1;
    Observers<DeviceSelectionObserver> observers_;
};
