// A device as real hardware is: formatting its disks and writing its
// firmware take minutes. Once the device reported a step started, the step
// waits for its next report without a reply time-out; only a device that
// never reports again is given up, after the step's bound, with the
// time-out's messages. And a failure report is a failure even when a done
// report follows it before the waiting step looks again.
#include "windows/devices/browse_window.h"
#include "rbframework/clock.h"
#include "rbframework/settings.h"
#include "windows/setup/fw_window.h"
#include "tests/setup/window_fixture.h"
#include "tests/transfer/vsftpd_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace PacketProcess;

namespace {

const char* kMacDash = "02-00-00-55-00-01";
const char* kTimeout = "Operation timeout! Please try again or check your firewall  setting.";
const char* kLoading = "System is loading software, please wait\xE2\x80\xA6\xE2\x80\xA6.";

std::string deviceScript(const std::string& extra) {
    return "[device]\nmodel = QRX9172\nhost = NAS-U\nmac = 02-00-00-55-00-01\nip = 127.0.0.1\nfirmware = 1.00.01\n"
           "raid = N\nflash = 1\nstep_ms = 20\nrestart_delay_ms = 30\nupgrade1 = 0,1\nupgrade2 = 0,1\nupgrade4 = 0,1\n"
           "flash_after_upgrade = 0\n" +
           extra + "\n";
}

class SlowSteps : public stest::SetupWindowTest {
protected:
    void SetUp() override {
        stest::SetupWindowTest::SetUp();
        rb::SetSetting("ftp_credential_2", "anonymous");
        neighbour(kMacDash);
    }
    void TearDown() override {
        ftp.stop();
        unsetenv("PELLORA_FTP_PORT");
        stopDevice();
        stest::SetupWindowTest::TearDown();
    }
    bool device(const std::string& extra) {
        stopDevice();
        std::filesystem::remove(appFile("device.log"));
        return startDevice(deviceScript(extra));
    }
    // The wizard in phase 2 with the device chosen and logged in, as the
    // login reply leaves it when it starts the chain; one-click install.
    win::main_setup& prepare() {
        win::main_setup& w = ms();
        stest::chooseLoopbackDevice(w, kMacDash);
        current_target.RAID_type("N");
        w.Pass_Field.Text("kelto");
        w.INSTALL_MODE = 1;
        w.move_to_phase(5);
        w.current_phase = 2;
        w.PH5_Canvas.Visible(false);
        w.PH2_Canvas.Visible(true);
        w.Show();
        w.UDPR.Connect();
        w.UDPS.Connect();
        // The clock runs fast, so a reply the device sends could come after
        // its deadline on a busy machine: those deadlines are held. A reply
        // time-out that runs out while a step the device reported started is
        // under way is what these cases look for: it runs as the program has it.
        w.Timer1.Action = [&w] {
            if (waitfor == PKT_UpgradeResponse && w.Step_Started != 0) w.Timer1_Action();
        };
        return w;
    }
    void images() {
        std::ofstream(appFile("udpr_flash"), std::ios::binary) << std::string(20000, 'a');
        std::ofstream(appFile("firmware_QRX9172"), std::ios::binary) << std::string(30000, 'f');
    }
    void ftpServer() {
        const std::string why = VsftpdServer::unavailableReason();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(ftp.start("127.0.0.1", 0)) << ftp.error();
        setenv("PELLORA_FTP_PORT", std::to_string(ftp.port()).c_str(), 1);
    }
    bool logged(const std::string& line) const { return logText().find(line) != std::string::npos; }
    // What the device heard, discovery left out, without login and clock.
    std::vector<std::string> requests() const {
        std::istringstream in(deviceLog());
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("recv ", 0) != 0 || line.rfind("recv discovery", 0) == 0) continue;
            out.push_back(line.substr(0, line.find(" id=")));
        }
        return out;
    }
    VsftpdServer ftp;
};

}  // namespace

