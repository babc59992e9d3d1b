// Nested loops and the end of the program: a handler that waits in a nested
// loop (a yield, a sleep, a modal window, a dialog, a worker, a busy
// database) when the program quits is unwound as soon as the loop returns,
// and does nothing more; a window closed under a waiting handler lives until
// the handler is done; no window is built and no dialog is shown after the
// Close event; a dialog opened while a handler yields takes the user's click.
#include "rbframework/application.h"
#include "rbframework/controls.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/eventgate.h"
#include "rbframework/folderitem.h"
#include "rbframework/modalwindow.h"
#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The program's log stand-in: nothing is kept after the Close event.
class LoopApp : public rb::Application {
public:
    std::vector<std::string> lines;
    void note(const std::string& l) {
        if (!Closed()) lines.push_back(l);
    }
    void Event_Close() override { note("App.close"); }
};

class LoopWin : public rb::Window {
public:
    rb::BevelButton go{this};
    rb::StaticText label{this};
    std::function<void()> onGo;
    std::function<bool()> onCancelClose;
    int cancelCloseAsked = 0;
    static inline int opened = 0;
    // The instances not deleted yet (one closed in an earlier test may still
    // be waiting for its turn).
    static inline std::set<const LoopWin*> live;
    LoopWin() { live.insert(this); }
    ~LoopWin() override { live.erase(this); }
    void Layout() override {
        Width(300);
        Height(120);
        go.SetBounds(10, 10, 100, 24);
        go.Name("go");
        label.SetBounds(10, 50, 200, 20);
    }
    void CreateControls() override {
        go.Action = [this] {
            if (onGo) onGo();
        };
    }
    void Event_Open() override { ++opened; }
    bool Event_CancelClose(bool) override {
        ++cancelCloseAsked;
        return onCancelClose ? onCancelClose() : false;
    }
};

class ModalWin : public rb::Window {
public:
    void Layout() override {
        Width(200);
        Height(80);
    }
};

LoopWin& loopWin() { return rb::ImplicitInstance<LoopWin>::get(); }

// What the handler ran, kept whether or not the program closed.
std::vector<std::string> g_ran;

// Set when the handler's stack was unwound through this object.
struct Unwound {
    bool& flag;
    ~Unwound() { flag = true; }
};

class NestedLoopTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        g_ran.clear();
        LoopWin::opened = 0;
    }
    void TearDown() override {
        rb::Dialogs::setRealDialogs(false);
        rbtest::closeAllWindows();
        AppTest::TearDown();
    }
};

// ------------------------------------------------- a quit while a handler waits

