// The setup wizard window's look: its settings, every control with its
// place, text and first state, and the events each control hands to the
// window. Controls on a phase panel are placed relative to the panel and
// move with it; the panels lie outside the window until it opens.
#include "model/api.h"
#include "model/pictures.h"
#include "protocol/packetprocess.h"
#include "windows/setup/main_setup.h"

namespace win {

namespace {

// Places a control relative to its container's top-left corner (a phase
// panel, or the panel under a group box) and puts it in the container.
void placeOn(rb::Control& c, rb::Control& container, rb::Control& panel, int left, int top, int width, int height) {
    // Bounds are offset from `panel`, not from `container`, so a control inside a group box still
    // takes coordinates measured from the phase panel. For example, RAID_F_GBox lands at 649+10,
    // 170+124 = (659, 294), and the JBOD button at 649+23, 170+149 = (672, 319), which lies inside
    // the box.
    c.SetBounds(panel.Left() + left, panel.Top() + top, width, height);
    c.Parent(&container);
}

void placeOn(rb::Control& c, rb::Control& panel, int left, int top, int width, int height) {
    // Used when the phase panel itself is the container, so the parent and the offset origin are
    // the same control.
    placeOn(c, panel, panel, left, top, width, height);
}

void label(rb::StaticText& t, const std::string& text) {
    // `label` sets the alignment after the text, so any caller that wants another alignment must
    // call TextAlign after `label`, as Title_Text, StaticText4 and VersionText do.
    t.Text(text);
    t.TextAlign(0);
}

void button(rb::BevelButton& b, const std::string& caption) {
    b.Caption(caption);
    b.CaptionAlign(3);
}

// Panels take absolute window coordinates, and their left or top edge is past the 597 by 443
// window (PH2 at left 634, PH4 at top 496).
void panel(rb::Canvas& c, int left, int top, int width, int height) {
    c.SetBounds(left, top, width, height);
    c.EraseBackground(true);
    c.DoubleBuffer(false);
}

// A step marker and its label, both hidden.
void marker(rb::Canvas& ball, int left, int top) {
    // Each marker is a 25 by 25 canvas; its label is placed 28 pixels to the right, at x 39.
    ball.SetBounds(left, top, 25, 25);
    ball.Backdrop(button3());
    ball.Visible(false);
}

void markerText(rb::StaticText& t, const std::string& text, int left, int top, int width) {
    // Marker labels are 20 high; `label` runs before Bold, so it cannot undo the bold face.
    t.SetBounds(left, top, width, 20);
    label(t, text);
    t.Bold(true);
    t.Visible(false);
}

void socket(rb::UDPSocket& s) {
    s.Port(0);
    s.RouterHops(32);
    s.SendToSelf(false);
}

}  // namespace

// Window settings are all applied before Show, so the window first appears already at its fixed
// 597 by 443 size.
void main_setup::Layout() {
    Backdrop(bgmain());
    Title("Pellora");
    Width(597);
    Height(443);
    MinWidth(64);
    MinHeight(64);
    MaxWidth(32000);
    MaxHeight(32000);
    Resizeable(false);
    LiveResize(false);
    Frame(0);
    Placement(2);
    CloseButton(true);
    MinimizeButton(true);
    MaximizeButton(false);
    FullScreen(false);
    MenuBarVisible(true);
    HasBackColor(false);
    BackColor(0xFFFFFF);
    Composite(true);
    Show();
}

void main_setup::CreateControls() { _CreateControls0(); }

void main_setup::_CreateControls0() {
    // Foot buttons.
    ReloadBTN.Name("ReloadBTN");
    // The foot buttons sit at y 408 with height 22, so they end at 430, inside the 443-pixel
    // window height.
    ReloadBTN.SetBounds(331, 408, 60, 22);
    button(ReloadBTN, "Rescan");
    ReloadBTN.TextFont("SmallSystem");
    ReloadBTN.TextSize(12);
    ReloadBTN.Bold(true);
    NextBTN.Name("NextBTN");
    NextBTN.SetBounds(412, 408, 60, 22);
    button(NextBTN, "NEXT");
    NextBTN.TextSize(12);
    NextBTN.Bold(true);
    NextBTN.AcceptFocus(true);
    EndBTN.Name("EndBTN");
    EndBTN.SetBounds(501, 408, 60, 22);
    button(EndBTN, "Exit");
    EndBTN.TextSize(12);
    EndBTN.Bold(true);

    socket(UDPR);
    // Timer1 is enabled but left in ModeOff, so it does not fire until a mode is set; the host's
    // end_wait puts it back to ModeOff when a reply arrives.
    Timer1.Mode(rb::Timer::ModeOff);
    Timer1.Period(1000);
    Timer1.Enabled(true);
    pg_thread.Priority = 5;

    // Phase 3: RAID setup.
    PH3_Canvas.Name("PH3_Canvas");
    panel(PH3_Canvas, 649, 170, 250, 298);
    RAID_F_GBox.Name("RAID_F_GBox");
    placeOn(RAID_F_GBox, PH3_Canvas, 10, 124, 230, 147);
    RAID_F_GBox.Caption("RAID Selection");
    // Index i selects both the caption and the place: JBOD and RAID-0 share column 23 (rows 149
    // and 180), and RAID-1 sits at column 135 on JBOD's row.
    const char* raidCaptions[] = {"JBOD", "RAID-0", "RAID-1"};
    const int raidPlaces[][2] = {{23, 149}, {23, 180}, {135, 149}};
    for (int i = 0; i < 3; ++i) {
        rb::RadioButton& r = raid_mode_btn(i);
        r.Name("raid_mode_btn");
        // The group box is the parent, but offsets are counted from PH3_Canvas, so the y values
        // 149 to 180 fall inside the box's range of 124 to 271 on the panel.
        placeOn(r, RAID_F_GBox, PH3_Canvas, raidPlaces[i][0], raidPlaces[i][1], 100, 20);
        r.Caption(raidCaptions[i]);
        r.TextSize(10);
        r.Value(false);
    }
    Size_text.Name("Size_text");
    placeOn(Size_text, RAID_F_GBox, PH3_Canvas, 26, 222, 183, 20);
    label(Size_text, "Capacity:");
    Size_text.TextSize(10);
    Status_text.Name("Status_text");
    placeOn(Status_text, RAID_F_GBox, PH3_Canvas, 27, 244, 183, 20);
    label(Status_text, "Status:");
    Status_text.TextSize(10);
    HDD_I_GBox.Name("HDD_I_GBox");
    placeOn(HDD_I_GBox, PH3_Canvas, 10, 23, 234, 94);
    HDD_I_GBox.Caption("HDD Information");
    HDD_List.Name("HDD_List");
    // HDD_List's panel y of 42 places it 19 pixels below the top of the HDD box (23) on the panel.
    placeOn(HDD_List, HDD_I_GBox, PH3_Canvas, 19, 42, 221, 73);
    HDD_List.TextSize(10);
    HDD_List.ColumnCount(1);
    HDD_List.HasHeading(false);
    HDD_List.SelectionType(0);
    HDD_List.ColumnsResizable(false);
    Set_PGW.Name("Set_PGW");
    placeOn(Set_PGW, PH3_Canvas, 58, 277, 34, 31);
    Set_PGW.Visible(false);
    StaticText4.Name("StaticText4");
    placeOn(StaticText4, PH3_Canvas, 31, 274, 126, 20);
    label(StaticText4, "RAID Initializing");
    // Set after `label`, which would otherwise reset the alignment to 0.
    StaticText4.TextAlign(2);
    StaticText4.Visible(false);
    // RAID_check, ProgressBar1 and StaticText4 share the status row at panel y 274 to 278, and all
    // start hidden; the RAID thread shows the bar and StaticText4 while it waits.
    RAID_check.Name("RAID_check");
    placeOn(RAID_check, PH3_Canvas, 176, 274, 59, 20);
    label(RAID_check, "OK");
    RAID_check.Visible(false);
    ProgressBar1.Name("ProgressBar1");
    placeOn(ProgressBar1, PH3_Canvas, 166, 278, 80, 13);
    ProgressBar1.Maximum(100);
    ProgressBar1.Value(0);
    ProgressBar1.Visible(false);

    PH3_Ball.Name("PH3_Ball");
    // The markers form one column at x 11, with y rising phase by phase: 117, 153, 190, 227, 265,
    // and 81 for phase 0.
    marker(PH3_Ball, 11, 190);
    PH4_Ball.Name("PH4_Ball");
    marker(PH4_Ball, 11, 227);
    PH5_Ball.Name("PH5_Ball");
    marker(PH5_Ball, 11, 265);
    PH3_Text.Name("PH3_Text");
    markerText(PH3_Text, "RAID Setup", 39, 193, 100);
    PH5_Text.Name("PH5_Text");
    markerText(PH5_Text, "Complete", 39, 266, 100);
    PH4_Text.Name("PH4_Text");
    markerText(PH4_Text, "Network Disk", 39, 229, 100);

    Title_Text.Name("Title_Text");
    Title_Text.SetBounds(137, 57, 338, 20);
    label(Title_Text, "Title");
    Title_Text.TextSize(16);
    Title_Text.Bold(true);
    Title_Text.TextAlign(1);
    Canvas1.Name("Canvas1");
    Canvas1.SetBounds(144, 49, 9, 394);
    Canvas1.Backdrop(line());
    Canvas1.Visible(false);

    // Phase 2: system setup.
    PH2_Canvas.Name("PH2_Canvas");
    panel(PH2_Canvas, 634, -22, 252, 180);
    StaticText1.Name("StaticText1");
    placeOn(StaticText1, PH2_Canvas, 15, 52, 100, 20);
    label(StaticText1, "Admin ID:");
    StaticText1.Bold(true);
    StaticText1.Visible(false);
    StaticText2.Name("StaticText2");
    placeOn(StaticText2, PH2_Canvas, 13, 90, 100, 20);
    label(StaticText2, "Password:");
    StaticText2.Bold(true);
    StaticText2.Visible(false);
    ID_Field.Name("ID_Field");
    placeOn(ID_Field, PH2_Canvas, 111, 53, 118, 22);
    // The admin ID is fixed to the protocol's default login and is read-only; only the password
    // field takes input.
    ID_Field.Text(PacketProcess::default_login_id());
    ID_Field.ReadOnly(true);
    ID_Field.LimitText(0);
    ID_Field.Visible(false);
    Pass_Field.Name("Pass_Field");
    placeOn(Pass_Field, PH2_Canvas, 110, 92, 119, 22);
    Pass_Field.Text("");
    Pass_Field.Password(true);
    Pass_Field.ReadOnly(false);
    Pass_Field.LimitText(0);
    Pass_Field.Visible(false);
    StaticText5.Name("StaticText5");
    placeOn(StaticText5, PH2_Canvas, 38, 72, 194, 50);
    label(StaticText5, "System is loading software, please wait\u2026\u2026.");
    StaticText5.TextSize(15);
    StaticText5.TextAlign(1);
    StaticText5.Multiline(true);
    Set_PGW1.Name("Set_PGW1");
    placeOn(Set_PGW1, PH2_Canvas, 25, 123, 34, 31);
    Set_PGW1.Visible(false);
    ProgressBar2.Name("ProgressBar2");
    placeOn(ProgressBar2, PH2_Canvas, 56, 123, 176, 16);
    ProgressBar2.Maximum(100);
    ProgressBar2.Value(0);
    ProgressBar2.Visible(false);

    // Phase 5: complete.
    PH5_Canvas.Name("PH5_Canvas");
    // Phase 5 holds just the two end buttons, whose handlers are bound at the end.
    panel(PH5_Canvas, 913, 211, 249, 180);
    Setup_other_BTN.Name("Setup_other_BTN");
    placeOn(Setup_other_BTN, PH5_Canvas, 62, 52, 124, 22);
    button(Setup_other_BTN, "Setup backup task");
    Setup_other_BTN.TextSize(12);
    Browser_BTN.Name("Browser_BTN");
    placeOn(Browser_BTN, PH5_Canvas, 60, 107, 124, 22);
    button(Browser_BTN, "Start Browser");
    Browser_BTN.TextSize(12);

    PH2_Ball.Name("PH2_Ball");
    marker(PH2_Ball, 11, 153);
    PH2_Text.Name("PH2_Text");
    markerText(PH2_Text, "System Setup", 39, 157, 100);
    VersionText.Name("VersionText");
    VersionText.SetBounds(477, 68, 100, 20);
    label(VersionText, "version");
    VersionText.TextSize(10);
    VersionText.Underline(true);
    VersionText.TextAlign(2);
    socket(UDPS);
    Upgrade_Thread.Priority = 5;

    // Phase 4: network disk.
    PH4_Canvas.Name("PH4_Canvas");
    panel(PH4_Canvas, 744, 496, 392, 201);
    Folder_List.Name("Folder_List");
    placeOn(Folder_List, PH4_Canvas, 9, 10, 360, 125);
    // Six columns are declared without headings; scroll bars are kept shown so wide rows can be
    // reached.
    Folder_List.ColumnCount(6);
    Folder_List.HasHeading(false);
    Folder_List.SelectionType(0);
    Folder_List.ScrollBarHorizontal(true);
    Folder_List.ScrollBarVertical(true);
    Folder_List.ScrollBarsAlwaysShown(true);
    Folder_List.ColumnsResizable(false);
    ComboBox1.Name("ComboBox1");
    placeOn(ComboBox1, PH4_Canvas, 111, 148, 46, 20);
    ComboBox1.AutoComplete(false);
    ComboBox1.ListIndex(0);
    StaticText3.Name("StaticText3");
    placeOn(StaticText3, PH4_Canvas, 36, 148, 69, 20);
    label(StaticText3, "Mapping to");
    BevelButton1.Name("BevelButton1");
    placeOn(BevelButton1, PH4_Canvas, 180, 147, 60, 22);
    button(BevelButton1, "Apply");

    Set_Raid_Thread.Priority = 5;
    Upgrade_udpr_thread.Priority = 5;

    // Phase 1: install mode. The radio buttons have no captions; the label
    // beside each one carries its text and takes the click.
    PH1_Text.Name("PH1_Text");
    markerText(PH1_Text, "Install Mode", 39, 122, 100);
    PH1_Ball.Name("PH1_Ball");
    marker(PH1_Ball, 11, 117);
    PH1_Canvas.Name("PH1_Canvas");
    panel(PH1_Canvas, 937, 13, 249, 180);
    StaticText7.Name("StaticText7");
    placeOn(StaticText7, PH1_Canvas, 89, 99, 143, 20);
    label(StaticText7, "Manually Installation");
    install_mode_btn(1).Name("install_mode_btn");
    // install_mode_btn(1) is the manual mode and install_mode_btn(0) is one-click; the latter
    // starts selected, so the one-click mode is the default.
    placeOn(install_mode_btn(1), PH1_Canvas, 68, 101, 18, 18);
    install_mode_btn(1).Value(false);
    StaticText6.Name("StaticText6");
    placeOn(StaticText6, PH1_Canvas, 88, 64, 144, 20);
    label(StaticText6, "One Click Installation");
    install_mode_btn(0).Name("install_mode_btn");
    placeOn(install_mode_btn(0), PH1_Canvas, 68, 65, 18, 18);
    install_mode_btn(0).Value(true);

    // Phase 0: device discovery.
    PgBar.Name("PgBar");
    PgBar.SetBounds(129, 379, 363, 20);
    PgBar.Maximum(100);
    PgBar.Value(0);
    ListBox1.Name("ListBox1");
    ListBox1.SetBounds(129, 91, 363, 279);
    ListBox1.ColumnCount(1);
    ListBox1.HasHeading(false);
    ListBox1.SelectionType(0);
    // Both scroll bars, hidden while the rows and columns fit.
    ListBox1.ScrollBarHorizontal(true);
    ListBox1.ScrollBarVertical(true);
    ListBox1.ColumnsResizable(false);
    PH0_Text.Name("PH0_Text");
    markerText(PH0_Text, "Device Discovery", 39, 86, 119);
    PH0_Ball.Name("PH0_Ball");
    marker(PH0_Ball, 11, 81);
    start_browser_1.Name("start_browser_1");
    start_browser_1.SetBounds(249, 408, 60, 22);
    // Kept hidden; the host's device_listed enables it and NextBTN once a device is listed.
    button(start_browser_1, "Untitled");
    start_browser_1.Visible(false);

    // Handlers, once every control holds its first settings. The buttons
    // install_mode_btn, start_browser_1, Canvas1, the markers, PH4_Canvas,
    // UDPS and DectectEth1 have none.
    ReloadBTN.Action = [this] { ReloadBTN_Action(); };
    NextBTN.Action = [this] { NextBTN_Action(); };
    EndBTN.Action = [this] { EndBTN_Action(); };
    UDPR.DataAvailable = [this] { UDPR_DataAvailable(); };
    // Timer1_Action drives the reply time-out that end_wait switches off.
    Timer1.Action = [this] { Timer1_Action(); };
    pg_thread.RunHandler = [this] { pg_thread_Run(); };
    BindInstallThreads();
    PH3_Canvas.Paint = [this](rb::Graphics& g) { PH3_Canvas_Paint(g); };
    // All three RAID buttons share one handler, and the lambda passes no index, so the handler
    // cannot learn from its call which button was clicked.
    for (int i = 0; i < 3; ++i) raid_mode_btn(i).Action = [this] { raid_mode_btn_Action(); };
    PH2_Canvas.Paint = [this](rb::Graphics& g) { PH2_Canvas_Paint(g); };
    PH5_Canvas.Paint = [this](rb::Graphics& g) { PH5_Canvas_Paint(g); };
    Setup_other_BTN.Action = [this] { Setup_other_BTN_Action(); };
    Browser_BTN.Action = [this] { Browser_BTN_Action(); };
    // FTP1_Error marks the upload as failed and shows the message.
    FTP1.Error = [this](const std::string& msg) { FTP1_Error(msg); };
    FTP1.Progress = [this](int percent) { FTP1_Progress(percent); };
    // FTP_Upload's wait loop ends only when FTP1_Done sets FTP_DONE; without this binding, an
    // upload would never leave that loop.
    FTP1.Done = [this] { FTP1_Done(); };
    ComboBox1.TextChanged = [this] { ComboBox1_TextChanged(); };
    BevelButton1.Action = [this] { BevelButton1_Action(); };
    PH1_Canvas.Paint = [this](rb::Graphics& g) { PH1_Canvas_Paint(g); };
    // The labels' MouseDown handlers return a value, which the lambdas pass on to the framework.
    StaticText7.MouseDown = [this](int x, int y) { return StaticText7_MouseDown(x, y); };
    StaticText6.MouseDown = [this](int x, int y) { return StaticText6_MouseDown(x, y); };
    // Row, column and click position are all passed through to ListBox1_CellClick, and its return
    // value goes back to the framework.
    ListBox1.CellClick = [this](int row, int column, int x, int y) { return ListBox1_CellClick(row, column, x, y); };
}

}  // namespace win
