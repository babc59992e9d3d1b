#pragma once
// The devices discovery found, as the program has them once: the devices of
// the scan under way, the backup side's destination list, the device chosen
// as a quick backup's destination and the scan's progress. It is a model:
// it holds no control and makes no window. The lists of the setup wizard,
// the device list window and the quick backup destination window are its
// views: each window watches the model while it exists, pulls the devices
// it is told of and draws them its own way (model/device_list_view.h).
// Whoever adds, clears, highlights or chooses devices asks the model, never
// another window for its controls.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

// A device as discovery reported it.
struct Device {
    std::string HostName;
    std::string IP;   // dotted IPv4 address
    std::string MAC;  // "00-14-FD-10-2A-3B"
    std::string Gateway;
    std::string Netmask;
    std::string BroadcastAddress;
    std::string DNS;      // servers joined by ","
    std::string LANPort;  // "LAN1", "LAN2"
    std::string ModelName;
    std::string FirmwareVersion;
    std::string Mode;         // "DHCP" or "FixedIP"
    std::string HDInstalled;  // "Installed" or "No"
    // The address as a signed 32-bit decimal: the lists' numeric order.
    std::string IPValue;
    // The order of arrival in the scan, from 100 (the model numbers it).
    int Arrival = 0;
};

// The windows whose lists show the devices, in the order they hear of a
// change.
enum class DeviceView {
    Setup,        // main_setup.ListBox1
    Browse,       // Browse_Window.ListBox1 (and its scan progress bar)
    Destination,  // QuickBackup2.nasList
    kCount
};

// What a view hears. `device` is an index in DeviceListModel::devices().
class DeviceListObserver {
public:
    virtual ~DeviceListObserver() = default;
    // A new scan: no device is listed.
    virtual void DevicesCleared() {}
    // A device was added at the end of the devices.
    virtual void DeviceAdded(int device) { (void)device; }
    // The view is to select the device (-1: none).
    virtual void DeviceHighlighted(int device) { (void)device; }
    // The device became the quick backup's destination.
    virtual void DeviceChosen(int device) { (void)device; }
    // The setup list is to stand in the order of a hidden sort column.
    virtual void SetupOrderChanged(int column, int direction) {
        (void)column;
        (void)direction;
    }
    // The scan's progress or its visibility changed.
    virtual void ScanProgressChanged() {}
};

class DeviceListModel {
public:
    static constexpr int kFirstArrival = 100;

    // ---- the views
    // `o` hears the model's changes as the view `v` from now until it
    // stops; one observer per view. Stopping when `o` is not the one
    // watching is harmless.
    void Watch(DeviceView v, DeviceListObserver& o) { views_[slot(v)] = &o; }
    void Unwatch(DeviceView v, DeviceListObserver& o) {
        if (views_[slot(v)] == &o) views_[slot(v)] = nullptr;
    }
    bool Watched(DeviceView v) const { return views_[slot(v)] != nullptr; }

    // ---- the devices of the scan
    const std::vector<Device>& devices() const { return devices_; }
    // The device at an index; nullptr outside the devices.
    const Device* device(int index) const;
    // Whether a device with that MAC is listed (letter case aside).
    bool Listed(const std::string& mac) const;
    // The listed device with that MAC, as its text stands; nullptr when none.
    const Device* Find(const std::string& mac) const;
    // A new scan: no device, an empty destination list with nothing
    // highlighted (the choice stays), the progress at 0 and shown. The
    // views hear of it in the order setup, device list, destination.
    void StartDiscovery();
    // A device found: kept at the end with its order of arrival and
    // announced; its index.
    int Add(Device d);

    // ---- the destination list: the devices added since the destination
    // window last opened (every device of the scan when it opened before).
    // A new destination window: an empty list, nothing highlighted, no choice.
    void ResetDestination();
    int DestinationCount() const { return static_cast<int>(devices_.size()) - destinationFirst_; }
    // The device of a row of the destination list; -1 for none.
    int DestinationDevice(int row) const;
    // The row of a device in the destination list; -1 when it lacks it.
    int DestinationRow(int device) const;
    // The device selected in the destination list (-1: none): a device is
    // chosen there as the default.
    int DestinationHighlight() const { return destinationHighlight_; }

    // ---- the highlight, the order and the choice
    // The view `v` (the setup or the destination list) selects the device;
    // the destination list selects nothing when it lacks it.
    void Highlight(DeviceView v, int device);
    // The setup list stands in the order of a hidden sort column (1 up,
    // -1 down).
    void OrderSetupList(int column, int direction);

    struct Choice {
        std::string HostName, IP, MAC, ModelName;
    };
    // The device becomes the chosen destination; an index outside the
    // devices chooses nothing.
    void Choose(int device);
    const Choice& choice() const { return choice_; }

    // ---- a scan's progress, shown by the device list window
    int ScanProgress() const { return progress_; }
    bool ScanProgressShown() const { return progressShown_; }
    // Whether a view shows the progress.
    bool ShowsProgress() const { return Watched(DeviceView::Browse); }
    void Progress(int value);
    void ProgressVisible(bool visible);

private:
    static std::size_t slot(DeviceView v) { return static_cast<std::size_t>(v); }
    template <class F>
    void tell(DeviceView v, F f) {
        if (DeviceListObserver* o = views_[slot(v)]) f(*o);
    }
    template <class F>
    void tellAll(F f) {
        // A view may stop watching while another is told (a yield): each
        // slot is read when its turn comes.
        for (std::size_t i = 0; i < views_.size(); ++i)
            if (DeviceListObserver* o = views_[i]) f(*o);
    }

    std::vector<Device> devices_;
    int destinationFirst_ = 0;
    int destinationHighlight_ = -1;
    std::array<DeviceListObserver*, static_cast<std::size_t>(DeviceView::kCount)> views_{};
    Choice choice_;
    int progress_ = 0;
    bool progressShown_ = false;
};
