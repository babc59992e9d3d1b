// The task window's layout, its Open event, its resizing and the captions
// that the language file gives it.
#include "model/api.h"
#include "model/pictures.h"
#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/application.h"
#include "rbframework/picture.h"

#include <QLabel>

namespace win {

namespace {

// The four flags go to LockLeft, LockTop, LockRight and LockBottom in that order. MainTab passes
// all four as true, while the bottom-right buttons pass only right and bottom.
void locks(rb::Control& c, bool l, bool t, bool r, bool b) {
    c.LockLeft(l);
    c.LockTop(t);
    c.LockRight(r);
    c.LockBottom(b);
}

// The look every command button of the window shares: a push button with a
// small bevel and a centred caption that takes no focus.
void bevel(rb::BevelButton& b, const std::string& caption, bool bold) {
    // Only clear_btn passes bold as false. Relabel_from_language later replaces the captions set
    // here but leaves the rest of this look alone.
    b.ButtonType(0);
    b.Value(false);
    b.Bevel(0);
    b.CaptionAlign(3);
    b.CaptionPlacement(1);
    b.IconAlign(0);
    b.AcceptFocus(false);
    b.TextSize(12);
    b.Bold(bold);
    b.Caption(caption);
}

// What the four lists share: single selection, no grid lines, no rows.
template <class List>
void listDefaults(List& l) {
    // These values hold only until Event_Open. It turns headings on for task_list, info_list and
    // log_histry, and sets grid lines on task_list and log_histry.
    l.SelectionType(0);
    l.GridLinesHorizontal(0);
    l.GridLinesVertical(0);
    l.HeadingIndex(-1);
    l.HasHeading(false);
    l.DeleteAllRows();
}

}  // namespace

// The minimum size equals the starting 700 by 455, so the window can grow from its designed layout
// but never shrink below it.
void main_backup::Layout() {
    Backdrop(Macbackground());
    Placement(0);
    Width(700);
    Height(455);
    MinWidth(700);
    MinHeight(455);
    MaxWidth(32000);
    MaxHeight(32000);
    Frame(0);
    Composite(true);
    HasBackColor(true);
    BackColor(0xEFE2FF);
    Title("Pellora");
    Visible(true);
    FullScreen(false);
    MenuBarVisible(true);
    CloseButton(true);
    Resizeable(true);
    LiveResize(false);
    MaximizeButton(false);
    MinimizeButton(true);
}

// All controls are set up in one pass by _CreateControls0. Its handlers are attached only after
// every property is set.
void main_backup::CreateControls() { _CreateControls0(); }

void main_backup::_CreateControls0() {
    MainTab.Name("MainTab");
    MainTab.SetBounds(9, 41, 682, 403);
    locks(MainTab, true, true, true, true);
    MainTab.TabIndex(0);
    MainTab.SmallTabs(false);
    // The carriage return splits the two tab titles. Controls parented with index 1 belong to the
    // Tasks panel and those with index 2 to the Log panel. Run's callback sets Value(1) once the
    // queue has started, which shows the Log panel.
    MainTab.TabDefinition("Tasks\rLog");
    MainTab.Value(0);

    // Event_Open later turns on this list's heading and horizontal grid lines.
    // Relabel_from_language keeps it at one column before it sets the heading on column -1.
    task_list.Name("task_list");
    task_list.Parent(&MainTab, 1);
    task_list.SetBounds(21, 73, 163, 217);
    locks(task_list, true, true, false, false);
    task_list.TabIndex(0);
    task_list.TextSize(16);
    listDefaults(task_list);
    task_list.ColumnCount(1);
    task_list.ColumnWidths("");
    task_list.DefaultRowHeight(20);
    task_list.ColumnsResizable(false);
    task_list.ScrollBarHorizontal(true);
    task_list.ScrollBarVertical(true);
    task_list.RequiresSelection(false);
    task_list.UseFocusRing(true);

    Add_BTN.Name("Add_BTN");
    Add_BTN.Parent(&MainTab, 1);
    Add_BTN.SetBounds(312, 407, 60, 22);
    locks(Add_BTN, false, false, true, true);
    Add_BTN.TabIndex(1);
    bevel(Add_BTN, "Add", true);

    Edit_BTN.Name("Edit_BTN");
    Edit_BTN.Parent(&MainTab, 1);
    Edit_BTN.SetBounds(398, 407, 60, 22);
    locks(Edit_BTN, false, false, true, true);
    Edit_BTN.TabIndex(2);
    bevel(Edit_BTN, "Modify", true);

    Run_BTN.Name("Run_BTN");
    Run_BTN.Parent(&MainTab, 1);
    Run_BTN.SetBounds(569, 407, 60, 22);
    locks(Run_BTN, false, false, true, true);
    Run_BTN.TabIndex(3);
    bevel(Run_BTN, "Run", true);

    Log_list.Name("Log_list");
    Log_list.Parent(&MainTab, 2);
    Log_list.SetBounds(24, 83, 655, 261);
    locks(Log_list, true, true, true, true);
    Log_list.TabIndex(0);
    listDefaults(Log_list);
    Log_list.ColumnCount(1);
    // A 1200-pixel column with a horizontal scroll bar lets long lines run past the 655-pixel
    // width instead of being cut.
    Log_list.ColumnWidths("1200");
    Log_list.DefaultRowHeight(-1);
    Log_list.ColumnsResizable(false);
    Log_list.ScrollBarHorizontal(true);
    Log_list.ScrollBarVertical(true);
    Log_list.RequiresSelection(false);
    Log_list.UseFocusRing(true);
    // The database keeps every row; the window keeps the newest lines.
    Log_list.MaxRows(kLogListMaxRows);

    Del_BTN.Name("Del_BTN");
    Del_BTN.Parent(&MainTab, 1);
    Del_BTN.SetBounds(480, 407, 60, 22);
    locks(Del_BTN, false, false, true, true);
    Del_BTN.TabIndex(4);
    bevel(Del_BTN, "Delete", true);
    // The button starts disabled and stays so until a task is selected. select_row then enables it
    // through taskButtons, unless that task's Delete is running.
    Del_BTN.Enabled(false);

    // The Run command tests whether this group is visible to decide whether to ask before queuing
    // behind a running task. Event_Open hides it after the database loads.
    State_group.Name("State_group");
    State_group.Parent(&MainTab, 2);
    State_group.SetBounds(23, 369, 656, 75);
    locks(State_group, true, false, true, true);
    State_group.TabIndex(1);
    State_group.TextSize(10);
    State_group.Caption("");

    File_progress.Name("File_progress");
    File_progress.Parent(&State_group);
    File_progress.SetBounds(29, 417, 644, 20);
    locks(File_progress, true, false, true, true);
    File_progress.TabIndex(0);
    File_progress.Maximum(100);
    File_progress.Value(0);

    current_processing_file.Name("current_processing_file");
    current_processing_file.Parent(&State_group);
    current_processing_file.SetBounds(27, 392, 606, 20);
    locks(current_processing_file, false, false, false, false);
    current_processing_file.TabIndex(0);
    current_processing_file.TextAlign(0);
    current_processing_file.Text("");

    Stop_now_BTN.Name("Stop_now_BTN");
    Stop_now_BTN.Parent(&State_group);
    Stop_now_BTN.SetBounds(303, 369, 96, 17);
    locks(Stop_now_BTN, false, false, false, true);
    Stop_now_BTN.TabIndex(1);
    Stop_now_BTN.Default(false);
    Stop_now_BTN.Cancel(false);
    Stop_now_BTN.Caption("Stop");

    hidden_tid.Name("hidden_tid");
    hidden_tid.Parent(&State_group);
    hidden_tid.SetBounds(622, 393, 50, 20);
    locks(hidden_tid, false, false, true, true);
    hidden_tid.TabIndex(2);
    hidden_tid.Text("0");
    hidden_tid.Visible(false);

    version_text.Name("version_text");
    version_text.Parent(&MainTab, 1);
    version_text.SetBounds(574, 41, 126, 20);
    locks(version_text, false, true, true, false);
    version_text.TabIndex(5);
    version_text.TextAlign(0);
    version_text.Text("Version");

    // There are two columns, a label and its value. select_row adds one row per setting, with the
    // language text in column 0 and the task's value in column 1.
    info_list.Name("info_list");
    info_list.Parent(&MainTab, 1);
    info_list.SetBounds(196, 73, 483, 217);
    locks(info_list, true, true, true, false);
    info_list.TabIndex(6);
    info_list.TextFont("");
    listDefaults(info_list);
    info_list.ColumnCount(2);
    info_list.ColumnWidths("");
    info_list.DefaultRowHeight(20);
    info_list.ColumnsResizable(true);
    info_list.ScrollBarHorizontal(true);
    info_list.ScrollBarVertical(true);
    info_list.RequiresSelection(true);
    info_list.UseFocusRing(false);

    // The hint is parented to info_list and starts hidden. Event_Open shows it, select_row hides
    // it once a task is picked, and taskDeleted shows it again when the shown task is removed.
    clickinfo.Name("clickinfo");
    clickinfo.Parent(&info_list);
    clickinfo.SetBounds(270, 150, 348, 63);
    locks(clickinfo, true, true, true, false);
    clickinfo.TabIndex(0);
    clickinfo.TextSize(25);
    clickinfo.Multiline(true);
    clickinfo.TextAlign(0);
    clickinfo.Text("Please click the task to show the information");
    clickinfo.Visible(false);

    // The log starts with one column; Event_Open makes it two, time and message. showLog fills it
    // from the task store's row source rather than row by row.
    log_histry.Name("log_histry");
    log_histry.Parent(&MainTab, 1);
    log_histry.SetBounds(21, 296, 658, 99);
    locks(log_histry, true, true, true, true);
    log_histry.TabIndex(7);
    listDefaults(log_histry);
    log_histry.ColumnCount(1);
    log_histry.ColumnWidths("");
    log_histry.DefaultRowHeight(-1);
    log_histry.ColumnsResizable(false);
    log_histry.ScrollBarHorizontal(false);
    log_histry.ScrollBarVertical(true);
    log_histry.RequiresSelection(false);
    log_histry.UseFocusRing(true);

    State_task_name.Name("State_task_name");
    State_task_name.Parent(&MainTab, 2);
    State_task_name.SetBounds(24, 350, 234, 20);
    locks(State_task_name, true, false, false, true);
    State_task_name.TabIndex(2);
    State_task_name.Text("Task");

    clear_btn.Name("clear_btn");
    clear_btn.Parent(&MainTab, 1);
    clear_btn.SetBounds(21, 395, 55, 18);
    locks(clear_btn, true, false, false, true);
    clear_btn.TabIndex(8);
    bevel(clear_btn, "Clear Log", false);
    // The button stays disabled until showLog finds log rows for the selected task that is not
    // being deleted.
    clear_btn.Enabled(false);

    Back_BTN.Name("Back_BTN");
    Back_BTN.Parent(&MainTab, 1);
    Back_BTN.SetBounds(230, 408, 60, 22);
    locks(Back_BTN, false, false, true, true);
    Back_BTN.TabIndex(9);
    bevel(Back_BTN, "Back", true);

    // busy_wheel, Logo_back and Logo_text have no Parent call, so they are not placed on either
    // tab panel.
    busy_wheel.Name("busy_wheel");
    busy_wheel.SetBounds(630, 8, 32, 36);
    locks(busy_wheel, false, true, true, false);
    busy_wheel.TabIndex(1);
    busy_wheel.Visible(false);

    Logo_back.Name("Logo_back");
    Logo_back.SetBounds(1, 1, 345, 52);
    locks(Logo_back, false, false, false, false);
    Logo_back.TabIndex(2);
    Logo_back.AcceptFocus(false);
    Logo_back.DoubleBuffer(false);
    Logo_back.EraseBackground(false);

    Logo_text.Name("Logo_text");
    Logo_text.SetBounds(9, 1, 415, 39);
    locks(Logo_text, true, true, false, false);
    Logo_text.TabIndex(3);
    Logo_text.Text("");

    // The timer repeats every 3000 ms. Its Enabled is set from scheduler_starts_on_open both here
    // and again in Event_Open.
    check_timer.Mode(rb::Timer::ModeMultiple);
    check_timer.Period(3000);
    check_timer.Enabled(scheduler_starts_on_open);

    // Handlers last, so no handler runs for the settings above.
    MainTab.Change = [this] { MainTab_Change(); };
    task_list.MouseEnter = [this] { task_list_MouseEnter(); };
    task_list.CellClick = [this](int row, int col, int x, int y) { return task_list_CellClick(row, col, x, y); };
    Add_BTN.Action = [this] { Add_BTN_Action(); };
    Add_BTN.MouseEnter = [this] { Add_BTN_MouseEnter(); };
    Edit_BTN.Action = [this] { Edit_BTN_Action(); };
    Edit_BTN.MouseEnter = [this] { Edit_BTN_MouseEnter(); };
    Run_BTN.Action = [this] { Run_BTN_Action(); };
    Run_BTN.MouseEnter = [this] { Run_BTN_MouseEnter(); };
    Del_BTN.Action = [this] { Del_BTN_Action(); };
    Del_BTN.MouseEnter = [this] { Del_BTN_MouseEnter(); };
    Stop_now_BTN.MouseEnter = [this] { Stop_now_BTN_MouseEnter(); };
    Stop_now_BTN.Action = [this] { Stop_now_BTN_Action(); };
    clear_btn.Action = [this] { clear_btn_Action(); };
    clear_btn.MouseEnter = [this] { clear_btn_MouseEnter(); };
    Back_BTN.Action = [this] { Back_BTN_Action(); };
    Back_BTN.MouseEnter = [this] { Back_BTN_MouseEnter(); };
    Logo_back.Paint = [this](rb::Graphics& g) { Logo_back_Paint(g); };
    check_timer.Action = [this] { check_timer_Action(); };
}

// The captions come from section 7 of the language file. A missing or short section keeps the
// built-in English captions set in _CreateControls0 and only writes the four English headings.
void main_backup::Relabel_from_language(const std::string& wrongCountMessage) {
    auto lines = backup::ReadCountedSection(App().tasks().Language(), 7, 16, 14, wrongCountMessage);
    if (!lines || lines->size() < 14) {
        info_list.Heading(0, "Factors");
        info_list.Heading(1, "Values");
        task_list.Heading(-1, "Task");
        log_histry.Heading(-1, "Time\tMessage");
        return;
    }
    const std::vector<std::string>& l = *lines;
    clickinfo.Text(l[0]);
    Stop_now_BTN.Caption(l[1]);
    info_list.Heading(0, l[2]);
    info_list.Heading(1, l[3]);
    task_list.ColumnCount(1);
    task_list.Heading(-1, l[4]);
    // The tab joins the two texts into one heading for the two log columns that Event_Open sets up
    // before this call.
    log_histry.Heading(-1, l[5] + "\t" + l[6]);
    MainTab.Caption(0, l[7]);
    MainTab.Caption(1, l[8]);
    clear_btn.Caption(l[9]);
    Add_BTN.Caption(l[10]);
    Edit_BTN.Caption(l[11]);
    Del_BTN.Caption(l[12]);
    Run_BTN.Caption(l[13]);
}

// AppIfAny may give null, so joining the engine's reports and the task store, and reading the OEM
// name, are guarded.
void main_backup::Event_Open() {
    rb::Date now;
    AppState* app = AppIfAny();
    // From now to its end the window shows what the engine reports and
    // hears what the task store announces.
    if (app) {
        app->engine_reports().Join(*this);
        app->tasks().Join(*this);
    }
    Logo_text.Text((app ? app->OEM : std::string()) + " Pellora");
    version_text.Text("Version: " + (rb::Application::instance() ? rb::Application::instance()->ShortVersion()
                                                                    : std::string()));
    Logo_text.TextSize(28);
    // With TextSize 28 the label is 28 + 2 = 30 pixels high, and Logo_back takes the same 30. The
    // white strip it paints therefore spans exactly the text's height.
    Logo_text.Height(static_cast<int>(Logo_text.TextSize()) + 2);
    Logo_back.Height(Logo_text.Height());
    Logo_text.Bold(true);
    // The line of a 28-pixel text (its ascent and descent) is taller than the
    // 30-pixel strip, while its ink is not: with the line's foot on the
    // strip's foot the ink, the tail of a "Q" included, stays whole.
    Logo_text.label()->setAlignment(Qt::AlignLeft | Qt::AlignBottom);

    clickinfo.Visible(true);

    info_list.ColumnCount(2);
    info_list.HasHeading(true);
    info_list.ColumnWidths("40%,60%");

    task_list.HasHeading(true);
    task_list.DeleteAllRows();
    task_list.GridLinesHorizontal(2);

    log_histry.HasHeading(true);
    log_histry.DeleteAllRows();
    // The log has two columns at 20% and 80%, time and message, matching the tab-separated heading
    // from Relabel_from_language.
    log_histry.ColumnCount(2);
    log_histry.GridLinesVertical(3);
    log_histry.ScrollBarHorizontal(true);
    log_histry.RequiresSelection(false);
    log_histry.ColumnWidths("20%,80%");
    log_histry.GridLinesHorizontal(2);

    // Relabel runs before the database loads, so the captions are in place when Refresh_list fills
    // the task list.
    Relabel_from_language("language file is incorrect with this window, default is English");

    Edit_BTN.Visible(true);
    // No task is selected on open, so Run, Modify and Delete wait for select_row to enable them.
    Run_BTN.Enabled(false);
    Edit_BTN.Enabled(false);
    Del_BTN.Enabled(false);

    check_timer.Enabled(scheduler_starts_on_open);
    // On success the task list is filled and the progress panel is hidden until a run shows it.
    if (Load_DB(kTaskDatabaseName)) {
        Refresh_list();
        State_group.Visible(false);
        State_task_name.Visible(false);
        // The start-up line, once in a program run.
        bool& initialing = App().shared<Shared>().initialing;
        if (initialing) {
            Log_list.ScrollBarHorizontal(true);
            // The flag is shared with the rest of the program, so a second opening of this window
            // writes no second start-up line.
            Log_Module::add_log(&engine().host(), "Pellora startup at " + now.SQLDateTime(), 0, 0);
            initialing = false;
        }
    } else {
        // No run can be in progress without the database: the panel is
        // down, so the quit below is not refused as "Task in progress!".
        State_group.Visible(false);
        State_task_name.Visible(false);
        // The window is hidden first, so it does not stay on screen while the quit proceeds. The
        // quit is skipped when no Application instance exists.
        Hide();
        if (auto* a = rb::Application::instance()) a->Quit(0);
    }
}

// Each resize builds a fresh picture at the window's current size. Macbackground is then stretched
// from its full size, 0,0 to its own width and height, onto 0,0 to the window's width and height.
// Without a background the backdrop is the blank picture.
void main_backup::Event_Resized() {
    auto pic = std::make_shared<rb::Picture>(Width(), Height(), 16);
    Backdrop(pic);
    if (rb::PicturePtr bg = Macbackground()) {
        rb::Graphics g = pic->Graphics();
        g.DrawPicture(bg, 0, 0, Width(), Height(), 0, 0, bg->Width(), bg->Height());
    }
    // Drawn after it was set: show what the graphics left in it.
    Backdrop(pic);
}

// Resizing reuses the same redraw, so the backdrop follows the window during a drag as well as
// after it.
void main_backup::Event_Resizing() { Event_Resized(); }

// Restoring the window only shows it again; the layout and lists keep their state.
void main_backup::Event_Restore() { Show(); }

void main_backup::Logo_back_Paint(rb::Graphics& g) {
    // The whole of Logo_back is filled white, to the height Event_Open gave it.
    g.ForeColor(0xFFFFFF);
    g.FillRect(0, 0, Logo_back.Width(), Logo_back.Height());
}

}  // namespace win
