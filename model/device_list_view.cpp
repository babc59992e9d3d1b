/*
 * Shows the devices of a DeviceListModel in two kinds of listbox view. Each row is tagged with its
 * device's index in the model. A full list adds a 15-cell row for every model device and can be
 * re-sorted, so it finds devices through the tags. The destination list adds 5-cell rows only from
 * its selection's first device on, and maps rows by arithmetic. Show must come first, since the
 * pointers it sets are what the notification handlers read; Leave stops watching and clears them.
 */
#include "model/device_list_view.h"

#include "rbframework/controls.h"
#include "rbframework/thread.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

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

// Adds a row that shows `device`, with its borders; the row.
int addRow(rb::Listbox& list, const std::vector<std::string>& cells, int device) {
    // AddRow appends at the end, so LastIndex is the row just added.
    list.AddRow(cells);
    const int row = list.LastIndex();
    // The tag keeps the device index with the row when Sort moves it, which is what deviceOf reads
    // back.
    list.RowTag(row, device);
    setBorders(list, row);
    return row;
}

// Gives -1 for a row out of range, an untagged row, or a tag outside 0..INT32_MAX; for example, a
// tag of 5000000000 gives -1.
int deviceOf(const rb::Listbox& list, int row) {
    if (row < 0 || row >= list.ListCount() || list.RowTag(row).IsNull()) return -1;
    const int64_t d = list.RowTag(row).IntegerValue();
    return d >= 0 && d <= INT32_MAX ? static_cast<int>(d) : -1;
}

// The address of an IP sort key as an unsigned 32-bit number. The key is the
// address as a signed 32-bit decimal; a dotted address is read as well.
std::optional<uint32_t> ipKey(const std::string& text) {
    // An empty key has no value, and CompareIPRows sorts such rows first.
    if (text.empty()) return std::nullopt;
    if (text.find('.') != std::string::npos) {
        uint32_t v = 0;
        int parts = 0;
        std::size_t i = 0;
        // The loop takes at most four parts; allowing i == size lets a trailing dot yield an empty
        // part, which is rejected.
        while (i <= text.size() && parts < 4) {
            std::size_t j = text.find('.', i);
            if (j == std::string::npos) j = text.size();
            std::string part = text.substr(i, j - i);
            // Each part must be 1 to 3 digits, so "1..2" and "1.a.2.3" fail here.
            if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            int n = std::atoi(part.c_str());
            // A part like "256" fails even though it is three digits.
            if (n > 255) return std::nullopt;
            v = (v << 8) | static_cast<uint32_t>(n);
            ++parts;
            i = j + 1;
        }
        // The text must be used up: for "1.2.3.4.5", i still points at "5" after four parts, and
        // the key is rejected.
        if (parts != 4 || i <= text.size()) return std::nullopt;
        return v;
    }
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be one decimal integer in INT32_MIN..UINT32_MAX; trailing characters or
    // no digits give no value.
    if (end == text.c_str() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(static_cast<int64_t>(n));
}

}  // namespace

// ---------------------------------------------------------------- full list

void FullDeviceList::SetUpColumns(rb::Listbox& list) {
    // The fifteen headings match ColumnCount(15) and the column order of Cells.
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
    // The two zero widths hide the sort-key columns 13 and 14.
    list.ColumnWidths("30,90,90,120,90,90,115,90,90,95,130,90, 90,0,0");
    // Only columns 0 to 10 are made resizable and centred; the rest keep the listbox defaults.
    for (int c = 0; c <= 10; ++c) {
        list.ColumnUserResizable(c, true);
        list.ColumnAlignment(c, rb::Listbox::AlignCenter);
    }
    // DeviceAdded re-enables the list only for Kind::Browse.
    list.Enabled(false);
}

// Orders the hidden IP column by address value; rows without one first.
bool FullDeviceList::CompareIPRows(const rb::Listbox& list, int row1, int row2, int col, int& result) {
    // False leaves the comparison of every other column to whatever handler the caller falls back
    // to.
    if (col != kIPValueColumn) return false;
    auto a = ipKey(list.Cell(row1, col));
    auto b = ipKey(list.Cell(row2, col));
    if (!a && !b) result = 0;
    else if (!a) result = -1;
    else if (!b) result = 1;
    else result = *a < *b ? -1 : *a > *b ? 1 : 0;
    return true;
}

// Column 0 is the row number and column 14 the arrival, so the hidden index column keeps arrival
// order.
std::vector<std::string> FullDeviceList::Cells(const Device& d, int number) {
    return {std::to_string(number), d.HostName,   d.IP,      d.MAC,         d.Gateway,
            d.Netmask,              d.BroadcastAddress,      d.DNS,         d.LANPort,
            d.ModelName,            d.FirmwareVersion,       d.Mode,        d.HDInstalled,
            d.IPValue,              std::to_string(d.Arrival)};
}

