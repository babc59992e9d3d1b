// Before main() the setup tests move into a network namespace of their own
// (as root), with loopback and one private address on a link that leads
// nowhere, so the wizard's sockets (ports 11000 and 11001) meet nothing
// outside this process. Requests go to 127.0.0.1 in any case. A run that a
// namespace script started inside its own computer namespace
// (PELLORA_NETNS_INNER) stays where it is.
#include "tests/setup/setup_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stest {

namespace {

bool g_isolated = false;
std::string g_problem;

int run(const char* cmd) {
    int rc = std::system(cmd);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void isolate() {
    if (std::getenv("PELLORA_NETNS_INNER")) {
        g_problem = "runs inside a namespace script";
        return;
    }
    setenv("PELLORA_BROADCAST_ADDR", "127.0.0.1", 1);
    if (geteuid() != 0) {
        g_problem = "not running as root";
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        g_problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    if (run("ip link set lo up >/dev/null 2>&1") != 0 ||
        run("ip link add st0 type veth peer name st1 >/dev/null 2>&1") != 0 ||
        run("ip addr add 10.214.9.1/24 dev st0 >/dev/null 2>&1") != 0 ||
        run("ip link set st1 up >/dev/null 2>&1") != 0 || run("ip link set st0 up >/dev/null 2>&1") != 0) {
        g_problem = "could not set up the veth pair in the new namespace (ip)";
        return;
    }
    g_isolated = true;
}

struct Early {
    Early() { isolate(); }
} early;

}  // namespace

bool isolated() { return g_isolated; }
std::string isolationProblem() { return g_problem; }

}  // namespace stest
