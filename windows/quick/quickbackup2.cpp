// The destination device window and its OK run.
#include "windows/quick/quickbackup2.h"

#include "model/api.h"
#include "engine/engine.h"
#include "engine/language.h"
#include "windows/quick/device_share.h"
#include "windows/quick/quick_run.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"

RB_DEFINE_WINDOW(win, QuickBackup2)

namespace win {

// The list shows the application's destination devices; the chosen one
// is marked.
class QuickBackup2::Devices : public DestinationDeviceList {
public:
    explicit Devices(QuickBackup2& w) : DestinationDeviceList(w.nasList, [&w](int row) { w.showChoice(row); }) {}
};

QuickBackup2::QuickBackup2() : devices_(std::make_unique<Devices>(*this)) {}

QuickBackup2::~QuickBackup2() {
    if (AppIfAny()) devices_->Leave();
}

void QuickBackup2::Layout() {
    Width(520);
    Height(400);
    Title("Destination Selection");
    Resizeable(false);
    CloseButton(false);
    MinimizeButton(true);
    MaximizeButton(false);
    Show();
}

void QuickBackup2::CreateControls() { _CreateControls0(); }

void QuickBackup2::_CreateControls0() {
    StaticText1.Name("StaticText1");
    StaticText1.SetBounds(20, 14, 182, 20);
    StaticText1.Text("Select a NAS:");
    StaticText1.TextColor(0x000000);
    StaticText1.TextAlign(0);

    cancel_btn.Name("cancel_btn");
    cancel_btn.SetBounds(420, 358, 80, 22);
    cancel_btn.Caption("Cancel");

    ok_btn.Name("ok_btn");
    ok_btn.SetBounds(328, 358, 80, 22);
    ok_btn.Caption("OK");
    ok_btn.Enabled(false);

    nasList.Name("nasList");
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
    nasList.MouseEnter = [this] { nasList_MouseEnter(); };
}

void QuickBackup2::Event_Open() {
    nasList.HasHeading(true);
    nasList.DeleteAllRows();
    nasList.ColumnCount(5);
    std::optional<std::vector<std::string>> lines;
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file) {
        lines = backup::ReadCountedSection(
            lang, 18, 7, 6, "language file is incorrect with Destination selection window, default is English");
        if (lines) {
            Title((*lines)[0]);
            StaticText1.Text((*lines)[1]);
            ok_btn.Caption((*lines)[2]);
            cancel_btn.Caption((*lines)[3]);
        }
    }
    nasList.Heading(-1, "ID\t" + (lines ? (*lines)[4] : std::string("Name")) + "\tIP\tMAC\t" +
                            (lines ? (*lines)[5] : std::string("Model Type")));
    nasList.GridLinesHorizontal(2);
    nasList.GridLinesVertical(3);
    nasList.ScrollBarHorizontal(false);
    nasList.ColumnWidths("30,120,100,130,100");
    // The list shows the backup side's destination list: the devices of the
    // scan (or those found since the window was last closed), the one the
    // device list selected and the choice, and from now on what changes.
    devices_->Show(App().devices(), App().destination_selection());
}

void QuickBackup2::HandOver(const request::ChooseDestination& run) {
    Current_t_id_ = run.t_id;
    SourceField_ = run.source;
    Visible(true);
}

void QuickBackup2::nasList_MouseEnter() { nasList.MouseCursor(rb::Cursor::FingerPointer); }

void QuickBackup2::cancel_btn_Action() {
    // Not while OK waits for the share: the run hides the window itself.
    if (backup::quick::RunInProgress::Active()) return;
    App().navigation().Ask(request::BackToHome{});
    Close();
}

bool QuickBackup2::nasList_CellClick(int row, int, int, int) {
    if (row < 0 || row >= nasList.ListCount()) return true;
    App().devices().Choose(devices_->DeviceAt(row));
    // The row is marked bold; the list's own selection is left as it is.
    return true;
}

void QuickBackup2::showChoice(int row) {
    ok_btn.Enabled(true);
    // A second choice of the chosen row keeps it bold: it stays the choice.
    const bool lastExists = Last_selection >= 0 && Last_selection < nasList.ListCount() && Last_selection != row;
    for (int c = 0; c <= 4; ++c) {
        if (row >= 0) nasList.CellBold(row, c, true);
        if (lastExists) nasList.CellBold(Last_selection, c, false);
    }
    Last_selection = row;
}

void QuickBackup2::ok_btn_Action() {
    backup::quick::RunInProgress run;
    if (!run) return;
    App().home().Default_Host_Name = Current_selection_HostName();
    App().home().Default_IP = Current_selection_IP();
    App().home().Default_MAC = Current_selection_MAC();
    App().home().Default_Model_Name = Current_selection_ModelName();

    const std::string stamp = rb::Date().SQLDateTime();
    // This run's own slot counter, for the whole run of the program.
    Shared& shared = App().shared<Shared>();
    if (!shared.Next_t_id_seeded) {
        shared.Next_t_id = Current_t_id();
        shared.Next_t_id_seeded = true;
    }

    const std::string src = backup::Trim(SourceField());
    if (src.empty() || src[0] != '/') {
        rb::MsgBox("Please choose the source folder in the quick backup window first.");
        return;
    }

    backup::ConnectShareWritersAhead(App().backup_engine().shares(), App().home().Default_IP,
                                     App().home().Default_Folder, backup::ShareWritersFor(src));
    if (App().HasQuit()) return;
    const backup::ShareMountResult share =
        backup::MountDeviceShare(App().home().Default_IP, App().home().Default_MAC, App().home().Default_Folder);
    // The program ended while the share was mounted (a signal).
    if (App().HasQuit()) return;
    App().home().Default_Dest = share.mountPoint;
    if (!share.reachable) {
        backup::quick::ShowUnreachable(App().home().Default_Host_Name, App().home().Default_IP, share.loginRefused);
        App().home().Default_Host_Name.clear();
        App().home().Default_IP.clear();
        App().home().Default_MAC.clear();
        App().home().Default_Model_Name.clear();
        App().home().Default_Dest.clear();
        Hide();
        App().go_to_window(Place::Setup);
        return;
    }

    if (!backup::quick::HasDatabase()) return;
    shared.Next_t_id = backup::quick::NextSlot(shared.Next_t_id);
    backup::quick::QueueSingleRun(shared.Next_t_id, stamp, src, App().home().Default_Dest,
                                  [keep = run.KeepUntilStored()](backup::quick::Queued queued) {
                                      if (queued == backup::quick::Queued::No) return;
                                      if (auto* self = ::QuickBackup2_if_open()) self->Hide();
                                      if (queued == backup::quick::Queued::DbError)
                                          App().navigation().Ask(request::BackToHome{});
                                  });
}

void QuickBackup2::Event_Close() {
    // A window made anew starts with an empty list, nothing selected and no
    // choice, until devices are found again.
    devices_->Leave(true);
    App().home().singleQBon = false;
}

} // namespace win
