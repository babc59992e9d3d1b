// RAID creation against the test device on 127.0.0.1: the request, the
// wait with its bar, the login after it, and every way the wait ends with
// failure. Also the restart wait's road for a computer that lost its
// network, and the reply waits' own deadlines.
#include "windows/devices/browse_window.h"
#include "rbframework/clock.h"
#include "windows/setup/fw_window.h"
#include "tests/setup/setup_fixture.h"

#include <QProgressBar>

#include <sstream>

using namespace PacketProcess;

namespace {

const char* kTimeout = "Operation timeout! Please try again or check your firewall  setting.";
const char* kMacDash = "02-00-00-55-00-02";

class RaidTest : public stest::SetupTest {
protected:
    win::main_setup& prepare(const std::string& script) {
        EXPECT_TRUE(startDevice("[device]\nmodel = QRX9172\nhost = NAS-R\nmac = 02-00-00-55-00-02\nraid = N\n"
                                "flash = 0\n" +
                                script + "\n"));
        win::main_setup& w = ms();
        auto& t = current_target;
        t.byte_mac(str_to_mac(kMacDash));
        t.byte_key(std::string("\1\2\3\4\5\6\7\0", 8));
        t.str_IP("127.0.0.1");
        t.str_ID("kelto");
        t.str_PW("kelto");
        t.RAID_type("N");
        w.Pass_Field.Text("kelto");
        w.UDPR.Connect();
        w.UDPS.Connect();
        return w;
    }
    // Every value a bar shows from now on, as it takes it: a busy machine
    // cannot hide a step between two looks. The wrap's 0 is left out: the
    // step that wraps sets it and its new value at once.
    static std::shared_ptr<std::vector<int>> valuesOf(rb::ProgressBar& bar) {
        auto seen = std::make_shared<std::vector<int>>();
        QObject::connect(bar.bar(), &QProgressBar::valueChanged, bar.bar(), [seen](int v) {
            if (v != 0) seen->push_back(v);
        });
        return seen;
    }
    std::vector<std::string> requests() const {
        std::istringstream in(deviceLog());
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("recv ", 0) == 0 && line.rfind("recv discovery", 0) != 0) out.push_back(line);
        return out;
    }
};

}  // namespace

TEST_F(RaidTest, RequestWaitBarAndLoginAfterIt) {
    REQUIRE_SETUP_ISOLATION();
    // The device reports the volume made after about three program seconds
    // (the clock runs at twice real speed). The login after it is answered
    // late enough to see the wait's controls before the last phase hides
    // them.
    rb::Clock::setSpeed(2);
    win::main_setup& w = prepare("conf_delay_ms = 1500\nlogin_delay_ms = 300");
    current_target.raid_create = 1;
    current_target.raid_change_to("1");
    w.ProgressBar1.Maximum(100);
    w.ProgressBar1.Value(0);
    const auto seen = valuesOf(w.ProgressBar1);
    w.Set_Raid_Thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return !seen->empty(); })) << "the wait's first step";
    EXPECT_FALSE(w.ReloadBTN.Enabled());
    EXPECT_TRUE(w.Set_PGW.Visible());
    EXPECT_EQ(w.SET_RAID_DONE, 1);
    ASSERT_TRUE(rbtest::waitFor([&] { return logText().find("auto do_login in set raid thread") != std::string::npos; }));
    EXPECT_EQ(w.SET_RAID_DONE, 0);
    EXPECT_FALSE(w.Set_PGW.Visible());
    EXPECT_TRUE(w.ProgressBar1.Visible());
    EXPECT_TRUE(w.StaticText4.Visible());
    EXPECT_EQ(w.StaticText4.Text(), "RAID Initializing");
    // The bar rose in steps of ten while the wait lasted: at least twice,
    // and never past the steps that its few seconds allow.
    ASSERT_GE(seen->size(), 2u);
    for (std::size_t i = 0; i < seen->size(); ++i) EXPECT_EQ((*seen)[i], 10 * static_cast<int>(i + 1));
    EXPECT_EQ(w.ProgressBar1.Value(), seen->back());
    EXPECT_LE(w.ProgressBar1.Value(), 100);
    EXPECT_EQ(waitfor, PKT_InfoResponse) << "the login request went out";
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }));
    EXPECT_EQ(current_target.RAID_type(), "1");
    EXPECT_EQ(current_target.raid_create, 0);
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{});
    const auto got = requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "recv conf NAS-R item=3 id=kelto raid=1 auth=1");
    EXPECT_EQ(got[1], "recv login NAS-R id=kelto accepted=1");
}

