// The device list window: heading sort, the choice of a device and its
// picture.
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "windows/quick/quickbackup2.h"
#include "windows/setup/main_setup.h"
#include "tests/app/shell_fixture.h"

#include <QImage>
#include <QTreeWidget>

using apptest::Nas;
using apptest::ShellTest;

namespace {

const Nas kA{"nas-a", "192.168.1.100", "00-14-FD-00-00-0A", "QRX9172"};
const Nas kB{"nas-b", "10.0.0.5", "00-14-FD-00-00-0B", "QRX58341"};
const Nas kC{"nas-c", "172.16.0.9", "00-14-FD-00-00-0C", "QRX9172"};
const Nas kD{"nas-d", "192.168.1.20", "00-14-FD-00-00-0D", "QRX9172"};

std::vector<std::string> column(const rb::Listbox& list, int col) {
    std::vector<std::string> v;
    for (int r = 0; r < list.ListCount(); ++r) v.push_back(list.Cell(r, col));
    return v;
}

int rowOf(const rb::Listbox& list, const std::string& mac) {
    for (int r = 0; r < list.ListCount(); ++r)
        if (list.Cell(r, 3) == mac) return r;
    return -1;
}

bool rowBold(const rb::Listbox& list, int row) {
    for (int c = 0; c <= 4; ++c)
        if (!list.CellBold(row, c)) return false;
    return true;
}

bool rowPlain(const rb::Listbox& list, int row) {
    for (int c = 0; c <= 4; ++c)
        if (list.CellBold(row, c)) return false;
    return true;
}

class DeviceList : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (!apptest::isolated()) return;
        startUp();
        ASSERT_FALSE(app->HasQuit());
        for (const Nas& d : {kA, kB, kC, kD}) addDevice(d);
    }
    rb::Listbox& browse() { return Browse_Window().ListBox1; }
    rb::Listbox& setup() { return main_setup().ListBox1; }
    rb::Listbox& nas() { return QuickBackup2().nasList; }
};

} // namespace

TEST_F(DeviceList, IPHeadingSortsBothListsByAddressValueTheOtherWay) {
    REQUIRE_ISOLATION();
    // Whatever direction the IP column holds, the lists sort the other way.
    for (int dir : {rb::Listbox::SortAscending, rb::Listbox::SortDescending}) {
        browse().ColumnSortDirection(2, dir);
        browse().PressHeader(2);
        const std::vector<std::string> descending = {kA.ip, kD.ip, kC.ip, kB.ip};
        const std::vector<std::string> ascending = {kB.ip, kC.ip, kD.ip, kA.ip};
        const auto& expected = dir == rb::Listbox::SortAscending ? descending : ascending;
        EXPECT_EQ(column(browse(), 2), expected) << "direction " << dir;
        EXPECT_EQ(column(setup(), 2), expected) << "direction " << dir;
        EXPECT_EQ(browse().SortedColumn(), 13);
        EXPECT_EQ(setup().SortedColumn(), 13);
        // The destination list is never sorted.
        EXPECT_EQ(column(nas(), 2), (std::vector<std::string>{kA.ip, kB.ip, kC.ip, kD.ip}));
    }
}

TEST_F(DeviceList, NoHeadingSortsBothListsByArrivalInTheNoDirection) {
    REQUIRE_ISOLATION();
    browse().PressHeader(1);  // by host name: this list alone
    browse().ColumnSortDirection(0, rb::Listbox::SortDescending);
    browse().PressHeader(0);
    EXPECT_EQ(column(browse(), 1), (std::vector<std::string>{"nas-d", "nas-c", "nas-b", "nas-a"}));
    EXPECT_EQ(column(setup(), 1), (std::vector<std::string>{"nas-d", "nas-c", "nas-b", "nas-a"}));
    EXPECT_EQ(browse().SortedColumn(), 14);

    browse().ColumnSortDirection(0, rb::Listbox::SortAscending);
    browse().PressHeader(0);
    EXPECT_EQ(column(browse(), 1), (std::vector<std::string>{"nas-a", "nas-b", "nas-c", "nas-d"}));
    EXPECT_EQ(column(setup(), 1), (std::vector<std::string>{"nas-a", "nas-b", "nas-c", "nas-d"}));
}

