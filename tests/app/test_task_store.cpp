// The task store owns the tasks: a save stores the task with its schedule in
// one transaction and announces it, a failure stores and announces nothing
// and leaves nothing pending, a deletion announces itself, and the editor
// opened by the task window's Modify is turned to the task its request
// carries.
#include "app/app_quorin.h"
#include "tests/support/task_store_access.h"
#include "model/task_store.h"
#include "windows/editor/add_modify.h"
#include "engine/schema.h"
#include "windows/home/wizard.h"
#include "windows/tasks/main_backup.h"
#include "model/engine_reports.h"
#include "rbframework/database.h"
#include "rbframework/folderitem.h"
#include "rbframework/thread.h"
#include "tests/support/windows/program_test.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class Heard : public TaskObserver {
public:
    std::vector<std::string> heard;
    void TaskSaved(int32_t id) override { heard.push_back("saved " + std::to_string(id)); }
    void TaskDeleted(int32_t id) override { heard.push_back("deleted " + std::to_string(id)); }
    void LanguageChosen(int index) override { heard.push_back("language " + std::to_string(index)); }
};

class TaskStoreTest : public rbtest::ProgramTest {
protected:
    void SetUp() override {
        rbtest::ProgramTest::SetUp();
        ASSERT_TRUE(store().OpenOrCreate(kTaskDatabaseName));
        store().Join(heard);
    }
    void TearDown() override {
        store().Leave(heard);
        rbtest::ProgramTest::TearDown();
    }
    TaskStore& store() { return app->tasks(); }
    std::string scalar(const std::string& sql) {
        auto rs = rbtest::storeDb(store())->SQLSelect(sql);
        return rs && !rs->EOF() ? rs->IdxField(1).StringValue() : std::string("<none>");
    }
    bool nothingPending() { return sqlite3_get_autocommit(rbtest::storeDb(store())->handle()) != 0; }
    static TaskEdit edit(const std::string& name) {
        TaskEdit e;
        e.name = name;
        e.source = "/src/" + name;
        e.destination = "/dst/" + name;
        e.now = "2026-03-05 09:15:00";
        return e;
    }
    Heard heard;
};

TEST_F(TaskStoreTest, ASaveStoresTheTaskWithItsScheduleAndAnnouncesIt) {
    TaskEdit e = edit("Photos");
    e.repeat = TaskEdit::Repeat::Weekly;
    e.weekday = 2;
    e.hour = 8;
    e.quick = true;
    std::string error;
    ASSERT_EQ(rbtest::saveNow(store(), e, &error), std::optional<int32_t>(4)) << error;
    EXPECT_EQ(heard.heard, std::vector<std::string>{"saved 4"});

    TaskRecord t;
    ASSERT_EQ(store().Task(4, &t), TaskStore::Lookup::Found);
    EXPECT_EQ(t.name, "Photos");
    EXPECT_EQ(t.source, "/src/Photos");
    EXPECT_TRUE(t.quick);
    EXPECT_FALSE(t.incremental);
    std::vector<ScheduleRow> rows;
    ASSERT_EQ(store().Schedule(4, &rows), TaskStore::Lookup::Found);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].monthday.null);
    EXPECT_EQ(rows[0].weekday.number, 2);
    EXPECT_EQ(rows[0].start_hour.number, 8);

    // Changed to daily: the old row goes, seven come.
    e.id = 4;
    e.repeat = TaskEdit::Repeat::Daily;
    e.replaceSchedule = true;
    ASSERT_EQ(rbtest::saveNow(store(), e, &error), std::optional<int32_t>(4)) << error;
    rows.clear();
    store().Schedule(4, &rows);
    EXPECT_EQ(rows.size(), 7u);
    EXPECT_EQ(store().ListTasks().size(), 1u);
    EXPECT_TRUE(store().ListTasks()[0].scheduled);
    EXPECT_TRUE(nothingPending());

    bool cleared = false;
    store().ClearSchedule(4, [&](const std::optional<std::string>& e) { cleared = !e; });
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(store().ListTasks()[0].scheduled);
    EXPECT_EQ(heard.heard, (std::vector<std::string>{"saved 4", "saved 4", "saved 4"}));

    std::optional<std::optional<std::string>> deleted;
    store().DeleteTask(4, [&](const std::optional<std::string>& e) { deleted = e; });
    ASSERT_TRUE(rbtest::waitFor([&] { return deleted.has_value(); }));
    ASSERT_FALSE(*deleted) << **deleted;
    EXPECT_EQ(heard.heard.back(), "deleted 4");
    EXPECT_EQ(store().Task(4, nullptr), TaskStore::Lookup::Missing);
    EXPECT_TRUE(store().ListTasks().empty());
}

