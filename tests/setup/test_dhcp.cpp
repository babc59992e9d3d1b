// The address check's pieces: MAC forms, the neighbour table, the
// temporary-address candidates, the interface toward a device, the FTP
// credential rule, and the check's own failure messages.
#include "tests/setup/setup_fixture.h"

#include <filesystem>
#include <fstream>

using namespace PacketProcess;
using win::main_setup;

using stest::bytes;

TEST(SetupHelpers, FtpCredentialRule) {
    struct Case {
        const char* fw;
        const char* credential;
    } cases[] = {
        {"1.00.01", "quibex"},  {"1.00.00", "vym"},    {"1.00.01.1", "vym"}, {"1.00.01.2", "quibex"},
        {"1.00.02", "quibex"},  {"1.00.01.10", "vym"}, {"", "vym"},          {"2.0", "quibex"},
    };
    // Streaming c.fw into the failure names the version whose credential was wrong.
    for (const auto& c : cases) EXPECT_EQ(main_setup::FTP_credential(c.fw), c.credential) << c.fw;
}

// In these examples mac_colon_form shortens only an all-zero pair to a single 0. Pairs such as 0A
// and 01 keep their leading zero, and letters keep their case.
TEST(SetupHelpers, MacForms) {
    EXPECT_EQ(main_setup::mac_colon_form("00-1A-2B-3C-00-4D"), "0:1A:2B:3C:0:4D");
    EXPECT_EQ(main_setup::mac_colon_form("0A-00-B0-00-00-01"), "0A:0:B0:0:0:01");
    // parse_mac accepts dash or colon separators, one or two hex digits per field and either
    // letter case, but only six fields. A three-digit field, a non-hex digit, five or seven
    // fields, or empty text fail.
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"00-1A-2B-3C-00-4D", true, bytes({0, 0x1A, 0x2B, 0x3C, 0, 0x4D})},
        {"0:1a:2b:3c:0:4d", true, bytes({0, 0x1A, 0x2B, 0x3C, 0, 0x4D})},  // as a short form prints it
        {"00:1a:2b:3c:00:4d", true, bytes({0, 0x1A, 0x2B, 0x3C, 0, 0x4D})},
        {"00:1a:2b:3c:00", false, ""},
        {"00:1a:2b:3c:00:4d:5e", false, ""},
        {"001:1a:2b:3c:00:4d", false, ""},
        {"0g:1a:2b:3c:00:4d", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string b;
        EXPECT_EQ(main_setup::parse_mac(c.text, b), c.ok) << c.text;
        // The bytes are compared only on success, so nothing is assumed about b after a refused
        // text.
        if (c.ok) EXPECT_EQ(b, c.bytes) << c.text;
    }
}

// valid_ipv4 wants exactly four decimal fields of 0 to 255 and nothing else. A trailing space, a
// sign, ';reboot', an empty field or a four-digit field makes it fail rather than being trimmed.
TEST(SetupHelpers, DottedAddresses) {
    for (const char* good : {"10.1.2.3", "0.0.0.0", "255.255.255.255", "192.168.1.20"})
        EXPECT_TRUE(main_setup::valid_ipv4(good)) << good;
    // A leading zero is refused: ping reads "010" as octal, another host.
    for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "10.1.2.256", "10.1.2.3 ", "-1.2.3.4", "1.2.3.4;reboot",
                            "a.b.c.d", "1..2.3", "1.2.3.0004", "192.168.001.20", "010.0.0.1"})
        EXPECT_FALSE(main_setup::valid_ipv4(bad)) << bad;
}

