// The backup task window: the close events, the database connection, the
// engine's host and the running-task panel's Stop.
#include "windows/tasks/main_backup.h"

#include "engine/log_module.h"
#include "engine/schema.h"
#include "rbframework/application.h"
#include "rbframework/dialogs.h"

#include <cstdlib>

RB_DEFINE_WINDOW(win, main_backup)

namespace win {

main_backup::main_backup() = default;
// The run in progress goes on: it no longer reports here.
main_backup::~main_backup() {
    if (AppState* app = AppIfAny()) {
        app->engine_reports().Leave(*this);
        app->tasks().Leave(*this);
    }
}

void main_backup::Event_Close() {
    if (auto* a = rb::Application::instance()) a->Quit(0);
}

bool main_backup::Event_CancelClose(bool) {
    if (State_group.Visible()) {
        rb::MsgBox("Task in progress! Please close window after task complete!");
        return true;
    }
    AppState* app = AppIfAny();
    return app ? app->call_cancel_close(this) : false;
}

void main_backup::Back_BTN_Action() {
    if (AppState* app = AppIfAny()) app->go_back_window(this);
}

void main_backup::check_timer_Action() {
    // (While a deletion holds the database's write lock the store makes the
    // tick once it has ended, rather than here holding the user's input.)
    check_task_to_queue();
}

// ---- what the engine reports

void main_backup::RowShown(const std::string& line) { Log_list.AddRow(line); }

void main_backup::TaskBegins(const std::string& name, int32_t t_id) {
    busy_wheel.Visible(true);
    State_group.Caption("");
    State_task_name.Text("Task: " + name);
    // The previous task's last file is not this task's: nothing is shown
    // until the run reports its first file.
    current_processing_file.Text("");
    File_progress.Value(0);
    hidden_tid.Text(std::to_string(t_id));
    State_group.Visible(true);
    State_task_name.Visible(true);
}

void main_backup::TaskEnds() {
    hidden_tid.Text("0");
    State_group.Visible(false);
    State_task_name.Visible(false);
    busy_wheel.Visible(false);
}

void main_backup::FileShown(const std::string& text) {
    current_processing_file.Text(text);
    File_progress.Value(0);
    File_progress.Maximum(100);
}

void main_backup::Progress(int percent, bool redraw) {
    File_progress.Value(percent);
    if (redraw) File_progress.Refresh(true);
}

void main_backup::Stop_now_BTN_Action() {
    // The panel is read before the engine kills the run: the killed run's
    // unwinding resets it.
    App().stop_run(State_task_name.Text(), static_cast<int32_t>(std::atoi(hidden_tid.Text().c_str())));
}

bool main_backup::Load_DB(const std::string& name) {
    if (App().tasks().Open(name)) return true;
    // The window then hides and the program quits; answered with Back, the
    // quit question leaves the program going without a task database, and
    // a scheduler tick on it would only bring a message every few seconds.
    check_timer.Enabled(false);
    return false;
}

// ---- what the task store announces

void main_backup::TaskSaved(int32_t id) {
    // Ids 1 to 3 are the quick-backup slots, which the list does not show;
    // an editor shown over the window has the list rebuilt when it is done.
    if (id <= 3 || editorOver) return;
    // The list is rebuilt with no task chosen: the details pane shows its
    // hint until the user picks one.
    Refresh_list(false);
    info_list.DeleteAllRows();
    clickinfo.Visible(true);
    log_histry.DeleteAllRows();
    Del_BTN.Enabled(false);
    Edit_BTN.Enabled(false);
    Run_BTN.Enabled(false);
    clear_btn.Enabled(false);
}

void main_backup::TaskDeleted(int32_t) {}

void main_backup::LanguageChosen(int) { Relabel_from_language(""); }

}  // namespace win
