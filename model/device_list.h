#pragma once
// The devices discovery found, as the program has them once: the devices of
// the scan under way, the device chosen as a quick backup's destination and
// the scan's progress. It is a model: it holds no control, makes no window
// and names no view. Any number of observers hear of its changes; the lists
// that show the devices pull them from it and draw them their own way
// (model/device_list_view.h). What a group of lists selects lives in a
// small selection object beside it (model/device_selection.h).
#include "model/observers.h"
#include "protocol/discovered_device.h"

#include <string>
#include <vector>

// A device as discovery reported it, with its order of arrival.
struct Device : PacketProcess::DiscoveredDevice {
    Device() = default;
    explicit Device(const PacketProcess::DiscoveredDevice& d) : PacketProcess::DiscoveredDevice(d) {}
    // The order of arrival in the scan, from 100 (the model numbers it).
    int Arrival = 0;
};

// What an observer hears. `device` is an index in DeviceListModel::devices().
class DeviceListObserver {
public:
    virtual ~DeviceListObserver() = default;
    // A new scan: no device is listed.
    virtual void DevicesCleared() {}
    // A device was added at the end of the devices.
    virtual void DeviceAdded(int device) { (void)device; }
    // The device became the quick backup's destination.
    virtual void DeviceChosen(int device) { (void)device; }
    // The scan's progress or its visibility changed.
    virtual void ScanProgressChanged() {}
};

class DeviceListModel {
public:
    static constexpr int kFirstArrival = 100;

    // ---- the observers
    // `o` hears the model's changes from now until it stops, after those
    // that joined before it. Watching twice, or stopping when not watching,
    // is harmless.
    void Watch(DeviceListObserver& o) { observers_.Join(o); }
    void Unwatch(DeviceListObserver& o) { observers_.Leave(o); }

    // ---- the devices of the scan
    const std::vector<Device>& devices() const { return devices_; }
    // The device at an index; nullptr outside the devices.
    const Device* device(int index) const;
    // Whether a device with that MAC is listed (letter case aside).
    bool Listed(const std::string& mac) const;
    // The listed device with that MAC, as its text stands; nullptr when none.
    const Device* Find(const std::string& mac) const;
    // A new scan: no device, the progress at 0 and shown (the choice stays).
    void StartDiscovery();
    // A device found: kept at the end with its order of arrival and
    // announced; its index.
    int Add(Device d);

    // ---- the quick backup's destination, as chosen
    struct Choice {
        std::string HostName, IP, MAC, ModelName;
    };
    // The device becomes the chosen destination; an index outside the
    // devices chooses nothing.
    void Choose(int device);
    // No device chosen (a destination list started anew).
    void ForgetChoice();
    const Choice& choice() const { return choice_; }
    bool HasChoice() const { return hasChoice_; }
    // The device chosen, while the scan that listed it lasts; -1 otherwise.
    int ChosenDevice() const { return chosen_; }

    // ---- a scan's progress
    int ScanProgress() const { return progress_; }
    bool ScanProgressShown() const { return progressShown_; }
    void Progress(int value);
    void ProgressVisible(bool visible);

private:
    std::vector<Device> devices_;
    Observers<DeviceListObserver> observers_;
    Choice choice_;
    bool hasChoice_ = false;
    int chosen_ = -1;
    int progress_ = 0;
    bool progressShown_ = false;
};
