// Devices set up by a user's clicks, from the device list to the last phase,
// over real broadcasts inside network namespaces made by netns_install.sh:
// the test device plays each device's agent, vsftpd its FTP server. The
// outer case builds the namespaces and runs the inner cases in the computer
// namespace.
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "rbframework/settings.h"
#include "windows/setup/fw_window.h"
#include "tests/setup/setup_fixture.h"
#include "tests/transfer/vsftpd_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace PacketProcess;

namespace {

using rbtest::env;

// The generator is seeded, so the same seed gives the same bytes on every run; each 32-bit draw
// keeps only its low 8 bits.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g() & 0xFF);
    return s;
}

}  // namespace

TEST(NetNSInstallOuter, DevicesAreSetUpByClicks) { stest::runNetnsScript("netns_install.sh"); }

// Each case writes the two images in SetUp, starts vsftpd in one device's namespace, drives the
// windows through chooseDevice, and then checks that device's log through requests and the stored
// files through uploaded.
class NetNSInstall : public stest::SetupTest {
protected:
    void SetUp() override {
        stest::SetupTest::SetUp();
        // Both variables must be non-empty, so outside the script every case skips; the log
        // directory named here is also where requests reads.
        if (env("PELLORA_NETNS_INNER").empty() || env("PELLORA_DEVICE_LOGS").empty())
            GTEST_SKIP() << "runs only inside netns_install.sh";
        rb::SetSetting("ftp_credential_2", "anonymous");  // vsftpd's account for the second credential
        // The two seeds differ, so the agent and firmware images differ, and an upload that
        // swapped them would fail the byte comparison.
        agent = randomBytes(150000, 1);
        firmware = randomBytes(420000, 2);
        // The temporary stream is closed at the end of the statement, so both files are complete
        // on disk before any click starts an install.
        std::ofstream(appFile("udpr_flash"), std::ios::binary) << agent;
        std::ofstream(appFile("firmware_QRX9172"), std::ios::binary) << firmware;
    }
    void TearDown() override {
        // The FTP server is stopped before the base fixture is torn down.
        server.stop();
        stest::SetupTest::TearDown();
    }

    void startFtp(int n) {
        const std::string ns = env("PELLORA_DEVICE_NS_PREFIX") + "-dev" + std::to_string(n);
        ASSERT_TRUE(server.start("10.77.0.1" + std::to_string(n), 21, ns)) << server.error();
        // This waits until port 21 accepts a TCP connection, so the install cannot reach the
        // server before vsftpd is listening.
        ASSERT_TRUE(rbtest::waitFor([&] { return tcpAccepts("10.77.0.1" + std::to_string(n), 21); }));
    }

    // The requests the device heard, discovery left out.
    std::vector<std::string> requests(int n) const {
        // A log that cannot be opened gives an empty list. Lines keep the device's order, and
        // rfind with position 0 tests for a prefix.
        std::ifstream in(env("PELLORA_DEVICE_LOGS") + "/dev" + std::to_string(n) + ".log");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("recv ", 0) == 0 && line.rfind("recv discovery", 0) != 0) out.push_back(line);
        return out;
    }
    static void expectPrefixes(const std::vector<std::string>& got, const std::vector<std::string>& want) {
        // Counts must match first, so a missing or extra request fails here before any prefix is
        // compared.
        ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << "request " << i << ": " << got[i];
    }

    // From the device list to the install mode phase, as a user clicks.
    void chooseDevice(const std::string& mac) {
        App().go_to_window(&::Browse_Window());
        rb::Listbox& list = ::Browse_Window().ListBox1;
        // Four devices must be listed before a row is chosen; the pump then lets the list settle.
        ASSERT_TRUE(rbtest::waitFor([&] { return list.ListCount() == 4; }));
        rbtest::pump(300);
        int row = -1;
        // The row is found by the MAC in column 3; if the MAC appears more than once, the last row
        // wins.
        for (int r = 0; r < list.ListCount(); ++r)
            if (list.Cell(r, 3) == mac) row = r;
        ASSERT_GE(row, 0);
        list.ListIndex(row);
        ::Browse_Window().BevelButton1.Push();
        // The device list's button must leave the wizard in phase 1, the install mode phase,
        // before the dispatch window's setup button is pushed.
        ASSERT_EQ(::main_setup().current_phase, 1);
        ::Dispatch_Window().setupbutton.Push();
    }

    std::string uploaded(const std::string& name) const { return rbtest::AppTest::readFile(server.uploadDir() + "/" + name); }

    std::string agent, firmware;
    VsftpdServer server;
};

