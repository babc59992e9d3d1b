#include "rbframework/database.h"

#include "rbframework/application.h"
#include "rbframework/database_p.h"
#include "rbframework/clock.h"
#include "rbframework/nestedloop.h"
#include "rbframework/sqlitevfs.h"
#include "rbframework/thread.h"
#include "rbframework/textcase.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace rb {

namespace {

// Before anything starts SQLite (it reads its configuration only then):
// SQLite keeps no count of the memory it uses. Counting takes one lock of
// the whole process around every allocation and free SQLite makes, which
// the run log's writer, the run's thread and the checkpoint thread would
// take in turn for each row; nothing here reads the count.
const bool kMemoryNotCounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

int64_t clampToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// The leading number of a text, as the database's own conversion reads it.
double textToDouble(const std::string& s) {
    std::string t = trim(s);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    return end == t.c_str() ? 0.0 : d;
}

int64_t textToInt(const std::string& s) {
    std::string t = trim(s);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (end == t.c_str()) return 0;
    if (*end == '.' || *end == 'e' || *end == 'E' || errno == ERANGE) return clampToInt64(textToDouble(t));
    return v;
}

bool opensNoTransaction(const char* sql) {
    while (*sql && (std::isspace(static_cast<unsigned char>(*sql)) || *sql == ';')) ++sql;
    std::string word;
    while (*sql && std::isalpha(static_cast<unsigned char>(*sql))) word.push_back(*sql++);
    // Statements that end or begin transactions themselves, or that may not
    // run inside one.
    for (const char* w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE", "PRAGMA", "VACUUM",
                          "ATTACH", "DETACH"})
        if (rb::EqualsIgnoringCase(word, w)) return true;
    return false;
}

} // namespace

// ---- BusyWaiter ----

bool IsBusyResult(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

namespace {

// The open connections of REALSQLDatabase, so that a waiter given a bare
// connection learns when it is closed. Never destroyed: a database object
// that outlives main closes after every static is gone.
std::mutex& linksMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<sqlite3*, std::shared_ptr<ConnectionLink>>& links() {
    static auto* m = new std::map<sqlite3*, std::shared_ptr<ConnectionLink>>;
    return *m;
}

std::shared_ptr<ConnectionLink> linkOpened(sqlite3* db) {
    auto link = std::make_shared<ConnectionLink>();
    link->db = db;
    std::lock_guard<std::mutex> lock(linksMutex());
    links()[db] = link;
    return link;
}

void linkClosed(const std::shared_ptr<ConnectionLink>& link) {
    std::lock_guard<std::mutex> lock(linksMutex());
    if (auto it = links().find(link->db); it != links().end() && it->second == link) links().erase(it);
    link->db = nullptr;
}

constexpr const char* kClosedWhileWaiting = "the database was closed while the statement waited";

}  // namespace

BusyWaiter::BusyWaiter(sqlite3* db) : db_(db) {
    if (!db) return;
    {
        std::lock_guard<std::mutex> lock(linksMutex());
        if (auto it = links().find(db); it != links().end()) link_ = it->second;
    }
    // A write on a worker may hold the lock for seconds: the statement does
    // not block its thread (the event loop's) on it, but answers busy at
    // once, and the waiting is done between tries, yielding.
    if (WriteOnWorkerUnderWay()) {
        sqlite3_busy_timeout(db, 0);
        lowered_ = true;
    }
}

BusyWaiter::~BusyWaiter() {
    if (lowered_ && !closed()) sqlite3_busy_timeout(db_, kBlockingMs);
}

bool BusyWaiter::wait() {
    const double now = Clock::programMs();
    if (start_ < 0) {
        start_ = now;
        // The statement has blocked for kBlockingMs already: from here on the
        // waiting is done between tries, where the caller yields.
        if (db_) {
            sqlite3_busy_timeout(db_, 5);
            lowered_ = true;
        }
    }
    if (now - start_ >= kLimitMs) return false;
    // After the program closed, the handler that waits unwinds here.
    EndHandlerIfProgramClosed();
    // A program that is ending does not wait out another process.
    if (auto* a = Application::instance(); a && a->Started() && a->HasQuit()) return false;
    // Short steps first (a writer's commit takes milliseconds), then at most
    // a fifth of a second.
    const int step = tries_ < 5 ? 10 << tries_ : 200;
    ++tries_;
    SleepCurrent(step);
    // Closed meanwhile (by another thread, a timer, the object's end).
    return !closed();
}

// ---- DatabaseField ----

std::string DatabaseField::StringValue() const {
    struct V {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, r.ptr);
        }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(V{}, val_.v);
}

