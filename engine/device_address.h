#pragma once
// How a device's address and its share are written, as the device answers
// discovery and as the share's mount names it: what the quick backup checks
// before it mounts, and what the copy engine checks before it takes a mount
// for the device's share.
#include <string>

namespace backup {

// Six two-digit hexadecimal pairs joined by "-" ("02-00-00-0A-1B-2C").
bool ValidMac(const std::string& mac);
// A dotted IPv4 address: four decimal parts 0-255, no leading zeros.
bool ValidIPv4(const std::string& ip);
// A share name: letters, digits, "_", "-" and "." (not starting with ".").
bool ValidShareName(const std::string& name);

// "//" + ip + "/" + share.
std::string ShareAddress(const std::string& ip, const std::string& share);

}  // namespace backup
