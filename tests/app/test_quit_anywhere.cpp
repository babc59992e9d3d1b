// A quit from anywhere: the program runs as it does for a user (Run, its
// event loop), a window, question or wait is open (the task editor from Add
// or from Modify, the editor's folder chooser, one of its message boxes, a
// start-up message about the language file, the task list being filled row
// by row), and the user quits by a signal (a logout, Ctrl-C, a closed
// terminal) or by the tray's Exit. Each ends with code 0, "App.close" as the
// last line of log.txt, and nothing shown or stored after it.
#include "windows/devices/browse_window.h"
#include "tests/support/task_store_access.h"
#include "windows/tray/tray.h"
#include "windows/editor/add_modify.h"
#include "windows/home/wizard.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/eventgate.h"
#include "rbframework/menu.h"
#include "rbframework/quitsignals.h"
#include "tests/app/shell_fixture.h"
#include "tests/support/faultvfs.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <thread>
#include <fstream>
#include <functional>
#include <unistd.h>

using apptest::ShellTest;
using rbtest::FaultVfs;

namespace {

const char* const kMonthday = "Please select the monthday first!";
const char* const kLanguageWrong = "language file incorrect, default is English";
const char* const kQuitQuestion = "If you want to quit Pellora then click [Exit]";

enum class Quit { Sigterm, Sigint, Sighup, TrayExit };

// Where the program is when the user quits: `start` runs on the event loop
// (and may stay inside a nested loop), `reached` is asked every few
// milliseconds until it says the place is reached; then the user quits.
struct Place {
    std::function<void(const std::filesystem::path& appDir)> before;  // before Run
    std::function<void()> start;
    std::function<bool()> reached;
};

bool dialogShowing(const char* text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->text() == text) return true;
    }
    return false;
}

bool chooserShowing() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QFileDialog*>(w) && w->isVisible()) return true;
    return false;
}

win::Add_Modify* openEditor() {
    auto* e = Add_Modify_if_open();
    return e && !e->IsClosed() && e->Visible() ? e : nullptr;
}

void openTaskWindow() {
    App().go_to_window(&main_backup());
}

// Counts the stored tasks; after Run the program has closed its connection, so
// the file it used is read through a connection of the test's own.
std::string& lastTaskFile() {
    static std::string file;
    return file;
}

int64_t taskCount() {
    std::string& lastFile = lastTaskFile();
    if (auto& db = rbtest::storeDb(App().tasks())) {
        if (db->DatabaseFile) lastFile = db->DatabaseFile->AbsolutePath();
        auto rs = db->SQLSelect("select count(*) from task");
        return rs ? rs->IdxField(1).IntegerValue() : -1;
    }
    if (lastFile.empty()) return -1;
    rb::REALSQLDatabase own;
    own.DatabaseFile = rb::GetFolderItem(lastFile);
    if (!own.Connect()) return -1;
    auto rs = own.SQLSelect("select count(*) from task");
    const int64_t n = rs ? rs->IdxField(1).IntegerValue() : -1;
    own.Close();
    return n;
}

// One value read through a connection of the test's own to the file the
// program used (taskCount() notes it).
std::string ownScalar(const std::string& sql) {
    rb::REALSQLDatabase own;
    own.DatabaseFile = rb::GetFolderItem(lastTaskFile());
    if (!own.Connect()) return "<no file>";
    auto rs = own.SQLSelect(sql);
    const std::string v = rs && !rs->EOF() ? rs->IdxField(1).StringValue() : std::string("<none>");
    own.Close();
    return v;
}

void addTasks(int n) {
    auto& db = *rbtest::storeDb(App().tasks());
    db.SQLExecute("with recursive k(i) as (select 10 union all select i+1 from k where i<?) "
                  "insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,excluded_extensions,"
                  "incr,QB) select i,'Task '||i,'/src/'||i,'/dst/'||i,'2020-01-01 00:00:00','2020-01-01 00:00:00',"
                  "'New','',0,'False' from k",
                  {int64_t(9 + n)});
    db.Commit();
}

