// A large task log in the task window: the pane is drawn before its rows are
// counted, and Clear Log deletes them whole or not at all while the windows,
// and a run writing rows, go on.
#include "windows/editor/add_modify.h"
#include "windows/quick/quick_run.h"
#include "tests/support/task_store_access.h"
#include "engine/log_module.h"
#include "tests/tasks/tasks_fixture.h"
#include "tests/support/faultvfs.h"
#include "tests/support/textfit.h"
#include "tests/support/windows/user_click.h"

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QWindow>

#include "rbframework/eventgate.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <cstring>

#include <sqlite3.h>

using namespace taskstest;
using rbtest::FaultVfs;

using rbtest::userClickAt;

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
    bool nothingPending() { return sqlite3_get_autocommit(rbtest::storeDb(App().tasks())->handle()) != 0; }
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
        ASSERT_TRUE(enginetest::deletionsEnded());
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
    ASSERT_TRUE(enginetest::deletionsEnded());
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
    ASSERT_TRUE(enginetest::deletionsEnded());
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


// Counts the key presses that reach a widget (past the input gate).
struct KeyCounter : QObject {
    int keys = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) ++keys;
        return false;
    }
};

// Delete (true) or Clear Log (false) of Accounts, its 60,000 rows held on
// their worker: the test's seam holds a read of the deletion's statement
// until it lets it go, so the user acts while the rows are being deleted.
class DeletionUnderWayTest : public LargeLogTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kRows = 60000;
    void press(win::main_backup& w) {
        dialogs.answer("OK");
        if (GetParam())
            w.Del_BTN.Push();
        else
            w.clear_btn.Push();
    }
    // Holds the deletion's worker inside its statement (the pane's count
    // on its own worker is over by then).
    void holdTheDeletion() { FaultVfs::holdNth(FaultVfs::Read, 20); }
    // Runs `during` on the event loop once the deletion stands held, then
    // lets it go. Returns whether it was ever held.
    bool whileHeld(std::function<void()> during) {
        auto done = std::make_shared<bool>(false);
        auto poll = std::make_shared<QTimer>();
        // The fixture owns the timer; its slot holds it by pointer only, so
        // that the timer and the slot go together at the case's end.
        QTimer* timer = poll.get();
        QObject::connect(timer, &QTimer::timeout, [timer, done, during] {
            if (*done || !FaultVfs::holding()) return;
            *done = true;
            timer->stop();
            during();
            FaultVfs::release();
        });
        poll->start(1);
        polls_.push_back(poll);
        return rbtest::waitFor([done] { return *done; });
    }
    std::vector<std::shared_ptr<QTimer>> polls_;
    // A run of Music in progress, as the running-task panel shows it, and a
    // queued run of Zeta's notes waiting.
    void runOfMusicWithAQueuedRun(win::main_backup& w) {
        exec("insert into task_queue(t_id,queue_time,mode) values(7,'2024-01-01 00:00:00','RUN')");
        w.Exec_thread.RunHandler = [] {
            for (;;) rb::Thread::Current()->Sleep(10);
        };
        w.State_task_name.Text("Task: Music");
        w.hidden_tid.Text("6");
        w.State_group.Visible(true);
        w.Exec_thread.Run();
        ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::Sleeping; }));
    }
    // The editor on a new task, Night copy, at its summary page.
    void newTaskAtItsSummary(win::Add_Modify& e) {
        e.task_name_field.Text("Night copy");
        e.src_field.Text("/src/night");
        e.dst_field.Text("/dst/night");
        for (int page = 1; page <= 4; ++page) e.Next_BTN.Push();
        ASSERT_EQ(e.current_page, 4);
    }
};

