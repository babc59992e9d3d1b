#pragma once
// The single-task quick backup window: one source folder to the default
// device's share or to a folder of the user's own, with the three most
// recent quick backups to pick from.
#include "app/shared/app_state.h"
#include "rbframework/controls.h"
#include "rbframework/window.h"

#include <cstdint>
#include <string>

RB_DECLARE_WINDOW(win, QuickBackup)

namespace win {

class QuickBackup : public rb::Window {
public:
    QuickBackup();

    // 0 "Recent Records:", 1 "Source:", 2 "Destination:"
    rb::ControlSet<rb::StaticText> qbs;
    rb::RadioButton RB_Default{this};
    rb::RadioButton RB_User{this};
    rb::TextField Edit_Dest{this};
    rb::PushButton But_Cancel{this};
    rb::PushButton But_Run{this};
    rb::PopupMenu Pop_Record{this};
    rb::Separator Separator1{this};
    rb::PushButton browse_BTN1{this};
    rb::PushButton browse_BTN2{this};
    rb::TextField Edit_Src{this};

    // Slot of the newest record listed; -1 until a list had one.
    int32_t Current_t_id = -1;

    // What the discovery added since the window last opened (the
    // application's discovery counts).
    static int32_t& IdNum() { return App().discovery().IdNum; }
    static bool& sameMAC() { return App().discovery().sameMAC; }
    static int32_t& sameMACcount() { return App().discovery().sameMACcount; }
    static bool& sameHnameModel() { return App().discovery().sameHnameModel; }
    static int32_t& sameHnameModelcount() { return App().discovery().sameHnameModelcount; }

    // The window's own values for the program run.
    struct Shared {
        // Run's slot counter: seeded once from Current_t_id on the first
        // Run of the program, then advanced by the rotation.
        int32_t Next_t_id = 0;
        bool Next_t_id_seeded = false;
    };

    // Refills the recent records of the implicit instance, relabels it from
    // the language file and sets Current_t_id.
    static void load_pop_record();

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;

    void RB_Default_Action();
    void RB_User_Action();
    void Edit_Src_TextChange();
    void Edit_Dest_TextChange();
    void Pop_Record_Change();
    void browse_BTN1_Action();
    void browse_BTN2_Action();
    void But_Cancel_Action();
    void But_Run_Action();
    void But_Run_MouseEnter();

    // Enables Run when a source is given and the destination is the default
    // share or a given folder (texts tested without leading and trailing
    // blanks).
    void applyRunRule();

private:
    void chooseFolder(bool destination);
    void startDefaultShareMount();
};

} // namespace win
