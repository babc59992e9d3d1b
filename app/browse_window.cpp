/*
 * Shows the discovered devices in a list and carries the user's choice to the other windows. The
 * list gets its fifteen columns from DeviceListModel when the window opens. Clicks and sorts here
 * are mirrored onto the setup and destination lists, whose rows are matched to this list's rows
 * through rowOfDevice. NEXT or a double-click copies the chosen row's host name, IP, MAC and model
 * into the destination window and the home defaults, then asks the navigation to set up that
 * device. Clicks on the No and IP headings sort by hidden key columns instead.
 */
#include "app/browse_window.h"

#include "app/shared/app_state.h"
#include "app/shared/pictures.h"
#include "backup/quick/quickbackup2.h"
#include "rbframework/date.h"
#include "rbframework/textcase.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

RB_DEFINE_WINDOW(win, Browse_Window)

namespace {

constexpr int kMacColumn = DeviceListModel::kMacColumn;
constexpr int kIPValueColumn = DeviceListModel::kIPValueColumn;
constexpr int kIndexColumn = DeviceListModel::kIndexColumn;

int rowOfDevice(const rb::Listbox& list, const rb::Listbox& from, int row) {
    return DeviceListModel::RowOfDevice(list, from, row);
}

// The address of an IP sort key as an unsigned 32-bit number. The key is the
// address as a signed 32-bit decimal; a dotted address is read as well.
std::optional<uint32_t> ipKey(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.find('.') != std::string::npos) {
        uint32_t v = 0;
        int parts = 0;
        std::size_t i = 0;
        while (i <= text.size() && parts < 4) {
            std::size_t j = text.find('.', i);
            if (j == std::string::npos) j = text.size();
            std::string part = text.substr(i, j - i);
            if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            int n = std::atoi(part.c_str());
            if (n > 255) return std::nullopt;
            v = (v << 8) | static_cast<uint32_t>(n);
            ++parts;
            i = j + 1;
        }
        if (parts != 4 || i <= text.size()) return std::nullopt;
        return v;
    }
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(static_cast<int64_t>(n));
}

// Orders the hidden IP column by address value; rows without one first.
bool compareIPRows(const rb::Listbox& list, int row1, int row2, int col, int& result) {
    // Any other column returns false, which leaves it to the caller's compare. A row without a
    // readable key ranks below every address.
    if (col != kIPValueColumn) return false;
    auto a = ipKey(list.Cell(row1, col));
    auto b = ipKey(list.Cell(row2, col));
    if (!a && !b) result = 0;
    else if (!a) result = -1;
    else if (!b) result = 1;
    else result = *a < *b ? -1 : *a > *b ? 1 : 0;
    return true;
}

// Sorts a list by its sort column with the numeric IP order in force.
void sortWithIPOrder(rb::Listbox& list) {
    // The compare is wrapped only for this one sort and restored afterwards, so the list's own
    // handler still orders the other columns.
    auto saved = list.CompareRows;
    list.CompareRows = [&list, saved](int r1, int r2, int col, int& result) {
        if (compareIPRows(list, r1, r2, col, result)) return true;
        return saved ? saved(r1, r2, col, result) : false;
    };
    list.Sort();
    list.CompareRows = saved;
}

} // namespace

