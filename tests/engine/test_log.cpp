// The run log: t_log rows, the run log lines its host is shown, and the
// summary with a language file.
#include "engine_fixture.h"

#include <sqlite3.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace enginetest {

class EngineLogTest : public EngineTest {
protected:
    void logStaysBounded(int pageSize);
};

TEST_F(EngineLogTest, RowAndLineKeepTheMessageAsGiven) {
    program();
    const std::size_t before = host.rows.size();
    rb::Date::SetNowForTesting(1700000000);
    const std::string when = rb::Date().SQLDateTime();
    Log_Module::add_log(&host, "Task: Bob's files queued", 0, -1);
    auto rows = logRows("where t_id=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mesg, "Task: Bob's files queued");  // bound, not quote-replaced
    EXPECT_EQ(rows[0].time, when);
    EXPECT_EQ(rows[0].err, 0);
    ASSERT_EQ(host.rows.size(), before + 1);
    EXPECT_EQ(host.rows[before], when + "[-1] Task: Bob's files queued");
    // The row is committed: another connection sees it at once.
    EXPECT_EQ(scalar("select count(*) from t_log where err_code=0 and t_id=-1"), "1");
}

TEST_F(EngineLogTest, MissingDatabaseDropsTheEvent) {
    program();
    const std::size_t before = host.rows.size();
    fs::remove(appFile(kTaskDatabaseName));
    Log_Module::add_log(&host, "lost", 0, 0);
    EXPECT_TRUE(noticed("DB file [malvor_backup.db] not found!"));
    EXPECT_EQ(host.rows.size(), before);
    EXPECT_FALSE(fs::exists(appFile(kTaskDatabaseName)));  // never created by the log
}

// A database file that is there but does not open names its cause, not
// "not found" (which stays for a file that is not there). Outside a run the
// caller waits on the notice; on the queue thread during a run nothing holds
// the run: the host is told not to hold the caller, and log.txt has the row.
TEST_F(EngineLogTest, AFileThatDoesNotOpenNamesItsCauseAndHoldsNoRun) {
    program();
    const fs::path file = appFile(kTaskDatabaseName);
    struct Case {
        const char* what;
        bool present;
        std::string shown;
    };
    for (const Case& c : {Case{"not a database", true, "file is not a database"},
                          Case{"not there", false, "DB file [malvor_backup.db] not found!"}}) {
        SCOPED_TRACE(c.what);
        std::size_t seen = host.notices.size();
        fs::remove(file);
        fs::remove(appDir / (std::string(kTaskDatabaseName) + "-wal"));
        fs::remove(appDir / (std::string(kTaskDatabaseName) + "-shm"));
        if (c.present) write(file, std::string(4096, 'x'));

        Log_Module::add_log(&host, "outside", 0, 0);
        ASSERT_EQ(host.notices.size(), seen + 1);
        EXPECT_EQ(host.notices[seen], c.shown);
        EXPECT_TRUE(host.noticeWaits[seen]) << "the box outside a run is the caller's";

        seen = host.notices.size();
        rb::Thread run;
        run.RunHandler = [&] {
            auto log = std::make_unique<Log_Module::RunLog>(&host);
            log->add_log("in a run", 0, 4);
            log.reset();
        };
        run.Run();
        ASSERT_TRUE(rbtest::waitFor([&] { return run.State() == rb::Thread::NotRunning; }, 20000));
        ASSERT_EQ(host.notices.size(), seen + 1);
        EXPECT_FALSE(host.noticeWaits[seen]) << "the run waited on a box";
        EXPECT_EQ(host.notices[seen].rfind(c.shown, 0), 0u) << host.notices[seen];
        EXPECT_NE(diagnostics().find("\"in a run\" could not be written: " + c.shown), std::string::npos);
    }
}

TEST_F(EngineLogTest, FailedInsertShowsTheErrorAndStillAddsTheLine) {
    program();
    const std::size_t before = host.rows.size();
    exec("drop table t_log");
    Log_Module::add_log(&host, "no table", -1, 7);
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_NE(host.notices[0].find("t_log"), std::string::npos);
    EXPECT_EQ(host.rows.size(), before + 1);
    // Nothing stays pending on the shared file: another writer is not blocked.
    exec("create table probe(x integer)");
}

TEST_F(EngineLogTest, APairIsCommittedTogetherOrNotAtAll) {
    program();
    const std::size_t before = host.rows.size();
    Log_Module::add_log_pair(&host, "first", 0, "second", -1, 9);
    auto rows = logRows("where t_id=9");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].mesg, "first");
    EXPECT_EQ(rows[0].err, 0);
    EXPECT_EQ(rows[1].mesg, "second");
    EXPECT_EQ(rows[1].err, -1);
    ASSERT_EQ(host.rows.size(), before + 2);
    EXPECT_NE(host.rows[before + 1].find("[9] second"), std::string::npos);

    // The second insert refused: neither row stays, the error is shown once,
    // both lines still reach the list, and nothing is left pending.
    exec("create trigger refuse_second before insert on t_log when new.mesg = 'no' "
         "begin select raise(abort, 'refused'); end");
    Log_Module::add_log_pair(&host, "yes", 0, "no", 0, 11);
    EXPECT_TRUE(logRows("where t_id=11").empty());
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_NE(host.notices[0].find("refused"), std::string::npos);
    EXPECT_EQ(host.rows.size(), before + 4);
    exec("create table probe(x integer)");
    Log_Module::add_log(&host, "after", 0, 11);
    EXPECT_EQ(logRows("where t_id=11").size(), 1u);
}

