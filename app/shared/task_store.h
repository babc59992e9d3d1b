#pragma once
// The task database as the backup windows share it: the one event-loop
// connection (the task window knows it as target_db), opened and owned here,
// so that neither the engine nor a window needs the task window to reach
// it; the hand-over of a task to the editor; and what the editor's last save
// stored, as the editor reports it.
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

class TaskStore {
public:
    TaskStore();
    ~TaskStore();
    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;

    // The connection; nullptr while none is open.
    const std::shared_ptr<rb::REALSQLDatabase>& db() const { return db_; }
    // Opens the database file `name` of the application folder: the task
    // columns of later versions are added to an older file; a missing file
    // is offered to be created (with its tables); a file that is there but
    // does not open is never replaced. False when there is no connection
    // (the reason has been shown).
    bool Open(const std::string& name);
    // The connection, opened on the task database file when none was ever
    // tried (a backup window used before the task window opened); nullptr
    // when there is none.
    std::shared_ptr<rb::REALSQLDatabase> connect();
    // Closes the connection (the end of the program).
    void Close();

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
    // The program closes: every deletion is given up (rolled back on its
    // worker; none asked later starts) and a commit already under way is
    // waited for, a few seconds of real time at most, so that nothing is
    // written after the close. Nothing asked runs afterwards.
    void EndDeletions();

    // ---- the hand-over to the editor
    // False: the editor opens to add a task; true: to modify modify_t_id.
    bool click_modify = false;
    int32_t modify_t_id = -1;

    // ---- what the editor's save stored
    enum class Saved {
        NewTask,       // the new task row
        ChangedTask,   // the rewritten task row
        Schedule,      // the schedule rows
    };
    // The editor reports each part of a save: stored (committed) or not.
    void EditorSaved(Saved what, bool stored);
    // The task window forgets an outcome before it opens the editor.
    void Forget(Saved what) { EditorSaved(what, false); }
    // The outcome of the last report of each part (false before any).
    bool stored(Saved what) const;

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

    std::shared_ptr<rb::REALSQLDatabase> db_;
    std::deque<Deletion> deletions_;  // the front one runs
    std::vector<int64_t> deleted_;     // tasks whose Delete was stored
    std::vector<std::function<void()>> afterDeletions_;
    bool deletionsEnded_ = false;
    bool tried_ = false;
    bool newTask_ = false;
    bool changedTask_ = false;
    bool schedule_ = false;
};