Place editorFromAdd() {
    return {nullptr,
            [] {
                openTaskWindow();
                main_backup().Add_BTN.Push();
            },
            [] { return openEditor() != nullptr; }};
}

Place editorFromModify() {
    return {nullptr,
            [] {
                openTaskWindow();
                addTasks(1);
                main_backup().Refresh_list();
                main_backup().select_row(0);
                main_backup().Edit_BTN.Push();
            },
            [] { return openEditor() != nullptr && openEditor()->task_name_field.Text() == "Task 10"; }};
}

// The editor from Add, and then the user's next step in it once it is up.
Place inEditor(std::function<void(win::Add_Modify&)> step, std::function<bool()> reached) {
    auto stepped = std::make_shared<bool>(false);
    return {nullptr,
            [] {
                openTaskWindow();
                main_backup().Add_BTN.Push();
            },
            [stepped, step, reached] {
                if (!*stepped) {
                    if (openEditor()) {
                        *stepped = true;
                        // An event of its own: it stays in its question until the quit.
                        QTimer::singleShot(0, [step] {
                            if (auto* e = openEditor()) step(*e);
                        });
                    }
                    return false;
                }
                return reached();
            }};
}

Place folderChooser() {
    return inEditor([](win::Add_Modify& e) { e.browse_BTN1.Push(); }, chooserShowing);
}

Place monthdayBox() {
    return inEditor(
        [](win::Add_Modify& e) {
            e.task_name_field.Text("Photos");
            e.src_field.Text("/src");
            e.dst_field.Text("/dst");
            e.Next_BTN.Push();
            e.RBut_Monthly.Push();
            e.Next_BTN.Push();
        },
        [] { return dialogShowing(kMonthday); });
}

// A task list of a few thousand rows, filled again when the user comes back
// to its tab: the handler yields at every cell.
Place longListBeingFilled() {
    return {nullptr,
            [] {
                openTaskWindow();
                addTasks(3000);
                auto* tabs = static_cast<QTabWidget*>(main_backup().MainTab.widget());
                main_backup().MainTab.Value(1);
                tabs->setCurrentIndex(0);  // as the user's click on the tab does
            },
            [] {
                const int rows = main_backup().task_list.ListCount();
                return rb::EventLoopWaitDepth() > 0 && rows > 10 && rows < 3000;
            }};
}

// An en.txt whose leading section is one line short: start-up says so.
Place startUpLanguageBox() {
    return {[](const std::filesystem::path& appDir) {
                std::ifstream in(rbtest::sourceDir() / "resources" / "en.txt", std::ios::binary);
                std::vector<std::string> lines;
                for (std::string l; std::getline(in, l);) lines.push_back(l);
                lines.erase(lines.begin() + 3);
                std::filesystem::create_directories(appDir / "language");
                std::ofstream out(appDir / "language" / "en.txt", std::ios::binary);
                for (const auto& l : lines) out << l << '\n';
            },
            nullptr, [] { return dialogShowing(kLanguageWrong); }};
}

