// The multi-task quick backup window.
#include "windows/quick/ql.h"

#include "model/api.h"
#include "engine/language.h"
#include "engine/engine.h"
#include "engine/schema.h"
#include "windows/quick/quick_run.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/graphics.h"
#include "rbframework/thread.h"

RB_DEFINE_WINDOW(win, QL)

namespace win {

QL::QL() = default;

void QL::Layout() {
    Width(569);
    Height(234);
    Title("Multi Task Quick Backup");
    Resizeable(false);
    MinWidth(64);
    MinHeight(64);
    Frame(0);
    Placement(1);
    CloseButton(false);
    MaximizeButton(false);
    MinimizeButton(true);
    Show();
}

void QL::CreateControls() { _CreateControls0(); }

// Each control event is routed to a member through a lambda that captures this. The controls are
// members of the window, so the lambdas never outlive it. Only Run's cursor depends on state: the
// list and Cancel always show the pointing finger.
void QL::_CreateControls0() {
    QL_run.Name("QL_run");
    QL_run.SetBounds(377, 192, 80, 22);
    QL_run.Caption("Run");
    QL_run.TabIndex(0);

    QL_tasklist.Name("QL_tasklist");
    QL_tasklist.SetBounds(19, 36, 530, 144);
    QL_tasklist.ScrollBarVertical(true);
    QL_tasklist.ColumnsResizable(false);
    QL_tasklist.SelectionType(1);
    QL_tasklist.UseFocusRing(true);
    QL_tasklist.TabIndex(3);

    qls.Name("qls");
    qls.SetBounds(19, 10, 100, 20);
    qls.Text("Default task list");
    qls.TextColor(0x000000);
    qls.TextAlign(0);
    qls.TabIndex(2);

    QL_cancel.Name("QL_cancel");
    QL_cancel.SetBounds(469, 192, 80, 22);
    QL_cancel.Caption("Cancel");
    QL_cancel.TabIndex(1);

    QL_run.Action = [this] { QL_run_Action(); };
    QL_cancel.Action = [this] { QL_cancel_Action(); };
    QL_tasklist.CellTextPaint = [this](rb::Graphics& g, int row, int col, int x, int y) {
        return QL_tasklist_CellTextPaint(g, row, col, x, y);
    };
    QL_run.MouseEnter = [this] { QL_run_MouseEnter(); };
    QL_tasklist.MouseEnter = [this] { QL_tasklist.MouseCursor(rb::Cursor::FingerPointer); };
    QL_cancel.MouseEnter = [this] { QL_cancel.MouseCursor(rb::Cursor::FingerPointer); };
}

// The window may be destroyed without Event_Close having run, so it leaves the task store here as
// well. AppIfAny gives null when there is no application state left to leave.
QL::~QL() {
    if (AppState* app = AppIfAny()) app->tasks().Leave(*this);
}

void QL::Event_Close() { App().tasks().Leave(*this); }

void QL::TaskSaved(int32_t) { Refresh_list2(); }
void QL::TaskDeleted(int32_t) { Refresh_list2(); }

// Joins the task store first, so that TaskSaved and TaskDeleted refresh the list from here on. The
// language section must give seven lines: the title, the label, the Run and Cancel captions, then
// the three column headings, which are joined by tabs. Without a language file or a valid section,
// every text keeps its English default.
void QL::Event_Open() {
    App().tasks().Join(*this);
    QL_tasklist.HasHeading(true);
    QL_tasklist.DeleteAllRows();
    QL_tasklist.ColumnCount(3);
    std::optional<std::vector<std::string>> lines;
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file) {
        lines = backup::ReadCountedSection(lang, 2, 8, 7, "language file is incorrect with this window, default is English");
        if (lines) {
            Title((*lines)[0]);
            qls.Text((*lines)[1]);
            QL_run.Caption((*lines)[2]);
            QL_cancel.Caption((*lines)[3]);
        }
    }
    QL_tasklist.Heading(-1, lines ? (*lines)[4] + "\t" + (*lines)[5] + "\t" + (*lines)[6]
                                  : std::string("Task\tSource\tDestination"));
    QL_tasklist.GridLinesHorizontal(2);
    QL_tasklist.GridLinesVertical(3);
    QL_tasklist.ScrollBarHorizontal(false);
    QL_tasklist.ColumnWidths("130,200,200");
    Refresh_list2();
}

// When the store cannot list the tasks, Run is disabled, and a message appears only if the store
// gave an error text. Yielding after each row lets the event loop turn while a long list fills.
void QL::Refresh_list2() {
    QL_tasklist.DeleteAllRows();
    std::string error;
    const auto tasks = App().tasks().QuickTasks(&error);
    if (!tasks) {
        QL_run.Enabled(false);
        if (!error.empty()) rb::MsgBox(error);
        return;
    }
    QL_run.Enabled(!tasks->empty());
    for (const TaskRecord& t : *tasks) {
        QL_tasklist.AddRow(std::vector<std::string>{t.name, t.source, t.destination});
        rb::YieldPoint();
    }
}

// The RunInProgress guard makes a second press, or Cancel, do nothing while one run is being
// queued. KeepUntilStored carries the guard into the callback, so it lasts until the rows are
// stored. The stamp is read once, so every task of this press is queued with the same time. The
// callback finds the window through QL_if_open because the window may already be closed by then.
void QL::QL_run_Action() {
    backup::quick::RunInProgress run;
    if (!run) return;
    const std::string stamp = rb::Date().SQLDateTime();
    if (!backup::quick::HasDatabase()) return;
    std::string error;
    const auto tasks = App().tasks().QuickTasks(&error);
    if (!tasks) {
        rb::MsgBox(error);
        return;
    }
    // The question comes before any statement.
    if (!backup::quick::ConfirmRun()) return;

    if (tasks->empty()) {
        Close();
        return;
    }
    // (While a deletion under way holds the database the store queues them
    // once it has ended, and at the program's close if that comes first.)
    // The window closes once they are queued.
    App().tasks().QueueRuns(*tasks, stamp, [keep = run.KeepUntilStored()] {
        Navigation& nav = App().navigation();
        nav.Ask(request::ShowTasksTab{1});
        nav.show(Place::Tasks);
        App().backup_engine().StartQueue();
        if (auto* self = ::QL_if_open()) self->Close();
    });
}

void QL::QL_cancel_Action() {
    // Pressed while Run writes its rows: Run closes the window itself.
    if (const backup::quick::RunInProgress run; !run) return;
    App().navigation().Ask(request::BackToHome{});
    Close();
}

// Colors the source and destination columns of existing rows blue. It returns false for every
// cell.
bool QL::QL_tasklist_CellTextPaint(rb::Graphics& g, int row, int column, int, int) {
    if ((column == 1 || column == 2) && row < QL_tasklist.ListCount()) g.ForeColor(0x0000FF);
    return false;
}

void QL::QL_run_MouseEnter() {
    QL_run.MouseCursor(QL_run.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

} // namespace win