struct WaitCase {
    const char* name;
    bool signal;  // QuitNow (a signal, a logout) rather than Quit (the tray's Exit)
    // Waits as the handler does; `quit` ends the program while it waits.
    std::function<void(LoopApp& app, LoopWin& w, const std::function<void()>& quit, rbtest::Responder& dialogs,
                       const std::filesystem::path& dir)>
        wait;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

void quitSoon(const std::function<void()>& quit) { QTimer::singleShot(30, quit); }

void yieldWait(LoopApp&, LoopWin&, const std::function<void()>& quit, rbtest::Responder&,
               const std::filesystem::path&) {
    quitSoon(quit);
    QElapsedTimer t;
    t.start();
    // Over many rows, as a list is filled.
    while (t.elapsed() < 5000) rb::YieldPoint();
}

void sleepWait(LoopApp&, LoopWin&, const std::function<void()>& quit, rbtest::Responder&,
               const std::filesystem::path&) {
    quitSoon(quit);
    rb::SleepCurrent(60000);
}

void modalWait(LoopApp&, LoopWin& w, const std::function<void()>& quit, rbtest::Responder&,
               const std::filesystem::path&) {
    quitSoon(quit);
    rb::ShowModalWithin(rb::ImplicitInstance<ModalWin>::get(), &w);
}

void dialogWait(LoopApp&, LoopWin&, const std::function<void()>& quit, rbtest::Responder& dialogs,
                const std::filesystem::path&) {
    dialogs.hook = [quit](const rb::DialogRecord&, rb::DialogAnswer& a) {
        quit();
        a.button = "OK";
        return true;
    };
    rb::MsgBox("Please select the monthday first!");
}

void workerWait(LoopApp&, LoopWin&, const std::function<void()>& quit, rbtest::Responder&,
                const std::filesystem::path&) {
    quitSoon(quit);
    rb::RunBlocking([](const std::atomic<bool>& cancel) {
        for (int i = 0; i < 6000 && !cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
}

// Another connection holds the database's write lock all along.
void busyDatabaseWait(LoopApp&, LoopWin&, const std::function<void()>& quit, rbtest::Responder&,
                      const std::filesystem::path& dir) {
    auto file = rb::GetFolderItem((dir / "busy.db").string());
    rb::REALSQLDatabase holder, waiter;
    holder.DatabaseFile = file;
    waiter.DatabaseFile = file;
    ASSERT_TRUE(holder.CreateDatabaseFile());
    holder.SQLExecute("create table t(x)");
    holder.Commit();
    ASSERT_TRUE(waiter.Connect());
    holder.SQLExecute("begin immediate");
    holder.SQLExecute("insert into t values(1)");
    ASSERT_FALSE(holder.Error()) << holder.ErrorMessage();
    quitSoon(quit);
    waiter.SQLExecute("insert into t values(2)");
    g_ran.push_back(waiter.Error() ? "write failed" : "written");
}

class QuitWhileAHandlerWaits : public NestedLoopTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(QuitWhileAHandlerWaits, UnwindsTheHandlerAndNothingFollowsTheClose) {
    LoopApp app;
    LoopWin& w = loopWin();
    w.Show();
    bool unwound = false;
    const WaitCase& c = GetParam();
    auto quit = [&app, signal = c.signal] {
        if (signal) app.QuitNow(0);
        else app.Quit(0);
    };
    w.onGo = [&] {
        Unwound guard{unwound};
        app.note("handler starts");
        g_ran.push_back("starts");
        c.wait(app, w, quit, dialogs, appDir);
        g_ran.push_back("after the wait");
        app.note("after the wait");
    };
    QTimer::singleShot(0, [&] { w.go.Push(); });
    QElapsedTimer t;
    t.start();
    const int code = app.Run();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(app.Closed());
    EXPECT_TRUE(unwound);
    EXPECT_EQ(g_ran, std::vector<std::string>{"starts"});
    EXPECT_EQ(app.lines, (std::vector<std::string>{"handler starts", "App.close"}));
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
    // Every wait here would last a minute (a busy database: half of one).
    EXPECT_LT(t.elapsed(), 15000);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, QuitWhileAHandlerWaits,
    ::testing::Values(WaitCase{"YieldByQuit", false, yieldWait}, WaitCase{"YieldBySignal", true, yieldWait},
                      WaitCase{"SleepByQuit", false, sleepWait}, WaitCase{"SleepBySignal", true, sleepWait},
                      WaitCase{"ModalWindowByQuit", false, modalWait},
                      WaitCase{"ModalWindowBySignal", true, modalWait},
                      WaitCase{"MessageBoxByQuit", false, dialogWait},
                      WaitCase{"MessageBoxBySignal", true, dialogWait},
                      WaitCase{"WorkerBySignal", true, workerWait},
                      WaitCase{"BusyDatabaseBySignal", true, busyDatabaseWait}),
    [](const auto& info) { return std::string(info.param.name); });

// A handler that waits inside the wait of another one: both unwind, each at
// its own level, and the program ends with its code.
TEST_F(NestedLoopTest, AQuitUnwindsEveryLevelOfWaitingHandlers) {
    LoopApp app;
    LoopWin& w = loopWin();
    bool outerUnwound = false, innerUnwound = false;
    rb::Timer inner(nullptr);
    inner.Mode(rb::Timer::ModeOff);
    inner.Period(10);
    inner.Action = [&] {
        Unwound guard{innerUnwound};
        g_ran.push_back("inner starts");
        dialogs.hook = [&](const rb::DialogRecord&, rb::DialogAnswer&) {
            app.QuitNow(3);
            return true;
        };
        rb::MsgBox("inner question");
        g_ran.push_back("inner goes on");
    };
    w.onGo = [&] {
        Unwound guard{outerUnwound};
        g_ran.push_back("outer starts");
        inner.Mode(rb::Timer::ModeSingle);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) rb::YieldPoint();
        g_ran.push_back("outer goes on");
    };
    QTimer::singleShot(0, [&] { w.go.Push(); });
    EXPECT_EQ(app.Run(), 3);
    EXPECT_TRUE(outerUnwound);
    EXPECT_TRUE(innerUnwound);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"outer starts", "inner starts"}));
}

