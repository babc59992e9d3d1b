// Real exchanges over UDP between the wizard and the test device, on
// 127.0.0.1 inside the test's own network namespace.
#include "windows/devices/browse_window.h"
#include "windows/quick/quickbackup2.h"
#include "tests/setup/setup_fixture.h"

using namespace PacketProcess;
using stest::SetupTest;

namespace {

// Three devices answer the scan. The first two are of the brand the wizard lists, and the third,
// model R7315, answers as another brand. NAS-A carries the full network, RAID and disk fields that
// the test reads back. NAS-B reports no disk and answers 100 ms late.
const char* kThreeDevices = R"(
[device]
model = QRX9172
host = NAS-A
mac = 00-11-22-33-44-0A
ip = 10.99.0.2
gateway = 10.99.0.1
netmask = 255.255.255.0
broadcast = 10.99.0.255
dns = 8.8.8.8,8.8.4.4
lan = eth1
mode = fixed
firmware = 2.1.0
agent = 1.0.7.R7315
raid = J
raid_size = 1953514584
raid_status = Healthy
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 2930266584,WDC WD30EZRX,80.00A80,2

[device]
model = QRX58341
host = NAS-B
mac = 00-11-22-33-44-0B
ip = 10.99.0.3
hdd = no
delay_ms = 100

[device]
model = R7315
host = OTHER
mac = 00-11-22-33-44-0C
ip = 10.99.0.4
)";

}  // namespace

// Discovery fills three lists together: the setup list, the browse window's list and the backup
// window's NAS list. Logging in to the chosen row then fills the disk list from the device's disk
// lines.
TEST_F(SetupTest, ScanListsTheBrandsDevicesAndLoginFillsTheDisks) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    ASSERT_TRUE(startDevice(kThreeDevices));
    w.Discovery();
    rb::Listbox& browse = ::Browse_Window().ListBox1;
    rb::Listbox& nas = ::QuickBackup2().nasList;
    // Two rows can be counted before the other brand's reply has arrived, so the count is checked
    // again after the pause.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 2; })) << deviceLog();
    rbtest::pump(300);  // the other brand's reply has come and gone
    ASSERT_EQ(w.ListBox1.ListCount(), 2);
    EXPECT_EQ(browse.ListCount(), 2);
    EXPECT_EQ(nas.ListCount(), 2);
    EXPECT_TRUE(w.EXECUTE_DONE);
    EXPECT_FALSE(w.Timer1.Enabled());
    EXPECT_TRUE(w.NextBTN.Enabled());
    const std::vector<std::string> a = {"1",         "NAS-A",         "10.99.0.2",   "00-11-22-33-44-0A", "10.99.0.1",
                                        "255.255.255.0", "10.99.0.255", "8.8.8.8,8.8.4.4,", "LAN2", "QRX9172",
                                        "2.1.0",     "FixedIP",       "Installed",   "174260226",  "100"};
    for (int c = 0; c < 15; ++c) EXPECT_EQ(w.ListBox1.Cell(0, c), a[static_cast<std::size_t>(c)]) << "cell " << c;
    EXPECT_EQ(w.ListBox1.Cell(1, 1), "NAS-B");
    // NAS-B's hdd = no shows as "No" under HD Installed. Its Index Value follows NAS-A's 100 with
    // 101.
    EXPECT_EQ(w.ListBox1.Cell(1, 12), "No");
    EXPECT_EQ(w.ListBox1.Cell(1, 14), "101");
    // The backup window's NAS list holds the model name in its column 4.
    EXPECT_EQ(nas.Cell(1, 4), "QRX58341");
    EXPECT_NE(deviceLog().find("send discovery reply OTHER"), std::string::npos) << "the other brand did answer";

    // Choose NAS-A and log in to it.
    w.current_phase = 0;
    // Next leaves phase 0 for the login phase, and a row must be chosen before it is pressed.
    w.ListBox1.ListIndex(0);
    w.Press_NEXT();
    ASSERT_EQ(w.current_phase, 1);
    w.Pass_Field.Text("kelto");
    w.do_login();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.HDD_List.ListCount() == 2; })) << deviceLog();
    // Disk sizes from the disk lines are divided by a million and shown with one decimal and a
    // thousands comma: 976762584 becomes 976.8GB, and 2930266584 becomes 2,930.3GB.
    EXPECT_EQ(w.HDD_List.Cell(0, 1), "976.8GB");
    EXPECT_EQ(w.HDD_List.Cell(1, 1), "2,930.3GB");
    EXPECT_EQ(w.HDD_List.Cell(1, 2), "WDC WD30EZRX");
    EXPECT_EQ(current_target.RAID_type(), "J");
    EXPECT_EQ(current_target.link_alive, 1);
    EXPECT_EQ(w.Old_PW, "kelto");
    // The device already has a RAID, so the wizard goes on by itself past the RAID step to phase
    // 5.
    EXPECT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; })) << "a device with a RAID is complete";
    EXPECT_NE(deviceLog().find("recv login NAS-A id=kelto accepted=1"), std::string::npos);
}

