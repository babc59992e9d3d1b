#pragma once
// A device as a discovery reply describes it, field by field.
#include <string>

namespace PacketProcess {

struct DiscoveredDevice {
    std::string HostName;
    std::string IP;   // dotted IPv4 address
    std::string MAC;  // "00-14-FD-10-2A-3B"
    std::string Gateway;
    std::string Netmask;
    std::string BroadcastAddress;
    std::string DNS;      // servers joined by ","
    std::string LANPort;  // "LAN1", "LAN2"
    std::string ModelName;
    std::string FirmwareVersion;
    std::string Mode;         // "DHCP" or "FixedIP"
    std::string HDInstalled;  // "Installed" or "No"
    // The address as a signed 32-bit decimal: the lists' numeric order.
    std::string IPValue;
};

}  // namespace PacketProcess
