// The queue thread: queue order, folder checks, outcome rows, the panel,
// Stop, and whole runs started by the scheduler and by a user, driven on the
// engine with a host of the test's own.
#include "engine/copy_listing.h"
#include "engine/scheduler.h"
#include "engine_fixture.h"
#include "syscall_seam.h"

#include "rbframework/timer.h"

#include <fstream>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace enginetest {

class EngineQueueTest : public EngineTest {
protected:
    void queue(int t_id, const std::string& when = kPriorityQueueTime) {
        std::string error;
        queueRun(t_id, when);
    }
    // The run's lines, without the window's start-up line.
    std::vector<LogRow> runRows() { return logRows("where mesg not like 'Pellora startup at %'"); }
};

TEST_F(EngineQueueTest, PriorityRowsFirstAndTheRunsLines) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path a = dir("A"), b = dir("B"), out = dir("out");
    write(a / "a1", "aaaa");
    write(b / "b1", "bb");
    addTask(4, "Scheduled", a, out);
    addTask(5, "By hand", b, out);
    queue(4, "2024-06-05 10:00:01");
    queue(5);
    runQueue();
    const std::string t = "2024-06-05 10:00:05";
    auto rows = runRows();
    std::vector<std::tuple<int64_t, std::string, int64_t>> got;
    for (auto& r : rows) got.emplace_back(r.t_id, r.mesg, r.err);
    std::vector<std::tuple<int64_t, std::string, int64_t>> want = {
        {0, "Task: By hand starting", 0},
        {5, "Task: By hand backup successed at " + t, 0},
        {5, "Total 2.00 Bytes transfered, 1 files success, 0 files failed, 0 files skipped", 0},
        {0, "Task: Scheduled starting", 0},
        {4, "Task: Scheduled backup successed at " + t, 0},
        {4, "Total 4.00 Bytes transfered, 1 files success, 0 files failed, 0 files skipped", 0},
        {0, "Task: Scheduled stopped", 0},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(read(out / "A" / "a1"), "aaaa");
    EXPECT_EQ(read(out / "B" / "b1"), "bb");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(scalar("select Last_state from task where t_id=4"), "Success");
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), t);
    EXPECT_EQ(scalar("select Last_queue_time from task where t_id=5"), t);
    // The host is shown the same lines, quotes and all, and each task's
    // panel, taken down at its end.
    ASSERT_FALSE(host.rows.empty());
    EXPECT_EQ(host.rows.back(), t + "[0] Task: Scheduled stopped");
    EXPECT_EQ(host.panel, (std::vector<std::string>{"begins By hand 5", "ends", "begins Scheduled 4", "ends"}));
}

TEST_F(EngineQueueTest, MissingFoldersCancelTheirRowOnly) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    addTask(4, "No source", appDir / "gone", out);
    addTask(5, "No dest", src, appDir / "nowhere");
    addTask(6, "Empty path", "", out);
    addTask(8, "Good", src, out);
    exec("update task set Last_backup_time='2024-01-01 00:00:00' where t_id in (4,5)");
    for (int t : {4, 5, 6, 7, 8}) queue(t);  // 7 has no task row: dropped quietly
    runQueue();
    const std::string t = "2024-06-05 10:00:05";
    auto has = [&](int64_t id, const std::string& m) {
        for (auto& r : runRows())
            if (r.t_id == id && r.mesg == m && r.err == 0) return true;
        return false;
    };
    EXPECT_TRUE(has(0, "Task: No source cancel (source folder : [" + (appDir / "gone").string() + "] not found"));
    EXPECT_TRUE(has(4, "Task: No source backup failed at " + t));
    EXPECT_TRUE(has(0, "Task: No dest cancel (destination folder : [" + (appDir / "nowhere").string() + "] not found"));
    EXPECT_TRUE(has(5, "Task: No dest backup failed at " + t));
    EXPECT_TRUE(has(0, "Task: Empty path cancel (source folder : [] not found"));
    EXPECT_TRUE(has(8, "Task: Good backup successed at " + t));
    EXPECT_FALSE(fs::exists(appDir / "nowhere"));
    EXPECT_EQ(scalar("select Last_state from task where t_id=4"), "New");
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=5"), "2024-01-01 00:00:00");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(read(out / "S" / "f"), "f");
}

