// The setup window's phases as a user sees them: one panel at a time with
// its title, markers and foot buttons, checked in pictures; the install
// mode's effect on the RAID phase; a second device after a first; and the
// scan's progress animation in program time.
#include "app/app_quorin.h"
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "model/pictures.h"
#include "windows/home/wizard.h"
#include "rbframework/clock.h"
#include "rbframework/thread.h"
#include "tests/setup/window_fixture.h"

#include <QProgressBar>


#include <algorithm>

using namespace PacketProcess;
using stest::rgbAt;
using stest::SetupWindowTest;

namespace {

// Dark pixels (text) inside a control's rectangle, a margin of 2 left out.
int darkPixels(const QImage& img, const rb::Control& c) {
    int n = 0;
    for (int x = c.Left() + 2; x < c.Left() + c.Width() - 2; ++x)
        for (int y = c.Top() + 2; y < c.Top() + c.Height() - 2; ++y) {
            const QColor k = img.pixelColor(x, y);
            n += k.red() < 0x70 && k.green() < 0x70 && k.blue() < 0x70;
        }
    return n;
}

uint32_t backdropAt(int x, int y) { return bgmain()->image().pixel(x, y) & 0xFFFFFF; }

const char* kDisksNoRaid = R"(
[device]
model = QRX9172
host = NAS-A
mac = 00-11-22-33-44-0A
ip = 127.0.0.1
agent = 1.0.7.R7315
raid = N
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 2930266584,WDC WD30EZRX,80.00A80,%s
)";

std::string script(const char* disk2Status) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, kDisksNoRaid, disk2Status);
    return buf;
}

}  // namespace

