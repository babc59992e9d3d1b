#include "rbframework/application.h"
#include "rbframework/clock.h"
#include "rbframework/timer.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_events;

class Probe : public rb::Control {
public:
    explicit Probe(rb::Window* w) : rb::Control(w, new QWidget()) {}
};

class TestWin : public rb::Window {
public:
    Probe a{this};
    Probe b{this};
    bool refuse = false;
    void CreateControls() override {
        a.Open = [] { g_events.push_back("a.Open"); };
        b.Open = [] { g_events.push_back("b.Open"); };
    }
    void Event_Open() override { g_events.push_back("Open"); }
    void Event_Close() override { g_events.push_back("Close"); }
    bool Event_CancelClose(bool quitting) override {
        g_events.push_back(quitting ? "CancelClose(quit)" : "CancelClose");
        return refuse;
    }
};

TestWin& testWin() { return rb::ImplicitInstance<TestWin>::get(); }

class WindowTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        g_events.clear();
    }
};

TEST_F(WindowTest, ImplicitInstanceIsCreatedOnceAndAnewAfterClose) {
    TestWin* first = &testWin();
    EXPECT_EQ(&testWin(), first);
    EXPECT_EQ(g_events, (std::vector<std::string>{"a.Open", "b.Open", "Open"}));
    first->Close();
    EXPECT_EQ(g_events.back(), "Close");
    EXPECT_EQ(rb::ImplicitInstance<TestWin>::peek(), nullptr);
    g_events.clear();
    testWin();
    EXPECT_EQ(g_events, (std::vector<std::string>{"a.Open", "b.Open", "Open"}));
}

TEST_F(WindowTest, CloseBoxAsksCancelClose) {
    auto& w = testWin();
    w.Show();
    w.refuse = true;
    w.widget()->close();
    EXPECT_FALSE(w.IsClosed());
    w.refuse = false;
    w.widget()->close();
    EXPECT_EQ(rb::ImplicitInstance<TestWin>::peek(), nullptr);
}

TEST_F(WindowTest, QuitIsCancelledByATrueCancelClose) {
    struct App : rb::Application {
        int closes = 0;
        void Event_Close() override { ++closes; }
    } app;
    auto& w = testWin();
    w.refuse = true;
    app.Quit(0);
    EXPECT_FALSE(app.HasQuit());
    EXPECT_FALSE(w.IsClosed());
    w.refuse = false;
    app.Quit(3);
    EXPECT_TRUE(app.HasQuit());
    EXPECT_EQ(app.ExitCode(), 3);
    EXPECT_EQ(app.closes, 1);
    EXPECT_EQ(rb::ImplicitInstance<TestWin>::peek(), nullptr);
}

TEST_F(WindowTest, ContainerMovesAndHidesItsControls) {
    auto& w = testWin();
    w.a.SetBounds(10, 10, 100, 100);
    w.b.SetBounds(20, 30, 10, 10);
    w.b.Parent(&w.a);
    w.a.Left(50);
    EXPECT_EQ(w.b.Left(), 60);
    w.a.Visible(false);
    EXPECT_FALSE(w.b.effectivelyVisible());
    EXPECT_TRUE(w.b.Visible());
}

TEST(Timer, SingleShotTurnsItselfOffAndClockSpeedScales) {
    rb::Clock::setSpeed(100);
    rb::Timer t;
    int fired = 0;
    t.Action = [&] { ++fired; };
    t.Period(5000);  // 50 ms at speed 100
    t.Mode(rb::Timer::ModeSingle);
    ASSERT_TRUE(rbtest::waitFor([&] { return fired == 1; }));
    EXPECT_EQ(t.Mode(), 0);
    rbtest::pump(120);
    EXPECT_EQ(fired, 1);
    rb::Clock::setSpeed(1);
}

// A test that speeds the clock up half-way through a wait: program time runs
// on from where it stood, it neither jumps ahead nor goes back.
TEST(Clock, ProgramTimeRunsOnAcrossAChangeOfSpeed) {
    using std::chrono::steady_clock;
    rbtest::pump(20);  // some real time has passed since the clock started
    rb::Clock::setSpeed(1);
    const auto r0 = steady_clock::now();
    const double a = rb::Clock::programMs();
    rb::Clock::setSpeed(1000);
    const double b = rb::Clock::programMs();
    rb::Clock::setSpeed(1);
    const double c = rb::Clock::programMs();
    const double real = std::chrono::duration<double, std::milli>(steady_clock::now() - r0).count();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_LE(c - a, real * 1000 + 1) << "no more program time than the real time at the highest speed";
}

} // namespace