int64_t DatabaseField::IntegerValue() const {
    struct V {
        int64_t operator()(std::monostate) const { return 0; }
        int64_t operator()(int64_t i) const { return i; }
        int64_t operator()(double d) const { return clampToInt64(d); }
        int64_t operator()(const std::string& s) const { return textToInt(s); }
    };
    return std::visit(V{}, val_.v);
}

double DatabaseField::DoubleValue() const {
    struct V {
        double operator()(std::monostate) const { return 0; }
        double operator()(int64_t i) const { return static_cast<double>(i); }
        double operator()(double d) const { return d; }
        double operator()(const std::string& s) const { return textToDouble(s); }
    };
    return std::visit(V{}, val_.v);
}

bool DatabaseField::BooleanValue() const {
    if (auto* s = std::get_if<std::string>(&val_.v)) {
        std::string t = trim(*s);
        if (rb::EqualsIgnoringCase(t, "true")) return true;
        if (rb::EqualsIgnoringCase(t, "false")) return false;
        return textToDouble(t) != 0;
    }
    return DoubleValue() != 0;
}

std::optional<Date> DatabaseField::DateValue() const {
    if (auto* s = std::get_if<std::string>(&val_.v)) return Date::FromSQL(trim(*s));
    return std::nullopt;
}

// ---- RecordSet ----

RecordSet::RecordSet(std::vector<std::string> columns, std::vector<std::vector<SqlValue>> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {}

DatabaseField RecordSet::IdxField(int i) const {
    if (EOF() || i < 1 || static_cast<std::size_t>(i) > columns_.size()) return DatabaseField();
    const auto& row = rows_[cur_];
    if (static_cast<std::size_t>(i) > row.size()) return DatabaseField();
    return DatabaseField(row[static_cast<std::size_t>(i - 1)]);
}

DatabaseField RecordSet::Field(const std::string& column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (rb::EqualsIgnoringCase(columns_[i], column)) return IdxField(static_cast<int>(i + 1));
    return DatabaseField();
}

void RecordSet::Close() {
    closed_ = true;
    rows_.clear();
}

// ---- files of open databases ----

namespace {

// Both are never destroyed: a connection held by a static object (a
// connection made before this registry was first used is destroyed after
// it) still finds them when it closes at the program's end.
std::mutex& openFilesMutex() {
    static auto* m = new std::mutex;
    return *m;
}

// The files connections of this process have open, once per connection.
std::multiset<std::string>& openFiles() {
    static auto* s = new std::multiset<std::string>;
    return *s;
}

}  // namespace

bool IsOpenDatabaseFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(openFilesMutex());
        for (const std::string& f : openFiles())
            if (files.empty() || files.back() != f) files.push_back(f);
    }
    for (const std::string& f : files)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            struct stat o {};
            if (::stat((f + suffix).c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) return true;
        }
    return false;
}

// ---- REALSQLDatabase ----

REALSQLDatabase::~REALSQLDatabase() { Close(); }

void REALSQLDatabase::setError(int code, const std::string& msg) {
    errCode_ = code;
    errMsg_ = msg;
}

