#pragma once
// The single-task quick backup window: one source folder to the default
// device's share or to a folder of the user's own, with the three most
// recent quick backups to pick from.
#include "model/api.h"
#include "rbframework/controls.h"
#include "rbframework/timer.h"
#include "rbframework/window.h"

#include <cstdint>
#include <string>

RB_DECLARE_WINDOW(win, QuickBackup)

namespace win {

class QuickBackup : public rb::Window, public TaskObserver {
public:
    QuickBackup();
    ~QuickBackup() override;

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
    // Connects the share writer's helpers a moment after the source last
    // changed (see prepareRun).
    rb::Timer prepare_timer{this};

    // Slot of the newest record listed; -1 until a list had one.
    int32_t Current_t_id = -1;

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
    void loadRecords();
    // From its opening to its close it hears the task store: a quick run
    // stored or removed, or the language chosen, refills its records.
    void TaskSaved(int32_t id) override;
    void TaskDeleted(int32_t id) override;
    void LanguageChosen(int index) override;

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
    // True while the window still readies a run it was given (its helpers
    // not yet connected for the source it shows).
    bool Preparing() const { return preparing_; }

private:
    void chooseFolder(bool destination);
    // Readies a run to the default device's share once the window is set
    // for one (a source given, the default destination, a device chosen):
    // the share's mount starts, and the helpers the source's files need
    // connect. An idle window, or one set for a folder of the user's own,
    // holds neither.
    void prepareRun();
    void prepare_timer_Action();
    // The source the helpers connected ahead were counted for, and their
    // number; empty while none are held for this window.
    std::string preparedSource_;
    int preparedHelpers_ = 0;
    bool preparing_ = false;
};

} // namespace win
