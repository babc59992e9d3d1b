#pragma once
// The engine fixture with the program's task window, in a program run of
// its own: a fresh application object for each case, which holds the
// program's engine, its reports and the task store. For the tests of the
// windows.
#include "app/app_quorin.h"
#include "windows/home/wizard.h"
#include "windows/tasks/main_backup.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {

// The deletions the task store runs on its worker (Delete, Clear Log) have
// ended, and the windows have heard of it.
inline bool deletionsEnded() { return rbtest::waitFor([] { return !App().tasks().Deleting(); }); }

class WindowTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        app = std::make_unique<App_QUORIN>();
    }
    void TearDown() override {
        if (app) app->CurrentWindow = nullptr;
        EngineTest::TearDown();
        app.reset();
    }
    std::unique_ptr<App_QUORIN> app;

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