// A click on another task and a key, made while the rows go, are taken at
// once: the handler returned as soon as it had asked, and the deletion
// ends in a notification that keeps the task the user chose meanwhile.
TEST_P(DeletionUnderWayTest, AClickAndAKeyMeanwhileAreTakenAtOnce) {
    auto& w = shownWithLog(kRows);
    rbtest::FaultVfsScope scope;
    holdTheDeletion();
    KeyCounter keys;
    w.task_list.view()->installEventFilter(&keys);
    bool inputHeld = true, stillHeld = false;
    int shownMeanwhile = -1, keysMeanwhile = -1, heldEvents = -1;
    press(w);
    ASSERT_TRUE(whileHeld([&] {
        inputHeld = rb::InputHeld();
        userClickAt(w.task_list.view()->viewport(), w.task_list.cellRect(1, 0).center());  // Music
        QKeyEvent key(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
        QCoreApplication::sendEvent(w.task_list.view(), &key);
        heldEvents = rb::HeldInputCount();
        shownMeanwhile = w.Current_task_id;
        keysMeanwhile = keys.keys;
        stillHeld = FaultVfs::holding();
    }));
    ASSERT_TRUE(enginetest::deletionsEnded());
    w.task_list.view()->removeEventFilter(&keys);

    EXPECT_FALSE(inputHeld) << "the user's input was held while the rows were deleted";
    EXPECT_EQ(heldEvents, 0);
    EXPECT_EQ(shownMeanwhile, 6) << "the click on Music waited for the deletion";
    EXPECT_EQ(keysMeanwhile, 1);
    EXPECT_TRUE(stillHeld);
    // The deletion's rows are gone, and the task chosen meanwhile stays shown.
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id=4"), 2);
    EXPECT_EQ(w.Current_task_id, 6);
    EXPECT_EQ(infoValue(w, 0), "Music");
    EXPECT_TRUE(w.Del_BTN.Enabled());
    EXPECT_EQ(count("select count(*) from task where t_id=5"), GetParam() ? 0 : 1);
    EXPECT_EQ(column(w.task_list, 0), GetParam() ? (std::vector<std::string>{"Music", "Photos", "Zeta's notes"})
                                                 : (std::vector<std::string>{"Accounts", "Music", "Photos", "Zeta's notes"}));
    EXPECT_EQ(w.task_list.Cell(w.Current_selection, 0), "Music");
    EXPECT_EQ(dialogs.shown().size(), 1u);
    EXPECT_TRUE(nothingPending());
}

// The close box asks its question while the rows go, and Exit then ends the
// program in order: the deletion is given up and rolled back (nothing is
// written after "App.close"), no message comes after it, and every row stays.
TEST_P(DeletionUnderWayTest, TheCloseBoxAsksAtOnceAndExitWritesNothingAfterTheClose) {
    auto& w = shownWithLog(kRows);
    app->CurrentWindow = &w;
    rbtest::FaultVfsScope scope;
    holdTheDeletion();
    bool askedWhileHeld = false;
    std::vector<std::string> afterClose;
    dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer& a) {
        if (app->HasQuit()) afterClose.push_back(r.message);
        if (r.message == "If you want to quit Pellora then click [Exit]") {
            askedWhileHeld = FaultVfs::holding();
            a.button = "Exit";
            return true;
        }
        return false;
    };
    press(w);
    ASSERT_TRUE(whileHeld([&] { w.widget()->close(); }));
    EXPECT_TRUE(askedWhileHeld) << "the close box was answered only after the deletion";
    EXPECT_TRUE(app->HasQuit());
    // The worker, let go, stops and rolls back.
    ASSERT_TRUE(rbtest::waitFor([] { return !rb::WriteOnWorkerUnderWay(); }));
    rbtest::pump(50);
    EXPECT_TRUE(afterClose.empty()) << afterClose.front();
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), kRows + 1);
    EXPECT_EQ(count("select count(*) from task where t_id=5"), 1);
    std::ifstream log(appDir / "log.txt");
    std::string line, last;
    while (std::getline(log, line)) last = line;
    EXPECT_TRUE(last.size() > 10 && last.substr(last.size() - 10) == " App.close") << last;
}

