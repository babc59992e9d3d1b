#pragma once
// Shared fixture of the backup engine tests that go through the task window:
// the engine fixture (engine_base_fixture.h) with the task window.
#include "backup/home/wizard.h"
#include "backup/tasks/main_backup.h"
#include "engine_base_fixture.h"

namespace enginetest {

class EngineTest : public EngineBaseTest {
protected:
    void resetWindowState() override {
        win::Wizard::lan_f = nullptr;
        win::Wizard::lan_select = 0;
        win::main_backup::target_db.reset();
    }

    // The task window, opened on the database, with its scheduler timer
    // stopped unless a test wants the ticks (it opens held: see AppTest).
    win::main_backup& window(bool ticking = false) {
        win::main_backup& w = main_backup();
        w.check_timer.Enabled(ticking);
        return w;
    }

    // Runs every waiting queue row through the queue thread, as Run does.
    void runQueue() {
        auto& w = window();
        w.start_queue_thread();
        ASSERT_TRUE(rbtest::waitFor([&] { return w.Exec_thread.State() == rb::Thread::NotRunning; }, 20000));
    }
};

}  // namespace enginetest
