// The install chain and the RAID creation against the test device on
// 127.0.0.1 (and vsftpd there as the device's FTP server): every failure
// stops the chain at its step with its messages and nothing is sent after
// it; a lost reply ends in the time-out message; the restart wait's network
// road; the reply waits' own deadlines. (A step reported started and never
// again: test_slow_steps.cpp.)
#include "windows/devices/browse_window.h"
#include "rbframework/clock.h"
#include "rbframework/settings.h"
#include "windows/setup/fw_window.h"
#include "tests/setup/setup_fixture.h"
#include "tests/transfer/vsftpd_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace PacketProcess;

namespace {

const char* kTimeout = "Operation timeout! Please try again or check your firewall  setting.";
const char* kMacDash = "02-00-00-55-00-01";
// The clock's speed while the test device answers: the long waits that run
// out (40 and 120 s) take a few real seconds. The deadlines of the replies
// the device sends are held (ChainTest::prepare).
constexpr double kPeerSpeed = 10;

std::string deviceScript(const std::string& extra) {
    return "[device]\nmodel = QRX9172\nhost = NAS-U\nmac = 02-00-00-55-00-01\nip = 127.0.0.1\nfirmware = 1.00.01\n"
           "raid = N\nflash = 1\nstep_ms = 20\nrestart_delay_ms = 30\nupgrade1 = 0,1\nupgrade2 = 0,1\nupgrade4 = 0,1\n" +
           extra + "\n";
}

class ChainTest : public stest::SetupTest {
protected:
    void SetUp() override {
        stest::SetupTest::SetUp();
        rb::SetSetting("ftp_credential_2", "anonymous");
    }
    void TearDown() override {
        ftp.stop();
        unsetenv("PELLORA_FTP_PORT");
        stest::SetupTest::TearDown();
    }

    // The test device at 127.0.0.1, playing the script.
    bool device(const std::string& script) {
        script_ = script;
        return startDevice(deviceScript(script));
    }
    // The window with the device chosen and logged in, its sockets open;
    // only the reply time-outs of what the device withholds run out.
    win::main_setup& prepare() {
        win::main_setup& w = ms();
        stest::chooseLoopbackDevice(w, kMacDash);
        w.UDPR.Connect();
        w.UDPS.Connect();
        stest::holdAnsweredTimeOuts(w, stest::withheldBy(script_));
        return w;
    }
    void images(bool agent = true, bool firmware = true) {
        if (agent) std::ofstream(appFile("udpr_flash"), std::ios::binary) << std::string(20000, 'a');
        if (firmware) std::ofstream(appFile("firmware_QRX9172"), std::ios::binary) << std::string(30000, 'f');
    }
    // vsftpd on 127.0.0.1 as the device's FTP server; or, with serve false,
    // a port where nothing listens.
    void ftpServer(bool serve) {
        if (serve) {
            const std::string why = VsftpdServer::unavailableReason();
            if (!why.empty()) GTEST_SKIP() << why;
            ASSERT_TRUE(ftp.start("127.0.0.1", 0)) << ftp.error();
            setenv("PELLORA_FTP_PORT", std::to_string(ftp.port()).c_str(), 1);
        } else {
            setenv("PELLORA_FTP_PORT", std::to_string(freeTcpPort()).c_str(), 1);
        }
    }
    // Runs a thread of the window to its end.
    void runToEnd(rb::Thread& th, int ms = 30000) {
        th.Run();
        rbtest::pump(20);
        ASSERT_TRUE(rbtest::waitFor([&] { return th.State() == rb::Thread::NotRunning; }, ms)) << logText();
        rbtest::pump(200);  // anything sent after the end would reach the device now
    }
    // What the device heard, discovery left out, without the clock value.
    std::vector<std::string> requests() const {
        std::istringstream in(deviceLog());
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("recv ", 0) != 0 || line.rfind("recv discovery", 0) == 0) continue;
            const auto c = line.find(" clock=");
            if (c != std::string::npos) line = line.substr(0, c);
            const auto id = line.find(" id=");
            out.push_back(line.substr(0, id));
        }
        return out;
    }
    VsftpdServer ftp;
    std::string script_;  // what the test device plays
};

}  // namespace

