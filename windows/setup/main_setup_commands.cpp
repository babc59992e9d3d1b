// The setup wizard window's smaller handlers: the foot and last-phase
// buttons, the device list's click, the install-mode labels, the RAID
// buttons, the drive-letter box, the scan's progress animation and the
// frames of the phase panels.
#include "model/api.h"
#include "protocol/packetprocess.h"
#include "rbframework/application.h"
#include "rbframework/graphics.h"
#include "windows/setup/main_setup.h"

#include <cctype>

namespace win {

bool is_dotted_ipv4(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        // One to three digits, at most 255, no leading zero.
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (digits > 1 && text[i - digits] == '0') return false;
        ++parts;
        if (parts == 4) return i == text.size();
        if (i >= text.size() || text[i] != '.') return false;
        ++i;
    }
}

// ------------------------------------------------------------ the panels

rb::Canvas* main_setup::phasePanel(int p) {
    switch (p) {
    case 1: return &PH1_Canvas;
    case 2: return &PH2_Canvas;
    case 3: return &PH3_Canvas;
    case 4: return &PH4_Canvas;
    case 5: return &PH5_Canvas;
    default: return nullptr;
    }
}

rb::Canvas& main_setup::phaseBall(int p) {
    rb::Canvas* balls[] = {&PH0_Ball, &PH1_Ball, &PH2_Ball, &PH3_Ball, &PH4_Ball, &PH5_Ball};
    return *balls[p];
}

rb::StaticText& main_setup::phaseText(int p) {
    rb::StaticText* texts[] = {&PH0_Text, &PH1_Text, &PH2_Text, &PH3_Text, &PH4_Text, &PH5_Text};
    return *texts[p];
}

namespace {

// The panels' frame: a 4-pixel rounded border, darker outside.
void paintFrame(rb::Graphics& g) {
    g.ForeColor(0xB3B3B3);
    g.PenWidth(2);
    g.PenHeight(2);
    g.DrawRoundRect(0, 0, g.Width(), g.Height(), 15, 15);
    g.ForeColor(0xE6E6E6);
    g.DrawRoundRect(2, 2, g.Width() - 4, g.Height() - 4, 15, 15);
}

}  // namespace

void main_setup::PH1_Canvas_Paint(rb::Graphics& g) { paintFrame(g); }
void main_setup::PH2_Canvas_Paint(rb::Graphics& g) { paintFrame(g); }
void main_setup::PH3_Canvas_Paint(rb::Graphics& g) { paintFrame(g); }
void main_setup::PH5_Canvas_Paint(rb::Graphics& g) { paintFrame(g); }

// ------------------------------------------------------------- animation

void main_setup::pg_thread_Run() {
    // Both bars rise in ten steps of 10 spread over the reply time-out: the
    // first at once, then one every period / 9; both go when full. The
    // period and maximum are read anew at every step.
    const int step = 10;
    DeviceListModel& devices = App().devices();
    while (true) {
        if (PgBar.Value() < PgBar.Maximum()) {
            PgBar.Value(PgBar.Value() + step);
            devices.Progress(PgBar.Value());
            const double steps = PgBar.Maximum() / 10.0 - 1;
            const int ms = steps > 0 ? static_cast<int>(Timer1.Period() / steps) : 0;
            pg_thread.Sleep(ms);
            rb::YieldPoint();
        } else {
            PgBar.Visible(false);
            devices.ProgressVisible(false);
            return;
        }
    }
}

// --------------------------------------------------------------- buttons

void main_setup::EndBTN_Action() { App().Quit(0); }

void main_setup::Setup_other_BTN_Action() { App().go_to_window(Place::Home); }

void main_setup::Browser_BTN_Action() {
    // Only an address the device was found or placed at leads anywhere: a
    // text that is not a dotted IPv4 address opens nothing.
    const std::string ip = PacketProcess::current_target.str_IP();
    if (!is_dotted_ipv4(ip)) {
        App().logToFile("Start Browser: no valid address");
        return;
    }
    rb::ShowURL("http://" + ip);
}

void main_setup::BevelButton1_Action() {}

void main_setup::ComboBox1_TextChanged() {
    if (ComboBox1.ListIndex() == -1 && ComboBox1.ListCount() > 0) ComboBox1.ListIndex(0);
}

void main_setup::raid_mode_btn_Action() {
    // A device that has a RAID keeps it: the view is for reading only.
    if (PacketProcess::text_begins(PacketProcess::current_target.RAID_type(), "N"))
        PacketProcess::current_target.raid_create = 1;
}

bool main_setup::ListBox1_CellClick(int, int, int, int) {
    NextBTN.Enabled(true);
    start_browser_1.Enabled(true);
    return false;
}

bool main_setup::StaticText6_MouseDown(int, int) {
    install_mode_btn(0).Value(true);
    install_mode_btn(1).Value(false);
    return false;
}

bool main_setup::StaticText7_MouseDown(int, int) {
    install_mode_btn(0).Value(false);
    install_mode_btn(1).Value(true);
    return false;
}

}  // namespace win