TEST_F(DeviceList, OtherHeadingsSortTheDeviceListAlone) {
    REQUIRE_ISOLATION();
    browse().ListIndex(rowOf(browse(), kC.mac));
    browse().PressHeader(9);  // model name
    EXPECT_EQ(column(browse(), 9), (std::vector<std::string>{"QRX58341", "QRX9172", "QRX9172", "QRX9172"}));
    EXPECT_EQ(column(setup(), 1), (std::vector<std::string>{"nas-a", "nas-b", "nas-c", "nas-d"}));
    // The highlighted device stays highlighted after the sort.
    EXPECT_EQ(browse().Cell(browse().ListIndex(), 3), kC.mac);
}

TEST_F(DeviceList, TheHighlightedRowFollowsItsDeviceThroughASort) {
    REQUIRE_ISOLATION();
    browse().ListIndex(rowOf(browse(), kB.mac));
    browse().PressHeader(2);
    EXPECT_EQ(browse().Cell(browse().ListIndex(), 3), kB.mac);
    // A later device is placed by the sort in force.
    addDevice({"nas-e", "10.0.0.1", "00-14-FD-00-00-0E", "QRX9172"});
    EXPECT_EQ(browse().Cell(browse().ListCount() - 1, 2), "10.0.0.1");
}

TEST_F(DeviceList, ACellClickSelectsTheSameDeviceInTheOtherListsOnly) {
    REQUIRE_ISOLATION();
    browse().PressHeader(1);  // the lists no longer stand in one order
    browse().PressHeader(1);  // host names descending: d, c, b, a
    const int row = rowOf(browse(), kC.mac);
    ASSERT_EQ(row, 1);
    nas().CellBold(0, 0, true);  // an earlier mark stays as it is

    rbtest::clickCell(browse(), row, 4);

    EXPECT_EQ(setup().Cell(setup().ListIndex(), 3), kC.mac);
    EXPECT_EQ(nas().Cell(nas().ListIndex(), 3), kC.mac);
    EXPECT_EQ(browse().Cell(browse().ListIndex(), 3), kC.mac);
    EXPECT_TRUE(App().home().Default_MAC.empty());
    EXPECT_TRUE(nas().CellBold(0, 0));
    EXPECT_FALSE(nas().CellBold(rowOf(nas(), kC.mac), 0));
}

TEST_F(DeviceList, NextTakesTheHighlightedDeviceAfterAReSort) {
    REQUIRE_ISOLATION();
    browse().PressHeader(1);
    browse().PressHeader(1);  // d, c, b, a: row 0 of the other lists is a
    browse().ListIndex(0);
    ASSERT_EQ(browse().Cell(0, 3), kD.mac);

    Browse_Window().BevelButton1.Push();

    // The device set up and the default device are both d.
    EXPECT_EQ(setup().Cell(setup().ListIndex(), 3), kD.mac);
    EXPECT_EQ(App().home().Default_MAC, kD.mac);
    EXPECT_EQ(App().home().Default_IP, kD.ip);
    EXPECT_EQ(App().home().Default_Host_Name, kD.host);
    EXPECT_EQ(App().home().Default_Model_Name, kD.model);
    auto& dest = QuickBackup2();
    EXPECT_EQ(dest.Current_selection_MAC(), kD.mac);
    EXPECT_EQ(dest.Current_selection_IP(), kD.ip);
    EXPECT_TRUE(dest.ok_btn.Enabled());
    EXPECT_EQ(dest.Last_selection, rowOf(nas(), kD.mac));
    EXPECT_TRUE(rowBold(nas(), rowOf(nas(), kD.mac)));
    // The wizard took the device and led on to the dispatch window.
    EXPECT_EQ(app->CurrentWindow, &Dispatch_Window());
    EXPECT_EQ(main_setup().current_phase, 1);
}

