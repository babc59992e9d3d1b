// The application's device list on its own: a model that keeps the devices,
// the destination list and the choice, and tells its views, and the views
// that pull its devices into the lists (each list's own numbering, the
// order of arrival, the borders, the first row selected, a destination list
// started anew in the middle of a scan, the highlight and the choice of a
// device whatever order a list stands in).
#include "model/device_list.h"
#include "model/device_list_view.h"
#include "rbframework/controls.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <memory>
#include <string>
#include <vector>

namespace {

Device device(const std::string& host, const std::string& ip, const std::string& mac) {
    Device d;
    d.HostName = host;
    d.IP = ip;
    d.MAC = mac;
    d.Gateway = "192.168.1.1";
    d.Netmask = "255.255.255.0";
    d.BroadcastAddress = "192.168.1.255";
    d.DNS = "8.8.8.8,";
    d.LANPort = "LAN1";
    d.ModelName = "QRX9172";
    d.FirmwareVersion = "1.0.7";
    d.Mode = "DHCP";
    d.HDInstalled = "Installed";
    d.IPValue = "ipkey-" + host;
    return d;
}

// What a view heard, in order, each event named with its view.
struct Heard : DeviceListObserver {
    std::string name;
    std::vector<std::string>* log;
    Heard(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void DevicesCleared() override { log->push_back(name + " cleared"); }
    void DeviceAdded(int d) override { log->push_back(name + " added " + std::to_string(d)); }
    void DeviceHighlighted(int d) override { log->push_back(name + " highlight " + std::to_string(d)); }
    void DeviceChosen(int d) override { log->push_back(name + " chosen " + std::to_string(d)); }
    void SetupOrderChanged(int c, int dir) override {
        log->push_back(name + " order " + std::to_string(c) + " " + std::to_string(dir));
    }
    void ScanProgressChanged() override { log->push_back(name + " progress"); }
};

class DeviceModelAlone : public ::testing::Test {
protected:
    void SetUp() override {
        model.Watch(DeviceView::Setup, setup);
        model.Watch(DeviceView::Browse, browse);
        model.Watch(DeviceView::Destination, dest);
    }
    std::vector<std::string> log;
    Heard setup{"setup", &log}, browse{"browse", &log}, dest{"dest", &log};
    DeviceListModel model;
};

}  // namespace

TEST_F(DeviceModelAlone, DevicesAreKeptWithTheirOrderOfArrivalAndEveryViewHearsOfThem) {
    EXPECT_EQ(model.Add(device("nas-a", "10.0.0.1", "00-14-FD-AB-CD-EF")), 0);
    EXPECT_EQ(model.Add(device("nas-b", "10.0.0.2", "00-14-FD-00-00-0B")), 1);
    ASSERT_EQ(model.devices().size(), 2u);
    EXPECT_EQ(model.devices()[0].Arrival, 100);
    EXPECT_EQ(model.devices()[1].Arrival, 101);
    EXPECT_EQ(model.device(1)->HostName, "nas-b");
    EXPECT_EQ(model.device(2), nullptr);
    EXPECT_EQ(model.device(-1), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"setup added 0", "browse added 0", "dest added 0", "setup added 1",
                                             "browse added 1", "dest added 1"}));
    // A MAC is listed whatever its letter case; Find takes it as it stands.
    EXPECT_TRUE(model.Listed("00-14-fd-ab-cd-ef"));
    EXPECT_FALSE(model.Listed("00-14-FD-AB-CD-EE"));
    ASSERT_NE(model.Find("00-14-FD-AB-CD-EF"), nullptr);
    EXPECT_EQ(model.Find("00-14-FD-AB-CD-EF")->IP, "10.0.0.1");
}

TEST_F(DeviceModelAlone, ANewScanForgetsTheDevicesAndTheHighlightButNotTheChoice) {
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Highlight(DeviceView::Destination, 0);
    model.Choose(0);
    model.Progress(70);
    model.ProgressVisible(false);
    log.clear();
    model.StartDiscovery();
    EXPECT_TRUE(model.devices().empty());
    EXPECT_FALSE(model.Listed("00-00-00-00-00-0A"));
    EXPECT_EQ(model.DestinationCount(), 0);
    EXPECT_EQ(model.DestinationHighlight(), -1);
    EXPECT_EQ(model.ScanProgress(), 0);
    EXPECT_TRUE(model.ScanProgressShown());
    // The setup, device and destination lists emptied, in that order.
    EXPECT_EQ(log, (std::vector<std::string>{"setup cleared", "browse cleared", "dest cleared", "browse progress"}));
    EXPECT_EQ(model.choice().MAC, "00-00-00-00-00-0A");
    // The first device of the new scan is the first again.
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    EXPECT_EQ(model.devices()[0].Arrival, 100);
}

