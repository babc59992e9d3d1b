/*
 * Keeps the index of the first listed device and the selected device for a DeviceListModel, which
 * it watches from construction to destruction; rows are offsets from first_.
 */
#include "model/device_selection.h"

#include <algorithm>

DeviceSelection::DeviceSelection(DeviceListModel& devices) : devices_(devices) { devices_.Watch(*this); }

DeviceSelection::~DeviceSelection() { devices_.Unwatch(*this); }

int DeviceSelection::Count() const {
    // With first_ = 5 and 3 devices, the count is 0, not -2.
    return std::max(0, static_cast<int>(devices_.devices().size()) - first_);
}

int DeviceSelection::DeviceAt(int row) const {
    if (row < 0 || row >= Count()) return -1;
    return first_ + row;
}

int DeviceSelection::RowOf(int device) const {
    if (device < first_ || device >= static_cast<int>(devices_.devices().size())) return -1;
    return device - first_;
}

void DeviceSelection::StartAnew() {
    first_ = static_cast<int>(devices_.devices().size());
    Select(-1);
}

void DeviceSelection::Select(int device) {
    // With first_ = 3, Select(1) stores -1, and the observers still hear it.
    selected_ = RowOf(device) >= 0 ? device : -1;
    observers_.Tell([this](DeviceSelectionObserver& o) { o.SelectionChanged(selected_); });
}

void DeviceSelection::DevicesCleared() {
    first_ = 0;
    Select(-1);
}
