#include "backup/engine/log_module.h"

#include "backup/engine/language.h"
#include "backup/engine/schema.h"
#include "backup/engine/engine_host.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/thread.h"

#include <QApplication>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace backup {
void Beep() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
}
}  // namespace backup

namespace {

// Checkpoints of the task database's write-ahead log during a run, on an OS
// thread of their own. A checkpoint copies the log back into the database
// and syncs both files to the disk: milliseconds of waiting on the disk that
// the run, which commits its rows file by file, would otherwise wait out once
// every thousand pages of log. The log is checkpointed as often as SQLite's
// own rule has it (at a thousand pages), and what a commit guarantees is
// unchanged: a committed row is in the log when its commit returns.
//
// The thread touches nothing but a connection of its own and the state it
// shares with the program, which it holds itself: a thread let go while a
// checkpoint hangs (a disk that stopped answering) ends on its own whenever
// that call returns, and nothing it touches is gone by then.
class Checkpointer {
public:
    // How long the end of a run waits for the checkpoint under way before it
    // lets the thread go: the event loop's thread must not hang on a disk.
    static constexpr auto kFinishLimit = std::chrono::seconds(2);

    ~Checkpointer() { finish(); }

    // A checkpoint of the database at path, unless one is under way.
    void request(const std::string& path) {
        if (rb::InForkedChild()) return;  // a child forked from the program has no thread of this
        std::shared_ptr<State> s;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!state_) {
                state_ = std::make_shared<State>();
                std::thread(&Checkpointer::loop, state_).detach();
            }
            s = state_;
        }
        {
            std::lock_guard<std::mutex> lock(s->m);
            if (s->busy || s->pending) return;
            s->pending = true;
            s->path = path;
        }
        s->cv.notify_one();
    }
    // Waits until no checkpoint is under way or asked for, at most limit (a
    // disk that stopped answering holds a checkpoint's sync for good).
    void waitIdle(std::chrono::milliseconds limit) {
        if (rb::InForkedChild()) return;
        const auto s = current();
        if (!s) return;
        std::unique_lock<std::mutex> lock(s->m);
        s->idle.wait_for(lock, limit, [&] { return !s->busy && !s->pending; });
    }
    // Waits for the checkpoint under way, at most kFinishLimit, and lets the
    // thread go: it ends after that checkpoint.
    void finish() {
        if (rb::InForkedChild()) return;
        std::shared_ptr<State> s;
        {
            std::lock_guard<std::mutex> guard(lock_);
            s = std::move(state_);
        }
        if (!s) return;
        std::unique_lock<std::mutex> lock(s->m);
        s->stop = true;
        s->pending = false;
        s->cv.notify_one();
        s->idle.wait_for(lock, kFinishLimit, [&] { return s->ended; });
    }

    // The checkpoint the thread makes, replaceable by tests.
    static inline std::atomic<Log_Module::CheckpointCall> call{nullptr};