// The cancel line says what the look found out: "not found" only for a
// folder that is not there (a file standing in its place included), else
// the cause: a mount whose server is lost, a folder that may not be read.
TEST_F(EngineQueueTest, TheCancelLineSaysWhatTheLookFoundOut) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    write(appDir / "a file", "x");
    const struct {
        bool atSource;
        fs::path path;
        int err;  // what the look's stat fails with (0: it does not)
        std::string words;
    } cases[] = {
        {false, appDir / "a file", 0, "not found"},
        {false, appDir / "gone", 0, "not found"},
        {false, out / "lost", ENOTCONN, "connection error, error code=107, not connected to the server"},
        {false, out / "refused", ECONNREFUSED, "connection error, error code=111, the server refused the connection"},
        {false, out / "closed", EACCES, "error, error code=13, access denied"},
        {true, src / "unreadable", EACCES, "error, error code=13, access denied"},
        {true, src / "lost", EIO, "error, error code=5, the disk or the share failed to read or write"},
    };
    using Stat = ReplacedCall<int(int, const char*, int, unsigned, struct statx*)>;
    Stat stat("statx", [&](int fd, const char* path, int flags, unsigned mask, struct statx* st) {
        for (const auto& c : cases)
            if (c.err && c.path == path) {
                errno = c.err;
                return -1;
            }
        return Stat::Real()(fd, path, flags, mask, st);
    });
    int id = 4;
    for (const auto& c : cases) {
        addTask(id, "T" + std::to_string(id), c.atSource ? c.path : src, c.atSource ? out : c.path);
        queue(id++);
    }
    runQueue();
    const auto rows = messages("where t_id=0 and mesg like '% cancel (%'");
    id = 4;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        want.push_back("Task: T" + std::to_string(id++) + " cancel (" + (c.atSource ? "source" : "destination") +
                       " folder : [" + c.path.string() + "] " + c.words);
    }
    EXPECT_EQ(rows, want);
    EXPECT_FALSE(fs::exists(out / "S"));
}

// A queue row that cannot be removed (here a trigger refuses it, as a
// read-only database would) stops the queue with one message: no task runs,
// and the scheduler's ticks do not start the same run again.
TEST_F(EngineQueueTest, AQueueRowThatCannotBeRemovedStopsTheQueueWithOneMessage) {
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    addTask(4, "First", src, out);
    addTask(5, "Second", src, out);
    queue(4);
    queue(5);
    exec("create trigger keep_queue before delete on task_queue begin select raise(abort, 'queue row kept'); end");
    auto& e = program();
    e.StartQueue(false);
    ASSERT_TRUE(queueEnded());
    for (int i = 0; i < 10; ++i) tick();  // the scheduler's ticks
    EXPECT_EQ(host.notices, (std::vector<std::string>{"queue row kept"}));
    EXPECT_TRUE(e.QueueHalted());
    EXPECT_FALSE(fs::exists(out / "S")) << "a task ran";
    EXPECT_TRUE(runRows().empty()) << runRows().front().mesg;
    EXPECT_EQ(scalar("select count(*) from task_queue"), "2");

    // A row that a user queues shows the database takes writes again: the
    // queue is tried once more, and stops again with one message.
    queue(6);
    e.StartQueue();
    ASSERT_TRUE(queueEnded());
    EXPECT_EQ(host.notices.size(), 2u);

    // Once rows can be removed again, the next start runs them all.
    exec("drop trigger keep_queue");
    e.StartQueue();
    ASSERT_TRUE(queueEnded());
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(read(out / "S" / "f"), "f");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: First starting'"), "1");
}

// The same with a database file that the user may not write (the test
// cannot make one when it runs as root, which may write any file).
TEST_F(EngineQueueTest, AReadOnlyDatabaseWithAQueuedRunShowsOneMessage) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    addTask(4, "First", src, out);
    queue(4);
    auto& e = program();
    ASSERT_EQ(::chmod(appFile(kTaskDatabaseName).c_str(), 0444), 0);
    e.StartQueue(false);
    ASSERT_TRUE(queueEnded());
    for (int i = 0; i < 10; ++i) tick();
    ::chmod(appFile(kTaskDatabaseName).c_str(), 0644);
    EXPECT_EQ(host.notices.size(), 1u) << (host.notices.empty() ? "" : host.notices.back());
    EXPECT_FALSE(fs::exists(out / "S"));
}

