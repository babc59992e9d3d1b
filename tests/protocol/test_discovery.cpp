// The discovery reply handler: brand test, duplicates, cell forms, the
// device it hands to the application's device list, and the default device.
#include "tests/protocol/protocol_fixture.h"

using namespace PacketProcess;
using ptest::ProtocolTest;

namespace {

struct Dev {
    std::string model = "QRX9172";
    std::string host = "NAS-1";
    std::string fw = "2.1.0";
    std::string ip = "192.168.1.100";
    std::string mac = "00-14-FD-10-2A-3B";
    bool withMac = true;
    bool withIp = true;
};

std::string reply(const Dev& d) {
    std::string p = attribute(2, 0, d.model) + attribute(2, 1, d.host) + attribute(2, 2, d.fw) +
                    attribute(2, 9, ProtocolTest::b({1}));
    if (d.withIp) p += attribute(1, 2, str_to_ip(d.ip));
    p += attribute(1, 3, str_to_ip("192.168.1.1")) + attribute(1, 4, str_to_ip("255.255.255.0")) +
         attribute(1, 5, str_to_ip("192.168.1.255")) + attribute(1, 6, "8.8.8.8\n8.8.4.4\n");
    if (d.withMac) p += attribute(1, 1, str_to_mac(d.mac));
    p += attribute(1, 8, "eth0") + attribute(1, 0, ProtocolTest::b({1}));
    return p;
}

class Discovery : public ProtocolTest {
protected:
    void handle(const std::string& payload) {
        rb::MemoryBlock mb = block(payload);
        m_process_discover_resp(mb);
    }
    // Cell c of the device added n-th.
    std::string cell(std::size_t n, int c) const { return host.devices.at(n).at(static_cast<std::size_t>(c)); }
};

}  // namespace

TEST_F(Discovery, HandsTheDeviceWithItsCellsToTheDeviceListAfterEndingTheWait) {
    handle(reply(Dev{}));
    // Cell 0 (the row's number) and cell 14 (the order of arrival) are the
    // device list's own.
    const std::vector<std::string> expected = {"",          "NAS-1",         "192.168.1.100", "00-14-FD-10-2A-3B",
                                               "192.168.1.1", "255.255.255.0", "192.168.1.255", "8.8.8.8,8.8.4.4,",
                                               "LAN1",      "QRX9172",       "2.1.0",         "DHCP",
                                               "Installed", "-1062731420",   ""};
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(host.devices[0], expected);
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"device_listed", "end_wait", "add_device"}));
}

TEST_F(Discovery, BrandTestKeepsOnlyTheBrandsModels) {
    struct Case {
        std::string brand, model;
        bool listed;
    } cases[] = {
        {"Quorin", "QRX9172", true},   {"Quorin", "qrx58341-b", true}, {"Quorin", "QRX917", false},
        {"Quorin", "R7315", false},    {"quorin", "NAS QRX9172", true}, {"Malvor", "R7315", true},
        {"Malvor", "xr5146", true},    {"Malvor", "QRX9172", false},   {"Other", "anything", true},
    };
    for (auto& c : cases) {
        host.devices.clear();
        host.events.clear();
        host.oem = c.brand;
        Dev d;
        d.model = c.model;
        handle(reply(d));
        EXPECT_EQ(host.devices.size(), c.listed ? 1u : 0u) << c.brand << " / " << c.model;
        EXPECT_EQ(host.saw("end_wait"), c.listed) << "a refused reply does not end the wait";
    }
}

TEST_F(Discovery, BrandTestRunsWhenTheModelIsMetWhateverTheOrder) {
    // Another brand's model after the MAC, and before it: nothing is listed either way.
    std::string p = attribute(1, 1, str_to_mac("00-11-22-33-44-55")) + attribute(2, 0, "R7315");
    handle(p);
    handle(attribute(2, 0, "R7315") + attribute(1, 1, str_to_mac("00-11-22-33-44-55")));
    EXPECT_TRUE(host.devices.empty());
    // A second model record that passes does not undo a failed first one.
    handle(attribute(2, 0, "R7315") + attribute(2, 0, "QRX9172"));
    EXPECT_TRUE(host.devices.empty());
}

TEST_F(Discovery, SameDeviceTwiceInOneScanGivesOneRowAndNoDefaultChange) {
    host.def = {"10.0.0.1", "00-14-FD-10-2A-3B", "old", "QRX9172"};
    handle(reply(Dev{}));
    ASSERT_EQ(host.def.IP, "192.168.1.100");
    host.def.IP = "10.0.0.1";
    host.events.clear();
    Dev again;
    again.mac = "00-14-fd-10-2a-3b";  // compared without regard to case
    handle(reply(again));
    EXPECT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(host.def.IP, "10.0.0.1");
    EXPECT_TRUE(host.events.empty());
}

