/*
 * Sizes and titles the quick backup window; opening it sets Wizard::singleQBon, the application
 * decides on a cancel-close, and closing quits with code 0.
 */
#include "backup/quick/quickbackup.h"

#include "app/app_quorin.h"
#include "backup/home/wizard.h"

RB_DEFINE_WINDOW(win, QuickBackup)

namespace win {

QuickBackup::QuickBackup() = default;

void QuickBackup::Layout() {
    Width(597);
    Height(443);
    Title("Pellora");
}

void QuickBackup::CreateControls() {}

void QuickBackup::Event_Open() { Wizard::singleQBon = true; }

bool QuickBackup::Event_CancelClose(bool) { return App().call_cancel_close(this); }

void QuickBackup::Event_Close() { App().Quit(0); }

} // namespace win
