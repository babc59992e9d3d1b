// A user's road through both windows: tasks made with the editor opened by
// the task window's Add, listed and shown by the task window, one changed
// through Modify, and one run at once, ahead of a scheduled run.
#include "tests/editor/editor_fixture.h"

#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

using namespace editortest;

namespace {

const char* const kAddTime = "2026-03-04 10:20:00";
const char* const kModifyTime = "2026-03-05 11:30:00";

struct Kind {
    const char* word;                                    // the task is named after it
    std::function<void(win::Add_Modify&)> choose;         // what the user picks on the schedule page
    std::string summary;                                 // the summary's schedule cell
    std::string details;                                 // the task window's schedule row
    std::vector<std::string> rows;                       // monthday/weekday/start_hour, "-" for none
};

}  // namespace

class ThroughWindowsTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        src = dir("Mum's photos");
        write(src / "a.jpg", std::string(200000, 'a'));
        write(src / "album" / "b.txt", "bee");
        dst = dir("backup");
    }

    // Presses `button` of the task window and, once the editor it opens is
    // up, lets `drive` work it as a user would. An editor that `drive` leaves
    // open is cancelled, so the task window's handler always returns.
    void withEditor(rb::BevelButton& button, const std::function<void(win::Add_Modify&)>& drive) {
        auto state = std::make_shared<int>(0);  // 0 waiting, 1 driven, 2 given up
        auto poll = std::make_shared<std::function<void()>>();
        int tries = 0;
        *poll = [this, state, poll, &drive, &tries] {
            if (*state != 0) return;
            auto* e = Add_Modify_if_open();
            if (e && !e->IsClosed() && e->Visible()) {
                *state = 1;
                drive(*e);
                if (isOpen()) e->Cancel_BTN.Push();
                return;
            }
            if (++tries > 500) {
                *state = 2;
                return;
            }
            QTimer::singleShot(10, *poll);
        };
        QTimer::singleShot(0, *poll);
        button.Push();
        EXPECT_EQ(*state, 1) << "the editor did not come up";
        *state = 2;
        *poll = nullptr;  // it held itself
        EXPECT_FALSE(isOpen());
    }

    // Types the three texts, goes to the schedule page, lets `schedule`
    // choose, and goes on to the summary.
    static void fillToSummary(win::Add_Modify& e, const std::string& name, const std::string& source,
                              const std::string& destination, const std::function<void(win::Add_Modify&)>& schedule) {
        e.task_name_field.Text(name);
        e.src_field.Text(source);
        e.dst_field.Text(destination);
        e.Next_BTN.Push();
        ASSERT_EQ(e.current_page, 1);
        schedule(e);
        for (int page = 2; page <= 4; ++page) {
            e.Next_BTN.Push();
            ASSERT_EQ(e.current_page, page);
        }
    }

    int rowOf(win::main_backup& w, const std::string& name) {
        for (int r = 0; r < w.task_list.ListCount(); ++r)
            if (w.task_list.Cell(r, 0) == name) return r;
        return -1;
    }
    std::vector<std::string> names(win::main_backup& w) {
        std::vector<std::string> v;
        for (int r = 0; r < w.task_list.ListCount(); ++r) v.push_back(w.task_list.Cell(r, 0));
        return v;
    }
    std::string taskColumn(int id, const std::string& column) {
        return scalar("select " + column + " from task where t_id=?", {id});
    }

    fs::path src, dst;
};

