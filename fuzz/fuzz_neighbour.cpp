// The address check's readers of outside text: the neighbour table's rows
// for an address, MAC and dotted-address texts, and the candidates of an
// interface's address and mask. The input's first line is the address, the
// rest the table.
#include "windows/setup/main_setup.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    const std::string address = in.substr(0, nl);
    const std::string table = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    std::string mac;
    win::main_setup::neighbour_rows(table, address, &mac);
    if (!mac.empty() && mac.size() != 6) __builtin_trap();
    std::string b;
    if (win::main_setup::parse_mac(address, b) && b.size() != 6) __builtin_trap();
    win::main_setup::mac_colon_form(address);
    const auto sp = address.find(' ');
    if (sp != std::string::npos) {
        const std::string local = address.substr(0, sp), mask = address.substr(sp + 1);
        const auto list = win::main_setup::dhcp_candidates(local, mask);
        if (list.size() > 254) __builtin_trap();
        for (const auto& c : list)
            if (!win::main_setup::valid_ipv4(c) || c == local) __builtin_trap();
    }
    return 0;
}
