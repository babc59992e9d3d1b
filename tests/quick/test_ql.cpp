// The multi-task quick backup window.
#include "tests/quick/quick_fixture.h"
#include "tests/support/task_store_access.h"

#include "rbframework/graphics.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeWidget>

namespace quicktest {
namespace {

// Fixture whose helper numbers tasks from 4 upward, so the queue and log checks can name exact
// task ids.
class MultiTask : public QuickTest {
protected:
    // Adds three flagged tasks in non-alphabetical order, each with its own source folder holding
    // one file, then one unflagged task. With next_ at 4, c-photos gets 4, a-docs 5, b-mail 6 and
    // the unflagged task 7, so a list sorted by name reads ids 5, 6, 4.
    void threeFlagged() {
        for (const char* n : {"c-photos", "a-docs", "b-mail"}) {
            const fs::path src = dir(std::string("src-") + n);
            write(src / "f.txt", n);
            addTask(next_++, n, src.string(), dir("dst").string(), true);
        }
        // The unflagged task must never be listed; the window shows three rows, not four.
        addTask(next_++, "unflagged", "/x", "/y", false);
    }
    // Next task id, raised by each addTask call in threeFlagged.
    int next_ = 4;
};

TEST_F(MultiTask, PictureListsTheFlaggedTasksWithBluePaths) {
    REQUIRE_WINDOWS();
    threeFlagged();
    win::QL& w = ::QL();
    EXPECT_TRUE((App().navigation().if_open(Place::QuickList) != nullptr));
    EXPECT_EQ(w.Title(), "Multi Task Quick Backup");
    EXPECT_EQ(w.QL_tasklist.Heading(-1), "Task\tSource\tDestination");
    ASSERT_EQ(w.QL_tasklist.ListCount(), 3);
    // a-docs is in row 0 although c-photos was added first, so rows follow the task name, not the
    // id.
    EXPECT_EQ(w.QL_tasklist.Cell(0, 0), "a-docs");
    EXPECT_EQ(w.QL_tasklist.Cell(0, 1), (appDir / "src-a-docs").string());
    EXPECT_TRUE(w.QL_run.Enabled());
    QImage img = rbtest::grab(w, "ql");
    EXPECT_TRUE(rbtest::captionsInside(w, img));
    // Blue text in the source column, none in the task column.
    auto hasBlue = [&](int col) {
        // cellRect is in viewport coordinates; translating by the viewport's position inside the
        // window widget puts the rect in the same frame as the grabbed picture.
        const QRect r = w.QL_tasklist.cellRect(0, col).translated(w.QL_tasklist.view()->viewport()->mapTo(
            w.widget(), QPoint(0, 0)));
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // Strong blue with weak red and green counts as blue ink; grey or black text,
                // whose three channels are close, does not.
                if (c.blue() > 180 && c.red() < 90 && c.green() < 90) return true;
            }
        return false;
    };
    // Source paths are drawn in blue, but task names are not.
    EXPECT_TRUE(hasBlue(1));
    EXPECT_FALSE(hasBlue(0));
}

// The window hears the task store: a task flagged, or no longer, in the
// editor while the window is open is listed, or leaves the list, at once;
// after the window's close it hears nothing more.
TEST_F(MultiTask, ATaskSavedOrDeletedWhileTheWindowIsOpenIsListedAnew) {
    REQUIRE_WINDOWS();
    win::QL& w = ::QL();
    // No tasks are added here, so the list starts empty and Run starts disabled.
    ASSERT_EQ(w.QL_tasklist.ListCount(), 0);
    EXPECT_FALSE(w.QL_run.Enabled());
    TaskEdit e;
    e.name = "Evening";
    e.source = "/src/evening";
    e.destination = "/dst/evening";
    e.quick = true;
    e.now = "2024-02-02 02:02:02";
    // No refresh is called before the count check, so the store's own notice must reach the open
    // window.
    App().tasks().SaveTask(e);
    ASSERT_EQ(w.QL_tasklist.ListCount(), 1);
    EXPECT_EQ(w.QL_tasklist.Cell(0, 0), "Evening");
    EXPECT_TRUE(w.QL_run.Enabled());
    bool deleted = false;
    // Deleting id 4 must remove the task just saved, which took id 4 in the empty store; deletion
    // reports through a callback, so the test waits for it before reading the list.
    App().tasks().DeleteTask(4, [&](const std::optional<std::string>&) { deleted = true; });
    ASSERT_TRUE(rbtest::waitFor([&] { return deleted; }));
    EXPECT_EQ(w.QL_tasklist.ListCount(), 0);
    EXPECT_FALSE(w.QL_run.Enabled());
    w.Close();
    // The window is saved to again after Close; a null QL_if_open shows that the store's notice
    // did not rebuild it.
    App().tasks().SaveTask(e);
    EXPECT_EQ(QL_if_open(), nullptr) << "the closed window was built again to hear the store";
}

TEST_F(MultiTask, PathTooLongForItsColumnEndsInAnEllipsisNotACutLetter) {
    REQUIRE_WINDOWS();
    // A slash followed by forty wide, full-height W letters is wider than the source column.
    addTask(4, "long", "/" + std::string(40, 'W'), "/backup", true);
    win::QL& w = ::QL();
    const QImage img = rbtest::grab(w, "ql-long-path");
    const QRect cell = w.QL_tasklist.cellRect(0, 1).translated(
        w.QL_tasklist.view()->viewport()->mapTo(w.widget(), QPoint(0, 0)));
    // The blue ink of the cell; at its right end an ellipsis is dots on the
    // baseline, a cut "W" is as tall as the rest.
    QRect ink;
    // Builds ink as the bounding rect of every bluish pixel in the cell, because QRect |= takes
    // the union. This threshold is looser than in the picture test.
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.blue() > 150 && c.red() < 120 && c.green() < 120) ink |= QRect(x, y, 1, 1);
        }
    ASSERT_FALSE(ink.isEmpty());
    // Cut text would run to the cell's right edge; shortened text must stop before it.
    EXPECT_LT(ink.right(), cell.right());
    int tallest = 0;
    // For each of the last four ink columns, finds its topmost bluish pixel and measures height
    // down to the ink bottom. Example: ink 12 px tall; dots spanning 3 rows give 3, which is at
    // most 6, while a cut W reaching the top gives 12.
    for (int x = ink.right() - 3; x <= ink.right(); ++x) {
        // Starting one past the bottom gives a column with no ink a height of 0.
        int top = ink.bottom() + 1;
        for (int y = ink.top(); y <= ink.bottom(); ++y) {
            const QColor c = img.pixelColor(x, y);
            if (c.blue() > 150 && c.red() < 120 && c.green() < 120) top = std::min(top, y);
        }
        tallest = std::max(tallest, ink.bottom() + 1 - top);
    }
    EXPECT_LE(tallest, ink.height() / 2) << "the text is cut, not shortened with an ellipsis";
}

