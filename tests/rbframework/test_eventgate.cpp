// One action at a time: while a handler yields on the event loop, the
// user's input waits for it; timers and cooperative threads go on; paints
// are bounded; a modal window takes its own input; an exception that
// escapes a handler is logged and the program goes on.
#include "rbframework/controls.h"
#include "rbframework/eventgate.h"
#include "rbframework/modalwindow.h"
#include "rbframework/textlistbox.h"
#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/udpsocket.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <QTableView>
#include <QCloseEvent>
#include <QComboBox>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLineEdit>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QWindow>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared record that the handlers append to. SetUp clears it, and the tests compare its order with
// an expected sequence, so a held input shows up as an entry after the handler's own entries.
std::vector<std::string> g_log;

// The tests set first's Action themselves. second and field log through g_log. Layout keeps the
// controls apart, so the centre point that userClick aims at falls on one control only.
class GateWin : public rb::Window {
public:
    rb::PushButton first{this};
    rb::PushButton second{this};
    rb::TextField field{this};
    rb::StaticText label{this};
    void Layout() override {
        Width(300);
        Height(200);
        first.SetBounds(10, 10, 100, 24);
        first.Name("first");
        second.SetBounds(10, 50, 100, 24);
        second.Name("second");
        field.SetBounds(10, 90, 150, 24);
        label.SetBounds(10, 130, 200, 20);
    }
    void CreateControls() override {
        second.Action = [] { g_log.push_back("second"); };
        // Logs the field's whole text after the change, so one 'x' typed into the empty field logs
        // "text:x".
        field.TextChange = [this] { g_log.push_back("text:" + field.Text()); };
    }
};

class ModalWin : public rb::Window {
public:
    rb::PushButton ok{this};
    void Layout() override {
        Width(200);
        Height(100);
        ok.SetBounds(10, 10, 80, 24);
    }
    void CreateControls() override {
        // Hide ends the modal run, so ShowModalWithin in the modal test returns after "modal ok"
        // is logged.
        ok.Action = [this] {
            g_log.push_back("modal ok");
            Hide();
        };
    }
};

// Controls nobody handles.
class BareWin : public rb::Window {
public:
    rb::PushButton button{this};
    rb::TextField field{this};
    rb::Listbox list{this};
    rb::TextListbox lines{this};
    rb::ComboBox combo{this};
    void Layout() override {
        Width(400);
        Height(300);
        button.SetBounds(10, 10, 100, 24);
        field.SetBounds(10, 40, 150, 24);
        list.SetBounds(10, 70, 180, 100);
        lines.SetBounds(200, 70, 180, 100);
        combo.SetBounds(10, 180, 150, 24);
    }
    // Each list gets one row, so the click and double-click cases below have a row 0 to hit. The
    // combo box gets one entry.
    void Event_Open() override {
        list.AddRow("row");
        lines.AddRow("line");
        lines.SyncView();
        combo.AddRow("one");
    }
};

// The user's input as the platform hands it over: to the window, which
// routes it to the control under the pointer or with the focus.
QWindow* windowOf(rb::Control& c) { return c.widget()->window()->windowHandle(); }

// The centre of the control is mapped into the top-level widget's coordinates. The press and
// release are sent to its QWindow, not to the widget, so Qt routes them to the widget under that
// point as it does a real click. The release carries NoButton because no button stays held.
void userClick(rb::Control& c) {
    QWidget* top = c.widget()->window();
    const QPointF pos = c.widget()->mapTo(top, c.widget()->rect().center());
    const QPointF global = top->mapToGlobal(pos);
    QMouseEvent press(QEvent::MouseButtonPress, pos, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(windowOf(c), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(windowOf(c), &release);
}

void userType(rb::Control& c, char ch) {
    // The key code comes from the letter's offset: 'x' gives Qt::Key_A + 23, which is Key_X. Only
    // 'a' to 'z' map this way. The window hands the keys to the widget with the focus.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (ch - 'a'), Qt::NoModifier, QString(QChar(ch)));
    QCoreApplication::sendEvent(windowOf(c), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + (ch - 'a'), Qt::NoModifier, QString(QChar(ch)));
    QCoreApplication::sendEvent(windowOf(c), &release);
}

// A double click of the left button at a point of a list's view.
void userDoubleClick(QWidget* viewport, QPointF pos) {
    // The four events come in the order a platform gives a double click. Only the two releases
    // report no button held.
    const QPointF global = viewport->mapToGlobal(pos);
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                           QEvent::MouseButtonRelease}) {
        const Qt::MouseButtons held = t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(t, pos, global, Qt::LeftButton, held, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &e);
    }
}

