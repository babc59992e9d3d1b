/*
 * Shows a NAS list to choose a destination from: opening gives the list five headed columns, and
 * clicking a row bolds it, stores its name, IP, MAC and model, and enables OK. OK copies those
 * values into the wizard's Default_ fields and hides the window. Cancel closes it, and closing
 * clears Wizard::singleQBon.
 */
#include "backup/quick/quickbackup2.h"

#include "backup/home/wizard.h"

RB_DEFINE_WINDOW(win, QuickBackup2)

namespace win {

QuickBackup2::QuickBackup2() = default;

void QuickBackup2::Layout() {
    Width(520);
    Height(400);
    Title("Destination Selection");
    Show();
}

void QuickBackup2::CreateControls() { _CreateControls0(); }

void QuickBackup2::_CreateControls0() {
    StaticText1.SetBounds(20, 14, 182, 20);
    StaticText1.Text("Select a NAS:");
    StaticText1.TextColor(0x000000);
    StaticText1.TextAlign(0);

    cancel_btn.SetBounds(420, 358, 80, 22);
    cancel_btn.Caption("Cancel");

    ok_btn.SetBounds(328, 358, 80, 22);
    ok_btn.Caption("OK");
    // Enabled only once nasList_CellClick has stored a row.
    ok_btn.Enabled(false);

    nasList.SetBounds(20, 46, 480, 300);
    nasList.ColumnCount(1);
    nasList.HasHeading(false);
    nasList.SelectionType(0);
    nasList.ScrollBarVertical(true);
    nasList.ScrollBarHorizontal(false);
    nasList.ColumnsResizable(false);

    cancel_btn.Action = [this] { cancel_btn_Action(); };
    ok_btn.Action = [this] { ok_btn_Action(); };
    nasList.CellClick = [this](int row, int col, int x, int y) { return nasList_CellClick(row, col, x, y); };
}

void QuickBackup2::Event_Open() {
    // Clears the rows and turns the one-column list laid out in _CreateControls0 into five
    // columns, whose order (1 name, 2 IP, 3 MAC, 4 model) nasList_CellClick reads.
    nasList.DeleteAllRows();
    nasList.ColumnCount(5);
    nasList.HasHeading(true);
    nasList.Heading(-1, "ID\tName\tIP\tMAC\tModel Type");
    nasList.ColumnWidths("30,120,100,130,100");
    nasList.GridLinesHorizontal(2);
    nasList.GridLinesVertical(3);
}

void QuickBackup2::cancel_btn_Action() { Close(); }

void QuickBackup2::ok_btn_Action() {
    Wizard::Default_Host_Name = Current_selection_HostName;
    Wizard::Default_IP = Current_selection_IP;
    Wizard::Default_MAC = Current_selection_MAC;
    Wizard::Default_Model_Name = Current_selection_ModelName;
    Hide();
}

bool QuickBackup2::nasList_CellClick(int row, int, int, int) {
    // A row outside 0..ListCount()-1 is ignored; every click returns true.
    if (row < 0 || row >= nasList.ListCount()) return true;
    Current_selection_HostName = nasList.Cell(row, 1);
    Current_selection_IP = nasList.Cell(row, 2);
    Current_selection_MAC = nasList.Cell(row, 3);
    Current_selection_ModelName = nasList.Cell(row, 4);
    ok_btn.Enabled(true);
    // After row 5, a click on row 2 bolds row 2 and unbolds row 5; a second click on row 2 leaves
    // it bold.
    const bool lastExists = Last_selection >= 0 && Last_selection < nasList.ListCount() && Last_selection != row;
    for (int c = 0; c <= 4; ++c) {
        nasList.CellBold(row, c, true);
        if (lastExists) nasList.CellBold(Last_selection, c, false);
    }
    Last_selection = row;
    // The row is marked bold; the list's own selection is left as it is.
    return true;
}

void QuickBackup2::Event_Close() { Wizard::singleQBon = false; }

} // namespace win
