// The wizard's own words for the address check, the install chain, the
// upload and the RAID creation: every fixed text, as the code shows or logs
// it, compared whole with the text the user and the log must read. And the
// pictures of the two panels while their work runs.
#include "windows/devices/browse_window.h"
#include "rbframework/clock.h"
#include "rbframework/settings.h"
#include "windows/setup/fw_window.h"
#include "tests/setup/window_fixture.h"
#include "tests/support/textfit.h"
#include "tests/transfer/vsftpd_server.h"

#include <QRect>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace PacketProcess;

namespace {

const char* kMacDash = "02-00-00-55-00-01";
const char* kTimeout = "Operation timeout! Please try again or check your firewall  setting.";

std::string deviceScript(const std::string& extra) {
    return "[device]\nmodel = QRX9172\nhost = NAS-U\nmac = 02-00-00-55-00-01\nip = 127.0.0.1\nfirmware = 1.00.01\n"
           "raid = N\nflash = 1\nstep_ms = 20\nrestart_delay_ms = 30\nupgrade1 = 0,1\nupgrade2 = 0,1\nupgrade4 = 0,1\n"
           "flash_after_upgrade = 0\n" +
           extra + "\n";
}

// A ping that sends nothing: it answers for 127.0.0.1 (unless told it is
// broken) and for no other address. For the address in FAKE_CONFIRM its
// second run adds the device's row to the neighbour table, as the device
// does once it took that address.
const char* kFakePing = R"(#!/bin/sh
for a; do last=$a; done
echo "PING $last 56 data bytes"
if [ "$last" = 127.0.0.1 ]; then
  [ -n "$FAKE_PING_BROKEN" ] && exit 2
  exit 0
fi
if [ -n "$FAKE_CONFIRM" ] && [ "$last" = "$FAKE_CONFIRM" ]; then
  n=0
  [ -f "$FAKE_STATE" ] && n=$(cat "$FAKE_STATE")
  n=$((n+1))
  echo $n > "$FAKE_STATE"
  if [ $n -ge 2 ]; then
    echo "$last        0x1         0x2         02:00:00:55:00:01     *        st0" >> "$PELLORA_NEIGHBOUR_TABLE"
  fi
fi
exit 1
)";

class ChainTexts : public stest::SetupWindowTest {
protected:
    void SetUp() override {
        stest::SetupWindowTest::SetUp();
        rb::SetSetting("ftp_credential_2", "anonymous");
    }
    void TearDown() override {
        ftp.stop();
        unsetenv("PELLORA_FTP_PORT");
        stopDevice();
        stest::SetupWindowTest::TearDown();
    }
    bool device(const std::string& extra) { return startDevice(deviceScript(extra)); }
    // The window with the device chosen and logged in, its sockets open.
    win::main_setup& prepare() {
        win::main_setup& w = ms();
        w.Timer1.Enabled(false);
        w.ListBox1.DeleteAllRows();
        stest::chooseLoopbackDevice(w, kMacDash);
        current_target.RAID_type("N");
        w.Pass_Field.Text("kelto");
        if (!w.UDPR.IsConnected()) w.UDPR.Connect();
        if (!w.UDPS.IsConnected()) w.UDPS.Connect();
        return w;
    }
    void images(bool agent, bool firmware) {
        std::filesystem::remove(appFile("udpr_flash"));
        std::filesystem::remove(appFile("firmware_QRX9172"));
        if (agent) std::ofstream(appFile("udpr_flash"), std::ios::binary) << std::string(20000, 'a');
        if (firmware) std::ofstream(appFile("firmware_QRX9172"), std::ios::binary) << std::string(30000, 'f');
    }
    // vsftpd as the device's FTP server, or a port where nothing listens.
    bool ftpServer(bool serve) {
        ftp.stop();
        if (serve) {
            if (!VsftpdServer::unavailableReason().empty() || !ftp.start("127.0.0.1", 0)) return false;
            setenv("PELLORA_FTP_PORT", std::to_string(ftp.port()).c_str(), 1);
        } else {
            setenv("PELLORA_FTP_PORT", std::to_string(freeTcpPort()).c_str(), 1);
        }
        return true;
    }
    void runToEnd(rb::Thread& th) {
        th.Run();
        rbtest::pump(20);
        ASSERT_TRUE(rbtest::waitFor([&] { return th.State() == rb::Thread::NotRunning; }, 30000)) << logText();
        rbtest::pump(100);
    }
    // The log's lines without their date and time.
    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        std::istringstream in(logText());
        std::string line;
        while (std::getline(in, line)) {
            const auto sp = line.find(' ', line.find(' ') + 1);
            out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
        }
        return out;
    }
    std::string fakePingFolder() {
        const std::string dir = appFile("fakebin");
        std::filesystem::create_directories(dir);
        const std::string p = dir + "/ping";
        std::ofstream(p) << kFakePing;
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return dir;
    }
    VsftpdServer ftp;
};