TEST_F(SetupWindowTest, EachPhaseShowsOnlyItsPanelTitleMarkerAndButtons) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    w.Show();
    auto dev = deviceSocket();  // takes the requests the phases send
    // A chosen device that answers at its address.
    current_target.str_IP("127.0.0.1");
    current_target.byte_mac(str_to_mac("00-11-22-33-44-0A"));
    neighbour("00-11-22-33-44-0A");
    struct Case {
        int phase;
        const char* raid;  // the device's RAID type for phase 3
        const char* title;
        const char* back;
        const char* next;
        bool nextEnabled;
    } cases[] = {
        {2, "", "System Setup", "Back", "Next", false},  // NEXT was pressed by the wizard
        {3, "J", "RAID Info", "Back", "Next", true},
        {5, "", "Complete", "Back", "End", false},
        {0, "", "Device Discovery", "Rescan", "Next", false},  // no device listed yet
        {1, "", "Install Mode", "Back", "Next", true},
        {3, "N", "RAID Setup", "Back", "Next", true},
    };
    w.INSTALL_MODE = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("phase " + std::to_string(c.phase) + " " + c.raid);
        // What an earlier phase or the install chain left on screen.
        for (rb::Control* k : std::initializer_list<rb::Control*>{&w.StaticText5, &w.StaticText4, &w.ProgressBar1,
                                                                  &w.Set_PGW, &w.Set_PGW1, &w.ProgressBar2,
                                                                  &w.start_browser_1, &w.PgBar})
            k->Visible(true);
        w.ReloadBTN.Enabled(false);
        current_target.RAID_type(c.raid);
        w.move_to_phase(c.phase);
        w.Timer1.Enabled(false);  // the login request of phase 2 gets no answer here
        ASSERT_EQ(w.current_phase, c.phase);

        EXPECT_EQ(w.Title_Text.Text(), c.title);
        EXPECT_EQ(w.ListBox1.Visible(), c.phase == 0);
        for (int p = 1; p <= 5; ++p) EXPECT_EQ(w.phasePanel(p)->Visible(), p == c.phase) << "panel " << p;
        for (int p = 0; p <= 5; ++p) {
            EXPECT_EQ(w.phaseBall(p).Backdrop(), p == c.phase ? button4mac() : button3mac()) << "marker " << p;
            EXPECT_EQ(w.phaseText(p).TextColor(), p == c.phase ? 0x0000FFu : 0x000000u) << "label " << p;
            EXPECT_FALSE(w.phaseBall(p).Visible());
        }
        for (rb::Control* k : std::initializer_list<rb::Control*>{&w.StaticText5, &w.StaticText4, &w.ProgressBar1,
                                                                  &w.Set_PGW, &w.Set_PGW1, &w.ProgressBar2,
                                                                  &w.start_browser_1})
            EXPECT_FALSE(k->Visible()) << k->Name();
        EXPECT_EQ(w.ReloadBTN.Caption(), c.back);
        EXPECT_TRUE(w.ReloadBTN.Enabled());
        EXPECT_EQ(w.NextBTN.Caption(), c.next);
        EXPECT_EQ(w.NextBTN.Enabled(), c.nextEnabled);
        EXPECT_EQ(w.EndBTN.Caption(), "Exit");
        EXPECT_TRUE(w.EndBTN.effectivelyVisible());
        EXPECT_TRUE(w.EndBTN.Enabled());

        // The picture: every text whole inside its control, the panel's
        // two-tone frame, the backdrop around it, the foot captions drawn.
        const QImage img = pictureOf(w, "setup_phase" + std::to_string(c.phase) + c.raid);
        ASSERT_EQ(img.width(), 597);
        ASSERT_EQ(img.height(), 443);
        for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
        if (c.phase > 0) {
            const rb::Canvas& panel = *w.phasePanel(c.phase);
            const int midY = panel.Top() + panel.Height() / 2, midX = panel.Left() + panel.Width() / 2;
            EXPECT_EQ(rgbAt(img, panel.Left(), midY), 0xB3B3B3u);
            EXPECT_EQ(rgbAt(img, panel.Left() + 1, midY), 0xB3B3B3u);
            EXPECT_EQ(rgbAt(img, panel.Left() + 2, midY), 0xE6E6E6u);
            EXPECT_EQ(rgbAt(img, panel.Left() + 3, midY), 0xE6E6E6u);
            EXPECT_EQ(rgbAt(img, midX, panel.Top()), 0xB3B3B3u);
            EXPECT_EQ(rgbAt(img, midX, panel.Top() + panel.Height() - 1), 0xB3B3B3u);
            EXPECT_EQ(rgbAt(img, panel.Left() + panel.Width() - 3, midY), 0xE6E6E6u);
            EXPECT_EQ(rgbAt(img, panel.Left() + 4, midY), backdropAt(panel.Left() + 4, midY)) << "nothing filled";
            EXPECT_EQ(rgbAt(img, panel.Left() - 1, midY), backdropAt(panel.Left() - 1, midY));
        }
        EXPECT_EQ(rgbAt(img, 3, 440), backdropAt(3, 440));
        EXPECT_EQ(rgbAt(img, 594, 100), backdropAt(594, 100));
        EXPECT_GT(darkPixels(img, w.EndBTN), 20) << "\"Exit\" is drawn in its button";
        EXPECT_GT(darkPixels(img, w.ReloadBTN), 20);
        EXPECT_GT(darkPixels(img, w.Title_Text), 40);
    }
}

TEST_F(SetupWindowTest, PhasePanelsHoldTheirTextsInPictures) {
    win::main_setup& w = ms();
    // The install chain's texts of phases 2 and 3, as it shows them.
    w.move_to_phase(5);
    w.PH5_Canvas.Visible(false);
    w.PH2_Canvas.Visible(true);
    w.StaticText5.Visible(true);
    w.ProgressBar2.Visible(true);
    w.StaticText1.Visible(true);
    QImage img = pictureOf(w, "setup_phase2_loading");
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
    EXPECT_GT(darkPixels(img, w.StaticText5), 100);
    w.PH2_Canvas.Visible(false);
    w.PH3_Canvas.Visible(true);
    w.StaticText4.Visible(true);
    w.RAID_check.Visible(true);
    img = pictureOf(w, "setup_phase3_initializing");
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
    EXPECT_GT(darkPixels(img, w.StaticText4), 40);
}

