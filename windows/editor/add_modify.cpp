// The task editor's window: its layout, its Open and Close events and the page
// machinery that shows one page at a time with its step markers and buttons.
#include "windows/editor/add_modify.h"

#include "model/api.h"
#include "model/pictures.h"
#include "engine/language.h"
#include "rbframework/dialogs.h"

#include <QWidget>

RB_DEFINE_WINDOW(win, Add_Modify)

namespace win {

namespace {

// Places a control at (x, y) relative to the page canvas that holds it.
void onPage(rb::Control& c, rb::Canvas& page, int x, int y, int w, int h) {
    // The offset is taken from where the page stands at this call. Page3 is laid out at (728,
    // -14), so a control at x 88, y 6 on it gets the bounds (816, -8).
    c.SetBounds(page.Left() + x, page.Top() + y, w, h);
}

void bevel(rb::BevelButton& b, const std::string& caption) {
    b.Caption(caption);
    b.TextSize(12);
    b.Bevel(0);
    b.CaptionAlign(3);
    b.AcceptFocus(false);
}

// Every page canvas is 437 by 277. Page1 alone starts visible; page_show moves each other page
// onto Page1's place when that page is shown.
void pageCanvas(rb::Canvas& c, const std::string& name, int left, int top, bool visible, int tab) {
    c.Name(name);
    c.SetBounds(left, top, 437, 277);
    c.EraseBackground(true);
    c.DoubleBuffer(false);
    c.AcceptFocus(false);
    c.Visible(visible);
    c.TabIndex(tab);
}

// Markers are 31 by 28 canvases that show the picture as their backdrop. This helper takes top
// before left, the other way round from SetBounds.
void marker(rb::Canvas& c, const std::string& name, const rb::PicturePtr& picture, int top, int left,
            bool visible, int tab) {
    c.Name(name);
    c.Backdrop(picture);
    c.SetBounds(left, top, 31, 28);
    c.Visible(visible);
    c.TabIndex(tab);
}

// The group boxes draw their captions a few pixels in from their left
// edge, clear of the frame's corner, with the frame's top line through the
// middle of the caption: the laid-out controls of a group (a popup 14 pixels
// below the group's top) then lie inside its frame, not across its line.
void insetCaption(rb::GroupBox& g) {
    g.widget()->setStyleSheet(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 4px; margin-top: 7px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 6px; "
        "padding: 0px 2px; background-color: palette(window); }");
}

// Every label of the ams array gets the same Name; only its text and tab order differ.
void label(rb::StaticText& t, const std::string& text, int tab) {
    t.Name("ams");
    t.Text(text);
    t.TabIndex(tab);
}

}  // namespace

Add_Modify::Add_Modify() = default;
Add_Modify::~Add_Modify() = default;

// The window has no close button and cannot be resized or maximized, but it can be minimized.
void Add_Modify::Layout() {
    Width(687);
    Height(349);
    MinWidth(64);
    MinHeight(64);
    MaxWidth(32000);
    MaxHeight(32000);
    Resizeable(false);
    LiveResize(true);
    CloseButton(false);
    MinimizeButton(true);
    MaximizeButton(false);
    Frame(0);
    Placement(0);
    Composite(false);
    MenuBarVisible(true);
    BackColor(0xFFFFFF);
    HasBackColor(false);
    Title("Add");
    Show();
}

// _CreateControls1 ends by attaching the handlers of the controls set up in both halves, so it has
// to run second.
void Add_Modify::CreateControls() {
    _CreateControls0();
    _CreateControls1();
}

void Add_Modify::_CreateControls0() {
    // Every group box of grs gets the inset-caption style here, including grs(3) and grs(4), which
    // are laid out later in _CreateControls1.
    for (int i = 0; i < grs.Count(); ++i) insetCaption(grs(i));

    Cancel_BTN.Name("Cancel_BTN");
    bevel(Cancel_BTN, "Cancel");
    Cancel_BTN.SetBounds(595, 307, 60, 22);
    Cancel_BTN.TabIndex(2);

    // Page2 holds the schedule page. It starts hidden below the window and is moved onto Page1's
    // place by page_show.
    pageCanvas(Page2, "Page2", 230, 370, false, 5);

    grs(0).Name("grs");
    grs(0).Parent(&Page2);
    onPage(grs(0), Page2, 75, 6, 286, 258);
    grs(0).Caption("Schedule");
    grs(0).TabIndex(0);

    Clear_btn.Name("Clear_btn");
    Clear_btn.Parent(&grs(0));
    onPage(Clear_btn, Page2, 266, 233, 80, 22);
    Clear_btn.Caption("Clear");
    // Clear starts hidden. Event_Open also disables it, and EditTask enables it only when the task
    // has schedule rows.
    Clear_btn.Visible(false);
    Clear_btn.TabIndex(2);

    grs(1).Name("grs");
    grs(1).Parent(&grs(0));
    onPage(grs(1), Page2, 86, 23, 260, 41);
    grs(1).Caption("Time mode");
    grs(1).TabIndex(3);

    CBox_start_hour.Name("CBox_start_hour");
    CBox_start_hour.Parent(&grs(1));
    onPage(CBox_start_hour, Page2, 218, 37, 101, 20);
    CBox_start_hour.TabIndex(0);

    label(ams(10), "Start time:", 1);
    ams(10).Parent(&grs(1));
    onPage(ams(10), Page2, 152, 37, 72, 20);

    grs(2).Name("grs");
    grs(2).Parent(&grs(0));
    onPage(grs(2), Page2, 86, 65, 260, 155);
    grs(2).Caption("Date mode");
    grs(2).TabIndex(4);

    // One row per schedule-mode radio button. The rows are stacked 32 pixels apart, so Day of week
    // (y 126) and Day of month (y 158) line up with CBox_Weekly and CBox_monthday.
    struct Radio {
        rb::RadioButton& b;
        const char* name;
        const char* caption;
        int y, w, tab;
    };
    for (const Radio& r : {Radio{RBut_Daily, "RBut_Daily", "Daily", 94, 100, 0},
                           Radio{RBut_Weekly, "RBut_Weekly", "Day of week:", 126, 120, 1},
                           Radio{RBut_Monthly, "RBut_Monthly", "Day of month:", 158, 120, 2},
                           Radio{RBut_None, "RBut_None", "None schedule", 190, 120, 3}}) {
        r.b.Name(r.name);
        r.b.Parent(&grs(2));
        onPage(r.b, Page2, 95, r.y, r.w, 20);
        r.b.Caption(r.caption);
        r.b.TabIndex(r.tab);
    }
    // No schedule is the default, until the user picks a mode or EditTask loads one.
    RBut_None.Value(true);

    CBox_monthday.Name("CBox_monthday");
    CBox_monthday.Parent(&grs(2));
    onPage(CBox_monthday, Page2, 220, 158, 80, 20);
    CBox_monthday.TabIndex(6);

    CBox_Weekly.Name("CBox_Weekly");
    CBox_Weekly.Parent(&grs(2));
    onPage(CBox_Weekly, Page2, 220, 126, 80, 20);
    CBox_Weekly.TabIndex(7);

    // The two day lists are 80 pixels wide: one pixel less of text lets the
    // longest day name show whole beside the popup's arrow.
    CBox_monthday.TextSize(11);
    CBox_Weekly.TextSize(11);

    // Page1 is the first page and stays where it is laid out; every other page is shown at its
    // top-left.
    pageCanvas(Page1, "Page1", 230, 18, true, 6);

    label(ams(7), "Destination Folder:", 0);
    ams(7).Parent(&Page1);
    onPage(ams(7), Page1, 14, 171, 157, 20);

    label(ams(6), "Source Folder:", 1);
    ams(6).Parent(&Page1);
    onPage(ams(6), Page1, 14, 95, 157, 20);

    task_name_field.Name("task_name_field");
    task_name_field.Parent(&Page1);
    onPage(task_name_field, Page1, 95, 15, 276, 22);
    task_name_field.TabIndex(2);

    label(ams(5), "Task Name:", 3);
    ams(5).Parent(&Page1);
    onPage(ams(5), Page1, 14, 15, 78, 20);

    Separator2.Name("Separator2");
    Separator2.Parent(&Page1);
    onPage(Separator2, Page1, 14, 40, 370, 11);
    Separator2.TabIndex(4);

    src_field.Name("src_field");
    src_field.Parent(&Page1);
    onPage(src_field, Page1, 14, 125, 357, 22);
    src_field.TabIndex(5);

    Separator3.Name("Separator3");
    Separator3.Parent(&Page1);
    onPage(Separator3, Page1, 14, 148, 408, 11);
    Separator3.TabIndex(6);

    dst_field.Name("dst_field");
    dst_field.Parent(&Page1);
    onPage(dst_field, Page1, 14, 198, 357, 22);
    dst_field.TabIndex(7);

    browse_BTN1.Name("browse_BTN1");
    browse_BTN1.Parent(&Page1);
    onPage(browse_BTN1, Page1, 380, 124, 45, 22);
    browse_BTN1.Caption("...");
    browse_BTN1.Bold(true);
    browse_BTN1.TabIndex(9);

    browse_BTN2.Name("browse_BTN2");
    browse_BTN2.Parent(&Page1);
    onPage(browse_BTN2, Page1, 380, 197, 45, 22);
    browse_BTN2.Caption("...");
    browse_BTN2.Bold(true);
    browse_BTN2.TabIndex(10);

    pageCanvas(Page3, "Page3", 728, -14, false, 7);

    label(ams(8), "Excluded extensions(Optional):", 0);
    ams(8).Parent(&Page3);
    onPage(ams(8), Page3, 88, 6, 194, 20);

    Excluded_extensions_field.Name("Excluded_extensions_field");
    Excluded_extensions_field.Parent(&Page3);
    onPage(Excluded_extensions_field, Page3, 88, 31, 261, 204);
    // The default exclusion patterns, one per line.
    Excluded_extensions_field.Text("*.tmp\n*.ini");
    Excluded_extensions_field.TabIndex(1);

    pageCanvas(Page4, "Page4", 728, 281, false, 8);

    des(0).Name("des");
    des(0).Parent(&Page4);
    onPage(des(0), Page4, 18, 166, 401, 39);
    des(0).Multiline(true);
    des(0).Text(DescriptionText(1));
    des(0).TabIndex(0);
}

void Add_Modify::_CreateControls1() {
    label(ams(9), "Description", 1);
    ams(9).Parent(&Page4);
    onPage(ams(9), Page4, 18, 138, 100, 20);
    ams(9).Bold(true);

    grs(3).Name("grs");
    grs(3).Parent(&Page4);
    onPage(grs(3), Page4, 7, 18, 412, 89);
    grs(3).Caption("Type");
    grs(3).TabIndex(2);

    incre_type.Name("incre_type");
    incre_type.Parent(&grs(3));
    onPage(incre_type, Page4, 24, 42, 100, 20);
    incre_type.Caption("Incremental");
    // Incremental is the default backup type; EditTask replaces it with the stored type.
    incre_type.Value(true);
    incre_type.TabIndex(0);

    full_type.Name("full_type");
    full_type.Parent(&grs(3));
    onPage(full_type, Page4, 24, 74, 100, 20);
    full_type.Caption("Full");
    full_type.TabIndex(1);

    des(1).Name("des");
    des(1).Parent(&Page4);
    onPage(des(1), Page4, 17, 208, 402, 39);
    des(1).Multiline(true);
    // The layout's text ends in a full stop; the Yes button's own does not.
    des(1).Text(DescriptionText(3) + ".");
    des(1).Visible(false);
    des(1).TabIndex(4);

    grs(4).Name("grs");
    grs(4).Parent(&Page4);
    onPage(grs(4), Page4, 216, 18, 203, 89);
    grs(4).Caption("Save as multi quick backup task");
    // The quick-backup group and its second description start hidden.
    grs(4).Visible(false);
    grs(4).TabIndex(5);

    QB_yes.Name("QB_yes");
    QB_yes.Parent(&grs(4));
    onPage(QB_yes, Page4, 233, 42, 100, 20);
    QB_yes.Caption("Yes");
    // Yes is the default for the quick-backup choice until EditTask loads the stored value.
    QB_yes.Value(true);
    QB_yes.TabIndex(0);

    QB_no.Name("QB_no");
    QB_no.Parent(&grs(4));
    onPage(QB_no, Page4, 233, 74, 100, 20);
    QB_no.Caption("No");
    QB_no.TabIndex(1);

    pageCanvas(Page5, "Page5", 728, 580, false, 11);

    info_list.Name("info_list");
    info_list.Parent(&Page5);
    // The summary list uses the full kSummaryHeight; saving_text below overlaps its lower part.
    onPage(info_list, Page5, 17, 15, 402, kSummaryHeight);
    info_list.ColumnCount(2);
    info_list.HasHeading(false);
    info_list.DefaultRowHeight(20);
    info_list.ColumnsResizable(true);
    info_list.SelectionType(0);
    info_list.RequiresSelection(true);
    info_list.ScrollBarHorizontal(true);
    info_list.ScrollBarVertical(true);
    info_list.GridLinesHorizontal(0);
    info_list.GridLinesVertical(0);
    info_list.UseFocusRing(false);
    info_list.TabIndex(0);

    // Shown only while a save waits; the summary then makes room above it.
    saving_text.Name("saving_text");
    saving_text.Parent(&Page5);
    // The top is 15 + kSummaryHeight - kSavingTextHeight, so the bottom edge of saving_text meets
    // the bottom edge of info_list.
    onPage(saving_text, Page5, 17, 15 + kSummaryHeight - kSavingTextHeight, 402, kSavingTextHeight);
    saving_text.Multiline(true);
    // The same kBeingSaved text is the message Event_CancelClose shows while a save is pending.
    saving_text.Text(kBeingSaved);
    saving_text.Visible(false);

    Page5_run.Name("Page5_run");
    // The run checkbox and the four buttons take window coordinates, not page offsets, so they
    // stay put while pages change. page_show enables the checkbox only on the summary page.
    Page5_run.SetBounds(244, 309, 138, 20);
    Page5_run.Caption("Run immediately");
    Page5_run.Enabled(false);
    Page5_run.Visible(false);
    Page5_run.TabIndex(12);

    Done_BTN.Name("Done_BTN");
    bevel(Done_BTN, "Done");
    // Done sits at x 375. move_to_page(4) moves it to Next's x (523), since Next is hidden there.
    Done_BTN.SetBounds(375, 307, 60, 22);
    Done_BTN.Enabled(false);
    Done_BTN.Visible(false);
    Done_BTN.TabIndex(13);

    const rb::PicturePtr arrow = webdevarrowright32x32();
    const rb::PicturePtr tick = webdevok32x32();

    // The step labels ams(0) to ams(4) lie beside the marker rows at tops 18, 58, 105, 145 and
    // 189. page_show bolds the label of the current step.
    label(ams(0), "Define", 16);
    ams(0).SetBounds(63, 18, 84, 28);
    // Arrows r1 to r5 sit at x 20 and ticks d1 to d4 at x 176. Only r1 starts visible, marking the
    // first step.
    marker(r4, "r4", arrow, 146, 20, false, 20);
    marker(r5, "r5", arrow, 189, 20, false, 21);
    marker(d1, "d1", tick, 18, 176, false, 27);
    marker(d2, "d2", tick, 60, 176, false, 28);
    marker(d3, "d3", tick, 102, 176, false, 29);
    marker(d4, "d4", tick, 145, 176, false, 30);
    label(ams(1), "Schedule", 32);
    ams(1).SetBounds(63, 58, 84, 28);
    label(ams(2), "File type", 33);
    ams(2).SetBounds(63, 105, 84, 28);
    label(ams(3), "Backup type", 34);
    ams(3).SetBounds(63, 145, 84, 28);
    label(ams(4), "Information", 35);
    ams(4).SetBounds(63, 189, 84, 28);
    marker(r3, "r3", arrow, 103, 20, false, 19);
    marker(r2, "r2", arrow, 60, 20, false, 18);
    marker(r1, "r1", arrow, 18, 20, true, 17);

    Next_BTN.Name("Next_BTN");
    bevel(Next_BTN, "Next");
    Next_BTN.SetBounds(523, 307, 60, 22);
    // Next and Back start disabled; move_to_page sets them for each page.
    Next_BTN.Enabled(false);
    Next_BTN.TabIndex(36);

    Back_BTN.Name("Back_BTN");
    bevel(Back_BTN, "Back");
    Back_BTN.SetBounds(451, 307, 60, 22);
    Back_BTN.Enabled(false);
    Back_BTN.TabIndex(37);

    label(ams(12), "Day of month:", 38);
    ams(12).SetBounds(631, 464, 92, 20);
    label(ams(11), "Day of week:", 39);
    ams(11).SetBounds(631, 432, 92, 20);

    // Handlers last, so no handler runs for the settings above.
    Cancel_BTN.Action = [this] { Cancel_BTN_Action(); };
    Cancel_BTN.MouseEnter = [this] { Cancel_BTN_MouseEnter(); };
    Clear_btn.Action = [this] { Clear_btn_Action(); };
    Clear_btn.MouseEnter = [this] { Clear_btn_MouseEnter(); };
    CBox_start_hour.Open = [this] { CBox_start_hour_Open(); };
    RBut_Daily.Action = [this] { RBut_Daily_Action(); };
    RBut_Weekly.Action = [this] { RBut_Weekly_Action(); };
    RBut_Monthly.Action = [this] { RBut_Monthly_Action(); };
    RBut_None.Action = [this] { RBut_None_Action(); };
    CBox_monthday.Open = [this] { CBox_monthday_Open(); };
    CBox_Weekly.Open = [this] { CBox_Weekly_Open(); };
    task_name_field.TextChange = [this] { task_name_field_TextChange(); };
    task_name_field.MouseEnter = [this] { task_name_field_MouseEnter(); };
    task_name_field.MouseExit = [this] { task_name_field_MouseExit(); };
    src_field.TextChange = [this] { src_field_TextChange(); };
    src_field.MouseEnter = [this] { src_field_MouseEnter(); };
    dst_field.TextChange = [this] { dst_field_TextChange(); };
    dst_field.MouseEnter = [this] { dst_field_MouseEnter(); };
    browse_BTN1.Action = [this] { browse_BTN1_Action(); };
    browse_BTN1.MouseEnter = [this] { browse_BTN1_MouseEnter(); };
    browse_BTN2.Action = [this] { browse_BTN2_Action(); };
    browse_BTN2.MouseEnter = [this] { browse_BTN2_MouseEnter(); };
    Excluded_extensions_field.MouseEnter = [this] { Excluded_extensions_field_MouseEnter(); };
    Excluded_extensions_field.MouseExit = [this] { Excluded_extensions_field_MouseExit(); };
    incre_type.Action = [this] { incre_type_Action(); };
    full_type.Action = [this] { full_type_Action(); };
    QB_yes.Action = [this] { QB_yes_Action(); };
    QB_no.Action = [this] { QB_no_Action(); };
    Page5_run.MouseEnter = [this] { Page5_run_MouseEnter(); };
    Done_BTN.Action = [this] { Done_BTN_Action(); };
    Done_BTN.MouseEnter = [this] { Done_BTN_MouseEnter(); };
    Next_BTN.Action = [this] { Next_BTN_Action(); };
    Next_BTN.MouseEnter = [this] { Next_BTN_MouseEnter(); };
    Back_BTN.Action = [this] { Back_BTN_Action(); };
    Back_BTN.MouseEnter = [this] { Back_BTN_MouseEnter(); };
}

// ------------------------------------------------------------------ opening

void Add_Modify::Event_Open() {
    // The schedule page's lists get the room their day names need.
    CBox_Weekly.Left(CBox_Weekly.Left() + 30);
    CBox_monthday.Left(CBox_monthday.Left() + 30);
    RBut_Weekly.Width(RBut_Weekly.Width() + 30);
    RBut_Monthly.Width(RBut_Monthly.Width() + 30);

    // Section 3: 38 lines, counted with the marker "4".
    std::optional<std::vector<std::string>> lines;
    // The language file is read only when the current language choice has one; otherwise every
    // control keeps its built-in English text.
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file)
        lines = backup::ReadCountedSection(lang, 3, 39, 38,
                                           "language file is incorrect with this window, default is English");
    // A section of fewer than 38 lines is not used at all, and the controls keep the texts set in
    // CreateControls.
    if (lines && lines->size() >= 38) {
        const std::vector<std::string>& l = *lines;
        // line is one-based: line(1) is l[0].
        auto line = [&](int n) -> const std::string& { return l[static_cast<std::size_t>(n - 1)]; };
        des(0).Text(line(1));
        des(1).Text(line(3));
        for (int i = 0; i <= 12; ++i) ams(i).Text(line(5 + i));
        for (int i = 0; i <= 4; ++i) grs(i).Caption(line(18 + i));
        Page5_run.Caption(line(23));
        Done_BTN.Caption(line(24));
        Back_BTN.Caption(line(25));
        Next_BTN.Caption(line(26));
        Cancel_BTN.Caption(line(27));
        RBut_Daily.Caption(line(28));
        RBut_Weekly.Caption(line(29));
        RBut_Monthly.Caption(line(30));
        RBut_None.Caption(line(31));
        Clear_btn.Caption(line(32));
        incre_type.Caption(line(33));
        full_type.Caption(line(34));
        QB_yes.Caption(line(35));
        QB_no.Caption(line(36));
    } else {
        // A short section counts as none, so both titles below also fall back to English.
        lines.reset();
    }

