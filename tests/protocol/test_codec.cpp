// The datagram format, the request builders and the device record.
#include "protocol/internal.h"
#include "rbframework/date.h"
#include "rbframework/md5.h"
#include "rbframework/settings.h"
#include "tests/protocol/protocol_fixture.h"

#include <set>

using namespace PacketProcess;
using ptest::ProtocolTest;

namespace {

// Renders bytes as upper-case hex pairs joined by single spaces, the form the expected strings
// below use.
std::string hexOf(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The plain payload of a request built by the module (header key used).
std::string plainPayloadOf(const std::string& dg) {
    Parsed p;
    // Parsing fails the test rather than returning early, so later checks still run on whatever
    // was parsed.
    EXPECT_TRUE(parse_datagram(dg, p));
    EXPECT_EQ(check_bytes(p.payload), p.check) << "check bytes cover the payload as sent";
    // Descrambles with the key taken from the datagram's own header, not from the current record.
    return descramble(p.payload, p.key);
}

}  // namespace

TEST(Rotation, GoldenVectorsAndInverse) {
    // 0x81 is 10000001; rotating right by 1 moves the low bit to the top, giving 11000000, which
    // is 0xC0.
    EXPECT_EQ(rotate_r(0x81, 1), 0xC0);
    // Rotating right by 3 gives 00110000, which is 0x30.
    EXPECT_EQ(rotate_r(0x81, 3), 0x30);
    // A rotation by 4 swaps the nibbles: 0x5A becomes 0xA5.
    EXPECT_EQ(rotate_r(0x5A, 4), 0xA5);
    // Every byte value and every count from 0 to 8: a left rotation undoes a right one.
    for (int c = 0; c <= 8; ++c)
        for (int v = 0; v < 256; ++v) ASSERT_EQ(rotate_l(rotate_r(static_cast<uint8_t>(v), c), c), v) << v << " " << c;
    // A count of 0 and a count of 8 both leave the byte unchanged.
    EXPECT_EQ(rotate_r(0x37, 0), 0x37);
    EXPECT_EQ(rotate_l(0x37, 8), 0x37);
}

TEST(Scrambling, KeyIndexedByPayloadPositionAndReversible) {
    // Byte i of the payload is rotated by key[i % 8]; key bytes 3 to 7 are zero, so payload bytes
    // 3 to 7 pass through unchanged.
    const std::string key = ProtocolTest::b({1, 3, 4, 0, 0, 0, 0, 0});
    const std::string plain = ProtocolTest::b({0x81, 0x81, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x81});
    const std::string s = scramble(plain, key);
    EXPECT_EQ(static_cast<uint8_t>(s[0]), 0xC0);
    EXPECT_EQ(static_cast<uint8_t>(s[1]), 0x30);
    EXPECT_EQ(static_cast<uint8_t>(s[2]), 0xA5);
    EXPECT_EQ(s.substr(3, 5), plain.substr(3, 5));
    EXPECT_EQ(static_cast<uint8_t>(s[8]), 0xC0) << "the ninth byte uses the first key byte again";
    EXPECT_EQ(descramble(s, key), plain);
    EXPECT_EQ(scramble(plain, std::string(8, '\0')), plain) << "a zero key leaves the payload unchanged";
}

TEST(Walker, TailsZeroLengthAndOverrunsEndTheWalk) {
    // Two records, then a tail of 1 to 5 bytes.
    for (int tail = 0; tail <= 5; ++tail) {
        // Each attribute is two code bytes, a 4-byte length and the value; a tail of 0 to 5 bytes
        // is too short for a 6-byte header, so no third record comes out.
        std::string p = attribute(1, 2, "ab") + attribute(3, 4, "") + std::string(static_cast<std::size_t>(tail), '\x7F');
        Walker w(p);
        Record r;
        std::vector<uint16_t> codes;
        while (w.next(r)) {
            EXPECT_TRUE(r.fits);
            codes.push_back(r.attr_code);
        }
        // The code is read low byte first: bytes 1, 2 give 0x0201.
        EXPECT_EQ(codes, (std::vector<uint16_t>{0x0201, 0x0403})) << "tail " << tail;
    }
    // A length that runs past the end (up to 2^32 - 1) ends the walk after that record.
    for (uint32_t len : {10u, 1000u, 0xFFFFFFFFu}) {
        // The first record takes 7 bytes; the second's header claims len bytes, but only "ab" plus
        // the 7-byte last attribute remain.
        std::string p = attribute(1, 1, "x") + std::string("\x02\x00", 2) + u32_bytes(len) + "ab" + attribute(5, 5, "z");
        Walker w(p);
        Record r;
        ASSERT_TRUE(w.next(r));
        ASSERT_TRUE(w.next(r));
        EXPECT_FALSE(r.fits);
        // 2 + 7 = 9 bytes available after the overrunning header.
        EXPECT_EQ(r.available, 9u);
        EXPECT_FALSE(w.next(r)) << "walk ended at the overrunning record, len " << len;
    }
}

TEST_F(ProtocolTest, DiscoveryRequestIsTwentyTwoBytes) {
    host.rebootDone = 0;
    const std::string d = m_process_discovery_request();
    // Two code bytes and 20 zero bytes: no MAC, key, length or payload.
    EXPECT_EQ(d, b({1, 1}) + std::string(20, '\0'));
    EXPECT_EQ(host.rebootDone, 1) << "building the request sets REBOOT_DONE";
}

TEST_F(ProtocolTest, ScrambledRequestLengthFieldAndSize) {
    current_target.byte_key(b({1, 2, 3, 4, 5, 6, 7, 0}));
    current_target.byte_mac(b({0, 0x1A, 0x2B, 0x3C, 0x4D, 0}));
    std::string payload(300, '\x42');
    // A 20-byte header, the 300-byte payload and 2 check bytes make 322.
    const std::string d = assemble_request(0x0201, payload);
    ASSERT_EQ(d.size(), 322u);
    // The length is little-endian: 300 is 0x012C, so the bytes are 2C 01 00 00.
    EXPECT_EQ(d.substr(16, 4), b({0x2C, 0x01, 0x00, 0x00}));
    EXPECT_EQ(d.substr(0, 2), b({0x02, 0x01})) << "a request's code goes out high byte first";
    EXPECT_EQ(d.substr(2, 6), current_target.byte_mac()) << "MAC keeps its zero bytes";
    EXPECT_EQ(d.substr(8, 8), current_target.byte_key());
    const std::string sent = d.substr(20, 300);
    EXPECT_NE(sent, payload);
    EXPECT_EQ(d.substr(320), check_bytes(sent));
    EXPECT_NE(d.substr(320), check_bytes(payload)) << "check bytes are over the scrambled payload";
}

TEST_F(ProtocolTest, ReceivedCodesReadLowByteFirst) {
    // Each expected code is the second byte shifted up by 8 plus the first, for example 01 07
    // gives 0x0701.
    for (auto [w0, w1, held] : {std::tuple{0x02, 0x02, 0x0202}, {0x01, 0x07, 0x0701}, {0x01, 0x02, 0x0201}, {0x05, 0x02, 0x0205}}) {
        P_common_response r;
        r.StringValue(LittleEndian, b({w0, w1}) + std::string(20, '\0'));
        EXPECT_EQ(r.pkt_code(), held);
    }
}

TEST_F(ProtocolTest, LoginRequestGoldenBytes) {
    current_target.byte_key(b({1, 3, 4, 0, 7, 2, 5, 6}));
    current_target.byte_mac(b({0x00, 0x14, 0xFD, 0x10, 0x2A, 0x3B}));
    const std::string d = m_process_info_request("kelto", "abcde");
    // The payload is 6 + 5 bytes for each of the two attributes, 22 (0x16); with the 20-byte
    // header and 2 check bytes, 44 in all.
    ASSERT_EQ(d.size(), 44u);
    EXPECT_EQ(d.substr(0, 2), b({2, 1}));
    EXPECT_EQ(d.substr(16, 4), b({0x16, 0, 0, 0}));
    EXPECT_EQ(plainPayloadOf(d), attribute(3, 0, "kelto") + attribute(3, 1, "abcde"));
    // Building the login request also stores the ID and password and sets hdd_slots to 2.
    EXPECT_EQ(current_target.hdd_slots, 2);
    EXPECT_EQ(current_ID, "kelto");
    EXPECT_EQ(current_PW, "abcde");
    // An empty password: [03 01] with length 0 and no value bytes.
    EXPECT_EQ(plainPayloadOf(m_process_info_request("kelto", "")), attribute(3, 0, "kelto") + b({3, 1, 0, 0, 0, 0}));
}

// Known answers from outside the project: a device computes its check bytes
// with its own MD5, so they are pinned here to the published test suite of
// the digest, not to this code's own results.
TEST(CheckBytes, PublishedDigestVectors) {
    // Each digest is written as 16 hex pairs joined by spaces, the form `hexOf` gives.
    struct Vector {
        std::string input;
        const char* digest;
    } vectors[] = {
        {"", "D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E"},
        {"a", "0C C1 75 B9 C0 F1 B6 A8 31 C3 99 E2 69 77 26 61"},
        {"abc", "90 01 50 98 3C D2 4F B0 D6 96 3F 7D 28 E1 7F 72"},
        {"message digest", "F9 6B 69 7D 7C B7 93 8D 52 5A 2F 31 AA F1 61 D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3 FC D3 D7 61 92 E4 00 7D FB 49 6C CA 67 E1 3B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D1 74 AB 98 D2 77 D9 F5 A5 61 1C 2C 9F 41 9D 9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57 ED F4 A2 2B E3 C9 55 AC 49 DA 2E 21 07 B6 7A"},
    };
    for (auto& v : vectors) {
        SCOPED_TRACE(v.input);
        EXPECT_EQ(hexOf(rb::MD5(v.input)), v.digest);
        // The check bytes are the digest's last two bytes.
        EXPECT_EQ(hexOf(check_bytes(v.input)), std::string(v.digest).substr(42));
    }
}

// The whole login request for the ID "kelto" and the password "abcde", as a
// device receives it, worked out by hand from the format: header, scrambled
// payload and the last two bytes of the MD5 digest of that payload.
TEST_F(ProtocolTest, LoginRequestWholeDatagram) {
    current_target.byte_key(b({1, 3, 4, 0, 7, 2, 5, 6}));
    current_target.byte_mac(b({0x00, 0x14, 0xFD, 0x10, 0x2A, 0x3B}));
    const std::string want = b({0x02, 0x01, 0x00, 0x14, 0xFD, 0x10, 0x2A, 0x3B, 0x01, 0x03, 0x04,
                                0x00, 0x07, 0x02, 0x05, 0x06, 0x16, 0x00, 0x00, 0x00, 0x81, 0x00,
                                0x50, 0x00, 0x00, 0x00, 0x5B, 0x95, 0x36, 0x8E, 0xF6, 0x03, 0x02,
                                0x41, 0x00, 0x00, 0x00, 0x2C, 0x26, 0x63, 0xC8, 0x59, 0x5C, 0xA5});
    // Compared as hex text, so a failure shows both byte strings readably.
    EXPECT_EQ(hexOf(m_process_info_request("kelto", "abcde")), hexOf(want));
}

TEST_F(ProtocolTest, UpgradeRequestCarriesStepAndLogin) {
    current_target.byte_key(b({7, 7, 7, 7, 7, 7, 7, 7}));
    // The login request stores the credentials that the upgrade request repeats.
    m_process_info_request("kelto", "kelto");
    const std::string d = m_process_upgrade_request(2);
    // 11 + 11 bytes of credentials plus a 7-byte step attribute make 29; with header and check
    // bytes, 51.
    ASSERT_EQ(d.size(), 51u);
    EXPECT_EQ(d.substr(0, 2), b({5, 1}));
    EXPECT_EQ(d.substr(16, 4), b({29, 0, 0, 0}));
    const std::string plain = plainPayloadOf(d);
    EXPECT_EQ(plain, attribute(3, 0, "kelto") + attribute(3, 1, "kelto") + attribute(0x0b, 0, b({2})));
    // The step passed in is kept in upg_phase.
    EXPECT_EQ(upg_phase, 2);
}

TEST_F(ProtocolTest, ConfRequestItems) {
    current_target.byte_key(b({0, 1, 2, 3, 4, 5, 6, 7}));
    current_target.str_ID("kelto");
    current_target.str_PW("kelto");
    const std::string creds = attribute(3, 0, "kelto") + attribute(3, 1, "kelto");
    // Each item's payload starts with the two credential attributes; only the rest is compared.
    auto items = [&](const std::string& item) {
        std::string plain = plainPayloadOf(m_process_conf_request(item));
        EXPECT_EQ(plain.substr(0, creds.size()), creds);
        return hexOf(plain.substr(creds.size()));
    };
    current_target.raid_change_to("-");
    EXPECT_EQ(items("RAID"), "00 00 01 00 00 00 03 05 00 01 00 00 00 4E");
    current_target.raid_change_to("1");
    EXPECT_EQ(items("RAID"), "00 00 01 00 00 00 03 05 00 01 00 00 00 31");

    rb::Date when;
    when.SQLDateTime("2010-08-10 14:08:53");
    // Pins the clock so the time item's bytes are fixed, then unpins it so later tests read the
    // real clock.
    rb::Date::SetNowForTesting(when.unixTime());
    EXPECT_EQ(items("SERVER"), "00 00 01 00 00 00 02 02 05 07 00 00 00 DA 07 08 0A 0E 08 35");
    rb::Date::SetNowForTesting(std::nullopt);

    current_target.set_IP("192.168.1.200");
    current_target.set_mask("255.255.255.0");
    EXPECT_EQ(items("tmpIP"),
              "00 00 01 00 00 00 05 01 02 04 00 00 00 C0 A8 01 C8 01 04 04 00 00 00 FF FF FF 00");
    // Only the first seven bytes are pinned for IP.
    EXPECT_EQ(items("IP").substr(0, 20), "00 00 01 00 00 00 01");

    // SECURITY sends the default password from the settings, then the new one.
    rb::SetSetting("device_login_password", "secret9");
    // The new password comes from the record; the first password comes from the settings.
    current_target.str_PW_change_to("newpw");
    EXPECT_EQ(items("SECURITY"), hexOf(attribute(0, 0, b({4})) + attribute(3, 2, "secret9") + attribute(3, 3, "newpw")));

    // Any other item: the credentials only; with empty ones 12 bytes, 34 in all.
    current_target.str_ID("");
    current_target.str_PW("");
    const std::string d = m_process_conf_request("");
    EXPECT_EQ(d.size(), 34u);
    EXPECT_EQ(plainPayloadOf(d), b({3, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0}));
}

TEST_F(ProtocolTest, ConfRequestFixedFieldTexts) {
    const std::string id32(32, 'A');
    current_target.str_ID(id32 + "overflow");
    std::string plain = plainPayloadOf(m_process_conf_request("none"));
    // The ID is cut to 32 characters: 6 header bytes plus 32 make 38.
    EXPECT_EQ(plain.substr(0, 38), attribute(3, 0, id32));
    current_target.str_ID(std::string("\0abc", 4));
    plain = plainPayloadOf(m_process_conf_request("none"));
    // An ID that starts with a zero byte is sent as empty, with length 0.
    EXPECT_EQ(plain.substr(0, 6), b({3, 0, 0, 0, 0, 0}));
}

TEST_F(ProtocolTest, DefaultLoginComesFromSettings) {
    // Without a stored setting, the ID and password fall back to built-in defaults.
    EXPECT_EQ(default_login_id(), "kelto");
    EXPECT_EQ(default_login_password(), "kelto");
    rb::SetSetting("device_login_id", "admin");
    EXPECT_EQ(default_login_id(), "admin");
}

TEST(Conversions, AddressesMacsAndValues) {
    EXPECT_EQ(str_to_ip("192.168.1.10"), ProtocolTest::b({0xC0, 0xA8, 1, 10}));
    // Each part is kept to a byte: 300 wraps to 44, which is 0x2C.
    EXPECT_EQ(str_to_ip("300.1.1.1"), ProtocolTest::b({0x2C, 1, 1, 1}));
    EXPECT_EQ(str_to_ip(""), std::string(4, '\0'));
    // Text that is not four dotted parts gives four zero bytes, as an empty string does.
    EXPECT_EQ(str_to_ip("1.2.3"), std::string(4, '\0'));
    EXPECT_EQ(str_to_mac("00-1A-2B-3C-4D-5E"), ProtocolTest::b({0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    // MAC hex digits are read without regard to letter case; too few parts give six zero bytes.
    EXPECT_EQ(str_to_mac("00-1a-2b-3c-4d-5e"), str_to_mac("00-1A-2B-3C-4D-5E"));
    EXPECT_EQ(str_to_mac("00-1A"), std::string(6, '\0'));
    EXPECT_EQ(ip_to_value("10.0.0.1"), 167772161);
    // The address is read as a signed 32-bit value: 0xC0A8010A is 3232235786, and minus 2^32 that
    // is -1062731510.
    EXPECT_EQ(ip_to_value("192.168.1.10"), -1062731510);
    EXPECT_EQ(ip_to_value("192.168.1.100"), -1062731420);
    EXPECT_EQ(ip_to_value("255.255.255.255"), -1);
    EXPECT_EQ(ip_to_value("0.0.0.0"), 0);
    EXPECT_EQ(ip_to_value(""), 0);
    EXPECT_EQ(address_text(ProtocolTest::b({0xC0, 0xA8, 1, 0x64})), "192.168.1.100");
    EXPECT_EQ(mac_text(ProtocolTest::b({0, 0x14, 0xFD, 0x10, 0x2A, 0x3B})), "00-14-FD-10-2A-3B");
}

TEST(Conversions, GenKeyGivesCountsZeroToSeven) {
    std::set<int> seen;
    // 200 keys of 8 bytes each: every byte lies in 0 to 7, and all eight values appear across the
    // run.
    for (int i = 0; i < 200; ++i) {
        const std::string k = gen_key();
        ASSERT_EQ(k.size(), 8u);
        for (unsigned char c : k) {
            ASSERT_LE(c, 7);
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(DeviceRecord, FieldWidths) {
    type_target t;
    t.str_ID(std::string(40, 'x'));
    // The ID field keeps at most 32 characters.
    EXPECT_EQ(t.str_ID(), std::string(32, 'x'));
    t.byte_mac(ProtocolTest::b({0, 1, 2, 3, 4, 0}));
    EXPECT_EQ(t.byte_mac(), ProtocolTest::b({0, 1, 2, 3, 4, 0}));
    t.raid_change_to("J0");
    // The RAID target keeps only its first character.
    EXPECT_EQ(t.raid_change_to(), "J");
    t.RAID_type("ab\0cd");
    EXPECT_EQ(t.RAID_type(), "ab");
    // hdds accepts indexes 0 to 8; 9 and -1 throw out_of_range.
    EXPECT_NO_THROW(t.hdds(8));
    EXPECT_THROW(t.hdds(9), std::out_of_range);
    EXPECT_THROW(t.hdds(-1), std::out_of_range);
}

TEST_F(ProtocolTest, InitClearsTheRecordItNames) {
    current_target.str_IP("10.0.0.7");
    current_target.str_ID("kelto");
    current_target.byte_key(b({1, 2, 3, 4, 5, 6, 7, 7}));
    current_target.raid_create = 1;
    current_target.list_row = 4;
    // init returns its argument and stores it in mblock_len.
    EXPECT_EQ(init(512), 512);
    EXPECT_EQ(mblock_len, 512);
    EXPECT_EQ(current_target.str_IP(), "");
    EXPECT_EQ(current_target.str_ID(), "");
    EXPECT_EQ(current_target.byte_key(), std::string(8, '\0'));
    EXPECT_EQ(current_target.raid_create, 0);
    // list_row is left alone while the other set fields are cleared.
    EXPECT_EQ(current_target.list_row, 4) << "init clears only what it names";
}

TEST(WireViews, DiscoverRequestIndexesAndByteOrder) {
    P_discover_request d;
    // Each field view checks its index: a MAC has 6 bytes, a key 8 and the checksum 2.
    EXPECT_THROW(d.mac_addr(6), std::out_of_range);
    EXPECT_THROW(d.key(8, 1), std::out_of_range);
    EXPECT_THROW(d.chksum(2), std::out_of_range);
    d.pkt_code(0x0101);
    d.data_len(1);
    // StringValue(false) writes the length high byte first, and StringValue(true) writes it low
    // byte first.
    EXPECT_EQ(d.StringValue(false).substr(16, 4), ProtocolTest::b({0, 0, 0, 1}));
    EXPECT_EQ(d.StringValue(true).substr(16, 4), ProtocolTest::b({1, 0, 0, 0}));
    P_auth_request a;
    a.pkt_code(0x0501);
    a.data_len(29);
    const std::string img = a.StringValue(false);
    EXPECT_EQ(img.substr(0, 2), ProtocolTest::b({5, 1}));
    EXPECT_EQ(img.substr(16, 4), ProtocolTest::b({29, 0, 0, 0})) << "only the code is swapped";
}

TEST(Versions, ComparedFieldByFieldAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.0.8.R7315", "1.0.7.R7315", 1},  {"1.0.7.R7315", "1.0.7.R7315", 0}, {"1.0.6.R7315", "1.0.7.R7315", -1},
        {"1.0.10.R7315", "1.0.7.R7315", 1}, {"", "1.0.7.R7315", -1},           {"1.0.7.r7315", "1.0.7.R7315", 0},
        {"1.0.7", "1.0.7.R7315", -1},       {"2", "10", -1},                    {"1.0.7.R7316", "1.0.7.R7315", 1},
        {"01.0.7.R7315", "1.0.7.R7315", 0},
    };
    for (auto& c : cases) {
        // Only the sign of the result counts: fields are compared as numbers, so 10 ranks above 7,
        // a leading zero does not matter, letter case is ignored, and a missing field ranks lower.
        int got = compare_versions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(CapacityText, FormatsGigabytes) {
    // The value divided by 1,000,000 and rounded to one decimal: 976762584 gives 976.76, shown as
    // 976.8.
    EXPECT_EQ(capacity_text(976762584), "976.8GB");
    EXPECT_EQ(capacity_text(1953514584), "1,953.5GB");
    EXPECT_EQ(capacity_text(2930266584u), "2,930.3GB") << "3 TB disks read unsigned";
    // A whole result has no decimal part, and zero is shown as a dash.
    EXPECT_EQ(capacity_text(500000000), "500GB");
    EXPECT_EQ(capacity_text(0), "-");
}
