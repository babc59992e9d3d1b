#pragma once
// The engine fixture with the program's task window: the window holds the
// program's engine and is its host. For the tests of the windows.
#include "backup/home/wizard.h"
#include "backup/tasks/main_backup.h"
#include "tests/backup_engine/engine_fixture.h"

namespace enginetest {

class WindowTest : public EngineTest {
protected:
    // The task window, opened on the database, with its scheduler timer
    // stopped unless a test wants the ticks (it opens held: see AppTest).
    win::main_backup& window(bool ticking = false) {
        win::main_backup& w = main_backup();
        w.check_timer.Enabled(ticking);
        return w;
    }
    // Runs every waiting queue row through the window's queue thread, as
    // Run does.
    void runQueue() {
        auto& w = window();
        w.start_queue_thread();
        ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 20000));
    }
};

}  // namespace enginetest
