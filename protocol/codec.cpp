/*
 * Encodes and decodes the device's datagrams. datagram lays out the header fields with u32_bytes,
 * appends the payload and then check_bytes computed over it; reply_datagram scrambles a plain
 * payload first, and parse_datagram splits a received datagram back into the same fields. Records
 * built by attribute are read back one at a time by Walker, which takes their lengths from
 * read_u32. No function keeps state beyond a Walker's own position.
 */
#include "protocol/codec.h"

#include "rbframework/md5.h"
#include "rbframework/textcase.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace PacketProcess {

// Counts above 8 act as 8, which returns the value unchanged; e.g. 0x81 left by 1: w = 0x102,
// giving 0x02 | 0x01 = 0x03.
uint8_t rotate_l(uint8_t value, int32_t count) {
    if (count <= 0) return value;
    count = std::min(count, 8);
    uint32_t w = static_cast<uint32_t>(value) << count;
    return static_cast<uint8_t>((w & 0xFF) | (w >> 8));
}

// The byte is moved into the high half so the bits shifted out land in the low byte; e.g. 0x81
// right by 1: w = 0x8100, v = 0x4080, giving 0x40 | 0x80 = 0xC0.
uint8_t rotate_r(uint8_t value, int32_t count) {
    if (count <= 0) return value;
    count = std::min(count, 8);
    uint32_t w = static_cast<uint32_t>(value) << 8;
    uint32_t v = w >> count;
    return static_cast<uint8_t>((v >> 8) | (v & 0xFF));
}

namespace {
// Rotation count for byte i: key byte i mod 8, itself taken mod 8, so key byte 0x0B gives 3;
// positions past the end of a shorter key get 0 and pass through unchanged.
int keyCount(const std::string& key, std::size_t i) {
    if (key.empty()) return 0;
    std::size_t k = i % 8;
    if (k >= key.size()) return 0;
    return static_cast<uint8_t>(key[k]) % 8;
}
}  // namespace

std::string scramble(const std::string& payload, const std::string& key) {
    std::string out(payload);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(rotate_r(static_cast<uint8_t>(out[i]), keyCount(key, i)));
    return out;
}

// Uses the same counts as scramble with the opposite rotation, so descramble(scramble(p, k), k)
// gives back p.
std::string descramble(const std::string& payload, const std::string& key) {
    std::string out(payload);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(rotate_l(static_cast<uint8_t>(out[i]), keyCount(key, i)));
    return out;
}

std::string check_bytes(const std::string& payload) {
    std::string d = rb::MD5(payload);
    // A digest shorter than 16 bytes is zero-padded so that bytes 14 and 15 always exist.
    if (d.size() < 16) d.resize(16, '\0');
    return d.substr(14, 2);
}

// e.g. 0x01020304 gives bytes 04 03 02 01 little-endian and 01 02 03 04 otherwise.
std::string u32_bytes(uint32_t v, bool littleEndian) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        s[littleEndian ? i : 3 - i] = static_cast<char>(b);
    }
    return s;
}

uint32_t read_u32(const std::string& s, std::size_t off, bool littleEndian) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t at = off + static_cast<std::size_t>(littleEndian ? i : 3 - i);
        // Bytes past the end read as 0, and testing off against the size first keeps a huge off
        // from wrapping back into range; e.g. a 5-byte string read at off 2 little-endian takes
        // bytes 2 to 4 and 0 as the top byte.
        uint8_t b = (off <= s.size() && at < s.size()) ? static_cast<uint8_t>(s[at]) : 0;
        v |= static_cast<uint32_t>(b) << (8 * i);
    }
    return v;
}

std::string attribute(uint8_t group, uint8_t item, const std::string& value, bool littleEndian) {
    std::string r;
    // Six header bytes: group, item and the 4-byte value length.
    r.reserve(6 + value.size());
    r.push_back(static_cast<char>(group));
    r.push_back(static_cast<char>(item));
    r += u32_bytes(static_cast<uint32_t>(value.size()), littleEndian);
    r += value;
    return r;
}

namespace {
uint8_t byteAt(const std::string& s, std::size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }
}  // namespace

std::string address_text(const std::string& bytes, std::size_t off) {
    std::string t;
    for (int i = 0; i < 4; ++i) {
        if (i) t += '.';
        t += std::to_string(byteAt(bytes, off + static_cast<std::size_t>(i)));
    }
    return t;
}

std::string mac_text(const std::string& bytes, std::size_t off) {
    std::string t;
    // Two hex digits plus the terminator fit in four bytes.
    char buf[4];
    for (int i = 0; i < 6; ++i) {
        if (i) t += '-';
        std::snprintf(buf, sizeof buf, "%02X", byteAt(bytes, off + static_cast<std::size_t>(i)));
        t += buf;
    }
    return t;
}