// Runs the events posted so far (a socket's or a timer's events go to the
// application object, in their order).
void runPostedEvents() {
    // Queued events on the application object run in the order they were posted. Once this call
    // has run, every event posted before it has run too, and waitFor keeps the loop turning until
    // then.
    bool reached = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(rbtest::waitFor([&] { return reached; }));
}

// A handler that yields for a while, as a long listing does.
void yieldFor(int ms) {
    // Each YieldPoint lets the event loop run nested inside the handler that calls yieldFor.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) rb::YieldPoint();
}

class EventGateTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        // Clears the log so that each test's expected sequence starts from empty.
        g_log.clear();
        w = &rb::ImplicitInstance<GateWin>::get();
        w->Show();
        // The window is made active so the key events sent to it reach its focused field. The pump
        // gives it time to appear.
        QApplication::setActiveWindow(w->widget());
        rbtest::pump(50);
    }
    void TearDown() override {
        // Removes any log callback a test set, since it may capture that test's locals, which are
        // gone after the test.
        rb::SetHandlerErrorLog(nullptr);
        rbtest::closeAllWindows();
        rbtest::AppTest::TearDown();
    }
    GateWin* w = nullptr;
};

TEST_F(EventGateTest, InputMadeWhileAHandlerYieldsComesAfterItInOrder) {
    bool heldAtInput = false;
    // The keys go to the field: a click on a button leaves the focus there.
    w->first.widget()->setFocusPolicy(Qt::NoFocus);
    w->second.widget()->setFocusPolicy(Qt::NoFocus);
    w->field.SetFocus();
    w->first.Action = [&] {
        g_log.push_back("first begins");
        // A zero-delay timer can only fire inside yieldFor's YieldPoint calls. The input below is
        // therefore made while first's handler is still running, and InputHeld is sampled at that
        // moment.
        QTimer::singleShot(0, [&] {
            heldAtInput = rb::InputHeld();
            userClick(w->second);
            userType(w->field, 'x');
            userClick(w->second);
        });
        yieldFor(150);
        g_log.push_back("first ends");
    };
    userClick(w->first);
    // sendEvent runs the click synchronously, so by now first's handler has returned and the timer
    // has fired.
    EXPECT_TRUE(heldAtInput);
    // The three held inputs are replayed only after "first ends", which makes five entries in all.
    ASSERT_TRUE(rbtest::waitFor([&] { return g_log.size() >= 5; }, 5000)) << ::testing::PrintToString(g_log);
    rbtest::pump(20);
    EXPECT_EQ(g_log, (std::vector<std::string>{"first begins", "first ends", "second", "text:x", "second"}));
    // Once replayed, no held input is left over.
    EXPECT_EQ(rb::HeldInputCount(), 0);
}

TEST_F(EventGateTest, TimersAndThreadsRunWhileAHandlerYields) {
    int ticks = 0, turns = 0;
    rb::Timer timer(nullptr);
    // A 10 ms repeating timer and a thread that wakes every 5 ms. Both can only advance during the
    // 200 ms yield, because userClick blocks until the handler returns.
    timer.Action = [&] { ++ticks; };
    timer.Period(10);
    timer.Mode(rb::Timer::ModeMultiple);
    rb::Thread thread;
    thread.RunHandler = [&] {
        for (;;) {
            ++turns;
            rb::SleepCurrent(5);
        }
    };
    thread.Run();
    w->first.Action = [&] { yieldFor(200); };
    userClick(w->first);
    timer.Mode(rb::Timer::ModeOff);
    // The thread's loop never ends on its own, so it is killed.
    thread.Kill();
    EXPECT_GT(ticks, 0);
    EXPECT_GT(turns, 0);
}

