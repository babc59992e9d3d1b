/*
 * Gives each shell test a fresh application object, a lock folder inside the test's application
 * folder (passed through PELLORA_LOCK_DIR), a bare command line and the real clock. TearDown
 * undoes these after the base teardown. The helpers copy the pictures, read the log and add
 * devices with fixed network fields.
 */
#include "tests/app/shell_fixture.h"

#include "rbframework/menu.h"
#include "windows/setup/main_setup.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace apptest {

void ShellTest::SetUp() {
    AppTest::SetUp();
    setenv("PELLORA_LOCK_DIR", lockDir().c_str(), 1);
    rb::Date::SetNowForTesting(std::nullopt);
    setCommandLine({"pellora"});
    app = std::make_unique<App_QUORIN>();
}

void ShellTest::TearDown() {
    rb::MenuItem::setChooser(nullptr);
    // No back/exit question while the test's windows are closed.
    if (app) app->CurrentWindow = nullptr;
    AppTest::TearDown();
    app.reset();
    rb::Date::SetNowForTesting(std::nullopt);
    unsetenv("PELLORA_LOCK_DIR");
}

void ShellTest::setCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // argv points into the strings held by copy, so copy must stay alive for the SetCommandLine
    // call.
    for (auto& a : copy) argv.push_back(a.data());
    rb::SetCommandLine(static_cast<int>(argv.size()), argv.data());
}

void ShellTest::withPictures() {
    std::filesystem::copy(rbtest::sourceDir() / "resources", appDir / "resources",
                          std::filesystem::copy_options::recursive);
}

std::vector<std::string> ShellTest::logLines() const {
    std::ifstream in(appDir / "log.txt", std::ios::binary);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

std::string ipValue(const std::string& dotted) {
    uint32_t v = 0;
    std::istringstream in(dotted);
    std::string part;
    while (std::getline(in, part, '.')) v = (v << 8) | static_cast<uint32_t>(std::stoul(part));
    return std::to_string(static_cast<int32_t>(v));
}

void ShellTest::addDevice(const Nas& n) {
    Device d;
    d.HostName = n.host;
    d.IP = n.ip;
    d.MAC = n.mac;
    d.Gateway = "192.168.1.1";
    d.Netmask = "255.255.255.0";
    d.BroadcastAddress = "192.168.1.255";
    d.DNS = "8.8.8.8";
    d.LANPort = "LAN1";
    d.ModelName = n.model;
    d.FirmwareVersion = "1.0.7";
    d.Mode = "DHCP";
    d.HDInstalled = n.hd;
    d.IPValue = ipValue(n.ip);
    // As discovery adds it.
    app->devices().Add(d);
}

} // namespace apptest