bool Walker::next(Record& r) {
    if (ended_) return false;
    const std::size_t n = p_.size();
    // pos_ is tested before the subtraction so n - pos_ cannot wrap; fewer than 6 remaining bytes
    // end the walk without yielding a record.
    if (pos_ > n || n - pos_ < kAttrHeaderSize) {
        ended_ = true;
        return false;
    }
    r = Record{};
    r.start = pos_;
    r.group = static_cast<uint8_t>(p_[pos_]);
    r.item = static_cast<uint8_t>(p_[pos_ + 1]);
    // e.g. group 0x02 and item 0x01 give 0x0102 little-endian and 0x0201 otherwise.
    r.attr_code = little_ ? static_cast<uint16_t>(r.group | (r.item << 8))
                          : static_cast<uint16_t>((r.group << 8) | r.item);
    r.attr_len = read_u32(p_, pos_ + 2, little_);
    r.value = pos_ + kAttrHeaderSize;
    const uint64_t remainingAfterHeader = static_cast<uint64_t>(n - r.value);
    // Compared in 64 bits; e.g. 10 bytes left after the header and attr_len 12 give fits false and
    // available 10.
    r.fits = static_cast<uint64_t>(r.attr_len) <= remainingAfterHeader;
    r.available = r.fits ? r.attr_len : static_cast<std::size_t>(remainingAfterHeader);
    // A record that does not fit is still returned, but ended_ makes the next call return false.
    if (r.fits)
        pos_ = r.value + r.attr_len;
    else
        ended_ = true;
    return true;
}

std::string datagram(uint8_t code0, uint8_t code1, const std::string& mac6, const std::string& key8,
                     const std::string& payloadAsSent) {
    std::string d;
    d.reserve(22 + payloadAsSent.size());
    d.push_back(static_cast<char>(code0));
    d.push_back(static_cast<char>(code1));
    std::string m = mac6.substr(0, 6);
    m.resize(6, '\0');
    std::string k = key8.substr(0, 8);
    k.resize(8, '\0');
    d += m;
    d += k;
    // The length field is little-endian whatever order the records use, and the check bytes cover
    // the payload as sent, after any scrambling.
    d += u32_bytes(static_cast<uint32_t>(payloadAsSent.size()), true);
    d += payloadAsSent;
    d += check_bytes(payloadAsSent);
    return d;
}

std::string reply_datagram(uint8_t group, uint8_t kind, const std::string& addressee4,
                           const std::string& plainPayload, const std::string& key, bool scrambled) {
    // The 4 address bytes are zero-padded to fill the 6-byte field.
    std::string field = addressee4.substr(0, 4);
    field.resize(6, '\0');
    std::string sent = scrambled ? scramble(plainPayload, key) : plainPayload;
    return datagram(group, kind, field, std::string(8, '\0'), sent);
}

bool parse_datagram(const std::string& data, Parsed& out) {
    // 22 bytes is the 20-byte header plus 2 check bytes, the size of a datagram with an empty
    // payload.
    if (data.size() < kHeaderSize + kCheckSize) return false;
    out.code0 = static_cast<uint8_t>(data[0]);
    out.code1 = static_cast<uint8_t>(data[1]);
    out.field6 = data.substr(2, 6);
    out.key = data.substr(8, 8);
    out.data_len = read_u32(data, 16, true);
    // Summed in 64 bits so a length field near 2^32 cannot wrap past the size test; e.g. data_len
    // 10 needs 32 bytes, and bytes beyond that are ignored.
    const uint64_t need = static_cast<uint64_t>(out.data_len) + kHeaderSize + kCheckSize;
    if (need > data.size()) return false;
    out.payload = data.substr(kHeaderSize, out.data_len);
    out.check = data.substr(kHeaderSize + out.data_len, kCheckSize);
    return true;
}

namespace {
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

bool text_equal(const std::string& a, const std::string& b) { return rb::EqualsIgnoringCase(a, b); }

bool text_contains(const std::string& haystack, const std::string& needle) {
    // An empty needle matches any text, an empty one included.
    if (needle.empty()) return true;
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char x, char y) { return lower(x) == lower(y); });
    return it != haystack.end();
}

bool text_begins(const std::string& s, const std::string& prefix) {
    // The size test comes first so the substring always has the prefix's full length.
    return s.size() >= prefix.size() && text_equal(s.substr(0, prefix.size()), prefix);
}

}  // namespace PacketProcess