TEST_F(EventGateTest, AWaitOnTheEventLoopHoldsInputToo) {
    w->first.Action = [&] {
        // Each of the three waits below gets one click on second, made while that wait runs. All
        // three clicks land after "woken", that is, after the handler.
        QTimer::singleShot(0, [&] { userClick(w->second); });
        rb::SleepCurrent(100);
        g_log.push_back("slept");
        rb::RunBlocking([](const std::atomic<bool>&) {});
        QTimer::singleShot(0, [&] { userClick(w->second); });
        rb::RunBlocking([](const std::atomic<bool>&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        g_log.push_back("blocked");
        // A wait for a worker's wake-up.
        rb::WakeUp wake;
        QTimer::singleShot(0, [&] {
            userClick(w->second);
            wake.Wake();
        });
        // The timer's lambda clicks and then calls Wake, so Wait returns true long before its 60 s
        // limit.
        if (wake.Wait(60000)) g_log.push_back("woken");
    };
    userClick(w->first);
    ASSERT_TRUE(rbtest::waitFor([&] { return g_log.size() >= 6; }, 5000)) << ::testing::PrintToString(g_log);
    EXPECT_EQ(g_log, (std::vector<std::string>{"slept", "blocked", "woken", "second", "second", "second"}));
}

TEST_F(EventGateTest, AModalWindowTakesItsOwnInputInsideAHandlerAndTheRestWaits) {
    w->first.Action = [&] {
        // This click is held for the whole handler. ok's click comes 30 ms after the modal window
        // opens and reaches the modal window at once. That is why "second" comes last.
        QTimer::singleShot(0, [&] { userClick(w->second); });  // made before the modal window
        yieldFor(50);
        ModalWin& m = rb::ImplicitInstance<ModalWin>::get();
        QTimer::singleShot(30, [&] { userClick(m.ok); });
        rb::ShowModalWithin(m, nullptr);
        g_log.push_back("modal closed");
        yieldFor(30);
        g_log.push_back("first ends");
    };
    userClick(w->first);
    ASSERT_TRUE(rbtest::waitFor([&] { return g_log.size() >= 4; }, 5000)) << ::testing::PrintToString(g_log);
    rbtest::pump(20);
    EXPECT_EQ(g_log, (std::vector<std::string>{"modal ok", "modal closed", "first ends", "second"}));
}

TEST_F(EventGateTest, ACloseBoxDuringAYieldIsAnsweredAfterTheHandler) {
    bool openAfterClose = false;
    w->first.Action = [&] {
        // A close request, like a click on the close box, is sent while the handler yields.
        QTimer::singleShot(0, [&] {
            QCloseEvent close;
            QCoreApplication::sendEvent(windowOf(w->first), &close);
        });
        yieldFor(80);
        // The window must still be open after the yield, because the close is answered only once
        // the handler has returned.
        openAfterClose = !w->IsClosed();
        g_log.push_back("first ends");
    };
    userClick(w->first);
    EXPECT_TRUE(openAfterClose);
    // The close is answered after the handler: the implicit instance is gone, or the window counts
    // as closed.
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::ImplicitInstance<GateWin>::peek() == nullptr || w->IsClosed(); }, 5000));
}

// The window is repainted every kYieldPaintMs while a handler yields, and
// not more often. The handler yields until a few paints came (a correct gate
// gives them within a few tenths of a second, also on a busy machine), or
// for far longer than they take.
TEST_F(EventGateTest, PaintsInsideAYieldComeAtTheGatesRate) {
    int paints = 0;
    // Counts the label's Paint events. Returning false lets each paint go through.
    struct Counter : QObject {
        int* n;
        explicit Counter(int* c) : n(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++*n;
            return false;
        }
    } counter(&paints);
    w->label.widget()->installEventFilter(&counter);
    constexpr int kPaints = 6;
    qint64 elapsed = 0;
    w->first.Action = [&] {
        QElapsedTimer t;
        t.start();
        paints = 0;
        // The text changes on every pass, so each yield has a pending repaint. The loop stops at
        // kPaints paints, or after 20 s if paints never come.
        for (int i = 0; paints < kPaints && t.elapsed() < 20000; ++i) {
            w->label.Text("row " + std::to_string(i));
            rb::YieldPoint();
        }
        elapsed = t.elapsed();
        // The filter is removed here, while counter is still alive.
        w->label.widget()->removeEventFilter(&counter);
    };
    userClick(w->first);
    EXPECT_GE(paints, kPaints) << "the window stops being repainted while the handler yields (" << elapsed << " ms)";
    // The upper bound allows one paint per kYieldPaintMs plus 2, in integer division. For example,
    // 300 ms at a 50 ms rate allows 8 paints.
    EXPECT_LE(paints, elapsed / rb::kYieldPaintMs + 2) << elapsed << " ms";
}