TEST_F(SetupTest, ConfigurationUpgradeAndRestartWithTheTestDevice) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    ASSERT_TRUE(startDevice(R"(
[device]
model = QRX9172
host = NAS-A
mac = 00-11-22-33-44-0A
ip = 10.99.0.2
upgrade1 = 0,1
upgrade2 = 0,1
step_ms = 100
restart_ip = 10.99.0.9
restart_delay_ms = 100
)"));
    w.Discovery();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 1; }));
    // The commands address current_target. Its MAC is therefore taken from the listed row, and its
    // key and credentials are set directly instead of through the login phase.
    current_target.byte_mac(str_to_mac(w.ListBox1.Cell(0, 3)));
    current_target.byte_key(gen_key());
    current_target.str_ID("kelto");
    current_target.str_PW("kelto");
    m_process_info_request("kelto", "kelto");

    // EXECUTE_DONE turning true marks the device's answer. The device log shows the command as a
    // configuration item carrying the ID and a clock.
    w.Execute_Command(0x0203, "SERVER", 3000);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.EXECUTE_DONE; })) << deviceLog();
    EXPECT_EQ(current_target.link_alive, 1);
    EXPECT_NE(deviceLog().find("recv conf NAS-A item=2 id=kelto clock="), std::string::npos);

    // Each *_DONE flag is set to 1 first, so its fall to 0 can only come from this command's
    // progress.
    w.FORMAT_DONE = 1;
    w.Execute_Command(0x0501, 1, 40000);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.FORMAT_DONE == 0; })) << deviceLog();

    w.INSTALL_DONE = 1;
    w.REBOOT_DONE = 1;
    // The IP is set back to the first address, so the change to restart_ip after the reboot notice
    // shows.
    current_target.str_IP("10.99.0.2");
    w.Execute_Command(0x0501, 2, 120000);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.INSTALL_DONE == 0; })) << deviceLog();
    // The reboot notice is taken only while waitfor names it.
    waitfor = PKT_RebootNotify;
    ASSERT_TRUE(rbtest::waitFor([&] { return w.REBOOT_DONE == 0; })) << deviceLog();
    EXPECT_EQ(current_target.str_IP(), "10.99.0.9");
    EXPECT_TRUE(dialogs.messages().empty());
}

TEST_F(SetupTest, SilentDeviceTimesOutAndLateRepliesAreDropped) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    // login_delay_ms holds the login reply for 1.5 s, long past the request's 500 ms deadline.
    ASSERT_TRUE(startDevice(R"(
[device]
model = QRX9172
host = NAS-A
mac = 00-11-22-33-44-0A
ip = 10.99.0.2
login = accept
login_delay_ms = 1500
)"));
    w.Discovery();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 1; }));
    current_target.byte_mac(str_to_mac("00-11-22-33-44-0A"));
    // The login's deadline runs out before the device answers (1.5 s after
    // the request): the test runs it out itself, right after the request,
    // so no busy machine can bring the reply first.
    stest::holdAnsweredTimeOuts(w, {PKT_InfoResponse});
    w.Execute_Command(0x0201, "", 500);
    w.Timer1.Enabled(false);
    w.Timer1.fire();
    // The time-out leaves waitfor at WAIT_TIMED_OUT and link_alive at 0, and this is the state the
    // late reply meets.
    ASSERT_EQ(waitfor, WAIT_TIMED_OUT);
    EXPECT_EQ(current_target.link_alive, 0);
    EXPECT_NE(logText().find("time out on wait for PKT_InfoResponse"), std::string::npos);
    // The test waits for the device to send its reply, then pumps 200 ms, so the reply has reached
    // the wizard before the disk list and link are checked.
    ASSERT_TRUE(rbtest::waitFor([&] { return deviceLog().find("send login reply") != std::string::npos; }));
    rbtest::pump(200);
    EXPECT_EQ(w.HDD_List.ListCount(), 0);
    EXPECT_EQ(current_target.link_alive, 0) << "the late reply was dropped";
}

TEST_F(SetupTest, BadCheckBytesAndAnotherAddresseeAreDropped) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    // BAD replies with bad check bytes, and ELSEWHERE replies to another addressee. GOOD answers
    // 200 ms later, so the dropped replies arrive first. A single row named GOOD shows that
    // neither of them was taken.
    ASSERT_TRUE(startDevice(R"(
[device]
model = QRX9172
host = BAD
mac = 00-11-22-33-44-0A
discovery = badcheck

[device]
model = QRX9172
host = ELSEWHERE
mac = 00-11-22-33-44-0B
discovery = other

[device]
model = QRX9172
host = GOOD
mac = 00-11-22-33-44-0C
delay_ms = 200
)"));
    w.Discovery();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 1; }));
    rbtest::pump(200);
    EXPECT_EQ(w.ListBox1.ListCount(), 1);
    EXPECT_EQ(w.ListBox1.Cell(0, 1), "GOOD");
}
