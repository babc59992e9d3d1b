// The task editor's pages: name and folders with the folder choosers and the
// mount check, the schedule and option controls, navigation and the summary.
#include "windows/editor/add_modify.h"

#include "model/api.h"
#include "engine/language.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderdialog.h"
#include "rbframework/mounttable.h"

namespace win {

namespace {

// Appends one row for each comma-separated field of items, taking fields by 1-based position. Rows
// already in the list are kept.
void fill(rb::PopupMenu& list, const std::string& items) {
    const int n = backup::CountFields(items, ",");
    for (int i = 1; i <= n; ++i) list.AddRow(backup::NthField(items, ",", i));
}

// There are twenty-four hour entries with midnight first, so a row's index equals its hour: index
// 12 is "PM12:00".
const char* const kHours =
    "AM 0:00,AM 1:00,AM 2:00,AM 3:00,AM 4:00,AM 5:00,AM 6:00,AM 7:00,AM 8:00,AM 9:00,AM10:00,AM11:00,"
    "PM12:00,PM 1:00,PM 2:00,PM 3:00,PM 4:00,PM 5:00,PM 6:00,PM 7:00,PM 8:00,PM 9:00,PM10:00,PM11:00";
const char* const kMonthDays = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";
const char* const kWeekdays = "Sunday,Monday,Tuesday,Wednsday,Thursday,Friday,Saturday";

// Cursor of a button: the finger while it can be pressed.
rb::Cursor buttonCursor(const rb::Control& c) {
    // A disabled button gets the plain arrow.
    return c.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow;
}

}  // namespace

// Any k outside 1 to 4 gives an empty string.
std::string Add_Modify::DescriptionText(int k) {
    switch (k) {
    case 1: return "Skip the files has the same building date in source and destination.";
    case 2: return "Replace the files has the same building date in source and destination.";
    case 3: return "Save task in multi quick backup task list and all task list";
    case 4: return "Only save task in all task list";
    default: return {};
    }
}

std::string Add_Modify::WeekdayNames() {
    // Uses the first line of section 5 of the chosen language as the comma-separated weekday list.
    // If that section cannot be read, the built-in English list is used.
    if (auto l = backup::ReadUncountedSection(App().tasks().Language(), 5, 1)) return (*l)[0];
    return kWeekdays;
}

std::string Add_Modify::StoredExtensions(const std::string& areaText) {
    // "\r\n" is turned into "\r" before any lone "\n" is, so a Windows line ending gives one
    // separator, not two: "a\r\nb\nc" becomes "a\rb\rc".
    return backup::ReplaceAll(backup::ReplaceAll(areaText, "\r\n", "\r"), "\n", "\r");
}

std::string Add_Modify::DisplayedExtensions(const std::string& stored) {
    // The reverse of StoredExtensions, again replacing pairs first, so "a\r\nb\rc" becomes
    // "a\nb\nc" and gains no empty line.
    return backup::ReplaceAll(backup::ReplaceAll(stored, "\r\n", "\n"), "\r", "\n");
}

// ------------------------------------------------------------------ page 0

void Add_Modify::task_name_field_TextChange() {
    // The name counts as filled only when it holds more than blanks; each folder only has to be
    // non-empty. Next follows the result both ways, on and off.
    const bool filled = !backup::Trim(task_name_field.Text()).empty() && !src_field.Text().empty() &&
                        !dst_field.Text().empty();
    Next_BTN.Enabled(filled);
}

void Add_Modify::src_field_TextChange() {
    // Unlike the name check, this only ever turns Next on, and it does not trim the name.
    if (!task_name_field.Text().empty() && !src_field.Text().empty() && !dst_field.Text().empty())
        Next_BTN.Enabled(true);
}

void Add_Modify::dst_field_TextChange() { src_field_TextChange(); }

void Add_Modify::browse_BTN1_Action() { chooseFolder(true); }
void Add_Modify::browse_BTN2_Action() { chooseFolder(false); }

void Add_Modify::chooseFolder(bool source) {
    rb::SelectFolderDialog dlg;
    dlg.ActionButtonCaption = "Select";
    dlg.PromptText = source ? "Please select the source directory" : "Please select the destination directory";
    rb::FolderItemPtr f = dlg.ShowModal();
    if (!f) return;
    const std::string p = f->AbsolutePath();
    // A volume root is a mount point; its share must be mounted once under
    // the volumes folder.
    const rb::VolumeCheck check = rb::CheckVolume(rb::ReadMountTable(), rb::RealVolumesPath(p), rb::VolumesFolder());
    // The mount check applies only to a volume root; any other folder is taken as chosen.
    if (check.volumeRoot) {
        // A source gets the warning when its share is mounted zero times or more than once. A
        // destination gets it only when mounted more than once, so a count of 0 passes for a
        // destination but not for a source.
        const bool warn = source ? check.count != 1 : check.count > 1;
        if (warn)
            rb::MsgBox("Please make sure your sharepoint " + check.name +
                       " was correctly mounted and no other device was mounted with the same name.");
    }
    (source ? src_field : dst_field).Text(p);
}

void Add_Modify::task_name_field_MouseEnter() { task_name_field.MouseCursor(rb::Cursor::IBeam); }
void Add_Modify::task_name_field_MouseExit() { task_name_field.MouseCursor(rb::Cursor::Arrow); }
void Add_Modify::src_field_MouseEnter() { src_field.MouseCursor(rb::Cursor::Arrow); }
void Add_Modify::dst_field_MouseEnter() { dst_field.MouseCursor(rb::Cursor::Arrow); }
void Add_Modify::browse_BTN1_MouseEnter() { browse_BTN1.MouseCursor(rb::Cursor::FingerPointer); }
void Add_Modify::browse_BTN2_MouseEnter() { browse_BTN2.MouseCursor(rb::Cursor::FingerPointer); }

// ------------------------------------------------------------ pages 1 to 3

void Add_Modify::CBox_start_hour_Open() {
    // Index 12 preselects "PM12:00", noon.
    fill(CBox_start_hour, kHours);
    CBox_start_hour.ListIndex(12);
}

void Add_Modify::CBox_monthday_Open() {
    fill(CBox_monthday, kMonthDays);
    // No day is preselected, and Next on the schedule page refuses Monthly until one is picked.
    CBox_monthday.ListIndex(-1);
}

void Add_Modify::CBox_Weekly_Open() {
    fill(CBox_Weekly, WeekdayNames());
    // As with the month day, Weekly needs a pick before Next will leave the page.
    CBox_Weekly.ListIndex(-1);
}

void Add_Modify::RBut_Daily_Action() { CBox_start_hour.Enabled(true); }
void Add_Modify::RBut_Weekly_Action() { CBox_start_hour.Enabled(true); }
void Add_Modify::RBut_Monthly_Action() { CBox_start_hour.Enabled(true); }
void Add_Modify::RBut_None_Action() {}

void Add_Modify::Clear_btn_Action() {
    rb::MessageDialog d;
    d.Icon = 1;
    d.ActionButton.Caption = "OK";
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    d.Message = "Are you sure to delete this schedule?";
    d.Explanation = "";
    // Only the OK button goes on; Cancel or closing the dialog leaves the schedule as it is.
    if (d.ShowModal() != &d.ActionButton) return;

    // (While a deletion under way holds the database the store writes it
    // once the deletion has ended; this handler returns at once.)
    const int32_t id = editing_.value_or(-1);
    // The callback may run after the window is gone. The weak pointer to alive_ expires with the
    // window, and the callback then only reports an error and touches no control.
    App().tasks().ClearSchedule(id, [this, alive = std::weak_ptr<char>(alive_)](const std::optional<std::string>& error) {
        if (!alive.lock()) {
            if (error) rb::MsgBox("DB Error:" + *error);
            return;
        }
        // Success and failure both leave the schedule shown as None; after a failure the message
        // is shown and the editor closes.
        RBut_None.Value(true);
        RBut_None.Enabled(true);
        if (error) {
            rb::MsgBox("DB Error:" + *error);
            Close();
        }
    });
}

void Add_Modify::setDescription(int which, int k) {
    std::string text = DescriptionText(k);
    // The English text stands unless a language file is chosen and its section 3 can be read; then
    // line k of that section is used (index k-1).
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file) {
        if (auto l = backup::ReadCountedSection(lang, 3, 39, k, "")) text = (*l)[static_cast<std::size_t>(k - 1)];
    }
    des(which).Text(text);
}