TEST_F(RaidTest, BarGoesOnFromWhereItStoodAndWrapsAfterTen) {
    REQUIRE_SETUP_ISOLATION();
    rb::Clock::setSpeed(20);
    win::main_setup& w = prepare("conf_delay_ms = 1000");  // about twenty program seconds
    current_target.raid_create = 1;
    current_target.raid_change_to("J");
    w.ProgressBar1.Maximum(100);
    w.ProgressBar1.Value(90);
    const auto seen = valuesOf(w.ProgressBar1);
    w.Set_Raid_Thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return !seen->empty() && w.SET_RAID_DONE == 0; }));
    ASSERT_GE(seen->size(), 3u);
    // From 90 the first step shows 100, the next one starts again at 10.
    EXPECT_EQ((*seen)[0], 100);
    EXPECT_EQ((*seen)[1], 10);
    EXPECT_EQ((*seen)[2], 20);
}

TEST_F(RaidTest, NothingToCreateGoesStraightToTheLogin) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = prepare("");
    current_target.raid_create = 0;
    w.SET_RAID_DONE = 1;  // left over from an earlier failure: no request will clear it
    w.Set_Raid_Thread.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return logText().find("auto do_login in set raid thread") != std::string::npos; }));
    ASSERT_TRUE(rbtest::waitFor([&] { return !requests().empty(); })) << "the device heard the login";
    rbtest::pump(200);  // anything sent after it would reach the device now
    const auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("recv login NAS-R", 0), 0u);
}

struct RaidFailure {
    const char* name;
    const char* script;
    std::vector<std::string> messages;
    bool logsNoAttribute;
};

class RaidFails : public RaidTest, public ::testing::WithParamInterface<RaidFailure> {};

