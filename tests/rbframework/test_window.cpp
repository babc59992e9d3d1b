#include "rbframework/application.h"
#include "rbframework/clock.h"
#include "rbframework/controls.h"
#include "rbframework/textlistbox.h"
#include "rbframework/timer.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Qt's table of hooks for tools that follow its objects: slot 3 is called as
// each QObject is made, slot 4 as it goes.
extern quintptr qtHookData[];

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

// The QObjects made on this thread while it counts, and which of them are
// gone again.
class ObjectCensus {
public:
    ObjectCensus() {
        if (qtHookData[0] < 1 || qtHookData[1] < 5) return;  // no hooks in this Qt
        census_ = this;
        prevAdd_ = qtHookData[3];
        prevRemove_ = qtHookData[4];
        qtHookData[3] = reinterpret_cast<quintptr>(&added);
        qtHookData[4] = reinterpret_cast<quintptr>(&removed);
    }
    ~ObjectCensus() {
        if (census_ != this) return;
        qtHookData[3] = prevAdd_;
        qtHookData[4] = prevRemove_;
        census_ = nullptr;
    }
    bool works() const { return census_ == this; }
    // Objects made from now on are counted, or (false) no more.
    void counting(bool on) { counting_ = on; }
    // The objects still there. The platform's gesture objects for a widget
    // are its gesture manager's, which drops them at a later event.
    std::size_t live() { return still().size(); }
    std::string names() {
        std::string n;
        for (QObject* o : still()) {
            n += n.empty() ? "" : ", ";
            n += o->metaObject()->className();
            if (o->parent()) n += std::string(" in ") + o->parent()->metaObject()->className();
        }
        return n;
    }

private:
    std::vector<QObject*> still() {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<QObject*> v;
        for (QObject* o : live_)
            if (!o->inherits("QGesture")) v.push_back(o);
        return v;
    }
    static void added(QObject* o) {
        if (census_ && census_->counting_ && std::this_thread::get_id() == census_->thread_) {
            std::lock_guard<std::mutex> lock(census_->m_);
            census_->live_.insert(o);
        }
        if (census_ && census_->prevAdd_) reinterpret_cast<void (*)(QObject*)>(census_->prevAdd_)(o);
    }
    static void removed(QObject* o) {
        if (census_) {
            std::lock_guard<std::mutex> lock(census_->m_);
            census_->live_.erase(o);
        }
        if (census_ && census_->prevRemove_) reinterpret_cast<void (*)(QObject*)>(census_->prevRemove_)(o);
    }
    static inline ObjectCensus* census_ = nullptr;
    std::thread::id thread_ = std::this_thread::get_id();
    bool counting_ = false;
    quintptr prevAdd_ = 0, prevRemove_ = 0;
    std::mutex m_;
    std::set<QObject*> live_;
};

// What a control makes for itself (its widget, its event filters, its
// view's parts) goes with it: a window's controls are made anew each time
// it opens.
TEST_F(WindowTest, EverythingAControlMakesGoesWithIt) {
    struct Kind {
        const char* name;
        std::function<std::unique_ptr<rb::Control>(rb::Window*)> make;
    };
    const std::vector<Kind> kinds = {
        {"plain control", [](rb::Window* w) { return std::make_unique<Probe>(w); }},
        {"push button", [](rb::Window* w) { return std::make_unique<rb::PushButton>(w); }},
        {"text field", [](rb::Window* w) { return std::make_unique<rb::TextField>(w); }},
        {"list box", [](rb::Window* w) { return std::make_unique<rb::Listbox>(w); }},
        {"text list box", [](rb::Window* w) { return std::make_unique<rb::TextListbox>(w); }},
        {"combo box", [](rb::Window* w) { return std::make_unique<rb::ComboBox>(w); }},
    };
    auto& w = testWin();
    w.Show();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // Once first: what the platform makes once for the first control of
        // a kind is not the control's.
        k.make(&w).reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ObjectCensus census;
        if (!census.works()) GTEST_SKIP() << "this Qt gives no object hooks";
        census.counting(true);
        auto c = k.make(&w);
        census.counting(false);
        EXPECT_GT(census.live(), 0u);  // the census sees the control's widget
        rbtest::pump(10);              // shown and painted
        c.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(census.live(), 0u) << "objects made for the control outlive it: " << census.names();
    }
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
