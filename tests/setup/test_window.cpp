// The setup window as laid out: every control with its kind, panel, place,
// first state and handler; the window's own settings; the phases' panels,
// markers and foot buttons; and the small handlers of the window.
#include "app/app_quorin.h"
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "model/pictures.h"
#include "windows/home/wizard.h"
#include "rbframework/controls.h"
#include "rbframework/clock.h"
#include "rbframework/date.h"
#include "tests/setup/window_fixture.h"

#include <QTreeWidget>

#include <typeinfo>

using namespace PacketProcess;
using stest::SetupWindowTest;

namespace {

// The control kinds the table names, one for each rb class that isKind tests.
enum Kind { Bevel, Canvas, Label, Group, List, Combo, Field, Radio, Bar, Wheel };

// A kind matches when dynamic_cast to its class succeeds, so a subclass of that class matches as
// well.
bool isKind(rb::Control* c, Kind k) {
    switch (k) {
    case Bevel: return dynamic_cast<rb::BevelButton*>(c);
    case Canvas: return dynamic_cast<rb::Canvas*>(c);
    case Label: return dynamic_cast<rb::StaticText*>(c);
    case Group: return dynamic_cast<rb::GroupBox*>(c);
    case List: return dynamic_cast<rb::Listbox*>(c);
    case Combo: return dynamic_cast<rb::ComboBox*>(c);
    case Field: return dynamic_cast<rb::TextField*>(c);
    case Radio: return dynamic_cast<rb::RadioButton*>(c);
    case Bar: return dynamic_cast<rb::ProgressBar*>(c);
    case Wheel: return dynamic_cast<rb::ProgressWheel*>(c);
    }
    // Reached only for a value outside the enum.
    return false;
}

// Gives the text a row compares: the caption of buttons, group boxes and radio buttons, and the
// text of labels and fields. Canvases, lists, combo boxes, bars and wheels give "", so their rows
// must hold "".
std::string textOf(rb::Control* c) {
    if (auto* b = dynamic_cast<rb::BevelButton*>(c)) return b->Caption();
    if (auto* t = dynamic_cast<rb::StaticText*>(c)) return t->Text();
    if (auto* g = dynamic_cast<rb::GroupBox*>(c)) return g->Caption();
    if (auto* r = dynamic_cast<rb::RadioButton*>(c)) return r->Caption();
    if (auto* f = dynamic_cast<rb::TextField*>(c)) return f->Text();
    return "";
}

// Tests whether the control's usual event has a handler: Action for buttons and radio buttons,
// MouseDown for labels, Paint for canvases, CellClick for lists and TextChanged for combo boxes.
// Fields, group boxes, bars and wheels always give false.
bool hasHandler(rb::Control* c) {
    if (auto* b = dynamic_cast<rb::BevelButton*>(c)) return bool(b->Action);
    if (auto* t = dynamic_cast<rb::StaticText*>(c)) return bool(t->MouseDown);
    if (auto* k = dynamic_cast<rb::Canvas*>(c)) return bool(k->Paint);
    if (auto* r = dynamic_cast<rb::RadioButton*>(c)) return bool(r->Action);
    if (auto* l = dynamic_cast<rb::Listbox*>(c)) return bool(l->CellClick);
    if (auto* m = dynamic_cast<rb::ComboBox*>(c)) return bool(m->TextChanged);
    return false;
}

// The panel a control lies on: the top of its container chain.
std::string panelOf(rb::Control* c) {
    // A control with no parent gives "". One on a canvas gives that canvas's name, and a control
    // inside a nested box climbs to the outermost container.
    rb::Control* p = c->Parent();
    while (p && p->Parent()) p = p->Parent();
    return p ? p->Name() : "";
}

// One expected control: its name, its index in a control set or -1 for none, its kind, its top
// container's name or "", its place and size, whether it shows, its text, and whether hasHandler
// finds a handler.
struct Row {
    const char* name;
    int index;
    Kind kind;
    const char* panel;
    int left, top, width, height;  // relative to the panel, as the window opened
    bool shown;                    // at creation
    const char* text;
    bool handled;
};

// Every control in creation order. Places are those after the window's
// opening: Set_PGW and Set_PGW1 moved up (and left), the phase-5 marker and
// label moved into the phase-4 row, Canvas1 moved to 155.
const Row kControls[] = {
    {"ReloadBTN", -1, Bevel, "", 331, 408, 60, 22, true, "Rescan", true},
    {"NextBTN", -1, Bevel, "", 412, 408, 60, 22, true, "NEXT", true},
    {"EndBTN", -1, Bevel, "", 501, 408, 60, 22, true, "Exit", true},
    {"PH3_Canvas", -1, Canvas, "", 180, 90, 250, 298, true, "", true},
    {"RAID_F_GBox", -1, Group, "PH3_Canvas", 10, 124, 230, 147, true, "RAID Selection", false},
    {"raid_mode_btn", 0, Radio, "PH3_Canvas", 23, 149, 100, 20, true, "JBOD", true},
    {"raid_mode_btn", 1, Radio, "PH3_Canvas", 23, 180, 100, 20, true, "RAID-0", true},
    {"raid_mode_btn", 2, Radio, "PH3_Canvas", 135, 149, 100, 20, true, "RAID-1", true},
    {"Size_text", -1, Label, "PH3_Canvas", 26, 222, 183, 20, true, "Capacity:", false},
    {"Status_text", -1, Label, "PH3_Canvas", 27, 244, 183, 20, true, "Status:", false},
    {"HDD_I_GBox", -1, Group, "PH3_Canvas", 10, 23, 234, 94, true, "HDD Information", false},
    {"HDD_List", -1, List, "PH3_Canvas", 19, 42, 221, 73, true, "", false},
    {"Set_PGW", -1, Wheel, "PH3_Canvas", 25, 257, 34, 31, false, "", false},
    {"StaticText4", -1, Label, "PH3_Canvas", 31, 274, 126, 20, false, "RAID Initializing", false},
    {"RAID_check", -1, Label, "PH3_Canvas", 176, 274, 59, 20, false, "OK", false},
    {"ProgressBar1", -1, Bar, "PH3_Canvas", 166, 278, 80, 13, false, "", false},
    {"PH3_Ball", -1, Canvas, "", 11, 190, 25, 25, false, "", false},
    {"PH4_Ball", -1, Canvas, "", 11, 227, 25, 25, false, "", false},
    {"PH5_Ball", -1, Canvas, "", 11, 227, 25, 25, false, "", false},
    {"PH3_Text", -1, Label, "", 39, 193, 100, 20, false, "RAID Setup", false},
    {"PH5_Text", -1, Label, "", 39, 229, 100, 20, false, "Complete", false},
    {"PH4_Text", -1, Label, "", 39, 229, 100, 20, false, "Network Disk", false},
    {"Title_Text", -1, Label, "", 137, 57, 338, 20, true, "Title", false},
    {"Canvas1", -1, Canvas, "", 155, 49, 9, 394, false, "", false},
    {"PH2_Canvas", -1, Canvas, "", 180, 90, 252, 180, true, "", true},
    {"StaticText1", -1, Label, "PH2_Canvas", 15, 52, 100, 20, false, "Admin ID:", false},
    {"StaticText2", -1, Label, "PH2_Canvas", 13, 90, 100, 20, false, "Password:", false},
    {"ID_Field", -1, Field, "PH2_Canvas", 111, 53, 118, 22, false, "kelto", false},
    {"Pass_Field", -1, Field, "PH2_Canvas", 110, 92, 119, 22, false, "", false},
    {"StaticText5", -1, Label, "PH2_Canvas", 38, 72, 194, 50, true,
     "System is loading software, please wait\u2026\u2026.", false},
    {"Set_PGW1", -1, Wheel, "PH2_Canvas", 25, 108, 34, 31, false, "", false},
    {"ProgressBar2", -1, Bar, "PH2_Canvas", 56, 123, 176, 16, false, "", false},
    {"PH5_Canvas", -1, Canvas, "", 180, 90, 249, 180, true, "", true},
    {"Setup_other_BTN", -1, Bevel, "PH5_Canvas", 62, 52, 124, 22, true, "Setup backup task", true},
    {"Browser_BTN", -1, Bevel, "PH5_Canvas", 60, 107, 124, 22, true, "Start Browser", true},
    {"PH2_Ball", -1, Canvas, "", 11, 153, 25, 25, false, "", false},
    {"PH2_Text", -1, Label, "", 39, 157, 100, 20, false, "System Setup", false},
    {"VersionText", -1, Label, "", 477, 68, 100, 20, true, "", false},
    {"PH4_Canvas", -1, Canvas, "", 180, 90, 392, 201, true, "", false},
    {"Folder_List", -1, List, "PH4_Canvas", 9, 10, 360, 125, true, "", false},
    {"ComboBox1", -1, Combo, "PH4_Canvas", 111, 148, 46, 20, true, "", true},
    {"StaticText3", -1, Label, "PH4_Canvas", 36, 148, 69, 20, true, "Mapping to", false},
    {"BevelButton1", -1, Bevel, "PH4_Canvas", 180, 147, 60, 22, true, "Apply", true},
    {"PH1_Text", -1, Label, "", 39, 122, 100, 20, false, "Install Mode", false},
    {"PH1_Ball", -1, Canvas, "", 11, 117, 25, 25, false, "", false},
    {"PH1_Canvas", -1, Canvas, "", 180, 90, 249, 180, true, "", true},
    {"StaticText7", -1, Label, "PH1_Canvas", 89, 99, 143, 20, true, "Manually Installation", true},
    {"install_mode_btn", 1, Radio, "PH1_Canvas", 68, 101, 18, 18, true, "", false},
    {"StaticText6", -1, Label, "PH1_Canvas", 88, 64, 144, 20, true, "One Click Installation", true},
    {"install_mode_btn", 0, Radio, "PH1_Canvas", 68, 65, 18, 18, true, "", false},
    {"PgBar", -1, Bar, "", 129, 379, 363, 20, true, "", false},
    {"ListBox1", -1, List, "", 129, 91, 363, 279, true, "", true},
    {"PH0_Text", -1, Label, "", 39, 86, 119, 20, false, "Device Discovery", false},
    {"PH0_Ball", -1, Canvas, "", 11, 81, 25, 25, false, "", false},
    {"start_browser_1", -1, Bevel, "", 249, 408, 60, 22, false, "Untitled", false},
};

}  // namespace