// The home window's button opens the window over the home window, and Tab
// goes Run, Cancel, list as their keyboard order has it.
TEST_F(MultiTask, OpensOverTheHomeWindowAndTabGoesRunCancelList) {
    REQUIRE_WINDOWS();
    threeFlagged();
    // The home window is placed at a known spot, so the quick window's centring over it can be
    // measured.
    win::Wizard& home = ::Wizard();
    home.Left(30);
    home.Top(50);
    home.Show();
    const QRect outer = home.widget()->geometry();
    home.quickbutton.Push();
    win::QL& w = ::QL();
    ASSERT_TRUE(w.Visible());
    const QRect inner = w.widget()->geometry();
    // Centring uses integer halves. Example: outer x 30 and width 600 with inner width 400 gives
    // 30 + 100 = 130.
    EXPECT_EQ(inner.x(), outer.x() + (outer.width() - inner.width()) / 2);
    EXPECT_EQ(inner.y(), outer.y() + (outer.height() - inner.height()) / 2);
    ASSERT_TRUE(w.QL_run.Enabled());

    // The window is activated so the focus calls below act in it.
    w.widget()->activateWindow();
    w.QL_run.SetFocus();
    auto focusedIs = [&](rb::Control& c) {
        QWidget* f = w.widget()->focusWidget();
        // A control counts as focused when focus is on its widget, on a widget inside it, or on
        // its focus proxy, since composite controls may hand focus on.
        return f && (f == c.widget() || c.widget()->isAncestorOf(f) || f == c.widget()->focusProxy());
    };
    ASSERT_TRUE(focusedIs(w.QL_run));
    // Ending on Run shows that Tab from the list wraps back to the first control.
    for (rb::Control* next : {static_cast<rb::Control*>(&w.QL_cancel), static_cast<rb::Control*>(&w.QL_tasklist),
                              static_cast<rb::Control*>(&w.QL_run)}) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        // The Tab press goes to whatever holds focus, so Qt's own focus chain decides the next
        // control.
        QApplication::sendEvent(w.widget()->focusWidget(), &tab);
        EXPECT_TRUE(focusedIs(*next)) << next->Name();
    }
    w.QL_cancel_Action();
}