void REALSQLDatabase::setSqliteError() {
    if (!db_) return setError(SQLITE_MISUSE, "database is not connected");
    int code = sqlite3_errcode(db_) & 0xff;
    setError(code ? code : SQLITE_ERROR, sqlite3_errmsg(db_));
}

bool REALSQLDatabase::open(int flags) {
    Close();
    std::string path = DatabaseFile->path();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, DatabaseVfsName());
    if (rc != SQLITE_OK) {
        setError(rc & 0xff, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        if (db) sqlite3_close_v2(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 0);
    // SQLite itself waits only briefly (it blocks the thread: enough for
    // another writer's commit); longer waits are BusyWaiter's, which yields.
    sqlite3_busy_timeout(db, BusyWaiter::kBlockingMs);
    // Opening is lazy: read the schema now, so a file that is not a database
    // fails here rather than at the first statement.
    const std::weak_ptr<char> alive = alive_;
    try {
        BusyWaiter waiter(db);
        while (IsBusyResult(rc = sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr)) &&
               waiter.wait()) {
        }
    } catch (...) {  // the thread is killed while it waits
        sqlite3_close_v2(db);
        throw;
    }
    if (alive.expired()) {  // the object ended while the open waited
        sqlite3_close_v2(db);
        return false;
    }
    if (rc != SQLITE_OK) {
        setError(rc & 0xff, sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    link_ = linkOpened(db);
    openPath_ = path;
    {
        std::lock_guard<std::mutex> lock(openFilesMutex());
        openFiles().insert(openPath_);
    }
    setError(0, "");
    return true;
}

bool REALSQLDatabase::Connect(bool unshared) {
    if (!DatabaseFile) {
        setError(SQLITE_CANTOPEN, "no database file");
        return false;
    }
    struct stat st {};
    if (::stat(DatabaseFile->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Close();
        setError(SQLITE_CANTOPEN, "unable to open database file");
        return false;
    }
    return open(SQLITE_OPEN_READWRITE | (unshared ? SQLITE_OPEN_NOMUTEX : 0));
}

bool REALSQLDatabase::CreateDatabaseFile() {
    if (!DatabaseFile) {
        setError(SQLITE_CANTOPEN, "no database file");
        return false;
    }
    struct stat st {};
    if (::stat(DatabaseFile->path().c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            setError(SQLITE_CANTOPEN, "unable to open database file");
            return false;
        }
        // An existing database is opened as it is; any other file is left
        // untouched and the call fails (open() checks it).
        return open(SQLITE_OPEN_READWRITE);
    }
    return open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

namespace {

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

SqlValue columnValue(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return SqlValue(static_cast<long long>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(st, i));
    case SQLITE_NULL: return SqlValue();
    default: {
        const void* p = sqlite3_column_blob(st, i);
        int n = sqlite3_column_bytes(st, i);
        return SqlValue(std::string(p ? static_cast<const char*>(p) : "", static_cast<std::size_t>(n)));
    }
    }
}

} // namespace

namespace detail {

int BindAll(sqlite3_stmt* st, const SqlParams& params, std::size_t& next) {
    int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n; ++i) {
        if (next >= params.size()) return SQLITE_RANGE;
        const SqlValue& p = params[next++];
        int rc = SQLITE_OK;
        if (auto* iv = std::get_if<int64_t>(&p.v))
            rc = sqlite3_bind_int64(st, i, *iv);
        else if (auto* dv = std::get_if<double>(&p.v))
            rc = sqlite3_bind_double(st, i, *dv);
        else if (auto* sv = std::get_if<std::string>(&p.v))
            rc = sqlite3_bind_text64(st, i, sv->data(), sv->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
            rc = sqlite3_bind_null(st, i);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

}  // namespace detail

// Runs every statement of sql; the rows of the last statement that has
// columns go to *out when out is given. Returns false on error.
static bool runStatements(sqlite3* db, const std::string& sql, const SqlParams& params,
                          std::shared_ptr<RecordSet>* out, int& errCode, std::string& errMsg) {
    const char* tail = sql.c_str();
    const char* end = sql.c_str() + sql.size();
    std::size_t next = 0;
    bool sawStatement = false;
    while (tail < end) {
        Stmt st;
        const char* rest = nullptr;
        int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &st.s, &rest);
        if (rc != SQLITE_OK) {
            errCode = sqlite3_errcode(db) & 0xff;
            errMsg = sqlite3_errmsg(db);
            return false;
        }
        if (!rest || rest <= tail) rest = end;  // always move forward
        const char* text = tail;
        tail = rest;
        if (!st.s) continue;  // blank or comment
        sawStatement = true;
        rc = detail::BindAll(st.s, params, next);
        if (rc != SQLITE_OK) {
            errCode = rc & 0xff;
            errMsg = rc == SQLITE_RANGE ? "fewer values than placeholders" : sqlite3_errmsg(db);
            return false;
        }
        int cols = sqlite3_column_count(st.s);
        std::vector<std::string> names;
        std::vector<std::vector<SqlValue>> rows;
        for (int i = 0; i < cols; ++i) {
            const char* n = sqlite3_column_name(st.s, i);
            names.emplace_back(n ? n : "");
        }
        BusyWaiter waiter(db);
        for (;;) {
            // Writes open a transaction that stays pending until Commit.
            bool began = false;
            if (!sqlite3_stmt_readonly(st.s) && sqlite3_get_autocommit(db) && !opensNoTransaction(text)) {
                rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) {
                    errCode = sqlite3_errcode(db) & 0xff;
                    errMsg = sqlite3_errmsg(db);
                    return false;
                }
                began = true;
            }
            rows.clear();
            for (;;) {
                rc = sqlite3_step(st.s);
                if (rc == SQLITE_ROW) {
                    if (out) {
                        std::vector<SqlValue> row;
                        row.reserve(static_cast<std::size_t>(cols));
                        for (int i = 0; i < cols; ++i) row.push_back(columnValue(st.s, i));
                        rows.push_back(std::move(row));
                    }
                    continue;
                }
                break;
            }
            // Another connection holds the database. A statement that began
            // its own transaction (or runs outside one) is tried again from
            // the start, with the connection idle meanwhile: nothing of it
            // is pending while the caller yields.
            if (IsBusyResult(rc) && (began || sqlite3_get_autocommit(db))) {
                sqlite3_reset(st.s);
                if (began) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                if (waiter.wait()) continue;
                if (waiter.closed()) {
                    errCode = SQLITE_MISUSE;
                    errMsg = kClosedWhileWaiting;
                    return false;
                }
                errCode = SQLITE_BUSY;
                errMsg = "database is locked";
                return false;
            }
            break;
        }
        if (rc != SQLITE_DONE) {
            errCode = sqlite3_errcode(db) & 0xff;
            if (!errCode) errCode = rc & 0xff;
            errMsg = sqlite3_errmsg(db);
            return false;
        }
        if (out && cols > 0) *out = std::make_shared<RecordSet>(std::move(names), std::move(rows));
    }
    if (next != params.size()) {
        errCode = SQLITE_RANGE;
        errMsg = "more values than placeholders";
        return false;
    }
    if (out && !*out && sawStatement) *out = std::make_shared<RecordSet>(std::vector<std::string>{}, std::vector<std::vector<SqlValue>>{});
    return true;
}

void REALSQLDatabase::SQLExecute(const std::string& sql, const SqlParams& params) {
    if (!db_) return setError(SQLITE_MISUSE, "database is not connected");
    int code = 0;
    std::string msg;
    const std::weak_ptr<char> alive = alive_;
    const bool ok = runStatements(db_, sql, params, nullptr, code, msg);
    if (alive.expired()) return;  // the object ended while the statement waited
    if (ok)
        setError(0, "");
    else
        setError(code ? code : SQLITE_ERROR, msg);
}

RecordSetPtr REALSQLDatabase::SQLSelect(const std::string& sql, const SqlParams& params) {
    if (!db_) {
        setError(SQLITE_MISUSE, "database is not connected");
        return nullptr;
    }
    int code = 0;
    std::string msg;
    std::shared_ptr<RecordSet> rs;
    const std::weak_ptr<char> alive = alive_;
    const bool ok = runStatements(db_, sql, params, &rs, code, msg);
    if (alive.expired()) return nullptr;  // the object ended while the statement waited
    if (!ok) {
        setError(code ? code : SQLITE_ERROR, msg);
        return nullptr;
    }
    setError(0, "");
    if (!rs) rs = std::make_shared<RecordSet>(std::vector<std::string>{}, std::vector<std::vector<SqlValue>>{});
    return rs;
}

bool REALSQLDatabase::SQLSelectText(const std::string& sql, const SqlParams& params,
                                     const std::function<void(const std::vector<std::string_view>&)>& row) {
    if (!db_) {
        setError(SQLITE_MISUSE, "database is not connected");
        return false;
    }
    Stmt st;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.s, &rest);
    if (rc != SQLITE_OK || !st.s || !sqlite3_stmt_readonly(st.s)) {
        if (rc == SQLITE_OK) setError(SQLITE_MISUSE, "not one reading statement");
        else setSqliteError();
        return false;
    }
    std::size_t next = 0;
    rc = detail::BindAll(st.s, params, next);
    if (rc != SQLITE_OK || next != params.size()) {
        setError(SQLITE_RANGE, "values and placeholders differ in number");
        return false;
    }
    // Not tried again: a read that meets a lock (outside write-ahead-log
    // mode) fails, without blocking the thread on a write on a worker.
    BusyWaiter lowered(db_);
    const int cols = sqlite3_column_count(st.s);
    std::vector<std::string_view> texts(static_cast<std::size_t>(cols));
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        for (int i = 0; i < cols; ++i) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, i));
            const int n = sqlite3_column_bytes(st.s, i);
            texts[static_cast<std::size_t>(i)] = p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
        }
        row(texts);
    }
    if (rc != SQLITE_DONE) {
        setSqliteError();
        return false;
    }
    setError(0, "");
    return true;
}

