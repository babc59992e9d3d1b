// The details pane's log on a large task log: the rows the pane shows are
// those of the full listing, in its order, read a window at a time; rows
// written while it shows a task wait for the task's next choice.
#include "engine/log_module.h"
#include "model/task_log_source.h"
#include "tests/tasks/tasks_fixture.h"
#include "tests/support/textfit.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <cstring>
#include <numeric>

#include <sqlite3.h>

using namespace taskstest;

namespace {

class LogPagesTest : public TaskWindowTest {
protected:
    // Counts the rows the window's connection hands out of the run log.
    long rowsRead = 0;
    void countLogRows() {
        traceLog(SQLITE_TRACE_ROW, [this](const char*) { ++rowsRead; });
    }
    // The row the pane draws at its top, as the view shows it.
    static std::pair<std::string, std::string> topShown(rb::TextListbox& l, int* row) {
        const QModelIndex i = l.view()->indexAt(QPoint(5, 2));
        *row = i.row();
        return {i.siblingAtColumn(0).data().toString().toStdString(),
                i.siblingAtColumn(1).data().toString().toStdString()};
    }
};

TEST_F(LogPagesTest, ALargeLogIsShownInTheListingsOrderWithoutReadingItAll) {
    seed();
    bigLog(5, 100000);  // Accounts, the first task by name
    const auto all = listing(5);
    ASSERT_EQ(all.size(), 100001u);
    auto& w = window();
    w.Show();
    countLogRows();
    rbtest::clickCell(w.task_list, 0, 0);
    ASSERT_EQ(w.Current_task_id, 5);
    ASSERT_EQ(w.log_histry.ListCount(), 100001);
    EXPECT_TRUE(w.clear_btn.Enabled());

    // Top, middle and end, as the pane draws them after scrolling.
    int drawn = -1;
    for (int asked : {0, 50000, 100000}) {
        w.log_histry.ScrollPosition(asked);
        const QImage pic = rbtest::grab(w, asked == 50000 ? "main_backup_large_log" : "");
        if (asked == 50000) EXPECT_TRUE(rbtest::captionsInside(w, pic));
        const auto top = topShown(w.log_histry, &drawn);
        ASSERT_GE(drawn, 0);
        EXPECT_EQ(top, all[static_cast<std::size_t>(drawn)]) << "row " << drawn;
        if (asked < 100000) EXPECT_EQ(drawn, asked);
        else EXPECT_GT(drawn, 99990);
    }
    // Only windows around what was shown were read.
    EXPECT_GT(rowsRead, 0);
    EXPECT_LT(rowsRead, 5000);

    // Every row, through the pane, is the listing's (ties by rowid, rows
    // without a time first).
    EXPECT_EQ(w.log_histry.Cell(0, 0), "");
    for (int r = 0; r < 100001; ++r) {
        ASSERT_EQ(w.log_histry.Cell(r, 0), all[static_cast<std::size_t>(r)].first) << r;
        ASSERT_EQ(w.log_histry.Cell(r, 1), all[static_cast<std::size_t>(r)].second) << r;
    }
    // And backwards from the end, as a user scrolls up.
    for (int r = 100000; r >= 0; r -= 37) ASSERT_EQ(w.log_histry.Cell(r, 1), all[static_cast<std::size_t>(r)].second) << r;

    // Clear Log empties the pane and the task's log.
    dialogs.answer("OK");
    w.clear_btn.Push();
    ASSERT_TRUE(enginetest::deletionsEnded());
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 0);
    EXPECT_EQ(w.log_histry.ListCount(), 0);
    EXPECT_TRUE(w.clear_btn.Enabled());
    rbtest::grab(w);
}

TEST_F(LogPagesTest, RowsWrittenWhileATaskIsShownWaitForItsNextChoice) {
    seed();
    bigLog(5, 5000);
    const auto before = listing(5);
    auto& w = window();
    w.select_row(0);
    ASSERT_EQ(w.log_histry.ListCount(), 5001);
    const int runLogLines = w.Log_list.ListCount();

    // A run writes rows of the task: one dated before every row, one now.
    exec("insert into t_log(t_id,log_time,mesg,err_code) values(5,'2000-01-01 00:00:00','early row',0)");
    Log_Module::add_log(&w.engine().host(), "late row", 0, 5);
    // The run log tab shows its line, as always; the pane keeps what it had.
    ASSERT_EQ(w.Log_list.ListCount(), runLogLines + 1);
    EXPECT_NE(w.Log_list.Cell(runLogLines, 0).find("[5] late row"), std::string::npos);
    EXPECT_EQ(w.log_histry.ListCount(), 5001);
    EXPECT_EQ(w.log_histry.Cell(0, 1), before.front().second);
    EXPECT_EQ(w.log_histry.Cell(5000, 1), before.back().second);
    w.Show();
    w.log_histry.ScrollPosition(5000);
    rbtest::grab(w);
    for (int r = 0; r < 5001; r += 7) ASSERT_EQ(w.log_histry.Cell(r, 1), before[static_cast<std::size_t>(r)].second);

    // Chosen again, the task shows them where the listing puts them.
    w.select_row(0);
    ASSERT_EQ(w.log_histry.ListCount(), 5003);
    EXPECT_EQ(w.log_histry.Cell(0, 1), before.front().second);  // the rows without a time come first
    const auto after = listing(5);
    for (int r = 0; r < 5003; ++r) ASSERT_EQ(w.log_histry.Cell(r, 1), after[static_cast<std::size_t>(r)].second) << r;
    EXPECT_EQ(w.log_histry.Cell(5002, 1), "late row");
}