// Each step is reported started at once and done only after longer than the
// reply time-out its request had (agent 10 s, format 40 s, firmware 120 s of
// program time): the one-click install goes through to the end without a
// message, and the panel shows all along that the device is working.
TEST_F(SlowSteps, StepsLongerThanTheirReplyTimeOutComplete) {
    REQUIRE_SETUP_ISOLATION();
    rb::Clock::setSpeed(10);
    // Real milliseconds: at speed 50 these are 60 s, 100 s and 175 s.
    ASSERT_TRUE(device("step4_ms = 1200\nstep1_ms = 2000\nstep2_ms = 3500"));
    images();
    ftpServer();
    win::main_setup& w = prepare();
    win::FW_Window& fw = ::FW_Window();
    w.Upgrade_udpr_thread.Run();

    // The agent install under way: no reply time-out runs, and the panel
    // says the device is loading, with the wheel turning.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Step_Started == 4; }, 20000)) << logText();
    rb::Clock::setSpeed(50);
    const double agentStarted = w.Step_Started_At;
    EXPECT_FALSE(w.Timer1.Enabled());
    EXPECT_TRUE(w.StaticText5.Visible());
    EXPECT_EQ(w.StaticText5.Text(), kLoading);
    EXPECT_TRUE(w.Set_PGW1.Visible());
    const int spoke = w.Set_PGW1.step();
    EXPECT_TRUE(rbtest::waitFor([&] { return w.Set_PGW1.step() != spoke; }, 5000)) << "the wheel turns";

    // The format under way, past its old deadline.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Step_Started == 1; }, 20000)) << logText();
    EXPECT_GT(w.Step_Started_At - agentStarted, 10000) << "the agent step outlasted its old time-out";
    const double formatStarted = w.Step_Started_At;
    EXPECT_EQ(w.StaticText5.Text(), "Initialing device, please wait\xE2\x80\xA6\xE2\x80\xA6.");
    EXPECT_TRUE(w.StaticText5.Visible());
    EXPECT_TRUE(w.Set_PGW1.Visible());
    EXPECT_TRUE(w.ProgressBar2.Visible());

    ASSERT_TRUE(rbtest::waitFor([&] { return w.Step_Started == 2; }, 20000)) << logText();
    EXPECT_GT(w.Step_Started_At - formatStarted, 40000) << "the format outlasted its old time-out";
    const double installStarted = w.Step_Started_At;
    EXPECT_FALSE(w.Timer1.Enabled());
    EXPECT_EQ(w.StaticText5.Text(), "Upgrading firmware...");
    EXPECT_TRUE(w.Set_PGW1.Visible());

    ASSERT_TRUE(rbtest::waitFor([&] { return logged("Do_upgrade Success") || logged("Do_upgrade Fail"); }, 30000))
        << logText();
    EXPECT_GT(rb::Clock::programMs() - installStarted, 120000) << "the install outlasted its old time-out";
    // The restart, the login and the RAID at an easier pace.
    rb::Clock::setSpeed(10);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }, 30000)) << logText();

    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{}) << logText();
    EXPECT_FALSE(logged("time out on wait for")) << logText();
    for (rb::StaticText* l : {&fw.FDISK_check, &fw.UP_chk, &fw.Install_chk, &fw.Restart_chk})
        EXPECT_EQ(l->Text(), "OK") << l->Name();
    EXPECT_EQ(w.ProgressBar2.Value(), 100);
    const std::vector<std::string> heard = requests();
    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + 4),
              (std::vector<std::string>{"recv upgrade NAS-U step=4", "recv conf NAS-U item=2",
                                        "recv upgrade NAS-U step=1", "recv upgrade NAS-U step=2"}));
}