void REALSQLDatabase::Commit() {
    if (!db_) return setError(SQLITE_MISUSE, "database is not connected");
    if (sqlite3_get_autocommit(db_)) return setError(0, "");
    // A commit that must wait for readers (a rollback journal) stays
    // pending and is tried again. The connection, or this object, may be
    // closed while the waiter yields: neither is touched after that.
    const std::weak_ptr<char> alive = alive_;
    sqlite3* const db = db_;
    BusyWaiter waiter(db);
    int rc;
    while (IsBusyResult(rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr)) && !sqlite3_get_autocommit(db) &&
           waiter.wait()) {
    }
    if (waiter.closed()) {
        if (!alive.expired()) setError(SQLITE_MISUSE, kClosedWhileWaiting);
        return;
    }
    if (rc != SQLITE_OK)
        setSqliteError();
    else
        setError(0, "");
}

std::optional<std::string> REALSQLDatabase::CommitOrRollback() {
    if (!Error()) Commit();
    if (!Error()) return std::nullopt;
    std::string message = ErrorMessage();
    Rollback();
    return message;
}

void REALSQLDatabase::Rollback() {
    if (!db_) return setError(SQLITE_MISUSE, "database is not connected");
    if (sqlite3_get_autocommit(db_)) return setError(0, "");
    if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
        setSqliteError();
    else
        setError(0, "");
}

void REALSQLDatabase::Close() {
    if (!db_) return;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // A statement that waits on it keeps it until it ends (SQLite frees it
    // then); the wait sees it closed and touches it no more.
    linkClosed(link_);
    link_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(openFilesMutex());
        auto& files = openFiles();
        if (auto it = files.find(openPath_); it != files.end()) files.erase(it);
    }
    openPath_.clear();
}

} // namespace rb
