#pragma once
// The single-task quick backup window.
#include "rbframework/controls.h"
#include "rbframework/window.h"

RB_DECLARE_WINDOW(win, QuickBackup)

namespace win {

class QuickBackup : public rb::Window {
public:
    QuickBackup();

    int Current_t_id = 0;

    void Layout() override;
    void CreateControls() override;
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;
    void Event_Open() override;
};

} // namespace win
