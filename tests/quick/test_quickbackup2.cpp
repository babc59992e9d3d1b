// The destination device window, its OK run, and the discovery's part in it.
#include "tests/quick/quick_fixture.h"
#include "tests/support/task_store_access.h"

#include "protocol/codec.h"
#include "protocol/packetprocess.h"
#include "rbframework/memoryblock.h"
#include "windows/setup/main_setup.h"

#include <QTimer>
#include <QTreeWidget>

namespace quicktest {
namespace {

// MACs of the two listed devices; kMacB also names its mount folder under volumes.
const std::string kMacA = "02-00-00-0A-1B-2C", kMacB = "02-00-00-0A-1B-2D";

// True only when all five columns (ID, Name, IP, MAC, Model Type) of the row are bold.
bool rowBold(const rb::Listbox& list, int row) {
    for (int c = 0; c <= 4; ++c)
        if (!list.CellBold(row, c)) return false;
    return true;
}

class DestinationWindow : public QuickTest {
protected:
    // Lists two devices, with a model given only for NAS-B, then shows the window.
    win::QuickBackup2& twoDevices() {
        win::QuickBackup2& w = ::QuickBackup2();
        addNas("NAS-A", "10.213.11.20", kMacA);
        addNas("NAS-B", "10.213.11.21", kMacB, "R5146");
        w.Show();
        return w;
    }
};

TEST_F(DestinationWindow, PictureHasItsTextsHeadingsAndRows) {
    REQUIRE_WINDOWS();
    win::QuickBackup2& w = twoDevices();
    EXPECT_EQ(w.Title(), "Destination Selection");
    EXPECT_EQ(w.StaticText1.Text(), "Select a NAS:");
    EXPECT_EQ(w.nasList.Heading(-1), "ID\tName\tIP\tMAC\tModel Type");
    EXPECT_EQ(w.nasList.ColumnWidths(), "30,120,100,130,100");
    // OK stays disabled until a row is chosen.
    EXPECT_FALSE(w.ok_btn.Enabled());
    // A click before the grab puts a bold chosen row in the picture.
    rbtest::clickCell(w.nasList, 1, 2);
    const QImage img = rbtest::grab(w, "quickbackup2");
    EXPECT_TRUE(rbtest::captionsInside(w, img));
    EXPECT_TRUE(rbtest::headingsInside(w.nasList, true));
}

TEST_F(DestinationWindow, ClickedRowIsBoldAndChosenWhileTheListSelectionStays) {
    REQUIRE_WINDOWS();
    win::QuickBackup2& w = twoDevices();
    rbtest::clickCell(w.nasList, 0, 3);
    EXPECT_TRUE(rowBold(w.nasList, 0));
    EXPECT_EQ(w.Current_selection_MAC(), kMacA);
    EXPECT_EQ(w.Current_selection_HostName(), "NAS-A");
    EXPECT_TRUE(w.ok_btn.Enabled());
    // ListIndex stays -1: the choice is marked by bold text and held by the window, not by the
    // list selection.
    EXPECT_EQ(w.nasList.ListIndex(), -1);

    rbtest::clickCell(w.nasList, 1, 0);
    EXPECT_TRUE(rowBold(w.nasList, 1));
    EXPECT_FALSE(w.nasList.CellBold(0, 0));
    EXPECT_EQ(w.Current_selection_IP(), "10.213.11.21");
    EXPECT_EQ(w.Current_selection_ModelName(), "R5146");
    // Last_selection holds the chosen row's index.
    EXPECT_EQ(w.Last_selection, 1);

    // A second click on the chosen row keeps it bold and chosen.
    rbtest::clickCell(w.nasList, 1, 4);
    EXPECT_TRUE(rowBold(w.nasList, 1));
    EXPECT_EQ(w.Current_selection_MAC(), kMacB);
    EXPECT_EQ(w.nasList.ListIndex(), -1);
    // The default device is touched only by OK.
    EXPECT_EQ(App().home().Default_MAC, "");
}

TEST_F(DestinationWindow, LanguageSectionEighteenAndCancel) {
    REQUIRE_WINDOWS();
    write(appDir / "lang.txt", "18\nZiel\nNAS:\nJa\nNein\nNamen\nModell\n19\n");
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "lang.txt").string()));
    win::QuickBackup2& w = ::QuickBackup2();
    EXPECT_EQ(w.Title(), "Ziel");
    EXPECT_EQ(w.ok_btn.Caption(), "Ja");
    EXPECT_EQ(w.nasList.Heading(-1), "ID\tNamen\tIP\tMAC\tModell");
    App().home().singleQBon = true;
    App().home().wizardOpen = true;
    // Cancel clears singleQBon and, since wizardOpen is set, shows the home window.
    w.cancel_btn.Push();
    EXPECT_FALSE(App().home().singleQBon);
    EXPECT_TRUE(::Wizard().Visible());
    rbtest::closeAllWindows();

    // Five lines: the message and English texts. (Opening the home window
    // above applied its stored language choice, so the file is chosen again.)
    write(appDir / "lang.txt", "18\nZiel\nNAS:\nJa\nNein\nNamen\n19\n");
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "lang.txt").string()));
    win::QuickBackup2& w2 = ::QuickBackup2();
    // One text is missing, so the message appears and the window keeps its English texts.
    EXPECT_TRUE(dialogs.saw("language file is incorrect with Destination selection window, default is English"));
    EXPECT_EQ(w2.Title(), "Destination Selection");
    EXPECT_EQ(w2.nasList.Heading(-1), "ID\tName\tIP\tMAC\tModel Type");
}

