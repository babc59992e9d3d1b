#pragma once
// The task editor: creates and modifies a backup task and its schedule.
#include "rbframework/controls.h"
#include "rbframework/window.h"

RB_DECLARE_WINDOW(win, Add_Modify)

namespace win {

class Add_Modify : public rb::Window {
public:
    Add_Modify();

    void Layout() override;
    void CreateControls() override;
    void Event_Open() override;
    void Event_Close() override;
};

} // namespace win