TEST_P(RaidFails, EndsInTheDeviceListWithoutLoggingIn) {
    REQUIRE_SETUP_ISOLATION();
    const RaidFailure& c = GetParam();
    rb::Clock::setSpeed(200);  // the 300-second time-out in 1.5 s
    win::main_setup& w = prepare(c.script);
    // At this speed the deadlines of the replies the device sends (and of the
    // device list's rescan after the failure) are a few real milliseconds:
    // they are held, and only the unanswered request's runs out.
    stest::holdAnsweredTimeOuts(w, stest::withheldBy(c.script));
    current_target.raid_create = 1;
    current_target.raid_change_to("0");
    w.Set_Raid_Thread.Run();
    rbtest::pump(30);
    ASSERT_TRUE(rbtest::waitFor([&] { return w.Set_Raid_Thread.State() == rb::Thread::NotRunning; }));
    rbtest::pump(200);
    EXPECT_EQ(dialogs.messages(), c.messages);
    EXPECT_EQ(logText().find("auto do_login in set raid thread"), std::string::npos);
    EXPECT_EQ(logText().find("RAID reply without the RAID attribute") != std::string::npos, c.logsNoAttribute);
    EXPECT_TRUE(w.ReloadBTN.Enabled());
    EXPECT_EQ(w.current_phase, 0);
    EXPECT_EQ(App().CurrentWindow, &::Browse_Window());
    EXPECT_EQ(current_target.raid_create, 1);
    EXPECT_EQ(current_target.raid_change_to(), "0");
    const auto got = requests();
    ASSERT_EQ(got.size(), 1u) << "no login after the failure";
    EXPECT_EQ(got[0].rfind("recv conf NAS-R item=3", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Raid, RaidFails,
    ::testing::Values(
        RaidFailure{"Unanswered", "conf = silent", {kTimeout, "Set RAID Thread Fail!!"}, false},
        RaidFailure{"Refused", "conf = fail", {"Setup fail, please check your HDD and network.", "Set RAID Thread Fail!!"},
                    false},
        RaidFailure{"NotAuthenticated", "conf = authfail",
                    {"Authentication failed in conf resp.", "Set RAID Thread Fail!!"}, false},
        RaidFailure{"NoRaidReported", "conf_raid = 0", {"Set RAID Thread Fail!!"}, true}),
    [](const ::testing::TestParamInfo<RaidFailure>& i) { return std::string(i.param.name); });

TEST_F(RaidTest, ModeButtonMarksTheCreationOnlyWithoutRaid) {
    win::main_setup& w = ms();
    struct Case {
        const char* type;
        int before, after;
    } cases[] = {{"N", 0, 1}, {"n", 0, 1}, {"J", 0, 0}, {"1", 0, 0}, {"", 0, 0}};
    for (const auto& c : cases) {
        current_target.RAID_type(c.type);
        current_target.raid_create = static_cast<uint8_t>(c.before);
        w.raid_mode_btn_Action();
        EXPECT_EQ(current_target.raid_create, c.after) << c.type;
    }
}

// ---------------------------------------------------------- restart road

TEST_F(RaidTest, RestartWaitFollowsTheNetworkBack) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    w.UDPR.Connect();
    w.UDPS.Connect();
    current_target.link_alive = 1;
    current_target.str_IP("10.214.9.50");
    w.Wizard_IP = "10.9.9.9";
    bool done = false, result = false;
    rb::Thread th;
    {
        // The computer has lost its address, and its network.
        stest::ScopedEnv noIf("PELLORA_INTERFACES", "none-here");
        stest::ScopedEnv down("PELLORA_NETWORK_CONNECTED", "0");
        th.RunHandler = [&] {
            result = w.Final_restart();
            done = true;
        };
        th.Run();
        rbtest::pump(300);
        EXPECT_FALSE(done);
        EXPECT_FALSE(w.UDPR.IsConnected()) << "the sockets are closed while the network is gone";
    }
    ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
    EXPECT_TRUE(result);
    EXPECT_EQ(w.Wizard_IP, "10.214.9.1");
    EXPECT_TRUE(w.UDPR.IsConnected());
    EXPECT_FALSE(w.Timer1.Enabled());
    EXPECT_EQ(w.Timer1.Mode(), rb::Timer::ModeOff);
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{});
}

TEST_F(RaidTest, RestartWaitEndsWithTheTimeOutWhileTheNetworkIsGone) {
    REQUIRE_SETUP_ISOLATION();
    rb::Clock::setSpeed(200);
    win::main_setup& w = ms();
    current_target.link_alive = 1;
    stest::ScopedEnv noIf("PELLORA_INTERFACES", "none-here");
    stest::ScopedEnv down("PELLORA_NETWORK_CONNECTED", "0");
    bool done = false, result = true;
    rb::Thread th;
    th.RunHandler = [&] {
        result = w.Final_restart();
        done = true;
    };
    th.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
    EXPECT_FALSE(result);
    EXPECT_EQ(dialogs.messages(), std::vector<std::string>{kTimeout});
    EXPECT_NE(logText().find("time out on wait for PKT_RebootNotify"), std::string::npos);
}

TEST_F(RaidTest, RestartNoticeEndsTheWaitAndItsDeadline) {
    REQUIRE_SETUP_ISOLATION();
    win::main_setup& w = ms();
    current_target.link_alive = 1;
    bool done = false, result = false;
    rb::Thread th;
    th.RunHandler = [&] {
        result = w.Final_restart();
        done = true;
    };
    th.Run();
    rbtest::pump(100);
    EXPECT_TRUE(w.Timer1.Enabled());
    EXPECT_EQ(w.Timer1.Period(), 120000);
    EXPECT_EQ(waitfor, PKT_RebootNotify);
    w.REBOOT_DONE = 0;  // what the device's notice does
    // The wait sees the notice at its next one-second poll; the deadline goes
    // off then, before the ten-second pause that follows the notice.
    ASSERT_TRUE(rbtest::waitFor([&] { return !w.Timer1.Enabled(); }))
        << "the notice's wait is over; so is its deadline";
    EXPECT_FALSE(done);
    ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
    EXPECT_TRUE(result);
    EXPECT_EQ(::FW_Window().Restart_chk.TextColor(), 0x004F00u);
}
