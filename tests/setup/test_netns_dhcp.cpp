// The address check against real ping and the kernel's neighbour table, in
// namespaces made by netns_dhcp.sh: a device that does not answer at its
// listed address gets a temporary one, past a subnet whose every candidate
// is taken and past a host that answers at .254.
#include "tests/setup/setup_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace PacketProcess;

TEST(NetNSDhcpOuter, TemporaryAddressPastTakenCandidates) { stest::runNetnsScript("netns_dhcp.sh"); }

class NetNSDhcp : public stest::SetupTest {};

TEST_F(NetNSDhcp, TemporaryAddressOnTheSecondInterface) {
    if (!std::getenv("PELLORA_NETNS_INNER") || !std::getenv("PELLORA_DEVICE_LOG"))
        GTEST_SKIP() << "runs only inside netns_dhcp.sh";
    win::main_setup& w = ::main_setup();
    EXPECT_EQ(w.Wizard_IP, "10.89.0.1");
    w.UDPR.Connect();
    w.UDPS.Connect();
    auto& t = current_target;
    t.byte_mac(str_to_mac("02-00-00-88-00-05"));
    t.byte_key(std::string("\3\1\4\1\5\2\6\5", 8));
    t.str_IP("10.99.0.5");
    t.str_ID("someone");
    t.str_PW("secret");
    w.INSTALL_MODE = 0;
    w.AssignDHCP();

    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"No reply from 10.99.0.5, now assign IP to it..."});
    EXPECT_EQ(t.str_IP(), "10.88.0.253");
    EXPECT_EQ(t.set_IP(), "10.88.0.253");
    EXPECT_EQ(t.set_mask(), "255.255.255.0");
    EXPECT_EQ(t.str_ID(), "kelto") << "the temporary address is asked for with the login setting";
    EXPECT_EQ(w.Wizard_IP, "10.88.0.1") << "replies come to the interface on the device's new subnet";
    EXPECT_EQ(w.DectectEth1.Address, "10.88.0.253");

    // The log, line by line, in the order the check went.
    std::vector<std::string> got;
    {
        std::istringstream in(logText());
        std::string line;
        const char* keys[] = {"ping + arp ", "ping 10 times", "try ", "assign DHCP", "all interface"};
        while (std::getline(in, line)) {
            const auto sp = line.find(' ', line.find(' ') + 1);  // after the date and time
            std::string text = sp == std::string::npos ? line : line.substr(sp + 1);
            for (const char* k : keys)
                if (text.rfind(k, 0) == 0) {
                    const auto eq = text.find(" result =");
                    got.push_back(eq == std::string::npos ? text : text.substr(0, eq + 9));
                }
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "ping + arp 10.99.0.5 result =",
                       "ping 10 times with timeout 10 10.99.0.5 result =",
                       "try assign DHCP by 10.89.0.1",
                       "ping + arp 10.89.0.2 result =",
                       "try assign DHCP by 10.88.0.1",
                       "ping + arp 10.88.0.254 result =",
                       "ping + arp 10.88.0.253 result =",
                       "ping + arp 10.88.0.253 result =",
                       "assign DHCP Success",
                   }));
    std::ifstream dl(std::getenv("PELLORA_DEVICE_LOG"));
    std::stringstream ss;
    ss << dl.rdbuf();
    EXPECT_NE(ss.str().find("recv conf NAS-D item=5 id=kelto ip=10.88.0.253 mask=255.255.255.0 applied auth=1"),
              std::string::npos)
        << ss.str();
}