// A database that refuses every write from the start (triggers give the
// refusal of a read-only file, which root cannot be given): the program's
// start-up line and the queue meet the same refusal, which is shown once,
// and log.txt says what was not written.
TEST_F(EngineQueueTest, ADatabaseRefusingWritesFromTheStartIsShownOnceAndLogged) {
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    addTask(4, "First", src, out);
    queue(4);
    const std::string refusal = "attempt to write a readonly database";
    exec("create trigger ro_log before insert on t_log begin select raise(abort, '" + refusal + "'); end");
    exec("create trigger ro_queue before delete on task_queue begin select raise(abort, '" + refusal + "'); end");
    auto& e = program();
    // A row of the task window's (as the start-up line, written at the
    // program's first Open only): its refusal is shown.
    Log_Module::add_log(&host, "Pellora startup at 2024-06-05 10:00:00", 0, 0);
    const std::size_t shown = host.notices.size();
    ASSERT_GE(shown, 1u);
    EXPECT_EQ(host.notices.back(), refusal);
    e.StartQueue(false);
    ASSERT_TRUE(queueEnded());
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(host.notices.size(), shown) << host.notices.back();
    const std::string log = diagnostics();
    EXPECT_NE(log.find("could not be written: " + refusal), std::string::npos) << log;
    EXPECT_NE(log.find("backup queue: stopped, a queue row cannot be removed: " + refusal), std::string::npos) << log;
    EXPECT_TRUE(e.QueueHalted());
    EXPECT_FALSE(fs::exists(out / "S"));
}

TEST_F(EngineQueueTest, PathsWithQuotesAreStoredAndUsedAsGiven) {
    const fs::path src = dir("Bob's files"), out = dir("O'Neil backup");
    write(src / "it's.txt", "q");
    addTask(4, "Bob's task", src, out);
    queue(4);
    runQueue();
    EXPECT_EQ(read(out / "Bob's files" / "it's.txt"), "q");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: Bob''s task starting'"), "1");
}

TEST_F(EngineQueueTest, StopLeavesNoPartialFile) {
    const fs::path src = dir("S"), out = dir("out");
    // A single-file source copied in blocks with a pause each...
    write(src / "one.bin", std::string(32 * 1048576, 's'));
    write(out / "one.bin", "old one");
    addTask(4, "Blocks", src / "one.bin", out);
    queue(4);
    queue(4);  // a waiting row, removed by Stop
    auto& e = program();
    rb::Clock::setSpeed(1);
    e.StartQueue();
    ASSERT_TRUE(rbtest::waitFor([&] { return host.lastProgress > 0; }));
    e.Stop("Task: Blocks", 4, sharedDb());
    EXPECT_EQ(queueThread.State(), rb::Thread::NotRunning);
    EXPECT_EQ(read(out / "one.bin"), "old one");
    EXPECT_EQ(listTree(out), std::vector<std::string>{"one.bin"});
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].t_id, 4);
    EXPECT_EQ(rows[0].mesg.rfind("Task: Blocks terminated by use at ", 0), 0u);
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%successed%' or mesg like '%stopped'"), "0");
    // The killed run's unwinding and Stop both take the panel down.
    EXPECT_EQ(host.panel, (std::vector<std::string>{"begins Blocks 4", "ends", "ends"}));
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), "<null>");
}

