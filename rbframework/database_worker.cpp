// The database class's long work on worker threads: a write that takes
// seconds and a question whose answer takes a while, each on a connection of
// its own to the same file, while the event loop goes on.
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "rbframework/database_p.h"
#include "rbframework/eventloop_post.h"
#include "rbframework/nestedloop.h"
#include "rbframework/sqlitevfs.h"
#include "rbframework/worker.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>
#include <thread>

namespace rb {

namespace {

// Writes of ExecuteOnWorker and WriteOnWorker under way.
std::atomic<int> g_writesOnWorker{0};

// A statement on a worker looks at its job every so many steps of SQLite's
// machine: it moves the job's progress on, and stops when the job is
// cancelled.
constexpr int kStepsPerLook = 1000;
// A worker's statement sets its caller no bound of its own: it moves its
// progress on as it goes, and a caller that ends cancels it.
constexpr int64_t kNoStall = std::numeric_limits<int64_t>::max() / 4;
// How long a question given up may take to stop before it counts as stalled.
constexpr int64_t kGiveUpGraceMs = 1000;

struct Waiting {
    WorkerJob* job;
    int64_t limitMs;  // real time a statement waits for another connection's lock
};

// Another connection holds the lock: waited for here, on the worker, in
// short steps, until the limit or the job's cancel.
int busyStep(void* arg, int tries) {
    auto* w = static_cast<Waiting*>(arg);
    constexpr int kStepMs = 5;
    if (w->job->cancel || static_cast<int64_t>(tries) * kStepMs >= w->limitMs) return 0;
    ++w->job->progress;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    return 1;
}

int look(void* arg) {
    auto* job = static_cast<WorkerJob*>(arg);
    ++job->progress;
    return job->cancel ? 1 : 0;
}

// A worker's connection: through the program's file layer, never creating
// the file; closed with the object.
class WorkerConnection {
public:
    WorkerConnection(const std::string& path, Waiting& waiting) {
        const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, DatabaseVfsName());
        if (rc != SQLITE_OK) {
            code = rc & 0xff;
            message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close_v2(db);
            db = nullptr;
            return;
        }
        sqlite3_extended_result_codes(db, 0);
        sqlite3_busy_handler(db, &busyStep, &waiting);
        sqlite3_progress_handler(db, kStepsPerLook, &look, waiting.job);
    }
    ~WorkerConnection() {
        if (db) sqlite3_close_v2(db);
    }
    WorkerConnection(const WorkerConnection&) = delete;
    WorkerConnection& operator=(const WorkerConnection&) = delete;

    // Prepares one statement of `sql` and binds its values; nullptr (with
    // the error taken) when that fails.
    sqlite3_stmt* prepare(const std::string& sql, const SqlParams& params) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
        if (rc != SQLITE_OK) {
            takeError(rc);
            return nullptr;
        }
        for (; tail && *tail; ++tail)
            if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') break;
        if (!st || (tail && *tail)) {
            sqlite3_finalize(st);
            code = SQLITE_MISUSE;
            message = "not one statement";
            return nullptr;
        }
        std::size_t next = 0;
        rc = detail::BindAll(st, params, next);
        if (rc != SQLITE_OK || next != params.size()) {
            sqlite3_finalize(st);
            code = SQLITE_RANGE;
            message = "values and placeholders differ in number";
            return nullptr;
        }
        return st;
    }
    void takeError(int rc) {
        code = sqlite3_errcode(db) & 0xff;
        if (!code) code = rc & 0xff;
        message = sqlite3_errmsg(db);
    }

    sqlite3* db = nullptr;
    int code = 0;
    std::string message;
};

struct Outcome {
    int code = 0;
    std::string message;
};

