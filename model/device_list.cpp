#include "model/device_list.h"

#include "rbframework/textcase.h"

#include <utility>

const Device* DeviceListModel::device(int index) const {
    if (index < 0 || index >= static_cast<int>(devices_.size())) return nullptr;
    return &devices_[static_cast<std::size_t>(index)];
}

bool DeviceListModel::Listed(const std::string& mac) const {
    for (const Device& d : devices_)
        if (rb::EqualsIgnoringCase(d.MAC, mac)) return true;
    return false;
}

const Device* DeviceListModel::Find(const std::string& mac) const {
    for (const Device& d : devices_)
        if (d.MAC == mac) return &d;
    return nullptr;
}

void DeviceListModel::StartDiscovery() {
    devices_.clear();
    destinationFirst_ = 0;
    destinationHighlight_ = -1;
    progress_ = 0;
    progressShown_ = true;
    tellAll([](DeviceListObserver& o) { o.DevicesCleared(); });
    tell(DeviceView::Browse, [](DeviceListObserver& o) { o.ScanProgressChanged(); });
}

int DeviceListModel::Add(Device d) {
    const int id = static_cast<int>(devices_.size());
    d.Arrival = kFirstArrival + id;
    devices_.push_back(std::move(d));
    tellAll([id](DeviceListObserver& o) { o.DeviceAdded(id); });
    return id;
}

void DeviceListModel::ResetDestination() {
    destinationFirst_ = static_cast<int>(devices_.size());
    destinationHighlight_ = -1;
    choice_ = {};
}

int DeviceListModel::DestinationDevice(int row) const {
    if (row < 0 || row >= DestinationCount()) return -1;
    return destinationFirst_ + row;
}

int DeviceListModel::DestinationRow(int device) const {
    if (device < destinationFirst_ || device >= static_cast<int>(devices_.size())) return -1;
    return device - destinationFirst_;
}

void DeviceListModel::Highlight(DeviceView v, int device) {
    if (v == DeviceView::Destination) {
        destinationHighlight_ = DestinationRow(device) >= 0 ? device : -1;
        device = destinationHighlight_;
    } else if (!this->device(device)) {
        device = -1;
    }
    tell(v, [device](DeviceListObserver& o) { o.DeviceHighlighted(device); });
}

void DeviceListModel::OrderSetupList(int column, int direction) {
    tell(DeviceView::Setup, [column, direction](DeviceListObserver& o) { o.SetupOrderChanged(column, direction); });
}

void DeviceListModel::Choose(int device) {
    const Device* d = this->device(device);
    if (!d) return;
    choice_ = {d->HostName, d->IP, d->MAC, d->ModelName};
    tell(DeviceView::Destination, [device](DeviceListObserver& o) { o.DeviceChosen(device); });
}

void DeviceListModel::Progress(int value) {
    progress_ = value;
    tell(DeviceView::Browse, [](DeviceListObserver& o) { o.ScanProgressChanged(); });
}

void DeviceListModel::ProgressVisible(bool visible) {
    progressShown_ = visible;
    tell(DeviceView::Browse, [](DeviceListObserver& o) { o.ScanProgressChanged(); });
}