enum Where { Log, Message, Status, RaidLabel };

struct TextRow {
    Where where;
    std::string text;
    bool followedByOutput;  // a command's output follows the text directly
};

}  // namespace

TEST_F(ChainTexts, EveryFixedTextReadsAsWritten) {
    REQUIRE_SETUP_ISOLATION();
    if (!VsftpdServer::unavailableReason().empty()) GTEST_SKIP() << VsftpdServer::unavailableReason();
    win::main_setup& w = ms();
    std::set<std::string> statusSeen, raidSeen;
    // What the panels show while a message is up (the step that failed, or
    // the step under way when its time-out came), and what they show at the end.
    dialogs.hook = [&](const rb::DialogRecord&, rb::DialogAnswer&) {
        statusSeen.insert(w.StaticText5.Text());
        return false;
    };
    auto settle = [&] {
        statusSeen.insert(w.StaticText5.Text());
        raidSeen.insert(w.StaticText4.Text());
    };

    // ------------------------------------------------ the address check
    {
        rb::Clock::setSpeed(50);
        const std::string path = fakePingFolder() + ":" + std::getenv("PATH");
        stest::ScopedEnv p("PATH", path.c_str());
        prepare();
        current_target.str_IP("10.214.9.77");
        {
            stest::ScopedEnv broken("FAKE_PING_BROKEN", "1");
            w.AssignDHCP();
        }
        {
            stest::ScopedEnv noTable("PELLORA_NEIGHBOUR_TABLE", "/nonexistent-folder/arp");
            w.AssignDHCP();
        }
        // Not at its address; the first candidate takes the address.
        w.INSTALL_MODE = 0;
        {
            stest::ScopedEnv c("FAKE_CONFIRM", "10.214.9.254");
            stest::ScopedEnv s("FAKE_STATE", appFile("ping.state").c_str());
            w.AssignDHCP();
        }
        w.Timer1.Enabled(false);
        // Again, and this time the device never shows at the candidate.
        neighbour("00-00-00-00-00-00");
        current_target.str_IP("10.214.9.77");
        w.INSTALL_MODE = 1;
        w.AssignDHCP();
        w.Timer1.Enabled(false);
        w.Wizard_IP = "127.0.0.1";
        rbtest::pump(50);
    }
    neighbour(kMacDash);

    // ------------------------------------------------------- the chain
    // The restart notice's wait runs out in seconds; the deadlines of the
    // replies the device sends are held.
    rb::Clock::setSpeed(10);
    struct Run {
        const char* script;
        bool agentImage, firmwareImage, serve, probeFound, agentThread;
    } runs[] = {
        {"", true, true, true, true, true},                // the whole road
        {"", false, true, true, true, true},               // no agent image
        {"upgrade4 = 3", true, true, true, true, true},    // agent install refused
        {"", true, true, true, false, false},              // no interface to the device
        {"upgrade1 = 2", true, true, true, true, false},   // format refused
        {"", true, true, false, true, false},              // upload fails
        {"upgrade2 = 2", true, true, true, true, false},   // install refused
        {"restart = 0", true, true, true, true, false},    // no restart notice
    };
    for (const Run& r : runs) {
        ASSERT_TRUE(device(r.script));
        images(r.agentImage, r.firmwareImage);
        ASSERT_TRUE(ftpServer(r.serve));
        prepare();
        stest::holdAnsweredTimeOuts(w, stest::withheldBy(r.script));
        w.DectectEth1.interface_N = r.probeFound ? 0 : -1;
        runToEnd(r.agentThread ? w.Upgrade_udpr_thread : w.Upgrade_Thread);
        if (r.agentThread) {
            // The agent thread hands on to the firmware thread.
            rbtest::pump(50);
            ASSERT_TRUE(rbtest::waitFor([&] { return w.Upgrade_Thread.State() == rb::Thread::NotRunning; }, 30000));
            rbtest::pump(300);  // the login after the whole road
        }
        settle();
        w.Timer1.Enabled(false);
    }

    // ---------------------------------------------------------- the RAID
    for (const char* script : {"conf_delay_ms = 100", "conf = fail", "conf = authfail"}) {
        ASSERT_TRUE(device(script));
        prepare();
        stest::holdAnsweredTimeOuts(w, stest::withheldBy(script));
        current_target.raid_create = 1;
        current_target.raid_change_to("1");
        w.StaticText4.Text("");
        runToEnd(w.Set_Raid_Thread);
        settle();
        w.Timer1.Enabled(false);
    }

    const std::string header = [&] {
        std::ifstream in(appFile("neighbours"));
        std::string l;
        std::getline(in, l);
        return l;
    }();
    const std::vector<TextRow> rows = {
        // The address check.
        {Log, "ping  result =PING 127.0.0.1 56 data bytes", true},
        {Message, "ping command not supported!", false},
        {Log, "arp  result =cannot read /nonexistent-folder/arp", false},
        {Message, "arp command not supported!", false},
        {Log, "ping + arp 10.214.9.77 result =" + header, true},
        {Log, "ping 10 times with timeout 10 10.214.9.77 result =PING 10.214.9.77 56 data bytes", true},
        {Message, "No reply from 10.214.9.77, now assign IP to it...", false},
        {Log, "try assign DHCP by 10.214.9.1", false},
        {Log, "ping + arp 10.214.9.254 result =" + header, true},
        {Log, "assign DHCP Success", false},
        {Log, "try using next interface to assign DHCP ", false},
        {Log, "all interface is wrong...assign DHCP fail", false},
        {Message, "assign DHCP Fail", false},
        // The install chain.
        {Status, "Initialing device, please wait\xE2\x80\xA6\xE2\x80\xA6.", false},
        {Status, "Uploading firmware...", false},
        {Status, "Upgrading firmware...", false},
        {Status, "Restart device...", false},
        {Status, "Restart device success", false},
        {Status, "Initialing device fail..", false},
        {Status, "Uploading firmware fail", false},
        {Status, "Upgrading firmware fail", false},
        {Status, "Restart device fail", false},
        {Log, "do_init_device Success", false},
        {Log, "FTP_Upload Success", false},
        {Log, "Do_upgrade Success", false},
        {Log, "Final_restart Success", false},
        {Log, "do_init_device Fail", false},
        {Log, "FTP_Upload Fail", false},
        {Log, "Do_upgrade Fail", false},
        {Log, "Final_restart Fail", false},
        {Log, "auto do_login in upgrade thread", false},
        {Message, "upload udpr fail", false},
        {Message, "upgrade udpr fail", false},
        {Message, "Upgrade Thread Fail!!", false},
        {Message, "Upgrade udpr fail, please check your HDD and network.", false},
        {Message, "Format HDD fail, please check your HDD and network.", false},
        {Message, "Install F/W fail, please check your HDD and network.", false},
        {Message, kTimeout, false},
        // The upload.
        {Message, "ROM file not found", false},
        {Log, "ROM file not found: udpr_flash", false},
        {Log, "FTP get interface Faill", false},
        {Log, "FTP get interface l", true},
        {Log, "FTP1.Start udpr_flash", false},
        {Log, "FTP1.Start firmware_QRX9172", false},
        {Log, "FTP_Successl", false},
        {Log, "FTP_Fail", false},
        {Log, "FTP error", true},
        {Message, "FTP error", true},
        // The RAID creation.
        {RaidLabel, "RAID Initializing", false},
        {Log, "auto do_login in set raid thread", false},
        {Message, "Set RAID Thread Fail!!", false},
        {Message, "Setup fail, please check your HDD and network.", false},
        {Message, "Authentication failed in conf resp.", false},
    };

    const std::vector<std::string> logs = logLines();
    const std::vector<std::string> messages = dialogs.messages();
    for (const TextRow& row : rows) {
        std::vector<std::string> seen;
        switch (row.where) {
        case Log: seen = logs; break;
        case Message: seen = messages; break;
        case Status: seen.assign(statusSeen.begin(), statusSeen.end()); break;
        case RaidLabel: seen.assign(raidSeen.begin(), raidSeen.end()); break;
        }
        bool found = false;
        for (const std::string& s : seen) {
            // A command's output or a client's reason follows the text
            // directly: the text is the start of the line, and more follows.
            if (row.followedByOutput ? (s.size() > row.text.size() && s.compare(0, row.text.size(), row.text) == 0)
                                     : s == row.text)
                found = true;
        }
        EXPECT_TRUE(found) << "\"" << row.text << "\" not seen; seen:\n" << ::testing::PrintToString(seen);
    }
}

