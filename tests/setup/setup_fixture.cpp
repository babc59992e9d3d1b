#include "tests/setup/setup_fixture.h"

#include "windows/tray/tray.h"
#include "rbframework/clock.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stest {

// Each value is cast to char one by one, so {0x41, 0x42} gives "AB".
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s.push_back(static_cast<char>(x));
    return s;
}

// Timer1_Action runs only when PacketProcess::waitfor is in runOut; any other tick does nothing,
// and the wait lasts until a reply ends it. The lambda holds w by reference, so the window must
// outlive the timer.
void holdAnsweredTimeOuts(win::main_setup& w, std::set<uint16_t> runOut) {
    w.Timer1.Action = [&w, runOut = std::move(runOut)] {
        if (runOut.count(PacketProcess::waitfor)) w.Timer1_Action();
    };
}

// Each check is a plain substring search anywhere in the script; an empty script withholds
// nothing.
std::set<uint16_t> withheldBy(const std::string& script) {
    std::set<uint16_t> withheld;
    if (script.find("discovery = silent") != std::string::npos)
        withheld.insert(PacketProcess::PKT_DiscoverResponse);
    if (script.find("login = silent") != std::string::npos) withheld.insert(PacketProcess::PKT_InfoResponse);
    if (script.find("upgrade = silent") != std::string::npos) withheld.insert(PacketProcess::PKT_UpgradeResponse);
    if (script.find("conf = silent") != std::string::npos) withheld.insert(PacketProcess::PKT_ConfResponse);
    // A device that never restarts, or that announces another MAC, leaves the wizard waiting for
    // the restart notice.
    if (script.find("restart = 0") != std::string::npos || script.find("restart_mac") != std::string::npos)
        withheld.insert(PacketProcess::PKT_RebootNotify);
    return withheld;
}

void chooseLoopbackDevice(win::main_setup& w, const char* macDash) {
    auto& t = PacketProcess::current_target;
    // Of the 15 cells only IP (2), MAC (3), model (9) and firmware (10) are filled.
    std::vector<std::string> cells(15);
    cells[2] = "127.0.0.1";
    cells[3] = macDash;
    cells[9] = "qrx9172";  // upper-cased for the image's name
    cells[10] = "1.00.01";
    w.ListBox1.AddRow(cells);
    w.ListBox1.ListIndex(0);
    t.list_row = 0;
    // The shared target record is set to match the chosen row, because the wizard reads the target
    // rather than the list.
    t.byte_mac(PacketProcess::str_to_mac(macDash));
    t.byte_key(std::string("\1\2\3\4\5\6\7\0", 8));
    t.str_IP("127.0.0.1");
    t.str_ID("kelto");
    t.str_PW("kelto");
    t.flash_mode = 1;
    PacketProcess::current_ID = "kelto";
    PacketProcess::current_PW = "kelto";
    // Detection marked finished on interface 0 lets the wizard skip the probe for the interface
    // toward the device.
    w.DectectEth1.Finished = true;
    w.DectectEth1.interface_N = 0;
}

void runNetnsScript(const std::string& name) {
    // The script reruns this program with this variable set, so the inner run must not start the
    // script again.
    if (std::getenv("PELLORA_NETNS_INNER")) GTEST_SKIP() << "this is the inner run";
    const std::string script = (rbtest::sourceDir() / "tests" / "setup" / name).string();
    const std::string device = (rbtest::binaryDir() / "bin" / "pellora-testdevice").string();
    char self[4096] = {};
    // readlink does not end the path with a NUL, so n bounds the copy below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string cmd =
        "bash '" + script + "' '" + std::string(self, static_cast<std::size_t>(n)) + "' '" + device + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
    const int status = pclose(p);
    // A script ended by a signal gives -1 and fails.
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc == 77) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
}

void SetupTest::SetUp() {
    rbtest::AppTest::SetUp();
    rb::Clock::setSpeed(10);
    app = std::make_unique<App_QUORIN>();
    app->OEM = "Quorin";
    app->trayicon = std::make_unique<myTrayIcon>();
    PacketProcess::current_target.clear();
    PacketProcess::waitfor = 0;
    PacketProcess::upg_phase = 0;
}