TEST_F(ThroughWindowsTest, TasksMadeListedModifiedAndRunThroughTheWindows) {
    auto& w = window();
    w.Show();
    ASSERT_EQ(w.task_list.ListCount(), 0);
    rb::Date::SetNowForTesting(rb::Date::FromSQL(kAddTime)->unixTime());

    const Kind kinds[] = {
        {"daily",
         [](win::Add_Modify& e) {
             e.RBut_Daily.Push();
             e.CBox_start_hour.ListIndex(15);
         },
         "Daily  /   PM 3:00", "Daily   /   PM 3:00",
         {"-/0/15", "-/1/15", "-/2/15", "-/3/15", "-/4/15", "-/5/15", "-/6/15"}},
        {"weekly",
         [](win::Add_Modify& e) {
             e.RBut_Weekly.Push();
             e.CBox_Weekly.ListIndex(3);
             e.CBox_start_hour.ListIndex(9);
         },
         "Weekly  /   Wednsday  /   AM 9:00", "Weekly   /   Wednsday   /   AM 9:00", {"-/3/9"}},
        {"monthly",
         [](win::Add_Modify& e) {
             e.RBut_Monthly.Push();
             e.CBox_monthday.ListIndex(30);
             e.CBox_start_hour.ListIndex(0);
         },
         "Monthly  /   31  /   AM 0:00", "Monthly   /   31   /   AM 0:00", {"30/-/0"}},
        {"none", [](win::Add_Modify&) {}, "None", "None", {}},
    };

    // Add, once for each schedule kind: ids 4 to 7, the texts trimmed with
    // their quotes, the schedule rows of the kind, and the new task in the
    // task window's list with its details.
    int id = 4;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.word);
        const std::string name = std::string("Mum's ") + k.word;
        withEditor(w.Add_BTN, [&](win::Add_Modify& e) {
            EXPECT_EQ(e.Title(), "Add");
            fillToSummary(e, "  " + name + "  ", "  " + src.string() + " ", dst.string(), k.choose);
            ASSERT_EQ(e.current_page, 4);
            EXPECT_EQ(e.info_list.Cell(0, 1), "  " + name + "  ");
            EXPECT_EQ(e.info_list.Cell(3, 1), k.summary);
            e.Done_BTN.Push();
        });
        EXPECT_EQ(taskColumn(id, "t_name"), name);
        EXPECT_EQ(taskColumn(id, "t_src"), src.string());
        EXPECT_EQ(taskColumn(id, "t_dst"), dst.string());
        EXPECT_EQ(taskColumn(id, "create_time"), kAddTime);
        EXPECT_EQ(taskColumn(id, "Last_state"), "New");
        EXPECT_EQ(scheduleRows(id), k.rows);

        const int row = rowOf(w, name);
        ASSERT_GE(row, 0);
        EXPECT_EQ(w.task_list.Cell(row, 5), std::to_string(id));
        EXPECT_EQ(w.task_list.Cell(row, 3), k.rows.empty() ? "     Manual" : "     Auto");
        bool swallow = false;
        w.task_list.userClicked(row, 0, 5, 5, swallow);
        ASSERT_EQ(w.Current_task_id, id);
        ASSERT_EQ(w.info_list.ListCount(), 10);
        EXPECT_EQ(w.info_list.Cell(0, 1), name);
        EXPECT_EQ(w.info_list.Cell(1, 1), src.string());
        EXPECT_EQ(w.info_list.Cell(2, 1), dst.string());
        EXPECT_EQ(w.info_list.Cell(3, 1), k.details);
        EXPECT_EQ(w.info_list.Cell(5, 1), "Incremental");
        EXPECT_EQ(w.info_list.Cell(6, 1), kAddTime);
        ++id;
    }
    EXPECT_EQ(names(w), (std::vector<std::string>{"Mum's daily", "Mum's monthly", "Mum's none", "Mum's weekly"}));
    EXPECT_EQ(scalar("select count(*) from task"), "4");

    // Modify the weekly task after the scheduler has queued it and it ran:
    // its id, creation time, last backup time and queue stamp stay.
    exec("update task set Last_backup_time='2026-03-04 09:00:07', Last_queue_time='2026-03-05 09:00:02' where t_id=5");
    rb::Date::SetNowForTesting(rb::Date::FromSQL(kModifyTime)->unixTime());
    bool swallow = false;
    w.task_list.userClicked(rowOf(w, "Mum's weekly"), 0, 5, 5, swallow);
    ASSERT_EQ(w.Current_task_id, 5);
    withEditor(w.Edit_BTN, [&](win::Add_Modify& e) {
        EXPECT_EQ(e.Title(), "Modify");
        EXPECT_EQ(e.task_name_field.Text(), "Mum's weekly");
        EXPECT_TRUE(e.RBut_Weekly.Value());
        EXPECT_EQ(e.CBox_Weekly.ListIndex(), 3);
        EXPECT_EQ(e.CBox_start_hour.ListIndex(), 9);
        e.task_name_field.Text(" Mum's weekly, on Fridays ");
        e.Next_BTN.Push();
        e.CBox_Weekly.ListIndex(5);
        for (int page = 2; page <= 4; ++page) e.Next_BTN.Push();
        ASSERT_EQ(e.current_page, 4);
        e.Done_BTN.Push();
    });
    EXPECT_EQ(scalar("select count(*) from task"), "4");
    EXPECT_EQ(taskColumn(5, "t_name"), "Mum's weekly, on Fridays");
    EXPECT_EQ(taskColumn(5, "create_time"), kAddTime);
    EXPECT_EQ(taskColumn(5, "modify_time"), kModifyTime);
    EXPECT_EQ(taskColumn(5, "Last_state"), "Modified");
    EXPECT_EQ(taskColumn(5, "Last_backup_time"), "2026-03-04 09:00:07");
    EXPECT_EQ(taskColumn(5, "Last_queue_time"), "2026-03-05 09:00:02");
    EXPECT_EQ(scheduleRows(5), std::vector<std::string>{"-/5/9"});
    EXPECT_NE(rowOf(w, "Mum's weekly, on Fridays"), -1);
    EXPECT_EQ(rowOf(w, "Mum's weekly"), -1);

    // "Run immediately" while a scheduled run of the daily task waits: the
    // new task's priority row goes first and its copy arrives whole.
    rb::Date::SetNowForTesting(std::nullopt);
    const fs::path now = dir("now");
    exec("insert into task_queue(t_id,queue_time,mode) values(4,'2026-03-05 15:00:00','RUN')");
    withEditor(w.Add_BTN, [&](win::Add_Modify& e) {
        fillToSummary(e, "Mum's now", src.string(), now.string(), [](win::Add_Modify&) {});
        ASSERT_EQ(e.current_page, 4);
        e.Page5_run.Push();
        ASSERT_TRUE(e.Page5_run.Value());
        e.Done_BTN.Push();
    });
    EXPECT_EQ(taskColumn(8, "t_name"), "Mum's now");
    EXPECT_EQ(w.MainTab.Value(), 1);  // the run log is shown
    ASSERT_TRUE(rbtest::waitFor(
        [&] { return w.Exec_thread.State() == rb::Thread::NotRunning && scalar("select count(*) from task_queue") == "0"; },
        20000));
    EXPECT_EQ(read(now / "Mum's photos" / "a.jpg"), std::string(200000, 'a'));
    EXPECT_EQ(read(now / "Mum's photos" / "album" / "b.txt"), "bee");
    EXPECT_EQ(read(dst / "Mum's photos" / "a.jpg"), std::string(200000, 'a'));
    const auto all = messages();
    auto at = [&](const std::string& m) { return std::find(all.begin(), all.end(), m) - all.begin(); };
    ASSERT_LT(at("Task: Mum's now starting"), static_cast<long>(all.size()));
    EXPECT_LT(at("Task: Mum's now starting"), at("Task: Mum's daily starting"));
    EXPECT_EQ(logRows("where t_id=8 and mesg like 'Task: Mum''s now priority queued at %'").size(), 1u);
    EXPECT_TRUE(dialogs.shown().empty()) << dialogs.messages().front();

    // Back on the Tasks tab the list holds the five tasks in name order.
    w.MainTab.Value(0);
    EXPECT_EQ(names(w), (std::vector<std::string>{"Mum's daily", "Mum's monthly", "Mum's none", "Mum's now",
                                                  "Mum's weekly, on Fridays"}));
}

// Add opens the editor modally within the task window: over it, not at the
// screen's corner, and Modify the same.
TEST_F(ThroughWindowsTest, TheEditorOpensModallyOverTheTaskWindow) {
    win::main_backup& w = window();
    w.Left(40);
    w.Top(60);
    w.Show();
    bool checked = false;
    withEditor(w.Add_BTN, [&](win::Add_Modify& e) {
        EXPECT_TRUE(e.widget()->isModal());
        const QRect outer = w.widget()->geometry(), inner = e.widget()->geometry();
        EXPECT_EQ(inner.x(), outer.x() + (outer.width() - inner.width()) / 2);
        EXPECT_EQ(inner.y(), outer.y() + (outer.height() - inner.height()) / 2);
        EXPECT_TRUE(w.widget()->frameGeometry().contains(e.widget()->frameGeometry()));
        checked = true;
    });
    EXPECT_TRUE(checked);
}