// The source alone, read a window at a time in the orders a user scrolls
// (down from the top, up from the end, jumps), each order on a fresh source
// so the rows it has met decide where it starts: every window holds the
// listing's rows, in its order, none missing or doubled.
TEST_F(LogPagesTest, EveryWindowOfTheSourceIsTheListingsInEveryReadingOrder) {
    seed();
    bigLog(5, 3000);
    const auto all = listing(5);
    ASSERT_EQ(all.size(), 3001u);
    const std::size_t page = rb::TextListbox::kPageRows, pages = (all.size() + page - 1) / page;
    std::vector<std::size_t> down(pages);
    std::iota(down.begin(), down.end(), 0);
    std::vector<std::size_t> up(down.rbegin(), down.rend());
    std::vector<std::size_t> jumps{pages - 1, 0, pages - 2, 1, pages / 2, pages - 3, pages / 2 - 1, pages / 2 + 1};
    // Windows near the end met first, away from any row already read.
    std::vector<std::size_t> nearEnd{pages - 2, pages - 4, pages - 1, pages - 3, pages - 6, 2};
    std::vector<std::size_t> endThenDown{pages - 1, pages - 2};
    for (std::size_t p = 0; p < pages; ++p) endThenDown.push_back(p);
    const struct {
        const char* name;
        std::vector<std::size_t> order;
    } cases[] = {{"down", down}, {"up", up}, {"jumps", jumps}, {"near the end", nearEnd}, {"end then down", endThenDown}};
    auto conn = std::make_shared<rb::REALSQLDatabase>();
    conn->DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
    ASSERT_TRUE(conn->Connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskLogSource src(conn, 5);
        ASSERT_TRUE(src.HasRows());
        ASSERT_EQ(src.Count(), all.size());
        for (std::size_t p : c.order) {
            const std::size_t first = p * page, n = std::min(page, all.size() - first);
            std::vector<std::pair<std::string, std::string>> got;
            ASSERT_TRUE(src.Fetch(first, n, [&](const std::vector<std::string_view>& r) {
                got.emplace_back(std::string(r[0]), std::string(r[1]));
            }));
            ASSERT_EQ(got.size(), n) << "window at " << first;
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], all[first + i]) << "row " << first + i;
        }
    }
}

// The count a drawn pane asks for away from the event loop: the rows of the
// moment the task was chosen, with those without a time (which come first)
// where the listing has them, whether or not rows were written since (of
// the task, with and without a time, and of another task).
TEST_F(LogPagesTest, TheCountOnAWorkerIsTheRowsOfTheMomentTheTaskWasChosen) {
    seed();
    bigLog(5, 3000);
    const auto all = listing(5);
    ASSERT_EQ(all.size(), 3001u);
    const struct {
        const char* name;
        std::vector<const char*> writtenSince;
    } cases[] = {
        {"nothing written since", {}},
        {"rows written since",
         {"insert into t_log(t_id,log_time,mesg,err_code) values(5,'2000-01-01 00:00:00','early row',0)",
          "insert into t_log(t_id,log_time,mesg,err_code) values(5,NULL,'untimed row',0)",
          "insert into t_log(t_id,log_time,mesg,err_code) values(6,'2030-01-01 00:00:00','other task',0)"}},
    };
    auto conn = std::make_shared<rb::REALSQLDatabase>();
    conn->DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
    ASSERT_TRUE(conn->Connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskLogSource src(conn, 5);
        ASSERT_TRUE(src.HasRows());
        ASSERT_FALSE(src.Counted());
        for (const char* sql : c.writtenSince) exec(sql);
        bool done = false;
        src.CountLater([&] { done = true; });
        ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
        ASSERT_TRUE(src.Counted());
        EXPECT_EQ(src.Count(), all.size());
        // The first and the last window, as the pane reads them.
        const std::size_t page = rb::TextListbox::kPageRows;
        for (const std::size_t first : {std::size_t{0}, all.size() - page}) {
            std::vector<std::pair<std::string, std::string>> got;
            ASSERT_TRUE(src.Fetch(first, page, [&](const std::vector<std::string_view>& r) {
                got.emplace_back(std::string(r[0]), std::string(r[1]));
            }));
            ASSERT_EQ(got.size(), page);
            for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(got[i], all[first + i]) << "row " << first + i;
        }
    }
}