// Label 0 describes the backup type and label 1 the quick-backup choice.
void Add_Modify::incre_type_Action() { setDescription(0, 1); }
void Add_Modify::full_type_Action() { setDescription(0, 2); }
void Add_Modify::QB_yes_Action() { setDescription(1, 3); }
void Add_Modify::QB_no_Action() { setDescription(1, 4); }

void Add_Modify::Clear_btn_MouseEnter() { Clear_btn.MouseCursor(buttonCursor(Clear_btn)); }
void Add_Modify::Excluded_extensions_field_MouseEnter() {
    Excluded_extensions_field.MouseCursor(rb::Cursor::IBeam);
}
void Add_Modify::Excluded_extensions_field_MouseExit() {
    Excluded_extensions_field.MouseCursor(rb::Cursor::Arrow);
}
void Add_Modify::Page5_run_MouseEnter() { Page5_run.MouseCursor(rb::Cursor::FingerPointer); }

// --------------------------------------------------------------- navigation

void Add_Modify::Next_BTN_Action() {
    // Page 1 is the schedule page; choosing Monthly or Weekly without picking its day keeps the
    // editor there.
    if (current_page == 1) {
        if (RBut_Monthly.Value() && CBox_monthday.ListIndex() == -1) {
            rb::MsgBox("Please select the monthday first!");
            return;
        }
        if (RBut_Weekly.Value() && CBox_Weekly.ListIndex() == -1) {
            rb::MsgBox("Please select the weekday first!");
            return;
        }
    }
    // The summary is built on leaving page 3, so it reflects every earlier page before page 4 is
    // shown.
    if (current_page == 3) buildSummary();
    current_page = current_page + 1;
    move_to_page(current_page);
}

