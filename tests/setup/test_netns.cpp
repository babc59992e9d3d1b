// A scan and a login over a real broadcast, inside network namespaces made
// by netns_scan.sh: the outer case builds them and runs the inner case in
// the computer namespace.
#include "windows/devices/browse_window.h"
#include "windows/quick/quickbackup2.h"
#include "tests/setup/setup_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace PacketProcess;

TEST(NetNSScan, TwoBrandDevicesOfThreeAreListedAndOneLogsIn) { stest::runNetnsScript("netns_scan.sh"); }

class NetNSInner : public stest::SetupTest {};

TEST_F(NetNSInner, ScanAndLogin) {
    if (!std::getenv("PELLORA_NETNS_INNER")) GTEST_SKIP() << "runs only inside netns_scan.sh";
    win::main_setup& w = ::main_setup();
    ASSERT_EQ(w.Wizard_IP, "10.77.0.1");
    w.Discovery();
    // The reply time-outs are held (a second of program time at the test's
    // clock, which a busy machine may take to start the devices' answers):
    // the test waits on the replies themselves.
    w.Timer1.Enabled(false);
    rb::Listbox& browse = ::Browse_Window().ListBox1;
    rb::Listbox& nas = ::QuickBackup2().nasList;
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() >= 2; }));
    rbtest::pump(700);
    ASSERT_EQ(w.ListBox1.ListCount(), 2);
    ASSERT_EQ(browse.ListCount(), 2);
    ASSERT_EQ(nas.ListCount(), 2);
    int one = -1;
    for (int r = 0; r < 2; ++r) {
        const std::string mac = w.ListBox1.Cell(r, 3);
        if (mac == "02-00-00-77-00-11") {
            one = r;
            const std::vector<std::string> cells = {std::to_string(r + 1), "NAS-ONE", "10.77.0.11", mac, "10.77.0.1",
                                                    "255.255.255.0", "10.77.0.255", "10.77.0.1,", "LAN1", "QRX9172",
                                                    "2.1.0", "DHCP", "Installed", std::to_string(ip_to_value("10.77.0.11")),
                                                    std::to_string(100 + r)};
            for (int c = 0; c < 15; ++c) EXPECT_EQ(w.ListBox1.Cell(r, c), cells[static_cast<std::size_t>(c)]) << c;
        } else {
            EXPECT_EQ(mac, "02-00-00-77-00-12");
            EXPECT_EQ(w.ListBox1.Cell(r, 9), "QRX58341");
            EXPECT_EQ(w.ListBox1.Cell(r, 8), "LAN2");
        }
    }
    ASSERT_GE(one, 0);
    for (rb::Listbox* l : {&w.ListBox1, &browse})
        for (int r = 0; r < 2; ++r) EXPECT_NE(l->Cell(r, 9), "R7315");
    for (int r = 0; r < 2; ++r) EXPECT_NE(nas.Cell(r, 4), "R7315");

    w.current_phase = 0;
    w.ListBox1.ListIndex(one);
    w.Press_NEXT();
    ASSERT_EQ(current_target.str_IP(), "10.77.0.11");
    w.Pass_Field.Text("kelto");
    w.do_login();
    w.Timer1.Enabled(false);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.HDD_List.ListCount() == 2; }));
    EXPECT_EQ(w.HDD_List.Cell(0, 1), "976.8GB");
    EXPECT_EQ(w.HDD_List.Cell(1, 2), "WDC WD10EARS");
    EXPECT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }));
}
