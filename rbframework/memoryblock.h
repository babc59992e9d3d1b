#pragma once
// A block of raw bytes with typed access at byte offsets. Multi-byte values
// follow LittleEndian. Access outside the block never touches memory beyond
// it: reads give 0, writes are dropped (the part inside the block is kept
// for strings).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rb {

class MemoryBlock {
public:
    explicit MemoryBlock(std::size_t size = 0);  // zeroed

    std::size_t Size() const { return bytes_.size(); }
    // Resizes; new bytes are zero.
    void Size(std::size_t n);

    bool LittleEndian = true;

    uint8_t Byte(std::size_t off) const;
    void Byte(std::size_t off, uint8_t v);
    uint16_t UInt16Value(std::size_t off) const;
    void UInt16Value(std::size_t off, uint16_t v);
    uint32_t UInt32Value(std::size_t off) const;
    void UInt32Value(std::size_t off, uint32_t v);
    int32_t Int32Value(std::size_t off) const;
    void Int32Value(std::size_t off, int32_t v);
    // Bytes [off, off+len) clipped to the block.
    std::string StringValue(std::size_t off, std::size_t len) const;
    // Writes at most len bytes of v (clipped to the block); when v is shorter
    // than len the rest of the field is zero-filled.
    void StringValue(std::size_t off, std::size_t len, const std::string& v);

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }

private:
    uint64_t readUInt(std::size_t off, std::size_t n) const;
    void writeUInt(std::size_t off, std::size_t n, uint64_t v);
    std::vector<uint8_t> bytes_;
};

} // namespace rb