TEST_F(DestinationWindow, OkMakesTheChosenDeviceDefaultAndQueuesTheHandedOverSource) {
    REQUIRE_WINDOWS();
    // The mount command is faked so the share can be mounted and its arguments read back.
    fakeMountCommand(true);
    const fs::path src = dir("Pictures");
    write(src / "p.jpg", "jpeg");
    win::QuickBackup2& w = twoDevices();
    // The source is handed over padded with spaces; the stored task row below shows it trimmed.
    App().navigation().Ask(request::ChooseDestination{2, " " + src.string() + " "});
    rbtest::clickCell(w.nasList, 1, 1);
    w.ok_btn.Push();
    EXPECT_EQ(App().home().Default_MAC, kMacB);
    EXPECT_EQ(App().home().Default_IP, "10.213.11.21");
    EXPECT_EQ(App().home().Default_Host_Name, "NAS-B");
    const std::string mp = (volumes() / kMacB).string();
    // Mounts with the device IP, its NAS_Public share and a mount point named by the MAC under
    // volumes.
    EXPECT_EQ(mountArgs(), (std::vector<std::string>{"10.213.11.21", "//10.213.11.21/NAS_Public", mp}));
    EXPECT_EQ(App().home().Default_Dest, mp);
    EXPECT_EQ(scalar("select t_src||'|'||t_dst from task where t_id=3"), src.string() + "|" + mp);
    // The new task is queued once, with the fixed queue time.
    EXPECT_EQ(scalar("select count(*) from task_queue where t_id=3 and queue_time='2000-01-01 00:00:00'"), "1");
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(app->CurrentWindow, &::main_backup());
    waitQueueIdle();
    // The run copies the source folder, by its own name, into the mounted share.
    EXPECT_EQ(readFile(volumes() / kMacB / "Pictures" / "p.jpg"), "jpeg");
}

TEST_F(DestinationWindow, CancelWhileOkMountsTheShareWaitsForTheRun) {
    REQUIRE_WINDOWS();
    // A slow mount keeps OK busy long enough for the timed Cancel to arrive mid-mount.
    slowMountCommand();
    win::QuickBackup2& w = twoDevices();
    App().navigation().Ask(request::ChooseDestination{0, dir("src").string()});
    ::main_backup().check_timer.Enabled(false);
    rbtest::clickCell(w.nasList, 0, 1);
    QTimer::singleShot(50, [] {
        if (win::QuickBackup2* d = QuickBackup2_if_open()) d->cancel_btn.Push();
    });
    w.ok_btn.Push();
    rbtest::pump(50);
    // The window is only hidden, not destroyed, and the run still completes: the task is saved and
    // main backup becomes current.
    EXPECT_EQ(QuickBackup2_if_open(), &w);
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(scalar("select count(*) from task"), "1");
    EXPECT_EQ(app->CurrentWindow, &::main_backup());
}

