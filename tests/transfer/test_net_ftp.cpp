// The interface probe and the setup wizard's uploads to vsftpd in a device
// namespace. These cases run inside the computer namespace that
// tests/net/test_ftp_transfer.sh builds (it sets PELLORA_NET_DEVICE); run
// anywhere else they are skipped.
//
// The computer's interfaces, in order: nad0 (up, no address), lan0
// (10.77.9.1, a wire on which the device is not) and eth1 (10.77.0.1, the
// device's wire). The device is 10.77.0.10 in its own namespace.
#include "rbframework/dialogs.h"
#include "rbframework/settings.h"
#include "rbframework/thread.h"
#include "windows/setup/fw_window.h"
#include "windows/setup/main_setup.h"
#include "tests/support/harness.h"
#include "tests/transfer/ftp_test_util.h"
#include "tests/transfer/vsftpd_server.h"
#include "transfer/dectecteth.h"

#include <algorithm>
#include <cstdlib>

namespace {

using rbtest::env;

class NetFtp : public ftptest::TransferTest {
protected:
    // Each case gets its own vsftpd, listening on the device address at port 21 inside the
    // device's namespace. Cases skip when the namespace variable or vsftpd itself is missing.
    void SetUp() override {
        // The base setup runs first. The skip checks and the server start follow it.
        ftptest::TransferTest::SetUp();
        device = env("PELLORA_NET_DEVICE");
        if (device.empty()) GTEST_SKIP() << "runs inside the namespaces of tests/net/test_ftp_transfer.sh";
        const std::string why = VsftpdServer::unavailableReason();
        if (!why.empty()) GTEST_SKIP() << why;
        // PELLORA_NET_DEVICE_NS names the namespace vsftpd runs in. This test stays in the
        // computer's namespace and reaches the server through the device's wire.
        ASSERT_TRUE(server.start(device, 21, env("PELLORA_NET_DEVICE_NS"))) << server.error();
        // When given a namespace, start cannot test the listener from here; it only waits a few
        // polls. So readiness is confirmed by a real connection from this side.
        ASSERT_TRUE(rbtest::waitFor([&] { return tcpAccepts(device, 21); }));
    }
    void TearDown() override {
        // The server is stopped before the base teardown runs.
        server.stop();
        ftptest::TransferTest::TearDown();
    }
    // The probe's log lines (the log's other lines left out).
    std::vector<std::string> probeLog() const {
        std::vector<std::string> out;
        // rfind(prefix, 0) == 0 is a starts-with test, so only lines that begin with one of these
        // five prefixes are kept, in log order.
        for (const auto& l : ftptest::logLines(appDir))
            if (l.rfind("System.", 0) == 0 || l.rfind("select ", 0) == 0 || l.rfind("Detect ", 0) == 0 ||
                l.rfind("ControlSocket", 0) == 0 || l.rfind("pass 102", 0) == 0)
                out.push_back(l);
        return out;
    }
    // Runs FTP_Upload on a cooperative thread, as the install chain does.
    bool upload(win::main_setup& ms, const std::string& credential, const std::string& file) {
        // The lambda writes these locals by reference. The caller polls ended for up to 60000 and
        // then returns ok, which stays false if the upload never reported.
        bool ended = false, ok = false;
        rb::Thread t;
        t.RunHandler = [&] {
            ok = ms.FTP_Upload(device, credential, file);
            ended = true;
        };
        t.Run();
        EXPECT_TRUE(rbtest::waitFor([&] { return ended; }, 60000));
        return ok;
    }
    std::string device;
    VsftpdServer server;
};

// Interface indices here are 0 nad0, 1 lan0, 2 eth1. The expected log shows nad0 passed over
// without a connection attempt, lan0 failing with code 100, and eth1 connecting.
TEST_F(NetFtp, ProbeWalksPastAnAddresslessAndAnUnreachableInterface) {
    DectectEth d;
    d.Detect(device, 21);
    ASSERT_TRUE(rbtest::waitFor([&] { return d.Finished; }, 30000));
    EXPECT_EQ(d.interface_N, 2);
    EXPECT_EQ(rb::GetNetworkInterface(d.interface_N).IPAddress, "10.77.0.1");
    const auto log = probeLog();
    const std::vector<std::string> want = {
        "System.NetworkInterfaceCount = 3",
        "select System.NetworkInterfaceCount = 0",
        "Detect with 10.77.9.1",
        "ControlSocket - check fail: 100",
        "Detect with 10.77.0.1",
        "ControlSocket - Connected",
    };
    EXPECT_EQ(log, want);
}

// With nothing on 2121, only the two addressed interfaces are tried, so "check fail: 100" appears
// exactly twice and the probe ends with -1.
TEST_F(NetFtp, ProbeFailsWhenNoInterfaceReachesThePortAndStartsOverWhenAskedAgain) {
    DectectEth d;
    d.Detect(device, 2121);  // nothing listens there
    ASSERT_TRUE(rbtest::waitFor([&] { return d.Finished; }, 30000));
    EXPECT_EQ(d.interface_N, -1);
    auto log = probeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Detect with all Fail");
    EXPECT_EQ(std::count(log.begin(), log.end(), "ControlSocket - check fail: 100"), 2);

    // A second Detect on the same object resets it. Right after the call, Finished is false and
    // interface_N is already 1, because interface 0 was passed over before Detect returned.
    d.Detect(device, 21);
    EXPECT_FALSE(d.Finished);
    EXPECT_EQ(d.interface_N, 1) << "restarted from interface 0 and skipped it";
    ASSERT_TRUE(rbtest::waitFor([&] { return d.Finished; }, 30000));
    EXPECT_EQ(d.interface_N, 2);
}

TEST_F(NetFtp, TheWizardUploadsBothImagesWholeUnderTheirStoredNames) {
    // The first credential is refused by this server; the second is its
    // anonymous account. Both come from the settings file.
    rb::SetSetting("ftp_credential_2", "anonymous");
    // The payloads are 1,500,000 and 7,000,000 random bytes, built from different seeds, so the
    // two uploads cannot match each other's content.
    ftptest::makeFile(appDir, "udpr_flash", ftptest::randomBytes(1500000, 21));
    ftptest::makeFile(appDir, "firmware_NAS-4200", ftptest::randomBytes(7000000, 22));

    win::main_setup& ms = ::main_setup();
    // FTP_Upload takes its interface from DectectEth1.interface_N, so the probe must have finished
    // on eth1 first.
    ms.DectectEth1.Detect(device, 21);
    ASSERT_TRUE(rbtest::waitFor([&] { return ms.DectectEth1.Finished; }, 30000));
    ASSERT_EQ(ms.DectectEth1.interface_N, 2);

    EXPECT_TRUE(upload(ms, "vym", "udpr_flash"));
    EXPECT_TRUE(upload(ms, "vym", "firmware_NAS-4200"));
    // The stored names are shortened: udpr_flash arrives as udpr and firmware_NAS-4200 as
    // firmware. Each must equal its source byte for byte.
    EXPECT_TRUE(ftptest::slurp(server.uploadDir() + "/udpr") == ftptest::slurp(appDir / "udpr_flash"));
    EXPECT_TRUE(ftptest::slurp(server.uploadDir() + "/firmware") == ftptest::slurp(appDir / "firmware_NAS-4200"));

    // One refusal per upload, each shown once; the retry succeeded.
    const std::string refusal = "FTP errorError: 530 This FTP server is anonymous only.\r";
    const auto msgs = dialogs.messages();
    // Two refusals and two messages in all means nothing else was shown. The "vym" login failed
    // once per upload, and the anonymous retry went through without a dialog.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), refusal), 2);
    EXPECT_EQ(msgs.size(), 2u);

    const std::string log = readFile(appDir / "log.txt");
    EXPECT_NE(log.find("FTP get interface l10.77.0.1"), std::string::npos);
    EXPECT_NE(log.find("FTP1.Start udpr_flash"), std::string::npos);
    EXPECT_NE(log.find("FTP_Successl"), std::string::npos);
    EXPECT_EQ(log.find("FTP_Fail"), std::string::npos);
    // Neither password may appear in clear in the log. Only the masked "PASS ****" form may.
    EXPECT_EQ(log.find("PASS anonymous"), std::string::npos);
    EXPECT_EQ(log.find("PASS vym"), std::string::npos);
    EXPECT_NE(log.find("PASS ****"), std::string::npos);

    // The install progress window kept the upload's progress.
    win::FW_Window& fw = ::FW_Window();
    // After both uploads the bar stays visible at 100. The label reads "100 %" in 0x004F00.
    EXPECT_EQ(fw.ProgressBar3.Value(), 100);
    EXPECT_TRUE(fw.ProgressBar3.Visible());
    EXPECT_EQ(fw.UP_chk.Text(), "100 %");
    EXPECT_EQ(fw.UP_chk.TextColor(), 0x004F00u);
}

// "quibex" is refused first, then the second credential, which is not set to anonymous here. Each
// refusal shows one message.
TEST_F(NetFtp, BothCredentialsRefusedMeansFalseAfterTwoMessages) {
    // Neither factory credential opens this server.
    ftptest::makeFile(appDir, "udpr_hdd", "agent");
    win::main_setup& ms = ::main_setup();
    // Setting interface_N directly skips the probe. 2 selects eth1.
    ms.DectectEth1.interface_N = 2;
    EXPECT_FALSE(upload(ms, "quibex", "udpr_hdd"));
    EXPECT_EQ(dialogs.messages().size(), 2u);
    const std::string log = readFile(appDir / "log.txt");
    EXPECT_NE(log.find("FTP_Fail"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(server.uploadDir() + "/udpr"));
    EXPECT_FALSE(ms.FTP_Success);
}

TEST_F(NetFtp, NoUploadWithoutTheFileOrWithoutAnInterface) {
    win::main_setup& ms = ::main_setup();
    ms.DectectEth1.interface_N = 2;
    EXPECT_FALSE(upload(ms, "vym", "firmware_MISSING"));
    EXPECT_TRUE(dialogs.saw("ROM file not found"));
    // A name that leads out of the application folder is also refused.
    EXPECT_FALSE(upload(ms, "vym", "../outside_file"));

    ftptest::makeFile(appDir, "udpr_hdd", "agent");
    ms.DectectEth1.interface_N = -1;
    dialogs.answer("OK");
    // Only dialogs shown after this point are counted. The queued "OK" answer would be used only
    // if a dialog appeared.
    const auto before = dialogs.shown().size();
    EXPECT_FALSE(upload(ms, "vym", "udpr_hdd"));
    EXPECT_EQ(dialogs.shown().size(), before) << "no message";
    const std::string log = readFile(appDir / "log.txt");
    EXPECT_NE(log.find("ROM file not found: firmware_MISSING"), std::string::npos);
    // With interface_N at -1 the upload stops at interface lookup. It logs "Faill" and starts no
    // transfer.
    EXPECT_NE(log.find("FTP get interface Faill"), std::string::npos);
    EXPECT_EQ(log.find("FTP1.Start"), std::string::npos) << "no transfer was started";
}

TEST_F(NetFtp, ProgressOfZeroAndOutOfRangeValues) {
    win::main_setup& ms = ::main_setup();
    win::FW_Window& fw = ::FW_Window();
    // At 0 the label reads "0 %" in black and the bar is shown.
    ms.FTP1_Progress(0);
    EXPECT_EQ(fw.UP_chk.Text(), "0 %");
    EXPECT_EQ(fw.UP_chk.TextColor(), 0x000000u);
    EXPECT_TRUE(fw.ProgressBar3.Visible());
    // 101 and -1 lie outside 0..100 and leave the label at "0 %".
    ms.FTP1_Progress(101);
    ms.FTP1_Progress(-1);
    EXPECT_EQ(fw.UP_chk.Text(), "0 %");
    // An in-range nonzero value updates both bar and label, and turns the label to 0x004F00.
    ms.FTP1_Progress(43);
    EXPECT_EQ(fw.UP_chk.Text(), "43 %");
    EXPECT_EQ(fw.ProgressBar3.Value(), 43);
    EXPECT_EQ(fw.UP_chk.TextColor(), 0x004F00u);
}

} // namespace