// A device that reports a step started and then nothing: the step is given
// up once its bound has passed since the report, never before, with the
// time-out's log line and message, and the chain fails as after a lost reply.
TEST_F(SlowSteps, AStepNeverReportedAgainEndsAtItsBound) {
    REQUIRE_SETUP_ISOLATION();
    struct Case {
        const char* script;
        int step;
        bool agentThread;
        int pastOldTimeOutMs;  // real time at speed 50 longer than the request's reply time-out
        std::vector<std::string> messages;
        const char* failLog;
    } cases[] = {
        {"upgrade4 = 0", 4, true, 500, {kTimeout, "upgrade udpr fail"}, nullptr},
        {"upgrade1 = 0", 1, false, 1200, {kTimeout, "Upgrade Thread Fail!!"}, "do_init_device Fail"},
        {"upgrade2 = 0", 2, false, 3000, {kTimeout, "Upgrade Thread Fail!!"}, "Do_upgrade Fail"},
    };
    images();
    ftpServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        rb::Dialogs::clearShown();
        std::filesystem::remove(appFile("log.txt"));
        // Up to the "started" report the request's reply deadline is held (prepare).
        rb::Clock::setSpeed(10);
        double shownAt = -1;
        // The rest (the failure's rescan) runs at real speed.
        dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer&) {
            if (r.message == kTimeout) {
                shownAt = rb::Clock::programMs();
                rb::Clock::setSpeed(1);
            }
            return false;
        };
        ASSERT_TRUE(device(c.script));
        win::main_setup& w = prepare();
        rb::Thread& th = c.agentThread ? w.Upgrade_udpr_thread : w.Upgrade_Thread;
        th.Run();
        ASSERT_TRUE(rbtest::waitFor([&] { return w.Step_Started == c.step; }, 20000)) << logText();
        // Longer than the step's old reply time-out: still waiting.
        rb::Clock::setSpeed(50);
        rbtest::pump(c.pastOldTimeOutMs);
        EXPECT_TRUE(dialogs.messages().empty()) << ::testing::PrintToString(dialogs.messages());
        EXPECT_FALSE(w.Timer1.Enabled());
        // Then half an hour of program time passes quickly.
        rb::Clock::setSpeed(200000);
        ASSERT_TRUE(rbtest::waitFor([&] { return th.State() == rb::Thread::NotRunning; }, 30000)) << logText();
        rb::Clock::setSpeed(1);
        EXPECT_EQ(dialogs.messages(), c.messages);
        EXPECT_GE(shownAt - w.Step_Started_At, win::main_setup::kStepBoundMs) << "not before the bound";
        EXPECT_TRUE(logged("time out on wait for PKT_UpgradeResponse")) << logText();
        if (c.failLog) EXPECT_TRUE(logged(c.failLog)) << logText();
        if (c.agentThread) {
            // (The firmware thread's failure rescans, which sends anew.)
            EXPECT_EQ(current_target.link_alive, 0);
            EXPECT_EQ(waitfor, WAIT_TIMED_OUT) << "a report after the end is dropped";
            EXPECT_FALSE(w.Set_PGW1.Visible()) << "the wheel stops with the work";
            EXPECT_TRUE(w.ReloadBTN.Enabled());
        }
        App().CurrentWindow = nullptr;
        rbtest::closeAllWindows();
    }
}

// The device reports a step failed and, at once, done: the waiting step
// sleeps through both and must still count the failure.
TEST_F(SlowSteps, AFailureReportFollowedByDoneFailsTheStep) {
    REQUIRE_SETUP_ISOLATION();
    struct Case {
        const char* script;
        bool agentThread;
        std::vector<std::string> messages;
        std::vector<std::string> requests;
        const char* failLog;
    } cases[] = {
        {"upgrade1 = 2,1",
         false,
         {"Format HDD fail, please check your HDD and network.", "Upgrade Thread Fail!!"},
         {"recv conf NAS-U item=2", "recv upgrade NAS-U step=1"},
         "do_init_device Fail"},
        {"upgrade2 = 2,1",
         false,
         {"Install F/W fail, please check your HDD and network.", "Upgrade Thread Fail!!"},
         {"recv conf NAS-U item=2", "recv upgrade NAS-U step=1", "recv upgrade NAS-U step=2"},
         "Do_upgrade Fail"},
        {"upgrade4 = 2,1",
         true,
         {"Upgrade udpr fail, please check your HDD and network.", "upgrade udpr fail"},
         {"recv upgrade NAS-U step=4"},
         nullptr},
    };
    images();
    ftpServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        rb::Dialogs::clearShown();
        std::filesystem::remove(appFile("log.txt"));
        // Real speed: the step looks once a second; both reports come
        // within a few milliseconds of each other.
        rb::Clock::setSpeed(1);
        ASSERT_TRUE(device(std::string(c.script) + "\nstep_ms = 5\nrestart = 0"));
        win::main_setup& w = prepare();
        rb::Thread& th = c.agentThread ? w.Upgrade_udpr_thread : w.Upgrade_Thread;
        th.Run();
        ASSERT_TRUE(rbtest::waitFor([&] { return th.State() == rb::Thread::NotRunning; }, 30000)) << logText();
        rbtest::pump(200);
        EXPECT_EQ(dialogs.messages(), c.messages);
        EXPECT_EQ(requests(), c.requests) << "nothing is sent after the failed step";
        if (c.failLog) EXPECT_TRUE(logged(c.failLog)) << logText();
        App().CurrentWindow = nullptr;
        rbtest::closeAllWindows();
    }
}
