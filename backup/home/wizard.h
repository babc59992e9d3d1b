#pragma once
// The backup home window and the state shared between the backup windows:
// the default device, the window flags and the language in force.
#include "app/shared/app_state.h"
#include "backup/engine/language.h"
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

namespace rb {
class REALSQLDatabase;
}

RB_DECLARE_WINDOW(win, Wizard)

namespace win {

class Wizard : public rb::Window {
public:
    Wizard();
    ~Wizard() override;

    // Shared state: one value for the whole run, whether or not the window
    // exists; the application's (AppState::home), shown here by name.
    static inline std::string& Default_IP = AppState::home.Default_IP;
    static inline std::string& Default_MAC = AppState::home.Default_MAC;  // "00-14-FD-10-2A-3B"
    static inline std::string& Default_Host_Name = AppState::home.Default_Host_Name;
    static inline std::string& Default_Model_Name = AppState::home.Default_Model_Name;
    static inline std::string& Default_Folder = AppState::home.Default_Folder;
    static inline std::string& Default_Dest = AppState::home.Default_Dest;
    static inline bool& wizardOpen = AppState::home.wizardOpen;
    static inline bool& multiQBon = AppState::home.multiQBon;
    static inline bool& singleQBon = AppState::home.singleQBon;
    static inline bool& addModOn = AppState::home.addModOn;
    static inline bool& from_wizard = AppState::home.from_wizard;
    // The language in force, kept by the language reader for every window and the engine.
    static inline rb::FolderItemPtr& lan_f = backup::languageInForce.file;  // nullptr when none
    static inline int32_t& lan_select = backup::languageInForce.select;     // 0 English, 1 Chinese

    // The window's own connection to the task database.
    std::shared_ptr<rb::REALSQLDatabase> target_db;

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

    // Connects target_db to the database file `name` in the application
    // folder, creating it with its tables when it is missing. An existing
    // file is checked: the language table and missing task columns are
    // added, and a file without the task tables is refused. A file that is
    // there but does not open is left as it is. False when the window cannot
    // work; the reason has been shown (for a file that does not open, once
    // in a run).
    bool Load_DB_wizard(const std::string& name);

    // The settings table on target_db (backup/engine/config_table.h); "NIL"
    // and nothing stored while there is no connection.
    std::string Get_config(const std::string& key, const std::string& defaultValue);
    void Update_config(const std::string& key, const std::string& value);

    // The language folder ("language" beside the database file).
    rb::FolderItemPtr languageFolder() const;

    // Tests: runs on the connection to a database file that Load_DB_wizard
    // has just created, before it creates the tables.
    static inline std::function<void(rb::REALSQLDatabase&)> onNewDatabaseForTesting;
    // Tests: a new program run (the task window is created again and the
    // language list unlocked).
    static void resetRunStateForTesting();

private:
    // Creates the six tables in one transaction; on a failure shows the
    // statement's code text and the engine's message and rolls back.
    bool createTables(rb::REALSQLDatabase& db);
    // Checks an existing database file; see Load_DB_wizard.
    bool checkTables(rb::REALSQLDatabase& db, const std::string& name);
    // Section 7 of the language in force applied to the task window.
    void relabelTaskWindow();
    std::map<std::string, std::function<bool()>> menuHandlers_;
};

} // namespace win