TEST_F(EngineQueueTest, StopDuringAWholeFileCopy) {
    const fs::path src = dir("S"), out = dir("out");
    // ...and a file of a folder, copied in one worker call: a large sparse
    // file with a little data in every MiB (the copy keeps its holes, so
    // each piece of data is a step of its own) keeps the worker busy until
    // it is cancelled.
    const fs::path big = src / "huge.img";
    write(big, "");
    fs::resize_file(big, std::uintmax_t(16) << 30);
    {
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        for (std::uintmax_t at = 0; at < (std::uintmax_t(16) << 30); at += 1 << 20) {
            f.seekp(static_cast<std::streamoff>(at));
            f.put('d');
        }
    }
    write(out / "S" / "huge.img", "old image");
    addTask(4, "Worker", src, out);
    queue(4);
    // The copy tells it started by its first step (it may have no name in
    // the folder).
    using Lseek = ReplacedCall<off_t(int, off_t, int)>;
    std::atomic<int> steps{0};
    Lseek lseek("lseek", [&](int fd, off_t at, int whence) {
        ++steps;
        return Lseek::Real()(fd, at, whence);
    });
    auto& e = program();
    e.StartQueue();
    ASSERT_TRUE(rbtest::waitFor([&] { return steps.load() > 0; }));
    e.Stop("Task: Worker", 4, sharedDb());
    EXPECT_EQ(queueThread.State(), rb::Thread::NotRunning);
    // Stop does not wait for the cancelled copy (the windows would stop):
    // the copy drops its temporary file on its worker as it ends.
    auto onlyTheOldFile = [&] {
        try {
            return listTree(out / "S") == std::vector<std::string>{"huge.img"};
        } catch (const fs::filesystem_error&) {
            return false;  // the temporary file went while it was being listed
        }
    };
    EXPECT_TRUE(rbtest::waitFor(onlyTheOldFile)) << ::testing::PrintToString(listTree(out / "S"));
    EXPECT_EQ(read(out / "S" / "huge.img"), "old image");
}

TEST_F(EngineQueueTest, NoDatabaseLeavesTheQueue) {
    addTask(4, "Waits", dir("S"), dir("out"));
    queue(4);
    auto& e = program();
    fs::rename(appFile(kTaskDatabaseName), appFile("moved.db"));
    e.StartQueue();
    ASSERT_TRUE(queueEnded());
    EXPECT_TRUE(noticed("DB file [malvor_backup.db] not found!"));
    fs::rename(appFile("moved.db"), appFile(kTaskDatabaseName));
    EXPECT_EQ(scalar("select count(*) from task_queue"), "1");
}

TEST_F(EngineQueueTest, LanguagePhrases) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    write(appDir / "language" / "en.txt", "9\nstop\n10\nx,went wrong at,went well at,All done\n11\nT,moved,ok,bad,skip\n");
    language.file = rb::GetFolderItem((appDir / "language" / "en.txt").string());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    addTask(4, "Lang", src, out);
    addTask(5, "Lost", appDir / "gone", out);
    queue(4);
    queue(5);
    runQueue();
    EXPECT_EQ(messages("where mesg not like 'Pellora startup at %'"),
              (std::vector<std::string>{"Task: Lang starting", "Task: Lang went well at 2024-06-05 10:00:05",
                                        "T 1.00 Bytes moved, 1 ok, 0 bad, 0 skip",
                                        "Task: Lost cancel (source folder : [" + (appDir / "gone").string() + "] not found",
                                        "Task: Lost went wrong at 2024-06-05 10:00:05", "All done"}));
}

// A language chosen while a run goes on: each line reads the language when
// its own reading is due. The run's file rows keep the texts read at its
// start, the queue's phrases those read at the queue run's start; the
// summary is read when it is written, at the task's end, as Stop's line is
// read when Stop is pressed.
TEST_F(EngineQueueTest, ALanguageChosenDuringARun) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    write(appDir / "language" / "a.txt",
          "10\nx,A failed at,A done at,A end\n11\nTA,movedA,okA,badA,skipA\n12\n"
          "A-Source[??] count =?, skipped?] excluded A?] no change A?Skip link A?A-Output[?] write error A=?] permission A?] create A=\n");
    write(appDir / "language" / "b.txt",
          "10\nx,B failed at,B done at,B end\n11\nTB,movedB,okB,badB,skipB\n12\n"
          "B-Source[??] count =?, skipped?] excluded B?] no change B?Skip link B?B-Output[?] write error B=?] permission B?] create B=\n");
    language.file = rb::GetFolderItem((appDir / "language" / "a.txt").string());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "keep.txt", "k");
    write(src / "one.tmp", "1");
    write(src / "two.tmp", "2");
    addTask(4, "Lang", src, out, false, "*.tmp");
    queue(4);
    // The other language is chosen at the run's first file row.
    host.onRow = [&](const std::string& line) {
        if (line.find("excluded") != std::string::npos)
            language.file = rb::GetFolderItem((appDir / "language" / "b.txt").string());
    };
    runQueue();
    host.onRow = nullptr;
    const std::string shell = rb::GetFolderItem(src.string())->ShellPath();
    auto lines = messages("where mesg not like 'Pellora startup at %'");
    ASSERT_EQ(lines.size(), 6u);
    std::sort(lines.begin() + 1, lines.begin() + 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"Task: Lang starting", "A-Source[" + shell + "/one.tmp] excluded A",
                                               "A-Source[" + shell + "/two.tmp] excluded A",
                                               "Task: Lang A done at 2024-06-05 10:00:05",
                                               "TB 1.00 Bytes movedB, 1 okB, 0 badB, 2 skipB", "A end"}));
}

