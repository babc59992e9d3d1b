/*
 * Keeps the scan's devices in arrival order and the chosen destination, telling observers after
 * each change. StartDiscovery empties the devices and resets chosen_ but keeps choice_, so
 * afterwards ChosenDevice is -1 while HasChoice can still be true.
 */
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

// Unlike Listed, the MACs must match exactly, so a difference in letter case finds nothing.
const Device* DeviceListModel::Find(const std::string& mac) const {
    for (const Device& d : devices_)
        if (d.MAC == mac) return &d;
    return nullptr;
}

void DeviceListModel::StartDiscovery() {
    devices_.clear();
    chosen_ = -1;
    progress_ = 0;
    progressShown_ = true;
    observers_.Tell([](DeviceListObserver& o) { o.DevicesCleared(); });
    observers_.Tell([](DeviceListObserver& o) { o.ScanProgressChanged(); });
}

int DeviceListModel::Add(Device d) {
    const int id = static_cast<int>(devices_.size());
    // With kFirstArrival at 100, the third device added (index 2) gets Arrival 102. This holds
    // until the next StartDiscovery.
    d.Arrival = kFirstArrival + id;
    devices_.push_back(std::move(d));
    observers_.Tell([id](DeviceListObserver& o) { o.DeviceAdded(id); });
    return id;
}

void DeviceListModel::Choose(int device) {
    const Device* d = this->device(device);
    if (!d) return;
    // The fields are copied rather than kept as an index, so the choice outlives a scan that
    // empties the list.
    choice_ = {d->HostName, d->IP, d->MAC, d->ModelName};
    hasChoice_ = true;
    chosen_ = device;
    observers_.Tell([device](DeviceListObserver& o) { o.DeviceChosen(device); });
}

void DeviceListModel::ForgetChoice() {
    choice_ = {};
    hasChoice_ = false;
    chosen_ = -1;
}

void DeviceListModel::Progress(int value) {
    progress_ = value;
    observers_.Tell([](DeviceListObserver& o) { o.ScanProgressChanged(); });
}

void DeviceListModel::ProgressVisible(bool visible) {
    progressShown_ = visible;
    observers_.Tell([](DeviceListObserver& o) { o.ScanProgressChanged(); });
}
