// The setup wizard's reachability check: the device counts as reachable when
// its MAC shows in the computer's neighbour table for its address after a
// ping; when it does not, the device is asked to take a free address in the
// subnet of one of the computer's interfaces. Whenever the device is found,
// the interface probe of its FTP port starts.
#include "model/api.h"
#include "protocol/packetprocess.h"
#include "rbframework/boundedtext.h"
#include "rbframework/dialogs.h"
#include "rbframework/network.h"
#include "rbframework/shell.h"
#include "windows/setup/main_setup.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace win {

namespace {

void log(const std::string& line) { App().logToFile(line); }

// The kernel's neighbour table (IPv4). PELLORA_NEIGHBOUR_TABLE names another
// file (tests of the missing-table message).
std::string neighbourTablePath() {
    const char* p = std::getenv("PELLORA_NEIGHBOUR_TABLE");
    return p && *p ? p : "/proc/net/arp";
}

bool readNeighbourTable(std::string& text) {
    // The kernel keeps a few thousand rows of about 80 bytes at most.
    rb::BoundedText table = rb::ReadBoundedText(neighbourTablePath(), {4u << 20, 4u << 10});
    if (!table.ok()) {
        text = "cannot read " + neighbourTablePath();
        if (!table.error) text += " (" + table.refusal + ")";  // there, but not a table to read
        return false;
    }
    text = std::move(table.bytes);
    return true;
}

uint32_t addressValue(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

std::string addressText(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

bool validMask(const std::string& text) {
    if (!main_setup::valid_ipv4(text)) return false;
    const uint32_t m = addressValue(text);
    return (~m & (~m + 1)) == 0;  // ones, then zeros
}

// One ping of an address with the given count and wait, then its rows of the
// neighbour table. True when any host answered for it (the ping was
// answered, or a complete row shows); its MAC in *mac when a row shows.
bool pingAndLook(rb::Shell& sh, const std::string& address, std::string& output, std::string* mac) {
    sh.Execute("ping", {"-c", "2", "-W", "5", address});
    const bool answered = sh.ErrorCode() == 0;
    std::string table;
    readNeighbourTable(table);
    std::string found;
    output = main_setup::neighbour_rows(table, address, &found);
    if (mac) *mac = found;
    return answered || !found.empty();
}

}  // namespace

// --------------------------------------------------------------- helpers

// One reading of an address for the whole window: an octet with a leading
// zero is refused, since ping would read it as octal and reach another host.
bool main_setup::valid_ipv4(const std::string& text) { return is_dotted_ipv4(text); }

bool main_setup::parse_mac(const std::string& text, std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    for (int n = 0; n < 6; ++n) {
        int v = 0, digits = 0;
        while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) && digits < 3) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 2) return false;
        out.push_back(static_cast<char>(v));
        if (n < 5) {
            if (i >= text.size() || (text[i] != '-' && text[i] != ':')) return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    bytes = out;
    return true;
}

std::string main_setup::mac_colon_form(const std::string& dash) {
    if (dash.empty()) return {};
    std::vector<std::string> octets(1);
    for (char c : dash) {
        if (c == '-')
            octets.emplace_back();
        else
            octets.back() += c;
    }
    std::string out;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) out += ':';
        out += octets[i] == "00" ? std::string("0") : octets[i];
    }
    return out;
}

std::vector<std::string> main_setup::dhcp_candidates(const std::string& local, const std::string& mask) {
    std::vector<std::string> out;
    if (!valid_ipv4(local) || !validMask(mask)) return out;
    const uint32_t own = addressValue(local), m = addressValue(mask);
    if (own == 0 || m == 0) return out;  // no address, or no subnet
    const uint32_t network = own & m, broadcast = network | ~m;
    const uint32_t base = own & 0xFFFFFF00u;  // the first three fields
    for (uint32_t host = 254; host >= 1; --host) {
        const uint32_t c = base | host;
        if ((c & m) != network || c == network || c == broadcast || c == own) continue;
        out.push_back(addressText(c));
    }
    return out;
}

std::string main_setup::neighbour_rows(const std::string& table, const std::string& address, std::string* mac) {
    // Rows: IP address, HW type, Flags, HW address, Mask, Device.
    std::istringstream in(table);
    std::string line, out;
    bool header = true;
    if (mac) mac->clear();
    while (std::getline(in, line)) {
        if (header) {
            out += line + "\n";
            header = false;
            continue;
        }
        std::istringstream f(line);
        std::string ip, type, flags, hw;
        if (!(f >> ip >> type >> flags >> hw) || ip != address) continue;
        out += line + "\n";
        // A complete row (flag 0x2) with a real MAC.
        const long fl = std::strtol(flags.c_str(), nullptr, 16);
        std::string b;
        if ((fl & 0x2) && parse_mac(hw, b) && b != std::string(6, '\0') && mac && mac->empty()) *mac = b;
    }
    return out;
}

