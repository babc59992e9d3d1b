// The login reply: disks, RAID and flash flag into the record and the disk
// list, and the decision that follows.
#include "tests/protocol/protocol_fixture.h"

using namespace PacketProcess;
using ptest::ProtocolTest;

namespace {

// Builds one disk as five type-4 attributes in a fixed order: number, capacity, model, firmware
// "FW"+n and status. Capacity comes before model on purpose, because a model met before its disk's
// capacity shows as "N/A" in the list.
std::string disk(int n, uint32_t capacity, const std::string& model, const std::string& status) {
    return attribute(4, 0, ProtocolTest::b({n})) + attribute(4, 1, u32_bytes(capacity)) + attribute(4, 2, model) +
           attribute(4, 3, "FW" + std::to_string(n)) + attribute(4, 4, status);
}

class Login : public ProtocolTest {
protected:
    // Each test starts just after a login request. The byte key is set first, then the request
    // with ID "kelto" and password "pw123", then the events are cleared so that host.actions()
    // holds only what the reply causes.
    void SetUp() override {
        ProtocolTest::SetUp();
        current_target.byte_key(b({3, 1, 4, 1, 5, 2, 6, 5}));
        // The ID and password given here reach current_target and host.oldPW only when a reply
        // accepts the login; RefusedLogin checks that a refusal leaves them untouched.
        m_process_info_request("kelto", "pw123");
        host.events.clear();
    }
    void handle(const std::string& plain) {
        // The plain attribute string is passed through scrambled() before it is wrapped in a
        // block, so m_process_info_resp sees the payload in the form it takes off the wire.
        rb::MemoryBlock mb = block(scrambled(plain));
        m_process_info_resp(mb);
    }
    // [03 02] with byte 1 is the acceptance attribute; most replies put it first so that later
    // attributes are read under an accepted login.
    static std::string accepted() { return attribute(3, 2, b({1})); }
    // A view over host.disks whose ListCount() and Cell(row, column) read the disk list the reply
    // builds.
    ptest::DiskCells hdd() { return {host.disks}; }
};

}  // namespace

// The capacities show as text: 976762584 becomes "976.8GB" and 1953514584 becomes "1,953.5GB".
// current_target.hdds is indexed by disk number, so disk 2's model is read from hdds(2).
TEST_F(Login, FillsDisksRaidAndTheDiskList) {
    handle(accepted() + attribute(0, 2, "1.0.7.R7315") + disk(1, 976762584, "WDC WD10EARS", "2") +
           disk(2, 1953514584, "ST2000DL003", "2") + attribute(5, 0, "J") + attribute(5, 1, u32_bytes(2930277168u)) +
           attribute(5, 2, "  Healthy ") + attribute(0x0b, 1, "1"));
    auto& t = current_target;
    ASSERT_EQ(hdd().ListCount(), 2);
    EXPECT_EQ(hdd().Cell(0, 0), "1");
    EXPECT_EQ(hdd().Cell(0, 1), "976.8GB");
    EXPECT_EQ(hdd().Cell(0, 2), "WDC WD10EARS");
    EXPECT_EQ(hdd().Cell(0, 3), "FW1");
    EXPECT_EQ(hdd().Cell(0, 4), "2");
    EXPECT_EQ(hdd().Cell(1, 1), "1,953.5GB");
    EXPECT_EQ(t.hdds(2).hdd_type(), "ST2000DL003");
    EXPECT_EQ(t.RAID_type(), "J");
    EXPECT_EQ(t.RAID_size, 2930277168u);
    EXPECT_EQ(t.RAID_status(), "  Healthy ");
    // The flash attribute here is the text "1", byte 0x31, which does not set flash mode.
    EXPECT_EQ(t.flash_mode, 0);
    EXPECT_EQ(t.str_ID(), "kelto");
    EXPECT_EQ(t.str_PW(), "pw123");
    EXPECT_EQ(host.oldPW, "pw123");
    EXPECT_EQ(t.link_alive, 1);
    // A RAID type other than N sends the wizard to phase 5; the end of the wait comes before it.
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"end_wait", "phase 5"}));
    EXPECT_TRUE(host.saw("log: login --> go to last phase"));
}

