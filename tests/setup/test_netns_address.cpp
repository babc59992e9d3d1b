// The setup wizard opens while the computer's link is up but has no address
// yet (a network still asking for one): it waits instead of reporting an
// unplugged network, and takes the address once it came. The namespaces are
// made by netns_address.sh; the inner case runs in the computer namespace.
#include "rbframework/clock.h"
#include "rbframework/network.h"
#include "tests/setup/setup_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

TEST(NetNSAddressOuter, StartWhileTheAddressIsStillComing) { stest::runNetnsScript("netns_address.sh"); }

class NetNSAddress : public stest::SetupTest {};

TEST_F(NetNSAddress, TheWizardWaitsForTheAddressAndTakesIt) {
    const std::string late = rbtest::env("PELLORA_LATE_ADDRESS");
    if (rbtest::env("PELLORA_NETNS_INNER").empty() || late.empty()) GTEST_SKIP() << "runs only inside netns_address.sh";
    // As the window finds the computer: a link up and running, no address.
    ASSERT_EQ(win::main_setup::computer_address(), "127.0.0.1");
    ASSERT_TRUE(rb::NetworkIsConnected()) << "a link that is up counts as connected";

    // The address comes 2 s (real) after the window began to open.
    std::atomic<double> cameAt{-1};
    std::atomic<int> ipStatus{-1};
    std::thread dhcp([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cameAt = rb::Clock::programMs();
        ipStatus = std::system(("ip addr add " + late + " dev eth0").c_str());
    });
    const double start = rb::Clock::programMs();
    win::main_setup& w = ::main_setup();
    const double opened = rb::Clock::programMs();
    dhcp.join();

    ASSERT_EQ(ipStatus, 0) << "could not give eth0 its address";
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{});
    EXPECT_FALSE(App().HasQuit());
    EXPECT_EQ(w.Wizard_IP, late.substr(0, late.find('/')));
    // Opened only after the address came and 5 s more (program time).
    EXPECT_GE(cameAt - start, 0);
    EXPECT_GE(opened - cameAt, 5000);
    EXPECT_EQ(w.VersionText.Text().rfind("Version: ", 0), 0u) << "the opening went on to its end";
}
