// The application's device list on its own: a model that keeps the devices
// and the choice and tells any number of observers; the selection a group of
// lists shares; the default device following its device; and the views
// that pull its devices into the lists (each list's own numbering, the
// order of arrival, the borders, the first row selected, a destination list
// started anew in the middle of a scan, the selection and the choice of a
// device whatever order a list stands in, a sort that stays in its list).
#include "model/app_state.h"
#include "model/device_list.h"
#include "model/device_list_view.h"
#include "model/device_selection.h"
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

// What an observer heard, in order, each event named with its observer.
struct Heard : DeviceListObserver, DeviceSelectionObserver {
    std::string name;
    std::vector<std::string>* log;
    Heard(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void DevicesCleared() override { log->push_back(name + " cleared"); }
    void DeviceAdded(int d) override { log->push_back(name + " added " + std::to_string(d)); }
    void DeviceChosen(int d) override { log->push_back(name + " chosen " + std::to_string(d)); }
    void ScanProgressChanged() override { log->push_back(name + " progress"); }
    void SelectionChanged(int d) override { log->push_back(name + " selects " + std::to_string(d)); }
};

class DeviceModelAlone : public ::testing::Test {
protected:
    void SetUp() override {
        for (Heard* h : {&setup, &browse, &dest}) model.Watch(*h);
    }
    std::vector<std::string> log;
    Heard setup{"setup", &log}, browse{"browse", &log}, dest{"dest", &log};
    DeviceListModel model;
};

}  // namespace

TEST_F(DeviceModelAlone, DevicesAreKeptWithTheirOrderOfArrivalAndEveryObserverHearsOfThem) {
    EXPECT_EQ(model.Add(device("nas-a", "10.0.0.1", "00-14-FD-AB-CD-EF")), 0);
    // Any number of observers: a fourth joins, once however often it asks.
    Heard late{"late", &log};
    model.Watch(late);
    model.Watch(late);
    EXPECT_EQ(model.Add(device("nas-b", "10.0.0.2", "00-14-FD-00-00-0B")), 1);
    ASSERT_EQ(model.devices().size(), 2u);
    EXPECT_EQ(model.devices()[0].Arrival, 100);
    EXPECT_EQ(model.devices()[1].Arrival, 101);
    EXPECT_EQ(model.device(1)->HostName, "nas-b");
    EXPECT_EQ(model.device(2), nullptr);
    EXPECT_EQ(model.device(-1), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"setup added 0", "browse added 0", "dest added 0", "setup added 1",
                                             "browse added 1", "dest added 1", "late added 1"}));
    // A MAC is listed whatever its letter case; Find takes it as it stands.
    EXPECT_TRUE(model.Listed("00-14-fd-ab-cd-ef"));
    EXPECT_FALSE(model.Listed("00-14-FD-AB-CD-EE"));
    ASSERT_NE(model.Find("00-14-FD-AB-CD-EF"), nullptr);
    EXPECT_EQ(model.Find("00-14-FD-AB-CD-EF")->IP, "10.0.0.1");
    EXPECT_EQ(model.Find("00-14-fd-ab-cd-ef"), nullptr);
    // An observer that left hears nothing more; leaving twice is harmless.
    model.Unwatch(late);
    model.Unwatch(late);
    log.clear();
    model.Add(device("aa", "10.0.0.3", "00-00-00-00-00-03"));
    EXPECT_EQ(log, (std::vector<std::string>{"setup added 2", "browse added 2", "dest added 2"}));
}

TEST_F(DeviceModelAlone, AnObserverThatLeavesWhileAnotherIsToldHearsNothingMore) {
    struct Leaver : DeviceListObserver {
        DeviceListModel* model;
        DeviceListObserver* other;
        void DeviceAdded(int) override { model->Unwatch(*other); }
    } leaver;
    DeviceListModel m;
    Heard after{"after", &log};
    leaver.model = &m;
    leaver.other = &after;
    m.Watch(leaver);
    m.Watch(after);
    m.Add(device("a", "10.0.0.1", "00-00-00-00-00-01"));
    EXPECT_TRUE(log.empty());
}

