#pragma once
// The backup tasks: the task database as the backup windows share it (the
// one event-loop connection, opened and owned here) and everything the
// windows read from it or write to it. A window asks the store for the
// tasks, a task with its schedule, a save, a run queued, a deletion or the
// language choice; it runs no statement and cannot reach the connection.
// Each writing call asks nothing: the window asks its questions first, then
// calls the store, which runs its statements as one transaction that is
// committed, or rolled back before the outcome is told. Every value is
// bound.
//
// The store keeps the order of its writes: a Delete or Clear Log runs on a
// worker for seconds, and a write asked meanwhile waits behind it inside
// the store (the caller's handler returns at once), in the order asked; at
// the program's close a write still waiting is made all the same.
//
// What changed (a task saved or deleted, the language chosen) is announced
// to every observer that has joined; the windows refresh from that.
//
// Its parts: task_store.cpp (the connection, the schema, the observers and
// the language choice), task_store_tasks.cpp (reading and writing tasks),
// task_store_deletions.cpp (the deletions and the order of the writes),
// task_store_quick.cpp (the quick backup's slots).
#include "engine/language.h"
#include "rbframework/textlistbox.h"

#include <algorithm>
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
    // was stored. Deletions and the writes below run one at a time, in the
    // order they were asked, so a second deletion waits for the first
    // rather than for its lock. Rows written meanwhile by others (a run's
    // log rows) wait for the deletion's commit and are kept. `done` never
    // runs after the program closed (EndDeletions).
    using Done = std::function<void(const std::optional<std::string>& error)>;
    // The task's log rows.
    void ClearLog(int64_t taskId, Done done);
    // The task with its log, schedule and queue rows.
    void DeleteTask(int64_t taskId, Done done);
    // Whether a deletion is asked and not ended: any, or a Delete of taskId.
    bool Deleting() const;
    bool DeletingTask(int64_t taskId) const;
    // Whether a Delete of taskId was stored in this program run.
    bool Deleted(int64_t taskId) const;
    // Whether a write asked is still waiting behind a deletion.
    bool WritesWaiting() const;
    // The program closes: every deletion is given up (rolled back on its
    // worker; none asked later starts), a commit already under way, and with
    // writes waiting the given-up deletion's rollback too, is waited for (a
    // few seconds of real time at most), and then every write still waiting
    // is made, in the order asked, telling nobody. Nothing asked runs
    // afterwards but at once, as with no deletion.
    void EndDeletions();

    // ---- observers
    // Any number of observers hear every announcement from when they join
    // until they leave; leaving twice, or without having joined, is
    // harmless.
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

    // ---- writing
    // Each is made at once when no deletion is under way, else once the
    // deletions asked before it have ended, in the order asked; the caller
    // returns at once either way. Its outcome comes in `then` when it has
    // been made (at once, or later on the event loop); at the program's
    // close a write still waiting is made and `then` is not called.
    //
    // A task with its schedule and, when asked, its run queued, in one
    // transaction: the task's id, or nullopt with the error text.
    using Saved = std::function<void(const std::optional<int32_t>& id, const std::string& error)>;
    void SaveTask(const TaskEdit& edit, Saved then = {});
    // The schedule of a task removed: nullopt, or the error text.
    void ClearSchedule(int32_t id, Done then = {});
    // A run of the task queued now (with its "priority queued" log row):
    // true, or false with the error text (empty: the task was deleted in
    // this program run, and nothing is queued for it).
    using Queued = std::function<void(bool queued, const std::string& error)>;
    void QueueRun(int32_t id, const std::string& when, Queued then = {});
    // A run of each task (its id and name) queued, one after another; a
    // failure shows its message and the next one goes on. `then` runs once
    // all are queued, not when the program quit meanwhile.
    void QueueRuns(const std::vector<TaskRecord>& tasks, const std::string& when, std::function<void()> then = {});
    // The scheduler's tick: the due tasks queued. Not a write the user
    // asked: behind a deletion one tick waits for its end (ticks meanwhile
    // are that one), and at the close it is dropped.
    void SchedulerTick();
    // Stop of the run under way: the engine ends it at once; its rows are
    // written in the order of the writes.
    void StopRun(const std::string& title, int32_t t_id);

    // ---- the quick backup's slots 1 to 3
    // True when a queue row of the slot waits (or runs): its task row must
    // not be replaced meanwhile. A queue that cannot be read is taken as
    // waiting.
    bool SlotWaiting(int slot);
    // The slot of this run: counter's slot when it does not wait, else the
    // next ones of the rotation 1, 2, 3; counter is left at the slot taken.
    // 0 when all three wait (counter unchanged).
    int TakeFreeSlot(int& counter);
    // A quick run stored in one transaction: the slot's old task row
    // removed, the quick-backup task row written, its priority queue row
    // added, all committed together, and then the queue log line; `then`
    // hears true, or false with the database's text when nothing was stored.
    void StoreQuickRun(int slot, const std::string& stamp, const std::string& src, const std::string& dst,
                       Queued then = {});

    // ---- the language choice
    // The program's language: the store owns the choice. Every window reads
    // its texts in Language(), and the engine asks the store for it when its
    // lines are due (a run takes it when it starts and keeps it).
    // The stored choice: 0 English, 1 Chinese (a number that names neither
    // is English). An empty table gets the row 0.
    int StoredLanguage();
    // The choice in force (none chosen yet in this program run: the
    // built-in English texts).
    backup::LanguageChoice Language() const;
    // Chooses `index` (0 English, 1 Chinese): its file, the language folder
    // beside the database's en.txt or ch.txt, is in force when it is there
    // and may be read (else the built-in English texts; *refused then says
    // why a file that is there was not used); the choice is stored (in the
    // order of the writes). Announced by LanguageChosen.
    void ChooseLanguage(int index, std::string* refused = nullptr);
    // Stores the choice in force again (the home window's close).
    void StoreLanguage();
    // Announces the choice in force: its texts are in force now.
    void LanguageChosen();

