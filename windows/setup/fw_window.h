#pragma once
// The install progress window: one row per install step with its result
// label and, for the last four, a progress bar in the same place. The
// program creates it hidden and never shows it; the install steps record
// their progress and results in it all the same.
#include "rbframework/controls.h"
#include "rbframework/window.h"

RB_DECLARE_WINDOW(win, FW_Window)

namespace win {

class FW_Window : public rb::Window {
public:
    FW_Window() = default;

    // Controls, in creation order.
    rb::BevelButton Progress_OK{this};
    rb::ProgressWheel Set_PGW{this};
    rb::StaticText StaticText1{this};
    rb::StaticText UP_chk{this};
    rb::StaticText StaticText2{this};
    rb::StaticText Install_chk{this};
    rb::StaticText StaticText3{this};
    rb::StaticText Restart_chk{this};
    rb::StaticText Time_check{this};
    rb::StaticText FDISK_check{this};
    rb::StaticText FDISK_TEXT{this};
    rb::StaticText StaticText4{this};
    rb::ProgressBar ProgressBar2{this};
    rb::ProgressBar ProgressBar3{this};
    rb::ProgressBar ProgressBar4{this};
    rb::ProgressBar ProgressBar5{this};
    rb::StaticText StaticText5{this};

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
};

} // namespace win
