#pragma once
// The task editor: creates and modifies a backup task and its schedule.
#include "rbframework/controls.h"
#include "rbframework/window.h"

#include <cstdint>

RB_DECLARE_WINDOW(win, Add_Modify)

namespace win {

class Add_Modify : public rb::Window {
public:
    Add_Modify();

    // The task to modify (when main_backup::click_modify is set); -1 from
    // program start. Set by the task window's Modify.
    static inline int32_t t_id = -1;

    void Layout() override;
    void CreateControls() override;
    void Event_Open() override;
    void Event_Close() override;
};

} // namespace win