// The window's controls are compared with the table pair by pair, so an added, dropped or
// reordered control fails at its own place.
TEST_F(SetupWindowTest, EveryControlInCreationOrderWithItsPlaceStateAndHandler) {
    win::main_setup& w = ms();
    const auto& controls = w.Controls();
    ASSERT_EQ(controls.size(), std::size(kControls));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const Row& r = kControls[i];
        rb::Control* c = controls[i];
        SCOPED_TRACE(std::string(r.name) + (r.index >= 0 ? "(" + std::to_string(r.index) + ")" : ""));
        // ASSERT stops at the first name out of order, since every later row would be misaligned
        // too.
        ASSERT_EQ(c->Name(), r.name) << "creation order";
        EXPECT_EQ(c->Index, r.index);
        EXPECT_TRUE(isKind(c, r.kind));
        EXPECT_EQ(panelOf(c), r.panel);
        // Places are measured from the top container. PH3_Canvas lies at left 180, so
        // raid_mode_btn(0), expected at 23, must report Left() 203.
        int left = c->Left(), top = c->Top();
        if (c->Parent()) {
            rb::Control* p = c->Parent();
            while (p->Parent()) p = p->Parent();
            left -= p->Left();
            top -= p->Top();
        }
        EXPECT_EQ(left, r.left);
        EXPECT_EQ(top, r.top);
        EXPECT_EQ(c->Width(), r.width);
        EXPECT_EQ(c->Height(), r.height);
        // The expected visibility is the row's shown flag, forced to hidden for PH4_Ball and
        // PH4_Text.
        const bool hiddenByOpening = std::string(r.name) == "PH4_Ball" || std::string(r.name) == "PH4_Text";
        EXPECT_EQ(c->Visible(), r.shown && !hiddenByOpening);
        // VersionText holds the program's version, so its text is checked in the next test
        // instead.
        if (std::string(r.name) != "VersionText") EXPECT_EQ(textOf(c), r.text);
        EXPECT_EQ(hasHandler(c), r.handled);
        // ListBox1 is exempt here; the next test expects it to start disabled.
        EXPECT_TRUE(c->Enabled() || std::string(r.name) == "ListBox1") << "every control starts enabled";
    }
    // The control sets: the same handler for each RAID button, none for the
    // install-mode buttons; the labels beside them carry the texts.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.raid_mode_btn(i).Index, i);
    EXPECT_EQ(w.install_mode_btn.Count(), 2);
}