void SetupTest::stopDevice() {
    if (devicePid_ <= 0) return;
    ::kill(devicePid_, SIGTERM);
    // It stops within one turn of its loop; one that does not is killed.
    for (int i = 0; i < 300; ++i) {
        // 300 polls of 10 ms allow about 3 real seconds before SIGKILL.
        if (::waitpid(devicePid_, nullptr, WNOHANG) == devicePid_) {
            devicePid_ = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(devicePid_, SIGKILL);
    ::waitpid(devicePid_, nullptr, 0);
    devicePid_ = -1;
}

void SetupTest::TearDown() {
    stopDevice();
    sender_.reset();
    // This is cleared before the windows close so that closing asks nothing.
    App().CurrentWindow = nullptr;  // closing windows asks no back/exit question
    rbtest::closeAllWindows();
    PacketProcess::SetHost(nullptr);
    rb::Clock::setSpeed(1);
    rbtest::AppTest::TearDown();
    app.reset();
}

win::main_setup& SetupTest::ms() {
    win::main_setup& w = ::main_setup();
    // Replies from the test device on 127.0.0.1 are addressed to 127.0.0.1.
    w.Wizard_IP = "127.0.0.1";
    return w;
}

std::unique_ptr<rb::UDPSocket> SetupTest::deviceSocket() {
    auto s = std::make_unique<rb::UDPSocket>();
    s->Port(PacketProcess::DevicePort());
    s->Connect();
    return s;
}

void SetupTest::sendReply(const std::string& data) {
    if (!sender_) {
        sender_ = std::make_unique<rb::UDPSocket>();
        // Port 0 lets the system pick the sending port; the socket is then kept until TearDown.
        sender_->Port(0);
        sender_->Connect();
    }
    rb::Datagram d;
    d.Address = "127.0.0.1";
    d.Port = PacketProcess::ReplyPort();
    d.Data = data;
    sender_->Write(d);
}

std::string SetupTest::logText() const {
    std::ifstream in(appFile("log.txt"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool SetupTest::startDevice(const std::string& script) {
    const std::string exe = (rbtest::binaryDir() / "bin" / "pellora-testdevice").string();
    if (!std::filesystem::exists(exe)) {
        ADD_FAILURE() << "the test device is not built: " << exe;
        return false;
    }
    const std::string scriptPath = appFile("device.ini");
    std::ofstream(scriptPath) << script;
    deviceLogPath_ = appFile("device.log");
    const std::string ready = appFile("device.ready");
    // The old device is stopped first so that it frees the device and reply ports.
    stopDevice();
    // The new device is ready only when it says so itself.
    std::filesystem::remove(ready);
    std::vector<std::string> args = {exe,
                                     "--loopback",
                                     "--script",
                                     scriptPath,
                                     "--log",
                                     deviceLogPath_,
                                     "--ready",
                                     ready,
                                     "--port",
                                     std::to_string(PacketProcess::DevicePort()),
                                     "--reply-port",
                                     std::to_string(PacketProcess::ReplyPort())};
    std::vector<char*> argv;
    // The argv pointers point into args, which must outlive posix_spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "the test device did not start: " << exe;
        return false;
    }
    devicePid_ = pid;
    // When the wait runs out, devicePid_ stays set, so TearDown's stopDevice still ends the
    // process.
    if (!rbtest::waitFor([&] { return std::filesystem::exists(ready); })) return false;
    // The clock runs fast, so a reply the device sends could come after its
    // deadline on a busy machine and be dropped as late: the deadlines of
    // the replies it sends are held, and the reply ends the wait. Those of
    // the replies it withholds run their course. A test about a reply that
    // comes too late runs that deadline out itself (holdAnsweredTimeOuts,
    // Timer1.fire).
    holdAnsweredTimeOuts(ms(), withheldBy(script));
    return true;
}

std::string SetupTest::deviceLog() const {
    std::ifstream in(deviceLogPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace stest
