#pragma once
// The disks of the device being set up, as its login reply lists them: the
// reply handler fills the list, the setup wizard's disk list shows it (it
// watches the list and pulls the rows it is told of) and the step after the
// login reads their status. A row is made for each disk number the reply
// names within the device's slots, in the reply's order; the reply's other
// records of disk n fill row n - 1 when there is one.
#include <string>
#include <vector>

namespace PacketProcess {

struct Disk {
    std::string Number;    // the disk's number as the reply named it
    std::string Capacity;  // "976.8GB", "-" for none
    std::string Model;     // "N/A" when its capacity was not known first
    std::string Version;
    std::string Status;  // "3": it holds data that the install would wipe
};

class DiskListObserver {
public:
    virtual ~DiskListObserver() = default;
    virtual void DisksCleared() {}
    virtual void DiskAdded(int row) { (void)row; }
    virtual void DiskChanged(int row) { (void)row; }
};

class DiskList {
public:
    enum class Field { Capacity, Model, Version, Status };

    const std::vector<Disk>& disks() const { return disks_; }
    int Count() const { return static_cast<int>(disks_.size()); }
    // The disk of a row; nullptr outside the rows.
    const Disk* at(int row) const;

    void Clear();
    // A row for a disk number; its row.
    int Add(std::string number);
    // A field of a row; nothing when there is no such row.
    void Set(int row, Field field, std::string text);

    // One view at a time hears the changes; leaving when `o` is not the one
    // watching is harmless.
    void Watch(DiskListObserver& o) { view_ = &o; }
    void Unwatch(DiskListObserver& o) {
        if (view_ == &o) view_ = nullptr;
    }

private:
    std::vector<Disk> disks_;
    DiskListObserver* view_ = nullptr;
};

}  // namespace PacketProcess