// ---------------------------------------- a window closed while its handler waits

struct CloseCase {
    const char* name;
    // Waits; `close` closes the handler's own window while it waits.
    std::function<void(LoopWin& w, const std::function<void()>& close)> wait;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class AWindowClosedWhileItsHandlerWaits : public NestedLoopTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(AWindowClosedWhileItsHandlerWaits, StaysUsableUntilTheHandlerReturns) {
    LoopWin& w = loopWin();
    w.Show();
    const LoopWin* self = &w;
    bool returned = false, aliveAfterWait = false;
    w.onGo = [&] {
        GetParam().wait(w, [&w] { w.Close(); });
        aliveAfterWait = LoopWin::live.count(self) == 1;
        ASSERT_TRUE(aliveAfterWait);  // touching it now would write into freed controls
        EXPECT_TRUE(w.IsClosed());
        w.label.Text("after the wait");
        for (int i = 0; i < 20; ++i) rb::YieldPoint();  // a list filled row by row
        w.label.Text("done");
        returned = true;
    };
    // The click comes from the event loop, as the user's does.
    QTimer::singleShot(0, [&w] { w.go.Push(); });
    ASSERT_TRUE(rbtest::waitFor([&] { return returned; }, 30000));
    EXPECT_TRUE(aliveAfterWait);
    EXPECT_TRUE(rbtest::waitFor([&] { return LoopWin::live.count(self) == 0; }, 10000))
        << "the closed window was never deleted";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AWindowClosedWhileItsHandlerWaits,
    ::testing::Values(CloseCase{"Yield",
                                [](LoopWin&, const std::function<void()>& close) {
                                    bool closed = false;
                                    QTimer::singleShot(0, [&] {
                                        close();
                                        closed = true;
                                    });
                                    while (!closed) rb::YieldPoint();
                                    for (int i = 0; i < 20; ++i) rb::YieldPoint();
                                }},
                      CloseCase{"ModalWindow",
                                [](LoopWin& w, const std::function<void()>& close) {
                                    ModalWin& m = rb::ImplicitInstance<ModalWin>::get();
                                    // The owner goes first, then the modal window, as a quit closes them.
                                    QTimer::singleShot(20, close);
                                    QTimer::singleShot(120, [&m] { m.Close(); });
                                    rb::ShowModalWithin(m, &w);
                                }},
                      CloseCase{"MessageBox",
                                [](LoopWin&, const std::function<void()>& close) {
                                    // The real box, left by its button once the window closed.
                                    rb::Dialogs::setResponder([&close](const rb::DialogRecord& r) {
                                        std::unique_ptr<QMessageBox> box = rb::MakeMessageBox(r);
                                        QTimer::singleShot(20, close);
                                        QTimer::singleShot(120, [&box] { box->done(0); });
                                        box->exec();
                                        return rb::DialogAnswer{"OK", ""};
                                    });
                                    rb::MsgBox("a question");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- after the Close event

TEST_F(NestedLoopTest, AfterTheCloseNoWindowIsBuiltAndNoDialogShown) {
    LoopApp app;
    QTimer::singleShot(0, [&] { app.Quit(0); });
    ASSERT_EQ(app.Run(), 0);
    ASSERT_TRUE(app.Closed());
    rb::Dialogs::clearShown();

    // A handler that asks for a window or a question now is unwound there.
    bool reached = false;
    rb::RunHandler("late.Action", [&] {
        loopWin();
        reached = true;
    });
    rb::RunHandler("late.Question", [&] {
        rb::MsgBox("late");
        reached = true;
    });
    EXPECT_FALSE(reached);
    // Code outside any handler (a destructor that runs late) gets a window
    // that was never opened and counts as closed.
    LoopWin& late = loopWin();
    EXPECT_TRUE(late.IsClosed());
    EXPECT_FALSE(late.Visible());
    rb::MsgBox("late too");
    EXPECT_EQ(LoopWin::opened, 0);
    EXPECT_EQ(rb::ImplicitInstance<LoopWin>::peek(), nullptr);
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
    EXPECT_TRUE(dialogs.shown().empty());
}

// Asked after the first window: it counts the questions.
class Counter : public rb::Window {
public:
    static inline int asked = 0;
    bool Event_CancelClose(bool) override {
        ++asked;
        return false;
    }
};

// A signal while the quit's own question is open: the windows the quit has
// not asked yet are closed (and may be gone), not asked.
TEST_F(NestedLoopTest, AQuitDoesNotAskWindowsClosedWhileItsQuestionWasOpen) {
    LoopApp app;
    LoopWin& first = loopWin();
    first.onCancelClose = [&] {
        rb::DialogRecord r;
        r.kind = "MessageDialog";
        r.message = "If you want to quit Pellora then click [Exit]";
        r.buttons = {"Back", "Exit"};
        std::unique_ptr<QMessageBox> box = rb::MakeMessageBox(r);
        QTimer::singleShot(20, [&app] { app.QuitNow(0); });
        rb::ModalScope modal;
        box->exec();
        return false;
    };
    Counter::asked = 0;
    rb::ImplicitInstance<Counter>::get();
    // Asked from outside any handler, so the quit itself goes on after the
    // question rather than being unwound.
    QTimer::singleShot(0, [&] { app.Quit(0); });
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(first.cancelCloseAsked, 1);
    EXPECT_EQ(Counter::asked, 0);
    EXPECT_EQ(app.lines, std::vector<std::string>{"App.close"});
}

// ------------------------------------------- a real dialog during a yield

void userClick(QWidget* button) {
    QWidget* top = button->window();
    const QPointF pos = button->mapTo(top, button->rect().center());
    const QPointF global = top->mapToGlobal(pos);
    QMouseEvent press(QEvent::MouseButtonPress, pos, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(top->windowHandle(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(top->windowHandle(), &release);
}

TEST_F(NestedLoopTest, ARealDialogOpenedWhileAHandlerYieldsTakesTheUsersClick) {
    rb::Dialogs::setResponder(nullptr);
    rb::Dialogs::setRealDialogs(true);
    LoopWin& w = loopWin();
    w.Show();
    bool answered = false, yielding = false, yieldingAtAnswer = false;
    rb::Timer notice(nullptr);
    notice.Mode(rb::Timer::ModeOff);
    notice.Period(20);
    notice.Action = [&] {
        rb::MsgBox("Task finished");
        answered = true;
        yieldingAtAnswer = yielding;
    };
    w.onGo = [&] {
        yielding = true;
        notice.Mode(rb::Timer::ModeSingle);
        QElapsedTimer t;
        t.start();
        while (!answered && t.elapsed() < 30000) rb::YieldPoint();
        yielding = false;
    };
    // The user clicks OK as soon as the box is up.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (!box || !box->isVisible() || !box->windowHandle()) continue;
            if (auto* ok = box->findChild<QAbstractButton*>()) userClick(ok);
        }
    });
    poll.start(30);
    w.go.Push();
    poll.stop();
    EXPECT_TRUE(answered) << "the dialog did not take the click";
    EXPECT_TRUE(yieldingAtAnswer);
}

} // namespace
