// The application's device list on its own: the devices it keeps, the rows
// it puts in the lists attached as its views (each list's own numbering,
// the order of arrival, the borders, the first row selected), a
// destination window made anew in the middle of a scan, the highlight and
// the choice of a device whatever order a list stands in.
#include "app/shared/device_list.h"
#include "app/shared/navigation.h"
#include "rbframework/controls.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// The lists of the three windows, and the device list window's bar.
class Lists : public rb::Window {
public:
    rb::Listbox setup{this}, browse{this}, dest{this};
    rb::ProgressBar bar{this};
    Lists() {
        setup.ColumnCount(15);
        browse.ColumnCount(15);
        dest.ColumnCount(5);
    }
};

// A destination window made by the navigation: it attaches its list as it
// opens, telling where the choice lands.
class Destination : public rb::Window {
public:
    rb::Listbox list{this};
    std::vector<int> chosen;
    explicit Destination(DeviceListModel& m) {
        list.ColumnCount(5);
        m.Attach(DeviceView::Destination, list, [this](int row) { chosen.push_back(row); });
    }
};

Device device(const std::string& host, const std::string& ip, const std::string& mac) {
    Device d;
    d.cells = {"", host, ip, mac, "192.168.1.1", "255.255.255.0", "192.168.1.255", "8.8.8.8,", "LAN1", "QRX9172",
               "1.0.7", "DHCP", "Installed", "ipkey-" + host, ""};
    return d;
}

std::vector<std::string> row(const rb::Listbox& l, int r) {
    std::vector<std::string> v;
    for (int c = 0; c < l.ColumnCount(); ++c) v.push_back(l.Cell(r, c));
    return v;
}

class DeviceModel : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        lists = std::make_unique<Lists>();
        nav.Register(Place::QuickDestination, {[this] { return makeDestination(); }, [this] { return made.get(); }});
        model.Attach(DeviceView::Setup, lists->setup);
        model.Attach(DeviceView::Browse, lists->browse);
        model.AttachProgress(lists->bar);
    }
    void TearDown() override {
        made.reset();
        lists.reset();
        rbtest::AppTest::TearDown();
    }
    rb::Window* makeDestination() {
        if (!made) made = std::make_unique<Destination>(model);
        ++destinationsMade;
        return made.get();
    }

    Navigation nav;
    DeviceListModel model{nav};
    std::unique_ptr<Lists> lists;
    std::unique_ptr<Destination> made;
    int destinationsMade = 0;
};

}  // namespace

TEST_F(DeviceModel, EachViewNumbersItsRowsAndTheModelCountsTheOrderOfArrival) {
    model.Add(device("nas-a", "192.168.1.100", "00-14-FD-00-00-0A"));
    model.Add(device("nas-b", "10.0.0.5", "00-14-FD-00-00-0B"));
    ASSERT_EQ(model.devices().size(), 2u);
    EXPECT_EQ(model.devices()[1].cells[14], "101");
    const std::vector<std::string> second = {"2",       "nas-b", "10.0.0.5", "00-14-FD-00-00-0B", "192.168.1.1",
                                             "255.255.255.0", "192.168.1.255", "8.8.8.8,", "LAN1", "QRX9172",
                                             "1.0.7",   "DHCP",  "Installed", "ipkey-nas-b", "101"};
    for (rb::Listbox* l : {&lists->setup, &lists->browse}) {
        ASSERT_EQ(l->ListCount(), 2);
        EXPECT_EQ(row(*l, 0)[0], "1");
        EXPECT_EQ(row(*l, 0)[14], "100");
        EXPECT_EQ(row(*l, 1), second);
        EXPECT_EQ(l->ListIndex(), 0) << "the first row stays selected";
        for (int c = 0; c < l->ColumnCount(); ++c) {
            EXPECT_EQ(l->CellBorderBottom(1, c), 2) << c;
            EXPECT_EQ(l->CellBorderRight(1, c), 2) << c;
        }
    }
    EXPECT_TRUE(lists->browse.Enabled());
    // The destination window did not exist: the first device made it.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(destinationsMade, 1);
    EXPECT_EQ(row(made->list, 1), (std::vector<std::string>{"2", "nas-b", "10.0.0.5", "00-14-FD-00-00-0B", "QRX9172"}));
    EXPECT_TRUE(made->list.Enabled());
}

TEST_F(DeviceModel, ADestinationWindowMadeAnewShowsOnlyTheDevicesAddedSinceWithItsOwnNumbers) {
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    // Closed: it leaves the device list.
    model.Detach(DeviceView::Destination, made->list);
    made.reset();
    model.Add(device("nas-c", "10.0.0.3", "00-00-00-00-00-0C"));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->list.ListCount(), 1);
    EXPECT_EQ(row(made->list, 0), (std::vector<std::string>{"1", "nas-c", "10.0.0.3", "00-00-00-00-00-0C", "QRX9172"}));
    EXPECT_EQ(lists->setup.ListCount(), 3);
    // Its rows name their devices: a choice there is the device of the row.
    model.Choose(model.DeviceAt(DeviceView::Destination, 0));
    EXPECT_EQ(model.choice().HostName, "nas-c");
    EXPECT_EQ(made->chosen, std::vector<int>{0});
}

