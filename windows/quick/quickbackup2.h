#pragma once
// The destination device window: the backup side's list of discovered
// devices and the device chosen as a quick backup's destination.
#include "model/api.h"
#include "rbframework/controls.h"
#include "rbframework/window.h"

#include <cstdint>
#include <memory>
#include <string>

RB_DECLARE_WINDOW(win, QuickBackup2)

namespace win {

class QuickBackup2 : public rb::Window {
public:
    QuickBackup2();
    ~QuickBackup2() override;

    rb::StaticText StaticText1{this};
    rb::PushButton cancel_btn{this};
    rb::PushButton ok_btn{this};
    rb::Listbox nasList{this};  // 0 number, 1 host name, 2 IP, 3 MAC, 4 model

    // The chosen destination device (the application's device list keeps it).
    static std::string Current_selection_HostName() { return App().devices().choice().HostName; }
    static std::string Current_selection_IP() { return App().devices().choice().IP; }
    static std::string Current_selection_MAC() { return App().devices().choice().MAC; }
    static std::string Current_selection_ModelName() { return App().devices().choice().ModelName; }
    int Last_selection = -1;  // row marked bold, -1 none

    // The run the quick backup window handed over (the request that showed
    // this window): the newest slot listed there, and its source field as
    // typed. None (0, "") until a hand-over.
    int32_t Current_t_id() const { return Current_t_id_; }
    std::string SourceField() const { return SourceField_; }
    // Takes the quick backup window's run and shows the window.
    void HandOver(const request::ChooseDestination& run);

    // The window's own values for the program run.
    struct Shared {
        // OK's own slot counter: seeded once from the handed-over
        // Current_t_id on the first OK of the program, advanced only by
        // runs that reach the share.
        int32_t Next_t_id = 0;
        bool Next_t_id_seeded = false;
    };

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void cancel_btn_Action();
    void ok_btn_Action();
    bool nasList_CellClick(int row, int column, int x, int y);
    void nasList_MouseEnter();
    void Event_Close() override;
    void Event_Open() override;

private:
    // The device list's choice of a destination, shown: its row (-1: not in
    // the list) in bold, OK enabled.
    void showChoice(int row);
    class Devices;
    std::unique_ptr<Devices> devices_;
    int32_t Current_t_id_ = 0;
    std::string SourceField_;
};

} // namespace win