TEST_F(EventGateTest, AnExceptionEscapingAHandlerIsLoggedWithItsNameAndTheProgramGoesOn) {
    std::vector<std::string> lines;
    rb::SetHandlerErrorLog([&](const std::string& l) { lines.push_back(l); });
    // The exception escapes the Action. The one log line must name the window, the control and the
    // event, and must carry the exception's message.
    w->first.Action = [] { throw std::out_of_range("Listbox.bold"); };
    userClick(w->first);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("GateWin.first.Action"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Listbox.bold"), std::string::npos) << lines[0];
    // After the logged exception, the program still dispatches input as usual.
    userClick(w->second);
    EXPECT_EQ(g_log, std::vector<std::string>{"second"});
}

// A control, a timer or a socket nobody handles does nothing when the user
// or the network acts on it, and logs nothing: the handler log holds real
// faults only. Each case is run once more with a handler, which then runs.
TEST_F(EventGateTest, AnEventWithoutAHandlerDoesNothingAndLogsNothing) {
    std::vector<std::string> lines;
    rb::SetHandlerErrorLog([&](const std::string& l) { lines.push_back(l); });
    BareWin& b = rb::ImplicitInstance<BareWin>::get();
    b.Show();
    QApplication::setActiveWindow(b.widget());
    rbtest::pump(20);
    rb::Timer timer;
    rb::UDPSocket rx, tx;
    // rx's port is read back when tx sends, not fixed here.
    rx.Port(0);
    rx.Connect();
    tx.Connect();
    ASSERT_TRUE(rx.IsConnected() && tx.IsConnected());

    // handle sets the event's handler, and nullptr clears it. act makes the user's or the
    // network's action that fires the event.
    struct Case {
        const char* name;
        std::function<void(std::function<void()>)> handle;  // sets the event's handler
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"button", [&](auto h) { b.button.Action = h; }, [&] { userClick(b.button); }},
        {"text field typed in",
         [&](auto h) { b.field.TextChange = h; },
         [&] {
             b.field.SetFocus();
             userType(b.field, 'k');
         }},
        {"list box double-clicked",
         [&](auto h) { b.list.DoubleClick = h; },
         [&] { userDoubleClick(b.list.view()->viewport(), b.list.cellRect(0, 0).center()); }},
        {"text list box clicked",
         [&](auto h) { b.lines.Change = h; },
         [&] {
             // The selection is cleared first, so the click on row 0 selects it anew on each run
             // of this case, the second run included.
             b.lines.ListIndex(-1);
             auto* v = b.lines.view();
             const QPointF at = v->visualRect(v->model()->index(0, 0)).center();
             QMouseEvent press(QEvent::MouseButtonPress, at, v->viewport()->mapToGlobal(at), Qt::LeftButton,
                               Qt::LeftButton, Qt::NoModifier);
             QCoreApplication::sendEvent(v->viewport(), &press);
             QMouseEvent release(QEvent::MouseButtonRelease, at, v->viewport()->mapToGlobal(at), Qt::LeftButton,
                                 Qt::NoButton, Qt::NoModifier);
             QCoreApplication::sendEvent(v->viewport(), &release);
         }},
        {"text list box double-clicked",
         [&](auto h) { b.lines.DoubleClick = h; },
         [&] {
             auto* v = b.lines.view();
             userDoubleClick(v->viewport(), v->visualRect(v->model()->index(0, 0)).center());
         }},
        {"combo box typed in",
         [&](auto h) { b.combo.TextChanged = h; },
         [&] {
             // The focus goes to the combo box's editable line, so the typed key changes its text.
             b.combo.combo()->lineEdit()->setFocus();
             userType(b.combo, 'q');
         }},
        {"timer",
         [&](auto h) { timer.Action = h; },
         [&] {
             timer.Period(1);
             timer.Mode(rb::Timer::ModeSingle);
             // A single-shot timer turns itself Off once it has fired.
             ASSERT_TRUE(rbtest::waitFor([&] { return timer.Mode() == rb::Timer::ModeOff; }));
         }},
        {"socket",
         [&](auto h) { rx.DataAvailable = h; },
         [&] {
             tx.Write({"127.0.0.1", rx.Port(), "datagram"});
             ASSERT_TRUE(rbtest::waitFor([&] { return rx.PacketsAvailable() > 0; }));
             // The socket's event is only posted, so it has to run before the check.
             runPostedEvents();
             // The packet is drained, so the second run of the case starts with none waiting.
             while (rx.Read()) {
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        // The first run has no handler, so any log line would come from the dispatch itself.
        c.handle(nullptr);
        c.act();
        rbtest::pump(10);
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        // The same act reaches a handler.
        lines.clear();
        int ran = 0;
        c.handle([&] { ++ran; });
        c.act();
        rbtest::pump(10);
        EXPECT_GE(ran, 1);
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        // The handler is cleared, because it captures ran, which ends with this iteration.
        c.handle(nullptr);
    }
}

} // namespace
