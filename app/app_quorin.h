#pragma once
// The application object: start-up, the single-instance guard, navigation
// between the main windows, the back/exit question, the application log, and
// the backup engine and task database that the windows share.
#include "rbframework/application.h"

#include <memory>
#include <string>

namespace rb {
class Window;
class Mutex;
class REALSQLDatabase;
} // namespace rb
namespace backup {
class Engine;
}

class myTrayIcon;

class App_QUORIN : public rb::Application {
public:
    App_QUORIN();
    ~App_QUORIN() override;

    // The main window now shown; nullptr before the device list opens and
    // just before a quit that must not ask the back/exit question.
    rb::Window* CurrentWindow = nullptr;
    // The brand value ("Quorin"; the other brand the program knows is "Malvor").
    std::string OEM;
    // The tray item object; its existence lets the setup wizard's discovery send.
    std::unique_ptr<myTrayIcon> trayicon;

    void Event_Open() override;
    void Event_Close() override;
    void Event_Ended() override;
    // Handler of the menu item "Untitled": does nothing, handled.
    bool _Untitled_Action();

    // True keeps w open (Back); False lets it close (Exit, or w not current).
    bool call_cancel_close(rb::Window* w);
    // True when the user chose to wipe the disks.
    bool Confirm_CleanData();
    // Shows the window that precedes w in the back chain.
    void go_back_window(rb::Window* w);
    // Hides the main windows and shows target where the current window stood.
    void go_to_window(rb::Window* target);
    // Appends "YYYY-MM-DD HH:MM:SS message" to log.txt in the application folder.
    void logToFile(const std::string& message);

    // The program's backup engine: its queue, its runs, Stop. The task
    // window holds it and is the host it reports to, so the window is made
    // when it does not exist yet (which connects the task database).
    backup::Engine& backup_engine();
    // The task database connection the backup windows share; nullptr while
    // none is connected. With connect, the task window is made first when
    // there is none (its opening connects it).
    std::shared_ptr<rb::REALSQLDatabase> task_db(bool connect = false);

    // The single-instance guard of start-up: takes "Malvor_Wizard" and then
    // "Pellora"; on refusal shows the message, clears CurrentWindow and
    // quits with code 0. Returns true when both are held.
    bool takeInstanceMutexes();

protected:
    std::unique_ptr<rb::Mutex> instance;         // "Pellora"
    std::unique_ptr<rb::Mutex> wizard_instance;  // "Malvor_Wizard"
};

// The single application object.
App_QUORIN& App();