// 2930266584 shows as "2,930.3GB", and 0x80000000 still gives a row with its model. The raw
// capacity is kept unchanged in hdds(1).
TEST_F(Login, DisksOfTwoTerabytesAndMoreShowSizeAndModel) {
    handle(accepted() + disk(1, 2930266584u, "WD30EZRX", "2") + disk(2, 0x80000000u, "BIG", "2"));
    EXPECT_EQ(hdd().Cell(0, 1), "2,930.3GB");
    EXPECT_EQ(hdd().Cell(0, 2), "WD30EZRX");
    EXPECT_EQ(hdd().Cell(1, 2), "BIG");
    EXPECT_EQ(current_target.hdds(1).capacity, 2930266584u);
}

// A capacity of 0 shows "-" in the size cell and "N/A" in the model cell. Disk 2 sends its model
// before its capacity, so its model cell is also "N/A". Its 1000000 shows as "1GB". The stored
// record keeps the model whichever cell is shown.
TEST_F(Login, CapacityZeroOrModelFirstShowsNA) {
    handle(accepted() + disk(1, 0, "Some Disk", "1") + attribute(4, 0, b({2})) + attribute(4, 2, "Early") +
           attribute(4, 1, u32_bytes(1000000)));
    EXPECT_EQ(hdd().Cell(0, 1), "-");
    EXPECT_EQ(hdd().Cell(0, 2), "N/A");
    EXPECT_EQ(hdd().Cell(1, 2), "N/A") << "the model came before its capacity";
    EXPECT_EQ(hdd().Cell(1, 1), "1GB");
    EXPECT_EQ(current_target.hdds(1).hdd_type(), "Some Disk");
}

// Only disk numbers 1 and 2 make rows. Each [04 00] of 1 or 2 appends a row, and a disk's cells go
// to row n-1 if that row exists. Disks 9 and -1 fall outside hdds and are skipped without failure.
TEST_F(Login, DiskNumbersOutsideTheSlots) {
    // Disk 3 (two slots): stored, no row. Two [04 00] of number 1: two rows,
    // the disk's cells go to row 0. Disk 9: not stored, no failure.
    handle(accepted() + disk(3, 5000000, "Third", "2") + attribute(4, 0, b({1})) + disk(1, 5000000, "One", "2") +
           disk(9, 1, "Nine", "2") + disk(-1, 1, "Neg", "2"));
    ASSERT_EQ(hdd().ListCount(), 2);
    EXPECT_EQ(hdd().Cell(0, 0), "1");
    EXPECT_EQ(hdd().Cell(1, 0), "1");
    EXPECT_EQ(hdd().Cell(0, 2), "One");
    EXPECT_EQ(current_target.hdds(3).hdd_type(), "Third");
    // Disk 2 without disk 1 before it: no row 1 exists, its cells are dropped.
    handle(accepted() + disk(2, 5000000, "Two", "2"));
    ASSERT_EQ(hdd().ListCount(), 1);
    EXPECT_EQ(hdd().Cell(0, 0), "2");
    EXPECT_EQ(hdd().Cell(0, 2), "");
}

// When the RAID type is N or n, a size that comes after it is not stored, so the size stays 0; a
// size sent before the N is kept (500). In the flash attribute, a byte of 0 or 1 sets flash_mode
// to 1, while '1' (0x31) leaves it at 0.
TEST_F(Login, RaidSizeAndFlashFlag) {
    struct Case {
        std::string plain;
        uint32_t raidSize;
        int flash;
    } cases[] = {
        {attribute(5, 0, "N") + attribute(5, 1, u32_bytes(500)), 0, 0},
        {attribute(5, 0, "n") + attribute(5, 1, u32_bytes(500)), 0, 0},
        {attribute(5, 1, u32_bytes(500)) + attribute(5, 0, "N"), 500, 0},
        {attribute(0x0b, 1, b({0x31})), 0, 0},
        {attribute(0x0b, 1, b({0x00})), 0, 1},
        {attribute(0x0b, 1, b({0x01})), 0, 1},
    };
    for (auto& c : cases) {
        // Set before each reply so that a result of 0 shows the login reset the size and did not
        // just leave it unchanged.
        current_target.RAID_size = 77;
        handle(accepted() + c.plain);
        EXPECT_EQ(current_target.RAID_size, c.raidSize);
        EXPECT_EQ(current_target.flash_mode, c.flash);
    }
}

