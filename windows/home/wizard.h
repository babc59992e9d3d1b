#pragma once
// The backup home window, and under its names the state the backup windows
// share (the application's): the default device, the hand-over flags, which
// side windows are open and the language in force.
#include "model/api.h"
#include "engine/language.h"
#include "rbframework/controls.h"
#include "rbframework/folderitem.h"
#include "rbframework/window.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

RB_DECLARE_WINDOW(win, Wizard)

namespace win {

class Wizard : public rb::Window, public PlaceObserver {
public:
    Wizard();
    ~Wizard() override;

    // Under the names the windows know: whether the editor is open, and
    // the language in force, which the task store holds for every window
    // and the engine.
    static bool addModOn() { return App().navigation().if_open(Place::Editor) != nullptr; }
    static rb::FolderItemPtr lan_f() { return App().tasks().Language().file; }  // nullptr when none
    static int32_t lan_select() { return App().tasks().Language().select; }     // 0 English, 1 Chinese

    // The window's own values for the program run.
    struct Shared {
        // The task window is hidden by the first home window of a run only.
        bool programInit = true;
        // Language choices made in this run; the second one locks the list.
        int32_t lock_com = 0;
    };

    // ---- controls
    rb::BevelButton quickbutton{this};
    rb::BevelButton taskbutton{this};
    rb::BevelButton custombutton{this};
    rb::BevelButton FastButton{this};
    rb::ComboBox ComboBox1{this};
    rb::CheckBox min_check{this};
    rb::CheckBox startup_check{this};
    rb::StaticText VersionText{this};
    // The eleven labels: headings, descriptions and the option labels.
    rb::ControlSet<rb::StaticText> ws;

    // ---- window
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;
    void Event_Open() override;
    void Event_Minimize() override;
    void Event_Restore() override;

    // ---- handlers
    void quickbutton_Action();
    void quickbutton_MouseEnter();
    void taskbutton_Action();
    void taskbutton_MouseEnter();
    void custombutton_Action();
    void custombutton_MouseEnter();
    void FastButton_Action();
    void FastButton_MouseEnter();
    // The language choice: selects the language file, stores the choice and
    // relabels this window and the task window.
    void ComboBox1_Change();
    void startup_check_Open();

    // ---- menu
    // Binds the window's menu items to their handlers.
    void AddMenuHandlers(rb::Window* w);
    bool _Untitled_Action();
    // Runs the handler bound to the menu item `name`; False when none is
    // bound or it did not handle the command.
    bool HandleMenu(const std::string& name);

    // Opens the task store's connection to the database file `name` in the
    // application folder, creating it with its tables when it is missing
    // (TaskStore::OpenOrCreate). False when the window cannot work; the
    // reason has been shown (for a file that does not open, once in a run).
    bool Load_DB_wizard(const std::string& name);

    // The editor opened or closed: the entry to it follows.
    void PlaceChanged(Place p, bool open) override;



private:
    // Section 7 of the language in force applied to the task window.
    void relabelTaskWindow();
    std::map<std::string, std::function<bool()>> menuHandlers_;
};

} // namespace win