TEST_F(DestinationWindow, UnreachableShareForgetsTheDefaultDeviceAndWritesNothing) {
    REQUIRE_WINDOWS();
    win::QuickBackup2& w = twoDevices();
    App().navigation().Ask(request::ChooseDestination{2, dir("src").string()});
    rbtest::clickCell(w.nasList, 0, 1);
    // No fake mount is set up here, so the mount runs and fails.
    w.ok_btn.Push();
    EXPECT_TRUE(mountRan());
    EXPECT_TRUE(dialogs.saw("Please reselect a NAS or setup NAS before further process."));
    // A failed mount clears every default device field.
    for (const std::string* p : {&App().home().Default_IP, &App().home().Default_MAC, &App().home().Default_Host_Name,
                                 &App().home().Default_Model_Name, &App().home().Default_Dest})
        EXPECT_EQ(*p, "");
    EXPECT_EQ(scalar("select count(*) from task"), "0");
    EXPECT_FALSE(w.Visible());
    // The chosen row stays bold, so OK can be pushed again without a new click.
    EXPECT_TRUE(rowBold(w.nasList, 0));
    // After the failure, the setup window becomes current.
    EXPECT_EQ(app->CurrentWindow, &::main_setup());
    // The counter did not move: the next run that passes takes slot 3.
    fakeMountCommand(true);
    w.ok_btn.Push();
    // The failed run used no task id, so this one gets 3.
    EXPECT_EQ(scalar("select t_id from task"), "3");
}

TEST_F(DestinationWindow, DiscoveryFillsTheListEnablesItAndTheApplicationRefreshesTheDefaultDevice) {
    REQUIRE_WINDOWS();
    app->OEM = "Malvor";
    ::main_setup();  // installs the protocol's host
    win::QuickBackup2& w = ::QuickBackup2();
    w.nasList.Enabled(false);
    // A default device by kMacB, with a stale host name and a set model.
    App().home().Default_MAC = kMacB;
    App().home().Default_Host_Name = "old name";
    App().home().Default_Model_Name = "R7315";
    auto reply = [](const std::string& host, const std::string& ip, const std::string& mac) {
        // Builds a discovery reply from attributes holding model, host name, version text, IP and
        // MAC, followed by their check bytes.
        std::string p = PacketProcess::attribute(2, 0, "R7315") + PacketProcess::attribute(2, 1, host) +
                        PacketProcess::attribute(2, 2, "1.0") + PacketProcess::attribute(1, 2, PacketProcess::str_to_ip(ip)) +
                        PacketProcess::attribute(1, 1, PacketProcess::str_to_mac(mac));
        std::string all = p + PacketProcess::check_bytes(p);
        rb::MemoryBlock mb(all.size());
        mb.StringValue(0, all.size(), all);
        // The reply goes straight to the discovery handler, as a received packet would.
        PacketProcess::m_process_discover_resp(mb);
    };
    reply("NAS-B", "10.213.11.21", kMacB);               // the default's MAC: its host becomes NAS-B
    reply("NAS-B", "10.213.11.22", "02-00-00-0A-1B-2E");  // another MAC, the default's host and model
    reply("NAS-C", "10.213.11.23", kMacA);                // neither
    // Each reply adds a row, and the disabled list is enabled again.
    ASSERT_EQ(w.nasList.ListCount(), 3);
    EXPECT_TRUE(w.nasList.Enabled());
    // The ID column numbers rows from 1 in arrival order.
    EXPECT_EQ(w.nasList.Cell(2, 0), "3");
    EXPECT_EQ(w.nasList.Cell(0, 3), kMacB);
    // The default device followed the second reply, the last that matched.
    EXPECT_EQ(App().home().Default_IP, "10.213.11.22");
    EXPECT_EQ(App().home().Default_MAC, "02-00-00-0A-1B-2E");
    EXPECT_EQ(App().home().Default_Host_Name, "NAS-B");
    EXPECT_EQ(App().home().Default_Model_Name, "R7315");
}

}  // namespace
}  // namespace quicktest