TEST_F(DeviceList, ChoosingAnotherDeviceMovesTheBoldMark) {
    REQUIRE_ISOLATION();
    auto& w = Browse_Window();
    w.select_cell(rowOf(browse(), kA.mac));
    w.select_cell(rowOf(browse(), kB.mac));
    EXPECT_TRUE(rowPlain(nas(), rowOf(nas(), kA.mac)));
    EXPECT_TRUE(rowBold(nas(), rowOf(nas(), kB.mac)));
    w.select_cell(rowOf(browse(), kB.mac));
    EXPECT_TRUE(rowBold(nas(), rowOf(nas(), kB.mac)));
    EXPECT_EQ(App().home().Default_MAC, kB.mac);
}

TEST_F(DeviceList, AChoiceMissingFromTheDestinationListStillBecomesTheDefault) {
    REQUIRE_ISOLATION();
    // A destination window created anew starts with an empty list, and an
    // old mark can name a row that is gone.
    QuickBackup2().Last_selection = 7;
    QuickBackup2().Close();
    ASSERT_EQ(nas().ListCount(), 0);
    QuickBackup2().Last_selection = 3;
    Browse_Window().select_cell(rowOf(browse(), kC.mac));
    EXPECT_EQ(App().home().Default_MAC, kC.mac);
    EXPECT_EQ(QuickBackup2().Current_selection_HostName(), kC.host);
    EXPECT_EQ(QuickBackup2().Last_selection, -1);
}

TEST_F(DeviceList, ClicksAndChoicesMakeNoDestinationWindowAndOneOpenedLaterShowsThem) {
    REQUIRE_ISOLATION();
    ASSERT_EQ(QuickBackup2_if_open(), nullptr);
    rbtest::clickCell(browse(), rowOf(browse(), kB.mac), 1);
    Browse_Window().select_cell(rowOf(browse(), kC.mac));
    EXPECT_EQ(QuickBackup2_if_open(), nullptr);
    EXPECT_EQ(App().home().Default_MAC, kC.mac);
    // The window made now shows every device of the scan, the device the
    // click selected and the choice in bold.
    ASSERT_EQ(column(nas(), 3), (std::vector<std::string>{kA.mac, kB.mac, kC.mac, kD.mac}));
    EXPECT_EQ(nas().Cell(nas().ListIndex(), 3), kB.mac);
    EXPECT_TRUE(rowBold(nas(), rowOf(nas(), kC.mac)));
    EXPECT_EQ(QuickBackup2().Last_selection, rowOf(nas(), kC.mac));
    EXPECT_EQ(QuickBackup2().Current_selection_MAC(), kC.mac);
    EXPECT_TRUE(QuickBackup2().ok_btn.Enabled());
}

TEST_F(DeviceList, ADestinationWindowMadeAfterItsCancelShowsOnlyTheDevicesFoundSinceUntilTheNextScan) {
    REQUIRE_ISOLATION();
    rbtest::clickCell(browse(), rowOf(browse(), kB.mac), 1);
    Browse_Window().select_cell(rowOf(browse(), kB.mac));
    ASSERT_EQ(nas().ListCount(), 4);
    QuickBackup2().cancel_btn.Push();
    ASSERT_EQ(QuickBackup2_if_open(), nullptr);
    const Nas e{"nas-e", "10.0.0.1", "00-14-FD-00-00-0E", "QRX9172"};
    addDevice(e);
    EXPECT_EQ(QuickBackup2_if_open(), nullptr);
    // Its own start: the device found after the close, numbered 1; nothing
    // selected, no choice, OK disabled.
    ASSERT_EQ(nas().ListCount(), 1);
    EXPECT_EQ(nas().Cell(0, 0), "1");
    EXPECT_EQ(nas().Cell(0, 3), e.mac);
    EXPECT_EQ(nas().ListIndex(), -1);
    EXPECT_EQ(QuickBackup2().Current_selection_MAC(), "");
    EXPECT_FALSE(QuickBackup2().ok_btn.Enabled());
    // The device list window and the setup list keep every device.
    EXPECT_EQ(browse().ListCount(), 5);
    EXPECT_EQ(setup().ListCount(), 5);
    // A new scan fills it with every device found.
    app->devices().StartDiscovery();
    for (const Nas& d : {kA, kB}) addDevice(d);
    EXPECT_EQ(column(nas(), 3), (std::vector<std::string>{kA.mac, kB.mac}));
}

