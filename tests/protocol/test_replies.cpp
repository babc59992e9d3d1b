// Configuration and upgrade replies, the restart notice, and the reply gate
// (check bytes, addressee, dispatch by code).
#include "tests/protocol/protocol_fixture.h"

using namespace PacketProcess;
using ptest::ProtocolTest;

namespace {

// Each test starts with a fixed key and MAC on current_target and an empty event log. The helpers
// feed a plain payload to one handler. Configuration and upgrade payloads go through scrambled()
// first, but the restart notice is handed over as it is.
class Replies : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        // RestartNotice builds its MAC records from this MAC, and the gate tests scramble with
        // this key.
        current_target.byte_key(b({7, 6, 5, 4, 3, 2, 1, 0}));
        current_target.byte_mac(b({0x00, 0x14, 0xFD, 0x10, 0x2A, 0x3B}));
        // Cleared after the base SetUp, so actions() and saw() see only what the test itself
        // causes.
        host.events.clear();
    }
    void conf(const std::string& plain) {
        rb::MemoryBlock mb = block(scrambled(plain));
        m_process_conf_resp(mb);
    }
    void upgrade(const std::string& plain) {
        rb::MemoryBlock mb = block(scrambled(plain));
        m_process_upgrade_resp(mb);
    }
    void reboot(const std::string& plain) {
        rb::MemoryBlock mb = block(plain);
        m_process_reboot_resp(mb);
    }
    // The tables show the record layout: group byte, item byte, a four-byte little-endian length,
    // then the value. So a(0,1,1) is the seven bytes 00 01 01 00 00 00 01, the result record [00
    // 01] with value 1.
    static std::string a(int g, int i, int v) { return attribute(static_cast<uint8_t>(g), static_cast<uint8_t>(i), b({v})); }
};

// Shown by the conf handler for an empty or short payload and for result 0.
const char* kSetupFail = "message: Setup fail, please check your HDD and network.";
// Shown when the last [03 02] is 0, even if the result is 0 as well.
const char* kConfAuth = "message: Authentication failed in conf resp.";

}  // namespace

// The table is read by the layout above. "length 0 result" gives [00 01] no value byte, so it
// takes the next record's group byte, 1. "overrunning result" declares 16 bytes but carries only
// 1.
TEST_F(Replies, ConfOutcomes) {
    struct Case {
        const char* what;
        std::string plain;
        std::vector<std::string> actions;
        int alive;
    } cases[] = {
        {"result 1, authenticated", b({0, 1, 1, 0, 0, 0, 1, 3, 2, 1, 0, 0, 0, 1}), {"end_wait"}, 1},
        {"result 1, no [03 02]", a(0, 1, 1), {"end_wait"}, 1},
        {"auth refused", a(0, 1, 1) + a(3, 2, 0), {"end_wait", kConfAuth}, 0},
        {"refused, then accepted", a(3, 2, 0) + a(0, 1, 1) + a(3, 2, 1), {"end_wait"}, 1},
        {"auth refused wins over result", a(0, 1, 0) + a(3, 2, 0), {"end_wait", kConfAuth}, 0},
        {"empty payload", "", {"end_wait", kSetupFail}, 0},
        {"short payload", b({0, 1, 1}), {"end_wait", kSetupFail}, 0},
        {"result 0", a(0, 1, 0) + a(3, 2, 1), {"end_wait", kSetupFail}, 0},
        // [00 01] with length 0 takes the next attribute's group byte (1).
        {"length 0 result", b({0, 1, 0, 0, 0, 0}) + a(1, 9, 0), {"end_wait"}, 1},
        // An attribute running past the end is still acted on, then ends the walk.
        {"overrunning result", b({0, 1, 0x10, 0, 0, 0, 1}), {"end_wait"}, 1},
    };
    // One fixture serves every case, so the host state each case checks is reset first.
    for (auto& c : cases) {
        host.events.clear();
        host.failedMarked = false;
        host.messageAfterFailure.clear();
        // 7 is neither 0 nor 1, so a handler that never writes link_alive fails the check.
        current_target.link_alive = 7;
        conf(c.plain);
        EXPECT_EQ(host.actions(), c.actions) << c.what;
        EXPECT_EQ(current_target.link_alive, c.alive) << c.what;
        // A failure is marked exactly when the link ends at 0.
        EXPECT_EQ(host.failedMarked, c.alive == 0) << c.what;
        // A waiting thread that runs while the message is up sees the
        // failure, never a live exchange.
        for (bool after : host.messageAfterFailure) EXPECT_TRUE(after) << c.what;
    }
}

