#pragma once
// The application object: start-up, the single-instance guard, the back/exit
// question, and the one place that knows every window: it fills the
// navigation (model/navigation.h) with the windows' accessors and
// answers every request one window makes of another. The program's state it
// holds is AppState's (model/app_state.h), which the windows reach
// through App().
#include "model/api.h"

#include <memory>
#include <string>

namespace rb {
class Mutex;
}

class App_QUORIN : public AppState {
public:
    App_QUORIN();
    ~App_QUORIN() override;

    void Event_Open() override;
    void Event_Close() override;
    void Event_Ended() override;
    // Handler of the menu item "Untitled": does nothing, handled.
    bool _Untitled_Action();

    // The single-instance guard of start-up: takes "Malvor_Wizard" and then
    // "Pellora"; on refusal shows the message, clears CurrentWindow and
    // quits with code 0. Returns true when both are held.
    bool takeInstanceMutexes();

protected:
    std::unique_ptr<rb::Mutex> instance;         // "Pellora"
    std::unique_ptr<rb::Mutex> wizard_instance;  // "Malvor_Wizard"
};