TEST_F(SetupWindowTest, FirstStateOfTheWindowAndItsControls) {
    win::main_setup& w = ms();
    EXPECT_EQ(w.Title(), "Pellora");
    EXPECT_EQ(w.Width(), 597);
    EXPECT_EQ(w.Height(), 443);
    EXPECT_FALSE(w.Resizeable());
    EXPECT_EQ(w.Placement(), 2);
    EXPECT_FALSE(w.MaximizeButton());
    // The picture must exist first, or two null backdrops would compare equal.
    ASSERT_NE(bgmain(), nullptr);
    EXPECT_EQ(w.Backdrop(), bgmain());
    // The help tag turns BuildDate from Unix time into an SQL date string.
    EXPECT_EQ(w.VersionText.Text(), "Version: " + App().ShortVersion());
    EXPECT_EQ(w.VersionText.HelpTag(), "Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());
    EXPECT_EQ(w.VersionText.TextAlign(), 2);
    EXPECT_TRUE(w.VersionText.Underline());
    EXPECT_EQ(w.Title_Text.TextSize(), 16);
    EXPECT_TRUE(w.Title_Text.Bold());
    EXPECT_EQ(w.Title_Text.TextAlign(), 1);
    EXPECT_EQ(w.StaticText5.TextSize(), 15);
    EXPECT_TRUE(w.StaticText5.Multiline());
    for (rb::BevelButton* b : {&w.ReloadBTN, &w.NextBTN, &w.EndBTN}) {
        EXPECT_EQ(b->TextSize(), 12);
        EXPECT_TRUE(b->Bold());
    }
    EXPECT_TRUE(w.NextBTN.AcceptFocus());

    // The first install mode, One Click, is chosen at opening, and no RAID level is.
    EXPECT_TRUE(w.install_mode_btn(0).Value());
    EXPECT_FALSE(w.install_mode_btn(1).Value());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.raid_mode_btn(i).Value());
    // The admin ID is fixed at the table's "kelto" and cannot be edited; only the password is
    // typed.
    EXPECT_TRUE(w.ID_Field.ReadOnly());
    EXPECT_TRUE(w.Pass_Field.Password());
    EXPECT_EQ(w.Pass_Field.Text(), "");
    EXPECT_EQ(w.PgBar.Maximum(), 100);
    // Timer1 starts off, with a 1000 ms period for when it is turned on.
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeOff);
    EXPECT_EQ(w.Timer1.Period(), 1000);
    EXPECT_EQ(w.pg_thread.State(), rb::Thread::NotRunning);
    EXPECT_EQ(w.ComboBox1.ListCount(), 0);

    // The three lists as the window opened them.
    const std::vector<std::string> device = {"No",       "Host Name",  "IP",           "MAC",
                                             "Gateway",  "Netmask",    "Broadcast Address", "DNS",
                                             "LAN Port", "Model Name", "Firmware Version",  "Mode",
                                             "HD Installed", "IP Value", "Index Value"};
    ASSERT_EQ(w.ListBox1.ColumnCount(), 15);
    for (int c = 0; c < 15; ++c) EXPECT_EQ(w.ListBox1.Heading(c), device[static_cast<std::size_t>(c)]);
    EXPECT_TRUE(w.ListBox1.HasHeading());
    // Columns 13 and 14 have zero width, so IP Value and Index Value hold data the user never
    // sees.
    EXPECT_EQ(w.ListBox1.ColumnWidthActual(0), 30);
    EXPECT_EQ(w.ListBox1.ColumnWidthActual(6), 115);
    EXPECT_EQ(w.ListBox1.ColumnWidthActual(12), 90);
    EXPECT_EQ(w.ListBox1.ColumnWidthActual(13), 0);
    EXPECT_EQ(w.ListBox1.ColumnWidthActual(14), 0);
    EXPECT_EQ(w.ListBox1.ColumnAlignment(10), rb::Listbox::AlignCenter);
    EXPECT_TRUE(w.ListBox1.ColumnUserResizable(10));
    EXPECT_TRUE(w.ListBox1.RequiresSelection());
    EXPECT_TRUE(w.ListBox1.ScrollBarHorizontal());
    EXPECT_FALSE(w.ListBox1.Enabled());
    // Both of the device list's scroll bars show while the rows or the
    // columns need them; the share list's show always.
    EXPECT_EQ(w.ListBox1.view()->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(w.ListBox1.view()->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    ASSERT_EQ(w.HDD_List.ColumnCount(), 5);
    // Heading(-1) gives every heading joined by tabs.
    EXPECT_EQ(w.HDD_List.Heading(-1), "#\tCapacity\tModel\tVersion\tStatus");
    EXPECT_EQ(w.HDD_List.ColumnWidthActual(2), 136);
    EXPECT_EQ(w.HDD_List.GridLinesHorizontal(), 2);
    EXPECT_EQ(w.HDD_List.GridLinesVertical(), 3);
    EXPECT_FALSE(w.HDD_List.ScrollBarHorizontal());
    EXPECT_EQ(w.HDD_List.ColumnAlignment(4), rb::Listbox::AlignLeft);

    ASSERT_EQ(w.Folder_List.ColumnCount(), 4);
    EXPECT_EQ(w.Folder_List.Heading(-1), "#\tDisk ID\tFolder Name\tPath");
    EXPECT_EQ(w.Folder_List.ColumnWidthActual(3), 220);
    EXPECT_EQ(w.Folder_List.ListCount(), 0);
    // ScrollBarsAlwaysShown reaches the Qt view as ScrollBarAlwaysOn for both bars.
    EXPECT_TRUE(w.Folder_List.ScrollBarsAlwaysShown());
    EXPECT_EQ(w.Folder_List.view()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(w.Folder_List.view()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(SetupWindowTest, ClosingAndOpeningAgainRestoresEveryControl) {
    win::main_setup* w = &ms();
    // Four controls are moved off their first state, so the reopened window shows that each was
    // reset and not kept.
    w->raid_mode_btn(1).Value(true);
    w->install_mode_btn(1).Value(true);
    w->Title_Text.Text("changed");
    w->Pass_Field.Text("secret");
    App().CurrentWindow = nullptr;
    // Closing quits the program: keep the application running for the test.
    w->Close();
    // Pumping lets the close finish before ms() gives the window anew; the old pointer is replaced
    // before any further use.
    rbtest::pump(20);
    w = &ms();
    EXPECT_FALSE(w->raid_mode_btn(1).Value());
    EXPECT_TRUE(w->install_mode_btn(0).Value());
    EXPECT_EQ(w->Title_Text.Text(), "Title");
    EXPECT_EQ(w->Pass_Field.Text(), "");
}

TEST_F(SetupWindowTest, RadioGroupsAreExclusiveOnlyWithinThemselves) {
    win::main_setup& w = ms();
    // Push runs the click. It selects the button and clears only the other members of the same
    // set, so the RAID and install-mode sets never clear each other.
    w.raid_mode_btn(2).Push();
    w.install_mode_btn(1).Push();
    EXPECT_TRUE(w.raid_mode_btn(2).Value()) << "choosing an install mode keeps the RAID choice";
    EXPECT_FALSE(w.install_mode_btn(0).Value());
    w.install_mode_btn(0).Push();
    w.raid_mode_btn(0).Push();
    EXPECT_TRUE(w.install_mode_btn(0).Value()) << "choosing a RAID level keeps the install mode";
    EXPECT_FALSE(w.install_mode_btn(1).Value());
    EXPECT_FALSE(w.raid_mode_btn(2).Value());
    EXPECT_FALSE(w.raid_mode_btn(1).Value());
}

TEST_F(SetupWindowTest, InstallModeLabelsChooseTheirButton) {
    win::main_setup& w = ms();
    // The install-mode buttons have no handler; the labels beside them do. StaticText7, "Manually
    // Installation", selects button 1, and StaticText6, "One Click Installation", selects button
    // 0.
    stest::clickLabel(w.StaticText7);
    EXPECT_FALSE(w.install_mode_btn(0).Value());
    EXPECT_TRUE(w.install_mode_btn(1).Value());
    stest::clickLabel(w.StaticText6);
    EXPECT_TRUE(w.install_mode_btn(0).Value());
    EXPECT_FALSE(w.install_mode_btn(1).Value());
}

// JBOD's handler sets raid_create to 1 only when the RAID type is "N" or "NONE". For "J", "1" and
// "" it stays 0, and the "0" case shows that a 1 already set is left alone.
TEST_F(SetupWindowTest, RaidButtonsMarkTheCreationOnlyWithoutARaid) {
    win::main_setup& w = ms();
    struct Case {
        const char* raid;
        int before, after;
    } cases[] = {{"N", 0, 1}, {"NONE", 0, 1}, {"J", 0, 0}, {"1", 0, 0}, {"0", 1, 1}, {"", 0, 0}};
    for (const Case& c : cases) {
        current_target.RAID_type(c.raid);
        current_target.raid_create = static_cast<uint8_t>(c.before);
        // Clearing the button first makes every Push a change of selection, as a click on an
        // unselected button would be.
        w.raid_mode_btn(0).Value(false);
        w.raid_mode_btn(0).Push();  // the handler, as the user's click runs it
        EXPECT_EQ(current_target.raid_create, c.after) << "RAID type \"" << c.raid << "\"";
    }
}

TEST_F(SetupWindowTest, DeviceListClickEnablesNext) {
    win::main_setup& w = ms();
    w.ListBox1.Enabled(true);
    w.ListBox1.AddRow({"1", "NAS-A"});
    w.NextBTN.Enabled(false);
    w.start_browser_1.Enabled(false);
    bool swallow = false;
    // userClicked runs the list's CellClick handler. swallow stays false, so the list's own row
    // selection happens as well.
    w.ListBox1.userClicked(0, 1, 3, 3, swallow);
    EXPECT_FALSE(swallow) << "the click also selects the row";
    EXPECT_TRUE(w.NextBTN.Enabled());
    EXPECT_TRUE(w.start_browser_1.Enabled());
}

TEST_F(SetupWindowTest, DriveLetterBoxSelectsItsFirstEntry) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    // Empty: a text change selects nothing that does not exist.
    w.ComboBox1.Text("X");
    EXPECT_EQ(w.ComboBox1.ListIndex(), -1);
    w.do_login();  // refills the box with the drive letters
    // No device answers here, so Timer1 is stopped to keep the login's reply deadline from firing
    // during the rest of the test.
    w.Timer1.Enabled(false);
    // 24 entries, "C:" through "Z:", the letters after A and B.
    ASSERT_EQ(w.ComboBox1.ListCount(), 24);
    EXPECT_EQ(w.ComboBox1.List(0), "C:");
    EXPECT_EQ(w.ComboBox1.List(23), "Z:");
    w.ComboBox1.ListIndex(-1);
    // With nothing selected, typing selects entry 0, "C:", not the typed "Q:". With a selection,
    // as at index 5, typing leaves it unchanged.
    w.ComboBox1.Text("Q:");
    EXPECT_EQ(w.ComboBox1.ListIndex(), 0);
    EXPECT_EQ(w.ComboBox1.List(w.ComboBox1.ListIndex()), "C:");
    w.ComboBox1.ListIndex(5);
    w.ComboBox1.Text("R:");
    EXPECT_EQ(w.ComboBox1.ListIndex(), 5) << "a selection is kept";
}

TEST_F(SetupWindowTest, SetupBackupTaskShowsTheHomeWindow) {
    win::main_setup& w = ms();
    App().go_to_window(&w);
    // The first push creates the home window, makes it current and hides the setup window. A
    // second push after going back reuses that same home window.
    w.Setup_other_BTN.Push();
    win::Wizard* home = Wizard_if_open();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(App().CurrentWindow, home);
    EXPECT_TRUE(home->Visible());
    EXPECT_FALSE(w.Visible());
    // Back in the wizard, the same home window again.
    App().go_to_window(&w);
    w.Setup_other_BTN.Push();
    EXPECT_EQ(Wizard_if_open(), home);
    EXPECT_EQ(App().CurrentWindow, home);
}

TEST_F(SetupWindowTest, StartBrowserOpensOnlyADottedAddress) {
    win::main_setup& w = ms();
    stest::UrlCatcher catcher;
    struct Case {
        const char* ip;
        const char* url;  // "" = nothing opened
    } cases[] = {
        {"192.168.1.20", "http://192.168.1.20"},
        {"169.254.10.7", "http://169.254.10.7"},  // a temporary address
        {"0.0.0.0", "http://0.0.0.0"},
        {"", ""},
        {"192.168.1", ""},
        {"192.168.1.256", ""},
        {"192.168.01.2", ""},
        {"192.168.1.2.3", ""},
        {"192.168.1.2/evil", ""},
        {"192.168.1.2:8080", ""},
        {"evil.example", ""},
        {" 10.0.0.1", ""},
        {"10.0.0.1\n", ""},
        {"1..2.3", ""},
    };
    for (const Case& c : cases) {
        catcher.urls.clear();
        current_target.str_IP(c.ip);
        w.Browser_BTN.Push();
        // An empty url in the table means the catcher must stay empty.
        const std::vector<std::string> want = *c.url ? std::vector<std::string>{c.url} : std::vector<std::string>{};
        EXPECT_EQ(catcher.urls, want) << "address \"" << c.ip << "\"";
    }
    EXPECT_TRUE(dialogs.messages().empty());
}

TEST_F(SetupWindowTest, ExitQuitsThroughTheBackOrExitQuestion) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    // Back: the quit is called off and the dispatch window comes.
    app->go_to_window(&w);
    w.move_to_phase(5);
    dialogs.answer("Back");
    // From phase 5, Exit asks Back or Exit. Back leaves the program running and brings the
    // dispatch window, after exactly one question.
    w.EndBTN.Push();
    EXPECT_FALSE(app->HasQuit());
    EXPECT_EQ(app->CurrentWindow, Dispatch_Window_if_open());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    // Exit: the program ends.
    app->go_to_window(&w);
    dialogs.answer("Exit");
    // The same question answered Exit ends the program.
    w.EndBTN.Push();
    EXPECT_TRUE(app->HasQuit());
}

TEST_F(SetupWindowTest, CloseBoxBackDuringAScanKeepsTheWindowAndItsAnimationEndsWithIt) {
    win::main_setup& w = ms();
    win::Browse_Window& b = ::Browse_Window();
    app->go_to_window(&w);
    // A scan under way: its reply time-out held, its animation running.
    rb::Clock::setSpeed(10);
    w.Timer1.Period(10000);
    w.Timer1.Enabled(false);
    w.PgBar.Value(0);
    w.PgBar.Visible(true);
    b.PgBar.Value(0);
    b.PgBar.Visible(true);
    // pg_thread steps PgBar up. Reaching 20 means it is partway through and sleeping between
    // steps.
    w.pg_thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.PgBar.Value() >= 20; }));

    // The close box, answered Back while the animation sleeps between steps:
    // the dispatch window comes, the setup window stays, the scan goes on.
    dialogs.answer("Back");
    // The close box asks the same Back-or-Exit question. Back hides the setup window but keeps it
    // open, and the thread keeps running.
    w.widget()->close();
    EXPECT_FALSE(app->HasQuit());
    EXPECT_EQ(app->CurrentWindow, Dispatch_Window_if_open());
    EXPECT_EQ(main_setup_if_open(), &w);
    EXPECT_FALSE(w.Visible());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_NE(w.pg_thread.State(), rb::Thread::NotRunning);
    // It ends by itself, the device list's bar with it.
    ASSERT_TRUE(rbtest::waitFor([&] { return w.pg_thread.State() == rb::Thread::NotRunning; }, 60000));
    EXPECT_EQ(w.PgBar.Value(), 100);
    EXPECT_FALSE(b.PgBar.Visible());

    // Back again during the next scan, then the window closes (the program
    // ends) while its animation sleeps: the thread ends with the window.
    app->go_to_window(&w);
    w.PgBar.Value(0);
    w.PgBar.Visible(true);
    w.pg_thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.PgBar.Value() >= 20; }));
    w.widget()->close();
    EXPECT_FALSE(app->HasQuit());
    EXPECT_EQ(app->CurrentWindow, Dispatch_Window_if_open());
    // Clearing CurrentWindow lets Close quit the program. The window is then gone while its thread
    // was sleeping, and pump(50) gives the thread's end time to run.
    app->CurrentWindow = nullptr;
    w.Close();
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(main_setup_if_open(), nullptr);
    rbtest::pump(50);
}

