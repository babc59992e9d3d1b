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

    App().CurrentWindow = this;

    App().navigation().hide(Place::Setup);
    App().navigation().hide(Place::QuickDestination);

    FullDeviceList::SetUpColumns(ListBox1);
    // The list and the bar show the devices and the scans while the window exists.
    devices_->Show(App().devices(), App().device_selection());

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
    // device selected here, whatever order the lists stand in.
    App().device_selection().Select(devices_->DeviceAt(r));
    App().navigation().Ask(request::SetUpSelectedDevice{});
}

void Browse_Window::ListBox1_DoubleClick() { BevelButton1_Action(); }

bool Browse_Window::ListBox1_CellClick(int row, int, int, int) {
    if (row < 0 || row >= ListBox1.ListCount()) return false;
    // The device becomes the one selected in the setup wizard's list and in
    // the destination list, the backup side's list of the devices (which
    // selects none when it lacks it), whether its window exists or not.
    const int device = devices_->DeviceAt(row);
    App().device_selection().Select(device);
    App().destination_selection().Select(device);
    return false;
}

bool Browse_Window::ListBox1_SortColumn(int column) {
    // The "No" and "IP" headings sort by a hidden key, and order the setup
    // wizard's list as well.
    int key = -1, direction = 1;
    if (column == 2) {
        key = kIPValueColumn;
        direction = -ListBox1.ColumnSortDirection(2);
    } else if (column == 0) {
        key = kIndexColumn;
        direction = ListBox1.ColumnSortDirection(0);
    } else {
        return false;
    }
    devices_->SortBy(key, direction);
    App().navigation().Ask(request::SortSetupDevices{key, direction});
    return true;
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
