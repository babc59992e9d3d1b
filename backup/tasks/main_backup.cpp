// The backup task window: layout of the engine's controls, window events,
// the database connection, the running-task panel's Stop and the start rule.
#include "backup/tasks/main_backup.h"

#include "app/app_quorin.h"
#include "backup/engine/language.h"
#include "backup/engine/log_module.h"
#include "backup/engine/schema.h"
#include "rbframework/application.h"
#include "rbframework/dialogs.h"

#include <cstdlib>

RB_DEFINE_WINDOW(win, main_backup)

namespace win {

namespace {
// Gives null when there is no application instance or it is not an App_QUORIN, so every caller
// checks the result before using it.
App_QUORIN* theApp() { return dynamic_cast<App_QUORIN*>(rb::Application::instance()); }
}  // namespace

main_backup::main_backup() = default;
// The thread check keeps the run from killing itself when the window is destroyed from inside
// Exec_thread.
main_backup::~main_backup() {
    // A run still going ends here, while the controls and properties it
    // unwinds through still exist.
    if (rb::Thread::Current() != &Exec_thread) Exec_thread.Kill();
}

void main_backup::Layout() {
    Title("Pellora");
    Width(700);
    Height(455);
    BackColor(0xEFE2FF);
}

void main_backup::CreateControls() { _CreateControls0(); }

void main_backup::_CreateControls0() {
    MainTab.Name("MainTab");
    MainTab.SetBounds(9, 41, 682, 403);
    // Tab names are separated by a carriage return. Controls parented with index 1 sit on Tasks
    // and those with index 2 on Log, while Value(0) opens on Tasks.
    MainTab.TabDefinition("Tasks\rLog");
    MainTab.Value(0);

    Log_list.Name("Log_list");
    Log_list.Parent(&MainTab, 2);
    Log_list.SetBounds(24, 83, 655, 261);
    Log_list.ColumnCount(1);
    Log_list.ColumnWidths("1200");
    Log_list.DefaultRowHeight(-1);
    Log_list.HasHeading(false);
    Log_list.ScrollBarHorizontal(true);
    Log_list.ScrollBarVertical(true);
    // The database keeps every row; the window keeps the newest lines.
    Log_list.MaxRows(kLogListMaxRows);

    State_group.Name("State_group");
    State_group.Parent(&MainTab, 2);
    State_group.SetBounds(23, 369, 656, 75);
    State_group.Caption("");
    State_group.TextSize(10);

    File_progress.Name("File_progress");
    File_progress.Parent(&State_group);
    File_progress.SetBounds(29, 417, 644, 20);
    File_progress.Maximum(100);
    File_progress.Value(0);

    current_processing_file.Name("current_processing_file");
    current_processing_file.Parent(&State_group);
    current_processing_file.SetBounds(27, 392, 606, 20);
    current_processing_file.Text("");

    Stop_now_BTN.Name("Stop_now_BTN");
    Stop_now_BTN.Parent(&State_group);
    Stop_now_BTN.SetBounds(303, 369, 96, 17);
    Stop_now_BTN.Caption("Stop");

    // Holds the running task's id as text, with "0" when idle. It stays invisible and exists only
    // so Stop can read the id back.
    hidden_tid.Name("hidden_tid");
    hidden_tid.Parent(&State_group);
    hidden_tid.SetBounds(622, 393, 50, 20);
    hidden_tid.Text("0");
    hidden_tid.Visible(false);

    State_task_name.Name("State_task_name");
    State_task_name.Parent(&MainTab, 2);
    State_task_name.SetBounds(24, 350, 234, 20);
    State_task_name.Text("Task");

    Back_BTN.Name("Back_BTN");
    Back_BTN.Parent(&MainTab, 1);
    Back_BTN.SetBounds(230, 408, 60, 22);
    Back_BTN.Caption("Back");
    Back_BTN.TextSize(12);
    Back_BTN.Bold(true);

    busy_wheel.Name("busy_wheel");
    busy_wheel.SetBounds(630, 8, 32, 36);
    busy_wheel.Visible(false);

    Logo_back.Name("Logo_back");
    Logo_back.SetBounds(1, 1, 345, 52);

    Logo_text.Name("Logo_text");
    Logo_text.SetBounds(9, 1, 415, 39);
    Logo_text.Text("");

    Exec_thread.Priority = 10;
    Exec_thread.StackSize = 0;
    // The timer fires every 3000 ms, repeatedly, and each tick asks check_task_to_queue whether
    // queued work should start.
    check_timer.Mode(rb::Timer::ModeMultiple);
    check_timer.Period(3000);
    check_timer.Enabled(true);

    // Handlers last, so no handler runs for the settings above.
    Stop_now_BTN.Action = [this] { Stop_now_BTN_Action(); };
    Back_BTN.Action = [this] { Back_BTN_Action(); };
    Logo_back.Paint = [this](rb::Graphics& g) { Logo_back_Paint(g); };
    Exec_thread.RunHandler = [this] { Exec_thread_Run(); };
    check_timer.Action = [this] { check_timer_Action(); };
}

// Opening connects the task database first. On success the running-task panel starts hidden and
// the log is set up once per process; on failure the window hides and the application quits.
void main_backup::Event_Open() {
    rb::Date now;
    App_QUORIN* app = theApp();
    // Without an App_QUORIN the title is just " Pellora" with a leading space.
    Logo_text.Text((app ? app->OEM : std::string()) + " Pellora");
    Logo_text.TextSize(28);
    Logo_text.Height(30);
    // Set after the text height so the white logo strip matches the 30-pixel title.
    Logo_back.Height(Logo_text.Height());
    Logo_text.Bold(true);

    check_timer.Enabled(true);
    if (Load_DB(kTaskDatabaseName)) {
        State_group.Visible(false);
        State_task_name.Visible(false);
        // initialing keeps the log module from being initialised twice and logs a single startup
        // line when the window is reopened.
        if (initialing) {
            Log_Module::init();
            Log_list.ScrollBarHorizontal(true);
            Log_Module::add_log("Pellora startup at " + now.SQLDateTime(), 0, 0);
            initialing = false;
        }
    } else {
        Hide();
        if (auto* a = rb::Application::instance()) a->Quit(0);
    }
}

// Closing this window ends the whole application.
void main_backup::Event_Close() {
    if (auto* a = rb::Application::instance()) a->Quit(0);
}

// Returning true cancels the close. A visible State_group means a task is running, so closing is
// refused; otherwise the application decides, and with no application the close goes ahead.
bool main_backup::Event_CancelClose(bool) {
    if (State_group.Visible()) {
        rb::MsgBox("Task in progress! Please close window after task complete!");
        return true;
    }
    App_QUORIN* app = theApp();
    return app ? app->call_cancel_close(this) : false;
}

void main_backup::Back_BTN_Action() {
    if (App_QUORIN* app = theApp()) app->go_back_window(this);
}

void main_backup::Logo_back_Paint(rb::Graphics& g) {
    g.ForeColor(0xFFFFFF);
    g.FillRect(0, 0, Logo_back.Width(), Logo_back.Height());
}

void main_backup::check_timer_Action() { check_task_to_queue(); }

// Only a thread that is not running or is suspended gets Run. A thread already running is left
// alone, so repeated timer ticks start nothing twice.
void main_backup::start_queue_thread() {
    if (Exec_thread.State() == rb::Thread::NotRunning) {
        Exec_thread.Run();
    } else if (Exec_thread.State() == rb::Thread::Suspended) {
        Exec_thread.Run();
    }
}

// Stopping kills the run, logs who stopped it under the task id, resets the panel and busy wheel,
// and clears the queue rows marked RUN so the timer does not treat them as still running.
void main_backup::Stop_now_BTN_Action() {
    try {
        // Read before the kill: the killed run's unwinding resets the panel.
        const std::string taskName = State_task_name.Text();
        const std::string tid = hidden_tid.Text();
        Exec_thread.Kill();
        const std::string now = rb::Date().SQLDateTime();
        std::string line;
        auto lang = backup::CurrentLanguage();
        std::optional<std::string> phrase;
        // The localised phrase is used only when a language file is set and its section yields
        // text; otherwise the English fallback line is built.
        if (lang.file) phrase = backup::ReadLanguageSection(lang.file, lang.select, "9");
        if (phrase)
            line = taskName + " " + *phrase + " " + now;
        else
            line = taskName + " terminated by use at " + now;
        // atoi turns the stored id into a number, so "42" logs under 42 and empty or non-numeric
        // text logs under 0.
        Log_Module::add_log(line, -1, static_cast<int32_t>(std::atoi(tid.c_str())));
        hidden_tid.Text("0");
        State_group.Visible(false);
        State_task_name.Visible(false);
        busy_wheel.Visible(false);
        // target_db is null only when Load_DB has never run.
        if (target_db) {
            target_db->SQLExecute("delete from task_queue where mode='RUN'");
            // Commit runs only after a clean execute. The following check catches a failure from
            // either step, and the message is copied before Rollback can change it.
            if (!target_db->Error()) target_db->Commit();
            if (target_db->Error()) {
                std::string message = target_db->ErrorMessage();
                target_db->Rollback();
                rb::MsgBox(message);
            }
        }
    } catch (const rb::ThreadAlreadyRunningException&) {
        rb::MsgBox("Exception!");
    }
}

bool main_backup::Load_DB(const std::string& name) {
    // Each call replaces the previous connection object, so target_db always refers to the file
    // most recently tried.
    target_db = std::make_shared<rb::REALSQLDatabase>();
    rb::REALSQLDatabase& db = *target_db;
    db.DatabaseFile = rb::GetFolderItem(name);
    if (db.Connect()) {
        // An existing database gets any missing task columns added before it is tuned.
        EnsureTaskColumns(db);
        TuneTaskDatabase(db);
        return true;
    }
    // A file that is there but does not open is never replaced: creating a
    // database over it would lose whatever it holds.
    if (db.DatabaseFile && db.DatabaseFile->Exists()) {
        rb::MsgBox("DB file [" + name + "] cannot be opened!" + std::string(1, '\n') + "Error: " +
                   db.ErrorMessage());
        return false;
    }
    backup::Beep();
    rb::MessageDialog d;
    d.Icon = 1;
    d.Message = "DB file [" + name + "] not found!";
    d.Explanation = "Do you want to create an new one?";
    d.ActionButton.Caption = "OK";
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    rb::MessageDialogButton* b = d.ShowModal();
    // Cancel or dismissing the dialog counts as refusal, and nothing is created.
    if (b != &d.ActionButton) {
        rb::MsgBox("DB file [" + name + "] not found!");
        return false;
    }
    if (!db.CreateDatabaseFile()) {
        rb::MsgBox("DB file [" + name + "] cannot be created!" + std::string(1, '\n') + "Error: " +
                   db.ErrorMessage());
        return false;
    }
    // Table-creation errors are shown one by one through the callback, but they do not change the
    // result: a newly created file still returns true.
    CreateTaskTables(db, nullptr, [](int, const std::string& error) { rb::MsgBox(error); });
    rb::MsgBox("DB file create successed!");
    return true;
}

}  // namespace win
