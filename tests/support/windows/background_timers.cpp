// The background timers of the windows, held or let run by the harness
// (rbtest::runBackgroundTimers): the task window's scheduler ticks.
#include "windows/tasks/main_backup.h"
#include "tests/support/harness.h"

namespace {

const bool installed = [] {
    rbtest::backgroundTimersHook = [](bool on) { win::main_backup::scheduler_starts_on_open = on; };
    return true;
}();

}  // namespace