TEST(SetupHelpers, TemporaryAddressCandidates) {
    struct Case {
        const char* local;
        const char* mask;
        std::size_t count;
        const char* first;
        const char* last;
    } cases[] = {
        {"192.168.1.35", "255.255.255.0", 253, "192.168.1.254", "192.168.1.1"},  // own .35 left out
        {"10.1.2.3", "255.255.0.0", 253, "10.1.2.254", "10.1.2.1"},             // first three fields kept
        {"192.168.1.35", "255.255.255.128", 125, "192.168.1.126", "192.168.1.1"},  // inside the subnet only
        {"192.168.1.200", "255.255.255.192", 61, "192.168.1.254", "192.168.1.193"},
        {"10.89.0.1", "255.255.255.252", 1, "10.89.0.2", "10.89.0.2"},  // network, broadcast, own left out
        {"10.89.0.1", "255.255.255.255", 0, "", ""},
        {"10.89.0.1", "255.0.255.0", 0, "", ""},  // not a mask
        {"0.0.0.0", "0.0.0.0", 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto list = main_setup::dhcp_candidates(c.local, c.mask);
        // ASSERT stops the case here, so front() and back() are never read from a list of the
        // wrong size or an empty one.
        ASSERT_EQ(list.size(), c.count) << c.local << "/" << c.mask;
        if (c.count == 0) continue;
        EXPECT_EQ(list.front(), c.first);
        EXPECT_EQ(list.back(), c.last);
        for (const auto& a : list) {
            EXPECT_NE(a, c.local);
            EXPECT_NE(a.substr(a.rfind('.')), ".255");
            EXPECT_NE(a.substr(a.rfind('.')), ".0");
        }
    }
}

// neighbour_rows returns the table's header with the rows for one address and writes that
// address's MAC bytes through the pointer. The table mixes a complete row, a longer address
// sharing a prefix, an incomplete row (flags 0x0), a short-form MAC and an unparsable line.
TEST(SetupHelpers, NeighbourRows) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.77.0.11       0x1         0x2         02:00:00:77:00:11     *        eth0\n"
        "10.77.0.110      0x1         0x2         02:00:00:77:01:10     *        eth0\n"
        "10.77.0.12       0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "10.77.0.13       0x1         0x2         0:1a:2b:3c:0:4d       *        eth1\n"
        "garbage\n";
    std::string mac;
    // The .11 row has flags 0x2 and a full MAC, so its six bytes are expected.
    std::string rows = main_setup::neighbour_rows(table, "10.77.0.11", &mac);
    EXPECT_EQ(mac, bytes({2, 0, 0, 0x77, 0, 0x11}));
    EXPECT_NE(rows.find("10.77.0.11 "), std::string::npos);
    EXPECT_EQ(rows.find("10.77.0.110"), std::string::npos) << "an address is matched whole";
    // rfind with position 0 is a starts-with test: the header line comes first in the returned
    // rows.
    EXPECT_EQ(rows.rfind("IP address", 0), 0u);
    // mac still holds the .11 bytes here, so the empty result shows that each call clears the
    // output when it finds no usable row.
    main_setup::neighbour_rows(table, "10.77.0.12", &mac);
    EXPECT_EQ(mac, "") << "an incomplete row names no host";
    main_setup::neighbour_rows(table, "10.77.0.13", &mac);
    EXPECT_EQ(mac, bytes({0, 0x1A, 0x2B, 0x3C, 0, 0x4D}));
    main_setup::neighbour_rows(table, "10.77.0.99", &mac);
    EXPECT_EQ(mac, "");
    main_setup::neighbour_rows("", "10.77.0.11", &mac);
    EXPECT_EQ(mac, "");
}

// The case reads the namespace's real interfaces, so it runs only when the test is isolated.
TEST(SetupHelpers, InterfaceTowardADevice) {
    if (!stest::isolated()) GTEST_SKIP() << stest::isolationProblem();
    // The test program's own namespace has one interface, 10.214.9.1/24.
    EXPECT_EQ(main_setup::interface_toward("10.214.9.77"), "10.214.9.1");
    EXPECT_EQ(main_setup::interface_toward("10.214.10.77"), "");
    EXPECT_EQ(main_setup::interface_toward("not an address"), "");
}

using stest::SetupTest;

// Each case takes away one tool: a PATH in which ping cannot be found, or a neighbour-table path
// that does not exist. The expected result is one dialog, the tool's log line, and Finished with
// interface_N -1, so nothing waits on a probe. The device keeps its address.
TEST_F(SetupTest, AddressCheckWithoutPingOrNeighbourTable) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    current_target.str_IP("10.214.9.77");
    struct Case {
        const char* env;
        const char* value;
        const char* message;
        const char* log;
    } cases[] = {
        {"PATH", "/nonexistent-folder", "ping command not supported!", "ping  result ="},
        {"PELLORA_NEIGHBOUR_TABLE", "/nonexistent-folder/arp", "arp command not supported!", "arp  result ="},
    };
    for (const auto& c : cases) {
        rb::Dialogs::clearShown();
        // e is declared in the loop body, so each setting holds for one case only.
        stest::ScopedEnv e(c.env, c.value);
        // Both fields are reset before each call, so the assertions show what AssignDHCP set
        // rather than what the earlier case left.
        w.DectectEth1.Finished = false;
        w.DectectEth1.interface_N = 0;
        w.AssignDHCP();
        EXPECT_EQ(dialogs.messages(), std::vector<std::string>{c.message});
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.log;
        // The login reply must not wait for a probe that never starts.
        EXPECT_TRUE(w.DectectEth1.Finished);
        EXPECT_EQ(w.DectectEth1.interface_N, -1);
        EXPECT_EQ(current_target.str_IP(), "10.214.9.77");
    }
}