// Stop of a run and the editor's Done on a new task, pressed while the rows
// go: each handler returns while the deletion is still held (nothing waits
// for its lock, the user's input is not held) and nothing of theirs is
// written yet; a second Done meanwhile asks nothing more. Once the deletion
// has ended their writes land in the order asked (the task saved, then
// Stop's row and its queue rows removed), and the windows show what they
// show after a Done and a Stop.
TEST_P(DeletionUnderWayTest, StopAndSaveMeanwhileReturnAtOnceAndWriteAfterTheDeletion) {
    auto& w = shownWithLog(kRows);
    ASSERT_NO_FATAL_FAILURE(runOfMusicWithAQueuedRun(w));
    win::Add_Modify& e = Add_Modify();
    ASSERT_NO_FATAL_FAILURE(newTaskAtItsSummary(e));
    const QImage editorPic = rbtest::grab(e, "add_modify_save_during_deletion");
    EXPECT_TRUE(rbtest::captionsInside(e, editorPic));

    // The order the store's connection writes in.
    std::vector<std::string> writes;
    sqlite3_trace_v2(
        rbtest::storeDb(App().tasks())->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            if (sql && (std::strncmp(sql, "insert into task(", 17) == 0 || std::strstr(sql, "from task_queue")))
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql);
            return 0;
        },
        &writes);

    rbtest::FaultVfsScope scope;
    holdTheDeletion();
    struct Meanwhile {
        bool saveReturned = false, stopReturned = false, inputHeld = true, panel = true;
        int run = -1, tasks = -1, stopRows = -1, queued = -1, asked = -1;
        std::size_t written = 99;
    } m;
    press(w);
    const std::size_t questions = dialogs.shown().size();
    ASSERT_TRUE(whileHeld([&] {
        e.Done_BTN.Push();
        m.saveReturned = FaultVfs::holding();
        w.Stop_now_BTN.Push();
        m.stopReturned = FaultVfs::holding();
        e.Done_BTN.Push();
        m.inputHeld = rb::InputHeld();
        m.run = w.Exec_thread.State();
        m.panel = w.State_group.Visible();
        m.tasks = count("select count(*) from task where t_name='Night copy'");
        m.stopRows = count("select count(*) from t_log where err_code=-1");
        m.queued = count("select count(*) from task_queue where mode='RUN'");
        m.written = writes.size();
        m.asked = static_cast<int>(dialogs.shown().size() - questions);
        const QImage pic = rbtest::grab(w, "main_backup_stop_during_deletion");
        EXPECT_TRUE(rbtest::captionsInside(w, pic));
    }));
    ASSERT_TRUE(enginetest::deletionsEnded());
    sqlite3_trace_v2(rbtest::storeDb(App().tasks())->handle(), 0, nullptr, nullptr);

    EXPECT_TRUE(m.saveReturned) << "Done waited in its handler for the deletion";
    EXPECT_TRUE(m.stopReturned) << "Stop waited in its handler for the deletion";
    EXPECT_FALSE(m.inputHeld);
    // The run ends and its panel goes at once; the writes wait.
    EXPECT_EQ(m.run, rb::Thread::NotRunning);
    EXPECT_FALSE(m.panel);
    EXPECT_EQ(m.tasks, 0);
    EXPECT_EQ(m.stopRows, 0);
    EXPECT_EQ(m.queued, 1);
    EXPECT_EQ(m.written, 0u);
    EXPECT_EQ(m.asked, 0);

    // After the deletion, in the order asked.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].rfind("insert into task(", 0), 0u) << writes[0];
    EXPECT_EQ(writes[1], "delete from task_queue where mode='RUN'");
    EXPECT_EQ(count("select count(*) from task where t_name='Night copy'"), 1);
    EXPECT_EQ(scalar("select t_src || ' ' || t_dst from task where t_name='Night copy'"), "/src/night /dst/night");
    const auto stopped = messages("where err_code=-1");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].rfind("Task: Music terminated by use at ", 0), 0u) << stopped[0];
    EXPECT_EQ(count("select count(*) from t_log where err_code=-1 and t_id=6"), 1);
    EXPECT_EQ(count("select count(*) from task_queue"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 0);
    // The editor closed as after any Done, and Stop's line is in the run log list.
    EXPECT_TRUE(Add_Modify_if_open() == nullptr || Add_Modify_if_open()->IsClosed());
    ASSERT_GT(w.Log_list.ListCount(), 0);
    EXPECT_NE(w.Log_list.List(w.Log_list.ListCount() - 1).find("[6] Task: Music terminated by use at "),
              std::string::npos);
    EXPECT_EQ(dialogs.shown().size(), questions);
    EXPECT_TRUE(nothingPending());
    const QImage after = rbtest::grab(w, "main_backup_after_stop_and_save");
    EXPECT_TRUE(rbtest::captionsInside(w, after));
}

