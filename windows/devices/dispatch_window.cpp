/*
 * A fixed-size start window that offers two wizards. Each of two 128-pixel picture buttons sits
 * beside a bold caption and opens a place through the application: the upper one opens Setup and
 * the lower one opens Home. Hovering over either button shows a pointing finger. The version text
 * is filled in when the window opens. Closing the window quits the whole application.
 */
#include "windows/devices/dispatch_window.h"

#include "model/api.h"
#include "model/pictures.h"
#include "rbframework/date.h"

RB_DEFINE_WINDOW(win, Dispatch_Window)

namespace win {

Dispatch_Window::Dispatch_Window() = default;

void Dispatch_Window::Layout() {
    Width(597);
    Height(443);
    Title("Pellora");
    BackColor(0xFFFFFF);
    // A fixed size: the user cannot resize the window.
    MinWidth(64);
    MinHeight(64);
    MaxWidth(32000);
    MaxHeight(32000);
    Resizeable(false);
    MaximizeButton(false);
    Show();
}

void Dispatch_Window::CreateControls() { _CreateControls0(); }

void Dispatch_Window::_CreateControls0() {
    // Icon-only square buttons: the caption is empty and the buttons never take keyboard focus.
    auto pictureButton = [](rb::BevelButton& b, const rb::PicturePtr& icon, int left, int top) {
        b.Icon(icon);
        b.SetBounds(left, top, 128, 128);
        b.IconAlign(1);
        b.Caption("");
        b.Bevel(4);
        b.ButtonType(0);
        b.CaptionAlign(3);
        b.CaptionPlacement(1);
        b.Bold(false);
        b.AcceptFocus(false);
    };
    auto label = [](rb::StaticText& t, int left, int top, int width, const std::string& text) {
        t.SetBounds(left, top, width, 20);
        t.Text(text);
        t.Bold(true);
        t.TextAlign(0);
    };

    // The setup button (top 100) stands above the backup button (top 230), and each caption's top
    // lies within its button's height.
    pictureButton(backupbutton, Disk_1(), 122, 230);
    label(StaticText2, 270, 145, 277, "System Installation Wizard");
    label(StaticText3, 270, 269, 295, "Client to NAS Backup Wizard");
    pictureButton(setupbutton, Computer_1(), 122, 100);

    VersionText.SetBounds(477, 68, 100, 20);
    VersionText.Text("version");
    VersionText.Multiline(false);
    VersionText.TextAlign(2);
    VersionText.Underline(true);
    VersionText.Bold(false);
    VersionText.TextColor(0x000000);
    VersionText.TextSize(10);

    // Handlers are attached last, so setting up the buttons above runs none of them.
    backupbutton.Action = [this] { backupbutton_Action(); };
    backupbutton.MouseEnter = [this] { backupbutton_MouseEnter(); };
    setupbutton.Action = [this] { setupbutton_Action(); };
    setupbutton.MouseEnter = [this] { setupbutton_MouseEnter(); };
}

void Dispatch_Window::backupbutton_Action() { App().go_to_window(Place::Home); }

void Dispatch_Window::backupbutton_MouseEnter() { backupbutton.MouseCursor(rb::Cursor::FingerPointer); }

void Dispatch_Window::setupbutton_Action() { App().go_to_window(Place::Setup); }

void Dispatch_Window::setupbutton_MouseEnter() { setupbutton.MouseCursor(rb::Cursor::FingerPointer); }

bool Dispatch_Window::Event_CancelClose(bool) { return App().call_cancel_close(this); }

// Closing this window ends the whole program, not just this window.
void Dispatch_Window::Event_Close() { App().Quit(0); }

// Shows the short version in the label and the build date, in SQL date form, as its help tag.
void Dispatch_Window::Event_Open() {
    VersionText.Text("Version: " + App().ShortVersion());
    VersionText.HelpTag("Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());
}

} // namespace win
