#pragma once
// The app shell tests start the whole program in-process. Before main() the
// test program moves into a network namespace of its own (when it may: as
// root) with one veth pair and private addresses, so the discovery broadcast
// the program sends at start-up reaches nothing outside this process. Tests
// that start the program are skipped when the namespace could not be made.
//
// The same program doubles as the "other copy" of the single-instance tests:
// started with PELLORA_TEST_HOLD_LOCKS=<names, comma-separated>, it takes
// those named mutexes, prints "held", and keeps them until its standard
// input closes.
#include <string>
#include <sys/types.h>

namespace apptest {

// True when the program runs in its own network namespace.
bool isolated();
// Why not, when it does not.
std::string isolationProblem();

// A second process that holds the named mutexes until it is stopped.
class LockHolder {
public:
    // names: comma-separated mutex names; lockDir: the lock folder.
    LockHolder(const std::string& names, const std::string& lockDir);
    ~LockHolder();
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool holding_ = false;
};

} // namespace apptest

#define REQUIRE_ISOLATION()                                                                     \
    do {                                                                                        \
        if (!apptest::isolated())                                                               \
            GTEST_SKIP() << "needs its own network namespace: " << apptest::isolationProblem(); \
    } while (0)
