/*
 * Keeps the disk rows and tells the watching view of each change only after the change is made, so
 * the view can read the row it is told of at once.
 */
#include "protocol/disk_list.h"

#include <utility>

namespace PacketProcess {

const Disk* DiskList::at(int row) const {
    // Rows outside 0 to Count() - 1 give nullptr rather than reading past the vector.
    if (row < 0 || row >= Count()) return nullptr;
    return &disks_[static_cast<std::size_t>(row)];
}

void DiskList::Clear() {
    disks_.clear();
    if (view_) view_->DisksCleared();
}

int DiskList::Add(std::string number) {
    Disk d;
    d.Number = std::move(number);
    disks_.push_back(std::move(d));
    // The new row is the last one; e.g. the third disk added gets row 2.
    const int row = Count() - 1;
    if (view_) view_->DiskAdded(row);
    return row;
}

void DiskList::Set(int row, Field field, std::string text) {
    // An out-of-range row changes nothing and sends the view no notice.
    if (row < 0 || row >= Count()) return;
    Disk& d = disks_[static_cast<std::size_t>(row)];
    switch (field) {
    case Field::Capacity: d.Capacity = std::move(text); break;
    case Field::Model: d.Model = std::move(text); break;
    case Field::Version: d.Version = std::move(text); break;
    case Field::Status: d.Status = std::move(text); break;
    }
    if (view_) view_->DiskChanged(row);
}

}  // namespace PacketProcess
