// A signal to end the program (logout, shutdown, Ctrl-C, a closed terminal)
// ends it as EXIT does: the running copy unwinds and removes its temporary
// file, "App.close" is the last line of log.txt and the locks are free.
#include "engine/file_copy.h"
#include "tests/support/task_store_access.h"
#include "engine/schema.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/database.h"
#include "rbframework/mutex.h"
#include "rbframework/quitsignals.h"
#include "rbframework/thread.h"
#include "tests/app/shell_fixture.h"

#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

using apptest::ShellTest;

namespace {

struct SignalCase {
    int sig;
    const char* name;
};

class QuitSignal : public ShellTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        rb::InstallQuitSignals();
    }
    void TearDown() override {
        rb::RemoveQuitSignals();
        ShellTest::TearDown();
    }
    std::vector<std::string> entries(const std::filesystem::path& dir) {
        std::vector<std::string> v;
        for (auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
        return v;
    }
};

// The copy's steps after its first wait until the copy is given up (the
// quit sets its cancel), so that the copy is still under way when the signal
// comes however fast or slow the machine is. A quit that gave up nothing
// lets them go on after a minute, and the copy ends whole.
std::atomic<const std::atomic<bool>*> g_copyCancel{nullptr};
std::atomic<int> g_copySteps{0};

off_t stepWhenGivenUp(int fd, off_t at, int whence) {
    if (g_copySteps++ > 0)
        for (int i = 0; i < 60000; ++i) {
            const std::atomic<bool>* cancel = g_copyCancel.load();
            if (cancel && cancel->load()) break;
            ::usleep(1000);
        }
    return ::lseek(fd, at, whence);
}

} // namespace

TEST_P(QuitSignal, DuringALargeCopyLeavesNoTemporaryFileAndAppCloseLast) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());

    // A large source (sparse, so making it costs nothing) and an empty destination.
    const auto src = appDir / "big.bin";
    const auto dest = appDir / "dest";
    std::filesystem::create_directory(dest);
    {
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // A little data in every MiB: the copy keeps the holes, so each
        // piece is a step of its own and the copy lasts.
        ASSERT_EQ(::ftruncate(fd, off_t(16) << 30), 0);
        for (off_t at = 0; at < (off_t(16) << 30); at += 1 << 20) ASSERT_EQ(::pwrite(fd, "d", 1, at), 1);
        ::close(fd);
    }
    bool finished = false;
    g_copySteps = 0;
    ASSERT_EQ(backup::SetBlockCopySystemCall("lseek", reinterpret_cast<backup::SystemCall>(&stepWhenGivenUp)), 0);
    struct PutBack {
        ~PutBack() {
            backup::SetBlockCopySystemCall("lseek", nullptr);
            g_copyCancel = nullptr;
        }
    } putBack;
    rb::Thread copier;
    copier.RunHandler = [&] {
        rb::RunBlocking([&](const std::atomic<bool>& cancel) {
            g_copyCancel = &cancel;
            (void)backup::CopyFileReplacing(src.string(), dest.string(), "big.bin", cancel);
        });
        finished = true;
    };
    copier.Run();
    // (The copy may have no name in the folder: its first step tells it started.)
    ASSERT_TRUE(rbtest::waitFor([&] { return g_copySteps.load() > 0; })) << "the copy did not start";

    ASSERT_EQ(::kill(::getpid(), GetParam().sig), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }));

    EXPECT_FALSE(finished);
    EXPECT_EQ(copier.State(), rb::Thread::NotRunning);
    EXPECT_TRUE(entries(dest).empty()) << entries(dest).front();
    EXPECT_TRUE(dialogs.shown().empty());  // no question asked
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
    EXPECT_TRUE(rb::Window::OpenWindows().empty());

    // The application object releases the locks.
    app.reset();
    rb::Mutex pellora("Pellora"), wizard("Malvor_Wizard");
    EXPECT_TRUE(pellora.TryEnter());
    EXPECT_TRUE(wizard.TryEnter());
}