TEST_F(TaskStoreTest, AFailedSaveStoresNothingAnnouncesNothingAndLeavesNothingPending) {
    std::string error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("Docs"), &error));
    heard.heard.clear();
    const std::string before = scalar("select group_concat(t_id||t_name||t_src) from task");

    struct Case {
        const char* name;
        const char* trigger;  // makes the save fail
        int32_t id;
        const char* message;
    } cases[] = {
        {"missing task", nullptr, 9, "Task ID:9 not found, please check database."},
        {"schedule refused",
         "create trigger refuse before insert on schedule begin select raise(abort,'schedule refused'); end", 4,
         "DB Error:schedule refused"},
        {"new task refused",
         "create trigger refuse before insert on task begin select raise(abort,'task refused'); end", -1,
         "task refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trigger) {
            rbtest::storeDb(store())->SQLExecute(c.trigger);
            rbtest::storeDb(store())->Commit();
        }
        TaskEdit e = edit("Changed");
        e.id = c.id;
        e.repeat = TaskEdit::Repeat::Monthly;
        e.monthday = 3;
        e.hour = 1;
        e.replaceSchedule = true;
        error.clear();
        EXPECT_FALSE(rbtest::saveNow(store(), e, &error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(nothingPending());
        EXPECT_EQ(scalar("select group_concat(t_id||t_name||t_src) from task"), before);
        EXPECT_EQ(scalar("select count(*) from schedule"), "0");
        EXPECT_TRUE(heard.heard.empty());
        rbtest::storeDb(store())->SQLExecute("drop trigger if exists refuse");
        rbtest::storeDb(store())->Commit();
    }
}

// Deletions and writes asked one after another while the first deletion
// runs: each is made in the order asked, a write asked between two deletions
// between them (the modified task is there to be changed, and then goes; the
// new one after takes the first free id), and each tells its caller once it
// is made.
TEST_F(TaskStoreTest, WritesAndDeletionsAskedMeanwhileAreMadeInTheOrderAsked) {
    std::string error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("First"), &error)) << error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("Second"), &error)) << error;
    heard.heard.clear();
    std::vector<std::string> told;
    store().DeleteTask(4, [&](const std::optional<std::string>& e) { told.push_back(e ? *e : "deleted 4"); });
    TaskEdit changed = edit("Second changed");
    changed.id = 5;
    store().SaveTask(changed, [&](const std::optional<int32_t>& id, const std::string& e) {
        told.push_back(id ? "saved " + std::to_string(*id) : e);
    });
    store().DeleteTask(5, [&](const std::optional<std::string>& e) { told.push_back(e ? *e : "deleted 5"); });
    store().SaveTask(edit("Third"), [&](const std::optional<int32_t>& id, const std::string& e) {
        told.push_back(id ? "saved " + std::to_string(*id) : e);
    });
    // Nothing is made within the calls: the first deletion is on its worker.
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(store().WritesWaiting());
    ASSERT_TRUE(rbtest::waitFor([&] { return !store().Deleting() && told.size() == 4; }));
    // Announced in the order made; each caller told (a deletion's caller
    // once what waited for it has gone on).
    EXPECT_EQ(heard.heard, (std::vector<std::string>{"deleted 4", "saved 5", "deleted 5", "saved 4"}));
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"deleted 4", "deleted 5", "saved 4", "saved 5"}));
    EXPECT_EQ(scalar("select group_concat(t_name) from task"), "Third");
    EXPECT_FALSE(store().WritesWaiting());
    EXPECT_TRUE(nothingPending());
}

