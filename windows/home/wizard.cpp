#include "windows/home/wizard.h"

#include "model/api.h"
#include "model/pictures.h"
#include "engine/language.h"
#include "engine/schema.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/thread.h"

#include <array>

RB_DEFINE_WINDOW(win, Wizard)

namespace {

win::Wizard::Shared& run() { return App().shared<win::Wizard::Shared>(); }

// The labels' built-in texts, ws(0) to ws(10).
const std::array<const char*, 11> kLabelTexts = {
    "Chose Language",
    "Single Task Quick Backup --",
    "Backup single task by selecting source and destination (or using default NAS)",
    "Multi Task Quick Backup --",
    "Backup muti task with default setting(source,destination,file type...)",
    "Quick Add Task --",
    "Add new task to all task list or multi task quick backup list",
    "Manually Backup and Task List --",
    "Show all task informations and options(exclude single task quick backup)",
    "Minimize at start",
    "startup",
};

} // namespace

namespace win {

Wizard::Wizard() = default;
Wizard::~Wizard() {
    if (AppState* app = AppIfAny()) app->navigation().Leave(*this);
}

void Wizard::Layout() {
    Width(597);
    Height(443);
    MinWidth(64);
    MinHeight(64);
    MaxWidth(32000);
    MaxHeight(32000);
    Frame(0);
    Composite(false);
    Title("Pellora");
    // The main screen; a place the navigation gives before the first show wins.
    Placement(2);
    CloseButton(true);
    MinimizeButton(true);
    MaximizeButton(false);
    Resizeable(false);
    LiveResize(true);
    FullScreen(false);
    MenuBarVisible(true);
    BackColor(0xFFFFFF);
    HasBackColor(false);
    // Created invisible.
}

void Wizard::CreateControls() { _CreateControls0(); }

void Wizard::_CreateControls0() {
    auto pictureButton = [](rb::BevelButton& b, const rb::PicturePtr& icon, int left, int top, int width, int height,
                            int tab) {
        b.Icon(icon);
        b.SetBounds(left, top, width, height);
        b.IconAlign(1);
        b.Caption("");
        b.Bevel(4);
        b.ButtonType(0);
        b.AcceptFocus(false);
        b.TabIndex(tab);
    };
    for (int i = 0; i <= 10; ++i) {
        rb::StaticText& l = ws.add(this);
        l.Text(kLabelTexts[static_cast<std::size_t>(i)]);
        l.TextAlign(0);
    }
    auto label = [this](int i, int left, int top, int width, int height, int tab) -> rb::StaticText& {
        rb::StaticText& l = ws(i);
        l.SetBounds(left, top, width, height);
        l.TabIndex(tab);
        return l;
    };
    auto description = [&](int i, int left, int top, int width, int height, int tab) {
        rb::StaticText& l = label(i, left, top, width, height, tab);
        l.Italic(true);
        l.Multiline(true);
    };

    pictureButton(quickbutton, textfile48x48(), 703, 187, 78, 61, 6);
    pictureButton(taskbutton, All_task_1(), 122, 230, 128, 128, 8);
    description(4, 806, 116, 166, 51, 9);
    pictureButton(custombutton, clipboard48x48(), 703, 94, 78, 61, 12);
    description(6, 806, 210, 166, 45, 14);
    description(8, 269, 269, 166, 42, 15);
    pictureButton(FastButton, q_backuo_1(), 122, 100, 128, 128, 16);
    // Four lines of the 12-pixel System font: taller than laid out (46),
    // so that the last line is not cut off; it still ends above ws(7).
    description(2, 269, 161, 166, 60, 18);

    ComboBox1.SetBounds(795, 22, 141, 23);
    ComboBox1.AutoComplete(false);
    ComboBox1.TabIndex(19);
    ComboBox1.Visible(false);

    label(0, 703, 22, 92, 23, 20);  // wide enough for its text, short of ComboBox1
    ws(0).Visible(false);
    ws(0).Enabled(false);
    label(1, 269, 139, 283, 20, 21).Bold(true);
    label(3, 806, 94, 160, 20, 22).Bold(true);
    label(5, 806, 187, 160, 20, 23).Bold(true);
    label(7, 269, 244, 290, 20, 24).Bold(true);
    label(9, 729, 340, 118, 17, 28).HelpTag("only show trayicon at start");

    min_check.SetBounds(712, 343, 15, 15);
    min_check.Caption("");
    min_check.TextSize(16);
    min_check.TabIndex(29);

    label(10, 876, 340, 96, 17, 31).HelpTag("start at system boot");

    startup_check.SetBounds(859, 341, 17, 17);
    startup_check.Caption("");
    startup_check.TextSize(16);
    startup_check.TabIndex(32);

    VersionText.SetBounds(477, 68, 100, 20);
    VersionText.Text("version");
    VersionText.TextAlign(2);
    VersionText.Underline(true);
    VersionText.TextSize(10);
    VersionText.TabIndex(33);

    quickbutton.Action = [this] { quickbutton_Action(); };
    quickbutton.MouseEnter = [this] { quickbutton_MouseEnter(); };
    taskbutton.Action = [this] { taskbutton_Action(); };
    taskbutton.MouseEnter = [this] { taskbutton_MouseEnter(); };
    custombutton.Action = [this] { custombutton_Action(); };
    custombutton.MouseEnter = [this] { custombutton_MouseEnter(); };
    FastButton.Action = [this] { FastButton_Action(); };
    FastButton.MouseEnter = [this] { FastButton_MouseEnter(); };
    ComboBox1.Change = [this] { ComboBox1_Change(); };
    startup_check.Open = [this] { startup_check_Open(); };

    AddMenuHandlers(this);
}

// ---------------------------------------------------------------- start-up

void Wizard::startup_check_Open() { Load_DB_wizard(kTaskDatabaseName); }

void Wizard::Event_Open() {
    App().home().wizardOpen = true;
    VersionText.Text("Version: " + App().ShortVersion());
    VersionText.HelpTag("Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());

    const std::string languages = "English,Chinese";
    for (int i = 1; i <= backup::CountFields(languages, ","); ++i) ComboBox1.AddRow(backup::NthField(languages, ",", i));

    if (!Load_DB_wizard(kTaskDatabaseName)) {
        Hide();
        App().Quit(0);
        return;
    }
    // The entry to the editor follows whether the editor is open.
    App().navigation().Join(*this);
    custombutton.Enabled(!addModOn());

    ComboBox1.ListIndex(App().tasks().StoredLanguage());

    min_check.Visible(false);
    ws(9).Visible(false);
    startup_check.Visible(false);
    ws(10).Visible(false);

    if (run().programInit) {
        // The task window stands from start-up on, hidden: it carries the
        // scheduler.
        if (rb::Window* tasks = App().navigation().open(Place::Tasks)) tasks->Hide();
        run().programInit = false;
    }
}

// ---------------------------------------------------------------- database

bool Wizard::Load_DB_wizard(const std::string& name) { return App().tasks().OpenOrCreate(name); }

void Wizard::PlaceChanged(Place p, bool open) {
    if (p == Place::Editor) custombutton.Enabled(!open);
}

// ---------------------------------------------------------------- language

void Wizard::ComboBox1_Change() {
    const int index = ComboBox1.ListIndex();

    // The first choice of a run (the stored one, at start-up) leaves the
    // list enabled; the next one locks it until the program starts anew.
    if (run().lock_com < 1) {
        ComboBox1.Enabled(true);
        ++run().lock_com;
    } else {
        ComboBox1.Enabled(false);
    }

    // The store takes the choice, with its file from the language folder
    // beside the database, and stores it.
    std::string refused;
    App().tasks().ChooseLanguage(index, &refused);
    if (!refused.empty()) App().logToFile(refused + ", the built-in English texts are used");

    if (lan_f()) {
        auto lines = backup::ReadCountedSection(lan_f(), lan_select(), 0, 11, 10,
                                                "language file incorrect, default is English");
        if (lines)
            for (int i = 0; i < 10; ++i) ws(i).Text((*lines)[static_cast<std::size_t>(i)]);
    }
    relabelTaskWindow();
}

void Wizard::relabelTaskWindow() {
    // The language choice's own message comes first: the section is read
    // here before the task window is first used, since creating it runs its
    // opening, which applies the section with a message of its own.
    if (lan_f())
        backup::ReadCountedSection(lan_f(), lan_select(), 7, 16, 14,
                                   "language file is incorrect task list window, default is English");
    // The task window, when it exists, hears the choice and takes lines 1
    // to 14 of section 7, or the English headings when the file is missing
    // or the section is wrong (its message was shown above).
    App().tasks().LanguageChosen();
}

// ---------------------------------------------------------------- buttons

void Wizard::quickbutton_Action() {
    App().navigation().show(Place::QuickList);
    App().home().wizardOpen = true;
    Hide();
}

void Wizard::taskbutton_Action() { App().go_to_window(Place::Tasks); }

void Wizard::custombutton_Action() {
    App().navigation().Ask(request::ShowEditor{true});
    App().home().wizardOpen = false;
    Hide();
}

void Wizard::FastButton_Action() {
    Navigation& nav = App().navigation();
    nav.show(Place::QuickBackup);
    App().home().wizardOpen = true;
    Hide();
    // Shown again, the window lists anew and readies a run for what it
    // shows (its Open event does not run again).
    nav.Ask(request::LoadQuickRecords{});
    App().go_to_window(Place::QuickBackup);
}

void Wizard::quickbutton_MouseEnter() { quickbutton.MouseCursor(rb::Cursor::FingerPointer); }
void Wizard::taskbutton_MouseEnter() { taskbutton.MouseCursor(rb::Cursor::FingerPointer); }
void Wizard::FastButton_MouseEnter() { FastButton.MouseCursor(rb::Cursor::FingerPointer); }
void Wizard::custombutton_MouseEnter() {
    custombutton.MouseCursor(custombutton.Enabled() ? rb::Cursor::FingerPointer : rb::Cursor::Arrow);
}

// ---------------------------------------------------------------- window

bool Wizard::Event_CancelClose(bool) { return App().call_cancel_close(this); }

void Wizard::Event_Close() {
    App().home().wizardOpen = false;
    App().navigation().Leave(*this);
    App().tasks().StoreLanguage();
    App().Quit(0);
}

void Wizard::Event_Minimize() {}

void Wizard::Event_Restore() { Show(); }

void Wizard::AddMenuHandlers(rb::Window* w) {
    if (w != this) return;
    menuHandlers_["Untitled"] = [this] { return _Untitled_Action(); };
}

bool Wizard::_Untitled_Action() { return true; }

bool Wizard::HandleMenu(const std::string& name) {
    auto it = menuHandlers_.find(name);
    return it != menuHandlers_.end() && it->second && it->second();
}

}  // namespace win
