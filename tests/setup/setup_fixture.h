#pragma once
// The setup wizard window under test: its own application folder, a tray
// item (so scans send), the brand, the clock sped up, and helpers to speak
// to its sockets over 127.0.0.1 and to run the test device.
#include "app/app_quorin.h"
#include "windows/tray/tray.h"
#include "protocol/packetprocess.h"
#include "rbframework/udpsocket.h"
#include "windows/setup/main_setup.h"
#include "tests/support/harness.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>

namespace stest {

// Sets an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) had_ = true, old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    const char* name_;
    bool had_ = false;
    std::string old_;
};

bool isolated();
std::string isolationProblem();

class SetupTest : public rbtest::AppTest {
protected:
    void SetUp() override;
    void TearDown() override;

    win::main_setup& ms();
    // A socket on 127.0.0.1's device port that catches the requests.
    std::unique_ptr<rb::UDPSocket> deviceSocket();
    // Sends bytes to the wizard's reply port.
    void sendReply(const std::string& data);
    // The application log.
    std::string logText() const;

    // Starts the test device (loopback mode) with a script, in place of one
    // already running; false when it did not come up. From then on the
    // wizard's reply time-out runs its course only while it waits for a
    // reply the script withholds (holdAnsweredTimeOuts).
    bool startDevice(const std::string& script);
    void stopDevice();
    std::string deviceLog() const;
    // The test device's process. Started with posix_spawn, not QProcess:
    // QProcess starts its child by a clone that shares the test's memory,
    // which ThreadSanitizer takes for a fork of the test itself (it then
    // stops checking the test's main thread and ends it at its next thread).
    pid_t devicePid_ = -1;
    std::string deviceLogPath_;
    std::unique_ptr<rb::UDPSocket> sender_;
    // The program run of the case: a fresh application object.
    std::unique_ptr<App_QUORIN> app;
};

// A string of the given byte values.
std::string bytes(std::initializer_list<int> v);

// Makes a flash-mode QRX9172 at 127.0.0.1 with MAC macDash (firmware
// 1.00.01) the wizard's chosen row and the target, logged in as "kelto" with
// a fixed key, and the wizard's interface toward it found.
void chooseLoopbackDevice(win::main_setup& w, const char* macDash);

// For a test that runs the wizard on a fast clock against the test device:
// the reply time-out runs its course only while the wizard waits for one
// of the replies in runOut (those the device withholds, or the wait the
// test is about). Any other is held and the device's reply ends the wait,
// so a device that answers late on a busy machine is never taken for one
// that does not answer.
void holdAnsweredTimeOuts(win::main_setup& w, std::set<uint16_t> runOut);
// The replies a test device script withholds: discovery = silent, the
// discovery replies; login = silent, the login replies; upgrade = silent,
// the upgrade replies; conf = silent, the conf replies; restart = 0 or
// restart_mac, the restart notice.
std::set<uint16_t> withheldBy(const std::string& script);

// The outer case of a namespace test: runs tests/setup/SCRIPT with this
// test program and the test device, which makes the namespaces and runs the
// inner cases in the computer namespace. Skips in the inner run and when the
// script cannot make namespaces (exit 77); fails, with the script's output,
// on any other exit code but 0.
void runNetnsScript(const std::string& script);

}  // namespace stest

#define REQUIRE_SETUP_ISOLATION()                                                                 \
    do {                                                                                          \
        if (!stest::isolated())                                                                   \
            GTEST_SKIP() << "needs its own network namespace: " << stest::isolationProblem();     \
    } while (0)
