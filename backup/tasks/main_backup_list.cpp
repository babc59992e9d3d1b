// The task list of the task window: its rows, the tab change that rebuilds
// it, the click that selects a task, and Add and Modify, which open the task
// editor over the window.
#include "app/shared/app_state.h"
#include "backup/engine/schema.h"
#include "backup/tasks/main_backup.h"
#include "rbframework/modalwindow.h"
#include "rbframework/thread.h"

namespace win {

namespace {

// A rebuild yields to the other threads after each field; a second rebuild
// asked for meanwhile (a click that the yield let through) is left to the
// one in progress.
bool refreshing = false;

void pointerOver(rb::Control& c) {
    c.MouseCursor(c.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

// Shows the editor over the window until it closes or hides itself, then
// rebuilds the list and shows its first task.
void openEditor(main_backup& w) {
    App().navigation().Ask(request::EditTask{&w});
    w.Refresh_list();
    w.info_list.DeleteAllRows();
    w.info_list.Refresh();
    w.clickinfo.Visible(true);
    if (w.task_list.ListCount() > 0) w.select_row(0);
}

}  // namespace

void main_backup::Refresh_list() {
    if (refreshing) return;
    refreshing = true;
    struct Done {
        ~Done() { refreshing = false; }
    } done;

    task_list.DeleteAllRows();
    Current_selection = -1;
    Current_task_id = -1;
    if (!target_db()) return;
    rb::REALSQLDatabase& db = *target_db();
    // Ids 1 to 3 are the quick-backup slots.
    rb::RecordSetPtr rs = db.SQLSelect(
        "select t_name,t_src,t_dst,'     Manual','   None',t_id,QB from task where t_id>? order by t_name", {3});
    if (!rs || rs->RecordCount() <= 0) return;
    int row = 0;
    for (; !rs->EOF(); rs->MoveNext()) {
        task_list.AddRow(rs->IdxField(1).StringValue());
        const int r = task_list.LastIndex();
        task_list.CellType(r, 6, rb::Listbox::TypeCheckbox);
        for (int i = 2; i <= rs->FieldCount() - 1; ++i) {
            task_list.Cell(r, i - 1, rs->IdxField(i).StringValue());
            rb::YieldPoint();
        }
        task_list.CellCheck(row, 6, rs->IdxField(7).BooleanValue());
        const int64_t id = rs->IdxField(6).IntegerValue();
        // Only whether there are rows counts: a task's log may hold a
        // million of them.
        if (auto s = db.SQLSelect("select 1 from schedule where t_id=? limit 1", {id}); s && s->RecordCount() > 0)
            task_list.Cell(r, 3, "     Auto");
        if (auto l = db.SQLSelect(kTaskHasLogQuery, {id}); l && l->RecordCount() > 0)
            task_list.Cell(r, 4, "   View");
        ++row;
        rb::YieldPoint();
    }
    rs->Close();
    if (task_list.ListCount() > 0) select_row(0);
}

void main_backup::MainTab_Change() {
    if (MainTab.Value() == 0) Refresh_list();
}

bool main_backup::task_list_CellClick(int32_t row, int32_t, int32_t, int32_t) {
    select_row(row);
    return true;
}

void main_backup::task_list_MouseEnter() { task_list.MouseCursor(rb::Cursor::FingerPointer); }

void main_backup::Add_BTN_Action() {
    click_modify() = false;
    openEditor(*this);
}

void main_backup::Edit_BTN_Action() {
    App().tasks().Forget(TaskStore::Saved::ChangedTask);
    click_modify() = true;
    App().tasks().modify_t_id = Current_task_id;
    openEditor(*this);
}

void main_backup::Add_BTN_MouseEnter() { pointerOver(Add_BTN); }
void main_backup::Edit_BTN_MouseEnter() { pointerOver(Edit_BTN); }

}  // namespace win
