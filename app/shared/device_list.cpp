#include "app/shared/device_list.h"

#include "app/shared/navigation.h"
#include "rbframework/controls.h"
#include "rbframework/textcase.h"
#include "rbframework/thread.h"

#include <cstdlib>
#include <optional>

namespace {

Place placeOf(DeviceView v) {
    switch (v) {
    case DeviceView::Setup: return Place::Setup;
    case DeviceView::Browse: return Place::DeviceList;
    case DeviceView::Destination: return Place::QuickDestination;
    default: return Place::kCount;
    }
}

// Gives every cell of a new row a bottom and then a right border of style 2
// (thin dotted line).
void setBorders(rb::Listbox& list, int row) {
    for (int col = 0; col < list.ColumnCount(); ++col) {
        list.CellBorderBottom(row, col, 2);
        list.CellBorderRight(row, col, 2);
        // Only a cooperative thread yields here: on the event loop a yield
        // would handle the next reply inside this one.
        if (rb::InThread()) rb::YieldPoint();
    }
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

}  // namespace

void DeviceListModel::SetUpColumns(rb::Listbox& list) {
    static const char* const headings[] = {
        "No",       "Host Name",  "IP",               "MAC",  "Gateway",      "Netmask",  "Broadcast Address", "DNS",
        "LAN Port", "Model Name", "Firmware Version", "Mode", "HD Installed", "IP Value", "Index Value"};
    list.HasHeading(true);
    list.DeleteAllRows();
    list.ColumnCount(15);
    for (int c = 0; c < 15; ++c) list.Heading(c, headings[c]);
    list.ScrollBarHorizontal(true);
    list.RequiresSelection(true);
    list.SelectionType(0);
    list.ColumnWidths("30,90,90,120,90,90,115,90,90,95,130,90, 90,0,0");
    for (int c = 0; c <= 10; ++c) {
        list.ColumnUserResizable(c, true);
        list.ColumnAlignment(c, rb::Listbox::AlignCenter);
    }
    list.Enabled(false);
}

// Orders the hidden IP column by address value; rows without one first.
bool DeviceListModel::CompareIPRows(const rb::Listbox& list, int row1, int row2, int col, int& result) {
    if (col != kIPValueColumn) return false;
    auto a = ipKey(list.Cell(row1, col));
    auto b = ipKey(list.Cell(row2, col));
    if (!a && !b) result = 0;
    else if (!a) result = -1;
    else if (!b) result = 1;
    else result = *a < *b ? -1 : *a > *b ? 1 : 0;
    return true;
}

// ---------------------------------------------------------------- views

void DeviceListModel::Attach(DeviceView v, rb::Listbox& list, std::function<void(int)> chosen) {
    views_[static_cast<std::size_t>(v)] = {&list, std::move(chosen)};
}

void DeviceListModel::Detach(DeviceView v, rb::Listbox& list) {
    Attached& a = views_[static_cast<std::size_t>(v)];
    if (a.list == &list) a = {};
}

rb::Listbox* DeviceListModel::view(DeviceView v, bool make) {
    const Attached& a = views_[static_cast<std::size_t>(v)];
    if (a.list || !make) return a.list;
    // Its window attaches the list as it opens.
    nav_.open(placeOf(v));
    return views_[static_cast<std::size_t>(v)].list;
}

int DeviceListModel::rowOf(const rb::Listbox& list, int device) const {
    if (device < 0) return -1;
    for (int r = 0; r < list.ListCount(); ++r)
        if (!list.RowTag(r).IsNull() && list.RowTag(r).IntegerValue() == device) return r;
    return -1;
}

int DeviceListModel::DeviceAt(DeviceView v, int row) const {
    const rb::Listbox* list = views_[static_cast<std::size_t>(v)].list;
    if (!list || row < 0 || row >= list->ListCount() || list->RowTag(row).IsNull()) return -1;
    const int64_t d = list->RowTag(row).IntegerValue();
    return d >= 0 && d < static_cast<int64_t>(devices_.size()) ? static_cast<int>(d) : -1;
}

// ---------------------------------------------------------------- devices

bool DeviceListModel::Listed(const std::string& mac) const {
    for (const Device& d : devices_)
        if (rb::EqualsIgnoringCase(d.MAC(), mac)) return true;
    return false;
}

const Device* DeviceListModel::Find(const std::string& mac) const {
    for (const Device& d : devices_)
        if (d.MAC() == mac) return &d;
    return nullptr;
}

void DeviceListModel::StartDiscovery() {
    devices_.clear();
    for (DeviceView v : {DeviceView::Setup, DeviceView::Browse, DeviceView::Destination}) {
        if (rb::Listbox* l = view(v, true)) {
            l->DeleteAllRows();
            l->Enabled(false);
        }
    }
    // The device list window shows the scan's progress.
    if (!progress_) nav_.open(Place::DeviceList);
    Progress(0);
    ProgressVisible(true);
}

void DeviceListModel::Add(const Device& found) {
    const int id = static_cast<int>(devices_.size());
    devices_.push_back(found);
    // The order of arrival, from 100.
    devices_.back().cells[kIndexColumn] = std::to_string(100 + id);
    std::vector<std::string> cells(devices_.back().cells.begin(), devices_.back().cells.end());

    // The setup and device lists stand from the program's start to its end;
    // a destination window closed meanwhile is made anew, with no rows
    // before this one.
    if (rb::Listbox* setup = view(DeviceView::Setup, false)) {
        cells[0] = std::to_string(setup->ListCount() + 1);
        setup->AddRow(cells);
        setup->RowTag(setup->LastIndex(), id);
        setBorders(*setup, setup->LastIndex());
        setup->ListIndex(0);
    }
    if (rb::Listbox* b = view(DeviceView::Browse, false)) {
        cells[0] = std::to_string(b->ListCount() + 1);
        b->AddRow(cells);
        b->RowTag(b->LastIndex(), id);
        setBorders(*b, b->LastIndex());
        b->Enabled(true);
        b->ListIndex(0);
        b->Sort();
    }
    if (rb::Listbox* n = view(DeviceView::Destination, true)) {
        n->AddRow(std::vector<std::string>{std::to_string(n->ListCount() + 1), cells[1], cells[2], cells[3], cells[9]});
        n->RowTag(n->LastIndex(), id);
        setBorders(*n, n->LastIndex());
        n->Enabled(true);
    }
}

void DeviceListModel::Highlight(DeviceView v, int device) {
    if (rb::Listbox* list = view(v, true)) list->ListIndex(rowOf(*list, device));
}

void DeviceListModel::OrderSetupView(int column, int direction) {
    rb::Listbox* setup = view(DeviceView::Setup, true);
    if (!setup) return;
    setup->ColumnSortDirection(column, direction);
    setup->SortedColumn(column);
    // The IP column in its numeric order, whatever the list's own compare.
    auto own = setup->CompareRows;
    setup->CompareRows = [setup, own](int r1, int r2, int col, int& result) {
        if (CompareIPRows(*setup, r1, r2, col, result)) return true;
        return own ? own(r1, r2, col, result) : false;
    };
    setup->Sort();
    setup->CompareRows = own;
}

// ---------------------------------------------------------------- choice

void DeviceListModel::Choose(int device) {
    if (device < 0 || device >= static_cast<int>(devices_.size())) return;
    // The destination window is made first: a new one starts with no choice.
    rb::Listbox* dest = view(DeviceView::Destination, true);
    const Device& d = devices_[static_cast<std::size_t>(device)];
    choice_ = {d.HostName(), d.IP(), d.MAC(), d.ModelName()};
    const Attached& a = views_[static_cast<std::size_t>(DeviceView::Destination)];
    if (a.chosen) a.chosen(dest ? rowOf(*dest, device) : -1);
}

// ---------------------------------------------------------------- progress

void DeviceListModel::Progress(int value) {
    if (progress_) progress_->Value(value);
}

void DeviceListModel::ProgressVisible(bool visible) {
    if (progress_) progress_->Visible(visible);
}