// ------------------------------------------------------------ firmware

struct FirmwareCase {
    const char* name;
    const char* script;       // the device's behaviour
    bool firmwareImage;       // the image is in the application folder
    bool probeFound;          // the probe found an interface
    int ftp;                  // 0 nothing listens, 1 vsftpd
    std::vector<std::string> messages;  // "FTP error" stands for any text starting so
    std::vector<std::string> requests;
    const char* status;       // StaticText5 after the failure
    int bar;                  // ProgressBar2 after the failure
    const char* failedLabel;  // FW_Window's label of the failed step
};

class FirmwareFailure : public ChainTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareFailure, StopsAtItsStepWithItsMessages) {
    REQUIRE_SETUP_ISOLATION();
    const FirmwareCase& c = GetParam();
    rb::Clock::setSpeed(kPeerSpeed);
    ASSERT_TRUE(device(c.script));
    images(false, c.firmwareImage);
    ftpServer(c.ftp == 1);
    win::main_setup& w = prepare();
    w.DectectEth1.interface_N = c.probeFound ? 0 : -1;
    runToEnd(w.Upgrade_Thread);

    auto shown = dialogs.messages();
    ASSERT_EQ(shown.size(), c.messages.size()) << ::testing::PrintToString(shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (c.messages[i] == "FTP error")
            EXPECT_EQ(shown[i].rfind("FTP error", 0), 0u) << shown[i];
        else
            EXPECT_EQ(shown[i], c.messages[i]);
    }
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(w.StaticText5.Text(), c.status);
    EXPECT_EQ(w.ProgressBar2.Value(), c.bar);
    win::FW_Window& fw = ::FW_Window();
    rb::StaticText* failed = std::string(c.failedLabel) == "FDISK_check" ? &fw.FDISK_check
                             : std::string(c.failedLabel) == "UP_chk"    ? &fw.UP_chk
                             : std::string(c.failedLabel) == "Install_chk" ? &fw.Install_chk
                                                                           : &fw.Restart_chk;
    EXPECT_EQ(failed->Text(), "Failed");
    EXPECT_EQ(failed->TextColor(), 0xFF0000u);
    EXPECT_TRUE(failed->Visible());
    EXPECT_TRUE(fw.Progress_OK.Enabled());
    EXPECT_FALSE(fw.Set_PGW.Visible());
    // The user is back at the device list, which rescans.
    EXPECT_EQ(w.current_phase, 0);
    EXPECT_EQ(App().CurrentWindow, &::Browse_Window());
}

const std::vector<std::string> kClockAndFormat = {"recv conf NAS-U item=2", "recv upgrade NAS-U step=1"};
const std::vector<std::string> kToInstall = {"recv conf NAS-U item=2", "recv upgrade NAS-U step=1",
                                             "recv upgrade NAS-U step=2"};

