// The multi-task quick backup window.
#include "backup/quick/ql.h"

#include "app/shared/app_state.h"
#include "backup/engine/language.h"
#include "backup/engine/engine.h"
#include "backup/engine/schema.h"
#include "backup/quick/quick_run.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/graphics.h"
#include "rbframework/thread.h"

RB_DEFINE_WINDOW(win, QL)

namespace win {

QL::QL() = default;

// Fixed size with no close button, so the window is left through Run or Cancel. Show at the end of
// the layout makes it visible as soon as it is built.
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

void QL::Event_Open() {
    QL_tasklist.HasHeading(true);
    QL_tasklist.DeleteAllRows();
    QL_tasklist.ColumnCount(3);
    std::optional<std::vector<std::string>> lines;
    // Labels are read only while a language file is in force. The seven lines are, in order:
    // title, list label, Run, Cancel, and the three column headings. When the read fails, lines
    // stays empty and the English texts set in _CreateControls0 remain.
    if (backup::CurrentLanguage().file) {
        lines = backup::ReadCountedSection(2, 8, 7, "language file is incorrect with this window, default is English");
        if (lines) {
            Title((*lines)[0]);
            qls.Text((*lines)[1]);
            QL_run.Caption((*lines)[2]);
            QL_cancel.Caption((*lines)[3]);
        }
    }
    // One tab-separated string carries all three column headings, falling back to the English ones
    // without language lines.
    QL_tasklist.Heading(-1, lines ? (*lines)[4] + "\t" + (*lines)[5] + "\t" + (*lines)[6]
                                  : std::string("Task\tSource\tDestination"));
    QL_tasklist.GridLinesHorizontal(2);
    QL_tasklist.GridLinesVertical(3);
    QL_tasklist.ScrollBarHorizontal(false);
    QL_tasklist.ColumnWidths("130,200,200");
    Refresh_list2();
}

// Lists only the tasks flagged QB='True', sorted by name. Run is enabled only when at least one
// row comes back. With no connection or a failed query, Run is disabled, and the engine's error is
// shown only when a connection exists.
void QL::Refresh_list2() {
    QL_tasklist.DeleteAllRows();
    rb::REALSQLDatabase* db = backup::quick::Database();
    rb::RecordSetPtr rs;
    if (db) rs = db->SQLSelect("select t_name,t_src,t_dst from task where QB='True' order by t_name");
    if (!rs) {
        QL_run.Enabled(false);
        if (db) rb::MsgBox(db->ErrorMessage());
        return;
    }
    if (rs->RecordCount() > 0) {
        QL_run.Enabled(true);
        for (; !rs->EOF(); rs->MoveNext()) {
            std::vector<std::string> cells;
            // Fields are numbered from 1; t_name, t_src and t_dst each become one cell, in the
            // column order of the query.
            for (int i = 1; i <= rs->FieldCount(); ++i) cells.push_back(rs->IdxField(i).StringValue());
            QL_tasklist.AddRow(cells);
            // Yields after each row so the event loop keeps running while a long list fills.
            rb::YieldPoint();
        }
    } else {
        QL_run.Enabled(false);
    }
    rs->Close();
}

void QL::QL_run_Action() {
    // The guard is false while another Run is writing its rows, so a second press does nothing.
    const backup::quick::RunInProgress run;
    if (!run) return;
    // One timestamp is shared by every task that this press queues.
    const std::string stamp = rb::Date().SQLDateTime();
    rb::REALSQLDatabase* db = backup::quick::Database();
    if (!db) return;
    struct Flagged {
        int64_t t_id;
        std::string name;
    };
    // Ids and names are collected first and the record set is closed before any queue statement is
    // written.
    std::vector<Flagged> tasks;
    {
        auto rs = db->SQLSelect("select t_id,t_name from task where QB='True' order by t_name");
        if (!rs) {
            rb::MsgBox(db->ErrorMessage());
            return;
        }
        for (; !rs->EOF(); rs->MoveNext()) tasks.push_back({rs->IdxField(1).IntegerValue(), rs->IdxField(2).StringValue()});
        rs->Close();
    }
    // The question comes before any statement.
    if (!backup::quick::ConfirmRun()) return;

    if (!tasks.empty()) {
        // A task that fails to queue shows its error, and the rest are still queued.
        for (const Flagged& t : tasks) {
            std::string error;
            if (!App().backup_engine().QueueRunNow(*db, static_cast<int32_t>(t.t_id), t.name, stamp, &error))
                rb::MsgBox(error);
            rb::YieldPoint();
            // The program ended meanwhile (a signal): its connection is gone.
            if (App().HasQuit()) return;
        }
        // Only when something was queued does the tasks tab show and the queue start. With no
        // flagged tasks the window just closes.
        Navigation& nav = App().navigation();
        nav.Ask(request::ShowTasksTab{1});
        nav.show(Place::Tasks);
        App().backup_engine().StartQueue();
    }
    Close();
}

void QL::QL_cancel_Action() {
    // Pressed while Run writes its rows: Run closes the window itself.
    if (const backup::quick::RunInProgress run; !run) return;
    // Returns to the home window only when it was the one that opened this window.
    if (App().home().wizardOpen) App().navigation().show(Place::Home);
    Close();
}

bool QL::QL_tasklist_CellTextPaint(rb::Graphics& g, int row, int column, int, int) {
    // Source and destination cells are drawn in colour 0x0000FF. The row check keeps empty rows
    // below the last one in the default colour.
    if ((column == 1 || column == 2) && row < QL_tasklist.ListCount()) g.ForeColor(0x0000FF);
    return false;
}

void QL::QL_run_MouseEnter() {
    // The finger cursor appears only while Run can be pressed.
    QL_run.MouseCursor(QL_run.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

} // namespace win