// [02 05] copies its value into host.timeCheck and leaves the outcome alone. [05 00] reports
// whether the RAID volume was made.
TEST_F(Replies, ConfClockAndRaid) {
    conf(a(0, 1, 1) + a(2, 5, 0));
    EXPECT_EQ(host.timeCheck, 0);
    EXPECT_EQ(current_target.link_alive, 1) << "the clock does not decide the outcome";
    conf(a(0, 1, 1) + a(2, 5, 1));
    EXPECT_EQ(host.timeCheck, 1);

    // This record has a level "1" waiting to be created and current type "N". A [05 00] of 0 then
    // leaves it as it is and setRaidDone stays at -1.
    current_target.raid_change_to("1");
    current_target.raid_create = 1;
    current_target.RAID_type("N");
    conf(a(0, 1, 1) + a(5, 0, 0));
    EXPECT_EQ(host.setRaidDone, -1);
    EXPECT_EQ(current_target.RAID_type(), "N");
    // RAID created in a reply that reports failure (result 0, or not
    // authenticated): the volume does not count as made; the record keeps
    // the level to create, and the wait ends with the failure.
    for (const std::string& refused : {a(0, 1, 0) + a(5, 0, 1), a(0, 1, 1) + a(5, 0, 1) + a(3, 2, 0)}) {
        // Cleared each pass, so the check after the loop sees only the last case, the
        // authentication refusal.
        host.events.clear();
        conf(refused);
        EXPECT_EQ(host.setRaidDone, -1);
        EXPECT_EQ(current_target.RAID_type(), "N");
        EXPECT_EQ(current_target.raid_change_to(), "1");
        EXPECT_EQ(current_target.raid_create, 1);
        EXPECT_EQ(current_target.link_alive, 0);
    }
    EXPECT_TRUE(host.saw(kConfAuth));
    host.events.clear();
    // A RAID report in a reply with result 0 shows the setup failure, not the authentication one.
    conf(a(0, 1, 0) + a(5, 0, 1));
    EXPECT_TRUE(host.saw(kSetupFail));
    // Reported made by a successful reply: the fields change.
    conf(a(5, 0, 1) + a(0, 1, 1));
    // The RAID record comes before [00 01] here, so the order of records does not matter. A
    // successful reply moves the pending level into RAID_type, marks the change "-" and clears
    // raid_create.
    EXPECT_EQ(host.setRaidDone, 0);
    EXPECT_EQ(current_target.RAID_type(), "1");
    EXPECT_EQ(current_target.raid_change_to(), "-");
    EXPECT_EQ(current_target.raid_create, 0);
}

// The refusal starts at byte 613 (7 + 6 + 600). The expectation is link_alive 1, so a record that
// far in is not acted on.
TEST_F(Replies, ConfPayloadBeyondTheWorkingBlockIsWalkedToItsEnd) {
    std::string plain = a(0, 1, 1) + attribute(9, 9, std::string(600, 'x')) + a(3, 2, 0);
    conf(plain);
    EXPECT_EQ(current_target.link_alive, 1) << "records past 512 bytes are not read";
}