INSTANTIATE_TEST_SUITE_P(
    Chain, FirmwareFailure,
    ::testing::Values(
        FirmwareCase{"ImageMissing", "", false, true, 1, {"ROM file not found", "Upgrade Thread Fail!!"}, {},
                     "Uploading firmware fail", 0, "UP_chk"},
        FirmwareCase{"NoInterface", "", true, false, 1, {"Upgrade Thread Fail!!"}, {}, "Uploading firmware fail", 0,
                     "UP_chk"},
        FirmwareCase{"ClockRefused", "conf = fail", true, true, 1,
                     {"Setup fail, please check your HDD and network.", "Upgrade Thread Fail!!"}, kClockAndFormat,
                     "Initialing device fail..", 0, "FDISK_check"},
        FirmwareCase{"FormatRefused", "upgrade1 = 2", true, true, 1,
                     {"Format HDD fail, please check your HDD and network.", "Upgrade Thread Fail!!"}, kClockAndFormat,
                     "Initialing device fail..", 0, "FDISK_check"},
        FirmwareCase{"FormatUnanswered", "upgrade = silent", true, true, 1, {kTimeout, "Upgrade Thread Fail!!"},
                     kClockAndFormat, "Initialing device fail..", 0, "FDISK_check"},
        FirmwareCase{"UploadFails", "", true, true, 0, {"FTP error", "FTP error", "Upgrade Thread Fail!!"},
                     kClockAndFormat, "Uploading firmware fail", 25, "UP_chk"},
        FirmwareCase{"InstallRefused", "upgrade2 = 2", true, true, 1,
                     {"Install F/W fail, please check your HDD and network.", "Upgrade Thread Fail!!"}, kToInstall,
                     "Upgrading firmware fail", 50, "Install_chk"},
        FirmwareCase{"NoRestartNotice", "restart = 0", true, true, 1, {kTimeout, "Upgrade Thread Fail!!"}, kToInstall,
                     "Restart device fail", 75, "Restart_chk"},
        FirmwareCase{"NoticeOfAnotherDevice", "restart_mac = 02-00-00-55-00-99", true, true, 1,
                     {kTimeout, "Upgrade Thread Fail!!"}, kToInstall, "Restart device fail", 75, "Restart_chk"}),
    [](const ::testing::TestParamInfo<FirmwareCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- agent

struct AgentCase {
    const char* name;
    const char* script;
    bool agentImage;
    std::vector<std::string> messages;
    std::vector<std::string> requests;
};

class AgentFailure : public ChainTest, public ::testing::WithParamInterface<AgentCase> {};

TEST_P(AgentFailure, EndsTheAgentThreadWithItsMessagesAndNoFirmwareStep) {
    REQUIRE_SETUP_ISOLATION();
    const AgentCase& c = GetParam();
    rb::Clock::setSpeed(kPeerSpeed);
    ASSERT_TRUE(device(c.script));
    images(c.agentImage, true);
    ftpServer(true);
    win::main_setup& w = prepare();
    w.ReloadBTN.Enabled(false);
    runToEnd(w.Upgrade_udpr_thread);
    rbtest::pump(300);
    EXPECT_EQ(w.Upgrade_Thread.State(), rb::Thread::NotRunning);
    EXPECT_EQ(dialogs.messages(), c.messages);
    EXPECT_EQ(requests(), c.requests);
    EXPECT_TRUE(w.ReloadBTN.Enabled()) << "the user has a way back";
}

INSTANTIATE_TEST_SUITE_P(
    Chain, AgentFailure,
    ::testing::Values(AgentCase{"ImageMissing", "", false, {"ROM file not found", "upload udpr fail"}, {}},
                      AgentCase{"InstallRefused", "upgrade4 = 3", true,
                                {"Upgrade udpr fail, please check your HDD and network.", "upgrade udpr fail"},
                                {"recv upgrade NAS-U step=4"}},
                      AgentCase{"InstallUnanswered", "upgrade = silent", true, {kTimeout, "upgrade udpr fail"},
                                {"recv upgrade NAS-U step=4"}}),
    [](const ::testing::TestParamInfo<AgentCase>& i) { return std::string(i.param.name); });

TEST_F(ChainTest, AgentThenFirmwareStepsUntilTheRestartWait) {
    REQUIRE_SETUP_ISOLATION();
    rb::Clock::setSpeed(kPeerSpeed);
    // Each step is reported started, then done; the restart notice never
    // comes, which ends the chain after step 3.
    ASSERT_TRUE(device("restart = 0"));
    images();
    ftpServer(true);
    win::main_setup& w = prepare();
    w.Upgrade_udpr_thread.Run();
    rbtest::pump(50);
    ASSERT_TRUE(rbtest::waitFor([&] { return dialogs.saw("Upgrade Thread Fail!!"); }, 30000)) << logText();
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{kTimeout, "Upgrade Thread Fail!!"}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"recv upgrade NAS-U step=4", "recv conf NAS-U item=2",
                                                    "recv upgrade NAS-U step=1", "recv upgrade NAS-U step=2"}));
    EXPECT_TRUE(rbtest::AppTest::readFile(ftp.uploadDir() + "/udpr") == std::string(20000, 'a'));
    EXPECT_TRUE(rbtest::AppTest::readFile(ftp.uploadDir() + "/firmware") == std::string(30000, 'f'));
    win::FW_Window& fw = ::FW_Window();
    EXPECT_EQ(fw.Install_chk.Text(), "OK");
    EXPECT_EQ(fw.UP_chk.Text(), "OK");
    EXPECT_FALSE(fw.ProgressBar3.Visible());
    EXPECT_EQ(fw.Restart_chk.Text(), "Failed");
    EXPECT_EQ(w.ProgressBar2.Value(), 75);
    EXPECT_NE(logText().find("do_init_device Success"), std::string::npos);
    EXPECT_NE(logText().find("Final_restart Fail"), std::string::npos);
}

