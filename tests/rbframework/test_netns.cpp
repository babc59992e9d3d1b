// Sockets against a device on a wire made of network namespaces.
//
// These tests run only inside the computer namespace that
// tests/net/test_broadcast.sh builds; it passes the device's address and
// port in the environment. Anywhere else they are skipped, and they refuse
// to send anything from the host's own namespace.
#include "rbframework/network.h"
#include "rbframework/tcpsocket.h"
#include "rbframework/udpsocket.h"
#include "tests/support/harness.h"

#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// True when this process runs in a network namespace made by the scripts of
// tests/net/ (named "pel<pid>-..." under /run/netns).
bool inOwnNamespace() {
    struct stat self {};
    if (stat("/proc/self/ns/net", &self) != 0) return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        struct stat ns {};
        if (stat(e.path().c_str(), &ns) != 0) continue;
        if (ns.st_ino == self.st_ino && ns.st_dev == self.st_dev)
            return e.path().filename().string().rfind("pel", 0) == 0;
    }
    return false;
}

#define REQUIRE_NETNS(var)                                                                   \
    do {                                                                                     \
        if (env(var).empty()) GTEST_SKIP() << var " is not set: run by tests/net/ scripts";  \
        ASSERT_TRUE(inOwnNamespace()) << "refusing to send from the host's network namespace"; \
    } while (0)

// PELLORA_NETNS_INTERFACES: "name:address/mask,..." as the computer has them.
TEST(NetNS, InterfacesAreTheComputersOwn) {
    REQUIRE_NETNS("PELLORA_NETNS_INTERFACES");
    const QStringList want = QString::fromStdString(env("PELLORA_NETNS_INTERFACES")).split(',', Qt::SkipEmptyParts);
    ASSERT_EQ(rb::NetworkInterfaceCount(), want.size());
    for (int i = 0; i < want.size(); ++i) {
        const auto ni = rb::GetNetworkInterface(i);
        const std::string got = ni.Name + ":" + ni.IPAddress + "/" + ni.SubnetMask;
        EXPECT_EQ(got, want[i].toStdString()) << "interface " << i;
        EXPECT_EQ(ni.MACAddress.size(), 17u) << ni.MACAddress;
    }
    // Every link here is up and running on the wire, with an address or not.
    EXPECT_EQ(rb::NetworkIsConnected(), !want.isEmpty());
}

TEST(NetNS, UdpBroadcastReachesTheDeviceAndItsAnswerComesBack) {
    REQUIRE_NETNS("PELLORA_NETNS_DEVICE_ADDR");
    const std::string device = env("PELLORA_NETNS_DEVICE_ADDR");
    const int port = std::atoi(env("PELLORA_NETNS_DEVICE_PORT").c_str());
    ASSERT_GT(port, 0);
    ASSERT_EQ(rb::BroadcastAddress(), "255.255.255.255");

    rb::UDPSocket s;
    s.Port(0);
    s.Connect();
    ASSERT_TRUE(s.IsConnected());
    std::optional<rb::Datagram> answer;
    s.DataAvailable = [&] { answer = s.Read(); };
    int errors = 0;
    s.Error = [&](int) { ++errors; };
    s.Write({rb::BroadcastAddress(), port, std::string("ping\0\xff", 6)});
    ASSERT_TRUE(rbtest::waitFor([&] { return answer.has_value(); })) << "no answer; errors " << errors;
    EXPECT_EQ(answer->Address, device);
    EXPECT_EQ(answer->Port, port);
    EXPECT_EQ(answer->Data, std::string("echo:ping\0\xff", 11));
}

TEST(NetNS, TcpLeavesThroughTheChosenInterface) {
    REQUIRE_NETNS("PELLORA_NETNS_DEVICE_ADDR");
    ASSERT_GE(rb::NetworkInterfaceCount(), 1);
    const auto ni = rb::GetNetworkInterface(rb::NetworkInterfaceCount() - 1);
    rb::TCPSocket s;
    s.NetworkInterface(rb::NetworkInterfaceCount() - 1);
    EXPECT_EQ(s.LocalAddress(), ni.IPAddress);
    std::string in;
    int connected = 0, errors = 0;
    s.Connected = [&] { ++connected; };
    s.DataAvailable = [&] { in += s.ReadAll(); };
    s.Error = [&] { ++errors; };
    s.Address = env("PELLORA_NETNS_DEVICE_ADDR");
    s.Port = std::atoi(env("PELLORA_NETNS_DEVICE_PORT").c_str());
    s.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return connected == 1 || errors > 0; }));
    ASSERT_EQ(errors, 0) << s.LastErrorCode();
    EXPECT_EQ(s.LocalAddress(), ni.IPAddress);
    ASSERT_TRUE(rbtest::waitFor([&] { return in.find("\r\n") != std::string::npos; }));
    EXPECT_EQ(in, "hello " + ni.IPAddress + "\r\n");
    s.Write("NOOP\r\n");
    ASSERT_TRUE(rbtest::waitFor([&] { return in.size() > ni.IPAddress.size() + 8; }));
    EXPECT_EQ(in.substr(in.size() - 6), "NOOP\r\n");
    s.Disconnect();
    EXPECT_FALSE(s.IsConnected());
}

// An address on the wire that no device answers: the connection is never
// made, which is not a lost connection.
TEST(NetNS, TcpToAbsentDeviceFailsToOpen) {
    REQUIRE_NETNS("PELLORA_NETNS_ABSENT_ADDR");
    rb::TCPSocket s;
    int errors = 0, connected = 0;
    s.Error = [&] { ++errors; };
    s.Connected = [&] { ++connected; };
    s.Address = env("PELLORA_NETNS_ABSENT_ADDR");
    s.Port = 21;
    s.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; }, 20000));
    EXPECT_EQ(s.LastErrorCode(), 100);
    EXPECT_EQ(connected, 0);
}

} // namespace