    modifyTitle_ = lines ? (*lines)[37] : std::string("Modify");
    Title(lines ? (*lines)[36] : std::string("Add"));
    Clear_btn.Enabled(false);
    // The start-hour list is enabled only while a dated mode (daily, weekly or monthly) is chosen.
    if (RBut_Daily.Value() || RBut_Weekly.Value() || RBut_Monthly.Value()) CBox_start_hour.Enabled(true);

    Navigation& nav = App().navigation();
    // The Home window is hidden while the editor is open; the editor then announces itself as
    // open.
    if (rb::Window* home = nav.if_open(Place::Home)) home->Hide();
    nav.Announce(Place::Editor, true);
}

bool Add_Modify::EditTask(int32_t id) {
    // Remembers which task is being edited. The task's source and destination folders are
    // read-only from here on.
    editing_ = id;
    src_field.ReadOnly(true);
    dst_field.ReadOnly(true);
    // modifyTitle_ is set by Event_Open, which must run first for the language file's title to
    // appear.
    Title(modifyTitle_);

    // The editor never stays half loaded.
    TaskStore& store = App().tasks();
    TaskRecord task;
    std::vector<ScheduleRow> schedule;
    std::string error;
    // When no database exists, a fixed message is shown. A failed lookup shows the store's error
    // text. A missing task closes the window without a message.
    switch (store.Task(id, &task, &error)) {
    case TaskStore::Lookup::Found: break;
    case TaskStore::Lookup::NoDatabase: rb::MsgBox("DB file [malvor_backup.db] not found!"); Close(); return false;
    case TaskStore::Lookup::Failed: rb::MsgBox(error); Close(); return false;
    case TaskStore::Lookup::Missing: Close(); return false;
    }
    task_name_field.Text(task.name);
    src_field.Text(task.source);
    dst_field.Text(task.destination);
    Excluded_extensions_field.Text(DisplayedExtensions(task.excluded));
    // The stored flags choose one radio button of each pair.
    if (task.incremental)
        incre_type.Value(true);
    else
        full_type.Value(true);
    if (task.quick)
        QB_yes.Value(true);
    else
        QB_no.Value(true);
    is_new_schedule = false;

    // Any result other than Found shows the returned error text and closes the window.
    if (store.Schedule(id, &schedule, &error) != TaskStore::Lookup::Found) {
        rb::MsgBox(error);
        Close();
        return false;
    }
    const std::size_t n = schedule.size();
    if (n > 0) {
        const ScheduleRow& first = schedule.front();
        // Seven rows are read as Daily. The month-day and weekday checks run after it. For
        // example, a single row with weekday 3 and no month day selects Weekly and row 3 of the
        // week list.
        if (n == 7) RBut_Daily.Value(true);
        if (!first.monthday.null) {
            RBut_Monthly.Value(true);
            // The stored number is used directly as the row index of the list.
            CBox_monthday.ListIndex(static_cast<int>(first.monthday.number));
        }
        if (!first.weekday.null && n == 1) {
            RBut_Weekly.Value(true);
            CBox_Weekly.ListIndex(static_cast<int>(first.weekday.number));
        }
        if (!first.start_hour.null) CBox_start_hour.ListIndex(static_cast<int>(first.start_hour.number));
        is_new_schedule = false;
        // A task with schedule rows can be cleared. A task without them is marked as a new
        // schedule, and Clear stays disabled.
        Clear_btn.Enabled(true);
    } else {
        RBut_None.Value(true);
        is_new_schedule = true;
        Clear_btn.Enabled(false);
    }

    // Checked again because loading may have picked a dated mode.
    if (RBut_Daily.Value() || RBut_Weekly.Value() || RBut_Monthly.Value()) CBox_start_hour.Enabled(true);
    return true;
}