// A run commits its rows one file at a time; the write-ahead log they go to
// is checkpointed beside the run and never grows past about 16 MB, and every
// row is there once the run has ended.
// The log's bound is in bytes, whatever the file's pages: 16 KiB in a file
// the program made, 4 KiB in an older one.
void EngineLogTest::logStaysBounded(int pageSize) {
    program();
    EXPECT_EQ(scalar("pragma page_size"), std::to_string(pageSize));
    const fs::path wal = appDir / (std::string(kTaskDatabaseName) + "-wal");
    std::uintmax_t largest = 0;
    const std::uintmax_t before = fs::file_size(appDir / kTaskDatabaseName);
    auto log = std::make_unique<Log_Module::RunLog>(&host);
    for (int i = 0; i < 6000; ++i) {
        log->add_log_pair("date " + std::to_string(i), 0, "file " + std::to_string(i), 0, 5);
        std::error_code ec;
        if (i % 50 == 0) largest = std::max(largest, fs::file_size(wal, ec));
    }
    log.reset();
    EXPECT_EQ(scalar("select count(*) from t_log where t_id=5"), "12000");
    EXPECT_EQ(scalar("select mesg from t_log where t_id=5 order by rowid desc limit 1"), "file 5999");
    EXPECT_GT(largest, 0u);
    // 16 MB of pages with their frame headers, and the commit that passed it.
    EXPECT_LE(largest, (16384000u + 409600u) / pageSize * (pageSize + 24));
    // The database file holds the rows of the checkpoints (all 12,000 take
    // about 460 KB; the last ones may still be in the log only).
    EXPECT_GT(fs::file_size(appDir / kTaskDatabaseName), before + 200u * 1024);
}

TEST_F(EngineLogTest, ARunsLogIsCheckpointedAndStaysBounded) { logStaysBounded(16384); }

class EngineLogOlderFileTest : public EngineLogTest {
protected:
    EngineLogOlderFileTest() { createDatabase = false; }
};

TEST_F(EngineLogOlderFileTest, ARunsLogIsCheckpointedAndStaysBoundedInAFileOfSmallPages) {
    // A file made before pages were 16 KiB: its tables on SQLite's 4 KiB.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(appFile(kTaskDatabaseName).c_str(), &h), SQLITE_OK);
    for (const std::string& sql : TaskTableStatements())
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_exec(h, "pragma journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    logStaysBounded(4096);
}

// On the queue thread a run's rows are committed together when the thread
// lets anything else run: whatever runs meanwhile (here the event loop, at
// each kind of wait) finds every row the list shows on the file, in the
// order they were added.
TEST_F(EngineLogTest, ARunsRowsAreOnTheFileWheneverAnythingElseRuns) {
    program();
    const std::size_t listBefore = host.rows.size();
    int checks = 0;
    std::string mismatch;
    auto check = [&] {
        ++checks;
        const std::string onFile = scalar("select count(*) from t_log where t_id=12");
        const std::size_t shown = host.rows.size() - listBefore;
        if (mismatch.empty() && onFile != std::to_string(shown))
            mismatch = onFile + " rows on the file, " + std::to_string(shown) + " shown";
    };
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, check);
    probe.start(0);
    bool ended = false;
    rb::Thread run;
    run.RunHandler = [&] {
        auto log = std::make_unique<Log_Module::RunLog>(&host);
        int n = 0;
        auto some = [&] {
            for (int i = 0; i < 7; ++i, ++n)
                log->add_log_pair("date " + std::to_string(n), 0, "file " + std::to_string(n), 0, 12);
        };
        for (int round = 0; round < 20; ++round) {
            some();
            rb::YieldPoint();
            some();
            rb::SleepCurrent(1);
            some();
            rb::RunBlocking([](const std::atomic<bool>&) {});
            some();
            rb::CallOnEventLoop([&] { check(); });
            some();
            rb::WakeUp wake;
            wake.Wake();
            wake.Wait(1000);
        }
        // More rows than are held at once, without a yield.
        for (int i = 0; i < 1500; ++i) log->add_log("row " + std::to_string(i), 0, 12);
        rb::YieldPoint();
        some();
        log.reset();
        ended = true;
    };
    run.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return ended; }, 60000));
    probe.stop();
    check();
    EXPECT_GT(checks, 100);
    EXPECT_EQ(mismatch, "");
    const auto rows = messages("where t_id=12");
    ASSERT_EQ(rows.size(), 2u * 7 * 5 * 20 + 1500 + 14);
    EXPECT_EQ(rows.front(), "date 0");
    EXPECT_EQ(rows[1], "file 0");
    EXPECT_EQ(rows[2u * 7 * 5 * 20], "row 0");
    EXPECT_EQ(rows.back(), "file " + std::to_string(7 * 5 * 20 + 6));
}

