// The discovery reply handler: brand test, duplicates, field forms and the
// device it hands to the application, field by field.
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
    using Field = std::string DiscoveredDevice::*;
    // A field of the device added n-th.
    std::string field(std::size_t n, Field f) const { return host.devices.at(n).*f; }
};

}  // namespace

TEST_F(Discovery, HandsTheDeviceFieldByFieldAfterEndingTheWait) {
    handle(reply(Dev{}));
    ASSERT_EQ(host.devices.size(), 1u);
    const DiscoveredDevice& d = host.devices[0];
    const std::pair<std::string, std::string> fields[] = {
        {d.HostName, "NAS-1"},
        {d.IP, "192.168.1.100"},
        {d.MAC, "00-14-FD-10-2A-3B"},
        {d.Gateway, "192.168.1.1"},
        {d.Netmask, "255.255.255.0"},
        {d.BroadcastAddress, "192.168.1.255"},
        {d.DNS, "8.8.8.8,8.8.4.4,"},
        {d.LANPort, "LAN1"},
        {d.ModelName, "QRX9172"},
        {d.FirmwareVersion, "2.1.0"},
        {d.Mode, "DHCP"},
        {d.HDInstalled, "Installed"},
        {d.IPValue, "-1062731420"},
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(fields[i].first, fields[i].second) << "field " << i;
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

TEST_F(Discovery, SameDeviceTwiceInOneScanIsHandedOverOnce) {
    handle(reply(Dev{}));
    host.events.clear();
    Dev again;
    again.mac = "00-14-fd-10-2a-3b";  // compared without regard to case
    again.ip = "10.0.0.1";
    handle(reply(again));
    EXPECT_EQ(host.devices.size(), 1u);
    EXPECT_TRUE(host.events.empty());
}

TEST_F(Discovery, FieldForms) {
    using D = DiscoveredDevice;
    struct Case {
        std::string record;
        Field field;
        std::string text;
    } cases[] = {
        {attribute(2, 9, b({0})), &D::HDInstalled, "No"},
        {attribute(2, 9, b({1})), &D::HDInstalled, "Installed"},
        {attribute(2, 9, b({5})), &D::HDInstalled, b({5})},
        {attribute(2, 9, ""), &D::HDInstalled, ""},
        {"", &D::HDInstalled, "Installed"},
        {attribute(1, 0, b({1})), &D::Mode, "DHCP"},
        {attribute(1, 0, b({0})), &D::Mode, "FixedIP"},
        {attribute(1, 0, b({7, 8})), &D::Mode, b({7, 8})},
        {attribute(1, 8, "eth0"), &D::LANPort, "LAN1"},
        {attribute(1, 8, "ETH1"), &D::LANPort, "LAN2"},
        {attribute(1, 8, "eth2"), &D::LANPort, "eth2"},
        {attribute(1, 6, "8.8.8.8\r\n8.8.4.4\r1.1.1.1\n"), &D::DNS, "8.8.8.8,8.8.4.4,1.1.1.1,"},
        {attribute(2, 1, std::string("nas\0x", 5)), &D::HostName, std::string("nas\0x", 5)},
        {"", &D::IPValue, "0"},  // no address: the IP value is 0
    };
    for (auto& c : cases) {
        host.devices.clear();
        handle(c.record);
        ASSERT_EQ(host.devices.size(), 1u);
        EXPECT_EQ(field(0, c.field), c.text) << c.text;
    }
}

TEST_F(Discovery, AddressRecordsTakeFourBytesWhateverTheLength) {
    // An address record with L = 2 followed by another record: the address is
    // read from the 4 bytes after its header, the next record starts 8 bytes on.
    std::string p = b({1, 2, 2, 0, 0, 0, 10, 0}) + attribute(2, 1, "h");
    handle(p);
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(field(0, &DiscoveredDevice::IP), "10.0.2.1");
    EXPECT_EQ(field(0, &DiscoveredDevice::HostName), "h");
}

TEST_F(Discovery, OverrunningRecordsEndTheWalk) {
    // A record longer than what remains ends the walk; what came before is kept.
    std::string p = attribute(2, 1, "first") + b({2, 2, 0xFF, 0xFF, 0xFF, 0xFF}) + "tail" + attribute(2, 0, "R7315");
    handle(p);
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(field(0, &DiscoveredDevice::HostName), "first");
    EXPECT_EQ(field(0, &DiscoveredDevice::FirmwareVersion), "");
    // A MAC whose 6 bytes pass the end is not read.
    host.devices.clear();
    handle(attribute(2, 1, "x") + b({1, 1, 0, 0, 0, 0, 1, 2, 3}));
    ASSERT_EQ(host.devices.size(), 1u);
    EXPECT_EQ(field(0, &DiscoveredDevice::MAC), "");
    // Fewer than 6 bytes: no record; the reply is listed with empty cells.
    host.devices.clear();
    handle(b({2, 0, 1}));
    EXPECT_EQ(host.devices.size(), 1u);
}