// The since time of an incremental run is the start of the previous run,
// not the scheduler's stamp.
TEST_F(EngineQueueTest, IncrementalSinceIsTheStartOfTheLastRun) {
    const fs::path src = dir("S"), out = dir("out");
    write(src / "a", "a1");
    write(src / "b", "b1");
    write(src / "c", "c1");
    for (auto f : {"a", "b", "c"}) touch(src / f, "2024-06-05 09:00:00");
    addTask(4, "Incr", src, out, true);
    for (int wd = 0; wd < 7; ++wd) exec("insert into schedule(t_id,weekday,start_hour) values(4,?,11)", {wd});

    // First run by hand at 10:00: never stamped, so a full copy.
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:00")->unixTime());
    queue(4);
    runQueue();
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), "2024-06-05 10:00:00");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like 'Content Modified Date%'"), "0");

    // b changes at 10:30; the scheduler queues the task at 11:00:02.
    write(src / "b", "b2");
    touch(src / "b", "2024-06-05 10:30:00");
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 11:00:02")->unixTime());
    program().Tick(sharedDb());
    ASSERT_TRUE(rbtest::waitFor([&] { return queueThread.State() == rb::Thread::NotRunning &&
                                             scalar("select count(*) from task_queue") == "0"; }, 20000));
    EXPECT_EQ(read(out / "S" / "b"), "b2");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%no change, skipped'"), "2");
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), "2024-06-05 11:00:02");
}

// One file that fails in every run (a folder stands in its place on the
// destination) turns no later incremental run into a full one: every run
// moves the since time to its start, as the queue always does, and notes
// the files it failed, which the next run tries again whatever their date,
// until one copies them.
TEST_F(EngineQueueTest, AFileThatFailsInEveryRunIsTriedAgainAndNothingElseIsCopiedAgain) {
    const fs::path src = dir("S"), out = dir("out");
    for (auto f : {"a", "b", "c"}) {
        write(src / f, std::string(f) + "1");
        touch(src / f, "2024-06-05 09:00:00");
    }
    fs::create_directories(out / "S" / "c" / "blocker");
    addTask(4, "Incr", src, out, true);
    const std::string cRow = "Output file[" + (out / "S" / "c").string() + "]";
    auto runAt = [&](const std::string& at) {
        exec("delete from t_log");
        rb::Date::SetNowForTesting(rb::Date::FromSQL(at)->unixTime());
        queue(4);
        runQueue();
        EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), at);
    };
    auto count = [&](const std::string& like) { return scalar("select count(*) from t_log where mesg like ?", {like}); };

    // Never stamped: a full run; c fails.
    runAt("2024-06-05 10:00:00");
    EXPECT_EQ(read(out / "S" / "a"), "a1");
    EXPECT_EQ(count(cRow + "%"), "1");
    EXPECT_EQ(count("Total %, 2 files success, 1 files failed, 0 files skipped"), "1");

    // Nothing changed: only c is tried, and fails again.
    runAt("2024-06-05 11:00:00");
    EXPECT_EQ(count("%no change, skipped"), "2");
    EXPECT_EQ(count(cRow + "%"), "1");
    EXPECT_EQ(count("Total %, 0 files success, 1 files failed, 2 files skipped"), "1");

    // b changed since the last run's start: b is copied, c tried again.
    write(src / "b", "b2");
    touch(src / "b", "2024-06-05 11:30:00");
    runAt("2024-06-05 12:00:00");
    EXPECT_EQ(read(out / "S" / "b"), "b2");
    EXPECT_EQ(count(cRow + "%"), "1");
    EXPECT_EQ(count("Total %, 1 files success, 1 files failed, 1 files skipped"), "1");

    // What stood in c's way is gone: c is copied, and then tried no more.
    fs::remove_all(out / "S" / "c");
    runAt("2024-06-05 13:00:00");
    EXPECT_EQ(read(out / "S" / "c"), "c1");
    EXPECT_EQ(count("Total %, 1 files success, 0 files failed, 2 files skipped"), "1");
    runAt("2024-06-05 14:00:00");
    EXPECT_EQ(count("Total %, 0 files success, 0 files failed, 3 files skipped"), "1");
}