TEST_F(ChainTest, CounterTextsAndBarCycle) {
    win::main_setup& w = ms();
    win::FW_Window& fw = ::FW_Window();
    fw.ProgressBar4.Value(0);
    const int bars[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 10, 20};
    for (int n = 1; n <= 12; ++n) {
        w.countStep(fw.Install_chk, fw.ProgressBar4, n);
        EXPECT_EQ(fw.Install_chk.Text(), std::to_string(n) + (n == 1 ? " second" : " seconds"));
        EXPECT_EQ(fw.Install_chk.TextColor(), 0x004F00u);
        EXPECT_EQ(fw.ProgressBar4.Value(), bars[n - 1]) << n;
    }
}

TEST_F(ChainTest, WhileTheFirstStepRuns) {
    REQUIRE_SETUP_ISOLATION();
    ASSERT_TRUE(device("upgrade = silent"));
    images();
    ftpServer(false);
    win::main_setup& w = prepare();
    w.ReloadBTN.Enabled(true);
    w.Upgrade_Thread.Run();
    // The first step's wait for the format lasts 40 program seconds.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Set_PGW1.Visible() && !w.ReloadBTN.Enabled(); }));
    EXPECT_FALSE(w.ReloadBTN.Enabled());
    EXPECT_EQ(w.StaticText5.Text(), "Initialing device, please wait\xE2\x80\xA6\xE2\x80\xA6.");
    EXPECT_TRUE(w.StaticText5.Visible());
    EXPECT_TRUE(w.Set_PGW1.Visible());
    EXPECT_TRUE(w.ProgressBar2.Visible());
    EXPECT_EQ(w.ProgressBar2.Value(), 0);
    win::FW_Window& fw = ::FW_Window();
    EXPECT_TRUE(fw.Set_PGW.Visible());
    EXPECT_FALSE(fw.Progress_OK.Enabled());
    EXPECT_TRUE(fw.Composite());
    // The clock reply came after the format request went out: the format's
    // deadline still runs.
    ASSERT_TRUE(rbtest::waitFor([&] { return fw.Time_check.Text() == "OK" && fw.Time_check.Visible(); }));
    EXPECT_TRUE(w.Timer1.Enabled());
    EXPECT_EQ(w.Timer1.Period(), 40000);
    EXPECT_EQ(waitfor, PKT_UpgradeResponse);
    w.Upgrade_Thread.Kill();
}