namespace win {

Browse_Window::Browse_Window() = default;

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
    // Every bevel button gets the same 60 by 20 bold style; only the position and caption differ.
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
    // Only the hidden IP value column gets the numeric order; compareIPRows returns false for
    // every other column.
    ListBox1.CompareRows = [this](int r1, int r2, int col, int& result) {
        return compareIPRows(ListBox1, r1, r2, col, result);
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

    // SetUpColumns empties the list and disables it; DeviceListModel::Add enables it again when a
    // device arrives.
    DeviceListModel::SetUpColumns(ListBox1);

    VersionText.Text("Version: " + App().ShortVersion());
    VersionText.HelpTag("Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());
}

bool Browse_Window::Event_CancelClose(bool) { return App().call_cancel_close(this); }

void Browse_Window::Event_Close() { App().Quit(0); }

void Browse_Window::BevelButton1_Action() {
    // ListIndex is -1 when nothing is selected, so NEXT does nothing without a valid row.
    if (ListBox1.ListCount() == 0) return;
    const int r = ListBox1.ListIndex();
    if (r < 0 || r >= ListBox1.ListCount()) return;
    select_cell(r);
    // The wizard sets up the device of its selected row: make that the
    // device highlighted here, found by its MAC whatever order the lists
    // stand in.
    if (rb::Listbox* setupList = App().devices().view(DeviceView::Setup))
        setupList->ListIndex(rowOfDevice(*setupList, ListBox1, r));
    App().navigation().Ask(request::SetUpSelectedDevice{});
}

void Browse_Window::ListBox1_DoubleClick() { BevelButton1_Action(); }

// The clicked device becomes the highlighted row in the setup and destination lists; the result is
// false in every case.
bool Browse_Window::ListBox1_CellClick(int row, int, int, int) {
    if (row < 0 || row >= ListBox1.ListCount()) return false;
    DeviceListModel& devices = App().devices();
    if (rb::Listbox* setupList = devices.view(DeviceView::Setup))
        setupList->ListIndex(rowOfDevice(*setupList, ListBox1, row));
    if (rb::Listbox* nasList = devices.view(DeviceView::Destination))
        nasList->ListIndex(rowOfDevice(*nasList, ListBox1, row));
    return false;
}

bool Browse_Window::ListBox1_SortColumn(int column) {
    rb::Listbox* setupView = App().devices().view(DeviceView::Setup);
    if (!setupView) return false;
    rb::Listbox& setupList = *setupView;
    if (column == 2) {
        ListBox1.ColumnSortDirection(kIPValueColumn, -ListBox1.ColumnSortDirection(2));
        ListBox1.SortedColumn(kIPValueColumn);
        ListBox1.Sort();
        setupList.ColumnSortDirection(kIPValueColumn, -ListBox1.ColumnSortDirection(2));
        setupList.SortedColumn(kIPValueColumn);
        // sortWithIPOrder keeps the numeric IP order in force there, whatever compare that list
        // has.
        sortWithIPOrder(setupList);
        return true;
    }
    // Column 0 is a per-list row count, and Add sets the hidden index to 100 plus the arrival
    // order. Sorting by the index therefore gives discovery order in both lists.
    if (column == 0) {
        ListBox1.ColumnSortDirection(kIndexColumn, ListBox1.ColumnSortDirection(0));
        ListBox1.SortedColumn(kIndexColumn);
        ListBox1.Sort();
        setupList.ColumnSortDirection(kIndexColumn, ListBox1.ColumnSortDirection(0));
        setupList.SortedColumn(kIndexColumn);
        setupList.Sort();
        return true;
    }
    // True only for the two columns sorted here. Any other column, or a missing setup list, gives
    // false.
    return false;
}

void Browse_Window::BevelButton2_Action() {
    App().navigation().Ask(request::Rescan{});
}

void Browse_Window::BevelButton3_Action() { App().Quit(0); }

void Browse_Window::select_cell(int row) {
    if (row < 0 || row >= ListBox1.ListCount()) return;
    // The chosen device, from its own row: the destination list holds the
    // same texts in its cells 1 to 4.
    const std::string host = ListBox1.Cell(row, 1);
    const std::string ip = ListBox1.Cell(row, 2);
    const std::string mac = ListBox1.Cell(row, kMacColumn);
    const std::string model = ListBox1.Cell(row, 9);

    // Using the accessor creates the destination window if it is not already open.
    QuickBackup2& dest = ::QuickBackup2();
    rb::Listbox& nasList = dest.nasList;
    // The destination list may stand in a different order, so the row is looked up by device; the
    // code allows -1 for no match.
    const int n = rowOfDevice(nasList, ListBox1, row);

    dest.Current_selection_HostName = host;
    dest.Current_selection_IP = ip;
    dest.Current_selection_MAC = mac;
    dest.Current_selection_ModelName = model;
    dest.ok_btn.Enabled(true);

    const int last = dest.Last_selection;
    // Example: with Last_selection 2 and n 5, cells 0 to 4 of row 5 become bold and those of row 2
    // plain. A previous row equal to n, or out of range, is left as it is.
    const bool lastExists = last >= 0 && last < nasList.ListCount() && last != n;
    for (int c = 0; c <= 4; ++c) {
        if (n >= 0) nasList.CellBold(n, c, true);
        if (lastExists) nasList.CellBold(last, c, false);
    }
    // Stored even when it is -1, so the next choice has no row to unbold.
    dest.Last_selection = n;

    App().home().Default_Host_Name = host;
    App().home().Default_IP = ip;
    App().home().Default_MAC = mac;
    App().home().Default_Model_Name = model;
}

} // namespace win
