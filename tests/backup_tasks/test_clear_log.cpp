// A large task log in the task window: the pane is drawn before its rows are
// counted, and Clear Log deletes them whole or not at all while the windows,
// and a run writing rows, go on.
#include "backup/engine/log_module.h"
#include "tests/backup_tasks/tasks_fixture.h"
#include "tests/support/faultvfs.h"
#include "tests/support/textfit.h"

#include <QAbstractItemModel>
#include <QTableView>
#include <QTimer>

#include <cstring>

#include <sqlite3.h>

using namespace taskstest;
using rbtest::FaultVfs;

namespace {

class LargeLogTest : public TaskWindowTest {
protected:
    // Task 5 (Accounts, the first by name) with a log of n rows beside its
    // own, shown in the pane with every row (counted on a worker).
    win::main_backup& shownWithLog(int n) {
        seed();
        bigLog(5, n);
        auto& w = window();
        w.Show();
        rbtest::clickCell(w.task_list, 0, 0);
        EXPECT_EQ(w.Current_task_id, 5);
        rbtest::grab(w);
        EXPECT_TRUE(rbtest::waitFor([&] { return w.log_histry.view()->model()->rowCount() == n + 1; }));
        return w;
    }
    bool nothingPending() { return sqlite3_get_autocommit(App().tasks().db()->handle()) != 0; }
    // The statements the window's connection runs on the run log.
    std::vector<std::string> statements;
    void traceStatements() {
        traceLog(SQLITE_TRACE_STMT, [this](const char* sql) { statements.emplace_back(sql); });
    }
    bool counted() const {
        for (const auto& s : statements)
            if (s.find("count(") != std::string::npos) return true;
        return false;
    }
};

// Chosen, the task's log is drawn with its first rows at once, without a
// count on the window's connection; the pane takes every row when they
// have been counted on a worker.
TEST_F(LargeLogTest, ThePaneIsDrawnBeforeItsRowsAreCounted) {
    seed();
    bigLog(5, 100000);
    const auto all = listing(5);
    ASSERT_EQ(all.size(), 100001u);
    auto& w = window();
    w.Show();
    traceStatements();
    rbtest::clickCell(w.task_list, 0, 0);
    ASSERT_EQ(w.Current_task_id, 5);
    const QImage pic = rbtest::grab(w, "main_backup_log_first_rows");
    EXPECT_TRUE(rbtest::captionsInside(w, pic));
    const QAbstractItemModel* view = w.log_histry.view()->model();
    EXPECT_FALSE(counted()) << "counted on the event loop before it was drawn";
    ASSERT_GT(view->rowCount(), 0);
    EXPECT_LE(view->rowCount(), static_cast<int>(rb::TextListbox::kPageRows));
    for (int r = 0; r < view->rowCount(); ++r)
        ASSERT_EQ(view->index(r, 1).data().toString().toStdString(), all[static_cast<std::size_t>(r)].second) << r;

    ASSERT_TRUE(rbtest::waitFor([&] { return view->rowCount() == 100001; }));
    EXPECT_FALSE(counted());
    w.log_histry.view()->scrollToBottom();
    rbtest::grab(w);
    const int last = w.log_histry.view()->indexAt(QPoint(5, w.log_histry.view()->viewport()->height() - 2)).row();
    EXPECT_EQ(last, 100000);
    EXPECT_EQ(view->index(last, 1).data().toString().toStdString(), all.back().second);
    EXPECT_EQ(w.log_histry.ListCount(), 100001);
}

// The disk fails under the deletion (the first page it writes, or one
// half-way): the error is shown, every row of the task stays, and the pane
// is emptied all the same; Clear Log then works.
TEST_F(LargeLogTest, ClearLogKeepsEveryRowWhenTheDiskFails) {
    auto& w = shownWithLog(60000);
    const auto before = listing(5);
    for (const int nth : {1, 40}) {
        SCOPED_TRACE(nth);
        rbtest::FaultVfsScope scope;
        FaultVfs::failNth(FaultVfs::Write, nth, SQLITE_IOERR, "-wal");
        dialogs.answer("OK");
        rb::Dialogs::clearShown();
        w.clear_btn.Push();
        EXPECT_TRUE(FaultVfs::failed());
        EXPECT_TRUE(dialogs.saw("disk I/O error"));
        EXPECT_TRUE(nothingPending());
        EXPECT_EQ(listing(5), before);
        EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);
        EXPECT_EQ(w.log_histry.ListCount(), 0);
        EXPECT_TRUE(w.clear_btn.Enabled());
        rbtest::clickCell(w.task_list, 0, 0);
        EXPECT_EQ(w.log_histry.ListCount(), 60001);
    }
    dialogs.answer("OK");
    w.clear_btn.Push();
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);
    EXPECT_EQ(w.log_histry.ListCount(), 0);
}

// While a large log is deleted (the worker held inside it), the event loop
// turns, and a run that writes a row of the task waits for the deletion
// without holding the loop: SQLite is never asked to block the loop's
// thread for long. The rows deleted are those there before; the row the
// run wrote meanwhile stays, and is what the task shows next.
TEST_F(LargeLogTest, TheWindowsGoOnWhileALargeLogIsCleared) {
    rb::Clock::setSpeed(1);  // the run's row waits on the database as long as a user's would
    auto& w = shownWithLog(60000);
    rbtest::FaultVfsScope scope;
    FaultVfs::holdNth(FaultVfs::Write, 1, "-wal");

    rb::Thread run;
    bool written = false;
    run.RunHandler = [&] {
        Log_Module::add_log(&w.engine().host(), "written during the clear", 0, 5);
        written = true;
    };
    int turnsHeld = 0;
    long long slept = FaultVfs::sleptOnThisThread(), longestSleep = 0;
    QTimer turns;
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const long long now = FaultVfs::sleptOnThisThread();
        longestSleep = std::max(longestSleep, now - slept);
        slept = now;
        if (!FaultVfs::holding()) return;
        if (++turnsHeld == 1) run.Run();
        // The run has tried, and waits; the deletion still stands.
        if (turnsHeld >= 40 && !written && run.State() != rb::Thread::NotRunning) FaultVfs::release();
    });
    turns.start(0);
    dialogs.answer("OK");
    rb::Dialogs::clearShown();
    w.clear_btn.Push();
    turns.stop();
    FaultVfs::release();

    EXPECT_GE(turnsHeld, 40);
    // At most the lowered per-try wait (a few ms); blocking would be a second.
    EXPECT_LT(longestSleep, 100000) << "microseconds of sleep asked of SQLite between two turns";
    // The question only: no error, no row of the run lost.
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"Are you sure to delete all log of task[Task: Accounts]?"});
    EXPECT_EQ(w.log_histry.ListCount(), 0);
    EXPECT_TRUE(w.clear_btn.Enabled());
    EXPECT_TRUE(nothingPending());
    ASSERT_TRUE(rbtest::waitFor([&] { return written; }));
    EXPECT_EQ(messages("where t_id=5"), std::vector<std::string>{"written during the clear"});
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);
    rbtest::clickCell(w.task_list, 0, 0);
    rbtest::grab(w);
    ASSERT_EQ(w.log_histry.ListCount(), 1);
    EXPECT_EQ(w.log_histry.Cell(0, 1), "written during the clear");
}

}  // namespace
