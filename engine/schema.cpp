#include "engine/schema.h"

#include "rbframework/database.h"
#include "rbframework/textcase.h"

#include <sqlite3.h>

#include <cctype>

namespace {

// Columns of `task` that the engine relies on beyond the oldest layout:
// QB (multi-task quick backup flag) and Last_queue_time, the scheduler's
// once-per-hour stamp, kept apart from Last_backup_time (the start of the
// last run in which every file was copied).
struct AddedColumn {
    const char* name;
    const char* statement;
};
constexpr AddedColumn kAddedColumns[] = {
    {"QB", "alter table task add column QB boolean"},
    {"Last_queue_time", "alter table task add column Last_queue_time timestamp"},
    // The instant (seconds since 1970) that Last_backup_time's local text
    // stands for: in the hour repeated at the end of daylight-saving time
    // the text alone is ambiguous.
    {"Last_backup_instant", "alter table task add column Last_backup_instant integer"},
};

}  // namespace

const std::vector<std::string>& TaskTableStatements() {
    static const std::vector<std::string> statements = {
        "create table schedule(t_id integer, monthday integer, weekday integer, start_hour integer, enabled boolean)",
        "create table t_log(t_id integer, log_time timestamp, mesg text, err_code integer)",
        "create table task(t_id integer, t_name text, t_src text, t_dst text, create_time timestamp, "
        "modify_time timestamp, Last_state text, comments text, excluded_extensions text, incr boolean, "
        "Last_backup_time timestamp, QB boolean)",
        "create table task_queue(t_id integer, queue_time timestamp, mode text)",
        "create table Config(d_key string, d_val string)",
        "create table Language(lan_id Integer)",
    };
    return statements;
}

void SizeNewTaskDatabasePages(rb::REALSQLDatabase& db) {
    // SQLite's pages are 4 KiB. Rows of the run log cost less on pages of
    // 16 KiB (fewer pages split, filled, written to the write-ahead log and
    // checkpointed; a shallower index), about a sixth less for each row.
    // Only an empty file takes the size.
    if (sqlite3* h = db.handle()) sqlite3_exec(h, "pragma page_size=16384", nullptr, nullptr, nullptr);
}

bool CreateTaskTables(rb::REALSQLDatabase& db, std::string* failedStatementLabel,
                      const std::function<void(int, const std::string&)>& onError) {
    bool allOk = true;
    SizeNewTaskDatabasePages(db);
    const auto& statements = TaskTableStatements();
    for (std::size_t i = 0; i < statements.size(); ++i) {
        db.SQLExecute(statements[i]);
        if (auto message = db.CommitOrRollback()) {
            if (allOk && failedStatementLabel) *failedStatementLabel = std::to_string(i + 1);
            allOk = false;
            if (onError) onError(static_cast<int>(i + 1), *message);
        }
    }
    EnsureTaskColumns(db);
    TuneTaskDatabase(db);
    return allOk;
}

bool EnsureTaskColumns(rb::REALSQLDatabase& db) {
    const bool indexed = EnsureTaskIndexes(db);
    auto rs = db.SQLSelect("pragma table_info(task)");
    if (!rs) return false;
    if (rs->EOF()) return indexed;  // no task table: nothing to add to
    std::vector<std::string> have;
    for (; !rs->EOF(); rs->MoveNext()) have.push_back(rs->Field("name").StringValue());
    bool ok = true;
    for (const auto& col : kAddedColumns) {
        bool present = false;
        for (const auto& h : have) present = present || rb::EqualsIgnoringCase(h, col.name);
        if (present) continue;
        db.SQLExecute(col.statement);
        if (db.CommitOrRollback()) ok = false;
    }
    return ok && indexed;
}

bool EnsureTaskIndexes(rb::REALSQLDatabase& db) {
    {
        auto rs = db.SQLSelect("select 1 from sqlite_master where type='table' and lower(name)='t_log'");
        if (!rs) return false;
        if (rs->EOF()) return true;  // no log table: nothing to index
    }
    db.SQLExecute(kTaskLogIndexStatement);
    return !db.CommitOrRollback();
}

void TuneTaskDatabase(rb::REALSQLDatabase& db) {
    sqlite3* h = db.handle();
    if (!h) return;
    // Write-ahead log: readers never block the writer, and a commit appends to
    // the log instead of rewriting pages through a rollback journal. The
    // mode is kept in the file; synchronous NORMAL is per connection: a
    // commit survives a crash of the program, and the log is synced at each
    // checkpoint.
    sqlite3_exec(h, "pragma journal_mode=WAL", nullptr, nullptr, nullptr);
    TuneTaskConnection(db);
}

void TuneTaskConnection(rb::REALSQLDatabase& db) {
    if (sqlite3* h = db.handle()) sqlite3_exec(h, "pragma synchronous=NORMAL", nullptr, nullptr, nullptr);
}

bool ConnectTaskDatabase(rb::REALSQLDatabase& db, bool unshared) {
    db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
    if (!db.Connect(unshared)) return false;
    TuneTaskConnection(db);
    return true;
}
