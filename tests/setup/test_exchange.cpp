// The wizard's request exchange: Execute_Command, the reply gate on its
// receiving socket, the reply time-out, the scan's list handling, NEXT on
// the device list and the firmware image name.
#include "windows/devices/browse_window.h"
#include "windows/quick/quickbackup2.h"
#include "protocol/codec.h"
#include "rbframework/settings.h"
#include "tests/setup/setup_fixture.h"

#include <filesystem>
#include <fstream>

using namespace PacketProcess;
using stest::SetupTest;

using stest::bytes;

// Opening the window sets the module state checked here: little-endian order, a 512 block length,
// the version text, phase 1, the default ID, a five-column disk list whose column 4 is Status, and
// Timer1 off.
TEST_F(SetupTest, OpeningPreparesTheModule) {
    win::main_setup& w = ms();
    EXPECT_TRUE(LittleEndian);
    EXPECT_EQ(mblock_len, 512);
    EXPECT_EQ(w.Udpr_Version, "1.0.7.R7315");
    EXPECT_EQ(w.current_phase, 1);
    EXPECT_EQ(w.ID_Field.Text(), "kelto");
    EXPECT_EQ(w.HDD_List.ColumnCount(), 5);
    EXPECT_EQ(w.HDD_List.Heading(4), "Status");
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeOff);
}

// Each case gives a request code, its argument and time-out, the reply code Execute_Command must
// then wait for, and the first two bytes on the wire. Those two bytes are the code's high byte
// then its low byte: 0x0203 is sent as 2, 3.
TEST_F(SetupTest, ExecuteCommandSendsAndArmsTheTimeOut) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    auto dev = deviceSocket();
    ASSERT_TRUE(dev->IsConnected());
    current_target.byte_key(bytes({1, 2, 3, 4, 5, 6, 7, 0}));
    struct Case {
        int code;
        win::CommandArgument arg;
        int timeout;
        uint16_t waitfor;
        std::string wire;
    } cases[] = {
        {0x0101, "", 10000, 0x0201, bytes({1, 1})},
        {0x0201, "", 8000, 0x0202, bytes({2, 1})},
        {0x0203, "SERVER", 3000, 0x0402, bytes({2, 3})},
        {0x0501, 4, 10000, 0x0205, bytes({5, 1})},
    };
    for (auto& c : cases) {
        // Both flags are reset per case, so link_alive 1 and EXECUTE_DONE false prove this call
        // set them.
        current_target.link_alive = 0;
        w.EXECUTE_DONE = true;
        EXPECT_TRUE(w.Execute_Command(c.code, c.arg, c.timeout));
        EXPECT_EQ(waitfor, c.waitfor);
        EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeSingle);
        EXPECT_EQ(w.Timer1.Period(), c.timeout);
        EXPECT_TRUE(w.Timer1.Enabled());
        EXPECT_FALSE(w.EXECUTE_DONE);
        EXPECT_EQ(current_target.link_alive, 1);
        // The datagram arrives asynchronously, so the test polls for it. ASSERT keeps Read from
        // running on an empty socket.
        ASSERT_TRUE(rbtest::waitFor([&] { return dev->PacketsAvailable() > 0; })) << c.code;
        auto d = dev->Read();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Data.substr(0, 2), c.wire);
    }
    // Checked once, after the loop's last request, 0x0501 with argument 4.
    EXPECT_EQ(upg_phase, 4);
    // Without a time-out nothing is armed and the request counts as done.
    w.Timer1.Enabled(false);
    w.Timer1.Mode(rb::Timer::ModeOff);
    w.Execute_Command(0x0101, "", 0);
    EXPECT_TRUE(w.EXECUTE_DONE);
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeOff);
    // An unknown code leaves waitfor and sends an empty datagram.
    waitfor = 0x0202;
    w.Execute_Command(0x0999, "", 0);
    EXPECT_EQ(waitfor, 0x0202);
}