// The statements as one transaction on `path`: all committed, or none.
// mayCommit, when given, is asked last: false rolls everything back.
void writeAll(const std::string& path, const std::vector<REALSQLDatabase::Statement>& statements, int synchronous,
              int64_t limitMs, WorkerJob& job, Outcome& out, const std::function<bool()>& mayCommit = {}) {
    Waiting waiting{&job, limitMs};
    WorkerConnection c(path, waiting);
    auto done = [&] {
        if (c.db && !sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        out = {c.code, c.message};
    };
    if (!c.db) return done();
    // As durable as the caller's own commits.
    const std::string sync = "pragma synchronous=" + std::to_string(synchronous);
    sqlite3_exec(c.db, sync.c_str(), nullptr, nullptr, nullptr);
    // The write lock first, so that another writer is waited for before
    // anything is done.
    if (const int rc = sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        c.takeError(rc);
        return done();
    }
    for (const auto& [sql, params] : statements) {
        sqlite3_stmt* st = c.prepare(sql, params);
        if (!st) return done();
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) c.takeError(rc);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return done();
    }
    // The caller is gone: nothing of it is kept.
    if (job.cancel || (mayCommit && !mayCommit())) {
        c.code = SQLITE_INTERRUPT;
        c.message = "interrupted";
        return done();
    }
    if (const int rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        c.takeError(rc);
        return done();
    }
    // The log the commit left (deleting a million rows leaves a hundred
    // megabytes of it) is copied back into the file here, on the worker,
    // for as long as readers let it, a couple of seconds at most: else the
    // next commit of another connection past SQLite's limit, the event
    // loop's among them, would copy it while its thread waits.
    constexpr int kCheckpointTries = 400, kCheckpointStepMs = 5;
    for (int i = 0; i < kCheckpointTries && !job.cancel; ++i) {
        int log = 0, copied = 0;
        if (sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK) break;
        if (log <= 0 || copied >= log) break;
        ++job.progress;
        std::this_thread::sleep_for(std::chrono::milliseconds(kCheckpointStepMs));
    }
    done();
}

// The first row of a reading statement on `path`, or nullopt.
REALSQLDatabase::FirstRow readFirst(const std::string& path, const std::string& sql, const SqlParams& params,
                                    int64_t limitMs, WorkerJob& job) {
    Waiting waiting{&job, limitMs};
    WorkerConnection c(path, waiting);
    if (!c.db) return std::nullopt;
    sqlite3_stmt* st = c.prepare(sql, params);
    if (!st) return std::nullopt;
    REALSQLDatabase::FirstRow row;
    if (sqlite3_stmt_readonly(st)) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            row.emplace();
            for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row->emplace_back(p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                                    : std::string());
            }
        } else if (rc == SQLITE_DONE) {
            row.emplace();
        }
    }
    sqlite3_finalize(st);
    return row;
}

// The caller's connection's synchronous setting (2, FULL, when unknown).
int synchronousOf(sqlite3* db) {
    int level = 2;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "pragma synchronous", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        level = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return level;
}

}  // namespace

bool WriteOnWorkerUnderWay() { return g_writesOnWorker.load() > 0; }

bool REALSQLDatabase::ExecuteOnWorker(const std::vector<Statement>& statements) {
    if (!db_) {
        setError(SQLITE_MISUSE, "database is not connected");
        return false;
    }
    // After the program closed, a handler starts no new work: it unwinds.
    EndHandlerIfProgramClosed();
    // The worker would wait on this connection's own lock.
    if (!sqlite3_get_autocommit(db_)) {
        setError(SQLITE_MISUSE, "a transaction of this connection is pending");
        return false;
    }
    auto outcome = std::make_shared<Outcome>();
    struct Counted {
        Counted() { ++g_writesOnWorker; }
        ~Counted() { --g_writesOnWorker; }
    } counted;
    const std::weak_ptr<char> alive = alive_;
    auto task = StartOnOwnWorker([path = openPath_, statements, outcome, synchronous = synchronousOf(db_),
                               limit = Clock::realMs(BusyWaiter::kLimitMs)](WorkerJob& job) {
        writeAll(path, statements, synchronous, limit, job, *outcome);
    });
    const WorkerResult r = WaitForWorker(task, kNoStall);
    if (alive.expired()) return false;  // the object ended while it waited
    if (r == WorkerResult::Stalled) {
        setError(SQLITE_BUSY, "the database did not answer");
        return false;
    }
    setError(outcome->code, outcome->message);
    return outcome->code == 0;
}

// Whether a write given up may still commit: the worker asks once, just
// before its commit, under the same lock as the caller's Cancel, so that
// after Cancel returns no commit begins.
struct CommitGate {
    std::mutex m;
    bool cancelled = false;
    bool committing = false;
};