private:
    // Only the store's own code reaches the connection (and the tests, to
    // look at the file); no window does.
    friend struct TaskStoreTestAccess;  // tests only (tests/support/task_store_access.h)
    // nullptr while none is open.
    const std::shared_ptr<rb::REALSQLDatabase>& db() const { return db_; }

    struct Deletion {
        int64_t taskId;
        bool wholeTask;
        Done done;
        std::shared_ptr<rb::BackgroundWrite> write;  // set once it runs
    };
    // One step of the order: a deletion, or a write.
    struct Step {
        std::shared_ptr<Deletion> deletion;   // a deletion, or
        std::function<void(bool closing)> write;
        bool user = true;                     // a write the user asked: made at the close too
    };
    // Runs `write` now when nothing is waiting, else behind what was asked
    // before it.
    void inOrder(std::function<void(bool closing)> write, bool user = true);
    void deleteRows(int64_t taskId, bool wholeTask, Done done);
    void advance();
    void startDeletion(const std::shared_ptr<Deletion>& d);
    void deletionEnded(const std::shared_ptr<Deletion>& d, int code, const std::string& message);

    std::optional<int32_t> saveNow(const TaskEdit& edit, std::string* error);
    std::optional<std::string> clearScheduleNow(int32_t id);
    bool queueRunNow(int32_t id, const std::string& when, std::string* error);
    bool queueRunsNow(std::deque<TaskRecord>& tasks, const std::string& when, bool closing);
    bool storeQuickRunNow(int slot, const std::string& stamp, const std::string& src, const std::string& dst,
                          std::string* error);
    void storeLanguageNow(int index);

    template <class F>
    void tell(F f);
    bool checkTables(rb::REALSQLDatabase& db, const std::string& name);
    bool createTables(rb::REALSQLDatabase& db);
    void reportUnopened(const std::string& message);

    std::function<backup::Engine&()> engine_;
    std::shared_ptr<rb::REALSQLDatabase> db_;
    // What was asked and is not made yet, in the order asked: the front one
    // runs (a deletion on its worker) or is being made.
    std::deque<Step> steps_;
    bool advancing_ = false;           // a write of the front step is being made
    bool tickWaiting_ = false;         // a scheduler tick waits in steps_
    // The rest of a write being made in several steps (a run of each quick
    // task), for the close to make should the program quit midway.
    std::function<void()> finishAtClose_;
    std::vector<int64_t> deleted_;     // tasks whose Delete was stored
    bool deletionsEnded_ = false;
    bool tried_ = false;
    std::string unopenedReported_;
    std::vector<TaskObserver*> observers_;
    backup::LanguageChoice language_;
};

template <class F>
void TaskStore::tell(F f) {
    // An observer may leave (its window close) while it hears: each one
    // still joined hears once.
    const std::vector<TaskObserver*> now = observers_;
    for (TaskObserver* o : now)
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) f(*o);
}