TEST_F(SetupWindowTest, DeviceTextsShowOnOneLine) {
    win::main_setup& w = ms();
    w.move_to_phase(3);
    w.HDD_List.AddRow({"1", "976.8GB", "WDC WD10EARS", "80.00A80", "2"});
    // This disk's model holds a newline, a carriage return, a tab and an escape.
    w.HDD_List.AddRow({"2", "976.8GB", "WDC\nWD10\rEARS\t\x1b", "80.00A80", "2"});
    w.ListBox1.AddRow({"1", "NAS\nEVIL", "10.0.0.7"});
    // The lists keep the device's text; their views show it on one line.
    EXPECT_EQ(w.HDD_List.Cell(1, 2), "WDC\nWD10\rEARS\t\x1b");
    QTreeWidgetItem* disk = w.HDD_List.view()->topLevelItem(1);
    ASSERT_NE(disk, nullptr);
    // Each control character shows as one space, so "WDC\nWD10\rEARS\t\x1b" becomes "WDC WD10 EARS
    // ", with two trailing spaces from the tab and the escape.
    EXPECT_EQ(disk->text(2).toStdString(), "WDC WD10 EARS  ");
    EXPECT_EQ(w.ListBox1.view()->topLevelItem(0)->text(1).toStdString(), "NAS EVIL");
    const QRect one = w.HDD_List.view()->visualItemRect(w.HDD_List.view()->topLevelItem(0));
    const QRect two = w.HDD_List.view()->visualItemRect(disk);
    // Both rows are compared at the same height, so the cleaned text must not wrap to a second
    // line.
    EXPECT_EQ(two.height(), one.height()) << "the row keeps one line's height";

    current_target.RAID_type("J");
    current_target.RAID_size = 1953514584;
    current_target.RAID_status("  Healthy\r\nRebuilding\x07 ");
    // Leaving phase 3 and entering it again refills the RAID labels from current_target.
    w.move_to_phase(5);
    w.move_to_phase(3);
    // The size gets thousands commas and KB. The status "  Healthy\r\nRebuilding\x07 " is trimmed
    // at both ends and its \r\n becomes two spaces, giving "Healthy  Rebuilding".
    EXPECT_EQ(w.Size_text.Text(), "Capacity: 1,953,514,584 KB");
    EXPECT_EQ(w.Status_text.Text(), "Status: Healthy  Rebuilding");
    EXPECT_EQ(w.Status_text.Text().find_first_of("\r\n\x07"), std::string::npos);
}