// With link_alive 1, Timer1_Action logs the awaited reply's name and shows the time-out dialog. It
// then sets waitfor to 0xFFFF, link_alive to 0 and EXECUTE_DONE to true. Code 0x0000 takes the
// "unknow" branch.
TEST_F(SetupTest, TimeOutTable) {
    win::main_setup& w = ms();
    struct Case {
        uint16_t waitfor;
        const char* log;
    } cases[] = {
        {0x0201, "time out on wait for PKT_DiscoverResponse"}, {0x0202, "time out on wait for PKT_InfoResponse"},
        {0x0402, "time out on wait for PKT_ConfResponse"},     {0x0205, "time out on wait for PKT_UpgradeResponse"},
        {0x0701, "time out on wait for PKT_RebootNotify"},     {0x0000, "time out on unknow"},
    };
    for (auto& c : cases) {
        rb::Dialogs::clearShown();
        waitfor = c.waitfor;
        current_target.link_alive = 1;
        w.EXECUTE_DONE = false;
        w.Timer1_Action();
        EXPECT_TRUE(w.EXECUTE_DONE);
        EXPECT_EQ(waitfor, 0xFFFF);
        EXPECT_EQ(current_target.link_alive, 0);
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.log;
        EXPECT_EQ(dialogs.messages(),
                  (std::vector<std::string>{"Operation timeout! Please try again or check your firewall  setting."}));
    }
    // waitfor is still 0xFFFF from the last pass. With the link alive again it is reported as
    // "Wait for =65535" instead of the time-out dialog.
    rb::Dialogs::clearShown();
    current_target.link_alive = 1;
    w.Timer1_Action();
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"Wait for =65535"}));
    rb::Dialogs::clearShown();
    current_target.link_alive = 0;
    // The Reload button is disabled first, so finding it enabled proves the no-link branch
    // re-enables it.
    w.ReloadBTN.Enabled(false);
    w.Timer1_Action();
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"time check -- some unknow error occurs"}));
    EXPECT_TRUE(w.ReloadBTN.Enabled());
}

// The loops send 3 × 2 × 2 × 2 = 24 datagrams. A datagram passes only when waitfor is not 0xFFFF
// and its check is good. A discovery reply must also be addressed to this computer, while a
// restart notice may carry any address. Waitfor 0 also lets replies through.
TEST_F(SetupTest, ReplyGateOnTheReceivingSocket) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    w.Discovery();  // binds the sockets (and sends one request)
    ASSERT_TRUE(w.UDPR.IsConnected());
    // The restart notices carry this MAC, so they name the current target.
    current_target.byte_mac(bytes({0, 0x14, 0xFD, 0x10, 0x2A, 0x3B}));
    // Count the datagrams the window has taken, so each case is judged once
    // its own datagram was handled.
    int taken = 0;
    auto handler = w.UDPR.DataAvailable;
    // taken is raised after the original handler returns, so waiting for taken == n means that
    // datagram was fully handled.
    w.UDPR.DataAvailable = [&] {
        handler();
        ++taken;
    };
    const std::string me = bytes({127, 0, 0, 1}), other = bytes({10, 1, 2, 3});
    int n = 0;
    for (uint16_t wait : {uint16_t(0), uint16_t(0x0201), uint16_t(0xFFFF)}) {
        for (bool goodCheck : {true, false}) {
            for (bool toMe : {true, false}) {
                for (int kind : {0, 1}) {  // 0 discovery reply, 1 restart notice
                    w.ListBox1.DeleteAllRows();
                    // REBOOT_DONE starts at 1, so 0 afterwards shows that a restart notice got
                    // through.
                    w.REBOOT_DONE = 1;
                    waitfor = wait;
                    ++n;
                    std::string dg = kind == 0
                        ? reply_datagram(1, 2, toMe ? me : other,
                                         attribute(1, 1, bytes({0, 0, 0, 0, 0, static_cast<char>(n)})), "", false)
                        : reply_datagram(1, 7, toMe ? me : other, attribute(1, 1, current_target.byte_mac()), "", false);
                    // Flipping bit 0x40 of the last byte is how a case gets a bad check.
                    if (!goodCheck) dg.back() = static_cast<char>(dg.back() ^ 0x40);
                    sendReply(dg);
                    ASSERT_TRUE(rbtest::waitFor([&] { return taken == n; }));
                    // Example: waitfor 0, a good check, another address and kind 1 pass; the same
                    // datagram as a discovery reply (kind 0) is refused.
                    const bool pass = wait != 0xFFFF && goodCheck && (toMe || kind == 1);
                    const bool effect = kind == 0 ? w.ListBox1.ListCount() == 1 : w.REBOOT_DONE == 0;
                    EXPECT_EQ(effect, pass) << "waitfor " << wait << " check " << goodCheck << " to me " << toMe
                                            << " kind " << kind;
                    EXPECT_EQ(waitfor, wait) << "the gate never changes waitfor";
                }
            }
        }
    }
}

