// The engine's threads: the walk's folder listers beside a call that hangs,
// the run log's writer, and the hand-off of a job to a worker that sleeps.
#include "engine/log_writer.h"
#include "copy_fixture.h"
#include "rbframework/thread.h"
#include "rbframework/worker.h"
#include "syscall_seam.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Every timed wait on a condition of this program ends here first: the
// waits of each thread that ran out of time (rather than being woken) are
// counted, so that a test can tell a worker woken for its job from one that
// found the job only when its own sleep ran out.
namespace {
thread_local uint64_t t_timedOutWaits = 0;
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* abstime) {
    using Real = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    const int rc = real(cond, mutex, clock, abstime);
    if (rc == ETIMEDOUT) ++t_timedOutWaits;
    return rc;
}

namespace enginetest {

namespace {

using StatAtCall = ReplacedCall<int(int, const char*, int, unsigned, struct statx*)>;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

class EngineThreadsTest : public EngineCopyTest {};

// A folder lister left on a call that hangs (a share that stopped answering
// under one run) is never handed the listings of a later run elsewhere:
// those would wait behind the hung call, and their folders, readable, would
// fail with the time-out. The later run's listings are held until three are
// under way, so that every lister of the group is busy when the rest are
// handed out.
TEST_F(EngineThreadsTest, AListerLeftOnAHungCallIsHandedNoListingOfALaterRun) {
    const fs::path hung = dir("Hsrc"), held = dir("Bsrc"), dstA = dir("DA"), dstB = dir("DB");
    write(hung / "h1" / "hang-here", "h");
    constexpr int kFolders = 12;
    for (int i = 0; i < kFolders; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "bf%02d", i);
        write(held / name / "f.txt", name);
    }
    auto gate = std::make_shared<Gate>();
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        int waiting = 0;
        bool open = false;
    };
    auto hold = std::make_shared<Hold>();
    StatAtCall statAt("statx", [gate, hold](int dirFd, const char* name, int flags, unsigned mask, struct statx* st) {
        const std::string folder = pathOfFd(dirFd);
        if (std::string(name) == "hang-here") gate->hang();
        if (folder.find("/Bsrc/bf") != std::string::npos) {
            // Held until three listings of the run are under way (or, on a
            // machine where they never are at once, a while later: the test
            // then proves less, and still passes or fails on what it saw).
            std::unique_lock<std::mutex> lock(hold->m);
            ++hold->waiting;
            hold->cv.notify_all();
            hold->cv.wait_for(lock, std::chrono::seconds(10), [&] { return hold->open || hold->waiting >= 3; });
            hold->open = true;
            hold->cv.notify_all();
        }
        return StatAtCall::Real()(dirFd, name, flags, mask, st);
    });

    // The first run's lister hangs on h1; the run gives the folder up.
    copy(hung, dstA, std::nullopt);
    EXPECT_EQ(taskLines(), std::vector<std::string>{"Output folder[" + (dstA / "Hsrc" / "h1").string() +
                                                    "] time-out, error code=110, no answer in time, 1 files not copied"})
        << "the first run's hang was not met where the test means it";

    // A run elsewhere, on the program's own clock (a listing that waited
    // behind the hung call would fail after the stall time, as it would for
    // the user), finds every folder readable.
    exec("delete from t_log");
    rb::ReleaseStallClock();
    const double speed = rb::Clock::speed();
    rb::Clock::setSpeed(1);
    copy(held, dstB, std::nullopt);
    rb::Clock::setSpeed(speed);
    rb::HoldStallClock();
    EXPECT_EQ(taskLines(), std::vector<std::string>{});
    EXPECT_EQ(engine().counts().file_count, static_cast<uint64_t>(kFolders));
    EXPECT_EQ(engine().counts().failed_count, 0u);
    EXPECT_EQ(read(dstB / "Bsrc" / "bf07" / "f.txt"), "bf07");

    gate->release();
    ASSERT_TRUE(rbtest::waitFor([] { return !rb::AnyStalledWorkPending(); }, 60000));
}

