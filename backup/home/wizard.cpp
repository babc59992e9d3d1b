/*
 * The backup home window: its four picture buttons open the multi-task quick backup window, the
 * task window, the task editor or the single quick backup window. Opening it shows the version and
 * build date and connects target_db to the task database file, and the application quits when that
 * connection fails. On the first open of a run it also hides the task window. wizardOpen tells the
 * quick backup window whether Cancel returns here, and closing this window quits the application.
 */
#include "backup/home/wizard.h"

#include "app/app_quorin.h"
#include "app/pictures.h"
#include "backup/editor/add_modify.h"
#include "backup/engine/schema.h"
#include "backup/quick/ql.h"
#include "backup/quick/quickbackup.h"
#include "backup/tasks/main_backup.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"

RB_DEFINE_WINDOW(win, Wizard)

namespace {
// The task window is created (hidden) by the first home window of a run only.
bool programInit = true;
} // namespace

namespace win {

Wizard::Wizard() = default;
Wizard::~Wizard() = default;

void Wizard::Layout() {
    Width(597);
    Height(443);
    Title("Pellora");
    BackColor(0xFFFFFF);
    // Created invisible.
}

void Wizard::CreateControls() { _CreateControls0(); }

void Wizard::_CreateControls0() {
    // Shared look of the four picture buttons: an icon with an empty caption that takes no
    // keyboard focus.
    auto pictureButton = [](rb::BevelButton& b, const rb::PicturePtr& icon, int left, int top, int width, int height) {
        b.Icon(icon);
        b.SetBounds(left, top, width, height);
        b.IconAlign(1);
        b.Caption("");
        b.Bevel(4);
        b.ButtonType(0);
        b.AcceptFocus(false);
    };
    pictureButton(quickbutton, textfile48x48(), 703, 187, 78, 61);
    pictureButton(taskbutton, All_task_1(), 122, 230, 128, 128);
    pictureButton(custombutton, clipboard48x48(), 703, 94, 78, 61);
    pictureButton(FastButton, q_backuo_1(), 122, 100, 128, 128);

    VersionText.SetBounds(477, 68, 100, 20);
    VersionText.Text("version");
    VersionText.TextAlign(2);
    VersionText.Underline(true);
    VersionText.TextSize(10);

    quickbutton.Action = [this] { quickbutton_Action(); };
    taskbutton.Action = [this] { taskbutton_Action(); };
    custombutton.Action = [this] { custombutton_Action(); };
    FastButton.Action = [this] { FastButton_Action(); };
}

void Wizard::Event_Open() {
    wizardOpen = true;
    VersionText.Text("Version: " + App().ShortVersion());
    VersionText.HelpTag("Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());

    // Without a database the window cannot work, so it hides and the application quits. The return
    // keeps the task window untouched.
    if (!Load_DB_wizard(kTaskDatabaseName)) {
        Hide();
        App().Quit(0);
        return;
    }

    // programInit lives at file scope, so later home windows in the same run skip this step.
    if (programInit) {
        ::main_backup().Hide();
        programInit = false;
    }
}

bool Wizard::Load_DB_wizard(const std::string& name) {
    // Each call replaces target_db with a fresh connection object.
    target_db = std::make_shared<rb::REALSQLDatabase>();
    target_db->DatabaseFile = rb::GetFolderItem(name);
    // An existing file that connects is used as it is.
    if (target_db->Connect()) return true;
    if (target_db->CreateDatabaseFile()) {
        // The callback shows the label for statements 1 to 6 and then the engine's message. For
        // example, statement 3 shows "Wizard.Load_DB_wizard 51", then the error. Other numbers
        // show only the message. The call returns true once the file was created, whatever the
        // callback reported.
        static const char* const labels[] = {"Wizard.Load_DB_wizard 29", "Wizard.Load_DB_wizard 39",
                                             "Wizard.Load_DB_wizard 51", "Wizard.Load_DB_wizard 61",
                                             "Wizard.Load_DB_wizard 69", "Wizard.Load_DB_wizard 77"};
        CreateTaskTables(*target_db, nullptr, [](int statement, const std::string& error) {
            if (statement >= 1 && statement <= 6) rb::MsgBox(labels[statement - 1]);
            rb::MsgBox(error);
        });
        return true;
    }
    // Reached only when the file neither connects nor can be created.
    rb::MsgBox("DB file [" + name + "] cannot be created!\nError: " + target_db->ErrorMessage());
    return false;
}

void Wizard::quickbutton_Action() {
    wizardOpen = true;
    ::QL().Show();
}

void Wizard::taskbutton_Action() { App().go_to_window(&::main_backup()); }

// The editor is opened with from_wizard set, and wizardOpen is cleared because this window hides.
void Wizard::custombutton_Action() {
    ::Add_Modify().Show();
    from_wizard = true;
    wizardOpen = false;
    Hide();
}

void Wizard::FastButton_Action() {
    wizardOpen = true;
    App().go_to_window(&::QuickBackup());
}

// The application object decides whether the window may close; the quitting flag is not passed on.
bool Wizard::Event_CancelClose(bool) { return App().call_cancel_close(this); }

// Closing the home window ends the program.
void Wizard::Event_Close() {
    wizardOpen = false;
    App().Quit(0);
}

} // namespace win
