// The task list of the task window: its rows, the tab change that rebuilds
// it, the click that selects a task, and Add and Modify, which open the task
// editor over the window.
#include "model/api.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/modalwindow.h"
#include "rbframework/thread.h"

namespace win {

namespace {

// A rebuild yields to the other threads after each field; a second rebuild
// asked for meanwhile (a click that the yield let through) is left to the
// one in progress.
bool refreshing = false;

// The schedule and log columns of a task without either.
const std::string kManual = "     Manual";
const std::string kNoLog = "   None";

void pointerOver(rb::Control& c) {
    c.MouseCursor(c.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

// Shows the editor over the window, on that task or a new one, until it
// closes or hides itself, then rebuilds the list and shows its first task.
void openEditor(main_backup& w, std::optional<int32_t> task) {
    {
        // Meanwhile a save is not shown at once: the list is rebuilt after.
        const bool before = w.editorOver;
        w.editorOver = true;
        struct Restore {
            main_backup& w;
            bool before;
            ~Restore() { w.editorOver = before; }
        } restore{w, before};
        App().navigation().Ask(request::EditTask{&w, task});
    }
    w.Refresh_list();
    w.info_list.DeleteAllRows();
    w.info_list.Refresh();
    w.clickinfo.Visible(true);
    if (w.task_list.ListCount() > 0) w.select_row(0);
}

}  // namespace

void main_backup::Refresh_list(bool selectFirst) {
    if (refreshing) return;
    refreshing = true;
    struct Done {
        ~Done() { refreshing = false; }
    } done;

    task_list.DeleteAllRows();
    Current_selection = -1;
    Current_task_id = -1;
    const std::vector<TaskListRow> tasks = App().tasks().ListTasks();
    if (tasks.empty()) return;
    int row = 0;
    for (const TaskListRow& t : tasks) {
        task_list.AddRow(t.name);
        const int r = task_list.LastIndex();
        task_list.CellType(r, 6, rb::Listbox::TypeCheckbox);
        for (const auto& [column, text] : {std::pair<int, const std::string&>{1, t.source}, {2, t.destination},
                                           {3, kManual}, {4, kNoLog}, {5, t.idText}}) {
            task_list.Cell(r, column, text);
            rb::YieldPoint();
        }
        task_list.CellCheck(row, 6, t.quick);
        if (t.scheduled) task_list.Cell(r, 3, "     Auto");
        if (t.hasLog) task_list.Cell(r, 4, "   View");
        ++row;
        rb::YieldPoint();
    }
    if (selectFirst && task_list.ListCount() > 0) select_row(0);
}

void main_backup::MainTab_Change() {
    if (MainTab.Value() == 0) Refresh_list();
}

bool main_backup::task_list_CellClick(int32_t row, int32_t, int32_t, int32_t) {
    select_row(row);
    return true;
}

void main_backup::task_list_MouseEnter() { task_list.MouseCursor(rb::Cursor::FingerPointer); }

void main_backup::Add_BTN_Action() { openEditor(*this, std::nullopt); }

void main_backup::Edit_BTN_Action() { openEditor(*this, Current_task_id); }

void main_backup::Add_BTN_MouseEnter() { pointerOver(Add_BTN); }
void main_backup::Edit_BTN_MouseEnter() { pointerOver(Edit_BTN); }

}  // namespace win
