#include "backup/quick/ql.h"

#include "backup/home/wizard.h"

RB_DEFINE_WINDOW(win, QL)

namespace win {

QL::QL() = default;

void QL::Layout() {
    Width(520);
    Height(400);
    Title("Multi Task Quick Backup");
    Show();
}

void QL::CreateControls() {}

void QL::Event_Open() { Wizard::multiQBon = true; }

} // namespace win
