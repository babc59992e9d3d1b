// The built program itself, started inside network namespaces that the
// script makes (it broadcasts at start-up).
#include "tests/support/harness.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>

TEST(RealProgram, ASecondCopyIsRefusedAndEndsWithCodeZero) {
    const std::string script = (rbtest::sourceDir() / "tests" / "app" / "second_copy.sh").string();
    const int rc = std::system(("bash '" + script + "'").c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "network namespaces cannot be made here";
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

TEST(RealProgram, EndsInOrderOnSigtermSigintAndSighup) {
    const std::string script = (rbtest::sourceDir() / "tests" / "app" / "quit_signal.sh").string();
    const int rc = std::system(("bash '" + script + "'").c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "network namespaces cannot be made here";
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}
