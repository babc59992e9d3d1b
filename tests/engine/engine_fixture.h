#pragma once
// Shared fixture of the backup engine tests: an application folder with a
// task database, the program's engine with a host of the test's own (no
// window), trees to copy and the rows they leave.
#include "engine/engine.h"
#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "engine/scheduler.h"
#include "fake_host.h"
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/thread.h"
#include "rbframework/worker.h"
#include "tests/support/harness.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace enginetest {

namespace fs = std::filesystem;

struct LogRow {
    int64_t t_id;
    std::string time;
    std::string mesg;
    int64_t err;
};

class EngineTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        rb::Date::SetNowForTesting(std::nullopt);
        rb::Clock::setSpeed(20);
        // No work is taken for stalled because the machine is busy: stall
        // time passes only when a test moves it.
        rb::HoldStallClock();
        if (createDatabase) makeDatabase();
    }
    void TearDown() override {
        queueThread.Kill();
        engine_.reset();
        rbtest::closeAllWindows();
        db_.reset();
        if (sharedDb_) sharedDb_->Close();
        sharedDb_.reset();
        rb::Date::SetNowForTesting(std::nullopt);
        rb::Clock::setSpeed(1);
        rb::ReleaseStallClock();
        rbtest::AppTest::TearDown();
    }

    // The language in force, as the program's task store would hold it
    // (none: the built-in English texts); the engine asks for it when its
    // lines are due.
    backup::LanguageChoice language;
    bool createDatabase = true;

    void makeDatabase() {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        ASSERT_TRUE(db.CreateDatabaseFile());
        ASSERT_TRUE(CreateTaskTables(db));
    }

    // A connection of the test's own.
    rb::REALSQLDatabase& db() {
        if (!db_) {
            db_ = std::make_unique<rb::REALSQLDatabase>();
            db_->DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
            EXPECT_TRUE(db_->Connect());
        }
        return *db_;
    }
    void exec(const std::string& sql, const rb::SqlParams& p = {}) {
        db().SQLExecute(sql, p);
        ASSERT_FALSE(db().Error()) << sql << ": " << db().ErrorMessage();
        db().Commit();
    }
    std::string scalar(const std::string& sql, const rb::SqlParams& p = {}) {
        auto rs = db().SQLSelect(sql, p);
        if (!rs || rs->EOF()) return "<none>";
        return rs->IdxField(1).IsNull() ? "<null>" : rs->IdxField(1).StringValue();
    }
    std::vector<LogRow> logRows(const std::string& where = "") {
        std::vector<LogRow> v;
        auto rs = db().SQLSelect("select t_id, log_time, mesg, err_code from t_log " + where + " order by rowid");
        for (; rs && !rs->EOF(); rs->MoveNext())
            v.push_back({rs->IdxField(1).IntegerValue(), rs->IdxField(2).StringValue(), rs->IdxField(3).StringValue(),
                         rs->IdxField(4).IntegerValue()});
        return v;
    }
    std::vector<std::string> messages(const std::string& where = "") {
        std::vector<std::string> v;
        for (auto& r : logRows(where)) v.push_back(r.mesg);
        return v;
    }

    // What the engine reports to (its rows, panel, notices and log.txt
    // lines), and the thread its queue runs on.
    FakeHost host;
    rb::Thread queueThread;
    // An engine of the test's own, reporting to `host`; made at the first
    // call. Its queue thread runs the queue unless a test gives it another
    // body.
    backup::Engine& engine() {
        if (!engine_) {
            engine_ = std::make_unique<backup::Engine>(host, queueThread);
            // The program's engine asks the task store for its language.
            engine_->SetLanguageSource([this] { return language; });
            queueThread.RunHandler = [this] { engine_->RunQueue(); };
        }
        return *engine_;
    }
    // The shared connection of the event loop, opened as the program opens
    // it (made when missing), for the scheduler's ticks, a run asked for
    // now and Stop.
    std::shared_ptr<rb::REALSQLDatabase> sharedDb_;
    const std::shared_ptr<rb::REALSQLDatabase>& sharedDb() {
        auto& shared = sharedDb_;
        if (!shared) {
            shared = std::make_shared<rb::REALSQLDatabase>();
            shared->DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
            EXPECT_TRUE(shared->Connect()) << shared->ErrorMessage();
            EnsureTaskColumns(*shared);
            TuneTaskDatabase(*shared);
        }
        return shared;
    }
    // The program as the engine meets it: its engine and the shared connection.
    backup::Engine& program() {
        sharedDb();
        return engine();
    }
    // One scheduler tick on the shared connection, then the queue thread it
    // started (if any) to its end.
    void tick() {
        program().Tick(sharedDb());
        ASSERT_TRUE(rbtest::waitFor([&] { return queueThread.State() == rb::Thread::NotRunning; }, 20000));
    }
    // True when the host was given a notice with this text.
    bool noticed(const std::string& text) const {
        return std::find(host.notices.begin(), host.notices.end(), text) != host.notices.end();
    }
    // The lines the host was given for log.txt, one a line.
    std::string diagnostics() const {
        std::string all;
        for (auto& l : host.diagnostics) all += l + "\n";
        return all;
    }
    // Waits for the queue thread to end.
    bool queueEnded(int timeoutMs = 20000) {
        return rbtest::waitFor([&] { return queueThread.State() == rb::Thread::NotRunning; }, timeoutMs);
    }

    void addTask(int t_id, const std::string& name, const fs::path& src, const fs::path& dst, bool incr = false,
                 const std::string& excluded = "") {
        exec("insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,excluded_extensions,incr,QB) "
             "values(?,?,?,?,'2020-01-01 00:00:00','2020-01-01 00:00:00','New',?,?,'False')",
             {t_id, name, src.string(), dst.string(), excluded, incr});
    }

    // Queues a run of t_id as every writer does, committed.
    void queueRun(int64_t t_id, const std::string& when = kPriorityQueueTime) {
        ASSERT_TRUE(backup::AddQueueRow(db(), t_id, when)) << db().ErrorMessage();
        db().Commit();
        ASSERT_FALSE(db().Error()) << db().ErrorMessage();
    }

    // Runs every waiting queue row through the queue thread, as Run does.
    void runQueue() {
        program().StartQueue();
        ASSERT_TRUE(queueEnded());
    }

    fs::path dir(const std::string& name) {
        fs::path p = appDir / name;
        fs::create_directories(p);
        return p;
    }
    static void write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string read(const fs::path& p) { return readFile(p); }
    // Sets a file's modification time to a local date-time text.
    static void touch(const fs::path& p, const std::string& sqlTime) {
        auto d = rb::Date::FromSQL(sqlTime);
        ASSERT_TRUE(d.has_value());
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = d->unixTime();
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    // Files in a tree (relative paths), the temporary ones included.
    static std::vector<std::string> listTree(const fs::path& root) {
        std::vector<std::string> v;
        if (!fs::exists(root)) return v;
        for (auto& e : fs::recursive_directory_iterator(root))
            v.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
        std::sort(v.begin(), v.end());
        return v;
    }

private:
    std::unique_ptr<rb::REALSQLDatabase> db_;
    std::unique_ptr<backup::Engine> engine_;
};

}  // namespace enginetest