TEST_F(SetupTest, ScanEmptiesTheListsAndNeedsTheTrayItem) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    auto dev = deviceSocket();
    w.ListBox1.AddRow("x");
    ::Browse_Window().ListBox1.AddRow("y");
    ::QuickBackup2().nasList.AddRow("z");
    // Removing the tray item is the condition under test. The lists are still emptied and disabled
    // and the progress bar shown, but no request goes out.
    App().trayicon.reset();
    w.Discovery();
    EXPECT_EQ(w.ListBox1.ListCount(), 0);
    EXPECT_EQ(::Browse_Window().ListBox1.ListCount(), 0);
    EXPECT_EQ(::QuickBackup2().nasList.ListCount(), 0);
    EXPECT_FALSE(w.ListBox1.Enabled());
    EXPECT_FALSE(::QuickBackup2().nasList.Enabled());
    EXPECT_TRUE(w.PgBar.Visible());
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeOff) << "no request without the tray item";
    // Events are pumped first, so a late datagram would have arrived before the count is checked.
    rbtest::pump(100);
    EXPECT_EQ(dev->PacketsAvailable(), 0);
}

// A found device reaches the three lists through the application's device
// list; a destination window closed meanwhile is not made for it, and one
// made later shows it as its first row.
TEST_F(SetupTest, AFoundDeviceReachesTheThreeListsAndADestinationWindowMadeAfter) {
    win::main_setup& w = ms();
    ::Browse_Window();
    ::QuickBackup2().nasList.AddRow("stale");
    ::QuickBackup2().Close();
    ASSERT_EQ(QuickBackup2_if_open(), nullptr);
    const std::string payload =
        attribute(2, 0, "QRX9172") + attribute(2, 1, "NAS-7") + attribute(2, 2, "2.1.0") + attribute(2, 9, bytes({1})) +
        attribute(1, 2, str_to_ip("10.0.0.7")) + attribute(1, 1, str_to_mac("00-1A-2B-3C-4D-5E")) +
        attribute(1, 8, "eth1") + attribute(1, 0, bytes({0}));
    // The check bytes over the payload are appended, so the response passes the reply check.
    const std::string all = payload + check_bytes(payload);
    rb::MemoryBlock mb(all.size());
    mb.StringValue(0, all.size(), all);
    m_process_discover_resp(mb);

    // Processing the response does not open the closed destination window. Opening it afterwards
    // shows the device as its only row; the stale row is gone.
    EXPECT_EQ(QuickBackup2_if_open(), nullptr);
    win::QuickBackup2* dest = &::QuickBackup2();
    ASSERT_EQ(dest->nasList.ListCount(), 1);
    std::vector<std::string> destRow;
    for (int c = 0; c < 5; ++c) destRow.push_back(dest->nasList.Cell(0, c));
    EXPECT_EQ(destRow, (std::vector<std::string>{"1", "NAS-7", "10.0.0.7", "00-1A-2B-3C-4D-5E", "QRX9172"}));
    EXPECT_TRUE(dest->nasList.Enabled());
    for (rb::Listbox* l : {&w.ListBox1, &::Browse_Window().ListBox1}) {
        ASSERT_EQ(l->ListCount(), 1);
        EXPECT_EQ(l->Cell(0, 0), "1");
        EXPECT_EQ(l->Cell(0, 1), "NAS-7");
        EXPECT_EQ(l->Cell(0, 2), "10.0.0.7");
        // A device reporting eth1 is shown as LAN2, and cell 13 holds the address as a number.
        EXPECT_EQ(l->Cell(0, 8), "LAN2");
        EXPECT_EQ(l->Cell(0, 9), "QRX9172");
        EXPECT_EQ(l->Cell(0, 11), "FixedIP");
        EXPECT_EQ(l->Cell(0, 12), "Installed");
        EXPECT_EQ(l->Cell(0, 13), std::to_string(ip_to_value("10.0.0.7")));
        EXPECT_EQ(l->Cell(0, 14), "100");
        EXPECT_EQ(l->ListIndex(), 0);
    }
    // The application's device list knows the device by its MAC in lower case with dashes.
    EXPECT_TRUE(App().devices().Listed("00-1a-2b-3c-4d-5e"));
    EXPECT_TRUE(w.NextBTN.Enabled());
}

