/*
 * Runs before main through the static Early object. A copy of the test binary started with
 * PELLORA_TEST_HOLD_LOCKS becomes a lock holder and never reaches main. Otherwise the binary moves
 * into its own network namespace and keeps the outcome in g_net. LockHolder starts that
 * lock-holding copy over two pipes and stops it by closing its input.
 */
#include "tests/app/isolation.h"

#include "rbframework/mutex.h"
#include "tests/support/netisolation.h"

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace apptest {

namespace {

// Declared before early, so it is constructed before Early assigns to it.
rbtest::NetIsolation g_net;

std::vector<std::string> splitNames(const std::string& s) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            if (!cur.empty()) v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) v.push_back(cur);
    return v;
}

// The lock-holding mode of the test program.
void holdLocksAndWait(const char* names) {
    std::vector<std::unique_ptr<rb::Mutex>> held;
    for (const std::string& n : splitNames(names)) {
        auto m = std::make_unique<rb::Mutex>(n);
        if (!m->TryEnter()) {
            (void)!write(1, "busy\n", 5);
            _exit(3);
        }
        held.push_back(std::move(m));
    }
    (void)!write(1, "held\n", 5);
    char c;
    // Blocks until the parent closes its end of the pipe, which the LockHolder destructor does.
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
}

struct Early {
    Early() {
        if (const char* names = std::getenv("PELLORA_TEST_HOLD_LOCKS")) holdLocksAndWait(names);
        g_net = rbtest::isolateNetwork("pt0", "10.213.7.1/24");
    }
} early;

} // namespace

bool isolated() { return g_net.isolated; }
std::string isolationProblem() { return g_net.problem; }

LockHolder::LockHolder(const std::string& names, const std::string& lockDir) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child
    // descriptors 0 and 1 without that flag.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        // Inherited values of both variables are dropped, so the child sees only the ones set
        // here.
        if (s.rfind("PELLORA_TEST_HOLD_LOCKS=", 0) == 0 || s.rfind("PELLORA_LOCK_DIR=", 0) == 0) continue;
        env.push_back(s);
    }
    env.push_back("PELLORA_TEST_HOLD_LOCKS=" + names);
    env.push_back("PELLORA_LOCK_DIR=" + lockDir);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};

    int rc = posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        close(out[0]);
        return;
    }
    toChild_ = in[1];
    char buf[8] = {};
    ssize_t n = read(out[0], buf, 5);
    close(out[0]);
    // Expects a single five-byte reply; busy, EOF or anything else leaves holding_ false.
    holding_ = n == 5 && std::string(buf, 5) == "held\n";
}

LockHolder::~LockHolder() {
    // Closing first lets the child's read return EOF so it exits; waiting before closing would
    // block forever.
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

} // namespace apptest