struct Case {
    const char* name;
    std::function<Place()> place;
    Quit quit;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuitAnywhere : public ShellTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        rb::InstallQuitSignals();
        // The questions the user leaves open are the real ones; the quit's
        // own question is answered Exit.
        dialogs.hook = [this](const rb::DialogRecord& r, rb::DialogAnswer& a) {
            if (app->Closed()) shownAfterClose.push_back(r.message);
            if (r.message == kQuitQuestion) {
                a.button = "Exit";
                return true;
            }
            if (r.kind == "SelectFolder") {
                QFileDialog chooser(nullptr, QString::fromStdString(r.message));
                chooser.setOption(QFileDialog::DontUseNativeDialog, true);
                chooser.setFileMode(QFileDialog::Directory);
                chooser.exec();
                if (chooser.isVisible()) leftOpen.push_back(r.message);
                return true;
            }
            if (r.message == kMonthday || r.message == kLanguageWrong) {
                std::unique_ptr<QMessageBox> box = rb::MakeMessageBox(r);
                box->exec();
                if (box->isVisible()) leftOpen.push_back(r.message);
                a.button = "";
                return true;
            }
            return false;
        };
        rb::MenuItem::setChooser([](rb::MenuItem& menu) -> rb::MenuItem* {
            for (int i = 0; i < menu.Count(); ++i)
                if (menu.Item(i).Text() == "E&xit") return &menu.Item(i);
            return nullptr;
        });
    }
    void TearDown() override {
        rb::RemoveQuitSignals();
        ShellTest::TearDown();
    }

    void quit(Quit how) {
        switch (how) {
        case Quit::Sigterm: ::kill(::getpid(), SIGTERM); break;
        case Quit::Sigint: ::kill(::getpid(), SIGINT); break;
        case Quit::Sighup: ::kill(::getpid(), SIGHUP); break;
        case Quit::TrayExit: app->trayicon->Click(rb::TrayItem::RightMouseButton); break;
        }
    }

    std::vector<std::string> shownAfterClose;
    // Questions still on the screen when their wait ended: the quit left
    // them open.
    std::vector<std::string> leftOpen;
};

TEST_P(QuitAnywhere, EndsWithCodeZeroAndAppCloseLast) {
    REQUIRE_ISOLATION();
    const Case& c = GetParam();
    Place place = c.place();
    if (place.before) place.before(appDir);

    bool started = !place.start, quitSent = false, gaveUp = false;
    int64_t tasksAtQuit = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The user begins once start-up is over (the tray item is made last).
        if (!started) {
            if (!app->trayicon) return;
            started = true;
            QTimer::singleShot(0, place.start);
            return;
        }
        if (quitSent || !place.reached()) return;
        quitSent = true;
        tasksAtQuit = taskCount();
        quit(c.quit);
    });
    poll.start(20);
    // A place never reached, or a quit that left the program waiting in a
    // question, ends the run here, as a failure.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        gaveUp = true;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->done(QDialog::Rejected);
        app->QuitNow(0);
    });
    guard.start(120000);

    const int code = app->Run();
    poll.stop();
    guard.stop();

    ASSERT_FALSE(gaveUp) << (quitSent ? "the program did not end after the quit" : "the place was never reached");
    ASSERT_TRUE(quitSent) << "the program ended by itself; questions: " << ::testing::PrintToString(dialogs.messages())
                          << "; log: " << ::testing::PrintToString(logLines());
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(app->Closed());
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
    EXPECT_TRUE(shownAfterClose.empty()) << shownAfterClose.front();
    EXPECT_TRUE(leftOpen.empty()) << "still on the screen after the quit: " << leftOpen.front();
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
    EXPECT_EQ(Add_Modify_if_open(), nullptr);
    EXPECT_EQ(main_backup_if_open(), nullptr) << "the task window was built again after the quit";
    // Nothing stored after the quit (a task saved, a run queued).
    EXPECT_EQ(taskCount(), tasksAtQuit);
}

// A Clear Log of a large log under way, held inside its worker, with the
// user's writes waiting behind it (a task saved, the task window's Run, a
// quick backup's Run), and a quit by a signal: the close gives the deletion
// up, waits for its rollback (let go seconds later, while the close waits:
// longer than the program's own waits for a lock at its end), and makes
// every write before "App.close". The log keeps every row.
class QuitWithWritesWaiting : public QuitAnywhere {};

