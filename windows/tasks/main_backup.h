#pragma once
// The backup task window: the task list, the details pane, the run log and
// the running-task panel. It shows what the application's backup engine
// reports (it hears the engine's rows, panel and progress while it exists)
// and what the task store announces (a task saved or deleted, the language
// chosen), carries the scheduler timer, and opens the task database the
// backup windows share (the application's task store). Exec_thread is the
// application's queue thread.
#include "model/api.h"
#include "engine/engine.h"
#include "rbframework/controls.h"
#include "rbframework/date.h"
#include "rbframework/folderitem.h"
#include "rbframework/textlistbox.h"
#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/window.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

RB_DECLARE_WINDOW(win, main_backup)

namespace win {

class main_backup : public rb::Window, public EngineObserver, public TaskObserver {
public:
    main_backup();
    ~main_backup() override;

    // ---- instance properties
    int32_t Current_selection = -1;
    int32_t Current_task_id = -1;
    // The editor is shown over the window (Add, Modify).
    bool editorOver = false;

    // The most run-log lines the window keeps.
    static constexpr int kLogListMaxRows = 100000;

    // The window's own values for the program run.
    struct Shared {
        bool initialing = true;  // the start-up line is yet to be written
    };

    // ---- controls, in creation order (later ones lie in front)
    rb::TabPanel MainTab{this};
    rb::Listbox task_list{this};
    rb::BevelButton Add_BTN{this};
    rb::BevelButton Edit_BTN{this};
    rb::BevelButton Run_BTN{this};
    // The run log: one text per line in a compact store, newest 100,000 kept.
    rb::TextListbox Log_list{this};
    rb::BevelButton Del_BTN{this};
    rb::GroupBox State_group{this};
    rb::ProgressBar File_progress{this};
    rb::StaticText current_processing_file{this};
    rb::PushButton Stop_now_BTN{this};
    rb::StaticText hidden_tid{this};
    rb::StaticText version_text{this};
    rb::Listbox info_list{this};
    rb::StaticText clickinfo{this};
    rb::TextListbox log_histry{this};
    rb::StaticText State_task_name{this};
    rb::BevelButton clear_btn{this};
    rb::BevelButton Back_BTN{this};
    rb::ProgressWheel busy_wheel{this};
    rb::Canvas Logo_back{this};
    rb::StaticText Logo_text{this};
    // The queue thread (the application's) and the scheduler timer.
    rb::Thread& Exec_thread = App().queue_thread();
    rb::Timer check_timer{this};
    // Whether the window starts check_timer when it opens (always in the
    // program). Tests clear it, so that no scheduler tick, and no queue
    // thread started by one, runs behind their backs; a test about the
    // ticks enables check_timer itself or calls check_task_to_queue().
    static inline bool scheduler_starts_on_open = true;

    // The application's backup engine, run on Exec_thread; its reports are
    // shown here.
    backup::Engine& engine() { return App().backup_engine(); }

    // ---- window
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
    void Event_Close() override;
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Resized() override;
    void Event_Resizing() override;
    void Event_Restore() override;

    // ---- task list, details pane and commands
    // Sets the captions and headings from section 7 of the language in force
    // (English headings when there is none or it has the wrong length; then
    // `wrongCountMessage` is shown, when not empty). Used by Open and by the
    // home window's language choice.
    void Relabel_from_language(const std::string& wrongCountMessage);
    // Rebuilds the task list from the task store and selects its first task
    // (unless selectFirst is false).
    void Refresh_list(bool selectFirst = true);
    // Shows the task of task_list row `row` in the details pane.
    void select_row(int32_t row);
    // "AM 0:00" ... "PM 11:00" for an hour text 0 to 23; "" otherwise.
    std::string select_hour(const std::string& s);
    // The day name of a weekday text 0 (Sunday) to 6; "" otherwise.
    std::string select_weekday(const std::string& s);
    void MainTab_Change();
    void task_list_MouseEnter();
    bool task_list_CellClick(int32_t row, int32_t column, int32_t x, int32_t y);
    void Add_BTN_Action();
    void Add_BTN_MouseEnter();
    void Edit_BTN_Action();
    void Edit_BTN_MouseEnter();
    void Run_BTN_Action();
    void Run_BTN_MouseEnter();
    void Del_BTN_Action();
    void Del_BTN_MouseEnter();
    void Stop_now_BTN_MouseEnter();
    void clear_btn_Action();
    void clear_btn_MouseEnter();
    void Back_BTN_MouseEnter();

    // ---- handlers
    void Stop_now_BTN_Action();
    void Back_BTN_Action();
    void Logo_back_Paint(rb::Graphics& g);
    void check_timer_Action();

    // ---- the ends of what the task store does on its worker
    // Delete of task id ended: its row leaves the list (the pane empties
    // when it shows it), or the error is shown and everything stays.
    void taskDeleted(int64_t id, const std::optional<std::string>& error);
    // Clear Log of task id ended.
    void logCleared(int64_t id, const std::optional<std::string>& error);
    // The run asked at `when` of task id, queued once no deletion holds the
    // database.
    // Lists the shown task's log in the details pane.
    void showLog();
    // Enables Delete, Modify, Run and Clear Log for the task shown.
    void taskButtons();

    // ---- the engine and the database
    // Opens the task store's connection to the database file `name`; offers
    // to create it when it is missing. False when the window cannot work.
    bool Load_DB(const std::string& name);
    // Queues every task whose schedule is due, then starts the queue thread
    // when 'RUN' rows wait.
    void check_task_to_queue() { App().check_task_to_queue(); }
    // The queue-thread start rule: starts Exec_thread only when it is not
    // running or suspended. Every writer of a queue row calls it after
    // committing its row (newRow: the database took a write again, so a
    // queue stopped by a row it could not remove may run again); the
    // scheduler's restart of waiting rows passes false and leaves a stopped
    // queue stopped. True when it started the thread.
    bool start_queue_thread(bool newRow = true) { return engine().StartQueue(newRow); }
    // ---- what the engine reports (EngineObserver)
    void RowShown(const std::string& line) override;
    void TaskBegins(const std::string& name, int32_t t_id) override;
    void TaskEnds() override;
    void FileShown(const std::string& text) override;
    void Progress(int percent, bool redraw) override;
    // ---- what the task store announces (TaskObserver)
    // The list is rebuilt (a quick-backup slot is not listed).
    void TaskSaved(int32_t id) override;
    void TaskDeleted(int32_t id) override;
    // The captions and headings of the language in force.
    void LanguageChosen(int index) override;

private:
    bool shownHasLog_ = false;  // the task shown has log rows
    // Gone with the window: what ends after it (a deletion) looks here first.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

};

}  // namespace win
