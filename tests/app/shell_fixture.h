#pragma once
// A fixture for the application shell: its own application folder, lock
// folder and command line, a fresh application object, and helpers that
// start the program in-process and fill the device lists as the discovery
// does.
#include "app/app_quorin.h"
#include "model/pictures.h"
#include "windows/home/wizard.h"
#include "rbframework/application.h"
#include "rbframework/controls.h"
#include "rbframework/date.h"
#include "tests/app/isolation.h"
#include "tests/support/harness.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

// A device as a test lists it.
struct Nas {
    std::string host, ip, mac, model, hd = "Installed";
};

class ShellTest : public rbtest::AppTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The application's start-up, as Run does before the event loop.
    void startUp() { app->Event_Open(); }
    void setCommandLine(const std::vector<std::string>& args);
    // Copies the project's pictures into the application folder.
    void withPictures();
    std::vector<std::string> logLines() const;
    std::string lockDir() const { return (appDir / "locks").string(); }

    // Adds a device to the application's device list as the discovery does.
    void addDevice(const Nas& d);

    std::unique_ptr<App_QUORIN> app;
};

// The IP sort key the discovery writes: the address as a signed 32-bit number.
std::string ipValue(const std::string& dotted);

} // namespace apptest