TEST_F(QuitWithWritesWaiting, ASignalDuringADeletionStillMakesEveryWriteAskedMeanwhile) {
    REQUIRE_ISOLATION();
    constexpr int kRows = 60000;
    rbtest::FaultVfsScope scope;
    bool started = false, reached = false, gaveUp = false;
    std::thread letGo;
    auto start = [&] {
        openTaskWindow();
        addTasks(1);
        auto& db = *rbtest::storeDb(App().tasks());
        db.SQLExecute("with recursive k(i) as (select 1 union all select i+1 from k where i<?) "
                      "insert into t_log(t_id,log_time,mesg,err_code) select 10,'2024-01-01 00:00:00','Copy file '||i,0 from k",
                      {int64_t(kRows)});
        db.Commit();
        main_backup().Refresh_list();
        FaultVfs::holdNth(FaultVfs::Read, 20);
        App().tasks().ClearLog(10, {});
        TaskEdit e;
        e.name = "Kept";
        e.source = "/src/kept";
        e.destination = "/dst/kept";
        e.now = "2024-02-02 02:02:02";
        App().tasks().SaveTask(e);
        App().tasks().QueueRun(10, "2024-02-02 02:02:03");
        App().tasks().StoreQuickRun(1, "2024-02-02 02:02:04", "/src/quick", "/dst/quick");
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!started) {
            if (!app->trayicon) return;
            started = true;
            QTimer::singleShot(0, start);
            return;
        }
        if (reached || !FaultVfs::holding() || !App().tasks().WritesWaiting()) return;
        reached = true;
        taskCount();  // notes the file
        letGo = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            FaultVfs::release();
        });
        quit(Quit::Sigterm);
    });
    poll.start(20);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        gaveUp = true;
        FaultVfs::release();
        app->QuitNow(0);
    });
    guard.start(120000);
    const int code = app->Run();
    poll.stop();
    guard.stop();
    if (letGo.joinable()) letGo.join();

    ASSERT_FALSE(gaveUp) << (reached ? "the program did not end after the quit" : "the place was never reached");
    EXPECT_EQ(code, 0);
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
    EXPECT_TRUE(shownAfterClose.empty()) << shownAfterClose.front();
    // Read through a connection of the test's own: the program's is closed.
    EXPECT_EQ(ownScalar("select count(*) from t_log where t_id=10 and mesg like 'Copy file %'"), std::to_string(kRows));
    EXPECT_EQ(ownScalar("select t_src from task where t_name='Kept'"), "/src/kept");
    EXPECT_EQ(ownScalar("select t_src from task where t_id=1"), "/src/quick");
    EXPECT_EQ(ownScalar("select group_concat(t_id) from (select t_id from task_queue order by rowid)"), "10,1");
}

INSTANTIATE_TEST_SUITE_P(
    Places, QuitAnywhere,
    ::testing::Values(Case{"EditorFromAddBySigterm", editorFromAdd, Quit::Sigterm},
                      Case{"EditorFromAddBySigint", editorFromAdd, Quit::Sigint},
                      Case{"EditorFromAddBySighup", editorFromAdd, Quit::Sighup},
                      Case{"EditorFromAddByTrayExit", editorFromAdd, Quit::TrayExit},
                      Case{"EditorFromModifyBySigterm", editorFromModify, Quit::Sigterm},
                      Case{"EditorFromModifyByTrayExit", editorFromModify, Quit::TrayExit},
                      Case{"FolderChooserBySigterm", folderChooser, Quit::Sigterm},
                      Case{"FolderChooserByTrayExit", folderChooser, Quit::TrayExit},
                      Case{"MessageBoxBySigterm", monthdayBox, Quit::Sigterm},
                      Case{"MessageBoxByTrayExit", monthdayBox, Quit::TrayExit},
                      Case{"LongListBySigterm", longListBeingFilled, Quit::Sigterm},
                      Case{"LongListByTrayExit", longListBeingFilled, Quit::TrayExit},
                      Case{"StartUpLanguageBoxBySigterm", startUpLanguageBox, Quit::Sigterm},
                      Case{"StartUpLanguageBoxBySighup", startUpLanguageBox, Quit::Sighup}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