// The pointers are set before the loop because DeviceAdded reads model_ and ignores devices it
// cannot look up.
void FullDeviceList::Show(DeviceListModel& model, DeviceSelection& selection) {
    model_ = &model;
    selection_ = &selection;
    // A list shown during a scan shows the devices found so far.
    for (int d = 0; d < static_cast<int>(model.devices().size()); ++d) DeviceAdded(d);
    if (selection.Selected() >= 0) SelectionChanged(selection.Selected());
    // Watching starts after the rows for existing devices have been added.
    model.Watch(*this);
    selection.Watch(*this);
}

// The null checks let Leave run before Show or twice; the rows stay in the list.
void FullDeviceList::Leave() {
    if (model_) model_->Unwatch(*this);
    if (selection_) selection_->Unwatch(*this);
    model_ = nullptr;
    selection_ = nullptr;
}

int FullDeviceList::DeviceAt(int row) const {
    const int d = deviceOf(list_, row);
    // A tag for an index the model no longer returns a device for yields -1.
    return model_ && model_->device(d) ? d : -1;
}

int FullDeviceList::RowOf(int device) const {
    if (device < 0) return -1;
    // This is a linear scan over the tags, because sorting gives rows no fixed position.
    for (int r = 0; r < list_.ListCount(); ++r)
        if (deviceOf(list_, r) == device) return r;
    return -1;
}

void FullDeviceList::DevicesCleared() {
    list_.DeleteAllRows();
    list_.Enabled(false);
}

void FullDeviceList::DeviceAdded(int device) {
    const Device* d = model_ ? model_->device(device) : nullptr;
    if (!d) return;
    // The number is the count before adding plus one, so the first row is 1; the number stays with
    // its row when the list is sorted.
    addRow(list_, Cells(*d, list_.ListCount() + 1), device);
    if (kind_ == Kind::Browse) list_.Enabled(true);
    list_.ListIndex(0);
    // This Sort runs with the listbox's own CompareRows, because SortBy restores that handler
    // after its own sort.
    if (kind_ == Kind::Browse) list_.Sort();
}

// RowOf gives -1 when no row shows the device.
void FullDeviceList::SelectionChanged(int device) { list_.ListIndex(RowOf(device)); }

void FullDeviceList::SortBy(int column, int direction) {
    list_.ColumnSortDirection(column, direction);
    list_.SortedColumn(column);
    auto own = list_.CompareRows;
    rb::Listbox& list = list_;
    // The list is captured by reference and the previous handler by value, so the wrapper can fall
    // back to it.
    list_.CompareRows = [&list, own](int r1, int r2, int col, int& result) {
        if (CompareIPRows(list, r1, r2, col, result)) return true;
        return own ? own(r1, r2, col, result) : false;
    };
    list_.Sort();
    list_.CompareRows = own;
}

// --------------------------------------------------------- destination list

void DestinationDeviceList::Show(DeviceListModel& model, DeviceSelection& selection) {
    model_ = &model;
    selection_ = &selection;
    list_.DeleteAllRows();
    // Row r shows device First() + r, which is why DeviceAt and rowOf can map rows through the
    // selection.
    for (int row = 0; row < selection.Count(); ++row) addDeviceRow(selection.DeviceAt(row));
    list_.Enabled(list_.ListCount() > 0);
    // rowOf gives -1 when nothing is selected or the selected device is before First().
    list_.ListIndex(rowOf(selection.Selected()));
    // The window is told the chosen device's row, or -1 when that device comes before this list's
    // first one.
    if (model.HasChoice() && chosen_) chosen_(rowOf(model.ChosenDevice()));
    model.Watch(*this);
    selection.Watch(*this);
}

void DestinationDeviceList::Leave(bool startAnew) {
    if (model_) model_->Unwatch(*this);
    if (selection_) selection_->Unwatch(*this);
    // Both observers are removed first, so this list does not hear the SelectionChanged(-1) that
    // StartAnew sends.
    if (startAnew && model_ && selection_) {
        selection_->StartAnew();
        model_->ForgetChoice();
    }
    model_ = nullptr;
    selection_ = nullptr;
}

int DestinationDeviceList::DeviceAt(int row) const {
    if (!selection_ || row < 0 || row >= list_.ListCount()) return -1;
    return selection_->DeviceAt(row);
}

void DestinationDeviceList::DevicesCleared() {
    list_.DeleteAllRows();
    list_.Enabled(false);
}

void DestinationDeviceList::DeviceAdded(int device) {
    // A device before the selection's first one gets no row.
    if (rowOf(device) < 0) return;
    addDeviceRow(device);
    list_.Enabled(true);
}

void DestinationDeviceList::addDeviceRow(int device) {
    const Device* d = model_ ? model_->device(device) : nullptr;
    if (!d) return;
    addRow(list_, {std::to_string(list_.ListCount() + 1), d->HostName, d->IP, d->MAC, d->ModelName}, device);
}

void DestinationDeviceList::SelectionChanged(int device) { list_.ListIndex(rowOf(device)); }

// The callback gets the device's row, -1 when the list does not show it.
void DestinationDeviceList::DeviceChosen(int device) {
    if (chosen_) chosen_(rowOf(device));
}
