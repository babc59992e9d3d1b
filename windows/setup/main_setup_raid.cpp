// RAID creation: the level chosen in the RAID phase is sent to the device as
// a "RAID" configuration request; the wizard waits for the device to report
// the volume made and logs in again, which leads to the last phase.
#include "model/api.h"
#include "protocol/packetprocess.h"
#include "rbframework/dialogs.h"
#include "rbframework/thread.h"
#include "windows/setup/main_setup.h"

namespace win {

void main_setup::Set_Raid_Thread_Run() {
    auto& t = PacketProcess::current_target;
    ReloadBTN.Enabled(false);
    if (t.raid_create == 1) {
        Set_PGW.Visible(true);
        SET_RAID_DONE = 1;
        Exchange_Failed = false;
        Execute_Command(0x0203, "RAID", 300000);
    } else {
        // No request goes out, so nothing could end a wait left over from
        // an earlier, failed run.
        SET_RAID_DONE = 0;
    }
    while (SET_RAID_DONE != 0) {
        // The reply came without the RAID attribute: the device will not
        // report the volume made, so the wait has nothing left to end it.
        const bool answeredWithoutRaid =
            EXECUTE_DONE && t.link_alive != 0 && PacketProcess::waitfor == PacketProcess::PKT_ConfResponse;
        if (answeredWithoutRaid) App().logToFile("RAID reply without the RAID attribute");
        if (waitBroken() || answeredWithoutRaid) {
            ReloadBTN.Enabled(true);
            rb::MsgBox("Set RAID Thread Fail!!");
            App().go_to_window(Place::DeviceList);
            return;
        }
        if (ProgressBar1.Value() >= ProgressBar1.Maximum()) ProgressBar1.Value(0);
        ProgressBar1.Value(ProgressBar1.Value() + 10);
        Set_Raid_Thread.Sleep(1000);
        StaticText4.Text("RAID Initializing");
        ProgressBar1.Visible(true);
        StaticText4.Visible(true);
        rb::YieldPoint();
    }
    Set_PGW.Visible(false);
    App().logToFile("auto do_login in set raid thread");
    do_login();
}

}  // namespace win