TEST_F(DeviceModelAlone, ANewScanForgetsTheDevicesButNotTheChoice) {
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Choose(0);
    model.Progress(70);
    model.ProgressVisible(false);
    log.clear();
    model.StartDiscovery();
    EXPECT_TRUE(model.devices().empty());
    EXPECT_FALSE(model.Listed("00-00-00-00-00-0A"));
    EXPECT_EQ(model.ScanProgress(), 0);
    EXPECT_TRUE(model.ScanProgressShown());
    EXPECT_EQ(log, (std::vector<std::string>{"setup cleared", "browse cleared", "dest cleared", "setup progress",
                                             "browse progress", "dest progress"}));
    // The choice's texts stay; its device is gone with the scan.
    EXPECT_EQ(model.choice().MAC, "00-00-00-00-00-0A");
    EXPECT_TRUE(model.HasChoice());
    EXPECT_EQ(model.ChosenDevice(), -1);
    // The first device of the new scan is the first again.
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    EXPECT_EQ(model.devices()[0].Arrival, 100);
}

TEST_F(DeviceModelAlone, AChoiceIsKeptOnceUntilItIsForgotten) {
    model.Add(device("zz", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("mm", "10.0.0.3", ""));
    log.clear();
    model.Choose(1);
    EXPECT_EQ(model.choice().HostName, "mm");
    EXPECT_EQ(model.choice().IP, "10.0.0.3");
    EXPECT_EQ(model.choice().MAC, "");
    EXPECT_EQ(model.choice().ModelName, "QRX9172");
    EXPECT_EQ(model.ChosenDevice(), 1);
    // An index that names no device chooses nothing.
    model.Choose(7);
    model.Choose(-1);
    EXPECT_EQ(model.choice().HostName, "mm");
    EXPECT_EQ(log, (std::vector<std::string>{"setup chosen 1", "browse chosen 1", "dest chosen 1"}));
    model.ForgetChoice();
    EXPECT_FALSE(model.HasChoice());
    EXPECT_EQ(model.choice().HostName, "");
    EXPECT_EQ(model.ChosenDevice(), -1);
}

// ------------------------------------------------------- the selection

TEST_F(DeviceModelAlone, ASelectionIsSharedByItsWatchersAndANewScanSelectsNone) {
    DeviceSelection selection(model);
    Heard one{"one", &log}, two{"two", &log};
    selection.Watch(one);
    selection.Watch(two);
    model.Add(device("a", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("b", "10.0.0.2", "00-00-00-00-00-02"));
    log.clear();
    selection.Select(1);
    EXPECT_EQ(selection.Selected(), 1);
    // A device it does not list selects none.
    selection.Select(5);
    EXPECT_EQ(selection.Selected(), -1);
    selection.Select(1);
    selection.Unwatch(two);
    model.StartDiscovery();
    EXPECT_EQ(selection.Selected(), -1);
    EXPECT_EQ(log, (std::vector<std::string>{"one selects 1", "two selects 1", "one selects -1", "two selects -1",
                                             "one selects 1", "two selects 1", "setup cleared", "browse cleared",
                                             "dest cleared", "one selects -1", "setup progress", "browse progress",
                                             "dest progress"}));
}

TEST_F(DeviceModelAlone, ASelectionStartedAnewListsOnlyTheDevicesFoundSinceUntilTheNextScan) {
    DeviceSelection selection(model);
    model.Add(device("a", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("b", "10.0.0.2", "00-00-00-00-00-02"));
    selection.Select(1);
    EXPECT_EQ(selection.Count(), 2);
    selection.StartAnew();
    EXPECT_EQ(selection.Count(), 0);
    EXPECT_EQ(selection.Selected(), -1);
    model.Add(device("c", "10.0.0.3", "00-00-00-00-00-03"));
    EXPECT_EQ(selection.Count(), 1);
    EXPECT_EQ(selection.First(), 2);
    EXPECT_EQ(selection.DeviceAt(0), 2);
    EXPECT_EQ(selection.DeviceAt(1), -1);
    EXPECT_EQ(selection.DeviceAt(-1), -1);
    EXPECT_EQ(selection.RowOf(2), 0);
    EXPECT_EQ(selection.RowOf(1), -1);
    // A device it lacks is not selected there.
    selection.Select(0);
    EXPECT_EQ(selection.Selected(), -1);
    selection.Select(2);
    EXPECT_EQ(selection.Selected(), 2);
    // A new scan lists from its first device.
    model.StartDiscovery();
    model.Add(device("d", "10.0.0.4", "00-00-00-00-00-04"));
    EXPECT_EQ(selection.First(), 0);
    EXPECT_EQ(selection.Count(), 1);
    EXPECT_EQ(selection.DeviceAt(0), 0);
}

// ---------------------------------------------------- the default device

TEST(DefaultDevice, FollowsItsDeviceByMacOrElseByHostAndModel) {
    struct Fields {
        std::string ip, mac, host, model;
    };
    auto found = [](const std::string& ip, const std::string& mac, const std::string& host, const std::string& m) {
        Device d;
        d.IP = ip;
        d.MAC = mac;
        d.HostName = host;
        d.ModelName = m;
        return d;
    };
    const Device nas1 = found("192.168.1.100", "00-14-FD-10-2A-3B", "NAS-1", "QRX9172");
    struct Case {
        const char* what;
        Fields before;
        Device reply;
        Fields after;
        bool matched;
    } cases[] = {
        {"same MAC: address, host and model follow", {"10.0.0.9", "00-14-FD-10-2A-3B", "old", "QRX58341"}, nas1,
         {"192.168.1.100", "00-14-FD-10-2A-3B", "NAS-1", "QRX9172"}, true},
        {"same MAC in another letter case", {"10.0.0.9", "00-14-fd-10-2a-3b", "old", "x"}, nas1,
         {"192.168.1.100", "00-14-fd-10-2a-3b", "NAS-1", "QRX9172"}, true},
        {"other MAC, same host and model: address and MAC follow", {"10.0.0.9", "00-14-FD-10-2A-FF", "nas-1", "qrx9172"},
         nas1, {"192.168.1.100", "00-14-FD-10-2A-3B", "nas-1", "qrx9172"}, true},
        {"other device: nothing changes", {"10.0.0.9", "00-14-FD-10-2A-FF", "NAS-2", "QRX9172"}, nas1,
         {"10.0.0.9", "00-14-FD-10-2A-FF", "NAS-2", "QRX9172"}, false},
        {"no default chosen: nothing changes", {}, nas1, {}, false},
        {"a device without MAC, host or model never matches an empty default", {}, found("10.1.1.1", "", "", ""), {},
         false},
    };
    for (const Case& c : cases) {
        AppHomeState home;
        home.Default_IP = c.before.ip;
        home.Default_MAC = c.before.mac;
        home.Default_Host_Name = c.before.host;
        home.Default_Model_Name = c.before.model;
        EXPECT_EQ(home.FollowDevice(c.reply), c.matched) << c.what;
        EXPECT_EQ(home.Default_IP, c.after.ip) << c.what;
        EXPECT_EQ(home.Default_MAC, c.after.mac) << c.what;
        EXPECT_EQ(home.Default_Host_Name, c.after.host) << c.what;
        EXPECT_EQ(home.Default_Model_Name, c.after.model) << c.what;
    }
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
        setupView->Show(model, shared);
        browseView->Show(model, shared);
        destView->Show(model, destination);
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
    // What the setup and device lists select; the destination list's own.
    DeviceSelection shared{model}, destination{model};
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
    destination.Select(1);
    model.Choose(1);
    // Its window closed: a list shown later starts empty, with nothing
    // selected and no choice.
    destView->Leave(true);
    EXPECT_EQ(destination.Selected(), -1);
    EXPECT_FALSE(model.HasChoice());
    model.Add(device("nas-c", "10.0.0.3", "00-00-00-00-00-0C"));
    destView->Show(model, destination);
    ASSERT_EQ(lists->dest.ListCount(), 1);
    EXPECT_EQ(row(lists->dest, 0), (std::vector<std::string>{"1", "nas-c", "10.0.0.3", "00-00-00-00-00-0C", "QRX9172"}));
    EXPECT_EQ(lists->dest.ListIndex(), -1);
    EXPECT_EQ(lists->setup.ListCount(), 3);
    // Its rows name their devices: a choice there is the device of the row;
    // a device it lacks is chosen with no row.
    chosen.clear();
    model.Choose(destView->DeviceAt(0));
    EXPECT_EQ(model.choice().HostName, "nas-c");
    model.Choose(0);
    EXPECT_EQ(chosen, (std::vector<int>{0, -1}));
    EXPECT_EQ(destView->DeviceAt(1), -1);
    // A list that leaves without starting anew leaves the next one the same
    // devices.
    destView->Leave();
    destView->Show(model, destination);
    EXPECT_EQ(lists->dest.ListCount(), 1);
}

TEST_F(DeviceViews, ADestinationListShownDuringAScanShowsItsDevicesTheSelectedOneAndTheChoice) {
    destView->Leave();
    lists->dest.DeleteAllRows();
    model.Add(device("nas-a", "10.0.0.1", "00-00-00-00-00-0A"));
    model.Add(device("nas-b", "10.0.0.2", "00-00-00-00-00-0B"));
    // Selected and chosen while no destination list is shown.
    destination.Select(1);
    model.Choose(0);
    chosen.clear();
    destView->Show(model, destination);
    EXPECT_EQ(column(lists->dest, 1), (std::vector<std::string>{"nas-a", "nas-b"}));
    EXPECT_EQ(column(lists->dest, 0), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(lists->dest.ListIndex(), 1);
    EXPECT_TRUE(lists->dest.Enabled());
    EXPECT_EQ(chosen, std::vector<int>{0});
}

TEST_F(DeviceViews, TheSharedSelectionFindsTheDeviceWhateverOrderEachListStandsIn) {
    model.Add(device("zz", "10.0.0.1", "00-00-00-00-00-01"));
    model.Add(device("aa", "10.0.0.2", "00-00-00-00-00-02"));
    model.Add(device("mm", "10.0.0.3", ""));  // a device that reported no MAC
    // The device list by host name, the setup list newest first, the
    // destination never sorted.
    setupView->SortBy(FullDeviceList::kIndexColumn, -1);
    EXPECT_EQ(column(lists->setup, 1), (std::vector<std::string>{"mm", "aa", "zz"}));
    lists->browse.SortedColumn(1);
    lists->browse.ColumnSortDirection(1, 1);
    lists->browse.Sort();
    ASSERT_EQ(column(lists->browse, 1), (std::vector<std::string>{"aa", "mm", "zz"}));
    for (int r = 0; r < 3; ++r) {
        const int d = browseView->DeviceAt(r);
        shared.Select(d);
        EXPECT_EQ(lists->setup.Cell(lists->setup.ListIndex(), 1), lists->browse.Cell(r, 1));
        EXPECT_EQ(lists->browse.ListIndex(), r);
        // The destination list keeps its own selection.
        EXPECT_EQ(lists->dest.ListIndex(), -1);
    }
    destination.Select(browseView->DeviceAt(0));
    EXPECT_EQ(lists->dest.Cell(lists->dest.ListIndex(), 1), "aa");
    EXPECT_EQ(lists->browse.Cell(lists->browse.ListIndex(), 1), "zz");
    model.Choose(browseView->DeviceAt(1));
    EXPECT_EQ(model.choice().HostName, "mm");
    EXPECT_EQ(chosen, std::vector<int>{2});
    // A row that shows no device chooses nothing.
    EXPECT_EQ(browseView->DeviceAt(7), -1);
    model.Choose(browseView->DeviceAt(7));
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(DeviceViews, AListSortsByTheNumericIpKeyAndItsSortStaysInIt) {
    auto byKey = [](const std::string& host, const std::string& key) {
        Device d = device(host, "", "00-00-00-00-00-" + host);
        d.IPValue = key;
        return d;
    };
    model.Add(byKey("10", "-1062731420"));  // 192.168.1.100
    model.Add(byKey("02", "167772165"));    // 10.0.0.5
    model.Add(byKey("09", "9"));            // 0.0.0.9
    model.Add(byKey("xx", ""));             // no address: first
    setupView->SortBy(FullDeviceList::kIPValueColumn, 1);
    EXPECT_EQ(column(lists->setup, 1), (std::vector<std::string>{"xx", "09", "02", "10"}));
    EXPECT_EQ(lists->setup.SortedColumn(), FullDeviceList::kIPValueColumn);
    // The other lists are not ordered by it.
    EXPECT_EQ(column(lists->browse, 1), (std::vector<std::string>{"10", "02", "09", "xx"}));
    EXPECT_EQ(column(lists->dest, 1), (std::vector<std::string>{"10", "02", "09", "xx"}));
    // By arrival again.
    setupView->SortBy(FullDeviceList::kIndexColumn, 1);
    EXPECT_EQ(column(lists->setup, 1), (std::vector<std::string>{"10", "02", "09", "xx"}));
}
