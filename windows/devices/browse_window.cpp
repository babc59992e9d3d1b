#include "windows/devices/browse_window.h"

#include "model/api.h"
#include "model/pictures.h"
#include "rbframework/date.h"
#include "rbframework/textcase.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

RB_DEFINE_WINDOW(win, Browse_Window)

namespace {

constexpr int kIPValueColumn = FullDeviceList::kIPValueColumn;
constexpr int kIndexColumn = FullDeviceList::kIndexColumn;

} // namespace

namespace win {

// The list shows the devices of the application's device list, and the bar
// the progress of its scan.
class Browse_Window::Devices : public FullDeviceList {
public:
    Devices(Browse_Window& w) : FullDeviceList(w.ListBox1, Kind::Browse), w_(w) {}
    void ScanProgressChanged() override {
        if (!model_) return;
        w_.PgBar.Value(model_->ScanProgress());
        w_.PgBar.Visible(model_->ScanProgressShown());
    }

private:
    Browse_Window& w_;
};

Browse_Window::Browse_Window() : devices_(std::make_unique<Devices>(*this)) {}

Browse_Window::~Browse_Window() {
    if (AppIfAny()) devices_->Leave();
}

void Browse_Window::Layout() {
    Backdrop(bgmain());
    Width(597);
    Height(443);
    Title("Pellora");
    BackColor(0xFFFFFF);
    // A fixed size: the user cannot resize the window.
    MinWidth(64);
    MinHeight(64);
    MaxWidth(32000);
    MaxHeight(32000);
    Resizeable(false);
    MaximizeButton(false);
    Show();
}

void Browse_Window::CreateControls() { _CreateControls0(); }

void Browse_Window::_CreateControls0() {
    auto button = [](rb::BevelButton& b, int left, int top, const std::string& caption) {
        b.SetBounds(left, top, 60, 20);
        b.Caption(caption);
        b.Bold(true);
        b.TextSize(12);
        b.Bevel(0);
        b.ButtonType(0);
        b.CaptionAlign(3);
        b.CaptionPlacement(1);
        b.TextColor(0x000000);
        b.AcceptFocus(false);
    };

    button(BevelButton1, 401, 403, "NEXT");

    PgBar.SetBounds(20, 370, 555, 20);
    PgBar.Maximum(100);
    PgBar.Value(0);

    ListBox1.SetBounds(20, 100, 555, 258);
    ListBox1.HasHeading(false);
    ListBox1.ColumnCount(1);
    ListBox1.ColumnsResizable(false);
    ListBox1.GridLinesHorizontal(0);
    ListBox1.GridLinesVertical(0);
    ListBox1.DefaultRowHeight(-1);
    ListBox1.ScrollBarHorizontal(true);
    ListBox1.ScrollBarVertical(true);
    ListBox1.SelectionType(0);
    ListBox1.UseFocusRing(true);

    button(BevelButton2, 303, 403, "Rescan");
    button(BevelButton3, 500, 402, "EXIT");

    VersionText.SetBounds(477, 68, 100, 20);
    VersionText.Text("version");
    VersionText.Multiline(false);
    VersionText.TextAlign(2);
    VersionText.Underline(true);
    VersionText.Bold(false);
    VersionText.TextColor(0x000000);
    VersionText.TextSize(10);

    // Handlers last, so the settings above run none of them.
    BevelButton1.Action = [this] { BevelButton1_Action(); };
    ListBox1.CellClick = [this](int row, int col, int x, int y) { return ListBox1_CellClick(row, col, x, y); };
    ListBox1.DoubleClick = [this] { ListBox1_DoubleClick(); };
    ListBox1.SortColumn = [this](int col) { return ListBox1_SortColumn(col); };
    ListBox1.CompareRows = [this](int r1, int r2, int col, int& result) {
        return FullDeviceList::CompareIPRows(ListBox1, r1, r2, col, result);
    };
    BevelButton2.Action = [this] { BevelButton2_Action(); };
    BevelButton3.Action = [this] { BevelButton3_Action(); };
}

void Browse_Window::Event_Open() {
    Left(300);
    Top(200);

    // The list and the bar show the devices and the scans while the window exists.
    devices_->Show(App().devices());

    App().CurrentWindow = this;

    App().navigation().hide(Place::Setup);
    App().navigation().hide(Place::QuickDestination);

    FullDeviceList::SetUpColumns(ListBox1);

    VersionText.Text("Version: " + App().ShortVersion());
    VersionText.HelpTag("Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());
}

bool Browse_Window::Event_CancelClose(bool) { return App().call_cancel_close(this); }

void Browse_Window::Event_Close() {
    devices_->Leave();
    App().Quit(0);
}

void Browse_Window::BevelButton1_Action() {
    if (ListBox1.ListCount() == 0) return;
    const int r = ListBox1.ListIndex();
    if (r < 0 || r >= ListBox1.ListCount()) return;
    select_cell(r);
    // The wizard sets up the device of its selected row: make that the
    // device highlighted here, whatever order the lists stand in.
    App().devices().Highlight(DeviceView::Setup, devices_->DeviceAt(r));
    App().navigation().Ask(request::SetUpSelectedDevice{});
}

void Browse_Window::ListBox1_DoubleClick() { BevelButton1_Action(); }

bool Browse_Window::ListBox1_CellClick(int row, int, int, int) {
    if (row < 0 || row >= ListBox1.ListCount()) return false;
    const int device = devices_->DeviceAt(row);
    // The destination list is the backup side's list of the devices: its
    // window is made when it is not there.
    App().navigation().open(Place::QuickDestination);
    DeviceListModel& devices = App().devices();
    devices.Highlight(DeviceView::Setup, device);
    devices.Highlight(DeviceView::Destination, device);
    return false;
}

bool Browse_Window::ListBox1_SortColumn(int column) {
    // The "No" and "IP" headings order the setup wizard's list as well.
    DeviceListModel& devices = App().devices();
    if (column == 2) {
        ListBox1.ColumnSortDirection(kIPValueColumn, -ListBox1.ColumnSortDirection(2));
        ListBox1.SortedColumn(kIPValueColumn);
        ListBox1.Sort();
        devices.OrderSetupList(kIPValueColumn, -ListBox1.ColumnSortDirection(2));
        return true;
    }
    if (column == 0) {
        ListBox1.ColumnSortDirection(kIndexColumn, ListBox1.ColumnSortDirection(0));
        ListBox1.SortedColumn(kIndexColumn);
        ListBox1.Sort();
        devices.OrderSetupList(kIndexColumn, ListBox1.ColumnSortDirection(0));
        return true;
    }
    return false;
}

void Browse_Window::BevelButton2_Action() {
    App().navigation().Ask(request::Rescan{});
}

void Browse_Window::BevelButton3_Action() { App().Quit(0); }

void Browse_Window::select_cell(int row) {
    if (row < 0 || row >= ListBox1.ListCount()) return;
    // The device of the row becomes the destination choice, and the default device.
    const int device = devices_->DeviceAt(row);
    if (device < 0) return;
    // The destination window is made first: a new one starts with no choice.
    App().navigation().open(Place::QuickDestination);
    DeviceListModel& devices = App().devices();
    devices.Choose(device);
    const DeviceListModel::Choice& chosen = devices.choice();
    AppHomeState& home = App().home();
    home.Default_Host_Name = chosen.HostName;
    home.Default_IP = chosen.IP;
    home.Default_MAC = chosen.MAC;
    home.Default_Model_Name = chosen.ModelName;
}

} // namespace win