private:
    struct State {
        std::mutex m;
        std::condition_variable cv, idle;
        std::string path;
        bool pending = false, busy = false, stop = false, ended = false;
    };

    std::shared_ptr<State> current() {
        std::lock_guard<std::mutex> guard(lock_);
        return state_;
    }

    static void loop(std::shared_ptr<State> s) {
        sqlite3* db = nullptr;
        std::string open;  // the path db was opened on
        std::unique_lock<std::mutex> lock(s->m);
        for (;;) {
            s->cv.wait(lock, [&] { return s->stop || s->pending; });
            if (s->stop) break;
            s->pending = false;
            s->busy = true;
            const std::string path = s->path;
            lock.unlock();
            if (db && open != path) {
                sqlite3_close_v2(db);
                db = nullptr;
            }
            // An existing database only: a file that went is not made anew.
            if (!db && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(db);
                db = nullptr;
            }
            // A connection meets the log at its first read; before that a
            // checkpoint finds nothing to do.
            if (db && open != path && sqlite3_exec(db, "pragma schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(db);
                db = nullptr;
            }
            if (db) {
                open = path;
                // Passive: it never waits on the run's commits nor holds them
                // up; what it cannot copy now the next one copies.
                if (auto replaced = call.load())
                    replaced(db);
                else
                    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
            lock.lock();
            s->busy = false;
            s->idle.notify_all();
        }
        lock.unlock();
        if (db) sqlite3_close_v2(db);
        lock.lock();
        s->ended = true;
        s->idle.notify_all();
    }

    std::mutex lock_;
    std::shared_ptr<State> state_;  // the thread's, while one runs
};

Checkpointer& checkpointer() {
    static Checkpointer c;
    return c;
}

// The log pages at which the write-ahead log is checkpointed (SQLite's own
// default), and during a run how often: every thousand new pages on the
// checkpoint thread. A checkpoint there runs beside the run's commits, so it
// never catches the log up whole, and only a whole log is started afresh: at
// four thousand pages the run checkpoints the rest itself (a few pages and
// the two syncs), so the log stays within 16 MB.
constexpr int kCheckpointPages = 1000;
constexpr int kRestartPages = 4000;

// The run log's connection and its prepared insert. Opening a connection
// costs far more than the insert it serves, and a run logs every skipped
// file, so both are kept between calls. The connection is used only by
// add_log, on the thread that opened it, and holds no transaction between
// calls: the insert runs in autocommit mode, so every row is committed (or
// not written at all) before add_log returns.
//
// Outside a run the file is looked at on every call, so a database that was
// removed or replaced is noticed as a fresh connection would notice it.
// During a run of the queue thread the file's path and identity are checked
// at the run's first row and then trusted until the run ends.
class LogConnection {
public:
    ~LogConnection() { drop(); }

    // The prepared insert of `rows` rows (1 or 2), or nullptr when the file is
    // not there or does not open. When the file is there, *error holds the
    // database's text of what failed (the connection or the prepare).
    sqlite3_stmt* insert(std::string* error, int rows) {
        once_.reset();
        sqlite3_stmt*& kept = insert_[rows - 1];
        if (db_ && kept && inRun_ && trusted_ && owner_ == std::this_thread::get_id()) return kept;
        const pid_t pid = ::getpid();
        if (pid_ != pid) forget();  // a connection made before a fork is never used here

        auto file = rb::GetFolderItem(kTaskDatabaseName);
        struct stat st {};
        if (::stat(file->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            drop();
            return nullptr;
        }
        if (owner_ != std::thread::id() && owner_ != std::this_thread::get_id()) {
            // Another OS thread's call: a connection of its own, for this call only.
            once_ = std::make_unique<rb::REALSQLDatabase>();
            if (!connect(*once_, error)) return nullptr;
            onceInsert_ = prepare(*once_, error, rows);
            return onceInsert_;
        }
        const bool same = db_ && db_->Connected() && path_ == file->path() && dev_ == st.st_dev && ino_ == st.st_ino;
        if (!same) {
            drop();
            auto db = std::make_unique<rb::REALSQLDatabase>();
            if (!connect(*db, error)) return nullptr;
            db_ = std::move(db);
            owner_ = std::this_thread::get_id();
            pid_ = pid;
            path_ = file->path();
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            // The log's checkpoints: during a run on the checkpoint thread,
            // else here as SQLite's own rule does them. (Not in a child
            // forked from the program, which has no threads of its own.)
            if (!rb::InForkedChild()) sqlite3_wal_hook(db_->handle(), &LogConnection::walHook, this);
        }
        if (!kept) kept = prepare(*db_, error, rows);
        trusted_ = inRun_ && kept;
        return kept;
    }
    void release() {
        if (onceInsert_) sqlite3_finalize(onceInsert_);
        onceInsert_ = nullptr;
        once_.reset();
    }
    bool inUse() const { return inUse_; }
    void setInUse(bool b) { inUse_ = b; }
    // A run of a queue thread begins or ends (RunLog): while one runs, the
    // file is checked at its first row and then trusted. True from endRun
    // when no run is left.
    void beginRun() {
        ++runs_;
        inRun_ = true;
        trusted_ = false;  // the first row of the run checks the file (and the process)
    }
    bool endRun() {
        if (--runs_ > 0) return false;
        runs_ = 0;
        inRun_ = false;
        trusted_ = false;
        return true;
    }

    static int walHook(void* self, sqlite3* db, const char* name, int pages) {
        auto* c = static_cast<LogConnection*>(self);
        if (pages < c->askedAt_) c->askedAt_ = 0;  // the log was started afresh
        if (pages < kCheckpointPages) return SQLITE_OK;
        if (!c->inRun_ || pages >= kRestartPages) {
            // SQLite's own rule. In a run the checkpoint under way on the
            // thread is waited for first: this one would be busy, and on a
            // busy machine, where the thread is slow, the log would grow
            // commit after commit. With nobody reading an older state, this
            // one copies the whole log, which the next commit starts afresh.
            if (c->inRun_) checkpointer().waitIdle(std::chrono::seconds(2));
            sqlite3_wal_checkpoint(db, name);
        } else if (pages >= c->askedAt_ + kCheckpointPages) {
            checkpointer().request(c->path_);
            c->askedAt_ = pages;
        }
        return SQLITE_OK;
    }

    // Connects db to the task database file, which is there; on a failure
    // *error names its cause (busy, not a database, no permission).
    static bool connect(rb::REALSQLDatabase& db, std::string* error) {
        if (ConnectTaskDatabase(db)) return true;
        if (error) *error = db.ErrorMessage().empty() ? std::string("unable to open database file") : db.ErrorMessage();
        return false;
    }

    // Two rows go in one statement: a statement is a transaction of its own,
    // so both rows are committed together, or neither is, without a BEGIN
    // and a COMMIT of their own.
    static sqlite3_stmt* prepare(rb::REALSQLDatabase& db, std::string* error, int rows) {
        sqlite3_stmt* st = nullptr;
        sqlite3* h = db.handle();
        if (!h) return nullptr;
        const char* sql = rows == 2 ? "insert into t_log(t_id,log_time,mesg,err_code) values(?, ?, ?, ?), (?, ?, ?, ?)"
                                    : "insert into t_log(t_id,log_time,mesg,err_code) values(?, ?, ?, ?)";
        if (sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            if (error) *error = sqlite3_errmsg(h);
            sqlite3_finalize(st);
            return nullptr;
        }
        return st;
    }

private:
    void drop() {
        if (pid_ != ::getpid()) {
            forget();
            return;
        }
        for (sqlite3_stmt*& st : insert_) {
            if (st) sqlite3_finalize(st);
            st = nullptr;
        }
        db_.reset();
        trusted_ = false;
    }
    // Lets go of a connection inherited from the parent process without
    // touching it: closing it here could disturb the parent's locks.
    void forget() {
        (void)db_.release();
        for (sqlite3_stmt*& st : insert_) st = nullptr;
        (void)once_.release();
        onceInsert_ = nullptr;
        trusted_ = false;
        owner_ = std::thread::id();
        pid_ = ::getpid();
    }

    std::unique_ptr<rb::REALSQLDatabase> db_, once_;
    sqlite3_stmt* insert_[2] = {nullptr, nullptr};  // of one row, of two
    sqlite3_stmt* onceInsert_ = nullptr;
    std::thread::id owner_;
    pid_t pid_ = ::getpid();
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool inRun_ = false, trusted_ = false;
    int runs_ = 0;  // runs of queue threads going on (RunLog objects alive)
    int askedAt_ = 0;  // the log's pages when the checkpoint thread was last asked
    bool inUse_ = false;  // a call is writing (it may be waiting on a busy database)
};

// What is kept here is the program's, not a run's: the one task database
// file every run writes to, its connection and its checkpoints. A run's
// rows are its own (RunLog::Held).
//
// The database's text last shown for a row that was not written, until a
// row is written again: the same refusal met by the queue is not shown twice
// (a state of the one database file, whichever run met it).
std::string g_lastShownFailure;

LogConnection& logConnection() {
    static LogConnection c;
    return c;
}

}  // namespace

namespace Log_Module {

namespace {

struct Row {
    const std::string& mesg;
    int32_t err_code;
};

// A notice for the user through the host (a message box without one).
void notice(backup::EngineHost* host, const std::string& text, bool callerWaits) {
    if (host)
        host->ShowNotice(text, callerWaits);
    else
        rb::MsgBox(text);
}

void diagnostic(backup::EngineHost* host, const std::string& line) {
    if (host) host->Diagnostic(line);
}

// The rows' time as text.
std::string nowText() { return rb::Date::FromUnix(rb::Date::Now()).SQLDateTime(); }

// A row on its way to the file: its task, its time and its event, where its
// line went and the run it belongs to (nullptr: none).
struct PendingRow {
    int32_t t_id;
    std::string when;
    std::string mesg;
    int32_t err_code;
    backup::EngineHost* host = nullptr;
    RunLog* run = nullptr;
};

// Rows of a run that its thread has not committed yet. A run commits its
// rows in one transaction each time its thread is about to let anything
// else run (a yield, a wait, a box), at the end of the run, and every
// kPendingLimit rows: an incremental run that finds a tree unchanged then
// pays one commit per time slice rather than one per file, and while
// anything else runs (the windows, a query of the log) every row the run has
// shown is on the file. A commit that fails reports every row it held.
constexpr std::size_t kPendingLimit = 1024;

}  // namespace

struct RunLog::Held {
    std::vector<PendingRow> rows;
    bool flushing = false;  // its rows are being committed
    // Within a run, which reads the time zone once, the text of the last
    // second is kept rather than worked out for every row.
    std::time_t nowAt = -1;
    std::string now;
    const std::string& nowText() {
        const std::time_t t = rb::Date::Now();
        if (t != nowAt) {
            now = rb::Date::FromUnix(t).SQLDateTime();
            nowAt = t;
        }
        return now;
    }
};

namespace {

// Whether rows [0, n) are a run's written on its thread (a batch is of one
// kind: a run's held rows, or the rows of one call).
bool ofRunThread(const PendingRow* rows, std::size_t n) { return n > 0 && rows[0].run && rb::InThread(); }

void reportLost(const PendingRow* rows, std::size_t n, const std::string& failure) {
    if (ofRunThread(rows, n)) {
        // The queue thread goes on copying; the lost rows are reported.
        for (std::size_t i = 0; i < n; ++i)
            rows[i].run->report_run_write_failure("the run log row \"" + rows[i].mesg + "\"", failure);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            diagnostic(rows[i].host, "run log: the row \"" + rows[i].mesg + "\" could not be written: " + failure);
        g_lastShownFailure = failure;
        notice(n > 0 ? rows[0].host : nullptr, failure, true);
    }
}

// One statement of the connection, stepped to its end.
int stepOnce(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Writes rows [0, n) into t_log: one or two rows of one moment and task in
// one insert of their own, more in one transaction. Every row is committed,
// or none is and all are reported. False when the file is not there: the
// events are dropped.
bool storeRows(const PendingRow* rows, std::size_t n) {
    if (n == 0) return true;
    std::string failure;
    {
        LogConnection& conn = logConnection();
        // A call made while another one waits on a busy database (the event
        // loop and the queue thread take turns) uses a connection of its own.
        const bool nested = conn.inUse();
        const bool together = n <= 2 && (n == 1 || (rows[0].t_id == rows[1].t_id && rows[0].when == rows[1].when));
        const int perInsert = together ? static_cast<int>(n) : 1;
        std::unique_ptr<rb::REALSQLDatabase> own;
        sqlite3_stmt* ownInsert = nullptr;
        std::string prepareError;
        sqlite3_stmt* st = nullptr;
        if (!nested) {
            st = conn.insert(&prepareError, perInsert);
        } else {
            own = std::make_unique<rb::REALSQLDatabase>();
            // A file that is not there is reported below as such.
            if (rb::GetFolderItem(kTaskDatabaseName)->Exists() && LogConnection::connect(*own, &prepareError))
                st = ownInsert = LogConnection::prepare(*own, &prepareError, perInsert);
        }
        struct Done {
            LogConnection& conn;
            bool nested;
            sqlite3_stmt*& ownInsert;
            ~Done() {
                if (ownInsert) sqlite3_finalize(ownInsert);
                if (!nested) {
                    conn.setInUse(false);
                    conn.release();
                }
            }
        } done{conn, nested, ownInsert};
        if (!nested) conn.setInUse(true);
        if (!st && prepareError.empty()) {
            // The file is not there: the events are dropped, no line either.
            backup::Beep();
            const std::string notFound = std::string("DB file [") + kTaskDatabaseName + "] not found!";
            if (ofRunThread(rows, n)) {
                // A run is not held up by a box it waits on.
                for (std::size_t i = 0; i < n; ++i)
                    rows[i].run->report_run_write_failure("the run log row \"" + rows[i].mesg + "\"", notFound);
            } else {
                notice(rows[0].host, notFound, true);
            }
            return false;
        }
        if (!st) {
            failure = prepareError;
        } else {
            sqlite3* h = sqlite3_db_handle(st);
            // Every parameter is bound for every call, and the texts outlive
            // the step: they are not copied.
            auto bindRow = [st](int& k, const PendingRow& r) {
                sqlite3_bind_int(st, ++k, r.t_id);
                sqlite3_bind_text(st, ++k, r.when.data(), static_cast<int>(r.when.size()), SQLITE_STATIC);
                sqlite3_bind_text(st, ++k, r.mesg.data(), static_cast<int>(r.mesg.size()), SQLITE_STATIC);
                sqlite3_bind_int(st, ++k, r.err_code);
            };
            // Another process may hold the database for a while: the rows
            // are tried again (yielding between tries) before they count as
            // lost; nothing is pending on the connection while it waits.
            rb::BusyWaiter waiter(h);
            for (;;) {
                int rc = SQLITE_OK;
                if (together) {
                    // In autocommit mode the rows are on the file when the
                    // step is done.
                    int k = 0;
                    for (std::size_t i = 0; i < n; ++i) bindRow(k, rows[i]);
                    rc = stepOnce(st);
                } else {
                    // BEGIN IMMEDIATE takes the write lock first, so a busy
                    // database is met before any row and waited for as one.
                    rc = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                    for (std::size_t i = 0; rc == SQLITE_OK && i < n; ++i) {
                        int k = 0;
                        bindRow(k, rows[i]);
                        rc = stepOnce(st);
                    }
                    if (rc == SQLITE_OK) rc = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
                }
                std::string error;
                if (rc != SQLITE_OK) error = sqlite3_errmsg(h);
                if (!sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK) break;
                // A thread that is being ended (its stack unwinds) does not
                // wait: it tries once.
                if (rb::IsBusyResult(rc) && std::uncaught_exceptions() == 0 && waiter.wait()) continue;
                failure = error.empty() ? std::string("database is locked") : error;
                break;
            }
        }
    }
    if (!failure.empty()) {
        reportLost(rows, n, failure);
    } else {
        g_lastShownFailure.clear();
    }
    return true;
}

// Commits the rows that the run's thread holds (arg: the RunLog; the hook
// its thread calls before it lets anything else run).
void flushHeld(void* arg) {
    auto* run = static_cast<RunLog*>(arg);
    RunLog::Held& held = run->heldRows();
    if (held.rows.empty() || held.flushing) return;
    struct Flushing {
        RunLog::Held& held;
        std::vector<PendingRow> rows;
        bool stored = false;
        explicit Flushing(RunLog::Held& h) : held(h) {
            held.flushing = true;
            rows.swap(held.rows);
        }
        ~Flushing() {
            held.flushing = false;
            if (!stored) {
                // The thread was killed while the database kept it waiting:
                // the rows stay held for the end of the run, ahead of any
                // held since.
                rows.insert(rows.end(), std::make_move_iterator(held.rows.begin()),
                            std::make_move_iterator(held.rows.end()));
                held.rows.swap(rows);
            } else if (held.rows.empty()) {
                rows.clear();
                held.rows.swap(rows);  // its buffer serves the next rows
            }
        }
    } f(held);
    storeRows(f.rows.data(), f.rows.size());
    f.stored = true;
}

void writeRows(backup::EngineHost* host, RunLog* run, std::initializer_list<Row> rows, int32_t t_id) {
    const std::string when = run ? run->heldRows().nowText() : nowText();
    if (run && rb::InThread() && !logConnection().inUse() && !run->heldRows().flushing) {
        // A row of the run's thread: held until the thread lets anything
        // else run.
        auto& held = run->heldRows().rows;
        for (const Row& r : rows) held.push_back({t_id, when, r.mesg, r.err_code, host, run});
        rb::SetBeforeYield(&flushHeld, run);
        if (held.size() >= kPendingLimit) flushHeld(run);
    } else {
        // Rows the run holds go first.
        if (run && !logConnection().inUse()) flushHeld(run);
        PendingRow own[2];
        std::size_t n = 0;
        for (const Row& r : rows) own[n++] = {t_id, when, r.mesg, r.err_code, host, run};
        // The file is not there: no line either.
        if (!storeRows(own, n)) return;
    }
    // The task window's lines: "<time>[<task>] <text>", each made in one allocation.
    const std::string id = std::to_string(t_id);
    std::string line;
    for (const Row& r : rows) {
        line.clear();
        line.reserve(when.size() + id.size() + r.mesg.size() + 3);
        line.append(when).append("[").append(id).append("] ").append(r.mesg);
        if (host) host->RowShown(line);
    }
}

}  // namespace

void add_log(backup::EngineHost* host, const std::string& mesg, int32_t err_code, int32_t t_id) {
    writeRows(host, nullptr, {{mesg, err_code}}, t_id);
}

void add_log_pair(backup::EngineHost* host, const std::string& first, int32_t first_code, const std::string& second,
                  int32_t second_code, int32_t t_id) {
    writeRows(host, nullptr, {{first, first_code}, {second, second_code}}, t_id);
}

RunLog::RunLog(backup::EngineHost* host) : host_(host), held_(std::make_unique<Held>()) {
    logConnection().beginRun();
}

RunLog::~RunLog() {
    // Its rows go first.
    flushHeld(this);
    rb::SetBeforeYield(nullptr, nullptr);
    if (!logConnection().endRun()) return;
    checkpointer().finish();
}

RunLog::Held& RunLog::heldRows() { return *held_; }

std::size_t RunLog::held_rows() const { return held_->rows.size(); }

void RunLog::add_log(const std::string& mesg, int32_t err_code, int32_t t_id) {
    writeRows(host_, this, {{mesg, err_code}}, t_id);
}

void RunLog::add_log_pair(const std::string& first, int32_t first_code, const std::string& second,
                          int32_t second_code, int32_t t_id) {
    writeRows(host_, this, {{first, first_code}, {second, second_code}}, t_id);
}

void RunLog::commit_rows() { flushHeld(this); }

void SetCheckpointCall(CheckpointCall call) { Checkpointer::call.store(call); }

void RunLog::report_run_write_failure(const std::string& what, const std::string& error) {
    diagnostic(host_, "backup run: " + what + " could not be written: " + error);
    if (failureShown_) return;
    failureShown_ = true;
    // Shown by the event loop: the run does not wait for it to be dismissed.
    notice(host_, error + "\nRows of this backup run were lost, see log.txt", false);
}

void report_queue_stop(backup::EngineHost* host, const std::string& error) {
    diagnostic(host, "backup queue: stopped, a queue row cannot be removed: " + error);
    // The run log met the same refusal a moment ago and showed it.
    if (error == g_lastShownFailure) return;
    notice(host, error, true);
}

void RunCounts::add_count(bool success, double size, bool skipped) {
    if (success) {
        ++file_count;
        copy_size += size;
    } else if (skipped) {
        ++skipped_count;
    } else {
        ++failed_count;
    }
}

std::string double_to_str(double bytes) {
    char buf[64];
    const char* unit;
    double v;
    if (bytes / 1073741824.0 >= 1) {
        v = bytes / 1073741824.0;
        unit = " GB";
    } else if (bytes / 1048576.0 >= 1) {
        v = bytes / 1048576.0;
        unit = " MB";
    } else if (bytes / 1024.0 >= 1) {
        v = bytes / 1024.0;
        unit = " KB";
    } else {
        v = bytes;
        unit = " Bytes";
    }
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return std::string(buf) + unit;
}

std::string read_count(const RunCounts& counts) {
    const std::string size = double_to_str(counts.copy_size);
    const std::string files = std::to_string(counts.file_count);
    const std::string failed = std::to_string(counts.failed_count);
    const std::string skipped = std::to_string(counts.skipped_count);
    auto lang = backup::CurrentLanguage();
    std::optional<std::string> line;
    if (lang.file) line = backup::ReadLanguageSection(lang.file, lang.select, "11");
    if (!line) {
        // No language file, or one without section 11: the English words.
        return "Total " + size + " transfered, " + files + " files success, " + failed + " files failed, " +
               skipped + " files skipped";
    }
    auto f = [&](int n) { return backup::NthField(*line, ",", n); };
    return f(1) + " " + size + " " + f(2) + ", " + files + " " + f(3) + ", " + failed + " " + f(4) + ", " +
           skipped + " " + f(5);
}

}  // namespace Log_Module
