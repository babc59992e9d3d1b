#pragma once
// The device datagram codec: byte rotations, payload scrambling, check
// bytes, attribute records and a bounded walk over a payload. Nothing here
// keeps state, so the test device links it as well.
//
// Datagram: 20-byte header (code, 6 bytes MAC or addressee, 8 bytes key,
// 32-bit payload length), the payload of attribute records, two check bytes
// (the last two bytes of the MD5 digest of the payload as sent).
// Attribute record: group byte, item byte, 32-bit value length, value.
#include <cstddef>
#include <cstdint>
#include <string>

namespace PacketProcess {

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kCheckSize = 2;
constexpr std::size_t kAttrHeaderSize = 6;

// 8-bit rotations for counts 0 to 8 (count 0 returns the value).
uint8_t rotate_r(uint8_t value, int32_t count);
uint8_t rotate_l(uint8_t value, int32_t count);

// Scrambles (rotate right) or descrambles (rotate left) a payload: byte i
// takes key[i mod 8] as its count. A key shorter than 8 bytes counts its
// missing bytes as 0; counts are taken modulo 8.
std::string scramble(const std::string& payload, const std::string& key);
std::string descramble(const std::string& payload, const std::string& key);

// The last two bytes of the MD5 digest of the bytes.
std::string check_bytes(const std::string& payload);

// A 32-bit number as 4 bytes in the given order.
std::string u32_bytes(uint32_t v, bool littleEndian = true);
uint32_t read_u32(const std::string& s, std::size_t off, bool littleEndian = true);

// One attribute record: group, item, value length, value.
std::string attribute(uint8_t group, uint8_t item, const std::string& value, bool littleEndian = true);

// Dotted decimal text of 4 address bytes (missing bytes read as 0).
std::string address_text(const std::string& bytes, std::size_t off = 0);
// "00-14-FD-10-2A-3B" from 6 MAC bytes (missing bytes read as 0).
std::string mac_text(const std::string& bytes, std::size_t off = 0);

// One record met by a walk. attr_code is read as group + 256 x item (as it
// lies little-endian on the wire); value is the offset of the value within
// the payload; fits tells whether the whole value lies inside the payload.
struct Record {
    uint8_t group = 0;
    uint8_t item = 0;
    uint16_t attr_code = 0;
    uint32_t attr_len = 0;
    std::size_t start = 0;
    std::size_t value = 0;
    bool fits = false;
    // Bytes of the value present in the payload (all of them when fits).
    std::size_t available = 0;
};

// Walks the records of a payload: while at least 6 bytes remain it yields
// the record there and moves on by its 6 + length bytes. A record whose value
// runs past the end is yielded once (fits false) and ends the walk. The walk
// never reads past the payload, always moves forward and always ends.
class Walker {
public:
    explicit Walker(const std::string& payload, bool littleEndian = true)
        : p_(payload), little_(littleEndian) {}
    bool next(Record& r);
    std::size_t position() const { return pos_; }

private:
    const std::string& p_;
    bool little_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// Builds a datagram: code bytes as given, the 6-byte MAC/addressee field, the
// 8-byte key field, the length of the payload as sent (little-endian), the
// payload and its check bytes. Fields shorter than their width are
// zero-padded, longer ones cut.
std::string datagram(uint8_t code0, uint8_t code1, const std::string& mac6, const std::string& key8,
                     const std::string& payloadAsSent);

// A reply as a device sends it: addressee IPv4 bytes in bytes 2-5; the plain
// payload is scrambled with key when scrambled is set.
std::string reply_datagram(uint8_t group, uint8_t kind, const std::string& addressee4,
                           const std::string& plainPayload, const std::string& key, bool scrambled);

// Reads a datagram's parts; false when it is shorter than 22 bytes or than
// 22 + its length field.
struct Parsed {
    uint8_t code0 = 0, code1 = 0;
    std::string field6;  // MAC (requests) or addressee (replies)
    std::string key;     // 8 bytes
    uint32_t data_len = 0;
    std::string payload;  // as sent
    std::string check;    // 2 bytes
};
bool parse_datagram(const std::string& data, Parsed& out);

// Case-insensitive text helpers (ASCII letters), as the program compares texts.
bool text_equal(const std::string& a, const std::string& b);
bool text_contains(const std::string& haystack, const std::string& needle);
bool text_begins(const std::string& s, const std::string& prefix);

}  // namespace PacketProcess