TEST_F(ChainTest, UnconfirmedTemporaryAddressMovesOnAndEndsWithNoInterfaceLeft) {
    REQUIRE_SETUP_ISOLATION();
    // The only interface, 10.214.9.1/24, leads nowhere: its first candidate
    // does not answer, is assigned, and is still silent after the pause.
    rb::Clock::setSpeed(50);
    win::main_setup& w = ms();
    current_target.str_IP("");
    current_target.byte_mac(str_to_mac(kMacDash));
    w.INSTALL_MODE = 1;
    w.AssignDHCP();
    // Nobody answered the "tmpIP" request either: its reply time-out ran out.
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{kTimeout, "assign DHCP Fail"}));
    std::vector<std::string> got;
    std::istringstream in(logText());
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ', line.find(' ') + 1);
        const std::string text = line.substr(sp + 1);
        const auto eq = text.find(" result =");
        if (text.rfind("ping", 0) == 0 || text.rfind("try", 0) == 0 || text.rfind("all", 0) == 0 ||
            text.rfind("assign", 0) == 0)
            got.push_back(eq == std::string::npos ? text : text.substr(0, eq + 9));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ping + arp  result =", "ping 10 times with timeout 10  result =",
                                             "try assign DHCP by 10.214.9.1", "ping + arp 10.214.9.254 result =",
                                             "ping + arp 10.214.9.254 result =",
                                             "try using next interface to assign DHCP ",
                                             "all interface is wrong...assign DHCP fail"}));
    EXPECT_EQ(current_target.str_IP(), "10.214.9.254") << "the record keeps the last candidate";
    EXPECT_EQ(current_target.set_mask(), "255.255.255.0");
    EXPECT_EQ(w.DectectEth1.interface_N, -1);
}

TEST_F(ChainTest, AReplyEndsOnlyTheWaitOfItsOwnRequest) {
    win::main_setup& w = ms();
    Host& h = host();
    auto arm = [&](int ms) {
        w.Timer1.Period(ms);
        w.Timer1.Mode(rb::Timer::ModeSingle);
        w.Timer1.Enabled(true);
        w.EXECUTE_DONE = false;
    };
    waitfor = PKT_UpgradeResponse;
    arm(40000);
    h.end_wait(PKT_ConfResponse);  // the clock reply after the format request
    EXPECT_TRUE(w.Timer1.Enabled());
    EXPECT_FALSE(w.EXECUTE_DONE);
    h.end_wait(PKT_UpgradeResponse);
    EXPECT_FALSE(w.Timer1.Enabled());
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeOff);
    EXPECT_TRUE(w.EXECUTE_DONE);
    // After a time-out nothing is awaited: no reply ends or re-arms anything.
    waitfor = WAIT_TIMED_OUT;
    arm(1000);
    h.end_wait(PKT_UpgradeResponse);
    EXPECT_TRUE(w.Timer1.Enabled());
    // Replies addressed to another address of this computer are taken.
    EXPECT_TRUE(h.is_local_address("10.214.9.1") || !stest::isolated());
    EXPECT_FALSE(h.is_local_address("10.254.254.254"));
    EXPECT_FALSE(h.is_local_address("0.0.0.0"));
}

// A device that restarts at once announces itself while the install's wait
// still sleeps between its polls: the notice ends the restart wait all the
// same, and the chain goes on without the time-out.
TEST_F(ChainTest, RestartNoticeDuringTheInstallWaitIsKept) {
    REQUIRE_SETUP_ISOLATION();
    // Polls of 250 ms against a notice 30 ms after the install's done report.
    rb::Clock::setSpeed(4);
    ASSERT_TRUE(device("flash_after_upgrade = 0\nrestart_delay_ms = 30"));
    images(false, true);
    ftpServer(true);
    win::main_setup& w = prepare();
    // The restart wait is what this case is about: it may run out.
    stest::holdAnsweredTimeOuts(w, {PKT_RebootNotify});
    w.Upgrade_Thread.Run();
    rbtest::pump(50);
    ASSERT_TRUE(rbtest::waitFor(
        [&] {
            const std::string log = logText();
            return log.find("Final_restart Success") != std::string::npos ||
                   log.find("Final_restart Fail") != std::string::npos;
        },
        60000))
        << logText();
    EXPECT_NE(logText().find("Final_restart Success"), std::string::npos) << logText();
    EXPECT_EQ(logText().find("time out on wait for PKT_RebootNotify"), std::string::npos);
    EXPECT_FALSE(dialogs.saw(kTimeout));
    EXPECT_EQ(::FW_Window().Restart_chk.Text(), "OK");
    EXPECT_FALSE(w.reboot_armed);
}
