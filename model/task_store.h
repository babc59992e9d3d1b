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
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rb {
class BackgroundWrite;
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

    // ---- deletions
    // A log of a million rows takes seconds to delete, so a deletion does
    // not hold the caller: it is asked (after the caller's question), runs
    // on a worker as one transaction on a connection of its own (every
    // statement committed, or on the first error none), and ends in `done`
    // on the event loop with the database's error text, or nullopt when it
    // was stored. Deletions run one at a time, in the order they were
    // asked, so a second one waits for the first rather than for its lock.
    // Rows written meanwhile by others (a run's log rows) wait for the
    // deletion's commit and are kept. `done` never runs after the program
    // closed (EndDeletions).
    using Done = std::function<void(const std::optional<std::string>& error)>;
    // The task's log rows.
    void ClearLog(int64_t taskId, Done done);
    // The task with its log, schedule and queue rows.
    void DeleteTask(int64_t taskId, Done done);
    // Whether a deletion is asked and not ended: any, or a Delete of taskId.
    bool Deleting() const { return !deletions_.empty(); }
    bool DeletingTask(int64_t taskId) const;
    // Whether a Delete of taskId was stored in this program run.
    bool Deleted(int64_t taskId) const;
    // Runs fn now when no deletion is under way, else once the last one
    // asked has ended: a write of the event-loop connection (a run queued,
    // a scheduler tick) that would otherwise wait for a deletion's lock
    // inside its handler, holding the user's input.
    void AfterDeletions(std::function<void()> fn);
    // A write the user asked (a task saved, a Stop's rows): run now when no
    // deletion is under way, else queued behind the deletions as
    // AfterDeletions queues, in the order asked, so that the handler that
    // asks it returns at once; the caller's window part comes in `write`
    // after its statements. `closing` is false then. At the program's close
    // a write still waiting is not dropped: the deletions are given up
    // first, and it runs with `closing` true, storing its rows and showing
    // nothing.
    void WriteAfterDeletions(std::function<void(bool closing)> write);
    // The program closes: every deletion is given up (rolled back on its
    // worker; none asked later starts) and a commit already under way is
    // waited for, a few seconds of real time at most, so that nothing is
    // written after the close. Nothing asked runs afterwards.
    void EndDeletions();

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
    // false with *error (perhaps empty) when it was not: nothing is queued
    // for a task deleted in this program run.
    bool QueueRun(int32_t id, const std::string& when, std::string* error);
    // Queues a run of each task (its id and name), one after another; a
    // failure shows its message and the next one goes on. False when the
    // program quit meanwhile.
    bool QueueRuns(const std::vector<TaskRecord>& tasks, const std::string& when);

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
    // Stores the choice (0 or 1): at once, or once a deletion under way has
    // ended.
    void StoreLanguage(int index);
    // Announces the choice: the language in force has its texts now.
    void LanguageChosen(int index);

private:
    struct Deletion {
        int64_t taskId;
        bool wholeTask;
        Done done;
        std::shared_ptr<rb::BackgroundWrite> write;  // set once it runs
    };
    void deleteRows(int64_t taskId, bool wholeTask, Done done);
    void startNextDeletion();
    void deletionEnded(int code, const std::string& message);

    template <class F>
    void tell(F f);
    bool checkTables(rb::REALSQLDatabase& db, const std::string& name);
    bool createTables(rb::REALSQLDatabase& db);
    void reportUnopened(const std::string& message);

    std::function<backup::Engine&()> engine_;
    std::shared_ptr<rb::REALSQLDatabase> db_;
    std::deque<Deletion> deletions_;  // the front one runs
    std::vector<int64_t> deleted_;     // tasks whose Delete was stored
    struct After {
        std::function<void(bool closing)> fn;
        bool write;  // a write the user asked: run at the close too
    };
    std::vector<After> afterDeletions_;
    bool deletionsEnded_ = false;
    bool tried_ = false;
    std::string unopenedReported_;
    std::vector<TaskObserver*> observers_;
};