namespace {

struct ModeCase {
    bool oneClick;
    const char* disk2;      // the second disk's status
    bool pressed;           // phase 3 pressed NEXT by itself
    const char* preselect;  // the RAID level chosen when phase 3 came
};

void PrintTo(const ModeCase& m, std::ostream* os) {
    *os << (m.oneClick ? "one click" : "manual") << ", second disk status " << m.disk2;
}

class InstallMode : public SetupWindowTest, public ::testing::WithParamInterface<ModeCase> {};

}  // namespace

TEST_P(InstallMode, OneClickGoesOnThroughTheRaidPhaseManualWaits) {
    REQUIRE_SETUP_ISOLATION();
    const ModeCase& m = GetParam();
    win::main_setup& w = ms();
    ASSERT_TRUE(startDevice(script(m.disk2)));
    std::string levelAtStart = "(not started)";
    w.Set_Raid_Thread.RunHandler = [&] { levelAtStart = current_target.raid_change_to(); };

    w.move_to_phase(0);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 1; })) << deviceLog();
    w.Press_NEXT();  // the device list's NEXT: phase 1 behind the dispatch window
    ASSERT_EQ(w.current_phase, 1);
    app->go_to_window(&w);
    stest::clickLabel(m.oneClick ? w.StaticText6 : w.StaticText7);
    neighbour("00-11-22-33-44-0A");
    w.NextBTN.Push();  // phase 2 logs in by itself; the reply leads to phase 3
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 3; })) << deviceLog();
    if (m.pressed)  // after the one-click wait of 1 s, however late
        EXPECT_TRUE(rbtest::waitFor([&] { return levelAtStart != "(not started)"; }));
    else
        rbtest::pump(300);  // well past the one-click wait of 1 s at the test's clock speed

    EXPECT_EQ(w.INSTALL_MODE, m.oneClick ? 1 : 0);
    const std::string chosen = w.raid_mode_btn(0).Value() ? "J" : w.raid_mode_btn(1).Value() ? "0"
                             : w.raid_mode_btn(2).Value() ? "1" : "-";
    EXPECT_EQ(chosen, m.preselect);
    EXPECT_EQ(current_target.raid_create, 1);
    EXPECT_EQ(logText().find("Press Next in Step3") != std::string::npos, m.pressed);
    if (m.pressed) {
        EXPECT_EQ(levelAtStart, m.preselect) << "the RAID creation starts with the default level";
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.raid_mode_btn(i).Enabled());
        EXPECT_FALSE(w.HDD_List.Enabled());
        EXPECT_FALSE(w.NextBTN.Enabled());
    } else {
        EXPECT_EQ(levelAtStart, "(not started)") << "manual installation waits for the user";
        EXPECT_TRUE(w.raid_mode_btn(0).Enabled());
        EXPECT_TRUE(w.NextBTN.Enabled());
        EXPECT_EQ(current_target.raid_change_to(), "-");
        // The user's own choice is what NEXT takes.
        w.raid_mode_btn(0).Push();
        w.NextBTN.Push();
        EXPECT_TRUE(rbtest::waitFor([&] { return levelAtStart != "(not started)"; }));
        EXPECT_EQ(levelAtStart, "J");
    }
    EXPECT_EQ(w.HDD_List.ListCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallMode,
                         ::testing::Values(ModeCase{true, "2", true, "1"}, ModeCase{true, "1", true, "J"},
                                           ModeCase{false, "2", false, "1"}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) {
                             return std::string(i.param.oneClick ? "OneClick" : "Manual") + "Disk2Status" +
                                    i.param.disk2;
                         });