// What the pane draws, row by row, against the listing, as the user meets it:
// the end first, then scrolling up to the top; then the window hidden and
// shown again, and the end once more.
TEST_F(LogPagesTest, ThePaneShowsTheListingScrollingUpAndAfterBeingHidden) {
    seed();
    bigLog(5, 3000);
    auto all = listing(5);
    ASSERT_EQ(all.size(), 3001u);
    auto& w = window();
    w.Show();
    rbtest::clickCell(w.task_list, 0, 0);
    ASSERT_EQ(w.Current_task_id, 5);
    auto& l = w.log_histry;
    auto shownRows = [&](const char* when) {
        SCOPED_TRACE(when);
        QAbstractItemModel* m = l.view()->model();
        ASSERT_EQ(m->rowCount(), static_cast<int>(all.size()));
        for (int r = m->rowCount() - 1; r >= 0; --r) {
            const std::pair<std::string, std::string> row{m->index(r, 0).data().toString().toStdString(),
                                                          m->index(r, 1).data().toString().toStdString()};
            ASSERT_EQ(row, all[static_cast<std::size_t>(r)]) << "row " << r;
        }
    };
    // A jump to the last rows but a few hundred, then to the end.
    int drawn = -1;
    l.ScrollPosition(0);
    rbtest::grab(w);
    l.ScrollPosition(static_cast<int>(all.size()) - 300);
    rbtest::grab(w);
    EXPECT_EQ(topShown(l, &drawn), all[all.size() - 300]);
    EXPECT_EQ(drawn, static_cast<int>(all.size()) - 300);
    l.ScrollPosition(static_cast<int>(all.size()) - 1);
    rbtest::grab(w);
    shownRows("scrolled up from the end");
    // Hidden while a run writes rows of this task and of another: shown
    // again, the pane keeps the rows it had, to the last.
    w.Hide();
    Log_Module::add_log(&w.engine().host(), "late row", 0, 5);
    exec("insert into t_log(t_id,log_time,mesg,err_code) values(6,'2000-01-01 00:00:00','other task',0)");
    w.Show();
    l.ScrollPosition(static_cast<int>(all.size()) - 1);
    rbtest::grab(w);
    const auto top = topShown(l, &drawn);
    ASSERT_GT(drawn, 2900);
    EXPECT_EQ(top, all[static_cast<std::size_t>(drawn)]);
    shownRows("hidden and shown again");
    // Chosen again while hidden, then shown: the rows as the listing has
    // them now, the late row last.
    w.Hide();
    w.select_row(0);
    all = listing(5);
    ASSERT_EQ(all.size(), 3002u);
    ASSERT_EQ(all.back().second, "late row");
    w.Show();
    l.ScrollPosition(static_cast<int>(all.size()) - 1);
    rbtest::grab(w);
    shownRows("chosen while hidden");

    // Chosen while hidden and written to before it is shown (the pane
    // counts its rows when first drawn): the rows of the moment it was
    // chosen, none empty at the end.
    w.Hide();
    w.select_row(0);
    Log_Module::add_log(&w.engine().host(), "later row", 0, 5);
    w.Show();
    l.ScrollPosition(0);
    rbtest::grab(w);
    l.ScrollPosition(static_cast<int>(all.size()) - 1);
    rbtest::grab(w);
    shownRows("written to before it was shown");
}

// Ctrl+End in the pane goes to the last row and leaves the columns where
// they were: the Time column still starts at the pane's left edge. The row
// stays chosen and highlighted when Ctrl+End is pressed again.
TEST_F(LogPagesTest, CtrlEndGoesToTheLastRowWithoutMovingTheColumns) {
    seed();
    bigLog(5, 3000);
    auto& w = window();
    w.Show();
    rbtest::clickCell(w.task_list, 0, 0);
    ASSERT_EQ(w.Current_task_id, 5);
    auto& l = w.log_histry;
    l.ScrollPosition(0);
    rbtest::grab(w);
    QTableView* v = l.view();
    const int timeStarts = v->columnViewportPosition(0);
    EXPECT_EQ(timeStarts, 0);
    // The keys come to the pane with the keyboard, its window active (which
    // the platform reports when it gets to it).
    w.widget()->activateWindow();
    v->setFocus();
    ASSERT_TRUE(rbtest::waitFor([&] { return v->hasFocus(); }));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_End, Qt::ControlModifier);
    // Twice: the second with the last row already chosen.
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::sendEvent(v, &press);
        QCoreApplication::sendEvent(v, &release);
        rbtest::grab(w);
        EXPECT_EQ(v->horizontalScrollBar()->value(), 0) << i;
        EXPECT_EQ(l.ListIndex(), l.ListCount() - 1) << i;
        const auto rows = v->selectionModel()->selectedRows();
        ASSERT_EQ(rows.size(), 1) << i;
        EXPECT_EQ(rows[0].row(), l.ListCount() - 1) << i;
    }
    EXPECT_EQ(v->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(v->columnViewportPosition(0), timeStarts);
    int drawn = -1;
    topShown(l, &drawn);
    EXPECT_GT(drawn, 2900);  // the end is shown
}


}  // namespace