TEST_F(DeviceModelAlone, TheDestinationListHoldsTheDevicesAddedSinceItWasLastStarted) {
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    model.Choose(1);
    EXPECT_EQ(model.DestinationCount(), 2);
    // A new destination window: an empty list and no choice.
    model.ResetDestination();
    EXPECT_EQ(model.DestinationCount(), 0);
    EXPECT_EQ(model.choice().HostName, "");
    model.Add(device("nas-c", "10.0.0.3", "00-00-00-00-00-0C"));
    EXPECT_EQ(model.DestinationCount(), 1);
    EXPECT_EQ(model.DestinationDevice(0), 2);
    EXPECT_EQ(model.DestinationDevice(1), -1);
    EXPECT_EQ(model.DestinationRow(2), 0);
    EXPECT_EQ(model.DestinationRow(0), -1);
    // A device it lacks is not highlighted there.
    log.clear();
    model.Highlight(DeviceView::Destination, 0);
    EXPECT_EQ(model.DestinationHighlight(), -1);
    model.Highlight(DeviceView::Destination, 2);
    EXPECT_EQ(model.DestinationHighlight(), 2);
    model.Highlight(DeviceView::Setup, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"dest highlight -1", "dest highlight 2", "setup highlight 0"}));
}

TEST_F(DeviceModelAlone, AChoiceIsKeptOnceAndToldToTheDestinationViewOnly) {
    model.Add(device("zz", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("mm", "10.0.0.3", ""));
    log.clear();
    model.Choose(1);
    EXPECT_EQ(model.choice().HostName, "mm");
    EXPECT_EQ(model.choice().IP, "10.0.0.3");
    EXPECT_EQ(model.choice().MAC, "");
    EXPECT_EQ(model.choice().ModelName, "QRX9172");
    // An index that names no device chooses nothing.
    model.Choose(7);
    model.Choose(-1);
    EXPECT_EQ(model.choice().HostName, "mm");
    model.OrderSetupList(FullDeviceList::kIndexColumn, -1);
    EXPECT_EQ(log, (std::vector<std::string>{"dest chosen 1", "setup order 14 -1"}));
    // A view that left hears nothing more; another view's leaving is harmless.
    model.Unwatch(DeviceView::Destination, setup);
    model.Unwatch(DeviceView::Destination, dest);
    EXPECT_FALSE(model.Watched(DeviceView::Destination));
    log.clear();
    model.Choose(0);
    model.Add(device("aa", "10.0.0.2", "00-00-00-00-00-02"));
    EXPECT_EQ(log, (std::vector<std::string>{"setup added 2", "browse added 2"}));
}

// ------------------------------------------------------------ the views

namespace {

class Lists : public rb::Window {
public:
    rb::Listbox setup{this}, browse{this}, dest{this};
    Lists() {
        FullDeviceList::SetUpColumns(setup);
        FullDeviceList::SetUpColumns(browse);
        dest.ColumnCount(5);
    }
};

std::vector<std::string> row(const rb::Listbox& l, int r) {
    std::vector<std::string> v;
    for (int c = 0; c < l.ColumnCount(); ++c) v.push_back(l.Cell(r, c));
    return v;
}

std::vector<std::string> column(const rb::Listbox& l, int c) {
    std::vector<std::string> v;
    for (int r = 0; r < l.ListCount(); ++r) v.push_back(l.Cell(r, c));
    return v;
}

class DeviceViews : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        lists = std::make_unique<Lists>();
        setupView = std::make_unique<FullDeviceList>(lists->setup, FullDeviceList::Kind::Setup);
        browseView = std::make_unique<FullDeviceList>(lists->browse, FullDeviceList::Kind::Browse);
        destView = std::make_unique<DestinationDeviceList>(lists->dest, [this](int r) { chosen.push_back(r); });
        setupView->Show(model);
        browseView->Show(model);
        destView->Show(model);
    }
    void TearDown() override {
        setupView->Leave();
        browseView->Leave();
        destView->Leave();
        setupView.reset();
        browseView.reset();
        destView.reset();
        lists.reset();
        rbtest::AppTest::TearDown();
    }
    DeviceListModel model;
    std::unique_ptr<Lists> lists;
    std::unique_ptr<FullDeviceList> setupView, browseView;
    std::unique_ptr<DestinationDeviceList> destView;
    std::vector<int> chosen;
};

}  // namespace