TEST_F(SetupWindowTest, WithoutANetworkTheWindowWaitsASecondHidesAndQuits) {
    // The environment names an interface that does not exist and reports no connection, so opening
    // the window finds no network.
    setenv("PELLORA_INTERFACES", "no-such-interface", 1);
    setenv("PELLORA_NETWORK_CONNECTED", "0", 1);
    double shownAt = -1;
    // The waits the window takes, in program milliseconds, until the message:
    // told by the program itself, so a busy machine cannot blur them.
    std::vector<int> sleeps;
    std::vector<int> sleepsBeforeMessage;
    // sleepWatcher records each sleep the program asks for, in program milliseconds. The dialog
    // hook notes the time and the sleeps so far when the message appears.
    rb::Application::sleepWatcher = [&](int ms) { sleeps.push_back(ms); };
    dialogs.hook = [&](const rb::DialogRecord&, rb::DialogAnswer&) {
        shownAt = rb::Clock::programMs();
        sleepsBeforeMessage = sleeps;
        return false;
    };
    const double start = rb::Clock::programMs();
    // Making the window runs its opening: one 1000 ms wait, the message, then the window hides and
    // the program quits before Wizard_IP is filled.
    win::main_setup& w = ::main_setup();
    // The watcher and the environment are cleared at once, so nothing after the opening sees them.
    rb::Application::sleepWatcher = nullptr;
    unsetenv("PELLORA_INTERFACES");
    unsetenv("PELLORA_NETWORK_CONNECTED");
    EXPECT_TRUE(dialogs.saw("Network not pluged, please plug and try again"));
    // 995 ms or more passes, which allows 5 ms of clock rounding between the sleep and the
    // message.
    EXPECT_GE(shownAt - start, 1000 - 5) << "a second's pause before the message";
    EXPECT_EQ(sleepsBeforeMessage, std::vector<int>{1000}) << "no wait for an address";
    EXPECT_FALSE(w.Visible());
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(w.Wizard_IP, "") << "the opening ended there";
}

