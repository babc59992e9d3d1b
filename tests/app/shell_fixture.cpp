#include "tests/app/shell_fixture.h"

#include "app/browse_window.h"
#include "backup/quick/quickbackup2.h"
#include "rbframework/menu.h"
#include "setup/main_setup.h"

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

void ShellTest::addDevice(const Device& d) {
    rb::Listbox& setup = main_setup().ListBox1;
    rb::Listbox& browse = Browse_Window().ListBox1;
    rb::Listbox& nas = QuickBackup2().nasList;
    std::vector<std::string> cells = {"",      d.host, d.ip, d.mac,   "192.168.1.1", "255.255.255.0", "192.168.1.255",
                                      "8.8.8.8", "LAN1", d.model, "1.0.7", "DHCP", d.hd, ipValue(d.ip),
                                      std::to_string(100 + setup.ListCount())};
    cells[0] = std::to_string(setup.ListCount() + 1);
    setup.AddRow(cells);
    setup.ListIndex(0);
    cells[0] = std::to_string(browse.ListCount() + 1);
    browse.AddRow(cells);
    browse.Enabled(true);
    browse.ListIndex(0);
    browse.Sort();
    nas.AddRow(std::vector<std::string>{std::to_string(nas.ListCount() + 1), d.host, d.ip, d.mac, d.model});
}

} // namespace apptest