TEST_F(SetupTest, NextOnTheDeviceListTakesTheChosenDevice) {
    win::main_setup& w = ms();
    // Starting at phase 0 lets the test see NEXT move to phase 1 or stay put.
    w.current_phase = 0;
    std::vector<std::string> row(15);
    row[2] = "10.0.0.7";
    row[3] = "00-1A-2B-3C-4D-5E";
    row[10] = "2.1.0";
    // The disk cell, 12, decides whether NEXT may go on.
    row[12] = "No";
    w.ListBox1.AddRow(row);
    w.ListBox1.ListIndex(0);
    w.Press_NEXT();
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"Please install HDD first"}));
    EXPECT_EQ(w.current_phase, 0);
    // A refused NEXT sets no target.
    EXPECT_EQ(current_target.str_IP(), "");
    // The disk cell holds a device's own text when its first byte is not 0
    // or 1; it is compared without regard to case.
    rb::Dialogs::clearShown();
    w.ListBox1.Cell(0, 12, "no");
    w.Press_NEXT();
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"Please install HDD first"}));
    EXPECT_EQ(w.current_phase, 0);

    rb::Dialogs::clearShown();
    w.ListBox1.Cell(0, 12, "Installed");
    w.Press_NEXT();
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_EQ(current_target.str_IP(), "10.0.0.7");
    EXPECT_EQ(current_target.byte_mac(), bytes({0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(current_target.list_row, 0);
    // Choosing a device gives the target a key whose every byte is 0 to 7.
    for (unsigned char c : current_target.byte_key()) EXPECT_LE(c, 7);
    EXPECT_EQ(w.current_phase, 1);
    EXPECT_NE(logText().find("selected NAS IP=10.0.0.7"), std::string::npos);
    EXPECT_NE(logText().find("selected NAS firmware=2.1.0"), std::string::npos);
    EXPECT_NE(logText().find("Press Next in Step0"), std::string::npos);
}

TEST_F(SetupTest, MoveToTheSamePhaseOnlyLogs) {
    win::main_setup& w = ms();
    // The window is already at phase 1 from opening, so the move only writes the log line.
    w.move_to_phase(1);
    EXPECT_NE(logText().find("move_to_phase at the same phase"), std::string::npos);
}

// firmware_image returns the application-folder path "firmware_" plus the name, but only for a
// plain name naming a regular file. Empty names, path parts, spaces, semicolons, a directory, a
// symlink (even to an existing file) and a missing file all give empty text.
TEST_F(SetupTest, FirmwareImageNameIsCheckedAndMustBeAFile) {
    std::ofstream(appFile("firmware_QRX9172")) << "image";
    std::filesystem::create_directory(appFile("firmware_DIR"));
    std::filesystem::create_symlink("/etc/passwd", appFile("firmware_LINK"));
    EXPECT_EQ(win::main_setup::firmware_image("QRX9172"), appFile("firmware_QRX9172"));
    for (const char* bad : {"", "../QRX9172", "QRX 9172", "a/b", "QRX9172;rm", "DIR", "LINK", "Missing-1.0_x"})
        EXPECT_EQ(win::main_setup::firmware_image(bad), "") << bad;
}

TEST_F(SetupTest, SystemSetupTakesTheDefaultPasswordFromTheSettingsAndLogsNone) {
    REQUIRE_SETUP_ISOLATION();
    // The password comes from the settings, not from the window.
    rb::SetSetting("device_login_password", "S3cretPw");
    win::main_setup& w = ms();
    auto dev = deviceSocket();
    // No device address and no interface: the address check ends at once.
    stest::ScopedEnv noInterfaces("PELLORA_INTERFACES", "none-here");
    w.move_to_phase(2);  // fills the password, presses NEXT: probe, login request
    EXPECT_EQ(w.Pass_Field.Text(), "S3cretPw");
    EXPECT_EQ(current_target.raid_change_to(), "-");
    EXPECT_EQ(waitfor, PKT_InfoResponse);
    ASSERT_TRUE(rbtest::waitFor([&] { return dev->PacketsAvailable() > 0; }));
    Parsed p;
    ASSERT_TRUE(parse_datagram(dev->Read()->Data, p));
    // Descrambled with the datagram's key, the payload holds exactly the ID and password
    // attributes.
    EXPECT_EQ(descramble(p.payload, p.key), attribute(3, 0, "kelto") + attribute(3, 1, "S3cretPw"));
    // fire() runs the timer's handler now instead of waiting out its period.
    w.Timer1.fire();
    EXPECT_NE(logText().find("auto do_login in phase 2"), std::string::npos);
    // The password appears in the login request but nowhere in the log.
    EXPECT_EQ(logText().find("S3cretPw"), std::string::npos);
}
