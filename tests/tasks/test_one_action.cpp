// One action at a time in the task window: clicks made while a task is
// being shown (its handler yields) wait until it is done, then act in order
// on what the window shows by then.
#include "rbframework/eventgate.h"
#include "tests/tasks/tasks_fixture.h"
#include "tests/support/windows/user_click.h"

#include <QTableView>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QWindow>

#include <sqlite3.h>

using namespace taskstest;

using rbtest::userClickAt;

namespace {


class OneActionTest : public TaskWindowTest {
protected:
    void manyLogRows(int t_id, int n) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((appDir / "malvor_backup.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,0)", -1, &st, nullptr);
        for (int i = 0; i < n; ++i) {
            char when[32];
            std::snprintf(when, sizeof when, "2024-03-%02d %02d:%02d:%02d", 1 + i / 86400 % 28, i / 3600 % 24,
                          i / 60 % 60, i % 60);
            const std::string mesg = "Copy file /src/photos/" + std::to_string(i) + ".jpg";
            sqlite3_bind_int(st, 1, t_id);
            sqlite3_bind_text(st, 2, when, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, mesg.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

TEST_F(OneActionTest, ClicksOnAnotherTaskAndDeleteDuringALongListingDeleteTheTaskTheQuestionNames) {
    seed();
    manyLogRows(5, 100000);  // Accounts, the first row by name
    auto& w = window();
    w.Show();
    rbtest::pump(50);
    ASSERT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Accounts", "Music", "Photos", "Zeta's notes"}));
    w.select_row(2);  // Photos shown
    // Some time on: the next choice's yield point is due, so the handler
    // lets the others run once while it shows the task.
    rbtest::pump(20);

    int depthAtQuestion = -1;
    dialogs.hook = [&](const rb::DialogRecord&, rb::DialogAnswer& a) {
        depthAtQuestion = rb::EventLoopWaitDepth();
        a.button = "OK";
        return true;
    };
    bool heldAtClicks = false;
    // While Accounts is being shown the user clicks Music, then Delete.
    QTimer::singleShot(0, [&] {
        heldAtClicks = rb::InputHeld();
        userClickAt(w.task_list.view()->viewport(), w.task_list.cellRect(1, 0).center());
        userClickAt(w.Del_BTN.widget(), w.Del_BTN.widget()->rect().center());
    });
    rbtest::clickCell(w.task_list, 0, 0);
    EXPECT_TRUE(heldAtClicks);
    ASSERT_TRUE(rbtest::waitFor([&] { return !dialogs.shown().empty() && rb::HeldInputCount() == 0; }, 10000));
    rbtest::pump(50);
    ASSERT_TRUE(enginetest::deletionsEnded());

    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "Are you sure to delete task: Music ?");
    EXPECT_EQ(depthAtQuestion, 0) << "Delete ran inside another handler";
    EXPECT_EQ(count("select count(*) from task where t_id=6"), 0);
    EXPECT_EQ(count("select count(*) from schedule where t_id=6"), 0);
    EXPECT_EQ(count("select count(*) from task where t_id=5"), 1);
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 100001);
    // The list is the database's, and the pane shows no task.
    EXPECT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Accounts", "Photos", "Zeta's notes"}));
    EXPECT_EQ(w.Current_task_id, -1);
    EXPECT_EQ(w.log_histry.ListCount(), 0);
}

TEST_F(OneActionTest, ALongLogIsListedWholeInOrder) {
    seed();
    manyLogRows(5, 100000);
    auto& w = window();
    w.select_row(0);
    ASSERT_EQ(w.Current_task_id, 5);
    // The seeded row, then the many, oldest first.
    ASSERT_EQ(w.log_histry.ListCount(), 100001);
    EXPECT_EQ(w.log_histry.Cell(0, 1), "accounts ran");
    EXPECT_EQ(w.log_histry.Cell(1, 0), "2024-03-01 00:00:00");
    EXPECT_EQ(w.log_histry.Cell(1, 1), "Copy file /src/photos/0.jpg");
    EXPECT_EQ(w.log_histry.Cell(100000, 1), "Copy file /src/photos/99999.jpg");
    EXPECT_TRUE(w.clear_btn.Enabled());
}

} // namespace
