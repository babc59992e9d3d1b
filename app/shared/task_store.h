#pragma once
// The task database as the backup windows share it: the one event-loop
// connection (the task window knows it as target_db), opened and owned here,
// so that neither the engine nor a window needs the task window to reach
// it; the hand-over of a task to the editor; and what the editor's last save
// stored, as the editor reports it.
#include <cstdint>
#include <memory>
#include <string>

namespace rb {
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
    std::shared_ptr<rb::REALSQLDatabase> db_;
    bool tried_ = false;
    bool newTask_ = false;
    bool changedTask_ = false;
    bool schedule_ = false;
};