TEST_F(Login, EveryLoginStartsFromACleanRecord) {
    handle(accepted() + disk(1, 5000000, "Old", "3") + disk(2, 5000000, "Old2", "3") + attribute(3, 0, "x") +
           attribute(5, 0, "1") + attribute(5, 1, u32_bytes(99)) + attribute(5, 2, "ok") + attribute(0x0b, 1, b({0})));
    // Written between the two logins so that the loop over all kDisks slots proves the second
    // login clears every slot, not only the ones the first reply filled.
    current_target.hdds(8).capacity = 42;
    handle(accepted());
    EXPECT_EQ(hdd().ListCount(), 0);
    for (int i = 0; i < type_target::kDisks; ++i) {
        EXPECT_EQ(current_target.hdds(i).capacity, 0u) << i;
        EXPECT_EQ(current_target.hdds(i).hdd_type(), "") << i;
    }
    EXPECT_EQ(current_target.RAID_size, 0u);
    EXPECT_EQ(current_target.RAID_type(), "");
    EXPECT_EQ(current_target.RAID_status(), "");
    EXPECT_EQ(current_target.flash_mode, 0);
}

// With [03 02] = 0 the disk walk still fills the list. The ID and password are not committed,
// link_alive stays 0, the timer mode is turned off and the device list is shown again.
TEST_F(Login, RefusedLogin) {
    current_target.str_ID("before");
    handle(attribute(3, 2, b({0})) + disk(1, 5000000, "D", "2"));
    EXPECT_EQ(hdd().ListCount(), 1) << "the walk still takes effect";
    EXPECT_EQ(current_target.str_ID(), "before");
    EXPECT_EQ(host.oldPW, "<unset>");
    EXPECT_EQ(current_target.link_alive, 0);
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"timer_mode_off", "end_wait",
                                                       "message: Authentication failed in info resp.", "device_list"}));
    // A later [03 02] = 0 does not undo an accepted login.
    host.events.clear();
    // Acceptance read first is kept: a later 0 changes nothing, and RAID type J still leads to
    // phase 5.
    handle(accepted() + attribute(3, 2, b({0})) + attribute(5, 0, "J"));
    EXPECT_EQ(current_target.link_alive, 1);
    EXPECT_TRUE(host.saw("phase 5"));
}

TEST_F(Login, OverrunningAttributeEndsTheWalkUnread) {
    // The [05 02] header declares far more bytes than the five that follow, so the walk stops
    // there. The earlier [05 00] is kept and the status stays empty.
    handle(accepted() + attribute(5, 0, "J") + b({5, 2, 0x40, 0, 0, 0}) + "short");
    EXPECT_EQ(current_target.RAID_status(), "");
    EXPECT_EQ(current_target.RAID_type(), "J");
    // A payload shorter than 6 bytes: no attribute, the steps after still run.
    host.events.clear();
    // Three bytes are too few for a header, so no [03 02] is read at all. The refusal steps run,
    // but "timer_mode_off" is absent because it follows only a [03 02] that is read as 0.
    handle(b({3, 2, 1}));
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"end_wait", "message: Authentication failed in info resp.",
                                                       "device_list"}));
}

// ------------------------------------------------------ next step after login

