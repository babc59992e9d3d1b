// Another process holds the task database (a sqlite3 shell in a long
// transaction) while a queued run goes on: the run's writes wait for it,
// yielding, so the windows stay live; a row that cannot be written even
// then is reported once and the run goes on copying.
#include "engine/scheduler.h"
#include "engine_fixture.h"
#include "syscall_seam.h"

#include <QTimer>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace enginetest {
namespace {

// A sqlite3 shell that holds the write lock of a database for a while.
class LockHolder {
public:
    LockHolder(const fs::path& db, int64_t programMs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(rb::Clock::realMs(programMs)) / 1000.0);
        // The shell waits for a lock of ours (the probe below takes one for
        // a moment) rather than fail its BEGIN at once.
        std::vector<std::string> args = {"sqlite3", db.string(), ".timeout 20000", "BEGIN IMMEDIATE;",
                                         std::string(".shell sleep ") + seconds, "COMMIT;"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        ok_ = posix_spawnp(&pid_, "sqlite3", &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        // Taken when a write of our own is refused at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ok_ && std::chrono::steady_clock::now() < until) {
            sqlite3* h = nullptr;
            sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
            const int rc = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(h);
            if (rc == SQLITE_BUSY) {
                locked_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LockHolder() {
        if (!ok_) return;
        if (!released_) ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    bool locked() const { return locked_; }
    // Whether the shell has ended (and so let the lock go).
    bool released() {
        if (released_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) released_ = true;
        return released_;
    }

private:
    pid_t pid_ = -1;
    bool ok_ = false, locked_ = false, released_ = false;
};

class BusyDatabase : public EngineTest {
protected:
    std::vector<std::string> logLines(const std::string& containing) {
        std::vector<std::string> v;
        std::istringstream in(diagnostics());
        for (std::string l; std::getline(in, l);)
            if (l.find(containing) != std::string::npos) v.push_back(l);
        return v;
    }
};

TEST_F(BusyDatabase, ARunWaitsForALockHeldTwentySecondsWhileTheWindowsStayLive) {
    rb::Clock::setSpeed(5);  // 20 s of program time are 4 real seconds, past SQLite's own waits
    const fs::path src = dir("S"), out = dir("out");
    write(src / "a", "alpha");
    write(src / "b", "beta");
    addTask(4, "Locked", src, out);
    std::string error;
    queueRun(4, kPriorityQueueTime);
    auto& e = program();

    LockHolder lock(appDir / kTaskDatabaseName, 20000);
    ASSERT_TRUE(lock.locked()) << "the sqlite3 shell did not take the lock";
    // The event loop's own work while the run waits.
    int turns = 0;
    QTimer live;
    QObject::connect(&live, &QTimer::timeout, [&] { ++turns; });
    live.start(50);
    e.StartQueue();
    ASSERT_TRUE(rbtest::waitFor([&] { return lock.released(); }, 60000));
    const int turnsWhileLocked = turns;
    ASSERT_TRUE(queueEnded(60000));
    live.stop();

    EXPECT_GE(turnsWhileLocked, 20) << "the event loop stood still while the database was held";
    EXPECT_TRUE(host.notices.empty()) << host.notices.front();
    EXPECT_EQ(read(out / "S" / "a"), "alpha");
    EXPECT_EQ(read(out / "S" / "b"), "beta");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(scalar("select Last_state from task where t_id=4"), "Success");
    auto m = messages("where mesg not like 'Pellora startup at %'");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "Task: Locked starting");
    EXPECT_EQ(m[3], "Task: Locked stopped");
}

TEST_F(BusyDatabase, ARowLostAfterTheLongWaitIsReportedOnceAndTheRunGoesOn) {
    // SQLite's own second and 30 s of waiting (1.5 real seconds at this
    // clock) are not enough for a lock held 150 s (7.5 real seconds): the
    // queue row's check and the first log row give up.
    const fs::path src = dir("S"), out = dir("out");
    for (int i = 0; i < 3; ++i) write(src / ("f" + std::to_string(i)), "x");
    addTask(4, "Held", src, out);
    std::string error;
    queueRun(4, kPriorityQueueTime);
    auto& e = program();

    LockHolder lock(appDir / kTaskDatabaseName, 150000);
    ASSERT_TRUE(lock.locked());
    e.StartQueue();
    ASSERT_TRUE(queueEnded(60000));

    EXPECT_EQ(host.notices,
              (std::vector<std::string>{"database is locked\nRows of this backup run were lost, see log.txt"}));
    EXPECT_EQ(host.noticeWaits, std::vector<bool>{false}) << "the run waited on the notice";
    // Every lost write is in log.txt (on a loaded machine the next write may
    // give up too), the first being the run's first log row.
    const auto lost = logLines("could not be written: database is locked");
    ASSERT_GE(lost.size(), 1u);
    EXPECT_NE(lost[0].find("Task: Held starting"), std::string::npos) << lost[0];
    // The run went on: every file copied, its later rows and outcome stored.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(out / "S" / ("f" + std::to_string(i))), "x");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(scalar("select Last_state from task where t_id=4"), "Success");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: Held stopped'"), "1");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: Held starting'"), "0");
    EXPECT_FALSE(e.QueueHalted());
}


// Another process takes the database while a file is being copied and holds
// it past the end of the run: the removal of the queue row is a write like
// the others. No box halts the queue; a start while the database is still
// held runs nothing, once it is free again the row is removed by the next
// start, and its task does not run twice.
TEST_F(BusyDatabase, AQueueRowHeldAtTheEndOfARunIsRemovedLaterAndNotRunTwice) {
    rb::Clock::setSpeed(100);  // each 30 s wait on the lock is 0.3 real seconds
    const fs::path src = dir("S"), out = dir("out");
    write(src / "a", "alpha");
    addTask(4, "Held", src, out);
    std::string error;
    queueRun(4, kPriorityQueueTime);
    auto& e = program();

    // The copy waits until the test has taken the database.
    std::mutex m;
    std::condition_variable cv;
    bool copying = false, go = false;
    ReplacedCall<ssize_t(int, off_t*, int, off_t*, size_t, unsigned)> hold(
        "copy_file_range", [&](int in, off_t* inAt, int out, off_t* outAt, size_t n, unsigned flags) {
            std::unique_lock<std::mutex> lock(m);
            copying = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
            lock.unlock();
            return ReplacedCall<ssize_t(int, off_t*, int, off_t*, size_t, unsigned)>::Real()(in, inAt, out, outAt, n,
                                                                                              flags);
        });
    e.StartQueue();
    ASSERT_TRUE(rbtest::waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return copying;
        },
        20000));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((appDir / kTaskDatabaseName).c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(queueEnded(60000));

    EXPECT_FALSE(e.QueueHalted());
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(host.notices[0].rfind("database is locked", 0), 0u) << host.notices[0];
    EXPECT_FALSE(logLines("could not be written: database is locked").empty());
    EXPECT_FALSE(logLines("the removal of a queue row of task 4").empty());
    EXPECT_EQ(read(out / "S" / "a"), "alpha");

    // A start while the other process still holds the database runs
    // nothing either: the row stays for a later try.
    write(src / "a", "alpha, changed since the run");
    const auto startsBefore = logLines("Task: Held starting").size();
    e.StartQueue(false);
    ASSERT_TRUE(queueEnded());
    EXPECT_EQ(read(out / "S" / "a"), "alpha") << "the task ran again";
    EXPECT_EQ(logLines("Task: Held starting").size(), startsBefore);

    // Free again: the next start (a scheduler tick's) removes the row and
    // runs nothing.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(other);
    EXPECT_EQ(scalar("select count(*) from task_queue"), "1");
    e.StartQueue(false);
    ASSERT_TRUE(queueEnded());
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: Held starting'"), "1");
    EXPECT_EQ(read(out / "S" / "a"), "alpha");
    EXPECT_EQ(host.notices.size(), 1u);
}

}  // namespace
}  // namespace enginetest