// The close with a deletion running, a write and a second deletion behind
// it: the write is made, telling nobody; the second deletion never starts,
// and no deletion's caller hears anything.
TEST_F(TaskStoreTest, TheCloseMakesTheWaitingWritesAndStartsNoDeletionAskedBefore) {
    std::string error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("First"), &error)) << error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("Second"), &error)) << error;
    int told = 0;
    store().ClearLog(4, [&](const std::optional<std::string>&) { ++told; });
    store().SaveTask(edit("Kept"), [&](const std::optional<int32_t>&, const std::string&) { ++told; });
    store().DeleteTask(5, [&](const std::optional<std::string>&) { ++told; });
    store().EndDeletions();
    EXPECT_FALSE(store().Deleting());
    EXPECT_FALSE(store().WritesWaiting());
    rbtest::pump(50);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(scalar("select group_concat(t_name) from (select t_name from task order by t_id)"), "First,Second,Kept");
    EXPECT_TRUE(nothingPending());
    // Asked after the close, a deletion is not made.
    store().DeleteTask(5, [&](const std::optional<std::string>&) { ++told; });
    rbtest::pump(50);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(scalar("select count(*) from task where t_id=5"), "1");
}

TEST_F(TaskStoreTest, TheLanguageChoiceIsStoredAndAnnounced) {
    EXPECT_EQ(store().StoredLanguage(), 0);  // an empty table gets the row 0
    store().ChooseLanguage(1);
    EXPECT_EQ(store().StoredLanguage(), 1);
    EXPECT_EQ(store().Language().select, 1);
    store().LanguageChosen();
    EXPECT_EQ(heard.heard, std::vector<std::string>{"language 1"});
}

// A run takes the language in force when it starts and keeps it: the
// language chosen in the home window while the run goes on (here the moment
// its panel goes up, after it started and before its first file) shows in
// the windows at once, but the run's rows stay in the language it started
// with; the next run takes the new one. (The summary is read when it is
// written, at the task's end, and the queue's phrases at the queue's start.)
TEST_F(TaskStoreTest, ARunKeepsTheLanguageInForceAtItsStart) {
    namespace fs = std::filesystem;
    auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    };
    auto words = [](const std::string& k) {
        return "10\nx," + k + " failed at," + k + " done at," + k + " end\n11\nT" + k + ",moved,ok,bad,skip\n12\n" + k +
               "-Source[??] count =?, skipped?] excluded " + k + "?] no change?Skip link?Output[?] write error=?] "
               "permission?] create=\n";
    };
    write(appDir / "language" / "en.txt", words("A"));
    write(appDir / "language" / "ch.txt", words("B"));
    const fs::path src = appDir / "S";
    write(src / "one.tmp", "1");
    write(src / "keep.txt", "k");
    fs::create_directories(appDir / "out");
    store().ChooseLanguage(0);
    ASSERT_NE(store().Language().file, nullptr);

    TaskEdit e = edit("Lang");
    e.source = src.string();
    e.destination = (appDir / "out").string();
    e.excluded = "*.tmp";
    std::string error;
    const auto id = rbtest::saveNow(store(), e, &error);
    ASSERT_TRUE(id) << error;

    // The other language is chosen as the run's panel goes up.
    struct Chooser : EngineObserver {
        TaskStore& store;
        int begun = 0;
        explicit Chooser(TaskStore& s) : store(s) {}
        void RowShown(const std::string&) override {}
        void TaskBegins(const std::string&, int32_t) override {
            if (++begun == 1) store.ChooseLanguage(1);
        }
        void TaskEnds() override {}
        void FileShown(const std::string&) override {}
        void Progress(int, bool) override {}
    } chooser(store());
    app->engine_reports().Join(chooser);
    auto runOnce = [&] {
        bool queued = false;
        store().QueueRun(*id, "2026-03-05 09:15:00", [&](bool ok, const std::string& text) {
            queued = ok;
            error = text;
        });
        ASSERT_TRUE(queued) << error;
        app->backup_engine().StartQueue();
        ASSERT_TRUE(rbtest::waitFor([&] { return app->queue_thread().State() == rb::Thread::NotRunning; }));
    };
    ASSERT_NO_FATAL_FAILURE(runOnce());
    EXPECT_EQ(store().Language().select, 1);
    const std::string excluded = rb::GetFolderItem((src / "one.tmp").string())->ShellPath();
    auto rows = [&] {
        std::vector<std::string> v;
        auto rs = rbtest::storeDb(store())->SQLSelect(
            "select mesg from t_log where t_id=? and mesg not like '%priority queued%' order by rowid", {*id});
        for (; rs && !rs->EOF(); rs->MoveNext()) v.push_back(rs->IdxField(1).StringValue());
        return v;
    };
    const auto first = rows();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "A-Source[" + excluded + "] excluded A");
    EXPECT_EQ(first[1].rfind("Task: Lang A done at ", 0), 0u) << first[1];
    EXPECT_EQ(first[2], "TB 1.00 Bytes moved, 1 ok, 0 bad, 1 skip");

    // The next run starts in the language now in force.
    ASSERT_NO_FATAL_FAILURE(runOnce());
    app->engine_reports().Leave(chooser);
    const auto second = rows();
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(second[3], "B-Source[" + excluded + "] excluded B");
    EXPECT_EQ(second[4].rfind("Task: Lang B done at ", 0), 0u) << second[4];
}