void Add_Modify::buildSummary() {
    // The twelve lines of section 4, or their English texts.
    std::vector<std::string> l = {"Factors",
                                  "Values",
                                  "Task name",
                                  "Source folder",
                                  "Destination folder",
                                  "Schedule",
                                  "Daily,Weekly,Monthly,None",
                                  "Excluded extentions",
                                  "Backup type",
                                  "Incremental,Full",
                                  "Save as quick backup task",
                                  "Yes,No"};
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file) {
        if (auto r = backup::ReadCountedSection(lang, 4, 13, 12,
                                                "language file is incorrect with this page, default is English"))
            l = *r;
    }
    // line is 1-based over the twelve lines; field(n, k) is the k-th comma field of line n, so
    // field(10, 2) is "Full" in English.
    auto line = [&](int n) -> const std::string& { return l[static_cast<std::size_t>(n - 1)]; };
    auto field = [&](int n, int k) { return backup::NthField(line(n), ",", k); };
    const std::string sep = "  /   ";

    std::string schedule;
    // Weekly with Monday at noon gives "Weekly  /   Monday  /   PM12:00"; None has no day and no
    // hour.
    if (RBut_Daily.Value())
        schedule = field(7, 1) + sep + CBox_start_hour.Text();
    else if (RBut_Weekly.Value())
        schedule = field(7, 2) + sep + CBox_Weekly.Text() + sep + CBox_start_hour.Text();
    else if (RBut_Monthly.Value())
        schedule = field(7, 3) + sep + CBox_monthday.Text() + sep + CBox_start_hour.Text();
    else
        schedule = field(7, 4);

    info_list.ColumnCount(2);
    info_list.HasHeading(true);
    info_list.Heading(0, line(1));
    info_list.Heading(1, line(2));
    // Each row puts the label in column 0 and the value in column 1 of the row just added.
    auto row = [&](const std::string& label, const std::string& value) {
        info_list.AddRow(label);
        info_list.Cell(info_list.LastIndex(), 1, value);
    };
    row(line(3), task_name_field.Text());
    row(line(4), src_field.Text());
    row(line(5), dst_field.Text());
    row(line(6), schedule);
    row(line(8), Excluded_extensions_field.Text());
    row(line(9), incre_type.Value() ? field(10, 1) : field(10, 2));
    row(line(11), QB_yes.Value() ? field(12, 1) : field(12, 2));
}

void Add_Modify::Back_BTN_Action() {
    current_page = current_page - 1;
    move_to_page(current_page);
    if (current_page == 0) {
        // Returning to page 0 turns Next on and shows it again after the move.
        Next_BTN.Enabled(true);
        Next_BTN.Visible(true);
    } else if (current_page == 3) {
        // buildSummary only appends rows, so leaving the summary clears them; otherwise going
        // forward again would list every row twice.
        info_list.DeleteAllRows();
    }
}

void Add_Modify::Cancel_BTN_Action() {
    // Done was pressed: the task is saved whatever Cancel does, and the
    // editor closes once it is.
    if (saving_) {
        // Closing is refused while a save waits, and the editor closes itself once the task is
        // stored.
        rb::MsgBox(kBeingSaved);
        return;
    }
    // If the home window opened the editor, it is shown again before the editor closes. The flag
    // is then reset, so a later show starts without it.
    if (from_wizard_) App().navigation().show(Place::Home);
    from_wizard_ = false;
    Close();
}

void Add_Modify::ShowFor(const request::ShowEditor& r) {
    Show();
    // The flag is taken from the request after the window is shown.
    from_wizard_ = r.from_wizard;
}

void Add_Modify::Cancel_BTN_MouseEnter() { Cancel_BTN.MouseCursor(rb::Cursor::FingerPointer); }
void Add_Modify::Done_BTN_MouseEnter() { Done_BTN.MouseCursor(buttonCursor(Done_BTN)); }
void Add_Modify::Next_BTN_MouseEnter() { Next_BTN.MouseCursor(buttonCursor(Next_BTN)); }
void Add_Modify::Back_BTN_MouseEnter() { Back_BTN.MouseCursor(buttonCursor(Back_BTN)); }

}  // namespace win
