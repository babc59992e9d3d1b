#include "engine/log_module.h"

#include "engine/log_checkpoint.h"
#include "engine/log_writer.h"
#include "engine/language.h"
#include "engine/schema.h"
#include "engine/engine_host.h"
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
            if (!rb::InForkedChild()) {
                wal_.path = path_;
                wal_.ReadPageSize(db_->handle());
                sqlite3_wal_hook(db_->handle(), &Log_Module::WalCheckpointHook, &wal_);
            }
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
        inRun_ = wal_.inRun = true;
        trusted_ = false;  // the first row of the run checks the file (and the process)
    }
    bool endRun() {
        if (--runs_ > 0) return false;
        runs_ = 0;
        inRun_ = wal_.inRun = false;
        trusted_ = false;
        return true;
    }

    // Connects db to the task database file, which is there; on a failure
    // *error names its cause (busy, not a database, no permission).
    static bool connect(rb::REALSQLDatabase& db, std::string* error, bool unshared = false) {
        if (ConnectTaskDatabase(db, unshared)) return true;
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
        std::string sql = "insert into t_log(t_id,log_time,mesg,err_code) values(?, ?, ?, ?)";
        for (int i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?)";
        if (sqlite3_prepare_v3(h, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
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
    Log_Module::WalCheckpoints wal_;  // its checkpoints (the WAL hook's)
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
    std::string_view mesg;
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

// Rows of a run that its thread has not committed yet. The run's thread
// hands its rows to the run's writer (an OS thread of its own, see
// RowWriter), kHandEvery at a time, which inserts them beside the walk; it
// commits them, in one transaction, each time the thread is about to let
// anything else run (a yield, a wait, a box), before a write of its own
// elsewhere in the database, at the end of the run, and every kCommitEvery
// rows: an incremental run that finds a tree unchanged then pays one commit
// per time slice rather than one per file, and leaves the inserts to
// another processor, while anything else runs (the windows, a query of the
// log) every row the run has shown is on the file. A commit that fails
// reports every row it held.
constexpr std::size_t kHandEvery = 64;
constexpr std::size_t kCommitEvery = 16384;

}  // namespace

struct RunLog::Held {
    RowChunk rows;  // not yet handed to the writer
    std::size_t uncommitted = 0;  // rows handed since the last commit
    bool flushing = false;  // its rows are being committed
    // The writer of the run and the connection it writes through, opened
    // at the run's first row (the file is checked then, and trusted until
    // the run ends); the writer goes first.
    std::unique_ptr<rb::REALSQLDatabase> db;
    RowWriter::Inserts inserts{};  // of RowWriter::kRowsPerInsert rows each
    WalCheckpoints wal;
    std::unique_ptr<RowWriter> writer;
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
    ~Held() { closeWriter(); }
    void closeWriter() {
        writer.reset();
        for (sqlite3_stmt*& st : inserts) {
            if (st) sqlite3_finalize(st);
            st = nullptr;
        }
        db.reset();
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

// The run's writer and its connection, opened at the run's first row
// handed over: false when the file is not there or does not open (the rows
// stay held, and the commit reports them as one call's rows are).
bool openWriter(RunLog::Held& held) {
    if (held.writer) return true;
    // A child forked from the program has no threads of its own.
    if (rb::InForkedChild()) return false;
    auto file = rb::GetFolderItem(kTaskDatabaseName);
    struct stat st {};
    if (::stat(file->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto db = std::make_unique<rb::REALSQLDatabase>();
    std::string error;
    // The run's thread and its writer take turns on the connection (see
    // RowWriter), never at once: SQLite need not lock it for every call.
    if (!LogConnection::connect(*db, &error, true)) return false;
    RowWriter::Inserts inserts{};
    for (std::size_t i = 0; i < inserts.size(); ++i) {
        inserts[i] = LogConnection::prepare(*db, &error, RowWriter::kRowsPerInsert[i]);
        if (!inserts[i]) {
            for (sqlite3_stmt* st : inserts) sqlite3_finalize(st);
            return false;
        }
    }
    held.wal = {};
    held.wal.path = file->path();
    held.wal.inRun = true;
    held.wal.ReadPageSize(db->handle());
    sqlite3_wal_hook(db->handle(), &WalCheckpointHook, &held.wal);
    held.db = std::move(db);
    held.inserts = inserts;
    held.writer = std::make_unique<RowWriter>(held.db->handle(), inserts);
    return true;
}

// Marks the run's rows as being committed (or handed over) for a while.
struct Flushing {
    bool& flag;
    explicit Flushing(bool& f) : flag(f) { flag = true; }
    ~Flushing() { flag = false; }
    Flushing(const Flushing&) = delete;
    Flushing& operator=(const Flushing&) = delete;
};

// Hands the rows the run's thread holds to its writer (opened at the first
// rows), which inserts them while the thread goes on.
void handOver(RunLog* run) {
    RunLog::Held& held = run->heldRows();
    if (held.flushing || held.rows.empty()) return;
    if (!held.writer) {
        // (Opening may wait on a busy database, and so yield.)
        Flushing f(held.flushing);
        if (!openWriter(held)) return;
    }
    held.uncommitted += held.rows.size();
    held.writer->hand(held.rows);
}

// Commits the rows of the run: those its thread holds and those its writer
// has. mayWait: a busy database is waited for (yielding, as every write
// does) before the rows count as lost; else it is tried once.
void commitHeld(RunLog* run, bool mayWait) {
    RunLog::Held& held = run->heldRows();
    if (held.flushing || (held.rows.empty() && held.uncommitted == 0)) return;
    Flushing f(held.flushing);
    if (!held.rows.empty() && !openWriter(held)) {
        // No writer (the file is not there or does not open, or a child of
        // a fork): the rows are stored, or reported, as one call's are.
        std::vector<PendingRow> rows;
        rows.reserve(held.rows.size());
        for (std::size_t i = 0; i < held.rows.size(); ++i)
            rows.push_back({held.rows.t_id(i), std::string(held.rows.when(i)), std::string(held.rows.mesg(i)),
                            held.rows.err_code(i), run->host(), run});
        held.rows = {};
        storeRows(rows.data(), rows.size());
        return;
    }
    held.uncommitted += held.rows.size();
    held.writer->hand(held.rows);
    // Another process may hold the database for a while: the rows are
    // tried again (yielding between tries) before they count as lost. A
    // thread killed meanwhile leaves them with the writer for the end of the
    // run.
    rb::BusyWaiter waiter;
    RowWriter::Outcome out = held.writer->commit(false);
    while (out.kind == RowWriter::Outcome::Busy) {
        const bool again = mayWait && std::uncaught_exceptions() == 0 && waiter.wait();
        out = held.writer->commit(!again);
    }
    held.uncommitted = 0;
    if (out.kind == RowWriter::Outcome::Lost) {
        // The queue thread goes on copying; the lost rows are reported.
        for (const std::string& mesg : out.lost)
            run->report_run_write_failure("the run log row \"" + mesg + "\"", out.failure);
    } else {
        g_lastShownFailure.clear();
    }
}

// Commits the rows of the run (arg: the RunLog; the hook its thread calls
// before it lets anything else run).
void flushHeld(void* arg) { commitHeld(static_cast<RunLog*>(arg), true); }

void writeRows(backup::EngineHost* host, RunLog* run, std::initializer_list<Row> rows, int32_t t_id) {
    // (A run's time text is its own, kept until the next row's.)
    const std::string ownWhen = run ? std::string() : nowText();
    const std::string& when = run ? run->heldRows().nowText() : ownWhen;
    if (run && rb::InThread() && !run->heldRows().flushing) {
        // A row of the run's thread: handed to the run's writer, and
        // committed when the thread lets anything else run. Each row keeps
        // the time it was added at.
        RunLog::Held& held = run->heldRows();
        // Rows go over in chunks of their own (no buffer grows with a run).
        if (held.rows.empty()) held.rows.reserve(kHandEvery + 1, (kHandEvery + 1) * 128);
        for (const Row& r : rows) held.rows.add(t_id, when, r.mesg, r.err_code);
        rb::SetBeforeYield(&flushHeld, run);
        if (held.rows.size() >= kHandEvery) handOver(run);
        if (held.uncommitted >= kCommitEvery) flushHeld(run);
    } else {
        // Rows the run holds go first.
        if (run && !logConnection().inUse()) flushHeld(run);
        PendingRow own[2];
        std::size_t n = 0;
        for (const Row& r : rows) own[n++] = {t_id, when, std::string(r.mesg), r.err_code, host, run};
        // The file is not there: no line either.
        if (!storeRows(own, n)) return;
    }
    // The task window's lines: "<time>[<task>] <text>", made in a buffer
    // that keeps its room from one row to the next (taken from the thread's
    // while in use, so that a row written meanwhile makes its own).
    const std::string id = std::to_string(t_id);
    thread_local std::string kept;
    std::string line;
    line.swap(kept);
    for (const Row& r : rows) {
        line.clear();
        line.reserve(when.size() + id.size() + r.mesg.size() + 3);
        line.append(when).append("[").append(id).append("] ").append(r.mesg);
        if (host) host->RowShown(line);
    }
    kept.swap(line);
}

}  // namespace

void add_log(backup::EngineHost* host, const std::string& mesg, int32_t err_code, int32_t t_id) {
    writeRows(host, nullptr, {{mesg, err_code}}, t_id);
}

void add_log_pair(backup::EngineHost* host, std::string_view first, int32_t first_code, std::string_view second,
                  int32_t second_code, int32_t t_id) {
    writeRows(host, nullptr, {{first, first_code}, {second, second_code}}, t_id);
}

RunLog::RunLog(backup::EngineHost* host) : host_(host), held_(std::make_unique<Held>()) {
    logConnection().beginRun();
}

RunLog::~RunLog() {
    // Its rows go first. A thread killed while they wait on a busy database
    // (the end of a run is no yield of its own) tries them once more.
    try {
        commitHeld(this, true);
    } catch (const rb::ThreadKilled&) {
        commitHeld(this, false);
    }
    held_->closeWriter();
    rb::SetBeforeYield(nullptr, nullptr);
    if (!logConnection().endRun()) return;
    FinishCheckpoints();
}

RunLog::Held& RunLog::heldRows() { return *held_; }

void RunLog::add_log(const std::string& mesg, int32_t err_code, int32_t t_id) {
    writeRows(host_, this, {{mesg, err_code}}, t_id);
}

void RunLog::add_log_pair(std::string_view first, int32_t first_code, std::string_view second, int32_t second_code,
                          int32_t t_id) {
    writeRows(host_, this, {{first, first_code}, {second, second_code}}, t_id);
}

void RunLog::commit_rows() { flushHeld(this); }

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

std::string read_count(const RunCounts& counts, const backup::LanguageChoice& lang) {
    const std::string size = double_to_str(counts.copy_size);
    const std::string files = std::to_string(counts.file_count);
    const std::string failed = std::to_string(counts.failed_count);
    const std::string skipped = std::to_string(counts.skipped_count);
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