bool Add_Modify::Event_CancelClose(bool appQuitting) {
    // Returning true keeps the window open. This happens only while a save is pending and the
    // application is not quitting.
    if (!saving_ || appQuitting) return false;
    rb::MsgBox(kBeingSaved);
    return true;
}

// Pairs with the announcement in Event_Open: the editor is now reported closed.
void Add_Modify::Event_Close() { App().navigation().Announce(Place::Editor, false); }

// ------------------------------------------------------------ page machinery

void Add_Modify::control_buttons(int32_t done, int32_t next, int32_t back, int32_t cancel) {
    // For each button, 0 hides and disables it, 1 shows and enables it, and any other value leaves
    // it as it is. For example, move_to_page(4) passes (1, 0, 1, 1), so Done shows and Next hides.
    rb::BevelButton* buttons[] = {&Done_BTN, &Next_BTN, &Back_BTN, &Cancel_BTN};
    const int32_t values[] = {done, next, back, cancel};
    for (int i = 0; i < 4; ++i) {
        if (values[i] == 0) {
            buttons[i]->Enabled(false);
            buttons[i]->Visible(false);
        } else if (values[i] == 1) {
            buttons[i]->Enabled(true);
            buttons[i]->Visible(true);
        }
    }
}

void Add_Modify::move_to_page(int32_t page) {
    current_page = page;
    switch (page) {
    // On the first page only Cancel is enabled; Back and Next are then shown but stay disabled.
    case 0:
        control_buttons(0, 0, 0, 1);
        Back_BTN.Visible(true);
        Next_BTN.Visible(true);
        page_show(0);
        break;
    case 1:
    case 2:
    case 3:
        control_buttons(0, 1, 1, 1);
        page_show(page);
        break;
    case 4:
        control_buttons(1, 0, 1, 1);
        page_show(4);
        // Done takes the place of the hidden Next button at x 523.
        Done_BTN.Left(Next_BTN.Left());
        break;
    // A page outside 0 to 4 is stored in current_page but changes no control.
    default:
        break;
    }
}