TEST_F(Login, DecisionTable) {
    // Decision order: a RAID type other than N/n leads to phase 5. N without flash leads to phase
    // 3. N with flash compares the agent version with 1.0.7, part by part as numbers, so 1.0.10 is
    // newer. A newer agent closes, and an older or missing one runs the agent thread. An equal one
    // asks for confirmation if either row's status is "3", then probes the interface, then runs
    // the firmware thread.
    struct Case {
        const char* what;
        std::string raid;        // "" = no [05 00]
        int flash;               // -1 = no [0b 01]; 1 = flash mode (any byte but '1')
        std::string agent;       // "" = no [00 02]
        std::string status0, status1;
        int threadState;         // of the thread that would start
        int probeInterface;
        bool confirm;
        std::vector<std::string> actions;
        std::string logLine;
    } cases[] = {
        {"RAID present", "J", 1, "1.0.7.R7315", "2", "2", 4, 0, true, {"end_wait", "phase 5"}, "login --> go to last phase"},
        {"no [05 00]: not N", "", 1, "1.0.7.R7315", "2", "2", 4, 0, true, {"end_wait", "phase 5"}, ""},
        {"no RAID, not flash", "N", 0, "1.0.7.R7315", "2", "2", 4, 0, true, {"end_wait", "phase 3"}, "login --> go to set raid"},
        {"lower-case n", "n", -1, "", "2", "2", 4, 0, true, {"end_wait", "phase 3"}, ""},
        {"newer agent", "N", 1, "1.0.8.R7315", "2", "2", 4, 0, true,
         {"end_wait", "message: NAS version is newer than Setup Wizard, please upgrade to new Setup Wizard.", "close"}, ""},
        {"older agent", "N", 1, "1.0.6.R7315", "2", "2", 4, 0, true, {"end_wait", "run Upgrade_udpr_thread"},
         "main_setup.Upgrade_udpr_thread.Run"},
        {"1.0.10 is newer than 1.0.7", "N", 1, "1.0.10.R7315", "2", "2", 4, 0, true,
         {"end_wait", "message: NAS version is newer than Setup Wizard, please upgrade to new Setup Wizard.", "close"}, ""},
        {"no agent version", "N", 1, "", "2", "2", 2, 0, true, {"end_wait", "run Upgrade_udpr_thread"}, ""},
        {"agent thread busy", "N", 1, "1.0.6.R7315", "2", "2", 0, 0, true, {"end_wait"},
         "ignore main_setup.Upgrade_udpr_thread.Run"},
        {"equal, clean disks", "N", 1, "1.0.7.R7315", "2", "2", 4, 0, true, {"end_wait", "run Upgrade_Thread"},
         "main_setup.Upgrade_Thread.Run"},
        {"equal, row 0 partitioned, go on", "N", 1, "1.0.7.R7315", "3", "2", 4, 0, true,
         {"end_wait", "confirm", "run Upgrade_Thread"}, ""},
        {"equal, row 1 partitioned, refused", "N", 1, "1.0.7.R7315", "2", "3", 4, 0, false,
         {"end_wait", "confirm", "device_list"}, "cancel clean --> go to rescan"},
        {"no interface: message and go on", "N", 1, "1.0.7.R7315", "2", "2", 4, -1, true,
         {"end_wait", "message: connect FTP Fail", "run Upgrade_Thread"}, "Can not get correct network interface by check ftp"},
        {"firmware thread busy", "N", 1, "1.0.7.R7315", "2", "2", 3, 0, true, {"end_wait"},
         "ignore main_setup.Upgrade_Thread.Run"},
    };
    for (auto& c : cases) {
        host.events.clear();
        // Both thread slots get the same state because each case starts at most one thread; states
        // 0 and 3 make the start be ignored, and 2 and 4 let it run.
        host.threadState[0] = host.threadState[1] = c.threadState;
        host.probeInterface = c.probeInterface;
        host.confirmAnswer = c.confirm;
        std::string plain = accepted();
        if (!c.agent.empty()) plain += attribute(0, 2, c.agent);
        plain += disk(1, 5000000, "A", c.status0) + disk(2, 5000000, "B", c.status1);
        if (!c.raid.empty()) plain += attribute(5, 0, c.raid);
        if (c.flash == 1) plain += attribute(0x0b, 1, b({1}));
        // Flash 0 sends the text "1", the one value that means not flash mode; flash 1 sends byte
        // 1.
        if (c.flash == 0) plain += attribute(0x0b, 1, "1");
        handle(plain);
        EXPECT_EQ(host.actions(), c.actions) << c.what;
        if (!std::string(c.logLine).empty()) {
            EXPECT_TRUE(host.saw(std::string("log: ") + c.logLine)) << c.what;
        }
        // Every case is an accepted login, so link_alive is 1 whichever branch follows.
        EXPECT_EQ(current_target.link_alive, 1) << c.what;
    }
}

