/*
 * Keeps a resizable, zero-filled byte vector and gives typed reads and writes at byte offsets.
 * Every fixed-width accessor goes through readUInt and writeUInt, which check bounds and apply the
 * LittleEndian flag. Int32 reuses the UInt32 path by casting. The string accessors clip to the
 * block rather than refuse.
 */
#include "rbframework/memoryblock.h"

namespace rb {

MemoryBlock::MemoryBlock(std::size_t size) : bytes_(size, 0) {}

void MemoryBlock::Size(std::size_t n) { bytes_.resize(n, 0); }

uint64_t MemoryBlock::readUInt(std::size_t off, std::size_t n) const {
    // off + n may wrap for huge offsets: compare without adding.
    if (off > bytes_.size() || n > bytes_.size() - off) return 0;
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t b = bytes_[off + i];
        // Bytes 01 02 read as 0x0201 when LittleEndian is set and as 0x0102 when it is not.
        if (LittleEndian)
            v |= b << (8 * i);
        else
            v = (v << 8) | b;
    }
    return v;
}

void MemoryBlock::writeUInt(std::size_t off, std::size_t n, uint64_t v) {
    if (off > bytes_.size() || n > bytes_.size() - off) return;
    for (std::size_t i = 0; i < n; ++i) {
        // For n = 4 big-endian, the first byte gets shift 24, the most significant byte;
        // little-endian it gets shift 0.
        std::size_t shift = LittleEndian ? 8 * i : 8 * (n - 1 - i);
        bytes_[off + i] = static_cast<uint8_t>(v >> shift);
    }
}

uint8_t MemoryBlock::Byte(std::size_t off) const { return static_cast<uint8_t>(readUInt(off, 1)); }
void MemoryBlock::Byte(std::size_t off, uint8_t v) { writeUInt(off, 1, v); }
uint16_t MemoryBlock::UInt16Value(std::size_t off) const { return static_cast<uint16_t>(readUInt(off, 2)); }
void MemoryBlock::UInt16Value(std::size_t off, uint16_t v) { writeUInt(off, 2, v); }
uint32_t MemoryBlock::UInt32Value(std::size_t off) const { return static_cast<uint32_t>(readUInt(off, 4)); }
void MemoryBlock::UInt32Value(std::size_t off, uint32_t v) { writeUInt(off, 4, v); }
// The cast keeps the bit pattern, so stored bytes FF FF FF FF read back as -1.
int32_t MemoryBlock::Int32Value(std::size_t off) const { return static_cast<int32_t>(UInt32Value(off)); }
void MemoryBlock::Int32Value(std::size_t off, int32_t v) { UInt32Value(off, static_cast<uint32_t>(v)); }

std::string MemoryBlock::StringValue(std::size_t off, std::size_t len) const {
    // Unlike readUInt, a range running past the end is clipped to the bytes that exist, not
    // refused.
    if (off >= bytes_.size()) return {};
    std::size_t n = std::min(len, bytes_.size() - off);
    return std::string(reinterpret_cast<const char*>(bytes_.data() + off), n);
}

void MemoryBlock::StringValue(std::size_t off, std::size_t len, const std::string& v) {
    if (off >= bytes_.size()) return;
    std::size_t n = std::min(len, bytes_.size() - off);
    for (std::size_t i = 0; i < n; ++i)
        bytes_[off + i] = i < v.size() ? static_cast<uint8_t>(v[i]) : 0;
}

} // namespace rb