// ---------------------------------------------------------------- pictures

namespace {

// The box of the pixels a control draws that differ from its own first
// pixel row's colour, in window coordinates (the wheel's spokes).
QRect inkIn(const QImage& img, const rb::Control& c, int xOff, int yOff) {
    QRect box;
    const QRect area(c.Left() + xOff, c.Top() + yOff, c.Width(), c.Height());
    const QRect r = area.intersected(img.rect());
    const QColor ground = img.pixelColor(r.left(), r.top());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - ground.red()) + std::abs(p.green() - ground.green()) +
                    std::abs(p.blue() - ground.blue()) >
                90)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

QRect captionBox(rb::Control& c) { return rbtest::captionInk(c).translated(c.Left(), c.Top()); }

QRect rectOf(const rb::Control& c) { return QRect(c.Left(), c.Top(), c.Width(), c.Height()); }

}  // namespace

TEST_F(ChainTexts, PanelsWhileTheChainAndTheRaidRun) {
    REQUIRE_SETUP_ISOLATION();
    if (!VsftpdServer::unavailableReason().empty()) GTEST_SKIP() << VsftpdServer::unavailableReason();
    rb::Clock::setSpeed(10);
    // Each step is reported done 1.5 s after it started.
    ASSERT_TRUE(device("step_ms = 1500\nrestart = 0"));
    images(true, true);
    ASSERT_TRUE(ftpServer(true));
    win::main_setup& w = prepare();
    // The wizard in phase 2, as the login reply leaves it when it starts the chain.
    w.move_to_phase(5);
    w.current_phase = 2;
    w.PH5_Canvas.Visible(false);
    w.PH2_Canvas.Visible(true);
    w.Title_Text.Text("System Setup");
    w.ReloadBTN.Caption("Back");
    w.NextBTN.Caption("Next");
    w.Show();
    win::FW_Window& fw = ::FW_Window();
    w.Upgrade_Thread.Run();

    auto checkPhase2 = [&](const std::string& name, const std::string& status) {
        ASSERT_EQ(w.StaticText5.Text(), status);
        const QImage img = pictureOf(w, name);
        for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << name << ": " << problem;
        EXPECT_TRUE(rbtest::captionInside(w.StaticText5, img)) << name;
        EXPECT_TRUE(w.Set_PGW1.Visible());
        EXPECT_TRUE(w.ProgressBar2.Visible());
        // The wheel's spokes stay clear of the text, and the text of the bar.
        // (The wheel's box and the bar's overlap by 3 pixels in the layout.)
        const QRect wheel = inkIn(img, w.Set_PGW1, 0, 0);
        EXPECT_FALSE(wheel.isEmpty()) << name;
        EXPECT_FALSE(wheel.intersects(captionBox(w.StaticText5))) << name;
        EXPECT_FALSE(captionBox(w.StaticText5).intersects(rectOf(w.ProgressBar2))) << name;
    };
    // The counters of the progress window (never shown by the chain) fit
    // their labels, up to a two-minute wait.
    auto counterFits = [&](rb::StaticText& counter) {
        EXPECT_TRUE(stest::textProblems(counter).empty()) << counter.Text();
        const std::string now = counter.Text();
        counter.Text("120 seconds");
        for (auto& problem : stest::textProblems(counter)) ADD_FAILURE() << problem;
        counter.Text(now);
    };

    // Step 1 under way: the format's counter runs.
    ASSERT_TRUE(rbtest::waitFor([&] { return fw.FDISK_check.Text().find("second") != std::string::npos; }));
    checkPhase2("setup_phase2_initialing", "Initialing device, please wait\xE2\x80\xA6\xE2\x80\xA6.");
    EXPECT_EQ(w.ProgressBar2.Value(), 0);
    counterFits(fw.FDISK_check);
    // Step 3 under way: the install's counter runs, the bar at 50.
    ASSERT_TRUE(rbtest::waitFor([&] { return fw.Install_chk.Text().find("second") != std::string::npos; }, 20000));
    checkPhase2("setup_phase2_upgrading", "Upgrading firmware...");
    EXPECT_EQ(w.ProgressBar2.Value(), 50);
    counterFits(fw.Install_chk);
    w.Upgrade_Thread.Kill();
    w.Timer1.Enabled(false);

    // Phase 3 while the RAID is made.
    ASSERT_TRUE(device("conf_delay_ms = 2000"));
    prepare();
    w.move_to_phase(5);
    w.current_phase = 3;
    w.PH5_Canvas.Visible(false);
    w.PH3_Canvas.Visible(true);
    w.Title_Text.Text("RAID Setup");
    current_target.raid_create = 1;
    current_target.raid_change_to("1");
    w.raid_mode_btn(2).Value(true);
    w.Set_Raid_Thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.StaticText4.Visible() && w.ProgressBar1.Value() >= 20; }));
    ASSERT_TRUE(w.Set_PGW.Visible());
    const QImage img = pictureOf(w, "setup_phase3_raid_initializing");
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
    EXPECT_TRUE(rbtest::captionInside(w.StaticText4, img));
    EXPECT_TRUE(rbtest::captionInside(w.RAID_F_GBox, img));
    const QRect wheel = inkIn(img, w.Set_PGW, 0, 0);
    EXPECT_FALSE(wheel.isEmpty());
    // The layout lets the wheel's box reach into the group box's foot; its
    // spokes stay clear of every text there and of the bar.
    EXPECT_FALSE(wheel.intersects(captionBox(w.StaticText4)));
    EXPECT_FALSE(wheel.intersects(captionBox(w.Status_text)));
    EXPECT_FALSE(wheel.intersects(rectOf(w.ProgressBar1)));
    EXPECT_FALSE(captionBox(w.StaticText4).intersects(rectOf(w.ProgressBar1)));
    EXPECT_FALSE(rectOf(w.ProgressBar1).intersects(rectOf(w.RAID_F_GBox)));
    w.Set_Raid_Thread.Kill();
}