TEST_F(SetupWindowTest, ASecondDeviceShowsNothingOfTheFirst) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    ASSERT_TRUE(startDevice(script("2") + R"(
[device]
model = QRX9172
host = NAS-B
mac = 00-11-22-33-44-0B
ip = 127.0.0.1
delay_ms = 100
)"));
    w.Set_Raid_Thread.RunHandler = [] {};
    w.move_to_phase(0);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 2; })) << deviceLog();
    w.ListBox1.ListIndex(0);
    w.Press_NEXT();
    app->go_to_window(&w);
    stest::clickLabel(w.StaticText7);
    neighbour("00-11-22-33-44-0A");
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 3; })) << deviceLog();
    ASSERT_EQ(w.HDD_List.ListCount(), 2);
    EXPECT_TRUE(w.HDD_List.effectivelyVisible());
    QImage img = pictureOf(w, "setup_phase3_first_device");
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
    EXPECT_GT(darkPixels(img, w.HDD_List), 100) << "the disks are listed";

    // Back to the device list and on with the other device.
    app->go_to_window(&::Browse_Window());
    ASSERT_EQ(w.current_phase, 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 2; })) << deviceLog();
    w.ListBox1.ListIndex(1);
    ASSERT_EQ(w.ListBox1.Cell(1, 1), "NAS-B");
    w.Press_NEXT();
    app->go_to_window(&w);
    ASSERT_EQ(w.current_phase, 1);
    img = pictureOf(w, "setup_phase1_second_device");
    for (rb::Control* c : w.Controls()) {
        if (!c->effectivelyVisible()) continue;
        const std::string n = c->Name();
        const bool allowed = c->Parent() == &w.PH1_Canvas || n == "PH1_Canvas" || n == "ReloadBTN" ||
                             n == "NextBTN" || n == "EndBTN" || n == "Title_Text" || n == "VersionText";
        EXPECT_TRUE(allowed) << n << " is on screen in phase 1";
    }
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
    // Where the first device's disks were listed, left of the install-mode
    // buttons, the panel shows the backdrop.
    int differing = 0;
    for (int x = w.HDD_List.Left() + 2; x < w.install_mode_btn(0).Left() - 2; ++x)
        for (int y = w.HDD_List.Top() + 2; y < w.HDD_List.Top() + w.HDD_List.Height() - 2; ++y)
            differing += rgbAt(img, x, y) != backdropAt(x, y);
    EXPECT_EQ(differing, 0);
}

TEST_F(SetupWindowTest, ACompleteDeviceOffersTheBackupTaskAndItsWebPage) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    ASSERT_TRUE(startDevice(R"(
[device]
model = QRX9172
host = NAS-A
mac = 00-11-22-33-44-0A
ip = 127.0.0.1
agent = 1.0.7.R7315
raid = 1
raid_size = 1953514584
raid_status = Healthy
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 976762584,WDC WD10EARS,80.00A80,2
)"));
    app->go_to_window(&::Browse_Window());
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 1; })) << deviceLog();
    w.Press_NEXT();
    app->go_to_window(&w);
    neighbour("00-11-22-33-44-0A");
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; })) << deviceLog();
    EXPECT_EQ(w.Title_Text.Text(), "Complete");
    EXPECT_TRUE(w.Setup_other_BTN.effectivelyVisible());
    EXPECT_TRUE(w.Browser_BTN.effectivelyVisible());
    EXPECT_FALSE(w.NextBTN.Enabled());
    const QImage img = pictureOf(w, "setup_phase5_complete");
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << problem;
    EXPECT_GT(darkPixels(img, w.Setup_other_BTN), 40);
    EXPECT_GT(darkPixels(img, w.Browser_BTN), 40);
    EXPECT_EQ(current_target.str_IP(), "127.0.0.1");
    w.Setup_other_BTN.Push();
    EXPECT_EQ(app->CurrentWindow, Wizard_if_open());
    EXPECT_EQ(w.current_phase, 5) << "the wizard keeps its phase";
}

// ------------------------------------------------------------- animation

