// The install chain: the device agent's upload and install on one thread,
// then on another the device clock and disk format, the firmware's upload
// and install, the wait for the device's restart and the login after it.
// Each waiting step sends its request and polls its pending flag once a
// second; the exchange's failure (a failure reply, or the reply time-out)
// ends every wait. A step the device reported started has no reply
// time-out any more: it waits for the device's next report, for at most
// kStepBoundMs.
#include "model/api.h"
#include "protocol/packetprocess.h"
#include "rbframework/clock.h"
#include "rbframework/dialogs.h"
#include "rbframework/network.h"
#include "rbframework/thread.h"
#include "windows/setup/fw_window.h"
#include "windows/setup/main_setup.h"
#include "transfer/ftpcredentials.h"

#include <cctype>
#include <utility>
#include <functional>

namespace win {

namespace {

constexpr rb::Color kGreen = 0x004F00;
constexpr rb::Color kRed = 0xFF0000;
// The phase-2 panel's own loading text.
constexpr const char* kLoadingText = "System is loading software, please wait\u2026\u2026.";

void log(const std::string& line) { App().logToFile(line); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Character-by-character text comparison without regard to case: -1, 0, 1.
int textCompare(const std::string& a, const std::string& b) {
    const std::string x = upper(a), y = upper(b);
    const int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The device row's cell, upper-cased ("" when the row is gone).
std::string deviceCell(rb::Listbox& list, int column) {
    const int row = PacketProcess::current_target.list_row;
    if (row < 0 || row >= list.ListCount()) return {};
    return upper(list.Cell(row, column));
}

void second() {
    rb::SleepCurrent(1000);
}

}  // namespace

std::string main_setup::FTP_credential(const std::string& fw) {
    if (!PacketProcess::text_equal(fw, "1.00.01") && textCompare(fw, "1.00.01.2") == -1) return FTPCredential(1);
    return FTPCredential(2);
}

void main_setup::BindInstallThreads() {
    // Their settings are the layout's; here only their Run events.
    Upgrade_udpr_thread.RunHandler = [this] { Upgrade_udpr_thread_Run(); };
    Upgrade_Thread.RunHandler = [this] { Upgrade_Thread_Run(); };
    Set_Raid_Thread.RunHandler = [this] { Set_Raid_Thread_Run(); };
}

bool main_setup::waitBroken() const { return PacketProcess::current_target.link_alive == 0 || Exchange_Failed; }

bool main_setup::stepOverdue() {
    if (Step_Started == 0 || rb::Clock::programMs() - Step_Started_At < kStepBoundMs) return false;
    // No further report within the bound: the step ends as a lost reply
    // does, with the time-out's log line and message.
    App().logToFile("no report of upgrade step " + std::to_string(Step_Started) + " within " +
                    std::to_string(kStepBoundMs / 60000) + " minutes");
    Timer1.Enabled(false);
    Timer1.Mode(rb::Timer::ModeOff);
    Timer1_Action();
    return true;
}

void main_setup::countStep(rb::StaticText& label, rb::ProgressBar& bar, int n) {
    if (bar.Value() >= bar.Maximum()) bar.Value(0);
    bar.Value(bar.Value() + 10);
    label.Text(std::to_string(n) + (n == 1 ? " second" : " seconds"));
    label.TextColor(kGreen);
}

// ----------------------------------------------------------- agent thread

void main_setup::Upgrade_udpr_thread_Run() {
    auto& t = PacketProcess::current_target;
    // A chain starts afresh: no flag of an earlier, broken run is pending.
    FORMAT_DONE = 0;
    INSTALL_DONE = 0;
    UPGRADE_UDPR_DONE = 0;
    REBOOT_DONE = 0;
    const std::string file = t.flash_mode == 1 ? "udpr_flash" : "udpr_hdd";
    const std::string credential = FTP_credential(deviceCell(ListBox1, 10));
    // The agent's upload and install can take minutes: the panel says that
    // the device is being worked on, with its own loading text and the wheel.
    StaticText5.Text(kLoadingText);
    StaticText5.Visible(true);
    Set_PGW1.Visible(true);
    auto fail = [this](const char* text) {
        Set_PGW1.Visible(false);
        StaticText5.Visible(false);
        rb::MsgBox(text);
        ReloadBTN.Enabled(true);
    };
    if (!FTP_Upload(t.str_IP(), credential, file)) {
        fail("upload udpr fail");
        return;
    }
    if (!Do_upgrade_udpr()) {
        fail("upgrade udpr fail");
        return;
    }
    FW_Window& fw = ::FW_Window();
    fw.ProgressBar3.Value(0);
    fw.ProgressBar3.Visible(false);
    Upgrade_udpr_thread.Sleep(5000);
    Upgrade_Thread.Run();
}

bool main_setup::Do_upgrade_udpr() {
    UPGRADE_UDPR_DONE = 1;
    Exchange_Failed = false;
    Step_Started = 0;
    Execute_Command(0x0501, 4, 10000);
    while (UPGRADE_UDPR_DONE != 0) {
        if (waitBroken() || stepOverdue()) return false;
        second();
        rb::YieldPoint();
    }
    // A failure report counts even when a done report came after it.
    return !Exchange_Failed;
}

// -------------------------------------------------------- firmware thread

bool main_setup::chainCanStart(const std::string& image) {
    // Nothing is formatted when the firmware cannot be sent afterwards.
    if (image.empty()) {
        rb::MsgBox("ROM file not found");
        log("ROM file not found: firmware_" + deviceCell(ListBox1, 9));
        return false;
    }
    if (DectectEth1.interface_N == -1 || !DectectEth1.Finished) {
        log("FTP get interface Faill");
        return false;
    }
    return true;
}

void main_setup::Upgrade_Thread_Run() {
    auto& t = PacketProcess::current_target;
    ReloadBTN.Enabled(false);
    const std::string model = deviceCell(ListBox1, 9);
    const std::string credential = FTP_credential(deviceCell(ListBox1, 10));
    const std::string image = firmware_image(model);

    // An agent install still pending: only its own thread can end it.
    while (UPGRADE_UDPR_DONE != 0) {
        if (t.link_alive == 0 || Upgrade_udpr_thread.State() == rb::Thread::NotRunning) {
            UPGRADE_UDPR_DONE = 0;
            break;
        }
        second();
        rb::YieldPoint();
    }
    FORMAT_DONE = 0;
    INSTALL_DONE = 0;
    REBOOT_DONE = 0;

    FW_Window& fw = ::FW_Window();
    ProgressBar2.Value(0);
    ProgressBar2.Visible(true);
    StaticText5.Text("Initialing device, please wait\u2026\u2026.");
    StaticText5.Visible(true);
    Set_PGW1.Visible(true);
    fw.Composite(true);
    fw.Set_PGW.Visible(true);
    fw.Progress_OK.Enabled(false);
    bool ok = true;

    struct Step {
        std::function<bool()> call;
        rb::StaticText& label;
        rb::ProgressBar& bar;
        const char* okLog;
        const char* okText;
        const char* failLog;
        const char* failText;
    };
    Step steps[] = {
        {[this] { return do_init_device(); }, fw.FDISK_check, fw.ProgressBar2, "do_init_device Success",
         "Uploading firmware...", "do_init_device Fail", "Initialing device fail.."},
        {[&] { return FTP_Upload(t.str_IP(), credential, "firmware_" + model); }, fw.UP_chk, fw.ProgressBar3, "FTP_Upload Success",
         "Upgrading firmware...", "FTP_Upload Fail", "Uploading firmware fail"},
        {[this] { return Do_upgrade(); }, fw.Install_chk, fw.ProgressBar4, "Do_upgrade Success", "Restart device...",
         "Do_upgrade Fail", "Upgrading firmware fail"},
        {[this] { return Final_restart(); }, fw.Restart_chk, fw.ProgressBar5, "Final_restart Success",
         "Restart device success", "Final_restart Fail", "Restart device fail"},
    };
    auto failed = [&](Step& s) {
        s.label.TextColor(kRed);
        s.label.Text("Failed");
        s.label.Visible(true);
        s.bar.Visible(false);
        log(s.failLog);
        StaticText5.Text(s.failText);
        ok = false;
    };
    if (!chainCanStart(image)) {
        // Stopped before the first step: reported as the upload's failure,
        // which it would have been, with nothing sent to the device.
        failed(steps[1]);
    } else {
        for (Step& s : steps) {
            if (!s.call()) {
                failed(s);
                break;
            }
            s.label.TextColor(kGreen);
            s.label.Text("OK");
            s.label.Visible(true);
            s.bar.Visible(false);
            log(s.okLog);
            ProgressBar2.Value(ProgressBar2.Value() + 25);
            StaticText5.Text(s.okText);
        }
    }
    fw.Set_PGW.Visible(false);
    fw.Progress_OK.Enabled(true);

    if (ok) {
        const uint64_t armed = phase_serial;
        AssignDHCP();
        if (phase_left(armed, "login of the upgrade thread")) return;
        log("auto do_login in upgrade thread");
        do_login();
        return;
    }
    rb::MsgBox("Upgrade Thread Fail!!");
    App().go_to_window(Place::DeviceList);
}

bool main_setup::do_init_device() {
    FW_Window& fw = ::FW_Window();
    Exchange_Failed = false;
    Step_Started = 0;
    Execute_Command(0x0203, "SERVER", 3000);
    FORMAT_DONE = 1;
    Execute_Command(0x0501, 1, 40000);
    int n = 0;
    while (FORMAT_DONE != 0) {
        if (waitBroken() || stepOverdue()) return false;
        second();
        ++n;
        countStep(fw.FDISK_check, fw.ProgressBar2, n);
        rb::YieldPoint();
    }
    // A failure report counts even when a done report came after it.
    return !Exchange_Failed;
}

bool main_setup::Do_upgrade() {
    FW_Window& fw = ::FW_Window();
    INSTALL_DONE = 1;
    // The restart follows the install by itself: a notice that comes while
    // this wait still sleeps must not be lost to the restart wait.
    REBOOT_DONE = 1;
    reboot_armed = true;
    Exchange_Failed = false;
    Step_Started = 0;
    Execute_Command(0x0501, 2, 120000);
    int n = 0;
    while (INSTALL_DONE != 0) {
        if (waitBroken() || stepOverdue()) {
            reboot_armed = false;
            return false;
        }
        second();
        ++n;
        countStep(fw.Install_chk, fw.ProgressBar4, n);
        rb::YieldPoint();
    }
    // A failure report counts even when a done report came after it.
    if (Exchange_Failed) reboot_armed = false;
    return !Exchange_Failed;
}

bool main_setup::Final_restart() {
    auto& t = PacketProcess::current_target;
    FW_Window& fw = ::FW_Window();
    // No request: the device restarts by itself and announces itself.
    PacketProcess::waitfor = PacketProcess::PKT_RebootNotify;
    Timer1.Enabled(true);
    Timer1.Mode(rb::Timer::ModeSingle);
    Timer1.Period(120000);
    Timer1.Reset();
    // After the install the flag was raised with its request; a notice
    // that already cleared it ends this wait at once.
    if (!std::exchange(reboot_armed, false)) REBOOT_DONE = 1;
    fw.Restart_chk.TextColor(kGreen);
    fw.ProgressBar5.Value(0);
    fw.ProgressBar5.Visible(true);
    auto timerOff = [this] {
        Timer1.Enabled(false);
        Timer1.Mode(rb::Timer::ModeOff);
    };
    auto reopen = [this](bool open) {
        UDPR.Close();
        UDPS.Close();
        if (open) {
            UDPR.Connect();
            UDPS.Connect();
        }
    };
    int n = 0;
    while (REBOOT_DONE != 0) {
        if (computer_address() == "127.0.0.1") {
            // The computer lost its network with the device's restart: wait
            // for an address again; the notice is not awaited on this road.
            reopen(false);
            while (!rb::NetworkIsConnected()) {
                App().SleepCurrentThread(1000);
                if (t.link_alive == 0) return false;
                rb::YieldPoint();
            }
            reopen(true);
            while (computer_address() == "127.0.0.1") {
                reopen(false);
                App().SleepCurrentThread(1000);
                reopen(true);
                if (t.link_alive == 0) return false;
                rb::YieldPoint();
            }
            const std::string toward = interface_toward(t.str_IP());
            Wizard_IP = toward.empty() ? computer_address() : toward;
            timerOff();
            return true;
        }
        if (t.link_alive == 0) return false;
        second();
        ++n;
        countStep(fw.Restart_chk, fw.ProgressBar5, n);
        rb::YieldPoint();
    }
    // The notice came: its wait is over, and with it the wait's deadline.
    timerOff();
    rb::SleepCurrent(10000);
    return true;
}

}  // namespace win
