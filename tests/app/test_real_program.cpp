// The built program itself, started inside network namespaces that the
// script makes (it broadcasts at start-up).
#include "tests/support/harness.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

// Runs one of this folder's scripts; 77 from it skips the case.
void runScript(const std::string& name) {
    const std::string script = (rbtest::sourceDir() / "tests" / "app" / name).string();
    const int rc = std::system(("bash '" + script + "'").c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "network namespaces cannot be made here";
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

}  // namespace

TEST(RealProgram, ASecondCopyIsRefusedAndEndsWithCodeZero) { runScript("second_copy.sh"); }

TEST(RealProgram, EndsInOrderOnSigtermSigintAndSighup) { runScript("quit_signal.sh"); }
