/*
 * Supplies the bodies behind the protocol tests' recording host and fixture. SetUp resets the
 * packet module's shared state (the target record, the stored ID and password, the wait and
 * upgrade-phase counters, and little-endian byte order) and then installs the host. TearDown
 * detaches the host before the base fixture tears down, so no handler can reach a destroyed host.
 * The static helpers build bytes the way a device would send them: `b` packs ints into bytes,
 * `scrambled` applies the current record's key, and `block` appends the check bytes.
 */
#include "tests/protocol/protocol_fixture.h"

#include <algorithm>

namespace ptest {

// A plain exact-match search over every recorded event, log lines included.
bool RecordingHost::saw(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
}

std::vector<std::string> RecordingHost::actions() const {
    std::vector<std::string> out;
    for (auto& e : events)
        if (e.rfind("log: ", 0) != 0) out.push_back(e);
    return out;
}

bool RecordingHost::device_is_listed(const std::string& mac) {
    // As the application's device list compares them: letter case aside.
    for (const auto& d : devices)
        if (PacketProcess::text_equal(d.MAC, mac)) return true;
    return false;
}

void RecordingHost::message(const std::string& m) {
    events.push_back("message: " + m);
    // Captures the state at the moment the message is raised: true only when a handler had already
    // marked the exchange failed and the link was down.
    messageAfterFailure.push_back(failedMarked && PacketProcess::current_target.link_alive == 0);
}

// The base fixture runs first, then each module global is reset, because these values carry over
// from one test to the next.
void ProtocolTest::SetUp() {
    rbtest::AppTest::SetUp();
    PacketProcess::current_target.clear();
    PacketProcess::current_ID.clear();
    PacketProcess::current_PW.clear();
    PacketProcess::waitfor = 0;
    PacketProcess::upg_phase = 0;
    PacketProcess::LittleEndian = true;
    PacketProcess::SetHost(&host);
}

void ProtocolTest::TearDown() {
    // The host is detached before the base teardown so a late handler call cannot reach this
    // fixture's member after it is gone.
    PacketProcess::SetHost(nullptr);
    rbtest::AppTest::TearDown();
}

rb::MemoryBlock ProtocolTest::block(const std::string& payloadAsSent) {
    // The check bytes are computed over the payload exactly as passed in, so a scrambled payload
    // must be scrambled before it reaches this call.
    std::string all = payloadAsSent + PacketProcess::check_bytes(payloadAsSent);
    rb::MemoryBlock mb(all.size());
    mb.StringValue(0, all.size(), all);
    return mb;
}

std::string ProtocolTest::scrambled(const std::string& plain) {
    // Uses whatever key `current_target` holds now, so a test must set the key before building the
    // reply.
    return PacketProcess::scramble(plain, PacketProcess::current_target.byte_key());
}

std::string ProtocolTest::b(std::initializer_list<int> bytes) {
    std::string s;
    // Each int is truncated to a char, so values above 255 wrap; callers pass 0 to 255.
    for (int v : bytes) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace ptest
