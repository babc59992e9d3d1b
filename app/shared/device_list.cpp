#include "app/shared/device_list.h"

#include "rbframework/controls.h"
#include "rbframework/textcase.h"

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

void DeviceListModel::StartDiscovery() {
    for (DeviceView v : {DeviceView::Setup, DeviceView::Browse, DeviceView::Destination}) {
        if (rb::Listbox* l = view(v)) {
            l->DeleteAllRows();
            l->Enabled(false);
        }
    }
    if (rb::ProgressBar* bar = progress(true)) {
        bar->Value(0);
        bar->Visible(true);
    }
}

int DeviceListModel::RowOfDevice(const rb::Listbox& list, const rb::Listbox& from, int row) {
    const std::string mac = from.Cell(row, kMacColumn);
    const std::string ip = from.Cell(row, kIPColumn);
    for (int r = 0; r < list.ListCount(); ++r) {
        if (!rb::EqualsIgnoringCase(list.Cell(r, kMacColumn), mac)) continue;
        if (!mac.empty() || list.Cell(r, kIPColumn) == ip) return r;
    }
    return -1;
}
