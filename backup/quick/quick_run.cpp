/*
 * Queues a single quick backup run, using task ids 1 to 3 as three reusable slots. QueueSingleRun
 * runs the steps in order. It takes a slot with no queue rows, and asks the user to confirm only
 * when a task is already running. It then replaces that slot's task row, queues it through the
 * engine, and shows the tasks tab with the queue started. The file also remounts a device's share,
 * returning errno-style codes, and shows the unreachable NAS messages.
 */
#include "backup/quick/quick_run.h"

#include "app/shared/app_state.h"
#include "backup/engine/language.h"
#include "backup/engine/engine.h"
#include "backup/engine/row_words.h"
#include "backup/engine/schema.h"
#include "backup/quick/device_share.h"
#include "rbframework/database.h"
#include "rbframework/controls.h"
#include "rbframework/dialogs.h"

#include <cerrno>

namespace backup::quick {

const char* const kAllSlotsWaiting =
    "Three quick backups are already waiting to run. Please start this one after one of them has finished.";

rb::REALSQLDatabase* Database() { return App().tasks().connect().get(); }

// Cycles 1→2→3→1. Any counter outside 0..2 yields 1, for example 3 → 1 and -5 → 1.
int NextSlot(int counter) {
    const int n = counter + 1;
    if (n > 3 || n < 1) return 1;
    return n;
}

bool SlotWaiting(rb::REALSQLDatabase& db, int slot) {
    auto rs = db.SQLSelect("select count(*) from task_queue where t_id=?", {slot});
    // A queue that cannot be read is taken as waiting: nothing is replaced.
    if (!rs || rs->EOF()) return true;
    return rs->IdxField(1).IntegerValue() > 0;
}

int TakeFreeSlot(rb::REALSQLDatabase& db, int& counter) {
    // Starts at counter itself when it is 1..3 and tries the three slots in turn. For example,
    // counter 2 with slot 2 waiting checks 3 next; if 3 is free, counter becomes 3 and 3 is
    // returned.
    int slot = NextSlot(counter - 1);
    for (int i = 0; i < 3; ++i, slot = NextSlot(slot)) {
        if (!SlotWaiting(db, slot)) {
            counter = slot;
            return slot;
        }
    }
    // All three slots wait: 0 is returned and counter is left unchanged.
    return 0;
}

bool ConfirmRun() {
    // The question is asked only while a task runs; only the Cancel button refuses.
    if (!App().task_running()) return true;
    rb::MessageDialog d;
    d.Icon = 1;
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    std::optional<std::vector<std::string>> lines;
    if (CurrentLanguage().file) lines = ReadUncountedSection(15, 5);
    const std::string running = App().running_task_title();
    if (lines) {
        d.ActionButton.Caption = (*lines)[0];
        d.CancelButton.Caption = (*lines)[1];
        d.Message = (*lines)[2];
        // The running task's title sits between the fourth and fifth language lines.
        d.Explanation = (*lines)[3] + running + (*lines)[4];
    } else {
        d.ActionButton.Caption = "OK";
        d.Message = "Are you sure to start this Quick Backup task?";
        d.Explanation = "This task will be started right after current running task[" + running + "]!";
    }
    return d.ShowModal() != &d.CancelButton;
}

bool StoreRun(rb::REALSQLDatabase& db, int slot, const std::string& stamp, const std::string& src,
              const std::string& dst, std::string* error) {
    auto fail = [&] {
        if (error) *error = db.ErrorMessage();
        db.Rollback();
        return false;
    };
    // The slot's old task row is deleted first, so the insert cannot collide with its t_id.
    db.SQLExecute("delete from task where t_id=?", {slot});
    if (db.Error()) return fail();
    // The stamp serves as the name and both times. QB='False' keeps slot tasks out of the
    // multi-task list, which selects QB='True'.
    db.SQLExecute(
        "insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,last_state,incr,QB) "
        "values (?,?,?,?,?,?,'New','False','False')",
        {slot, stamp, src, dst, stamp, stamp});
    if (db.Error()) return fail();
    // The queue row, the commit and the "priority queued" row.
    return App().backup_engine().QueueRunNow(db, slot, stamp, stamp, error);
}

void ShowRun() {
    App().navigation().Ask(request::ShowTasksTab{1});
    App().go_to_window(Place::Tasks);
    App().backup_engine().StartQueue();
}

Queued QueueSingleRun(rb::REALSQLDatabase& db, int& counter, const std::string& stamp, const std::string& src,
                      const std::string& dst) {
    const int slot = TakeFreeSlot(db, counter);
    // With no free slot nothing is written and nothing is asked.
    if (slot == 0) {
        rb::MsgBox(kAllSlotsWaiting);
        return Queued::No;
    }
    if (!ConfirmRun()) return Queued::No;

    std::string error;
    if (!StoreRun(db, slot, stamp, src, dst, &error)) {
        rb::MsgBox("DB Error:" + error);
        return Queued::DbError;
    }
    ShowRun();
    return Queued::Yes;
}

// Returns 0 when the share lists, EHOSTDOWN when no IP is known, ECANCELED when the program quit
// meanwhile, EACCES when the login was refused, and ENOTCONN otherwise.
int RemountDeviceShare(const std::string& mac) {
    std::string ip;
    if (const Device* listed = App().devices().Find(mac)) ip = listed->IP;
    // The default IP is used only for the default device, and only when the device list has no IP
    // for it.
    if (ip.empty() && App().home().Default_MAC == mac) ip = App().home().Default_IP;
    if (ip.empty()) return EHOSTDOWN;
    const ShareMountResult share = MountDeviceShare(ip, mac, App().home().Default_Folder);
    if (App().HasQuit()) return ECANCELED;
    if (share.loginRefused) return EACCES;
    return share.reachable ? 0 : ENOTCONN;
}

void ShowUnreachable(const std::string& hostName, const std::string& ip, bool loginRefused) {
    std::string cause;
    // The cause line and the log entry are added only for a refused login. The second message
    // always follows the first.
    if (loginRefused) {
        const RowWords words = RowWords::InForce();
        cause = "\r\n" + words[RowWords::kLookConnectionError] + words.LoginRefusedCode();
        App().logToFile("The share " + ShareAddress(ip, App().home().Default_Folder) +
                        " refused the login its mount was given (error code=13)");
    }
    rb::MsgBox("Selected NAS unreachable! Possible situation:\r\n1. No autority to selected default NAS '" + hostName +
               "(IP=" + ip + ")'\r\n2. No public directory named 'NAS_Public' on selected default NAS '" + hostName +
               "(IP=" + ip + ")'" + cause);
    rb::MsgBox("Please reselect a NAS or setup NAS before further process.");
}

}  // namespace backup::quick
