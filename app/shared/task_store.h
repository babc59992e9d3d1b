#pragma once
// The backup tasks: the task database as the backup windows share it (the
// one event-loop connection, opened and owned here) and everything the
// windows read from it or write to it. A window asks the store for the
// tasks, a task with its schedule, a save, a run queued, a deletion or the
// language choice; it runs no statement and holds no connection. Each
// writing call asks nothing: the window asks its questions first, then
// calls the store, which runs its statements as one transaction that is
// committed, or rolled back before the call returns its error text. Every
// value is bound.
//
// What changed (a task saved or deleted, the language chosen) is announced
// to the observers that have joined, as the engine's reports are; the
// windows refresh from that.
#include "rbframework/textlistbox.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rb {
class REALSQLDatabase;
}
namespace backup {
class Engine;
}

// A task row as the windows show it.
struct TaskRecord {
    int32_t id = -1;
    std::string name, source, destination;
    std::string excluded;  // the stored form: one pattern per line, CR between
    std::string created, modified, lastBackup;
    // The stored texts of the two flags ("True"/"False") and what they say.
    std::string incrText, quickText;
    bool incremental = false, quick = false;
};

// A row of the task list: the task, whether it has a schedule, whether its
// log has rows.
struct TaskListRow {
    int32_t id = -1;
    std::string idText;  // the id as the database gives it
    std::string name, source, destination;
    bool quick = false, scheduled = false, hasLog = false;
};

// One column of a schedule row: NULL, or its number and its text.
struct ScheduleField {
    bool null = true;
    int64_t number = 0;
    std::string text;
};
// A schedule row: a monthday (0-30) or a weekday (0 Sunday - 6), and the hour.
struct ScheduleRow {
    ScheduleField monthday, weekday, start_hour;
};

// What the editor stores on Done.
struct TaskEdit {
    enum class Repeat { None, Daily, Weekly, Monthly };
    // The task changed; -1: a new task.
    int32_t id = -1;
    std::string name, source, destination, excluded;
    bool incremental = false, quick = false;
    // The task's schedule rows are removed first (not for a task without any).
    bool replaceSchedule = false;
    Repeat repeat = Repeat::None;
    int monthday = -1, weekday = -1, hour = -1;
    // The run is queued with the save (in its transaction).
    bool queue = false;
    std::string now;  // "YYYY-MM-DD HH:MM:SS"
};

// What a view of the tasks hears.
class TaskObserver {
public:
    virtual ~TaskObserver() = default;
    // A task, or its schedule, was stored (committed).
    virtual void TaskSaved(int32_t /*id*/) {}
    // A task was deleted with its schedule, log and queue rows.
    virtual void TaskDeleted(int32_t /*id*/) {}
    // The language was chosen: 0 English, 1 Chinese; its texts are in force.
    virtual void LanguageChosen(int /*index*/) {}
};

class TaskStore {
public:
    // engine: the program's engine, which queues runs with their log row.
    explicit TaskStore(std::function<backup::Engine&()> engine = {});
    ~TaskStore();
    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;

    // ---- the connection
    // nullptr while none is open. For the engine's calls and for tests; a
    // window never holds it.
    const std::shared_ptr<rb::REALSQLDatabase>& db() const { return db_; }
    bool Connected() const;
    // The task window's open of the database file `name` of the application
    // folder: the task columns of later versions are added to an older file;
    // a missing file is offered to be created (with its tables); a file that
    // is there but does not open is never replaced. An open connection to
    // that file is kept. False when there is no connection (the reason has
    // been shown).
    bool Open(const std::string& name);
    // The home window's open of the database file `name`: a missing file is
    // created with its tables at once (removed again when they cannot be
    // made); an existing one is checked (the language and settings tables
    // and missing task columns are added; a file without the task tables is
    // refused); a file that is there but does not open is left as it is and
    // its message is shown once in a program run. False when the window
    // cannot work; the reason has been shown.
    bool OpenOrCreate(const std::string& name);
    // Tests: runs on the connection to a database file OpenOrCreate has just
    // created, before it creates the tables.
    std::function<void(rb::REALSQLDatabase&)> onNewDatabaseForTesting;
    // The connection, opened on the task database file when none was ever
    // tried (a backup window used before the task window opened).
    bool EnsureOpen();
    // Closes the connection (the end of the program).
    void Close();
    // The database file (nullptr before any open).
    std::string FilePath() const;