TEST_F(MultiTask, EmptyListDisablesRunAndRunJustCloses) {
    REQUIRE_WINDOWS();
    win::QL& w = ::QL();
    EXPECT_EQ(w.QL_tasklist.ListCount(), 0);
    EXPECT_FALSE(w.QL_run.Enabled());
    // Run with nothing listed closes the window and queues nothing.
    w.QL_run_Action();
    EXPECT_FALSE((App().navigation().if_open(Place::QuickList) != nullptr));
    EXPECT_EQ(QL_if_open(), nullptr);
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
}

TEST_F(MultiTask, RunQueuesEveryFlaggedTaskOnceLogsEachAndStartsTheThreadOnce) {
    REQUIRE_WINDOWS();
    threeFlagged();
    // The clock is fixed so the logged queue times compare as exact text.
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2026-04-01 12:00:00")->unixTime());
    ::main_backup().check_timer.Enabled(false);
    win::QL& w = ::QL();
    w.QL_run.Push();
    // Rows are queued in name order (5, 6, 4). Each row carries the same fixed queue time, not the
    // test clock that the log lines use.
    EXPECT_EQ(column("select t_id||' '||queue_time from task_queue order by rowid"),
              (std::vector<std::string>{"5 2000-01-01 00:00:00", "6 2000-01-01 00:00:00", "4 2000-01-01 00:00:00"}));
    EXPECT_EQ(column("select t_id||' '||mesg from t_log where mesg like '%queued%' order by rowid"),
              (std::vector<std::string>{"5 Task: a-docs priority queued at 2026-04-01 12:00:00",
                                        "6 Task: b-mail priority queued at 2026-04-01 12:00:00",
                                        "4 Task: c-photos priority queued at 2026-04-01 12:00:00"}));
    EXPECT_EQ(QL_if_open(), nullptr);
    EXPECT_FALSE((App().navigation().if_open(Place::QuickList) != nullptr));
    // Run hands over to the main backup window on its tab 1.
    EXPECT_TRUE(::main_backup().Visible());
    EXPECT_EQ(::main_backup().MainTab.Value(), 1);
    waitQueueIdle();
    // One run of the thread took all three: one closing line.
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '% stopped'"), "1");
    // The copy lands in the destination under a folder named after the source folder.
    EXPECT_EQ(readFile(appDir / "dst" / "src-b-mail" / "f.txt"), "b-mail");
}

TEST_F(MultiTask, SecondPressWhileQueueingQueuesNothingTwice) {
    REQUIRE_WINDOWS();
    threeFlagged();
    ::main_backup().check_timer.Enabled(false);
    win::QL& w = ::QL();
    // The second click of a double click, taken while the rows are written.
    QTimer::singleShot(0, [] {
        // This runs from the event loop while the first Push is still queueing, and only if the
        // window is still open.
        if (win::QL* l = QL_if_open()) l->QL_run.Push();
    });
    w.QL_run.Push();
    // Lets any push that arrives late run before the checks.
    rbtest::pump(50);
    // Each flagged task is logged once, in name order, despite the two pushes.
    EXPECT_EQ(column("select t_id from t_log where mesg like '%priority queued%' order by rowid"),
              (std::vector<std::string>{"5", "6", "4"}));
    EXPECT_EQ(QL_if_open(), nullptr);
}

