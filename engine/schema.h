#pragma once
// Task database: the tables the backup side keeps its tasks, queue and run log in.

#include <functional>
#include <string>
#include <vector>

namespace rb {
class REALSQLDatabase;
}

// The database file, resolved in the application folder.
inline constexpr const char* kTaskDatabaseName = "malvor_backup.db";

// Queue time of every run a user asks for; sorts before every real time.
inline constexpr const char* kPriorityQueueTime = "2000-01-01 00:00:00";

// The statements on the run log that name one task: whether it has rows (the
// task list's "View"), its rows in the details pane's order, and Delete and
// Clear Log. The index kTaskLogIndexStatement makes is what serves each of
// them: the task's rows are found without reading those of other tasks, and
// they come out of the index in log_time order, then rowid (every index
// entry ends with its row's rowid), so the listing needs no sort.
inline constexpr const char* kTaskHasLogQuery = "select 1 from t_log where t_id=? limit 1";
inline constexpr const char* kTaskLogListQuery =
    "select  log_time,mesg,err_code from t_log where t_id=? order by log_time asc, rowid asc";
inline constexpr const char* kTaskLogDeleteStatement = "delete from t_log where t_id=?";

// The details pane reads a task's log a window at a time. Its rows are those
// on the file when the task was chosen, found by the table's last rowid then
// (kTaskLogSnapshotQuery, which also tells whether the task has rows): a row
// written later has a greater rowid. The count (and how many rows lack a
// time; they come first) is one pass over the task's index entries, made
// when the pane is drawn: while the last rowid is the same, over every entry
// of the task (kTaskLogQuickCountQuery, which reads no rowid), else over those
// up to that rowid (kTaskLogCountQuery). A window comes in the listing's order from the start
// (kTaskLogPageQuery) or from the end (kTaskLogPageFromEndQuery, newest
// first), or next to a row already read, given by its rowid: after it
// (kTaskLogPageAfterQuery) or before it, newest first
// (kTaskLogPageBeforeQuery). The values: ?1 task, ?2 last rowid, ?3 rows,
// ?4 rows skipped, ?5 the row read before (which has a time).
inline constexpr const char* kTaskLogSnapshotQuery =
    "select (select max(rowid) from t_log), exists(select 1 from t_log where t_id=?1)";
inline constexpr const char* kTaskLogQuickCountQuery =
    "select (select max(rowid) from t_log), (select count(*) from t_log where t_id=?1), "
    "(select count(*) from t_log where t_id=?1 and log_time is null)";
inline constexpr const char* kTaskLogCountQuery =
    "select count(*), count(*) - count(log_time) from t_log where t_id=?1 and rowid<=?2";
inline constexpr const char* kTaskLogPageQuery =
    "select log_time,mesg,rowid from t_log where t_id=?1 and rowid<=?2 "
    "order by log_time asc, rowid asc limit ?3 offset ?4";
inline constexpr const char* kTaskLogPageFromEndQuery =
    "select log_time,mesg,rowid from t_log where t_id=?1 and rowid<=?2 "
    "order by log_time desc, rowid desc limit ?3 offset ?4";
inline constexpr const char* kTaskLogPageAfterQuery =
    "select log_time,mesg,rowid from t_log where t_id=?1 and rowid<=?2 "
    "and (log_time,rowid) > (select log_time,rowid from t_log where rowid=?5) "
    "order by log_time asc, rowid asc limit ?3 offset ?4";
inline constexpr const char* kTaskLogPageBeforeQuery =
    "select log_time,mesg,rowid from t_log where t_id=?1 and rowid<=?2 "
    "and (log_time,rowid) < (select log_time,rowid from t_log where rowid=?5) "
    "order by log_time desc, rowid desc limit ?3 offset ?4";
inline constexpr const char* kTaskLogIndexStatement =
    "create index if not exists t_log_by_task on t_log(t_id, log_time)";

// The source paths that a task's last run failed to copy (a file, or a
// folder whose tree was not copied): its next incremental run tries them
// again whatever their date. A table of its own beside the six, made by the
// first run that notes one; a reader of the six never meets it.
inline constexpr const char* kFailedFilesTableStatement =
    "create table if not exists task_failed_files(t_id integer, path text, unique(t_id, path))";

// The six table statements, in the order they are run.
const std::vector<std::string>& TaskTableStatements();

// Gives a new, empty database file pages of 16 KiB, before its first table
// (a file with pages keeps its own size). A run logs two rows for every file
// it looks at: with larger pages each row costs less.
void SizeNewTaskDatabasePages(rb::REALSQLDatabase& db);

// Creates the six task tables in an open database. Every statement is tried;
// each one is committed when it succeeds and rolled back when it fails.
// For each failure onError (when given) receives the statement's number
// (1 to 6) and the database's error text, and *failedStatementLabel (when
// given) is set to the number, as text, of the first statement that failed.
// Returns true when all six succeeded. Ends with EnsureTaskColumns.
bool CreateTaskTables(rb::REALSQLDatabase& db, std::string* failedStatementLabel = nullptr,
                      const std::function<void(int statement, const std::string& error)>& onError = {});

// Adds the columns that the engine keeps in `task` beyond the original
// statement (QB, Last_queue_time) when an existing table lacks them, and
// commits; then EnsureTaskIndexes. A missing `task` table is left alone.
// True when nothing failed. Every open of the database runs it.
bool EnsureTaskColumns(rb::REALSQLDatabase& db);

// Makes the index of the run log by task when it is missing, and commits
// (on a large log of an older file this reads the log once, at the first
// open). An index changes no row, and a file that has it is read by the same
// statements as before. A missing `t_log` is left alone; a failure (a file
// that cannot be written) is rolled back and costs only speed. True when the
// index is there.
bool EnsureTaskIndexes(rb::REALSQLDatabase& db);

// Puts the database file into write-ahead-log mode (many short writers from
// the event loop, the queue thread and the run log) and tunes the connection
// as TuneTaskConnection does. Harmless when it fails.
void TuneTaskDatabase(rb::REALSQLDatabase& db);
// Per-connection setting: commits are not synced one by one (the log is
// synced at checkpoints); a committed row survives a crash of the program.
void TuneTaskConnection(rb::REALSQLDatabase& db);

// Opens db on the task database file in the application folder (never
// creating it) and tunes the connection. False when it does not connect.
// unshared: see REALSQLDatabase::Connect.
bool ConnectTaskDatabase(rb::REALSQLDatabase& db, bool unshared = false);