TEST_F(NetNSInstall, OneClickInstallWithAgentFirmwareRestartAndRaid) {
    // Device 1 has an agent to install, so its expected requests include the upgrade with step=4
    // before conf item=2, and both images must be uploaded.
    startFtp(1);
    win::main_setup& w = ::main_setup();
    chooseDevice("02-00-00-77-00-11");
    w.install_mode_btn(0).Push();  // one-click installation
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }, 90000)) << logText();
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{}) << logText();
    expectPrefixes(requests(1), {
                                    "recv login NAS-ONE id=kelto accepted=1",
                                    "recv upgrade NAS-ONE step=4",
                                    "recv conf NAS-ONE item=2",
                                    "recv upgrade NAS-ONE step=1",
                                    "recv upgrade NAS-ONE step=2",
                                    "recv login NAS-ONE id=kelto accepted=1",
                                    "recv conf NAS-ONE item=3 id=kelto raid=1 auth=1",
                                    "recv login NAS-ONE id=kelto accepted=1",
                                });
    // The comparison sits inside EXPECT_TRUE, so a mismatch prints only the message and not
    // hundreds of kilobytes of bytes.
    EXPECT_TRUE(uploaded("udpr") == agent) << "the agent image arrived changed";
    EXPECT_TRUE(uploaded("firmware") == firmware) << "the firmware image arrived changed";
    // The restart notice's new address is the device's from then on.
    EXPECT_EQ(current_target.str_IP(), "10.77.0.21");
    // The wizard's own address is the computer's end of the namespace network, not the device's.
    EXPECT_EQ(w.Wizard_IP, "10.77.0.1");
    const std::string log = logText();
    for (const char* line : {"main_setup.Upgrade_udpr_thread.Run", "do_init_device Success", "FTP_Upload Success",
                             "Do_upgrade Success", "Final_restart Success", "auto do_login in upgrade thread",
                             "login --> go to set raid", "auto do_login in set raid thread", "login --> go to last phase"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The phase-2 panel and the install record show every step done.
    EXPECT_EQ(w.ProgressBar2.Value(), 100);
    EXPECT_EQ(w.StaticText5.Text(), "Restart device success");
    win::FW_Window& fw = ::FW_Window();
    EXPECT_EQ(fw.Time_check.Text(), "OK");
    for (rb::StaticText* l : {&fw.FDISK_check, &fw.UP_chk, &fw.Install_chk, &fw.Restart_chk}) {
        EXPECT_EQ(l->Text(), "OK");
        // Each done step is drawn in the colour 0x004F00 and shown.
        EXPECT_EQ(l->TextColor(), 0x004F00u);
        EXPECT_TRUE(l->Visible());
    }
    // Timer1 must be off once the last phase is reached.
    EXPECT_FALSE(w.Timer1.Enabled());
}

TEST_F(NetNSInstall, ManualInstallWithTheRaidLevelChosen) {
    // Device 2 needs no agent install, so its requests skip the upgrade with step=4 and no udpr
    // file may appear.
    startFtp(2);
    win::main_setup& w = ::main_setup();
    chooseDevice("02-00-00-77-00-12");
    w.install_mode_btn(1).Push();  // manual installation
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 3; }, 90000)) << logText();
    rbtest::pump(300);
    w.raid_mode_btn(1).Push();  // RAID-0
    // RAID button 1 sets raid_create to 1, and the device is then asked for raid=0.
    EXPECT_EQ(current_target.raid_create, 1);
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }, 30000)) << logText();
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{});
    expectPrefixes(requests(2), {
                                    "recv login NAS-TWO id=kelto accepted=1",
                                    "recv conf NAS-TWO item=2",
                                    "recv upgrade NAS-TWO step=1",
                                    "recv upgrade NAS-TWO step=2",
                                    "recv login NAS-TWO id=kelto accepted=1",
                                    "recv conf NAS-TWO item=3 id=kelto raid=0 auth=1",
                                    "recv login NAS-TWO id=kelto accepted=1",
                                });
    EXPECT_TRUE(uploaded("firmware") == firmware);
    EXPECT_FALSE(std::filesystem::exists(server.uploadDir() + "/udpr")) << "no agent install for a current agent";
    EXPECT_EQ(current_target.str_IP(), "10.77.0.22");
}

