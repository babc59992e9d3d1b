// Before main() the setup tests move into a network namespace of their own,
// so the wizard's sockets (ports 11000 and 11001) meet nothing outside this
// process.
#include "tests/setup/setup_fixture.h"
#include "tests/support/netisolation.h"

namespace stest {

namespace {
rbtest::NetIsolation g_net;
struct Early {
    Early() { g_net = rbtest::isolateNetwork("st0", "10.214.9.1/24"); }
} early;
}  // namespace

bool isolated() { return g_net.isolated; }
std::string isolationProblem() { return g_net.problem; }

}  // namespace stest