namespace {

// The values the two bars take, with the program time of each change, as
// the program sets them: a busy machine cannot hide a step between two looks,
// and a step's time is never earlier than the step.
struct Trace {
    struct Step {
        double at;
        int value, browseValue;
    };
    std::vector<Step> steps;
    double hiddenAt = -1;  // seen at the next look: never early
};

Trace follow(win::main_setup& w, double start) {
    Trace t;
    win::Browse_Window& b = ::Browse_Window();
    std::vector<int> browseValues;
    const auto own = QObject::connect(w.PgBar.bar(), &QProgressBar::valueChanged, w.PgBar.bar(),
                                      [&](int v) { t.steps.push_back({rb::Clock::programMs() - start, v, -1}); });
    const auto other = QObject::connect(b.PgBar.bar(), &QProgressBar::valueChanged, b.PgBar.bar(),
                                        [&](int v) { browseValues.push_back(v); });
    rbtest::waitFor([&] {
        if (t.hiddenAt < 0 && !w.PgBar.Visible()) t.hiddenAt = rb::Clock::programMs() - start;
        return t.hiddenAt >= 0 && !b.PgBar.Visible();
    }, 60000);
    QObject::disconnect(own);
    QObject::disconnect(other);
    for (std::size_t k = 0; k < t.steps.size(); ++k)
        t.steps[k].browseValue = k < browseValues.size() ? browseValues[k] : -1;
    return t;
}

}  // namespace

TEST_F(SetupWindowTest, AnimationRisesInTenStepsOverThePeriodAndHidesBothBars) {
    win::main_setup& w = ms();
    win::Browse_Window& b = ::Browse_Window();
    rb::Clock::setSpeed(5);
    w.Timer1.Period(10000);  // the scan's reply time-out; the timer itself is off
    w.PgBar.Value(0);
    w.PgBar.Visible(true);
    b.PgBar.Value(0);
    b.PgBar.Visible(true);
    const double start = rb::Clock::programMs();
    w.pg_thread.Run();
    // The first step comes at once, before the thread's first sleep.
    const Trace first = follow(w, start);
    ASSERT_EQ(first.steps.size(), 10u);
    EXPECT_EQ(first.steps[0].value, 10);
    EXPECT_GT(first.steps[1].at - first.steps[0].at, 1111.0 - 20) << "the first sleep comes after the first step";
    const Trace t{std::vector<Trace::Step>(first.steps.begin() + 1, first.steps.end()), first.hiddenAt};
    // Program time runs on while the machine is busy and the test sees a
    // step only after it came, so a step may be seen late but never early;
    // the typical gap between steps is the period / 9.
    std::vector<double> gaps;
    for (std::size_t k = 0; k < t.steps.size(); ++k) {
        EXPECT_EQ(t.steps[k].value, 10 * static_cast<int>(k + 2));
        EXPECT_EQ(t.steps[k].browseValue, t.steps[k].value) << "both bars move together";
        EXPECT_GT(t.steps[k].at, 1111.0 * static_cast<double>(k + 1) - 20) << "step " << k + 2;
        if (k > 0) gaps.push_back(t.steps[k].at - t.steps[k - 1].at);
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GT(gaps[gaps.size() / 2], 1111 - 100);
    EXPECT_LT(gaps[gaps.size() / 2], 1111 * 3) << "a step of a whole period, or a stalled run, comes this late";
    EXPECT_GT(t.hiddenAt, 11110 - 20) << "both hidden after the tenth sleep";
    EXPECT_LT(t.hiddenAt, 11110 * 4) << "eventually";
    EXPECT_FALSE(b.PgBar.Visible());
    EXPECT_EQ(w.pg_thread.State(), rb::Thread::NotRunning);
}

TEST_F(SetupWindowTest, AnimationReadsThePeriodAtEveryStepAndAFullBarEndsAtOnce) {
    win::main_setup& w = ms();
    win::Browse_Window& b = ::Browse_Window();
    rb::Clock::setSpeed(10);
    // Full already: both go at once.
    w.PgBar.Value(100);
    w.PgBar.Visible(true);
    b.PgBar.Visible(true);
    w.pg_thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.pg_thread.State() == rb::Thread::NotRunning; }));
    EXPECT_FALSE(w.PgBar.Visible());
    EXPECT_FALSE(b.PgBar.Visible());
    EXPECT_EQ(w.PgBar.Value(), 100);

    // A shorter period from the third step on.
    // The period changes as the third step is shown, before its sleep reads
    // it; the clock runs slower than in the other cases, so a busy machine
    // stays far from the ceiling that a period read only once would pass.
    rb::Clock::setSpeed(4);
    w.Timer1.Period(9000);
    w.PgBar.Value(0);
    w.PgBar.Visible(true);
    b.PgBar.Visible(true);
    const auto shorter = QObject::connect(w.PgBar.bar(), &QProgressBar::valueChanged, w.PgBar.bar(), [&](int v) {
        if (v == 30) w.Timer1.Period(900);
    });
    const double start = rb::Clock::programMs();
    w.pg_thread.Run();
    const Trace t = follow(w, start);
    QObject::disconnect(shorter);
    ASSERT_FALSE(t.steps.empty());
    EXPECT_EQ(t.steps.back().value, 100);
    EXPECT_GT(t.hiddenAt, 1000 + 1000 + 8 * 100 - 20);
    EXPECT_LT(t.hiddenAt, 9000) << "ten steps of the first period would take 10,000";
}