// No FTP server is started: device 3 gets no upload, only a login, the RAID request with raid=J
// and a login.
TEST_F(NetNSInstall, RaidCreationAloneForADeviceWithDisksAndNoRaid) {
    win::main_setup& w = ::main_setup();
    chooseDevice("02-00-00-77-00-13");
    w.install_mode_btn(1).Push();
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 3; }, 30000)) << logText();
    rbtest::pump(300);
    w.raid_mode_btn(0).Push();  // JBOD
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }, 30000)) << logText();
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{});
    expectPrefixes(requests(3), {
                                    "recv login NAS-THREE id=kelto accepted=1",
                                    "recv conf NAS-THREE item=3 id=kelto raid=J auth=1",
                                    "recv login NAS-THREE id=kelto accepted=1",
                                });
    EXPECT_EQ(current_target.RAID_type(), "J");
}

// The device's FTP server refuses the credential tried first, and nobody is
// at the keyboard: the first error message stays on screen while the
// install goes on with the other credential, through both uploads, to the
// last phase.
TEST_F(NetNSInstall, OneClickInstallCompletesWhileTheRefusedLoginsMessageIsOpen) {
    // Firmware 1.00.01 takes the second credential first: vsftpd refuses it
    // (no local logins) and takes the first, its anonymous account.
    rb::SetSetting("ftp_credential_1", "anonymous");
    rb::SetSetting("ftp_credential_2", "vym");
    // With the credentials swapped, the first credential tried is refused, so each upload shows
    // one "FTP error" message before the anonymous login works.
    startFtp(4);
    win::main_setup& w = ::main_setup();
    int errorMessages = 0;
    bool completeWhileOpen = false;
    // Messages that do not start with "FTP error" return false and are left to the default
    // handling. The first FTP error blocks inside the hook for up to 90000 ms, waiting for phase
    // 5, so its dialog stays open while the install runs; later ones return at once.
    dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer& a) {
        if (r.message.rfind("FTP error", 0) != 0) return false;
        a.button = "OK";
        if (++errorMessages > 1) return true;
        // The first message is left open until the install is complete.
        completeWhileOpen = rbtest::waitFor([&] { return w.current_phase == 5; }, 90000);
        return true;
    };
    chooseDevice("02-00-00-77-00-14");
    w.install_mode_btn(0).Push();  // one-click installation
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }, 90000)) << logText();
    EXPECT_TRUE(completeWhileOpen) << logText();
    // There are two uploads, agent and firmware, and each gives one refusal, so the count is 2.
    EXPECT_EQ(errorMessages, 2) << "each upload's first login was refused";
    for (const std::string& m : dialogs.messages())
        EXPECT_EQ(m.rfind("FTP error", 0), 0u) << "no other message: " << m;
    EXPECT_TRUE(uploaded("udpr") == agent) << "the agent image arrived changed";
    EXPECT_TRUE(uploaded("firmware") == firmware) << "the firmware image arrived changed";
    EXPECT_EQ(w.Title_Text.Text(), "Complete");
    const std::string log = logText();
    for (const char* line : {"FTP_Successl", "Do_upgrade Success", "Final_restart Success", "login --> go to last phase"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // No line may report a failed udpr upload, even though its first login was refused.
    EXPECT_EQ(log.find("upload udpr fail"), std::string::npos);
}