TEST_F(DeviceList, NextOnAnEmptyListDoesNothing) {
    REQUIRE_ISOLATION();
    Browse_Window().BevelButton2.Push();  // Rescan empties the lists
    ASSERT_EQ(browse().ListCount(), 0);
    Browse_Window().BevelButton1.Push();
    browse().userDoubleClicked();
    EXPECT_TRUE(App().home().Default_MAC.empty());
    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
    EXPECT_EQ(main_setup().current_phase, 0);
}

TEST_F(DeviceList, ADeviceWithoutDisksIsRefusedButBecomesTheDefault) {
    REQUIRE_ISOLATION();
    addDevice({"nas-x", "192.168.1.77", "00-14-FD-00-00-77", "QRX9172", "No"});
    browse().ListIndex(rowOf(browse(), "00-14-FD-00-00-77"));
    browse().userDoubleClicked();
    EXPECT_TRUE(dialogs.saw("Please install HDD first"));
    EXPECT_EQ(App().home().Default_MAC, "00-14-FD-00-00-77");
    EXPECT_EQ(app->CurrentWindow, &Browse_Window());
    EXPECT_EQ(browse().ListCount(), 5);
}

TEST_F(ShellTest, DeviceListPictureShowsTheBrandBackdropAndTheList) {
    REQUIRE_ISOLATION();
    withPictures();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    auto& w = Browse_Window();
    ASSERT_EQ(w.Backdrop(), QRX_bgmain());
    QImage img = rbtest::grab(w, "browse_window");
    ASSERT_EQ(img.width(), 597);
    ASSERT_EQ(img.height(), 443);
    auto rgbAt = [&](int x, int y) { return img.pixelColor(x, y).rgb() & 0xFFFFFF; };
    // The brand's band on top, the light body below it.
    EXPECT_EQ(rgbAt(200, 20), 0x1F4E79u);
    EXPECT_EQ(rgbAt(200, 80), 0xF4F7FAu);
    EXPECT_EQ(rgbAt(10, 300), 0xF4F7FAu);
    // The list covers the backdrop from (20, 100) to (575, 358).
    EXPECT_NE(rgbAt(300, 250), 0xF4F7FAu);
    EXPECT_NE(rgbAt(30, 105), 0xF4F7FAu);
    // The buttons cover it too.
    int differing = 0;
    for (int x = 401; x < 461; ++x)
        for (int y = 403; y < 423; ++y) differing += rgbAt(x, y) != 0xF4F7FAu;
    EXPECT_GT(differing, 60);
}

TEST_F(DeviceList, ADeviceThatReportedNoMacIsFoundByItsAddress) {
    REQUIRE_ISOLATION();
    addDevice({"zz-first", "192.168.9.9", "", "QRX9172"});
    addDevice({"aa-second", "192.168.9.1", "", "QRX9172"});
    browse().PressHeader(1);  // host names ascending: aa-second first
    ASSERT_EQ(browse().Cell(0, 1), "aa-second");
    rbtest::clickCell(browse(), 0, 1);
    EXPECT_EQ(setup().Cell(setup().ListIndex(), 2), "192.168.9.1");
    EXPECT_EQ(nas().Cell(nas().ListIndex(), 2), "192.168.9.1");
    Browse_Window().select_cell(0);
    EXPECT_EQ(App().home().Default_IP, "192.168.9.1");
    EXPECT_TRUE(rowBold(nas(), nas().ListIndex()));
}
