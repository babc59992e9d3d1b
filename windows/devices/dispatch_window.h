#pragma once
// The dispatch window: after NEXT on the device list, the user chooses the
// setup wizard or the backup side.
#include "rbframework/controls.h"
#include "rbframework/window.h"

RB_DECLARE_WINDOW(win, Dispatch_Window)

namespace win {

class Dispatch_Window : public rb::Window {
public:
    Dispatch_Window();

    rb::BevelButton backupbutton{this};
    rb::StaticText StaticText2{this};
    rb::StaticText StaticText3{this};
    rb::BevelButton setupbutton{this};
    rb::StaticText VersionText{this};

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void backupbutton_Action();
    void backupbutton_MouseEnter();
    void setupbutton_Action();
    void setupbutton_MouseEnter();
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;
    void Event_Open() override;
};

} // namespace win