// Every kind of write the user asks while the rows go, and then the close
// box's Exit before the deletion has ended: the editor shows at once that it
// is saving (and its Cancel says so), nothing is written meanwhile, and the
// close gives the deletion up, waits for its rollback (let go only a moment
// after the close began), and makes every write in the order asked before
// "App.close": the task saved, Stop's row with the queue's old rows gone, the
// schedule cleared, the task window's Run and the quick backup's Run queued
// after Stop, the language stored.
TEST_P(DeletionUnderWayTest, EveryWriteAskedMeanwhileIsMadeAtTheCloseInTheOrderAsked) {
    auto& w = shownWithLog(kRows);
    app->CurrentWindow = &w;
    exec("insert into Language(lan_id) values(0)");
    ASSERT_NO_FATAL_FAILURE(runOfMusicWithAQueuedRun(w));
    win::Add_Modify& e = Add_Modify();
    ASSERT_NO_FATAL_FAILURE(newTaskAtItsSummary(e));

    rbtest::FaultVfsScope scope;
    holdTheDeletion();
    std::vector<std::string> afterClose;
    dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer& a) {
        if (app->HasQuit()) afterClose.push_back(r.message);
        if (r.message == "If you want to quit Pellora then click [Exit]") {
            a.button = "Exit";
            return true;
        }
        return false;
    };
    press(w);
    ASSERT_TRUE(rbtest::waitFor([] { return FaultVfs::holding(); }));

    // Done: the editor says at once that it is saving and takes no more edits.
    e.Done_BTN.Push();
    EXPECT_FALSE(e.IsClosed());
    EXPECT_FALSE(e.Done_BTN.Enabled());
    EXPECT_FALSE(e.Back_BTN.Enabled());
    // The line stands whole in its own label under the summary, which
    // keeps every row of the task.
    const int summaryRows = e.info_list.ListCount();
    ASSERT_GT(summaryRows, 0);
    EXPECT_NE(e.info_list.List(summaryRows - 1), win::Add_Modify::kBeingSaved);
    ASSERT_TRUE(e.saving_text.effectivelyVisible());
    EXPECT_EQ(e.saving_text.Text(), win::Add_Modify::kBeingSaved);
    EXPECT_LE(e.info_list.Top() + e.info_list.Height(), e.saving_text.Top());
    const QImage saving = rbtest::grab(e, "add_modify_saving_during_deletion");
    EXPECT_TRUE(rbtest::captionInside(e.saving_text, saving));
    EXPECT_TRUE(rbtest::headingsInside(e.info_list, true));
    EXPECT_TRUE(rbtest::captionsInside(e, saving));
    // Cancel after Done, and the close box, say the task is being saved;
    // the editor stays.
    e.Cancel_BTN.Push();
    EXPECT_EQ(dialogs.messages().back(), win::Add_Modify::kBeingSaved);
    const std::size_t shown = dialogs.shown().size();
    EXPECT_FALSE(e.TryClose(false));
    ASSERT_EQ(dialogs.shown().size(), shown + 1);
    EXPECT_EQ(dialogs.messages().back(), win::Add_Modify::kBeingSaved);
    EXPECT_FALSE(e.IsClosed());
    // Stop, the schedule of Music cleared, Run of Zeta's notes, a quick
    // backup's Run, the language: in this order.
    w.Stop_now_BTN.Push();
    App().tasks().ClearSchedule(6);
    rbtest::clickCell(w.task_list, 3, 0);
    ASSERT_EQ(w.Current_task_id, 7);
    w.Run_BTN.Push();
    int slotCounter = 0;
    backup::quick::QueueSingleRun(slotCounter, "2024-02-02 03:03:03", "/src/quick", "/dst/quick",
                                  [](backup::quick::Queued) {});
    App().tasks().ChooseLanguage(1);
    EXPECT_TRUE(FaultVfs::holding());
    EXPECT_TRUE(App().tasks().WritesWaiting());
    EXPECT_EQ(count("select count(*) from task where t_name='Night copy'"), 0);
    EXPECT_EQ(count("select count(*) from t_log where err_code=-1"), 0);
    EXPECT_EQ(count("select count(*) from schedule where t_id=6"), 7);
    EXPECT_EQ(count("select count(*) from task_queue"), 1);

    // The close, while the deletion is still held: let go from another
    // thread a moment later, while the close waits for it.
    std::thread letGo([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        FaultVfs::release();
    });
    w.widget()->close();
    letGo.join();
    dialogs.hook = nullptr;
    ASSERT_TRUE(app->HasQuit());
    ASSERT_TRUE(rbtest::waitFor([] { return !rb::WriteOnWorkerUnderWay(); }));
    rbtest::pump(50);
    EXPECT_TRUE(afterClose.empty()) << afterClose.front();

    // The deletion was given up: every row of Accounts stays.
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), kRows + 1);
    EXPECT_EQ(count("select count(*) from task where t_id=5"), 1);
    // Every write, in the order asked.
    EXPECT_EQ(scalar("select t_src || ' ' || t_dst from task where t_name='Night copy'"), "/src/night /dst/night");
    EXPECT_EQ(count("select count(*) from t_log where err_code=-1 and t_id=6 and mesg like 'Task: Music terminated by use at %'"), 1);
    EXPECT_EQ(count("select count(*) from schedule where t_id=6"), 0);
    EXPECT_EQ(scalar("select group_concat(t_id) from (select t_id from task_queue order by rowid)"), "7,1");
    EXPECT_EQ(scalar("select t_src || ' ' || t_dst from task where t_id=1"), "/src/quick /dst/quick");
    EXPECT_EQ(scalar("select lan_id from Language"), "1");
    EXPECT_TRUE(nothingPending());
    std::ifstream log(appDir / "log.txt");
    std::string line, last;
    while (std::getline(log, line)) last = line;
    EXPECT_TRUE(last.size() > 10 && last.substr(last.size() - 10) == " App.close") << last;
}