    // ---- observers
    // An observer hears every announcement from now until it leaves;
    // leaving twice, or without having joined, is harmless.
    void Join(TaskObserver& o);
    void Leave(TaskObserver& o);

    // ---- reading
    // The tasks of the task list (not the quick-backup slots 1 to 3), by name.
    std::vector<TaskListRow> ListTasks();
    enum class Lookup { Found, Missing, Failed, NoDatabase };
    // One task; *error holds the database's text when Failed.
    Lookup Task(int32_t id, TaskRecord* out, std::string* error = nullptr);
    // Its schedule rows (Found, perhaps none).
    Lookup Schedule(int32_t id, std::vector<ScheduleRow>* out, std::string* error = nullptr);
    // The task's name; "" when there is none.
    std::string TaskName(int32_t id);
    // The tasks flagged for the multi-task quick backup, by name; nullopt on
    // no connection (*error empty) or a failure (*error set).
    std::optional<std::vector<TaskRecord>> QuickTasks(std::string* error = nullptr);
    // The recent single quick backups (slots 1 to 3), by name.
    std::vector<TaskRecord> RecentQuickRuns();
    // The first task of that name.
    std::optional<TaskRecord> TaskNamed(const std::string& name);
    // The run log of a task as the details pane pulls it: its rows as they
    // are on the file now; nullptr when the task has none (or there is no
    // connection).
    std::unique_ptr<rb::RowSource> LogRows(int32_t id);

    // ---- writing; each returns the error text to show, none on success
    // Stores a task with its schedule and, when asked, its run queued, in
    // one transaction; the task's id, or nullopt with *error.
    std::optional<int32_t> SaveTask(const TaskEdit& edit, std::string* error);
    // Removes the schedule of a task.
    std::optional<std::string> ClearSchedule(int32_t id);
    // Queues a run of the task now (with its "priority queued" log row);
    // false with *error (perhaps empty) when it was not.
    bool QueueRun(int32_t id, const std::string& when, std::string* error);
    // Queues a run of each task (its id and name), one after another; a
    // failure shows its message and the next one goes on. False when the
    // program quit meanwhile.
    bool QueueRuns(const std::vector<TaskRecord>& tasks, const std::string& when);
    // Deletes a task with its log, schedule and queue rows as one
    // transaction, on a worker while the windows go on. False when nothing
    // was deleted: *error holds the database's text, or is empty when there
    // is no connection.
    bool DeleteTask(int32_t id, std::string* error);
    // Deletes the run log of a task the same way.
    bool ClearLog(int32_t id, std::string* error);

    // ---- the quick backup's slots 1 to 3
    // True when a queue row of the slot waits (or runs): its task row must
    // not be replaced meanwhile. A queue that cannot be read is taken as
    // waiting.
    bool SlotWaiting(int slot);
    // The slot of this run: counter's slot when it does not wait, else the
    // next ones of the rotation 1, 2, 3; counter is left at the slot taken.
    // 0 when all three wait (counter unchanged).
    int TakeFreeSlot(int& counter);
    // Stores a quick run in one transaction: the slot's old task row
    // removed, the quick-backup task row written, its priority queue row
    // added, all committed together, and then the queue log line. False with
    // *error (the database's text) when nothing was stored.
    bool StoreQuickRun(int slot, const std::string& stamp, const std::string& src, const std::string& dst,
                       std::string* error);

    // ---- the language choice
    // The stored choice: 0 English, 1 Chinese (a number that names neither
    // is English). An empty table gets the row 0.
    int StoredLanguage();
    // Stores the choice (0 or 1) at once.
    void StoreLanguage(int index);
    // Announces the choice: the language in force has its texts now.
    void LanguageChosen(int index);

private:
    template <class F>
    void tell(F f);
    bool checkTables(rb::REALSQLDatabase& db, const std::string& name);
    bool createTables(rb::REALSQLDatabase& db);
    void reportUnopened(const std::string& message);

    std::function<backup::Engine&()> engine_;
    std::shared_ptr<rb::REALSQLDatabase> db_;
    bool tried_ = false;
    std::string unopenedReported_;
    std::vector<TaskObserver*> observers_;
};
