#pragma once
// The multi-task quick backup window.
#include "rbframework/controls.h"
#include "rbframework/window.h"

RB_DECLARE_WINDOW(win, QL)

namespace win {

class QL : public rb::Window {
public:
    QL();

    void Layout() override;
    void CreateControls() override;
    void Event_Open() override;
};

} // namespace win