// Each row of a run carries the time it was written at, however the run
// gathers its rows before they are stored: the test's clock moves one second
// after each file's pair of rows, and the rows on the file and the lines
// shown follow it.
TEST_F(EngineLogTest, EachRowOfARunKeepsTheTimeItWasWrittenAt) {
    const fs::path src = dir("S"), out = dir("out");
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    for (const auto& n : names) {
        write(src / n, n);
        touch(src / n, "2024-06-05 09:00:00");
        write(out / "S" / n, n);
    }
    addTask(4, "Timed", src, out, true);
    exec("update task set Last_backup_time='2024-06-05 10:00:00' where t_id=4");
    const std::time_t start = rb::Date::FromSQL("2024-06-05 11:00:00")->unixTime();
    std::time_t now = start;
    rb::Date::SetNowForTesting(now);
    host.onRow = [&](const std::string& line) {
        if (line.find("] no change, skipped") != std::string::npos) rb::Date::SetNowForTesting(++now);
    };
    queueRun(4);
    runQueue();

    // Each file's two rows at its own second, then the run's end.
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < names.size(); ++k)
        expected.insert(expected.end(), 2, rb::Date::FromUnix(start + static_cast<std::time_t>(k)).SQLDateTime());
    expected.insert(expected.end(), 2, rb::Date::FromUnix(now).SQLDateTime());
    std::vector<std::string> stored, shown;
    for (const auto& r : logRows("where t_id=4")) stored.push_back(r.time);
    for (const auto& line : host.rows)
        if (line.find("[4] ") != std::string::npos) shown.push_back(line.substr(0, line.find('[')));
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(scalar("select log_time from t_log where mesg='Task: Timed starting'"),
              rb::Date::FromUnix(start).SQLDateTime());
}

// A run's thread killed while its rows wait on a database that another
// connection holds keeps them: the end of the run writes them once the
// database is free.
TEST_F(EngineLogTest, RowsOfARunKilledWhileTheyWaitOnABusyDatabaseAreWrittenAtItsEnd) {
    program();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(appFile(kTaskDatabaseName).c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    struct Close {
        sqlite3* h;
        ~Close() { sqlite3_close_v2(h); }
    } closeHolder{holder};
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    bool waiting = false;
    rb::Thread run;
    run.RunHandler = [&] {
        Log_Module::RunLog log(&host);
        for (int i = 0; i < 10; ++i) log.add_log("held " + std::to_string(i), 0, 13);
        waiting = true;
        rb::YieldPoint();  // the rows meet the busy database here
        log.add_log("never", 0, 13);
    };
    run.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return waiting; }, 20000));
    // The thread goes on from its yield to the busy database: it either
    // waits there or, had the rows not waited, ends.
    ASSERT_TRUE(rbtest::waitFor([&] {
        const int st = run.State();
        return st == rb::Thread::Sleeping || st == rb::Thread::NotRunning;
    }));
    ASSERT_EQ(run.State(), rb::Thread::Sleeping) << "the rows did not wait on the database";
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    run.Kill();
    ASSERT_TRUE(rbtest::waitFor([&] { return run.State() == rb::Thread::NotRunning; }, 20000));
    const auto rows = messages("where t_id=13");
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front(), "held 0");
    EXPECT_EQ(rows.back(), "held 9");
    EXPECT_EQ(diagnostics().find("could not be written"), std::string::npos);
}

// A commit of a run's rows that the database refuses loses those rows only,
// each one reported, and leaves nothing pending: the rows after it are
// written.
TEST_F(EngineLogTest, ARefusedCommitOfARunReportsEachRowItHeld) {
    program();
    exec("create trigger refuse before insert on t_log when new.mesg = 'refused' "
         "begin select raise(abort, 'no such row wanted'); end");
    bool ended = false;
    rb::Thread run;
    run.RunHandler = [&] {
        auto log = std::make_unique<Log_Module::RunLog>(&host);
        log->add_log("kept", 0, 14);
        rb::YieldPoint();
        log->add_log("with it", 0, 14);
        log->add_log("refused", 0, 14);
        log->add_log("after it", 0, 14);
        rb::YieldPoint();
        log->add_log("later", 0, 14);
        log.reset();
        ended = true;
    };
    run.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return ended; }, 20000));
    EXPECT_EQ(messages("where t_id=14"), (std::vector<std::string>{"kept", "later"}));
    const std::string logText = diagnostics();
    for (const char* lost : {"with it", "refused", "after it"})
        EXPECT_NE(logText.find(std::string("\"") + lost + "\" could not be written: no such row wanted"), std::string::npos)
            << lost;
}