TEST_F(Replies, UpgradeReplyLogsEveryAttribute) {
    // Phase 1 makes [0b 03] the format step. Its value 0xFE is neither 0 nor 1, so the format
    // failure is logged.
    upg_phase = 1;
    // Tags as on the wire; the code is read group + 256 x item.
    upgrade(a(0, 1, 1) + a(0x0b, 3, 0xFE) + attribute(0x2a, 0xc4, b({0x5d, 0x11})) + a(0x0b, 0x10, 0));
    std::vector<std::string> attrs;
    for (const auto& e : host.events)
        if (e.rfind("log: ATTR=", 0) == 0) attrs.push_back(e.substr(5));
    EXPECT_EQ(attrs, (std::vector<std::string>{"ATTR=100 Resp=1", "ATTR=30B Resp=FE", "ATTR=C42A Resp=5D",
                                               "ATTR=100B Resp=0"}));
    // Before the outcome's own lines.
    EXPECT_EQ(host.events.front(), "log: ATTR=100 Resp=1");
    EXPECT_TRUE(host.saw("log: Format HDD fail, please check your HDD and network."));

    host.events.clear();
    upgrade("");
    for (const auto& e : host.events) EXPECT_NE(e.rfind("log: ATTR=", 0), 0u) << "no attribute, no line";
}

// The phase picks the step record: 1 is [0b 03] format, 2 is [0b 05] install, 4 is [0b 06] udpr.
// Value 1 clears that step's flag and sets link 1. Value 0, or no step record, leaves link at 9
// and records the phase in host.started. Any other value shows the step's failure and sets link 0.
// When the record is repeated, the last one counts. Without [00 01] the link goes to 0 with no
// message. At phase 0 nothing is acted on.
TEST_F(Replies, UpgradeStepTable) {
    struct Case {
        int phase;
        std::string plain;
        std::vector<std::string> actions;
        int alive;
        int flagCleared;  // which flag was set to 0: 1 format, 2 install, 4 agent, 0 none
        std::vector<int> started;
    } cases[] = {
        {1, a(0, 1, 1) + a(0x0b, 3, 1), {"end_wait"}, 1, 1, {}},
        {1, a(0, 1, 1) + a(0x0b, 3, 0), {"end_wait"}, 9, 0, {1}},
        {1, a(0, 1, 1), {"end_wait"}, 9, 0, {1}},
        {1, a(0, 1, 1) + a(0x0b, 3, 2), {"end_wait", "message: Format HDD fail, please check your HDD and network."}, 0, 0, {}},
        {1, a(0, 1, 1) + a(0x0b, 3, 0xFF), {"end_wait", "message: Format HDD fail, please check your HDD and network."}, 0, 0, {}},
        {2, a(0, 1, 1) + a(0x0b, 5, 1), {"end_wait"}, 1, 2, {}},
        {2, a(0, 1, 1) + a(0x0b, 5, 0), {"end_wait"}, 9, 0, {2}},
        {2, a(0, 1, 1) + a(0x0b, 5, 0x80), {"end_wait", "message: Install F/W fail, please check your HDD and network."}, 0, 0, {}},
        {2, a(0, 1, 1) + a(0x0b, 5, 0) + a(0x0b, 5, 1), {"end_wait"}, 1, 2, {}},
        {4, a(0, 1, 1) + a(0x0b, 6, 1), {"end_wait"}, 1, 4, {}},
        {4, a(0, 1, 1) + a(0x0b, 6, 0), {"end_wait"}, 9, 0, {4}},
        {4, a(0, 1, 1) + a(0x0b, 6, 3), {"end_wait", "message: Upgrade udpr fail, please check your HDD and network."}, 0, 0, {}},
        {1, a(0x0b, 3, 1), {"end_wait"}, 0, 0, {}},  // no [00 01]: not accepted
        {0, a(0, 1, 1) + a(0x0b, 3, 2), {"end_wait"}, 9, 0, {}},  // no request built yet
    };
    for (auto& c : cases) {
        host.events.clear();
        host.started.clear();
        host.failedMarked = false;
        host.messageAfterFailure.clear();
        host.formatDone = host.installDone = host.udprDone = -1;
        // 9 is a sentinel, so an untouched link is told apart from 0 and 1.
        current_target.link_alive = 9;
        upg_phase = c.phase;
        upgrade(c.plain);
        // (&c - cases) is the case's index, used to name failures.
        for (bool after : host.messageAfterFailure) EXPECT_TRUE(after) << (&c - cases);
        EXPECT_EQ(host.actions(), c.actions) << "phase " << c.phase << " case " << (&c - cases);
        EXPECT_EQ(current_target.link_alive, c.alive) << (&c - cases);
        EXPECT_EQ(host.formatDone == 0, c.flagCleared == 1) << (&c - cases);
        EXPECT_EQ(host.installDone == 0, c.flagCleared == 2) << (&c - cases);
        EXPECT_EQ(host.udprDone == 0, c.flagCleared == 4) << (&c - cases);
        EXPECT_EQ(host.started, c.started) << (&c - cases);
    }
    // The reply without [00 01] must also log the upgrade authentication failure.
    upg_phase = 1;
    host.events.clear();
    upgrade(a(0x0b, 3, 1));
    EXPECT_TRUE(host.saw("log: Authentication failed in upgrade response"));
}

