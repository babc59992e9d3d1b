/*
 * Builds the hidden install progress window. Layout gives it a fixed 249 by 279 grey frame with no
 * close, resize or zoom buttons, hidden when made. The control setup puts each install step's
 * caption at left 12 and its "OK" result label at left 141 in the same row. The disk format,
 * upload, install and restart rows also get a progress bar on top of their result label.
 * Event_Open hides every result label and bar, so a step's outcome shows only once it is set.
 */
#include "windows/setup/fw_window.h"

RB_DEFINE_WINDOW(win, FW_Window)

namespace win {

namespace {

// Sets a label's name, text, bounds, alignment, black text colour and visibility in one call. Step
// captions here use alignment 2, results 0 and the loading text 1.
void label(rb::StaticText& t, const std::string& name, const std::string& text, int left, int top, int width,
           int height, int align, bool visible) {
    t.Name(name);
    t.Text(text);
    t.SetBounds(left, top, width, height);
    t.TextAlign(align);
    t.TextColor(0x000000);
    t.Visible(visible);
}

// Each bar is 90 by 13 with range 0 to 100, starts at 0 and is visible; Event_Open hides it again.
void bar(rb::ProgressBar& b, const std::string& name, int left, int top) {
    b.Name(name);
    b.SetBounds(left, top, 90, 13);
    b.Maximum(100);
    b.Value(0);
    b.Visible(true);
}

} // namespace

void FW_Window::Layout() {
    Placement(1);
    Width(249);
    Height(279);
    MinWidth(64);
    MinHeight(64);
    MaxWidth(32000);
    MaxHeight(32000);
    Frame(0);
    Composite(true);
    HasBackColor(true);
    BackColor(0xCCCCCC);
    Title("Progress...");
    MenuBarVisible(true);
    CloseButton(false);
    Resizeable(false);
    MaximizeButton(false);
    MinimizeButton(false);
    Visible(false);
}

void FW_Window::CreateControls() { _CreateControls0(); }

void FW_Window::_CreateControls0() {
    Progress_OK.Name("Progress_OK");
    Progress_OK.Caption("OK");
    Progress_OK.SetBounds(90, 246, 60, 22);
    Progress_OK.TextSize(12);
    Progress_OK.TextColor(0x000000);

    Set_PGW.Name("Set_PGW");
    Set_PGW.SetBounds(112, 203, 34, 31);
    Set_PGW.Visible(false);

    label(StaticText1, "StaticText1", "Uploading F/W:", 12, 101, 117, 20, 2, true);
    label(UP_chk, "UP_chk", "OK", 141, 101, 80, 20, 0, false);
    label(StaticText2, "StaticText2", "Installing F/W:", 12, 133, 117, 20, 2, true);
    label(Install_chk, "Install_chk", "OK", 141, 133, 80, 20, 0, false);
    label(StaticText3, "StaticText3", "Final restart:", 12, 165, 117, 20, 2, true);
    label(Restart_chk, "Restart_chk", "OK", 141, 165, 80, 20, 0, false);
    label(Time_check, "Time_check", "OK", 141, 37, 80, 20, 0, false);
    label(FDISK_check, "FDISK_check", "OK", 141, 69, 80, 20, 0, false);
    label(FDISK_TEXT, "FDISK_TEXT", "Format Disk:", 12, 69, 117, 20, 2, true);
    label(StaticText4, "StaticText4", "Time setting:", 12, 37, 117, 20, 2, true);

    // Bar tops 71, 102, 134 and 166 sit one or two pixels below the result labels at 69, 101, 133
    // and 165, so a bar and its "OK" fill the same spot.
    bar(ProgressBar2, "ProgressBar2", 143, 71);
    bar(ProgressBar3, "ProgressBar3", 143, 102);
    bar(ProgressBar4, "ProgressBar4", 143, 134);
    bar(ProgressBar5, "ProgressBar5", 143, 166);

    label(StaticText5, "StaticText5", "System is loading software, please wait\u2026\u2026.", 12, 7, 28, 29, 1, true);
    StaticText5.Multiline(true);
    StaticText5.TextSize(15);
}

// This hides the bars that bar() made visible too, so nothing from an earlier run shows on open.
void FW_Window::Event_Open() {
    Time_check.Visible(false);
    FDISK_check.Visible(false);
    UP_chk.Visible(false);
    Install_chk.Visible(false);
    Restart_chk.Visible(false);
    ProgressBar2.Visible(false);
    ProgressBar3.Visible(false);
    ProgressBar4.Visible(false);
    ProgressBar5.Visible(false);
}

} // namespace win