TEST_F(Discovery, CellForms) {
    struct Case {
        std::string record;
        int cell;
        std::string text;
    } cases[] = {
        {attribute(2, 9, b({0})), 12, "No"},
        {attribute(2, 9, b({1})), 12, "Installed"},
        {attribute(2, 9, b({5})), 12, b({5})},
        {attribute(2, 9, ""), 12, ""},
        {"", 12, "Installed"},
        {attribute(1, 0, b({1})), 11, "DHCP"},
        {attribute(1, 0, b({0})), 11, "FixedIP"},
        {attribute(1, 0, b({7, 8})), 11, b({7, 8})},
        {attribute(1, 8, "eth0"), 8, "LAN1"},
        {attribute(1, 8, "ETH1"), 8, "LAN2"},
        {attribute(1, 8, "eth2"), 8, "eth2"},
        {attribute(1, 6, "8.8.8.8\r\n8.8.4.4\r1.1.1.1\n"), 7, "8.8.8.8,8.8.4.4,1.1.1.1,"},
        {attribute(2, 1, std::string("nas\0x", 5)), 1, std::string("nas\0x", 5)},
        {"", 13, "0"},  // no address: the IP value is 0
    };
    for (auto& c : cases) {
        host.devices.clear();
        handle(c.record);
        ASSERT_EQ(host.devices.size(), 1u);
        EXPECT_EQ(cell(0, c.cell), c.text) << "cell " << c.cell;
    }
}

TEST_F(Discovery, AddressRecordsTakeFourBytesWhateverTheLength) {
    // An address record with L = 2 followed by another record: the address is
    // read from the 4 bytes after its header, the next record starts 8 bytes on.
    std::string p = b({1, 2, 2, 0, 0, 0, 10, 0}) + attribute(2, 1, "h");
    handle(p);
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(cell(0, 2), "10.0.2.1");
    EXPECT_EQ(cell(0, 1), "h");
}

TEST_F(Discovery, OverrunningRecordsEndTheWalk) {
    // A record longer than what remains ends the walk; what came before is kept.
    std::string p = attribute(2, 1, "first") + b({2, 2, 0xFF, 0xFF, 0xFF, 0xFF}) + "tail" + attribute(2, 0, "R7315");
    handle(p);
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(cell(0, 1), "first");
    EXPECT_EQ(cell(0, 10), "");
    // A MAC whose 6 bytes pass the end is not read.
    host.devices.clear();
    handle(attribute(2, 1, "x") + b({1, 1, 0, 0, 0, 0, 1, 2, 3}));
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(cell(0, 3), "");
    // Fewer than 6 bytes: no record; the reply is listed with empty cells.
    host.devices.clear();
    handle(b({2, 0, 1}));
    EXPECT_EQ(host.devices.size(), 1u);
}

TEST_F(Discovery, DefaultDeviceRules) {
    struct Case {
        const char* what;
        DefaultDevice before;
        Dev reply;
        DefaultDevice after;
    } cases[] = {
        {"same MAC: address, host and model follow",
         {"10.0.0.9", "00-14-FD-10-2A-3B", "old", "QRX58341"}, Dev{},
         {"192.168.1.100", "00-14-FD-10-2A-3B", "NAS-1", "QRX9172"}},
        {"other MAC, same host and model: address and MAC follow",
         {"10.0.0.9", "00-14-FD-10-2A-FF", "NAS-1", "QRX9172"}, Dev{},
         {"192.168.1.100", "00-14-FD-10-2A-3B", "NAS-1", "QRX9172"}},
        {"other device: nothing changes",
         {"10.0.0.9", "00-14-FD-10-2A-FF", "NAS-2", "QRX9172"}, Dev{},
         {"10.0.0.9", "00-14-FD-10-2A-FF", "NAS-2", "QRX9172"}},
        {"no default chosen: nothing changes", {}, Dev{}, {}},
    };
    for (auto& c : cases) {
        host.devices.clear();
        host.def = c.before;
        handle(reply(c.reply));
        EXPECT_EQ(host.def.IP, c.after.IP) << c.what;
        EXPECT_EQ(host.def.MAC, c.after.MAC) << c.what;
        EXPECT_EQ(host.def.Host_Name, c.after.Host_Name) << c.what;
        EXPECT_EQ(host.def.Model_Name, c.after.Model_Name) << c.what;
    }
    // A reply without MAC, host or model never matches an empty default.
    host.devices.clear();
    host.def = {};
    handle(attribute(1, 2, str_to_ip("10.1.1.1")));
    EXPECT_EQ(host.def.IP, "");
    // Two devices with the default's host and model: the later one wins.
    host.devices.clear();
    host.def = {"10.0.0.9", "00-00-00-00-00-01", "NAS-1", "QRX9172"};
    Dev first, second;
    first.mac = "00-00-00-00-00-0A";
    second.mac = "00-00-00-00-00-0B";
    second.ip = "192.168.1.120";
    handle(reply(first));
    handle(reply(second));
    EXPECT_EQ(host.def.MAC, "00-00-00-00-00-0B");
    EXPECT_EQ(host.def.IP, "192.168.1.120");
}