TEST_F(SetupWindowTest, ScanWithoutAReplyStopsTheAnimationAtItsTimeOut) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    win::Browse_Window& b = ::Browse_Window();
    rb::Clock::setSpeed(5);
    w.Discovery();  // nothing answers
    EXPECT_TRUE(w.PgBar.Visible());
    EXPECT_TRUE(b.PgBar.Visible());
    // The scan armed its reply time-out; the test holds it and lets it run
    // out itself once the animation stands at 60, so where the animation is
    // at the time-out depends on no machine's speed.
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeSingle);
    EXPECT_EQ(w.Timer1.Period(), 10000);
    ASSERT_TRUE(w.Timer1.running());
    w.Timer1.Enabled(false);
    ASSERT_TRUE(rbtest::waitFor([&] { return b.PgBar.Value() >= 60; }));
    const int atTimeOut = b.PgBar.Value();
    EXPECT_LT(atTimeOut, 100);
    w.Timer1.fire();
    EXPECT_EQ(waitfor, WAIT_TIMED_OUT);
    EXPECT_FALSE(w.PgBar.Visible());
    EXPECT_EQ(w.pg_thread.State(), rb::Thread::NotRunning);
    EXPECT_TRUE(b.PgBar.Visible()) << "the device list's bar keeps its last value";
    EXPECT_EQ(b.PgBar.Value(), atTimeOut);
    EXPECT_TRUE(dialogs.saw("Operation timeout! Please try again or check your firewall  setting."));
    // Two of the animation's steps (10000 / 9 each) later, nothing moved.
    const double since = rb::Clock::programMs();
    rbtest::waitFor([&] { return rb::Clock::programMs() - since > 2 * 10000 / 9; });
    EXPECT_TRUE(b.PgBar.Visible());
    EXPECT_EQ(b.PgBar.Value(), atTimeOut);
}

TEST_F(SetupWindowTest, ScanWithAReplyLetsTheAnimationRunToItsEnd) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    win::Browse_Window& b = ::Browse_Window();
    ASSERT_TRUE(startDevice(script("2")));
    rb::Clock::setSpeed(5);
    const double start = rb::Clock::programMs();
    w.Discovery();
    const Trace t = follow(w, start);
    EXPECT_EQ(w.ListBox1.ListCount(), 1);
    EXPECT_FALSE(w.Timer1.Enabled()) << "the reply stopped the time-out";
    ASSERT_EQ(t.steps.size(), 10u);
    EXPECT_EQ(t.steps.back().value, 100);
    EXPECT_GT(t.hiddenAt, 11110 - 20);
    EXPECT_LT(t.hiddenAt, 11110 * 4) << "eventually";
    EXPECT_FALSE(b.PgBar.Visible());
    EXPECT_TRUE(dialogs.messages().empty());
}

