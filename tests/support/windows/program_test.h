#pragma once
// A case in a program run of its own: a fresh application object (the
// program's, with every window in its navigation), gone at the case's end.
#include "app/app_quorin.h"
#include "tests/support/harness.h"

#include <memory>

namespace rbtest {

class ProgramTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        app = std::make_unique<App_QUORIN>();
    }
    void TearDown() override {
        // Closing the windows asks no back/exit question.
        if (app) app->CurrentWindow = nullptr;
        AppTest::TearDown();
        app.reset();
    }
    std::unique_ptr<App_QUORIN> app;
};

}  // namespace rbtest