// The files a run failed are named by their source path; a folder named
// stands for every file in its tree, and nothing beside it.
TEST(EngineFailedPaths, AFileOrAFolderOnItsWayIsHeld) {
    const backup::FailedPaths failed({"/src/a.txt", "/src/sub/", "/src//deep/er"});
    const struct {
        std::string path;
        bool held;
    } cases[] = {
        {"/src/a.txt", true},       {"/src/sub/x", true},          {"/src/sub/y/z.bin", true},
        {"/src/sub", true},         {"/src/deep/er/f", true},      {"/src//a.txt", true},
        {"/src/a.txt2", false},     {"/src/subway/x", false},      {"/src/b.txt", false},
        {"/src", false},            {"/src/deep/e", false},        {"/other/src/a.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(failed.Holds(c.path), c.held) << c.path;
    EXPECT_FALSE(backup::FailedPaths({}).Holds("/src/a.txt"));
}

// The since time is an instant: in the hour that the end of daylight-saving
// time repeats, one local text stands for two instants.
TEST_F(EngineQueueTest, RepeatedDaylightSavingHour) {
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    struct RestoreTz {
        bool had;
        std::string tz;
        ~RestoreTz() {
            if (had) ::setenv("TZ", tz.c_str(), 1);
            else ::unsetenv("TZ");
            ::tzset();
        }
    } restore{oldTz != nullptr, savedTz};
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // 2026-11-01: 01:00-01:59 is lived twice, first EDT (UTC-4) then EST (UTC-5).
    const std::time_t edt0130 = 1793511000;  // 05:30 UTC
    const std::time_t est0130 = edt0130 + 3600;
    const std::time_t edt0110 = edt0130 - 1200, est0110 = est0130 - 1200;
    ASSERT_EQ(rb::Date::FromUnix(edt0130).SQLDateTime(), "2026-11-01 01:30:00");
    ASSERT_EQ(rb::Date::FromUnix(est0130).SQLDateTime(), "2026-11-01 01:30:00");
    ASSERT_EQ(rb::Date::FromUnix(est0110).SQLDateTime(), "2026-11-01 01:10:00");
    struct Case {
        const char* what;
        std::optional<std::time_t> storedInstant;  // none: a row of an older program
        std::time_t modified;
        bool copied;
    } cases[] = {
        {"run began 01:30 EDT, file changed 01:10 EST", edt0130, est0110, true},
        {"run began 01:30 EST, file changed 01:10 EST", est0130, est0110, false},
        {"text alone, read as 01:30 EDT; file changed 01:10 EST", std::nullopt, est0110, true},
        {"text alone, read as 01:30 EDT; file changed 01:10 EDT", std::nullopt, edt0110, false},
        {"an instant that no longer matches the text is ignored", edt0130 - 86400, edt0110, false},
    };
    rb::Date::SetNowForTesting(est0130 + 3600);
    int id = 10;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir("S" + std::to_string(id)), out = dir("out" + std::to_string(id));
        write(src / "ledger.txt", "new");
        write(out / src.filename() / "ledger.txt", "old");
        struct timespec ts[2] = {{c.modified, 0}, {c.modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / "ledger.txt").c_str(), ts, 0), 0);
        addTask(id, "DST", src, out, true);
        exec("update task set Last_backup_time='2026-11-01 01:30:00', Last_backup_instant=? where t_id=?",
             {c.storedInstant ? rb::SqlValue(static_cast<long long>(*c.storedInstant)) : rb::SqlValue(), id});
        queue(id);
        runQueue();
        EXPECT_EQ(read(out / src.filename() / "ledger.txt"), c.copied ? "new" : "old");
        // A run without failures stores the new since time with its instant.
        EXPECT_EQ(scalar("select Last_backup_instant from task where t_id=?", {id}),
                  std::to_string(est0130 + 3600));
        ++id;
    }
}

