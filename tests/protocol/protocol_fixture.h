#pragma once
// A host that records what the protocol's handlers do outside the module,
// with a disk list and the devices it was given, and helpers that
// build replies as a device does.
#include "protocol/codec.h"
#include "protocol/disk_list.h"
#include "protocol/host.h"
#include "protocol/packetprocess.h"
#include "tests/support/harness.h"

#include <string>
#include <vector>

namespace ptest {

// The disk list's rows read as the wizard's list shows them: cells 0 to 4
// are the number, capacity, model, version and status.
struct DiskCells {
    const PacketProcess::DiskList& list;
    int ListCount() const { return list.Count(); }
    std::string Cell(int row, int col) const {
        const PacketProcess::Disk* d = list.at(row);
        if (!d) return {};
        switch (col) {
        case 0: return d->Number;
        case 1: return d->Capacity;
        case 2: return d->Model;
        case 3: return d->Version;
        case 4: return d->Status;
        default: return {};
        }
    }
};

class RecordingHost : public PacketProcess::Host {
public:
    PacketProcess::DiskList disks;
    bool withLists = true;
    std::string wizardIP = "192.168.1.5";
    std::string udprVersion = "1.0.7.R7315";
    std::string oem = "Quorin";
    // Recorded calls, in order ("end_wait", "phase 5", "log: ...", "message: ...").
    std::vector<std::string> events;
    int rebootDone = -1, setRaidDone = -1, formatDone = -1, installDone = -1, udprDone = -1;
    std::string oldPW = "<unset>";
    int timeCheck = -1;  // 1 OK, 0 Failed
    std::vector<int> started;
    bool probeFinished = true;
    int probeInterface = 0;
    int probeFinishAfterSleeps = -1;  // the probe finishes after this many sleeps (-1 never changes)
    int sleeps = 0;
    int threadState[2] = {4, 4};
    bool confirmAnswer = true;
    // The wizard's phase serial; the wizard leaves its phase after this
    // many sleeps (-1 never), or while the partition question is open.
    uint64_t phaseSerial = 0;
    int leaveAfterSleeps = -1;
    bool leaveOnConfirm = false;

    std::string Wizard_IP() const override { return wizardIP; }
    std::string Udpr_Version() const override { return udprVersion; }
    void REBOOT_DONE(int v) override { rebootDone = v; }
    void SET_RAID_DONE(int v) override { setRaidDone = v; }
    void FORMAT_DONE(int v) override { formatDone = v; }
    void INSTALL_DONE(int v) override { installDone = v; }
    void UPGRADE_UDPR_DONE(int v) override { udprDone = v; }
    void Old_PW(const std::string& p) override { oldPW = p; }
    void end_wait() override { events.push_back("end_wait"); }
    // Set when a handler marks the exchange failed (cleared by the test).
    bool failedMarked = false;
    void exchange_failed() override { failedMarked = true; }
    void Timer1_mode_off() override { events.push_back("timer_mode_off"); }
    PacketProcess::DiskList* disk_list() override { return withLists ? &disks : nullptr; }
    // The devices the handler added.
    std::vector<PacketProcess::DiscoveredDevice> devices;
    bool device_is_listed(const std::string& mac) override;
    void add_device(const PacketProcess::DiscoveredDevice& d) override {
        events.push_back("add_device");
        devices.push_back(d);
    }
    void device_listed() override { events.push_back("device_listed"); }
    void move_to_phase(int p) override { events.push_back("phase " + std::to_string(p)); }
    uint64_t phase_serial() const override { return phaseSerial; }
    void close_setup() override { events.push_back("close"); }
    int thread_state(PacketProcess::InstallThread t) override { return threadState[static_cast<int>(t)]; }
    void thread_run(PacketProcess::InstallThread t) override {
        events.push_back(t == PacketProcess::InstallThread::Upgrade_Thread ? "run Upgrade_Thread" : "run Upgrade_udpr_thread");
    }
    bool probe_finished() override { return probeFinished; }
    int probe_interface() override { return probeInterface; }
    void time_check(bool ok) override { timeCheck = ok ? 1 : 0; }
    void step_started(int step) override { started.push_back(step); }
    std::string OEM() const override { return oem; }
    void log(const std::string& l) override { events.push_back("log: " + l); }
    void message(const std::string& m) override;
    // For each message: whether the exchange was already marked failed and
    // the link dropped when it came up (a thread that runs under the message
    // must see the failure).
    std::vector<bool> messageAfterFailure;
    bool Confirm_CleanData() override {
        events.push_back("confirm");
        if (leaveOnConfirm) ++phaseSerial;
        return confirmAnswer;
    }
    void show_device_list() override { events.push_back("device_list"); }
    void sleep(int ms) override {
        ++sleeps;
        if (probeFinishAfterSleeps >= 0 && sleeps >= probeFinishAfterSleeps) probeFinished = true;
        if (leaveAfterSleeps >= 0 && sleeps == leaveAfterSleeps) ++phaseSerial;
    }

    bool saw(const std::string& e) const;
    // The events that are not log lines.
    std::vector<std::string> actions() const;
};

// Fixture: its own application folder, a fresh module state, the recording
// host in force.
class ProtocolTest : public rbtest::AppTest {
protected:
    void SetUp() override;
    void TearDown() override;
    RecordingHost host;

public:
    // A block as a handler receives it: payload and its two check bytes.
    static rb::MemoryBlock block(const std::string& payloadAsSent);
    // A scrambled reply payload with the record's key.
    static std::string scrambled(const std::string& plain);
    static std::string b(std::initializer_list<int> bytes);
};

}  // namespace ptest