class EngineSummaryLanguageTest : public EngineTest {
protected:
    void useLanguage(const std::string& body) {
        write(appDir / "language" / "en.txt", body);
        language.file = rb::GetFolderItem((appDir / "language" / "en.txt").string());
        language.select = 0;
    }
};

TEST_F(EngineSummaryLanguageTest, SectionElevenWords) {
    Log_Module::RunCounts counts;
    counts.add_count(true, 2048, false);
    counts.add_count(false, 0, true);
    struct Case {
        const char* file;
        const char* summary;
    } cases[] = {
        {"10\nx\n11\nTotal,transfered,files success,files failed,files skipped\n12\n",
         "Total 2.00 KB transfered, 1 files success, 0 files failed, 1 files skipped"},
        {"11\nA,B,C\n", "A 2.00 KB B, 1 C, 0 , 1 "},   // missing fields are empty
        {"11\n\n12\n", " 2.00 KB , 1 , 0 , 1 "},        // empty line: numbers and separators
        {"11\n", " 2.00 KB , 1 , 0 , 1 "},              // file ends right after the marker
        {"1\n2\n3\n",                                   // no marker: the English words
         "Total 2.00 KB transfered, 1 files success, 0 files failed, 1 files skipped"},
    };
    for (auto& c : cases) {
        useLanguage(c.file);
        EXPECT_EQ(Log_Module::read_count(counts, language), c.summary) << c.file;
    }
    language.file = rb::GetFolderItem((appDir / "language" / "missing.txt").string());
    EXPECT_EQ(Log_Module::read_count(counts, language), "Total 2.00 KB transfered, 1 files success, 0 files failed, 1 files skipped");
}

TEST_F(EngineSummaryLanguageTest, ChineseFileIsReadAsMacChineseTrad) {
    // Big5 bytes of the first word; the line comes back as UTF-8.
    useLanguage(std::string("11\n") + "\xA5\xFE" + ",b,c,d,e\n");
    language.select = 1;
    std::string s = Log_Module::read_count({}, language);
    EXPECT_EQ(s.rfind("\xE5\x85\xA8 0.00 Bytes b, 0 c", 0), 0u) << s;
}

}  // namespace enginetest

namespace enginetest {
namespace {

// A checkpoint that hangs as on a disk that stopped answering, until the
// test lets it go (or half a minute has passed, so a broken build ends).
std::atomic<bool> g_checkpointHeld{false}, g_checkpointEntered{false}, g_checkpointLeft{false};
void hangingCheckpoint(sqlite3*) {
    g_checkpointEntered = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_checkpointHeld && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_checkpointLeft = true;
}

}  // namespace

// The end of a run, on the event loop's thread, does not wait for good on
// a checkpoint that hangs: the checkpoint thread is let go, and the next run
// checkpoints on a thread of its own.
TEST_F(EngineLogTest, AHangingCheckpointDoesNotHoldTheEndOfARun) {
    program();
    g_checkpointHeld = true;
    g_checkpointEntered = g_checkpointLeft = false;
    Log_Module::SetCheckpointCall(&hangingCheckpoint);
    struct Restore {
        ~Restore() {
            g_checkpointHeld = false;
            Log_Module::SetCheckpointCall(nullptr);
        }
    } restore;
    auto log = std::make_unique<Log_Module::RunLog>(&host);
    for (int i = 0; i < 20000 && !g_checkpointEntered; ++i)
        log->add_log_pair("date " + std::to_string(i), 0, "file " + std::to_string(i), 0, 5);
    ASSERT_TRUE(rbtest::waitFor([] { return g_checkpointEntered.load(); }, 20000));
    log.reset();
    EXPECT_FALSE(g_checkpointLeft) << "the end of the run waited for the hanging checkpoint";

    // Let go, the old thread ends by itself; a new run checkpoints as usual.
    g_checkpointHeld = false;
    Log_Module::SetCheckpointCall(nullptr);
    ASSERT_TRUE(rbtest::waitFor([] { return g_checkpointLeft.load(); }, 20000));
    log = std::make_unique<Log_Module::RunLog>(&host);
    log->add_log("after", 0, 6);
    log.reset();
    EXPECT_EQ(scalar("select count(*) from t_log where t_id=6"), "1");
}

}  // namespace enginetest