TEST_F(DeviceModel, AListedMacIsKnownWhateverItsLetterCase) {
    model.Add(device("nas-a", "10.0.0.1", "00-14-FD-AB-CD-EF"));
    EXPECT_TRUE(model.Listed("00-14-fd-ab-cd-ef"));
    EXPECT_FALSE(model.Listed("00-14-FD-AB-CD-EE"));
    ASSERT_NE(model.Find("00-14-FD-AB-CD-EF"), nullptr);
    EXPECT_EQ(model.Find("00-14-FD-AB-CD-EF")->IP(), "10.0.0.1");
}

TEST_F(DeviceModel, ANewScanEmptiesEveryViewAndForgetsTheDevicesButNotTheChoice) {
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Choose(0);
    lists->bar.Value(70);
    lists->bar.Visible(false);
    model.StartDiscovery();
    EXPECT_TRUE(model.devices().empty());
    EXPECT_FALSE(model.Listed("00-00-00-00-00-0A"));
    for (rb::Listbox* l : {&lists->setup, &lists->browse, &made->list}) {
        EXPECT_EQ(l->ListCount(), 0);
        EXPECT_FALSE(l->Enabled());
    }
    EXPECT_EQ(lists->bar.Value(), 0);
    EXPECT_TRUE(lists->bar.Visible());
    // The destination window keeps its choice until it is made anew.
    EXPECT_EQ(model.choice().MAC, "00-00-00-00-00-0A");
    // The first device of the new scan is the first again.
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    EXPECT_EQ(lists->setup.Cell(0, 0), "1");
    EXPECT_EQ(lists->setup.Cell(0, 14), "100");
}

TEST_F(DeviceModel, TheHighlightAndTheChoiceFindTheDeviceWhateverOrderTheListsStandIn) {
    model.Add(device("zz", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("aa", "10.0.0.2", "00-00-00-00-00-02"));
    model.Add(device("mm", "10.0.0.3", ""));  // a device that reported no MAC
    // The device list by host name, the setup list newest first, the
    // destination never sorted.
    model.OrderSetupView(DeviceListModel::kIndexColumn, -1);
    lists->browse.SortedColumn(1);
    lists->browse.ColumnSortDirection(1, 1);
    lists->browse.Sort();
    ASSERT_EQ(lists->browse.Cell(0, 1), "aa");
    ASSERT_EQ(lists->browse.Cell(1, 1), "mm");
    for (int r = 0; r < 3; ++r) {
        const int d = model.DeviceAt(DeviceView::Browse, r);
        model.Highlight(DeviceView::Setup, d);
        model.Highlight(DeviceView::Destination, d);
        EXPECT_EQ(lists->setup.Cell(lists->setup.ListIndex(), 1), lists->browse.Cell(r, 1));
        EXPECT_EQ(made->list.Cell(made->list.ListIndex(), 1), lists->browse.Cell(r, 1));
    }
    model.Choose(model.DeviceAt(DeviceView::Browse, 1));
    EXPECT_EQ(model.choice().HostName, "mm");
    EXPECT_EQ(model.choice().IP, "10.0.0.3");
    EXPECT_EQ(model.choice().ModelName, "QRX9172");
    EXPECT_EQ(made->chosen, std::vector<int>{2});
    // A row that shows no device chooses nothing.
    model.Choose(model.DeviceAt(DeviceView::Browse, 7));
    EXPECT_EQ(made->chosen.size(), 1u);
}

TEST_F(DeviceModel, TheSetupListTakesTheDeviceListsOrderByTheNumericIpKey) {
    auto byKey = [](const std::string& host, const std::string& key) {
        Device d = device(host, "", "00-00-00-00-00-" + host);
        d.cells[DeviceListModel::kIPValueColumn] = key;
        return d;
    };
    model.Add(byKey("10", "-1062731420"));  // 192.168.1.100
    model.Add(byKey("02", "167772165"));    // 10.0.0.5
    model.Add(byKey("09", "9"));            // 0.0.0.9
    model.Add(byKey("xx", ""));             // no address: first
    model.OrderSetupView(DeviceListModel::kIPValueColumn, 1);
    std::vector<std::string> hosts;
    for (int r = 0; r < lists->setup.ListCount(); ++r) hosts.push_back(lists->setup.Cell(r, 1));
    EXPECT_EQ(hosts, (std::vector<std::string>{"xx", "09", "02", "10"}));
    EXPECT_EQ(lists->setup.SortedColumn(), DeviceListModel::kIPValueColumn);
    // By arrival again.
    model.OrderSetupView(DeviceListModel::kIndexColumn, 1);
    hosts.clear();
    for (int r = 0; r < lists->setup.ListCount(); ++r) hosts.push_back(lists->setup.Cell(r, 1));
    EXPECT_EQ(hosts, (std::vector<std::string>{"10", "02", "09", "xx"}));
}