struct BackgroundWrite::State {
    std::shared_ptr<WorkerTask> task;
    std::shared_ptr<CommitGate> gate = std::make_shared<CommitGate>();
    REALSQLDatabase::WriteDone done;
};

std::shared_ptr<BackgroundWrite> REALSQLDatabase::WriteOnWorker(const std::vector<Statement>& statements,
                                                                WriteDone done) {
    auto state = std::make_shared<BackgroundWrite::State>();
    state->done = std::move(done);
    const std::weak_ptr<BackgroundWrite::State> weak = state;
    auto answer = [weak](int code, std::string message) {
        PostToEventLoop([weak, code, message = std::move(message)] {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard<std::mutex> lock(s->gate->m);
                if (s->gate->cancelled) return;
            }
            const auto then = std::exchange(s->done, nullptr);  // once; it may end the object
            if (then) then(code, message);
        });
    };
    if (!db_) {
        answer(SQLITE_MISUSE, "database is not connected");
        return std::make_shared<BackgroundWrite>(state);
    }
    // After the program closed, a handler starts no new work: it unwinds.
    EndHandlerIfProgramClosed();
    // The worker would wait on this connection's own lock.
    if (!sqlite3_get_autocommit(db_)) {
        answer(SQLITE_MISUSE, "a transaction of this connection is pending");
        return std::make_shared<BackgroundWrite>(state);
    }
    ++g_writesOnWorker;
    state->task = StartOnOwnWorker([path = openPath_, statements, synchronous = synchronousOf(db_),
                                    limit = Clock::realMs(BusyWaiter::kLimitMs), gate = state->gate,
                                    answer](WorkerJob& job) {
        Outcome outcome;
        writeAll(path, statements, synchronous, limit, job, outcome, [&gate] {
            std::lock_guard<std::mutex> lock(gate->m);
            if (gate->cancelled) return false;
            gate->committing = true;
            return true;
        });
        --g_writesOnWorker;
        answer(outcome.code, outcome.message);
    });
    return std::make_shared<BackgroundWrite>(state);
}

BackgroundWrite::~BackgroundWrite() { Cancel(); }

bool BackgroundWrite::Cancel() {
    if (!state_) return false;
    bool committing = false;
    {
        std::lock_guard<std::mutex> lock(state_->gate->m);
        if (state_->gate->cancelled) return state_->gate->committing;
        state_->gate->cancelled = true;
        committing = state_->gate->committing;
    }
    state_->done = nullptr;
    // Its statement stops at its next step and rolls back, on its worker.
    if (state_->task && !WorkDone(state_->task)) AbandonWork({state_->task}, kGiveUpGraceMs);
    return committing;
}

bool BackgroundWrite::Ended() const { return !state_ || !state_->task || WorkDone(state_->task); }

bool BackgroundWrite::WaitEnded(int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Ended()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct BackgroundSelect::State {
    std::shared_ptr<WorkerTask> task;
    std::function<void(const REALSQLDatabase::FirstRow&)> done;
};

BackgroundSelect::~BackgroundSelect() {
    if (state_ && state_->task) AbandonWork({state_->task}, kGiveUpGraceMs);
}

std::shared_ptr<BackgroundSelect> REALSQLDatabase::SelectOnWorker(const std::string& sql, const SqlParams& params,
                                                                  std::function<void(const FirstRow&)> done) {
    auto state = std::make_shared<BackgroundSelect::State>();
    state->done = std::move(done);
    const std::weak_ptr<BackgroundSelect::State> weak = state;
    if (!db_) {
        PostToEventLoop([weak] {
            if (auto s = weak.lock()) s->done(std::nullopt);
        });
        return std::make_shared<BackgroundSelect>(state);
    }
    state->task = StartOnOwnWorker(
        [path = openPath_, sql, params, weak, limit = Clock::realMs(BusyWaiter::kLimitMs)](WorkerJob& job) {
            auto row = std::make_shared<FirstRow>(readFirst(path, sql, params, limit, job));
            if (job.cancel) return;
            PostToEventLoop([weak, row] {
                if (auto s = weak.lock()) {
                    s->task.reset();  // answered: nothing to give up from here on
                    const auto done = s->done;  // it may end the object
                    done(*row);
                }
            });
        });
    return std::make_shared<BackgroundSelect>(state);
}

}  // namespace rb