// [01 01] is the MAC and [01 02] the IPv4 address. Only a notice whose MAC matches byte_mac() sets
// rebootDone to 0 and takes the last address given, in either order. "MAC past the end" declares 6
// bytes but carries 2, so it never matches.
TEST_F(Replies, RestartNotice) {
    const std::string mac = current_target.byte_mac();
    auto macRec = [&](const std::string& m) { return attribute(1, 1, m); };
    auto ipRec = [](int a4) { return attribute(1, 2, ProtocolTest::b({192, 168, 1, a4})); };
    struct Case {
        const char* what;
        std::string plain;
        std::string ip;  // str_IP afterwards
        int rebootDone;
    } cases[] = {
        {"matching", macRec(mac) + ipRec(101), "192.168.1.101", 0},
        {"address first", ipRec(101) + macRec(mac), "192.168.1.101", 0},
        {"second address wins", macRec(mac) + ipRec(101) + ipRec(102), "192.168.1.102", 0},
        {"unlisted record between", macRec(mac) + attribute(9, 9, "zz") + ipRec(103), "192.168.1.103", 0},
        {"last MAC byte differs", macRec(mac.substr(0, 5) + "\x3C") + ipRec(101), "10.0.0.5", 1},
        {"no MAC", ipRec(101), "10.0.0.5", 1},
        {"no address keeps the old one", macRec(mac), "10.0.0.5", 0},
        {"MAC past the end", ipRec(101) + b({1, 1, 6, 0, 0, 0, 0, 0x14}), "10.0.0.5", 1},
    };
    for (auto& c : cases) {
        current_target.str_IP("10.0.0.5");
        // rebootDone starts at 1, so a 0 afterwards shows the notice was accepted.
        host.rebootDone = 1;
        reboot(c.plain);
        EXPECT_EQ(current_target.str_IP(), c.ip) << c.what;
        EXPECT_EQ(host.rebootDone, c.rebootDone) << c.what;
    }
    // No case, accepted or not, records a handler action such as end_wait.
    EXPECT_TRUE(host.actions().empty()) << "the notice ends no wait";
}

// --------------------------------------------------------------- the gate

namespace {

// Which handler ran, judged by its effect on an empty payload.
std::string handled(const ptest::RecordingHost& h, int rebootDone) {
    if (h.saw("device_listed")) return "discover";
    if (h.saw("message: Authentication failed in info resp.")) return "info";
    if (h.saw("log: Authentication failed in upgrade response")) return "upgrade";
    if (h.saw(kSetupFail)) return "conf";
    // Checked last. Only the restart notice payload carries the MAC, and rebootDone is reset to -1
    // before each datagram.
    if (rebootDone == 0) return "reboot";
    return "none";
}

}  // namespace

