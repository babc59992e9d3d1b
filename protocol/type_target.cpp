/*
 * Bounds-checked access to the disk records: both forms refuse an index below 0, or of kDisks (9)
 * and above, with std::out_of_range naming the index.
 */
#include "protocol/type_target.h"

#include <stdexcept>

namespace PacketProcess {

P_type_hdd& type_target::hdds(int i) {
    if (i < 0 || i >= kDisks) throw std::out_of_range("type_target.hdds: index " + std::to_string(i));
    return hdds_[static_cast<std::size_t>(i)];
}

const P_type_hdd& type_target::hdds(int i) const {
    if (i < 0 || i >= kDisks) throw std::out_of_range("type_target.hdds: index " + std::to_string(i));
    return hdds_[static_cast<std::size_t>(i)];
}

}  // namespace PacketProcess
