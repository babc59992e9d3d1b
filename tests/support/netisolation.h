#pragma once
// Moves the test program into a network namespace of its own (as root): loopback
// and one private address on a veth link that leads nowhere, so sockets the
// program opens meet nothing outside this process. Requests go to 127.0.0.1
// in any case. A run started inside a namespace script's computer namespace
// (PELLORA_NETNS_INNER) stays where it is. Call it before main(), from a
// static initializer, while the process has one thread.
#include <string>

namespace rbtest {

struct NetIsolation {
    bool isolated = false;
    std::string problem;  // why not, when not isolated
};

// `link` names the veth pair's first end; `address` is its address/prefix.
NetIsolation isolateNetwork(const std::string& link, const std::string& address);

} // namespace rbtest
