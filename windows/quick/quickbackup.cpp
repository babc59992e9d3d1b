// The single-task quick backup window and its Run.
#include "windows/quick/quickbackup.h"

#include "model/api.h"
#include "engine/engine.h"
#include "engine/language.h"
#include "windows/quick/device_share.h"
#include "windows/quick/quick_run.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderdialog.h"
#include "rbframework/mounttable.h"

RB_DEFINE_WINDOW(win, QuickBackup)

namespace win {

namespace {
const char* const kLanguageIncorrect = "language file is incorrect with this window, default is English";
const char* const kAbsolutePaths = "Please give the source and the destination as full paths, beginning with \"/\".";
// The helpers are counted this long (program ms) after the source last
// changed, so that a path typed in connects once, not at each key.
constexpr int kPrepareMs = 150;
}  // namespace

QuickBackup::QuickBackup() = default;

void QuickBackup::Layout() {
    Width(520);
    Height(200);
    Title("Single Task Quick Backup");
    Resizeable(false);
    CloseButton(true);
    MinimizeButton(true);
    MaximizeButton(false);
}

void QuickBackup::CreateControls() { _CreateControls0(); }

void QuickBackup::_CreateControls0() {
    static const char* const labels[] = {"Recent Records:", "Source:", "Destination:"};
    static const int bounds[][4] = {{20, 14, 100, 20}, {20, 62, 86, 20}, {20, 94, 86, 20}};
    for (int i = 0; i < 3; ++i) {
        rb::StaticText& l = qbs.add(this);
        l.Name("qbs");
        l.SetBounds(bounds[i][0], bounds[i][1], bounds[i][2], bounds[i][3]);
        l.Text(labels[i]);
        l.TextColor(0x000000);
        l.TextAlign(0);
    }

    RB_Default.Name("RB_Default");
    RB_Default.SetBounds(118, 94, 391, 20);
    RB_Default.Caption("Default (Stored on //Selected NAS IP Address/NAS_Public)");
    RB_Default.Value(true);

    RB_User.Name("RB_User");
    RB_User.SetBounds(118, 126, 122, 20);
    RB_User.Caption("User define:");

    Edit_Dest.Name("Edit_Dest");
    Edit_Dest.SetBounds(238, 124, 201, 22);

    But_Cancel.Name("But_Cancel");
    But_Cancel.SetBounds(238, 158, 80, 22);
    But_Cancel.Caption("Cancel");
    But_Cancel.Visible(false);

    But_Run.Name("But_Run");
    But_Run.SetBounds(420, 158, 80, 22);
    But_Run.Caption("Run");

    Pop_Record.Name("Pop_Record");
    Pop_Record.SetBounds(118, 14, 122, 20);
    // A record's name is its date-time text, seconds included (two records
    // of one minute must tell apart). At 11 pixels it is 102 pixels wide
    // against the 95 that the popup's arrow leaves; at 10 it shows whole.
    Pop_Record.TextSize(10);

    Separator1.Name("Separator1");
    Separator1.SetBounds(20, 46, 480, 4);

    for (rb::PushButton* b : {&browse_BTN1, &browse_BTN2}) {
        b->Caption("...");
        b->Bold(true);
    }
    browse_BTN1.Name("browse_BTN1");
    browse_BTN1.SetBounds(451, 61, 49, 22);
    browse_BTN2.Name("browse_BTN2");
    browse_BTN2.SetBounds(451, 124, 49, 22);

    Edit_Src.Name("Edit_Src");
    Edit_Src.SetBounds(118, 62, 321, 22);

    prepare_timer.Mode(rb::Timer::ModeOff);
    prepare_timer.Period(kPrepareMs);

    RB_Default.Action = [this] { RB_Default_Action(); };
    RB_User.Action = [this] { RB_User_Action(); };
    Edit_Dest.TextChange = [this] { Edit_Dest_TextChange(); };
    Edit_Src.TextChange = [this] { Edit_Src_TextChange(); };
    Pop_Record.Change = [this] { Pop_Record_Change(); };
    browse_BTN1.Action = [this] { browse_BTN1_Action(); };
    browse_BTN2.Action = [this] { browse_BTN2_Action(); };
    But_Cancel.Action = [this] { But_Cancel_Action(); };
    But_Run.Action = [this] { But_Run_Action(); };
    prepare_timer.Action = [this] { prepare_timer_Action(); };

    auto pointer = [](rb::Control& c, rb::Cursor k) { c.MouseEnter = [&c, k] { c.MouseCursor(k); }; };
    pointer(Edit_Src, rb::Cursor::Arrow);
    pointer(Edit_Dest, rb::Cursor::Arrow);
    pointer(browse_BTN1, rb::Cursor::FingerPointer);
    pointer(browse_BTN2, rb::Cursor::FingerPointer);
    pointer(But_Cancel, rb::Cursor::FingerPointer);
    But_Run.MouseEnter = [this] { But_Run_MouseEnter(); };
}

QuickBackup::~QuickBackup() {
    if (AppState* app = AppIfAny()) app->tasks().Leave(*this);
}

void QuickBackup::Event_Open() {
    if (rb::Window* w = App().navigation().if_open(Place::Home)) w->Hide();
    App().home().singleQBon = true;
    But_Run.Enabled(false);
    App().tasks().Join(*this);
    loadRecords();
}

// A slot's run stored or its row gone: the records are listed anew.
void QuickBackup::TaskSaved(int32_t id) {
    if (id >= 1 && id <= 3) loadRecords();
}
void QuickBackup::TaskDeleted(int32_t id) { TaskSaved(id); }
void QuickBackup::LanguageChosen(int) { loadRecords(); }

bool QuickBackup::Event_CancelClose(bool) {
    // The question comes at once, also while Run waits for the share or
    // for a deletion: a quit then ends the mount, and the store writes the
    // run at the close.
    return App().call_cancel_close(this);
}

void QuickBackup::Event_Close() {
    App().tasks().Leave(*this);
    App().Quit(0);
}

// ------------------------------------------------------------ the Run rule

void QuickBackup::applyRunRule() {
    const bool source = !backup::Trim(Edit_Src.Text()).empty();
    const bool dest = RB_Default.Value() || (RB_User.Value() && !backup::Trim(Edit_Dest.Text()).empty());
    But_Run.Enabled(source && dest);
    prepareRun();
}

void QuickBackup::RB_Default_Action() { applyRunRule(); }
void QuickBackup::RB_User_Action() { applyRunRule(); }
void QuickBackup::Edit_Src_TextChange() { applyRunRule(); }
void QuickBackup::Edit_Dest_TextChange() { applyRunRule(); }

void QuickBackup::But_Run_MouseEnter() {
    But_Run.MouseCursor(But_Run.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

void QuickBackup::But_Cancel_Action() { Close(); }

// --------------------------------------------------------- recent records

void QuickBackup::load_pop_record() { ::QuickBackup().loadRecords(); }

void QuickBackup::loadRecords() {
    QuickBackup& w = *this;
    const std::vector<TaskRecord> recent = App().tasks().RecentQuickRuns();
    w.Pop_Record.DeleteAllRows();

    std::optional<std::vector<std::string>> lines;
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file) {
        lines = backup::ReadCountedSection(lang, 1, 10, 9, kLanguageIncorrect);
        if (lines) {
            w.Title((*lines)[0]);
            for (int i = 0; i < 3; ++i) w.qbs(i).Text((*lines)[static_cast<std::size_t>(i) + 1]);
            w.RB_Default.Caption((*lines)[4]);
            w.RB_User.Caption((*lines)[5]);
            w.But_Run.Caption((*lines)[6]);
            w.But_Cancel.Caption((*lines)[7]);
        }
    }

    if (!recent.empty()) {
        for (const TaskRecord& t : recent) {
            w.Pop_Record.AddRow(t.name);
            w.Current_t_id = t.id;
            rb::YieldPoint();
        }
    } else {
        w.Pop_Record.AddRow(lines ? (*lines)[8] : std::string("No record"));
    }
    // A window opened again may show a source already.
    w.prepareRun();
}

void QuickBackup::prepareRun() {
    // A hidden window (its run under way, or the user gone back) readies
    // nothing: the home window's button readies it again as it shows it, so
    // that a share that went down meanwhile is mounted before Run.
    if (!Visible()) return;
    // Only for the device Run would mount (a device chosen in the device
    // list), and only once the window is set to copy there.
    const std::string src = backup::Trim(Edit_Src.Text());
    const DeviceSelection& destination = App().destination_selection();
    const bool toShare = RB_Default.Value() && !src.empty() && src[0] == '/' && destination.Count() > 0 &&
                         destination.Selected() != -1;
    if (!toShare) {
        prepare_timer.Mode(rb::Timer::ModeOff);
        preparing_ = false;
        if (!preparedSource_.empty()) App().backup_engine().shares().EndAhead();
        preparedSource_.clear();
        preparedHelpers_ = 0;
        return;
    }
    // The share starts mounting in the background, so that Run finds it up
    // instead of waiting for the mount (nothing when it is up or mounting):
    // once as the window is set for a run, not at each key typed after.
    if (!preparing_ && preparedSource_.empty())
        backup::StartDeviceShareMount(App().home().Default_IP, App().home().Default_MAC,
                                      App().home().Default_Folder);
    if (src == preparedSource_) return;
    preparing_ = true;
    prepare_timer.Mode(rb::Timer::ModeSingle);
}

void QuickBackup::prepare_timer_Action() {
    if (App().HasQuit()) return;
    if (!Visible()) {
        preparing_ = false;
        return;
    }
    const std::string src = backup::Trim(Edit_Src.Text());
    // As many of the share writer's helpers as the source's files need
    // connect meanwhile: one for each handful.
    const int helpers = backup::ShareWritersFor(src);
    if (App().HasQuit()) return;
    // The window changed while the files were counted: it is readied for
    // what it shows now, or for nothing.
    if (!preparing_ || backup::Trim(Edit_Src.Text()) != src || prepare_timer.Mode() != rb::Timer::ModeOff) return;
    backup::ConnectShareWritersAhead(App().backup_engine().shares(), App().home().Default_IP,
                                     App().home().Default_Folder, helpers);
    preparedSource_ = src;
    preparedHelpers_ = helpers;
    preparing_ = false;
}

void QuickBackup::Pop_Record_Change() {
    if (Pop_Record.ListIndex() < 0) return;
    const std::optional<TaskRecord> task = App().tasks().TaskNamed(Pop_Record.Text());
    if (!task) return;
    const std::string src = task->source;
    const std::string dst = task->destination;
    Edit_Src.Text(src);
    if (dst == backup::Trim(App().home().Default_Dest)) {
        RB_Default.Value(true);
        Edit_Dest.Text("");
    } else {
        RB_User.Value(true);
        Edit_Dest.Text(dst);
    }
    applyRunRule();
}

// ---------------------------------------------------------- folder choosers

void QuickBackup::browse_BTN1_Action() { chooseFolder(false); }
void QuickBackup::browse_BTN2_Action() { chooseFolder(true); }

void QuickBackup::chooseFolder(bool destination) {
    if (destination) RB_User.Value(true);
    rb::SelectFolderDialog dlg;
    dlg.ActionButtonCaption = "Select";
    dlg.PromptText = destination ? "Please select the destination directory" : "Please select the source directory";
    rb::FolderItemPtr f = dlg.ShowModal();
    if (!f) return;
    const std::string path = f->AbsolutePath();
    const rb::VolumeCheck v = rb::CheckVolume(rb::ReadMountTable(), rb::RealVolumesPath(path), rb::VolumesFolder());
    if (v.volumeRoot && v.count > 1)
        rb::MsgBox("Please make sure your sharepoint " + v.name +
                   " was correctly mounted and no other device was mounted with the same name.");
    (destination ? Edit_Dest : Edit_Src).Text(path);
}

// --------------------------------------------------------------------- Run

void QuickBackup::But_Run_Action() {
    backup::quick::RunInProgress run;
    if (!run) return;
    const std::string stamp = rb::Date().SQLDateTime();
    // The slot counter lives for the whole run of the program.
    Shared& shared = App().shared<Shared>();
    if (!shared.Next_t_id_seeded) {
        shared.Next_t_id = Current_t_id;
        shared.Next_t_id_seeded = true;
    }

    const std::string src = backup::Trim(Edit_Src.Text());
    const std::string userDst = backup::Trim(Edit_Dest.Text());
    if (src.empty() || (RB_User.Value() && userDst.empty())) return;
    if (src[0] != '/' || (RB_User.Value() && userDst[0] != '/')) {
        rb::MsgBox(kAbsolutePaths);
        return;
    }

    // The destination list tells whether a device is found and one is
    // selected as the default, whether its window exists or not.
    const DeviceSelection& destination = App().destination_selection();
    if (destination.Count() == 0 && RB_Default.Value()) {
        rb::MessageDialog d;
        d.Icon = 1;
        d.ActionButton.Caption = "OK";
        d.Title = "No NAS found witin LAN!";
        d.Message = "Please check if:";
        d.Explanation = std::string("1. Firewall opened, grant access to this program. ") + "\r\n" +
                        "2. NAS not operating or not connected to network, please check if NAS is working and "
                        "connected to the LAN. " +
                        "\r\n" + "Restart single task quick backup after checking.";
        d.ShowModal();
        App().navigation().hide(Place::QuickDestination);
        App().navigation().Ask(request::BackToHome{});
        Hide();
        return;
    }

    shared.Next_t_id = backup::quick::NextSlot(shared.Next_t_id);

    std::string dst;
    if (RB_Default.Value()) {
        if (destination.Selected() == -1) {
            App().navigation().Ask(request::ChooseDestination{Current_t_id, Edit_Src.Text()});
            rb::MsgBox(
                "None default NAS selected or default NAS not found! Please select a NAS for default destination in "
                "the following window.");
            Hide();
            return;
        }
        // The share writer's helpers connect while the share's mount is
        // checked: as many as the source's files need (counted as the
        // source was given, when it was).
        backup::ConnectShareWritersAhead(App().backup_engine().shares(), App().home().Default_IP,
                                         App().home().Default_Folder,
                                         src == preparedSource_ ? preparedHelpers_ : backup::ShareWritersFor(src));
        // The run's pool takes them: a window shown again readies anew.
        preparedSource_.clear();
        if (App().HasQuit()) return;
        const backup::ShareMountResult share =
            backup::MountDeviceShare(App().home().Default_IP, App().home().Default_MAC, App().home().Default_Folder);
        // The program ended while the share was mounted (a signal): its
        // windows and connection are gone.
        if (App().HasQuit()) return;
        App().home().Default_Dest = share.mountPoint;
        if (!share.reachable) {
            backup::quick::ShowUnreachable(App().home().Default_Host_Name, App().home().Default_IP, share.loginRefused);
            Hide();
            App().go_to_window(Place::Setup);
            return;
        }
        dst = App().home().Default_Dest;
    } else {
        dst = userDst;
    }

    if (!backup::quick::HasDatabase()) return;
    backup::quick::QueueSingleRun(shared.Next_t_id, stamp, src, dst,
                                  [keep = run.KeepUntilStored()](backup::quick::Queued queued) {
        if (queued == backup::quick::Queued::No) return;
        App().navigation().hide(Place::QuickDestination);
        if (queued == backup::quick::Queued::DbError) App().navigation().Ask(request::BackToHome{});
        if (auto* self = ::QuickBackup_if_open()) self->Hide();
    });
}

} // namespace win
