#pragma once
// The SQL database class on SQLite. Every value from outside is bound to a
// `?` placeholder. Writes open a transaction that stays pending until Commit.
#include "rbframework/date.h"
#include "rbframework/folderitem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace rb {

struct SqlValue {
    std::variant<std::monostate, int64_t, double, std::string> v;
    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(int x) : v(static_cast<int64_t>(x)) {}
    SqlValue(long x) : v(static_cast<int64_t>(x)) {}
    SqlValue(long long x) : v(static_cast<int64_t>(x)) {}
    SqlValue(unsigned x) : v(static_cast<int64_t>(x)) {}
    SqlValue(unsigned long x) : v(static_cast<int64_t>(x)) {}
    SqlValue(unsigned long long x) : v(static_cast<int64_t>(x)) {}
    SqlValue(std::string_view s) : v(std::string(s)) {}
    SqlValue(double x) : v(x) {}
    SqlValue(const char* s) : v(s ? std::string(s) : std::string()) {}
    SqlValue(std::string s) : v(std::move(s)) {}
    SqlValue(bool b) : v(std::string(b ? "True" : "False")) {}
    bool isNull() const { return std::holds_alternative<std::monostate>(v); }
};
using SqlParams = std::vector<SqlValue>;

class DatabaseField {
public:
    DatabaseField() = default;
    explicit DatabaseField(SqlValue v) : val_(std::move(v)) {}
    std::string StringValue() const;
    int64_t IntegerValue() const;
    // 'True'/'False' in any case, or a number other than 0.
    bool BooleanValue() const;
    std::optional<Date> DateValue() const;
    double DoubleValue() const;
    bool IsNull() const { return val_.isNull(); }
    const SqlValue& value() const { return val_; }

private:
    SqlValue val_;
};

// The rows of a query, read in full when it ran.
class RecordSet {
public:
    RecordSet(std::vector<std::string> columns, std::vector<std::vector<SqlValue>> rows);
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    bool EOF() const { return closed_ || cur_ >= rows_.size(); }
    void MoveNext() { if (cur_ < rows_.size()) ++cur_; }
    // Column i of the current row, from 1; a null field out of range.
    DatabaseField IdxField(int i) const;
    // By column name (case-insensitive); a null field when unknown.
    DatabaseField Field(const std::string& column) const;
    int FieldCount() const { return static_cast<int>(columns_.size()); }
    void Close();

private:
    std::vector<std::string> columns_;
    std::vector<std::vector<SqlValue>> rows_;
    std::size_t cur_ = 0;
    bool closed_ = false;
};
using RecordSetPtr = std::shared_ptr<RecordSet>;

// True when `path` is the file, or the write-ahead log, shared memory or
// journal file, of a database that a connection of this process has open.
// Such a file is read through SQLite only: closing any other descriptor of it
// would drop every POSIX lock the process holds on it, and another process
// could then take the database for unused.
bool IsOpenDatabaseFile(const std::string& path);

// What a wait that yields keeps of a connection of REALSQLDatabase: whether
// it is still open. A connection closed (or the object replaced) while the
// wait yields is never touched again.
struct ConnectionLink {
    sqlite3* db = nullptr;  // nullptr once closed
};

// The wait on a database that another connection or process holds (SQLite
// answers "database is locked"). A statement is tried again and again for
// kLimitMs of program time; between tries the caller yields: a cooperative
// thread sleeps, the event loop keeps turning, so the windows stay live
// while the engine waits. The program's end cuts the wait short, and so
// does the connection's close: wait() then returns false and closed() is
// true, and the caller must not use the connection (or the REALSQLDatabase
// that had it) any more.
class BusyWaiter {
public:
    static constexpr int kLimitMs = 30000;
    // How long SQLite itself may block a statement (real ms) before it
    // answers busy: another writer's commit, even on a loaded disk, is over
    // by then without any yield.
    static constexpr int kBlockingMs = 1000;
    // For the statements of connection db (its blocking wait is shortened
    // while this waiter yields between tries).
    explicit BusyWaiter(sqlite3* db = nullptr);
    ~BusyWaiter();
    BusyWaiter(const BusyWaiter&) = delete;
    BusyWaiter& operator=(const BusyWaiter&) = delete;
    // After a busy answer: waits a short while and returns true, or false
    // once the statement has waited kLimitMs in all.
    bool wait();
    // Whether the connection of a REALSQLDatabase was closed while this
    // waiter yielded.
    bool closed() const { return link_ && !link_->db; }

private:
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionLink> link_;  // for a connection of REALSQLDatabase
    bool lowered_ = false;
    double start_ = -1;
    int tries_ = 0;
};

// Whether an SQLite result code means another connection holds the database.
bool IsBusyResult(int rc);

class BackgroundSelect;
class BackgroundWrite;

class REALSQLDatabase {
public:
    REALSQLDatabase() = default;
    ~REALSQLDatabase();
    REALSQLDatabase(const REALSQLDatabase&) = delete;
    REALSQLDatabase& operator=(const REALSQLDatabase&) = delete;

    FolderItemPtr DatabaseFile;