// A bad check passes nothing on. A reply to another address is dropped, except the restart notice,
// which is handled whatever its addressee. Codes [02 04] and [03 02] both reach the conf handler.
TEST_F(Replies, GateChecksBytesAddresseeAndDispatchesByCode) {
    const std::string me = b({192, 168, 1, 5});
    const std::string other = b({192, 168, 1, 6});
    struct Code {
        int g, k;
        std::string handler;
    } codes[] = {{1, 2, "discover"}, {2, 2, "info"}, {2, 4, "conf"}, {5, 2, "upgrade"}, {1, 7, "reboot"}, {3, 2, "conf"}};
    for (auto& code : codes) {
        for (bool goodCheck : {true, false}) {
            for (bool toMe : {true, false}) {
                host.events.clear();
                host.rebootDone = -1;
                host.devices.clear();
                // The restart notice carries the device's MAC so that its effect shows.
                std::string payload = (code.g == 1 && code.k == 7) ? attribute(1, 1, current_target.byte_mac()) : "";
                std::string dg = reply_datagram(static_cast<uint8_t>(code.g), static_cast<uint8_t>(code.k),
                                                toMe ? me : other, payload, "", false);
                // Flipping one bit of the last byte corrupts the check bytes that close the
                // datagram.
                if (!goodCheck) dg.back() = static_cast<char>(dg.back() ^ 1);
                const bool valid = valid_response(dg, static_cast<int32_t>(dg.size()));
                EXPECT_EQ(valid, goodCheck);
                // Only datagrams that pass valid_response reach ProcessPKT, as they would from the
                // receive path.
                if (valid) ProcessPKT(dg);
                std::string expect = !goodCheck ? "none" : (toMe || code.handler == "reboot") ? code.handler : "none";
                EXPECT_EQ(handled(host, host.rebootDone), expect)
                    << "code " << code.g << " " << code.k << " check " << goodCheck << " to me " << toMe;
            }
        }
    }
}

// valid_response needs a size of at least 22 + data_len. It rejects 21 bytes, one byte short, and
// a negative size, and it accepts extra bytes after the check.
TEST_F(Replies, GateRejectsShortAndLyingDatagrams) {
    const std::string me = b({192, 168, 1, 5});
    std::string dg = reply_datagram(1, 2, me, attribute(2, 1, "x"), "", false);
    EXPECT_TRUE(valid_response(dg, static_cast<int32_t>(dg.size())));
    EXPECT_FALSE(valid_response(dg, 21));
    EXPECT_FALSE(valid_response(dg, static_cast<int32_t>(dg.size()) - 1)) << "size below 22 + data_len";
    EXPECT_FALSE(valid_response(dg, -5));
    EXPECT_TRUE(valid_response(dg + "trailing", static_cast<int32_t>(dg.size() + 8))) << "bytes after the check are ignored";
    std::string lying = dg;
    // With bytes 16 to 19 overwritten, the gate fails. ProcessPKT then records nothing for it or
    // for a 5-byte datagram, even when called directly.
    lying[16] = '\xFF';
    lying[17] = '\xFF';
    lying[18] = '\xFF';
    lying[19] = '\xFF';
    EXPECT_FALSE(valid_response(lying, static_cast<int32_t>(lying.size())));
    ProcessPKT(lying);
    ProcessPKT(std::string(5, '\1'));
    EXPECT_TRUE(host.events.empty());
}

TEST_F(Replies, CheckBytesOverThePlainPayloadOfAScrambledReplyDoNotPass) {
    const std::string me = b({192, 168, 1, 5});
    const std::string plain = a(0, 1, 1) + a(3, 2, 1);
    std::string dg = reply_datagram(2, 4, me, plain, current_target.byte_key(), true);
    EXPECT_TRUE(valid_response(dg, static_cast<int32_t>(dg.size())));
    const std::string ck = check_bytes(plain);
    // The last two bytes are the check. Computing them over the plain payload instead of the
    // scrambled bytes fails the gate.
    dg.replace(dg.size() - 2, 2, ck);
    EXPECT_FALSE(valid_response(dg, static_cast<int32_t>(dg.size())));
}

TEST_F(Replies, LateReplyOfAnotherCodeIsHandledByItsOwnHandler) {
    // A conf reply is awaited when an info reply (code 2 2) arrives. It is handled by its own
    // handler, and waitfor is left as it was.
    waitfor = PKT_ConfResponse;
    m_process_info_request("kelto", "kelto");
    host.events.clear();
    std::string dg = reply_datagram(2, 2, b({192, 168, 1, 5}), a(3, 2, 1) + attribute(5, 0, "J"),
                                    current_target.byte_key(), true);
    ASSERT_TRUE(valid_response(dg, static_cast<int32_t>(dg.size())));
    ProcessPKT(dg);
    EXPECT_TRUE(host.saw("phase 5"));
    EXPECT_EQ(waitfor, PKT_ConfResponse) << "handling a reply leaves waitfor";
}
