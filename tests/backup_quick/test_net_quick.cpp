// Quick backups into a real share: run by tests/net/test_quick_backup.sh in
// the computer namespace, with Samba's smbd serving NAS_Public and the test
// device answering discovery in a device namespace. The program mounts the
// share itself with the default mount command.
#include "tests/backup_quick/quick_fixture.h"

#include "app/browse_window.h"
#include "app/tray.h"
#include "backup/quick/device_share.h"
#include "setup/main_setup.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/mount.h>

namespace quicktest {
namespace {

using rbtest::env;

class NetQuick : public QuickTest {
protected:
    void SetUp() override {
        QuickTest::SetUp();
        if (env("PELLORA_NET_SHARE_DIR").empty()) GTEST_SKIP() << "runs only inside tests/net/test_quick_backup.sh";
        rb::Clock::setSpeed(1);
        unsetenv("PELLORA_MOUNTINFO");  // the real mount table
        rb::SetSetting("share_mount_command", "");  // the default command
        shareDir = env("PELLORA_NET_SHARE_DIR");
        deviceIp = env("PELLORA_NET_DEVICE");
        deviceMac = env("PELLORA_NET_DEVICE_MAC");
    }

    void TearDown() override {
        // The share's mount goes first, so removing the test's folders never
        // waits on a server that is gone.
        if (!deviceMac.empty()) ::umount2((volumes() / deviceMac).c_str(), MNT_DETACH);
        QuickTest::TearDown();
    }

    // A real scan: the test device answers and its row is clicked and chosen
    // in the device list, as a user does.
    void discoverAndChoose(bool chooseInDeviceList) {
        app->OEM = "Malvor";
        if (!app->trayicon) app->trayicon = std::make_unique<myTrayIcon>();
        win::main_setup& ms = ::main_setup();
        ms.Discovery();
        rb::Listbox& nas = ::QuickBackup2().nasList;
        ASSERT_TRUE(rbtest::waitFor([&] { return nas.ListCount() >= 1; })) << "no device answered";
        ASSERT_EQ(nas.Cell(0, 3), deviceMac);
        if (chooseInDeviceList) {
            ::Browse_Window().ListBox1_CellClick(0, 1, 5, 5);
            ::Browse_Window().select_cell(0);
        }
    }

    fs::path sourceTree() {
        const fs::path src = dir("My Documents");
        write(src / "notes.txt", "it's a note\n");
        std::string big(3 << 20, '\0');
        std::mt19937 rng(7);
        for (char& c : big) c = static_cast<char>(rng());
        write(src / "sub dir" / "big.bin", big);
        return src;
    }

    void expectArrivedWhole(const fs::path& src) {
        const fs::path there = shareDir / src.filename();
        EXPECT_EQ(readFile(there / "notes.txt"), readFile(src / "notes.txt"));
        EXPECT_EQ(readFile(there / "sub dir" / "big.bin"), readFile(src / "sub dir" / "big.bin"));
    }

    fs::path shareDir;
    std::string deviceIp, deviceMac;
};

TEST_F(NetQuick, QuickBackupToTheDefaultDeviceArrivesWholeOnTheServer) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    q.But_Run.Push();
    for (const std::string& m : dialogs.messages()) ADD_FAILURE() << "shown: " << m;
    const std::string mp = (volumes() / deviceMac).string();
    EXPECT_EQ(win::Wizard::Default_Dest, mp);
    EXPECT_TRUE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"));
    EXPECT_EQ(scalar("select t_dst from task where t_id=1"), mp);
    EXPECT_EQ(app->CurrentWindow, &::main_backup());
    waitQueueIdle();
    expectArrivedWhole(src);
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
}

TEST_F(NetQuick, HandedOverRunFinishesThroughTheDestinationWindow) {
    discoverAndChoose(false);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    q.But_Run.Push();
    win::QuickBackup2& w = ::QuickBackup2();
    ASSERT_TRUE(w.Visible());
    w.nasList_CellClick(0, 1, 0, 0);
    rbtest::grab(w, "quickbackup2-net");
    w.ok_btn.Push();
    EXPECT_EQ(win::Wizard::Default_MAC, deviceMac);
    EXPECT_EQ(win::Wizard::Default_Dest, (volumes() / deviceMac).string());
    waitQueueIdle();
    expectArrivedWhole(src);
}

TEST_F(NetQuick, UnreachableShareWritesNothing) {
    if (env("PELLORA_NET_UNREACHABLE").empty()) GTEST_SKIP() << "runs with the server stopped or cifs refused";
    if (!env("PELLORA_NET_MOUNT_COMMAND").empty()) rb::SetSetting("share_mount_command", env("PELLORA_NET_MOUNT_COMMAND"));
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    const auto before = std::chrono::steady_clock::now();
    q.But_Run.Push();
    const auto took = std::chrono::steady_clock::now() - before;
    std::fprintf(stderr, "run took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_TRUE(dialogs.saw("Selected NAS unreachable! Possible situation:\r\n1. No autority to selected default NAS '" +
                            win::Wizard::Default_Host_Name + "(IP=" + deviceIp +
                            ")'\r\n2. No public directory named 'NAS_Public' on selected default NAS '" +
                            win::Wizard::Default_Host_Name + "(IP=" + deviceIp + ")'"));
    EXPECT_TRUE(dialogs.saw("Please reselect a NAS or setup NAS before further process."));
    EXPECT_EQ(scalar("select count(*) from task"), "0");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(app->CurrentWindow, &::main_setup());
    EXPECT_FALSE(fs::exists(shareDir / src.filename()));
    // With the server stopped the share still mounts: the listing refused it.
    const fs::path mp = volumes() / deviceMac;
    if (env("PELLORA_NET_MOUNT_COMMAND").empty())
        EXPECT_TRUE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"));
    // Nor is anything written into the local folder under the mount.
    ::umount2(mp.c_str(), MNT_DETACH);
    EXPECT_TRUE(fs::exists(mp) && fs::is_empty(mp));
}

}  // namespace
}  // namespace quicktest