// FIFOs, sockets and devices are skipped, not failed, so they do not hold
// back the since time of an incremental task.
TEST_F(EngineQueueTest, SpecialFilesDoNotHoldTheSinceTimeBack) {
    const fs::path src = dir("S"), out = dir("out");
    write(src / "a.txt", "a");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", src / "zero");
    addTask(4, "Special", src, out, true);
    exec("update task set Last_backup_time='2024-06-01 00:00:00' where t_id=4");
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:00")->unixTime());
    queue(4);
    runQueue();
    EXPECT_EQ(read(out / "S" / "a.txt"), "a");
    EXPECT_EQ(scalar("select count(*) from t_log where err_code=-1"), "0");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%not a regular file, skipped'"), "2");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like 'Total %, 1 files success, 0 files failed, 2 files skipped'"),
              "1");
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), "2024-06-05 10:00:00");
}

// The look at a task's destination before its run hangs (a share whose
// server stopped): it runs on a worker, never on the event loop's thread,
// so the timers go on meanwhile; it is given up at the stall bound, and the
// task ends with a time-out, not with "not found" for a folder that exists.
TEST_F(EngineQueueTest, ADestinationThatDoesNotAnswerHoldsNoWindowAndIsNotTakenForMissing) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "f", "f");
    addTask(4, "Hung", src, out);
    queue(4);
    const std::thread::id loop = std::this_thread::get_id();
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> lookedOnLoop{false}, looked{false};
    using Stat = ReplacedCall<int(int, const char*, int, unsigned, struct statx*)>;
    Stat hang("statx", [&, gate](int fd, const char* path, int flags, unsigned mask, struct statx* st) {
        if (std::this_thread::get_id() == loop) {
            lookedOnLoop = true;  // (and not held: the test would stand still with it)
            return Stat::Real()(fd, path, flags, mask, st);
        }
        if (out == path) {
            looked = true;
            std::unique_lock<std::mutex> lk(gate->m);
            gate->cv.wait(lk, [&] { return gate->open; });
        }
        return Stat::Real()(fd, path, flags, mask, st);
    });
    int ticks = 0;
    rb::Timer tick;
    tick.Period(20);
    tick.Mode(rb::Timer::ModeMultiple);
    tick.Action = [&] { ++ticks; };
    tick.Enabled(true);
    engine();
    queueThread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return looked.load(); }));
    // The look stays held until the gate opens: the timers tick meanwhile.
    const int ticksAtLook = ticks;
    EXPECT_TRUE(rbtest::waitFor([&] { return ticks > ticksAtLook + 3; }))
        << "the timers stood still while the destination was looked at";
    EXPECT_NE(queueThread.State(), rb::Thread::NotRunning);
    rb::AdvanceStallClock(61000);
    ASSERT_TRUE(rbtest::waitFor([&] { return queueThread.State() == rb::Thread::NotRunning; }, 20000));
    gate->release();
    EXPECT_FALSE(lookedOnLoop) << "a task's folder was looked at on the event loop's thread";
    auto has = [&](int64_t id, const std::string& m) {
        for (auto& r : runRows())
            if (r.t_id == id && r.mesg == m) return true;
        return false;
    };
    EXPECT_TRUE(has(0, "Task: Hung cancel (destination folder : [" + out.string() + "] time-out, error code=110, no answer in time"));
    EXPECT_TRUE(has(4, "Task: Hung backup failed at 2024-06-05 10:00:05"));
    EXPECT_FALSE(has(0, "Task: Hung cancel (destination folder : [" + out.string() + "] not found"));
    EXPECT_FALSE(fs::exists(out / "S"));
}

}  // namespace enginetest
