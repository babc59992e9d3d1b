/*
 * Checks the written forms of a device's MAC address, IPv4 address and share name, and joins an
 * address and share into the share's "//ip/share" form.
 */
#include "engine/device_address.h"

#include <cctype>
#include <string>

namespace backup {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMac(const std::string& mac) {
    // Seventeen is six pairs plus five separators; positions 2, 5, 8, 11 and 14 (i % 3 == 2) must
    // be "-".
    if (mac.size() != 17) return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i % 3 == 2) {
            if (mac[i] != '-') return false;
        } else if (!isHex(mac[i])) {
            return false;
        }
    }
    return true;
}

bool ValidIPv4(const std::string& ip) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < ip.size() && isDigit(ip[i]) && i - start < 4) ++i;
        const std::size_t len = i - start;
        if (len == 0 || len > 3) return false;
        // "0" passes but "01" fails.
        if (len > 1 && ip[start] == '0') return false;
        if (std::stoi(ip.substr(start, len)) > 255) return false;
        ++parts;
        if (i == ip.size()) break;
        // A trailing "." makes the next part empty, so "1.2.3." fails.
        if (ip[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool ValidShareName(const std::string& name) {
    if (name.empty() || name[0] == '.' || name.size() > 80) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

std::string ShareAddress(const std::string& ip, const std::string& share) { return "//" + ip + "/" + share; }

}  // namespace backup