std::string main_setup::interface_toward(const std::string& address) {
    if (!valid_ipv4(address)) return {};
    const uint32_t a = addressValue(address);
    for (int i = 0; i < rb::NetworkInterfaceCount(); ++i) {
        const rb::NetworkInterface n = rb::GetNetworkInterface(i);
        if (n.IPAddress == "0.0.0.0" || !valid_ipv4(n.IPAddress) || !validMask(n.SubnetMask)) continue;
        const uint32_t own = addressValue(n.IPAddress), m = addressValue(n.SubnetMask);
        if (m != 0 && (own & m) == (a & m)) return n.IPAddress;
    }
    return {};
}

void main_setup::probeFailed() {
    // The login reply waits for the probe; without one it must not wait.
    DectectEth1.interface_N = -1;
    DectectEth1.Finished = true;
}

// -------------------------------------------------------------- the check

void main_setup::AssignDHCP() {
    auto& t = PacketProcess::current_target;
    // Every command and pause below lets the event loop go on; when the
    // wizard has left the phase meanwhile, the check ends where it is.
    const uint64_t armed = phase_serial;
    auto left = [&] { return phase_left(armed, "address check"); };
    rb::Shell sh;
    sh.Mode = 0;

    sh.Execute("ping", {"-c", "2", "-W", "5", "127.0.0.1"});
    if (sh.ErrorCode() != 0) {
        log("ping  result =" + sh.Result());
        rb::MsgBox("ping command not supported!");
        probeFailed();
        return;
    }
    std::string table;
    if (!readNeighbourTable(table)) {
        log("arp  result =" + table);
        rb::MsgBox("arp command not supported!");
        probeFailed();
        return;
    }
    sh.Close();
    if (left()) return;

    // The device's MAC as six bytes: the colon form of the selected row's
    // MAC cell, read as bytes (the neighbour table may print an octet with
    // one digit or two); the chosen device's own when no row is selected.
    std::string mac = t.byte_mac();
    const int row = ListBox1.ListIndex();
    if (row >= 0 && row < ListBox1.ListCount()) {
        std::string fromList;
        if (parse_mac(mac_colon_form(ListBox1.Cell(row, 3)), fromList)) mac = fromList;
    }
    const std::string device = t.str_IP();
    const bool deviceAddressValid = valid_ipv4(device);
    std::string output, seen;
    if (deviceAddressValid) pingAndLook(sh, device, output, &seen);
    log("ping + arp " + device + " result =" + output);
    sh.Close();
    if (left()) return;
    if (deviceAddressValid && !seen.empty() && seen == mac) {
        // Replies come back to the interface on the device's subnet.
        const std::string own = interface_toward(device);
        if (!own.empty()) Wizard_IP = own;
        DectectEth1.Detect(device, 21);
        return;
    }

    std::string longOutput;
    if (deviceAddressValid) {
        sh.Execute("ping", {"-c", "10", "-W", "10", device});
        longOutput = sh.Result();
    }
    log("ping 10 times with timeout 10 " + device + " result =" + longOutput);
    sh.Close();
    if (INSTALL_MODE != 1) {
        Timer1.Reset();
        rb::MsgBox("No reply from " + device + ", now assign IP to it...");
        Timer1.Reset();
    }
    if (left()) return;

    int index = -1;
    const int count = rb::NetworkInterfaceCount();
    for (;;) {
        std::string local = "0.0.0.0", mask = "0.0.0.0";
        Timer1.Reset();
        while (local == "0.0.0.0" && index < count - 1) {
            ++index;
            const rb::NetworkInterface n = rb::GetNetworkInterface(index);
            local = n.IPAddress.empty() ? std::string("0.0.0.0") : n.IPAddress;
            mask = n.SubnetMask;
        }
        if (local == "0.0.0.0") {
            log("all interface is wrong...assign DHCP fail");
            rb::MsgBox("assign DHCP Fail");
            probeFailed();
            return;
        }
        log("try assign DHCP by " + local);
        for (const std::string& candidate : dhcp_candidates(local, mask)) {
            std::string out;
            const bool taken = pingAndLook(sh, candidate, out, nullptr);
            log("ping + arp " + candidate + " result =" + out);
            sh.Close();
            if (left()) return;
            if (taken) continue;  // some host already answers for it

            t.str_ID(PacketProcess::default_login_id());
            t.str_PW(PacketProcess::default_login_password());
            t.str_IP(candidate);
            t.set_IP(candidate);
            t.set_mask(mask);
            Wizard_IP = local;
            Execute_Command(0x0203, "tmpIP", 15000);
            App().SleepCurrentThread(5000);
            std::string now;
            pingAndLook(sh, candidate, out, &now);
            log("ping + arp " + candidate + " result =" + out);
            sh.Close();
            if (left()) return;
            if (!now.empty() && now == mac) {
                log("assign DHCP Success");
                DectectEth1.Detect(candidate, 21);
                return;
            }
            log("try using next interface to assign DHCP ");
            break;
        }
        // This interface is done (its candidate was not confirmed, or every
        // candidate was taken): the pass goes on with the next one.
    }
}

}  // namespace win
