#pragma once
// The device list window: the program's first window. Lists the devices the
// discovery finds; NEXT sets up the highlighted one, Rescan scans again.
#include "rbframework/controls.h"
#include "rbframework/window.h"

#include <memory>

RB_DECLARE_WINDOW(win, Browse_Window)

namespace win {

class Browse_Window : public rb::Window {
public:
    Browse_Window();
    ~Browse_Window() override;

    rb::BevelButton BevelButton1{this};  // NEXT
    rb::ProgressBar PgBar{this};
    rb::Listbox ListBox1{this};
    rb::BevelButton BevelButton2{this};  // Rescan
    rb::BevelButton BevelButton3{this};  // EXIT
    rb::StaticText VersionText{this};

    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void BevelButton1_Action();
    bool ListBox1_CellClick(int row, int column, int x, int y);
    void ListBox1_DoubleClick();
    bool ListBox1_SortColumn(int column);
    void BevelButton2_Action();
    void BevelButton3_Action();
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;
    void Event_Open() override;
    // Makes the device of row `row` of ListBox1 the destination selection
    // and the default device.
    void select_cell(int row);

private:
    class Devices;
    std::unique_ptr<Devices> devices_;
};

} // namespace win