void Add_Modify::page_show(int32_t page) {
    // page_show ignores a page outside 0 to 4.
    if (page < 0 || page > 4) return;
    rb::Canvas* pages[] = {&Page1, &Page2, &Page3, &Page4, &Page5};
    for (int p = 0; p < 5; ++p) {
        if (p == page) {
            pages[p]->Visible(true);
            // Page1 stays where it was laid out; each other page, when shown, is moved onto
            // Page1's top-left.
            if (p > 0) {
                pages[p]->Top(Page1.Top());
                pages[p]->Left(Page1.Left());
            }
        } else {
            pages[p]->Visible(false);
        }
    }
    rb::Canvas* arrows[] = {&r1, &r2, &r3, &r4, &r5};
    rb::Canvas* ticks[] = {&d1, &d2, &d3, &d4};
    // Steps are numbered from 1. For page 2, current is 3: arrow r3 shows, ams(2) is bold, ticks
    // d1 and d2 show, and d3 and d4 hide.
    const int current = page + 1;
    for (int k = 1; k <= 5; ++k) {
        arrows[k - 1]->Visible(k == current);
        ams(k - 1).Bold(k == current);
        if (k <= 4) ticks[k - 1]->Visible(k < current);
    }
    // The run checkbox is enabled and visible only on the summary page.
    if (page == 4) {
        Page5_run.Enabled(true);
        Page5_run.Visible(true);
    } else {
        Page5_run.Enabled(false);
        Page5_run.Visible(false);
    }
}

}  // namespace win
