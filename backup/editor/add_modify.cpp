/*
 * The task editor window sets Wizard::addModOn and disables the home window's custom button when
 * one exists while it is open; closing it enables the button again and clears the flag.
 */
#include "backup/editor/add_modify.h"

#include "backup/home/wizard.h"

RB_DEFINE_WINDOW(win, Add_Modify)

namespace win {

Add_Modify::Add_Modify() = default;

void Add_Modify::Layout() {
    Width(597);
    Height(443);
    Title("Add/Modify Task");
    Show();
}

void Add_Modify::CreateControls() {}

void Add_Modify::Event_Open() {
    Wizard::addModOn = true;
    if (auto* w = ::Wizard_if_open()) w->custombutton.Enabled(false);
}

void Add_Modify::Event_Close() {
    if (auto* w = ::Wizard_if_open()) w->custombutton.Enabled(true);
    Wizard::addModOn = false;
}

} // namespace win
