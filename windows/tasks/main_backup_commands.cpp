// The commands of the task window: Run, Delete and Clear Log, and the pointer
// feedback of its buttons.
//
// The task store's connection is shared with the scheduler tick, while the
// queue thread and the run log write through connections of their own and go
// on under every dialog. So each command asks its question first, reads its
// language texts, and only then has the store run its statements as one
// transaction that is committed, or rolled back before the error is shown;
// nothing stays pending across a dialog or a yield. Delete and Clear Log run
// theirs to the task store, which deletes on a
// worker: the handler returns at once, the user's next click is taken while
// the rows go, and the window hears the end as a notification.
#include "engine/language.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"

#include <optional>
#include <string>
#include <vector>

namespace win {

namespace {

void pointerOver(rb::Control& c) {
    c.MouseCursor(c.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

// The lines of an uncounted section, or nullopt for the built-in texts.
std::optional<std::vector<std::string>> section(int n, int lines) {
    const backup::LanguageChoice lang = App().tasks().Language();
    if (!lang.file) return std::nullopt;
    return backup::ReadUncountedSection(lang, n, lines);
}

// A confirmation: caution icon, action and cancel buttons, no title.
rb::MessageDialog question(const std::string& action, const std::optional<std::string>& cancel) {
    rb::MessageDialog d;
    d.Icon = 1;
    d.ActionButton.Caption = action;
    if (cancel) d.CancelButton.Caption = *cancel;
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    return d;
}

}  // namespace

void main_backup::Run_BTN_Action() {
    const std::string when = rb::Date().SQLDateTime();
    if (Current_task_id < 1) {
        Run_BTN.Enabled(false);
        return;
    }
    const int32_t id = Current_task_id;
    if (State_group.Visible()) {
        auto t = section(15, 5);
        rb::MessageDialog d = question(t ? (*t)[0] : "OK", t ? std::optional<std::string>((*t)[1]) : std::nullopt);
        d.Message = t ? (*t)[2] : "Are you sure to start this Quick Backup task?";
        d.Explanation = t ? (*t)[3] + State_task_name.Text() + (*t)[4]
                          : "This task will be started right after current running task[" + State_task_name.Text() +
                                "]!";
        if (d.ShowModal() == &d.CancelButton) return;
    }
    if (!App().tasks().Connected()) return;
    // (While a deletion holds the database's write lock for seconds, the
    // store queues the run once it has ended; this handler returns at once.)
    App().tasks().QueueRun(static_cast<int32_t>(id), when,
                           [this, alive = std::weak_ptr<char>(alive_)](bool queued, const std::string& error) {
                               if (queued) {
                                   const bool started = App().backup_engine().StartQueue();
                                   if (started && alive.lock()) MainTab.Value(1);
                                   return;
                               }
                               // No text: the task was deleted after this run was asked.
                               if (!error.empty()) rb::MsgBox(error);
                           });
}

void main_backup::Del_BTN_Action() {
    const auto t = section(14, 5);
    if (Current_task_id <= 0) return;
    const int64_t id = Current_task_id;
    // Already on its way out.
    if (App().tasks().DeletingTask(id)) return;
    const std::string name = Current_selection >= 0 && Current_selection < task_list.ListCount()
                                 ? task_list.Cell(Current_selection, 0)
                                 : std::string();
    rb::MessageDialog d = question(t ? (*t)[0] : "OK", t ? std::optional<std::string>((*t)[1]) : std::nullopt);
    d.Message = t ? (*t)[2] + name + (*t)[3] : "Are you sure to delete task: " + name + " ?";
    d.Explanation = t ? (*t)[4] : "This operation will also delete related schedules and log datas!";
    if (d.ShowModal() != &d.ActionButton) return;
    if (!App().tasks().Connected()) return;
    // Until it is gone nothing more is done with the task: a Run, a Modify
    // or another Delete of it waits for no lock and asks no question.
    App().tasks().DeleteTask(id, [this, alive = std::weak_ptr<char>(alive_), id](const std::optional<std::string>& e) {
        if (alive.lock()) taskDeleted(id, e);
    });
    taskButtons();
}

void main_backup::taskDeleted(int64_t id, const std::optional<std::string>& error) {
    if (error) {
        // Every row of the task stays, and so do the list and the panes.
        rb::MsgBox(*error);
        taskButtons();
        return;
    }
    int row = -1;
    for (int r = 0; r < task_list.ListCount(); ++r)
        if (task_list.Cell(r, 5) == std::to_string(id)) {
            row = r;
            break;
        }
    if (row >= 0) {
        task_list.RemoveRow(row);
        if (Current_selection > row) --Current_selection;
    }
    task_list.Refresh();
    if (Current_task_id != id) return;  // another task is shown: it stays
    info_list.DeleteAllRows();
    clickinfo.Visible(true);
    log_histry.DeleteAllRows();
    Current_selection = -1;
    Current_task_id = -1;
    Del_BTN.Enabled(false);
    Edit_BTN.Enabled(false);
    Run_BTN.Enabled(false);
    // No task is selected: Clear Log has no log to clear.
    clear_btn.Enabled(false);
}

void main_backup::clear_btn_Action() {
    // Without a selected task there is nothing of a task to clear (ids -1 and
    // 0 would name rows of no task and of the program).
    if (Current_task_id < 1) return;
    const int32_t id = Current_task_id;
    const auto t = section(13, 6);
    const std::string name = App().tasks().TaskName(id);
    const std::string label = (t ? (*t)[0] : std::string("Task: ")) + name;
    rb::MessageDialog d = question(t ? (*t)[1] : "OK", t ? std::optional<std::string>((*t)[2]) : std::nullopt);
    d.Message = t ? (*t)[3] + label + (*t)[4] : "Are you sure to delete all log of task[" + label + "]?";
    d.Explanation = t ? (*t)[5] : "This operation is non-recoverable!";
    if (d.ShowModal() != &d.ActionButton) return;
    if (App().tasks().Connected()) {
        App().tasks().ClearLog(id, [this, alive = std::weak_ptr<char>(alive_), id](const std::optional<std::string>& e) {
            if (alive.lock()) logCleared(id, e);
        });
    }
    log_histry.DeleteAllRows();
}

void main_backup::logCleared(int64_t id, const std::optional<std::string>& error) {
    if (error) {
        rb::MsgBox(*error);
        return;
    }
    // The task was chosen again while its rows went: the pane lists what is
    // left of its log now (rows a run wrote meanwhile), not rows that are gone.
    if (Current_task_id == id && log_histry.ListCount() > 0) showLog();
}

void main_backup::Run_BTN_MouseEnter() { pointerOver(Run_BTN); }
void main_backup::Del_BTN_MouseEnter() { pointerOver(Del_BTN); }
void main_backup::Stop_now_BTN_MouseEnter() { pointerOver(Stop_now_BTN); }
void main_backup::clear_btn_MouseEnter() { pointerOver(clear_btn); }
void main_backup::Back_BTN_MouseEnter() { pointerOver(Back_BTN); }

}  // namespace win
