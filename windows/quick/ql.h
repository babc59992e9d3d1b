#pragma once
// The multi-task quick backup window: queues, with one button, a priority
// run of every task flagged for quick backup.
#include "model/api.h"
#include "rbframework/controls.h"
#include "rbframework/window.h"

RB_DECLARE_WINDOW(win, QL)

namespace rb {
class Graphics;
}

namespace win {

class QL : public rb::Window, public TaskObserver {
public:
    QL();
    ~QL() override;

    rb::PushButton QL_run{this};
    rb::Listbox QL_tasklist{this};
    rb::StaticText qls{this};
    rb::PushButton QL_cancel{this};

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
    void Event_Close() override;
    // From its opening to its close it hears the task store: a task saved
    // or deleted lists the flagged tasks anew.
    void TaskSaved(int32_t id) override;
    void TaskDeleted(int32_t id) override;

    // Fills the list with the flagged tasks; Run is enabled only when there are some.
    void Refresh_list2();
    void QL_run_Action();
    void QL_cancel_Action();
    bool QL_tasklist_CellTextPaint(rb::Graphics& g, int row, int column, int x, int y);
    void QL_run_MouseEnter();
};

} // namespace win