// A signal to end the program, taken after the first row: the close queues
// the others, each once, before "App.close", and nothing is shown.
TEST_F(MultiTask, ProgramEndingWhileQueueingQueuesTheRestAtTheClose) {
    REQUIRE_WINDOWS();
    threeFlagged();
    ::main_backup().check_timer.Enabled(false);
    win::QL& w = ::QL();
    // The quit request arrives from the event loop during queueing.
    QTimer::singleShot(0, [this] { app->QuitNow(0); });
    w.QL_run.Push();
    EXPECT_EQ(column("select t_id from task_queue order by rowid"), (std::vector<std::string>{"5", "6", "4"}));
    // No dialog or message appears while the program ends.
    EXPECT_TRUE(dialogs.messages().empty());
}

TEST_F(MultiTask, WhileATaskRunsTheQuestionIsAskedOnceAndCancelKeepsEverything) {
    REQUIRE_WINDOWS();
    threeFlagged();
    win::main_backup& mb = ::main_backup();
    mb.check_timer.Enabled(false);
    // The engine reports a task as running, so Run must first ask whether to queue behind it.
    App().engine_reports().TaskBegins("long one", 1);
    win::QL& w = ::QL();
    dialogs.answer("Cancel");
    w.QL_run.Push();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    // The question names the running task.
    EXPECT_EQ(dialogs.shown()[0].explanation, "This task will be started right after current running task[Task: long one]!");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    // Cancel keeps the window open and the queue empty.
    EXPECT_EQ(QL_if_open(), &w);
    EXPECT_TRUE((App().navigation().if_open(Place::QuickList) != nullptr));

    dialogs.answer("OK");
    w.QL_run.Push();
    EXPECT_EQ(dialogs.shown().size(), 2u);
    // OK asks once more and then queues all three tasks.
    EXPECT_EQ(scalar("select count(*) from task_queue"), "3");
    // The running task is ended so the engine state is not left set.
    App().engine_reports().TaskEnds();
}

TEST_F(MultiTask, FailingInsertIsReportedAndTheOthersAreQueued) {
    REQUIRE_WINDOWS();
    threeFlagged();
    // The trigger aborts only the insert for id 6 (b-mail), with its own error text.
    exec("create trigger refuse before insert on task_queue when new.t_id=6 begin select raise(abort,'queue full'); end");
    ::main_backup().check_timer.Enabled(false);
    win::QL& w = ::QL();
    w.QL_run.Push();
    EXPECT_TRUE(dialogs.saw("queue full"));
    // The other two tasks are still queued in name order, and only they are logged.
    EXPECT_EQ(column("select t_id from task_queue order by rowid"), (std::vector<std::string>{"5", "4"}));
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%queued%'"), "2");
}

TEST_F(MultiTask, LanguageTextsPhraseAndCancel) {
    REQUIRE_WINDOWS();
    threeFlagged();
    ::QuickBackup2().Hide();
    write(appDir / "lang.txt", "2\nMehrere\nListe\nLos\nZurueck\nAufgabe\nQuelle\nZiel\n3\n8\nin Warteschlange um\n9\n");
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "lang.txt").string()));
    win::QL& w = ::QL();
    EXPECT_EQ(w.Title(), "Mehrere");
    EXPECT_EQ(w.QL_cancel.Caption(), "Zurueck");
    EXPECT_EQ(w.QL_tasklist.Heading(-1), "Aufgabe\tQuelle\tZiel");
    ::main_backup().check_timer.Enabled(false);
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2026-04-01 12:00:00")->unixTime());
    w.QL_run.Push();
    // The queued phrase comes from the language file in place of "priority queued".
    EXPECT_EQ(scalar("select mesg from t_log where t_id=5"), "Task: a-docs in Warteschlange um 2026-04-01 12:00:00");

    // Cancel shows the home window only when it was in use.
    App().home().wizardOpen = false;
    // Run closed the window above, so this call opens a new one.
    win::QL& w2 = ::QL();
    w2.QL_cancel.Push();
    EXPECT_EQ(QL_if_open(), nullptr);
    EXPECT_FALSE((App().navigation().if_open(Place::QuickList) != nullptr));
    // With wizardOpen false, Cancel does not bring up the home window.
    EXPECT_EQ(Wizard_if_open(), nullptr);
}

}  // namespace
}  // namespace quicktest