// A step armed before a wait acts only on the phase it was armed in. The
// wait before phase 2's automatic NEXT, and the address check after it, let
// the event loop go on: timers, sockets and threads run there and may take
// the wizard back to the device list (Back on the wizard and then on the
// dispatch window, delivered by a handler; a failing install thread). The
// pending NEXT and login must then act on nothing: the device list stays on
// screen, no dispatch window opens, and nothing logs in.
namespace {

enum class Leave { BackTwice, ThreadShowsDeviceList };

struct LeaveCase {
    const char* name;
    Leave how;
    int afterMs;       // program time after NEXT when the wizard is taken back
    bool nextActed;    // whether phase 2's own NEXT ran before (the address check)
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class LeaveDuringWait : public SetupWindowTest, public ::testing::WithParamInterface<LeaveCase> {};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_P(LeaveDuringWait, ThePendingStepActsOnNothing) {
    REQUIRE_SETUP_ISOLATION();
    const LeaveCase& c = GetParam();
    win::main_setup& w = ms();
    ASSERT_TRUE(startDevice(script("2")));
    w.Set_Raid_Thread.RunHandler = [] {};

    w.move_to_phase(0);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.ListBox1.ListCount() == 1; })) << deviceLog();
    w.Press_NEXT();
    ASSERT_EQ(w.current_phase, 1);
    app->go_to_window(&w);
    stest::clickLabel(w.StaticText6);
    neighbour("00-11-22-33-44-0A");

    bool left = false;
    rb::Thread leaver;
    leaver.RunHandler = [&] {
        if (c.afterMs > 0) rb::SleepCurrent(c.afterMs);
        if (c.how == Leave::BackTwice) {
            app->go_back_window(&w);
            app->go_back_window(&::Dispatch_Window());
        } else {
            app->go_to_window(&::Browse_Window());  // as a failing install thread does
        }
        left = true;
    };
    const std::string before = logText();
    leaver.Run();      // starts at the event loop's next turn: inside the wait
    w.NextBTN.Push();  // phase 2: the pause, its NEXT, the address check, the login
    ASSERT_TRUE(rbtest::waitFor([&] { return left; }));
    rbtest::pump(300);  // 3 s of program time: a login reply would have come

    const std::string after = logText().substr(before.size());
    EXPECT_EQ(w.current_phase, 0);
    EXPECT_EQ(app->CurrentWindow, &::Browse_Window());
    EXPECT_TRUE(::Browse_Window().Visible());
    EXPECT_FALSE(::Dispatch_Window().Visible()) << "no dispatch window opened";
    EXPECT_EQ(occurrences(after, "Press Next in Step0"), 0u) << after;
    EXPECT_EQ(after.find("Press Next in Step2") != std::string::npos, c.nextActed) << after;
    EXPECT_EQ(after.find("auto do_login in phase 2"), std::string::npos) << after;
    EXPECT_EQ(after.find("Press Next in Step3"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeaveDuringWait,
    ::testing::Values(LeaveCase{"BackTwiceDuringThePause", Leave::BackTwice, 0, false},
                      LeaveCase{"AThreadShowsTheDeviceListDuringThePause", Leave::ThreadShowsDeviceList, 0, false},
                      // the first ping of the address check takes about a second of real time
                      LeaveCase{"BackTwiceDuringTheAddressCheck", Leave::BackTwice, 3000, true}),
    [](const ::testing::TestParamInfo<LeaveCase>& i) { return std::string(i.param.name); });
