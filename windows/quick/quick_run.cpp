/*
 * Shared steps of the quick backup windows: checking the task database, asking before a run when
 * another task is running, queueing a single run into one of three slots and showing it on the
 * tasks tab, remounting the default device's share with the outcome as an errno value, and telling
 * the user a device cannot be reached. QueueSingleRun reports its outcome through a callback,
 * since the store may write the run later.
 */
#include "windows/quick/quick_run.h"

#include "model/api.h"
#include "engine/language.h"
#include "engine/engine.h"
#include "engine/row_words.h"
#include "windows/quick/device_share.h"
#include "rbframework/controls.h"
#include "rbframework/dialogs.h"

#include <cerrno>

namespace backup::quick {

const char* const kAllSlotsWaiting =
    "Three quick backups are already waiting to run. Please start this one after one of them has finished.";

bool HasDatabase() { return App().tasks().EnsureOpen(); }

// Cycles through slots 1 to 3: counter 0 gives 1, counter 2 gives 3, and counter 3, like any
// counter outside 0 to 2, gives 1.
int NextSlot(int counter) {
    const int n = counter + 1;
    if (n > 3 || n < 1) return 1;
    return n;
}

// Asks only while a task is running. Language section 15 gives five lines: the button captions,
// the message, and two pieces that go around the running task's title. Only the Cancel button
// refuses the run.
bool ConfirmRun() {
    if (!App().task_running()) return true;
    rb::MessageDialog d;
    d.Icon = 1;
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    std::optional<std::vector<std::string>> lines;
    if (const LanguageChoice lang = App().tasks().Language(); lang.file) lines = ReadUncountedSection(lang, 15, 5);
    const std::string running = App().running_task_title();
    if (lines) {
        d.ActionButton.Caption = (*lines)[0];
        d.CancelButton.Caption = (*lines)[1];
        d.Message = (*lines)[2];
        d.Explanation = (*lines)[3] + running + (*lines)[4];
    } else {
        d.ActionButton.Caption = "OK";
        d.Message = "Are you sure to start this Quick Backup task?";
        d.Explanation = "This task will be started right after current running task[" + running + "]!";
    }
    return d.ShowModal() != &d.CancelButton;
}

void ShowRun() {
    App().navigation().Ask(request::ShowTasksTab{1});
    App().go_to_window(Place::Tasks);
    App().backup_engine().StartQueue();
}

void QueueSingleRun(int& counter, const std::string& stamp, const std::string& src, const std::string& dst,
                    std::function<void(Queued)> then) {
    // A slot of 0 means all three are taken. On each path here `then` receives one outcome, the
    // last one through the store's callback.
    const int slot = App().tasks().TakeFreeSlot(counter);
    if (slot == 0) {
        rb::MsgBox(kAllSlotsWaiting);
        then(Queued::No);
        return;
    }
    if (!ConfirmRun()) {
        then(Queued::No);
        return;
    }

    // (While a deletion holds the database the store writes the run once it
    // has ended, and at the program's close if that comes first.)
    App().tasks().StoreQuickRun(slot, stamp, src, dst, [then = std::move(then)](bool stored, const std::string& error) {
        if (!stored) {
            rb::MsgBox("DB Error:" + error);
            then(Queued::DbError);
            return;
        }
        ShowRun();
        then(Queued::Yes);
    });
}

int RemountDeviceShare(const std::string& mac) {
    std::string ip;
    // The address comes from the device list, or else from the home settings when this MAC is the
    // default device's. With neither, the host counts as down and nothing is mounted.
    if (const Device* listed = App().devices().Find(mac)) ip = listed->IP;
    if (ip.empty() && App().home().Default_MAC == mac) ip = App().home().Default_IP;
    if (ip.empty()) return EHOSTDOWN;
    const ShareMountResult share = MountDeviceShare(ip, mac, App().home().Default_Folder);
    // Checked before the login, so after a quit ECANCELED is returned even when the login was also
    // refused.
    if (App().HasQuit()) return ECANCELED;
    if (share.loginRefused) return EACCES;
    return share.reachable ? 0 : ENOTCONN;
}

void ShowUnreachable(const std::string& hostName, const std::string& ip, bool loginRefused) {
    std::string cause;
    // A refused login adds a line with the language's connection-error word and the refused code
    // to the message. It is also logged with the share's address.
    if (loginRefused) {
        const RowWords words = RowWords::Read(App().tasks().Language());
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
