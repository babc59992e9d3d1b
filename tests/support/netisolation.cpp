/*
 * Moves the process into a new network namespace holding one veth pair with the given address, so
 * network tests cannot reach the host's network. On any refusal it returns with isolated false and
 * problem saying why. Steps run in order and stop at the first failure.
 */
#include "tests/support/netisolation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rbtest {

namespace {

int run(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    // Output is discarded; -1 stands for a command that did not exit normally, such as one killed
    // by a signal.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace

NetIsolation isolateNetwork(const std::string& link, const std::string& address) {
    NetIsolation r;
    // Already inside a namespace set up by a script, so no second one is made.
    if (std::getenv("PELLORA_NETNS_INNER")) {
        r.problem = "runs inside a namespace script";
        return r;
    }
    // Nothing a test sends may leave the machine, whatever else is set.
    setenv("PELLORA_BROADCAST_ADDR", "127.0.0.1", 1);
    // unshare of the network namespace and the ip commands both need root.
    if (geteuid() != 0) {
        r.problem = "not running as root";
        return r;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        r.problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return r;
    }
    // For link "veth0" the peer is "veth0p".
    const std::string peer = link + "p";
    // Loopback comes up first; only the link end gets the address, and both ends must be up.
    if (run("ip link set lo up") != 0 || run("ip link add " + link + " type veth peer name " + peer) != 0 ||
        run("ip addr add " + address + " dev " + link) != 0 || run("ip link set " + peer + " up") != 0 ||
        run("ip link set " + link + " up") != 0) {
        r.problem = "could not set up the veth pair in the new namespace (ip)";
        return r;
    }
    r.isolated = true;
    return r;
}

} // namespace rbtest