TEST_F(DeviceViews, EachListDrawsTheDevicesInItsOwnColumnsNumbersAndBorders) {
    model.Add(device("nas-a", "192.168.1.100", "00-14-FD-00-00-0A"));
    model.Add(device("nas-b", "10.0.0.5", "00-14-FD-00-00-0B"));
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
    // Of the full lists, only the device list window's is enabled.
    EXPECT_FALSE(lists->setup.Enabled());
    EXPECT_TRUE(lists->browse.Enabled());
    EXPECT_EQ(row(lists->dest, 1), (std::vector<std::string>{"2", "nas-b", "10.0.0.5", "00-14-FD-00-00-0B", "QRX9172"}));
    EXPECT_EQ(lists->dest.CellBorderRight(1, 4), 2);
    EXPECT_TRUE(lists->dest.Enabled());
    // A scan empties and disables them all.
    model.StartDiscovery();
    for (rb::Listbox* l : {&lists->setup, &lists->browse, &lists->dest}) {
        EXPECT_EQ(l->ListCount(), 0);
        EXPECT_FALSE(l->Enabled());
    }
}

TEST_F(DeviceViews, ADestinationListStartedAnewShowsOnlyTheDevicesAddedSinceWithItsOwnNumbers) {
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    // A new destination window: its list starts empty.
    destView->Leave();
    lists->dest.DeleteAllRows();
    destView->Show(model);
    model.Add(device("nas-c", "10.0.0.3", "00-00-00-00-00-0C"));
    ASSERT_EQ(lists->dest.ListCount(), 1);
    EXPECT_EQ(row(lists->dest, 0), (std::vector<std::string>{"1", "nas-c", "10.0.0.3", "00-00-00-00-00-0C", "QRX9172"}));
    EXPECT_EQ(lists->setup.ListCount(), 3);
    // Its rows name their devices: a choice there is the device of the row;
    // a device it lacks is chosen with no row.
    model.Choose(destView->DeviceAt(0));
    EXPECT_EQ(model.choice().HostName, "nas-c");
    model.Choose(0);
    EXPECT_EQ(chosen, (std::vector<int>{0, -1}));
    EXPECT_EQ(destView->DeviceAt(1), -1);
}

TEST_F(DeviceViews, TheHighlightAndTheChoiceFindTheDeviceWhateverOrderTheListsStandIn) {
    model.Add(device("zz", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("aa", "10.0.0.2", "00-00-00-00-00-02"));
    model.Add(device("mm", "10.0.0.3", ""));  // a device that reported no MAC
    // The device list by host name, the setup list newest first, the
    // destination never sorted.
    model.OrderSetupList(FullDeviceList::kIndexColumn, -1);
    EXPECT_EQ(column(lists->setup, 1), (std::vector<std::string>{"mm", "aa", "zz"}));
    lists->browse.SortedColumn(1);
    lists->browse.ColumnSortDirection(1, 1);
    lists->browse.Sort();
    ASSERT_EQ(column(lists->browse, 1), (std::vector<std::string>{"aa", "mm", "zz"}));
    for (int r = 0; r < 3; ++r) {
        const int d = browseView->DeviceAt(r);
        model.Highlight(DeviceView::Setup, d);
        model.Highlight(DeviceView::Destination, d);
        EXPECT_EQ(lists->setup.Cell(lists->setup.ListIndex(), 1), lists->browse.Cell(r, 1));
        EXPECT_EQ(lists->dest.Cell(lists->dest.ListIndex(), 1), lists->browse.Cell(r, 1));
        EXPECT_EQ(model.DestinationHighlight(), d);
    }
    model.Choose(browseView->DeviceAt(1));
    EXPECT_EQ(model.choice().HostName, "mm");
    EXPECT_EQ(chosen, std::vector<int>{2});
    // A row that shows no device chooses nothing.
    EXPECT_EQ(browseView->DeviceAt(7), -1);
    model.Choose(browseView->DeviceAt(7));
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(DeviceViews, TheSetupListTakesTheDeviceListsOrderByTheNumericIpKey) {
    auto byKey = [](const std::string& host, const std::string& key) {
        Device d = device(host, "", "00-00-00-00-00-" + host);
        d.IPValue = key;
        return d;
    };
    model.Add(byKey("10", "-1062731420"));  // 192.168.1.100
    model.Add(byKey("02", "167772165"));    // 10.0.0.5
    model.Add(byKey("09", "9"));            // 0.0.0.9
    model.Add(byKey("xx", ""));             // no address: first
    model.OrderSetupList(FullDeviceList::kIPValueColumn, 1);
    EXPECT_EQ(column(lists->setup, 1), (std::vector<std::string>{"xx", "09", "02", "10"}));
    EXPECT_EQ(lists->setup.SortedColumn(), FullDeviceList::kIPValueColumn);
    // The device list is not ordered by it.
    EXPECT_EQ(column(lists->browse, 1), (std::vector<std::string>{"10", "02", "09", "xx"}));
    // By arrival again.
    model.OrderSetupList(FullDeviceList::kIndexColumn, 1);
    EXPECT_EQ(column(lists->setup, 1), (std::vector<std::string>{"10", "02", "09", "xx"}));
}