TEST_F(TaskStoreTest, ModifyOpensTheEditorOnTheTaskItsRequestCarries) {
    std::string error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("First"), &error));
    ASSERT_TRUE(rbtest::saveNow(store(), edit("Second"), &error));
    std::vector<std::string> seen;
    app->navigation().Answer<request::EditTask>([&](const request::EditTask& r) {
        win::Add_Modify& e = ::Add_Modify();
        if (r.task && !e.EditTask(*r.task)) return;
        seen.push_back(e.editing() ? e.task_name_field.Text() + " " + std::to_string(*e.editing()) : "new");
        e.Close();
    });
    win::main_backup& w = ::main_backup();
    w.check_timer.Enabled(false);
    w.select_row(1);
    ASSERT_EQ(w.Current_task_id, 5);
    w.Edit_BTN.Push();
    w.Add_BTN.Push();
    EXPECT_EQ(seen, (std::vector<std::string>{"Second 5", "new"}));
}

TEST_F(TaskStoreTest, TheTaskWindowListsATaskSavedElsewhereButNoQuickSlot) {
    win::main_backup& w = ::main_backup();
    w.check_timer.Enabled(false);
    ASSERT_EQ(w.task_list.ListCount(), 0);
    std::string error;
    ASSERT_TRUE(rbtest::saveNow(store(), edit("Photos"), &error)) << error;
    ASSERT_EQ(w.task_list.ListCount(), 1);
    EXPECT_EQ(w.task_list.Cell(0, 0), "Photos");
    EXPECT_EQ(w.task_list.Cell(0, 5), "4");
    EXPECT_TRUE(w.clickinfo.Visible());
    EXPECT_EQ(w.Current_task_id, -1);
    EXPECT_FALSE(w.Edit_BTN.Enabled());
    // A quick backup's slot is stored and announced, but never listed.
    bool stored = false;
    store().StoreQuickRun(1, "2026-03-05 09:15:00", "/src", "/dst", [&](bool ok, const std::string& e) {
        stored = ok;
        error = e;
    });
    ASSERT_TRUE(stored) << error;
    EXPECT_EQ(heard.heard.back(), "saved 1");
    EXPECT_EQ(w.task_list.ListCount(), 1);
    w.Exec_thread.Kill();
}

TEST_F(TaskStoreTest, TheHomeWindowsEditorEntryFollowsWhetherTheEditorIsOpen) {
    win::Wizard& home = ::Wizard();
    EXPECT_TRUE(home.custombutton.Enabled());
    ::Add_Modify();
    EXPECT_FALSE(home.custombutton.Enabled());
    ::Add_Modify().Close();
    EXPECT_TRUE(home.custombutton.Enabled());
}

}  // namespace
