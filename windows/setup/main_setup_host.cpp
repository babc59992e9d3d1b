// What the device protocol's handlers change outside their module: the
// setup wizard's flags, disk list and phase, the install progress window,
// the application's device list and the application's log, dialogs and
// navigation.
#include "model/api.h"
#include "protocol/packetprocess.h"
#include "rbframework/clock.h"
#include "rbframework/dialogs.h"
#include "rbframework/network.h"
#include "windows/setup/fw_window.h"
#include "windows/setup/main_setup.h"

namespace PacketProcess {

namespace {

class SetupHost : public Host {
public:
    win::main_setup& w() const { return ::main_setup(); }

    std::string Wizard_IP() const override { return w().Wizard_IP; }
    std::string Udpr_Version() const override { return w().Udpr_Version; }
    void REBOOT_DONE(int v) override { w().REBOOT_DONE = v; }
    void SET_RAID_DONE(int v) override { w().SET_RAID_DONE = v; }
    void FORMAT_DONE(int v) override { w().FORMAT_DONE = v; }
    void INSTALL_DONE(int v) override { w().INSTALL_DONE = v; }
    void UPGRADE_UDPR_DONE(int v) override { w().UPGRADE_UDPR_DONE = v; }
    void Old_PW(const std::string& pw) override { w().Old_PW = pw; }
    void end_wait() override {
        w().EXECUTE_DONE = true;
        w().Timer1.Enabled(false);
        w().Timer1.Mode(rb::Timer::ModeOff);
    }
    // One reply time-out serves every request, so a reply switches it off
    // only when it answers the request now awaited: the clock reply that
    // comes after the format request has gone leaves the format's deadline
    // running.
    void end_wait(uint16_t reply) override {
        if (reply != PacketProcess::waitfor) return;
        end_wait();
    }
    void exchange_failed() override { w().Exchange_Failed = true; }
    bool is_local_address(const std::string& a) const override {
        if (a.empty() || a == "0.0.0.0") return false;
        for (int i = 0; i < rb::NetworkInterfaceCount(); ++i)
            if (rb::GetNetworkInterface(i).IPAddress == a) return true;
        return false;
    }
    void Timer1_mode_off() override { w().Timer1.Mode(rb::Timer::ModeOff); }
    DiskList* disk_list() override { return &w().Disks; }
    bool device_is_listed(const std::string& mac) override { return App().devices().Listed(mac); }
    void add_device(const DiscoveredDevice& d) override { App().DeviceFound(d); }
    void device_listed() override {
        w().NextBTN.Enabled(true);
        w().start_browser_1.Enabled(true);
    }
    void move_to_phase(int p) override { w().move_to_phase(p); }
    uint64_t phase_serial() const override { return w().phase_serial; }
    void close_setup() override { w().Close(); }
    rb::Thread& thread(InstallThread t) const {
        return t == InstallThread::Upgrade_udpr_thread ? w().Upgrade_udpr_thread : w().Upgrade_Thread;
    }
    int thread_state(InstallThread t) override { return thread(t).State(); }
    void thread_run(InstallThread t) override { thread(t).Run(); }
    bool probe_finished() override { return w().DectectEth1.Finished; }
    int probe_interface() override { return w().DectectEth1.interface_N; }

    void time_check(bool ok) override {
        rb::StaticText& l = ::FW_Window().Time_check;
        l.Visible(true);
        l.TextColor(ok ? 0x004F00 : 0xFF0000);
        l.Text(ok ? "OK" : "Failed");
        l.Visible(true);
    }
    void step_started(int step) override {
        win::main_setup& m = w();
        // Repeated reports do not stretch the step's bound.
        if (m.Step_Started != step) m.Step_Started_At = rb::Clock::programMs();
        m.Step_Started = step;
        if (step != 1 && step != 2) return;
        win::FW_Window& fw = ::FW_Window();
        rb::StaticText& l = step == 1 ? fw.FDISK_check : fw.Install_chk;
        rb::ProgressBar& b = step == 1 ? fw.ProgressBar2 : fw.ProgressBar4;
        l.TextColor(0x004F00);
        l.Text("Starting...");
        b.Value(0);
        b.Visible(true);
    }

    std::string OEM() const override { return App().OEM; }

    void log(const std::string& line) override { App().logToFile(line); }
    void message(const std::string& text) override { rb::MsgBox(text); }
    bool Confirm_CleanData() override { return App().Confirm_CleanData(); }
    void show_device_list() override { App().go_to_window(Place::DeviceList); }
    void sleep(int ms) override { App().SleepCurrentThread(ms); }
};

}  // namespace

Host& setupHost() {
    static SetupHost h;
    return h;
}

}  // namespace PacketProcess