TEST_F(ShellTest, SigtermDuringABackupRunLeavesWholeFilesOnlyAndAppCloseLast) {
    REQUIRE_ISOLATION();
    rb::InstallQuitSignals();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    ASSERT_TRUE(rbtest::storeDb(App().tasks()));

    // A task whose folder holds a small file and a large one (sparse).
    const auto src = appDir / "S";
    const auto out = appDir / "out";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(out);
    std::ofstream(src / "a.txt") << "small";
    {
        const int fd = ::open((src / "z.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(16) << 30), 0);
        for (off_t at = 0; at < (off_t(16) << 30); at += 1 << 20) ASSERT_EQ(::pwrite(fd, "d", 1, at), 1);
        ::close(fd);
    }
    auto& db = *rbtest::storeDb(App().tasks());
    db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,excluded_extensions,"
                  "incr,QB) values(4,'Big',?,?,'2020-01-01 00:00:00','2020-01-01 00:00:00','New','',0,'False')",
                  {src.string(), out.string()});
    db.SQLExecute("insert into task_queue(t_id,queue_time,mode) values(4,'2000-01-01 00:00:00','RUN')");
    db.Commit();
    ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    // The large file's copy tells it started by its first step (it may
    // have no name in the folder).
    static std::atomic<int> steps{0};
    steps = 0;
    ASSERT_EQ(backup::SetBlockCopySystemCall("lseek", reinterpret_cast<backup::SystemCall>(+[](int fd, off_t at, int whence) {
                  ++steps;
                  return ::lseek(fd, at, whence);
              })),
              0);
    struct PutBack {
        ~PutBack() { backup::SetBlockCopySystemCall("lseek", nullptr); }
    } putBack;
    main_backup().start_queue_thread();
    auto temporary = [&] {
        std::vector<std::string> v;
        if (!std::filesystem::exists(out / "S")) return v;
        for (auto& e : std::filesystem::directory_iterator(out / "S"))
            if (e.path().filename().string().find(".pellora-") != std::string::npos) v.push_back(e.path().string());
        return v;
    };
    ASSERT_TRUE(rbtest::waitFor([&] { return steps.load() > 0; })) << "the large copy did not start";

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }));
    rb::RemoveQuitSignals();

    EXPECT_TRUE(temporary().empty());
    for (auto& e : std::filesystem::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().filename(), "a.txt") << e.path();  // whole files only
    }
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
}

// A signal while start-up's notice is open (another copy holds the lock) ends
// the program then, not when someone at last presses OK.
TEST_F(ShellTest, SigtermWhileTheStartUpNoticeIsOpenEndsTheProgramAtOnce) {
    rb::InstallQuitSignals();
    rb::Mutex other("Malvor_Wizard");
    ASSERT_TRUE(other.TryEnter());
    bool shown = false, dismissedByTest = false, signalled = false, closedAfterSignal = false;
    dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer& a) {
        // The real message box, as a user sees it.
        shown = true;
        std::unique_ptr<QMessageBox> box = rb::MakeMessageBox(r);
        QTimer::singleShot(50, [&] {
            signalled = true;
            ::kill(::getpid(), SIGTERM);
        });
        // Nobody presses OK: only a notice still open long after the signal
        // (however busy the machine) is closed by the test.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            dismissedByTest = true;
            box->done(0);
        });
        guard.start(60000);
        box->exec();
        closedAfterSignal = signalled;
        a.button = "";
        return true;
    };
    startUp();
    rb::RemoveQuitSignals();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(dismissedByTest) << "the notice stayed open after the signal";
    EXPECT_TRUE(closedAfterSignal) << "the notice closed before the signal came";
    EXPECT_TRUE(app->HasQuit());
    EXPECT_TRUE(rb::Window::OpenWindows().empty());
}

// The end of Run closes the backup windows' shared connection: left to its
// static, it closed after main, when the registry of open database files it
// updates had been destroyed already (a use after free at every exit).
TEST_F(ShellTest, RunClosesTheTaskDatabaseBeforeItReturns) {
    REQUIRE_ISOLATION();
    std::weak_ptr<rb::REALSQLDatabase> shared;
    bool connected = false;
    // Ended as a signal ends it, once start-up has opened the database.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (app->HasQuit() || !rbtest::storeDb(App().tasks()) || !rbtest::storeDb(App().tasks())->Connected()) return;
        shared = rbtest::storeDb(App().tasks());
        connected = true;
        app->QuitNow(0);
    });
    poll.start(10);
    EXPECT_EQ(app->Run(), 0);
    poll.stop();
    ASSERT_TRUE(connected) << "start-up did not open the task database";
    EXPECT_FALSE(rbtest::storeDb(App().tasks()));
    EXPECT_TRUE(shared.expired()) << "the connection outlives Run";
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal at any moment of a start-up that lists a long task log (its
// waits and yields included) ends the program in order: "App.close" last,
// no window used after it went.
class SignalDuringStartUp : public ShellTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalDuringStartUp, EndsInOrderWithAppCloseLast) {
    REQUIRE_ISOLATION();
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem((appDir / "malvor_backup.db").string());
        ASSERT_TRUE(db.CreateDatabaseFile());
        ASSERT_TRUE(CreateTaskTables(db));
        db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,incr,QB) values(4,'Alpha','/a','/b','False','False')");
        db.SQLExecute(
            "with recursive n(i) as (select 0 union all select i+1 from n where i<99999) "
            "insert into t_log(t_id,log_time,mesg,err_code) "
            "select 4, datetime('2024-01-01', '+' || i || ' seconds'), 'Copy file /src/' || i, 0 from n");
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
        db.Commit();
    }
    rb::InstallQuitSignals();
    QTimer::singleShot(GetParam(), [] { ::kill(::getpid(), SIGTERM); });
    startUp();
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 10000));
    rbtest::pump(50);
    rb::RemoveQuitSignals();
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Moments, SignalDuringStartUp, ::testing::Values(0, 5, 20, 60, 150, 400),
                         [](const auto& info) { return "after" + std::to_string(info.param) + "ms"; });