INSTANTIATE_TEST_SUITE_P(Commands, DeletionUnderWayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Delete") : std::string("ClearLog"); });

// What the user may ask of the task while its rows go: a Run waits for the
// deletion outside any handler (its queue row comes once the lock is free),
// another Clear Log runs after the first, and a task being deleted takes no
// command until it is gone.
TEST_F(LargeLogTest, CommandsAskedWhileTheRowsGoComeAfterThem) {
    auto& w = shownWithLog(20000);
    rbtest::FaultVfsScope scope;
    FaultVfs::holdNth(FaultVfs::Read, 20);
    dialogs.answer("OK");
    w.clear_btn.Push();
    ASSERT_TRUE(rbtest::waitFor([] { return FaultVfs::holding(); }));
    // Run: nothing waits in its handler, nothing is queued yet.
    w.Run_BTN.Push();
    EXPECT_FALSE(rb::InputHeld());
    EXPECT_EQ(count("select count(*) from task_queue where t_id=5"), 0);
    // Clear Log again: asked, and queued behind the first.
    w.clear_btn.Enabled(true);
    w.clear_btn.Push();
    EXPECT_EQ(dialogs.shown().size(), 2u);
    FaultVfs::release();
    ASSERT_TRUE(enginetest::deletionsEnded());
    EXPECT_EQ(count("select count(*) from t_log where t_id=5 and mesg like 'Copy file%'"), 0);
    // In the order asked: the Run's queue row and its "priority queued" row
    // came after the first Clear Log and before the second, which took the
    // row with the others.
    EXPECT_EQ(count("select count(*) from t_log where t_id=5 and mesg like '%priority queued%'"), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }));

    // Delete, held: the task takes no command until it is gone, chosen again
    // or not.
    bigLog(5, 20000);
    w.MainTab.Value(0);  // the run showed its log tab
    // Another task first, so that this one's log is listed anew, these
    // rows with it, whatever the run's end listed before they came.
    rbtest::clickCell(w.task_list, 1, 0);
    rbtest::clickCell(w.task_list, 0, 0);
    ASSERT_EQ(w.Current_task_id, 5);
    rbtest::grab(w);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.log_histry.view()->model()->rowCount() > 20000; }));
    FaultVfs::holdNth(FaultVfs::Read, 20);
    w.Del_BTN.Push();
    ASSERT_TRUE(rbtest::waitFor([] { return FaultVfs::holding(); }));
    for (auto* b : {&w.Del_BTN, &w.Edit_BTN, &w.Run_BTN, &w.clear_btn}) EXPECT_FALSE(b->Enabled()) << b->Name();
    rbtest::clickCell(w.task_list, 1, 0);
    EXPECT_TRUE(w.Del_BTN.Enabled());
    rbtest::clickCell(w.task_list, 0, 0);
    for (auto* b : {&w.Del_BTN, &w.Edit_BTN, &w.Run_BTN, &w.clear_btn}) EXPECT_FALSE(b->Enabled()) << b->Name();
    const auto asked = dialogs.shown().size();
    w.Del_BTN.Enabled(true);
    w.Del_BTN.Push();
    EXPECT_EQ(dialogs.shown().size(), asked) << "a second Delete of a task being deleted asked again";
    FaultVfs::release();
    ASSERT_TRUE(enginetest::deletionsEnded());
    EXPECT_EQ(count("select count(*) from task where t_id=5"), 0);
    EXPECT_EQ(count("select count(*) from t_log where t_id=5"), 0);
    EXPECT_EQ(column(w.task_list, 0), (std::vector<std::string>{"Music", "Photos", "Zeta's notes"}));
    EXPECT_EQ(w.Current_task_id, -1);
    EXPECT_TRUE(nothingPending());
}

}  // namespace
