/*
 * Keeps each view as a byte image whose number fields lie low byte first, and converts only at the
 * edges. StringValue with littleEndian false hands out a copy that the subclass's swapFields
 * reversed, and a loaded image is reversed back in place. The offset accessors build numbers byte
 * by byte, so they read the same on any host.
 */
#include "protocol/wire_views.h"

#include <algorithm>
#include <stdexcept>

namespace PacketProcess {

std::string WireView::StringValue(bool littleEndian) const {
    std::string out = img_;
    if (!littleEndian) swapFields(out);
    return out;
}

// The image is cut or zero-padded to the view's fixed size first: in a 20-byte view a 25-byte
// image keeps 20 bytes and a 10-byte one gains 10 zeros.
void WireView::StringValue(bool littleEndian, const std::string& image) {
    const std::size_t n = img_.size();
    img_.assign(image.substr(0, n));
    img_.resize(n, '\0');
    if (!littleEndian) EndianSwap();
}

// Low byte first: bytes 0x34 0x12 at off read as 0x1234.
uint16_t WireView::u16(std::size_t off) const {
    return static_cast<uint16_t>(byte(off) | (byte(off + 1) << 8));
}

void WireView::u16(std::size_t off, uint16_t v) {
    byte(off, static_cast<uint8_t>(v));
    byte(off + 1, static_cast<uint8_t>(v >> 8));
}

uint32_t WireView::u32(std::size_t off) const {
    return static_cast<uint32_t>(byte(off)) | (static_cast<uint32_t>(byte(off + 1)) << 8) |
           (static_cast<uint32_t>(byte(off + 2)) << 16) | (static_cast<uint32_t>(byte(off + 3)) << 24);
}

void WireView::u32(std::size_t off, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) byte(off + i, static_cast<uint8_t>(v >> (8 * i)));
}

// off + width must lie within img; reversing 0x34 0x12 gives 0x12 0x34.
void WireView::swap(std::string& img, std::size_t off, std::size_t width) {
    std::reverse(img.begin() + static_cast<std::ptrdiff_t>(off),
                 img.begin() + static_cast<std::ptrdiff_t>(off + width));
}

// A short v is zero-padded and a long one cut: "ab" into 6 bytes gives a, b and four zeros.
void WireView::bytes(std::size_t off, std::size_t n, const std::string& v) {
    for (std::size_t i = 0; i < n; ++i) img_[off + i] = i < v.size() ? v[i] : '\0';
}

namespace {
void check(int i, int count, const char* what) {
    if (i < 0 || i >= count) throw std::out_of_range(std::string("P_discover_request.") + what);
}
}  // namespace

uint8_t P_discover_request::mac_addr(int i) const {
    check(i, 6, "mac_addr");
    // Offset 2 + i, so indexes 0 to 5 cover bytes 2 to 7.
    return byte(2 + static_cast<std::size_t>(i));
}
void P_discover_request::mac_addr(int i, uint8_t v) {
    check(i, 6, "mac_addr");
    byte(2 + static_cast<std::size_t>(i), v);
}
uint8_t P_discover_request::key(int i) const {
    check(i, 8, "key");
    return byte(8 + static_cast<std::size_t>(i));
}
void P_discover_request::key(int i, uint8_t v) {
    check(i, 8, "key");
    byte(8 + static_cast<std::size_t>(i), v);
}
uint8_t P_discover_request::chksum(int i) const {
    check(i, 2, "chksum");
    return byte(20 + static_cast<std::size_t>(i));
}
void P_discover_request::chksum(int i, uint8_t v) {
    check(i, 2, "chksum");
    byte(20 + static_cast<std::size_t>(i), v);
}

}  // namespace PacketProcess