TEST_F(SetupTest, AddressCheckWithNoInterfaceLeft) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    // "none-here" as the interface setting leaves the check no interface to try.
    stest::ScopedEnv e("PELLORA_INTERFACES", "none-here");
    current_target.str_IP("not-an-address; reboot");  // never reaches a command
    // Install mode 1 is the mode this case covers; the expected outcome is the single "assign DHCP
    // Fail" dialog.
    w.INSTALL_MODE = 1;
    w.AssignDHCP();
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{"assign DHCP Fail"});
    const std::string log = logText();
    EXPECT_NE(log.find("all interface is wrong...assign DHCP fail"), std::string::npos);
    EXPECT_EQ(w.DectectEth1.interface_N, -1);
    EXPECT_TRUE(w.DectectEth1.Finished);
}

// The device counts as found at its address only when the neighbour table
// shows its own MAC there: another host that answers at that address (one
// that took it over) is not the device, and the device is given a temporary
// address instead.
TEST_F(SetupTest, AddressCheckFindsTheDeviceOnlyUnderItsOwnMac) {
    REQUIRE_SETUP_ISOLATION();
    // A ping that answers at once, for any address.
    const std::string bin = appFile("fakebin");
    std::filesystem::create_directories(bin);
    // The script answers and exits 0 for any address, so whether the device counts as found rests
    // on the neighbour table alone.
    std::ofstream(bin + "/ping") << "#!/bin/sh\necho \"PING answered\"\nexit 0\n";
    // owner_all sets the execute bit; without it the script could not be run as ping.
    std::filesystem::permissions(bin + "/ping", std::filesystem::perms::owner_all);
    // The fake folder is put first, so its ping shadows any ping found later on PATH.
    const std::string path = bin + ":" + rbtest::env("PATH");
    stest::ScopedEnv p("PATH", path.c_str());
    stest::ScopedEnv table("PELLORA_NEIGHBOUR_TABLE", appFile("neighbours").c_str());
    struct Case {
        const char* row;  // flags and MAC at the device's address
        bool found;
    } cases[] = {
        {"0x2         02:00:00:55:00:99", false},  // another host's MAC
        {"0x0         02:00:00:55:00:01", false},  // an incomplete row
        {"0x2         02:00:00:55:00:01", true},
        {"0x2         2:0:0:55:0:1", true},  // the short form of its MAC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        rb::Dialogs::clearShown();
        // The log is removed per case, so the searches below see only this case's run.
        std::filesystem::remove(appFile("log.txt"));
        std::ofstream(appFile("neighbours"))
            << "IP address       HW type     Flags       HW address            Mask     Device\n"
            << "127.0.0.1        0x1         " << c.row << "     *        lo\n";
        win::main_setup& w = ms();
        // The device's own MAC, 02-00-00-55-00-01, is what each row's MAC is measured against. Its
        // short form 2:0:0:55:0:1 counts as the same MAC.
        stest::chooseLoopbackDevice(w, "02-00-00-55-00-01");
        w.DectectEth1.Finished = false;
        w.INSTALL_MODE = 0;
        {
            // No interface to give a temporary address on: the check ends there.
            stest::ScopedEnv noInterfaces("PELLORA_INTERFACES", "none-here");
            w.AssignDHCP();
        }
        const std::string log = logText();
        // When the device is found, no ten-ping probe and no dialog follow, and the address stays.
        if (c.found) {
            EXPECT_EQ(dialogs.messages(), std::vector<std::string>{});
            EXPECT_EQ(log.find("ping 10 times"), std::string::npos) << log;
            EXPECT_EQ(current_target.str_IP(), "127.0.0.1");
        } else {
            EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"No reply from 127.0.0.1, now assign IP to it...",
                                                                    "assign DHCP Fail"}));
            EXPECT_NE(log.find("ping 10 times with timeout 10 127.0.0.1 result ="), std::string::npos) << log;
            EXPECT_EQ(w.DectectEth1.interface_N, -1);
        }
        // Every window is closed before the next case calls ms() again.
        App().CurrentWindow = nullptr;
        rbtest::closeAllWindows();
    }
}
