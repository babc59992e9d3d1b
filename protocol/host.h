#pragma once
// What the reply handlers and request builders reach outside the module: the
// setup wizard's flags, disk list and phase, the install progress window, the
// application's device list and the application's services.
// The setup wizard installs its implementation (SetHost); the base class
// does nothing, so the module also runs alone (tests, fuzzing).
#include "protocol/discovered_device.h"

#include <cstdint>
#include <string>

namespace PacketProcess {

class DiskList;

enum class InstallThread { Upgrade_udpr_thread, Upgrade_Thread };

class Host {
public:
    virtual ~Host() = default;

    // Setup wizard state.
    virtual std::string Wizard_IP() const { return {}; }
    virtual std::string Udpr_Version() const { return {}; }
    virtual void REBOOT_DONE(int) {}
    virtual void SET_RAID_DONE(int) {}
    virtual void FORMAT_DONE(int) {}
    virtual void INSTALL_DONE(int) {}
    virtual void UPGRADE_UDPR_DONE(int) {}
    virtual void Old_PW(const std::string&) {}
    // Ends the wait for a reply: EXECUTE_DONE True, Timer1 off (Enabled
    // False, mode 0).
    virtual void end_wait() {}
    // Ends the wait only when `reply` is the reply code awaited
    // (PacketProcess::waitfor): a late reply to an earlier request leaves
    // the wait of the request after it running.
    virtual void end_wait(uint16_t reply) { end_wait(); }
    // Whether an address is one of this computer's own (a reply addressed
    // to any of them is taken).
    virtual bool is_local_address(const std::string&) const { return false; }
    // A reply reported a failure (the exchange with the device is broken):
    // a later "done" report cannot undo it for the step that waits.
    virtual void exchange_failed() {}
    // Timer1's mode to 0 only.
    virtual void Timer1_mode_off() {}
    // The disks of the device being set up (the setup wizard's disk list
    // shows them); nullptr when absent.
    virtual DiskList* disk_list() { return nullptr; }
    // Whether a device with that MAC (letter case aside) is listed already.
    virtual bool device_is_listed(const std::string& mac) { return false; }
    // A device discovery found, new and of the brand. The application keeps
    // it in its device list (which numbers it) and brings the default device
    // up to date when it is that device.
    virtual void add_device(const DiscoveredDevice&) {}
    // A device was listed: the wizard's NEXT and browser buttons enabled.
    virtual void device_listed() {}
    // The setup wizard moves to a phase / closes (which ends the program).
    virtual void move_to_phase(int) {}
    // Changes with every move to another phase: a step armed before a wait
    // goes on only when it is unchanged after it.
    virtual uint64_t phase_serial() const { return 0; }
    virtual void close_setup() {}
    // The install threads: state (4 not running, 2 suspended) and start.
    virtual int thread_state(InstallThread) { return 4; }
    virtual void thread_run(InstallThread) {}
    // The interface probe of the device's FTP port.
    virtual bool probe_finished() { return true; }
    virtual int probe_interface() { return -1; }

    // Install progress window: the clock result label. A step's "started"
    // report (1 format, 2 firmware install, 4 agent install): the format and
    // install rows of the progress window show it, and the step's wait goes
    // on without a reply time-out.
    virtual void time_check(bool ok) {}
    virtual void step_started(int step) {}

    // The brand in force.
    virtual std::string OEM() const { return {}; }

    // Application services.
    virtual void log(const std::string&) {}
    virtual void message(const std::string&) {}
    virtual bool Confirm_CleanData() { return false; }
    virtual void show_device_list() {}
    virtual void sleep(int ms) {}
};

// The host in force (never null: the do-nothing base when none is set).
Host& host();
// Installs a host; nullptr restores the do-nothing one.
void SetHost(Host* h);

}  // namespace PacketProcess
