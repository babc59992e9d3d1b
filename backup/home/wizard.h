#pragma once
// The backup home window and the state shared between the backup windows:
// the default device, the window flags and the language in force.
#include "rbframework/controls.h"
#include "rbframework/folderitem.h"
#include "rbframework/window.h"

#include <cstdint>
#include <memory>
#include <string>

namespace rb {
class REALSQLDatabase;
}

RB_DECLARE_WINDOW(win, Wizard)

namespace win {

class Wizard : public rb::Window {
public:
    Wizard();
    ~Wizard() override;

    // Shared state: one value for the whole run, whether or not the window exists.
    static inline std::string Default_IP;
    static inline std::string Default_MAC;        // "00-14-FD-10-2A-3B"
    static inline std::string Default_Host_Name;
    static inline std::string Default_Model_Name;
    static inline std::string Default_Folder = "NAS_Public";
    static inline std::string Default_Dest;
    static inline bool wizardOpen = false;
    static inline bool multiQBon = false;
    static inline bool singleQBon = false;
    static inline bool addModOn = false;
    static inline bool from_wizard = false;
    static inline rb::FolderItemPtr lan_f;        // language file in force, nullptr when none
    static inline int32_t lan_select = 0;            // 0 English, 1 Chinese

    // The window's own connection to the task database.
    std::shared_ptr<rb::REALSQLDatabase> target_db;

    rb::BevelButton quickbutton{this};
    rb::BevelButton taskbutton{this};
    rb::BevelButton custombutton{this};
    rb::BevelButton FastButton{this};
    rb::StaticText VersionText{this};

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void quickbutton_Action();
    void taskbutton_Action();
    void custombutton_Action();
    void FastButton_Action();
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;
    void Event_Open() override;
    // Connects target_db to the database file `name` in the application
    // folder, creating it with its tables when it is missing.
    bool Load_DB_wizard(const std::string& name);
};

} // namespace win
