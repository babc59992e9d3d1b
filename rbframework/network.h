#pragma once
// The computer's network interfaces and the broadcast address the program
// sends its requests to.
//
// The interfaces are the IPv4-capable ones that are up, loopback excluded,
// in the system's order (counted from 0). An interface that is up but holds
// no IPv4 address is listed with IPAddress and SubnetMask "0.0.0.0", so a
// caller that skips address-less interfaces sees them. Tests may restrict
// the list with PELLORA_INTERFACES (names separated by commas).
#include <string>

class QHostAddress;

namespace rb {

struct NetworkInterface {
    std::string IPAddress;   // dotted IPv4, "0.0.0.0" when the interface has none
    std::string SubnetMask;  // dotted, "0.0.0.0" when the interface has no address
    std::string MACAddress;  // "AA:BB:CC:DD:EE:FF", empty when the interface has none
    std::string Name;        // the system's name of the interface ("eth0")
};

int NetworkInterfaceCount();
// The interface of index i (from 0); an empty record (address "0.0.0.0")
// when i is out of range.
NetworkInterface GetNetworkInterface(int i);

// True when a listed interface (up, not loopback) is also running, whether
// or not it has an address yet. PELLORA_NETWORK_CONNECTED=0/1 overrides the
// answer (tests).
bool NetworkIsConnected();

// Where broadcast requests go: PELLORA_BROADCAST_ADDR, default
// "255.255.255.255". Tests outside a network namespace set 127.0.0.1.
std::string BroadcastAddress();

// Dotted IPv4 text of a Qt address (IPv4-mapped IPv6 addresses unwrapped);
// "0.0.0.0" for a null or non-IPv4 address.
std::string ipv4Text(const QHostAddress& a);

} // namespace rb