TEST_F(Login, WaitsForTheProbeBoundedly) {
    // RAID N, flash byte 1, agent 1.0.7 and no disks lead straight to the interface probe, with no
    // partition question.
    std::string plain = accepted() + attribute(0, 2, "1.0.7.R7315") + attribute(5, 0, "N") + attribute(0x0b, 1, b({1}));
    host.probeFinished = false;
    host.probeFinishAfterSleeps = 2;
    handle(plain);
    EXPECT_EQ(host.sleeps, 2);
    EXPECT_TRUE(host.saw("run Upgrade_Thread"));
    EXPECT_FALSE(host.saw("message: connect FTP Fail"));
    // A probe that never finishes: the wait ends after a bound and the
    // install goes on as without an interface.
    host.events.clear();
    host.sleeps = 0;
    host.probeFinished = false;
    // -1 means the probe never finishes: the wait gives up after 20 sleeps, shows the FTP message
    // and still starts the install.
    host.probeFinishAfterSleeps = -1;
    handle(plain);
    EXPECT_EQ(host.sleeps, 20);
    EXPECT_TRUE(host.saw("message: connect FTP Fail"));
}

// The probe wait and the partition question let the event loop go on: when
// the wizard left its phase meanwhile (the device list shown by a timer, a
// socket or a thread), the install this login would start is dropped.
TEST_F(Login, InstallIsDroppedWhenThePhaseChangesDuringItsWait) {
    struct Case {
        const char* what;
        int leaveAfterSleeps;
        bool leaveOnConfirm;
        std::string status0;
        std::vector<std::string> actions;
    } cases[] = {
        {"during the probe wait", 1, false, "2", {"end_wait"}},
        {"during the partition question", -1, true, "3", {"end_wait", "confirm"}},
        {"not at all", -1, false, "3", {"end_wait", "confirm", "run Upgrade_Thread"}},
    };
    for (auto& c : cases) {
        host.events.clear();
        host.sleeps = 0;
        host.probeFinished = false;
        // The probe would finish after 3 sleeps. Leaving the phase after 1 sleep ends the wait
        // there, and the confirm answer leaves the phase during the question on a row with status
        // "3". Either way nothing runs after that point.
        host.probeFinishAfterSleeps = 3;
        host.leaveAfterSleeps = c.leaveAfterSleeps;
        host.leaveOnConfirm = c.leaveOnConfirm;
        handle(accepted() + attribute(0, 2, "1.0.7.R7315") + disk(1, 5000000, "A", c.status0) +
               disk(2, 5000000, "B", "2") + attribute(5, 0, "N") + attribute(0x0b, 1, b({1})));
        EXPECT_EQ(host.actions(), c.actions) << c.what;
        if (c.leaveAfterSleeps > 0) EXPECT_EQ(host.sleeps, c.leaveAfterSleeps) << c.what << ": the wait ends there";
    }
}

// Only disk 1 is listed, so row 1 does not exist; its missing status is not taken as "3", no
// confirmation is asked and the firmware thread runs.
TEST_F(Login, StatusCellOfAMissingRowIsNotThree) {
    std::string plain = accepted() + attribute(0, 2, "1.0.7.R7315") + disk(1, 5000000, "A", "2") +
                        attribute(5, 0, "N") + attribute(0x0b, 1, b({1}));
    handle(plain);
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"end_wait", "run Upgrade_Thread"}));
}