    // Opens DatabaseFile, which must exist and be a database; never creates it.
    // unshared: the caller lets one thread at a time use the connection, so
    // SQLite takes no lock of its own around each call.
    bool Connect(bool unshared = false);
    // Creates DatabaseFile as a new database and connects. An existing
    // database is opened; an existing file that is not one is left alone
    // and the call fails.
    bool CreateDatabaseFile();
    void SQLExecute(const std::string& sql, const SqlParams& params = {});
    // nullptr on error.
    RecordSetPtr SQLSelect(const std::string& sql, const SqlParams& params = {});
    // Runs one reading statement and hands each row's columns to `row` as
    // texts (NULL as the empty text), straight from the engine: for long
    // results that are shown as text. The row must not run statements on
    // this connection or yield. False on error.
    bool SQLSelectText(const std::string& sql, const SqlParams& params,
                       const std::function<void(const std::vector<std::string_view>&)>& row);
    // Runs the statements, each with its values, as one transaction on a
    // connection of its own to the same file, on a worker thread, while the
    // caller yields (on the event loop a nested loop turns): a write that
    // takes seconds, such as deleting a million rows, keeps the windows
    // answering. The worker takes the write lock first (it waits there for
    // another writer, at most BusyWaiter::kLimitMs) and commits every
    // statement or none: the first error rolls all of them back, and so does
    // the caller's end while it waits (the program's close unwinds it; the
    // worker stops at its next step). While it writes, statements of the
    // program's other connections that meet its lock do not block their
    // thread: they answer busy at once and wait yielding (BusyWaiter). This
    // connection must have nothing pending. False on error, with
    // ErrorMessage set as SQLExecute sets it.
    using Statement = std::pair<std::string, SqlParams>;
    bool ExecuteOnWorker(const std::vector<Statement>& statements);
    // The same transaction, without waiting for it: the caller goes on at
    // once (a handler returns, and the user's next click is taken), and
    // `done` runs later on the event loop with the outcome: the SQLite
    // primary code (0: every statement committed) and the error text. Given
    // up (BackgroundWrite::Cancel, or the returned object gone), it is
    // committed only if its commit had begun already, and `done` never runs.
    using WriteDone = std::function<void(int code, const std::string& message)>;
    std::shared_ptr<BackgroundWrite> WriteOnWorker(const std::vector<Statement>& statements, WriteDone done);
    // Runs one reading statement on a worker thread, on a connection of its
    // own to the same file, without waiting for it: for a question whose
    // answer takes a while (a count over a million rows) while the windows
    // go on. `done` runs later on the event loop with the first row's
    // columns as texts (NULL as the empty text; no row: no columns), or with
    // nullopt when the statement failed. It never runs once the returned
    // object is gone, and dropping that object stops the statement.
    using FirstRow = std::optional<std::vector<std::string>>;
    std::shared_ptr<BackgroundSelect> SelectOnWorker(const std::string& sql, const SqlParams& params,
                                                     std::function<void(const FirstRow&)> done);
    bool Error() const { return errCode_ != 0; }
    int ErrorCode() const { return errCode_; }  // SQLite primary code, 0 ok
    std::string ErrorMessage() const { return errMsg_; }
    void Commit();
    void Rollback();
    // Ends what was run since the last commit: commits it when the last
    // statement succeeded, rolls it back when that statement or the commit
    // failed. The error's message (taken before the rollback), or none when
    // it was committed.
    std::optional<std::string> CommitOrRollback();
    // Rolls back anything pending and closes.
    void Close();
    bool Connected() const { return db_ != nullptr; }
    sqlite3* handle() { return db_; }

private:
    bool open(int flags);
    void setError(int code, const std::string& msg);
    void setSqliteError();
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionLink> link_;  // db_'s, for the waits that yield
    // Gone with the object: a method that yielded checks it before it
    // touches the object again.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    std::string openPath_;  // the file db_ was opened on
    int errCode_ = 0;
    std::string errMsg_;
};

// A reading statement under way on a worker (REALSQLDatabase::SelectOnWorker).
class BackgroundSelect {
public:
    struct State;
    explicit BackgroundSelect(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~BackgroundSelect();
    BackgroundSelect(const BackgroundSelect&) = delete;
    BackgroundSelect& operator=(const BackgroundSelect&) = delete;

private:
    std::shared_ptr<State> state_;
};

// A write under way on a worker (REALSQLDatabase::WriteOnWorker).
class BackgroundWrite {
public:
    struct State;
    explicit BackgroundWrite(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Gives the write up, as Cancel does.
    ~BackgroundWrite();
    BackgroundWrite(const BackgroundWrite&) = delete;
    BackgroundWrite& operator=(const BackgroundWrite&) = delete;
    // Gives the write up: from the return on, it is never committed, unless
    // its commit had begun already (then true: that commit ends by itself,
    // see WaitEnded). Its `done` never runs.
    bool Cancel();
    // True once the worker has ended it (committed or rolled back).
    bool Ended() const;
    // Waits on the calling thread, at most `ms` of real time, for its end
    // (the program's close, for a commit under way). True when it ended.
    bool WaitEnded(int ms) const;

private:
    std::shared_ptr<State> state_;
};

// Whether a write of ExecuteOnWorker or WriteOnWorker holds its connection's lock now (any
// thread may ask).
bool WriteOnWorkerUnderWay();

} // namespace rb