// A worker that sleeps between two jobs is woken when the next one is
// handed to it, rather than finding it only when its own sleep runs out
// (each hand-off of a run would then wait out that sleep). Each job notes
// its worker's thread and how many of that thread's timed waits ran out;
// a job taken by the same thread after a wait that ran out was found late.
TEST_F(EngineThreadsTest, ASleepingWorkerIsWokenByTheJobHandedToIt) {
    struct Seen {
        pid_t thread = 0;
        uint64_t timedOut = 0;
    };
    int handOffs = 0, late = 0;
    bool ended = false;
    rb::Thread t;
    t.RunHandler = [&] {
        for (int k = 0; k < 200 && handOffs < 8; ++k) {
            auto before = std::make_shared<Seen>();
            auto after = std::make_shared<Seen>();
            if (rb::RunOnWorker(
                    [before](rb::WorkerJob&) {
                        before->thread = threadId();
                        before->timedOut = t_timedOutWaits;
                    },
                    60000) != rb::WorkerResult::Done)
                break;
            // The worker goes to sleep as soon as its job has ended: handed
            // the next one when it sleeps (its thread is seen sleeping).
            const std::string state = "/proc/self/task/" + std::to_string(before->thread) + "/stat";
            auto sleeping = [&] {
                FILE* f = std::fopen(state.c_str(), "r");
                if (!f) return false;
                char buf[512] = {};
                const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                std::fclose(f);
                const std::string s(buf, n);
                const auto paren = s.rfind(')');
                return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'S';
            };
            for (int i = 0; i < 1000 && !sleeping(); ++i) rb::SleepCurrent(1, false);
            if (rb::RunOnWorker(
                    [after](rb::WorkerJob&) {
                        after->thread = threadId();
                        after->timedOut = t_timedOutWaits;
                    },
                    60000) != rb::WorkerResult::Done)
                break;
            // A thread that ended after its sleep ran out with nothing to do
            // (a test held up for that long) is no hand-off to a sleeper.
            if (after->thread != before->thread) continue;
            ++handOffs;
            if (after->timedOut != before->timedOut) ++late;
        }
        ended = true;
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return ended; }, 120000));
    ASSERT_GT(handOffs, 0) << "no job was handed to a sleeping worker";
    EXPECT_LT(late, handOffs) << late << " of " << handOffs << " jobs waited for their worker's sleep to run out";
}

// The run log's writer stores many rows in one statement, of each size it
// has: each row keeps its own task, time, text and code.
TEST(EngineRunLogWriter, EachRowOfAStatementOfManyKeepsItsOwnFields) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table t_log(t_id integer, log_time text, mesg text, err_code integer)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    auto prepare = [&](int rows) {
        std::string sql = "insert into t_log(t_id,log_time,mesg,err_code) values(?, ?, ?, ?)";
        for (int i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?)";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        return st;
    };
    Log_Module::RowWriter::Inserts inserts{};
    int total = 0;
    for (std::size_t i = 0; i < inserts.size(); ++i) {
        inserts[i] = prepare(Log_Module::RowWriter::kRowsPerInsert[i]);
        // Two statements of the largest size, one of each other, a few rows
        // one at a time.
        total += Log_Module::RowWriter::kRowsPerInsert[i] * (i == 0 ? 2 : i + 1 < inserts.size() ? 1 : 5);
    }
    auto timeOf = [](int i) {
        char when[32];
        std::snprintf(when, sizeof when, "2026-03-01 10:%02d:%02d", i / 60, i % 60);
        return std::string(when);
    };
    {
        Log_Module::RowWriter writer(db, inserts);
        Log_Module::RowChunk rows;
        for (int i = 0; i < total; ++i) rows.add(100 + i % 3, timeOf(i), "row " + std::to_string(i), i % 2 ? -1 : 0);
        writer.hand(rows);
        EXPECT_EQ(writer.commit(false).kind, Log_Module::RowWriter::Outcome::Committed);
    }
    sqlite3_stmt* read = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select t_id, log_time, mesg, err_code from t_log order by rowid", -1, &read, nullptr),
              SQLITE_OK);
    int i = 0;
    for (; sqlite3_step(read) == SQLITE_ROW; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sqlite3_column_int(read, 0), 100 + i % 3);
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(read, 1)), timeOf(i));
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(read, 2)), "row " + std::to_string(i));
        EXPECT_EQ(sqlite3_column_int(read, 3), i % 2 ? -1 : 0);
    }
    EXPECT_EQ(i, total);
    sqlite3_finalize(read);
    for (sqlite3_stmt* st : inserts) sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace enginetest
