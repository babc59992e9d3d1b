// The module's properties, set-up, conversions, request builders and the
// reply check and dispatch.
#include "protocol/packetprocess.h"

#include "protocol/internal.h"
#include "rbframework/date.h"
#include "rbframework/random.h"
#include "rbframework/settings.h"
#include "rbframework/thread.h"
#include "rbframework/udpsocket.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace PacketProcess {

// The device record that the request builders read (key, MAC, login, addresses, RAID level) and
// that init clears; hdd_slots is reset to 2 by each info request.
type_target current_target;
std::string current_ID;
std::string current_PW;
// The reply code awaited: end_wait(reply) in the host compares against it, and WAIT_TIMED_OUT
// makes every datagram dropped.
uint16_t waitfor = 0;
int32_t upg_phase = 0;
// The byte order used to read each reply header and reply block, and to write the upgrade
// request's attributes; request headers are always written with false.
bool LittleEndian = false;
rb::MemoryBlock mblock;
int32_t mblock_len = 512;
// Non-zero only while ProcessPKT's switch runs, where its Dispatching guard sets it and clears it
// again.
uint16_t dispatched_code = 0;

namespace {

Host g_nullHost;
// Starts at the do-nothing base, so host() can be called before any SetHost.
Host* g_host = &g_nullHost;

// Falls back to dflt when the variable is unset or empty, has trailing characters, or lies outside
// 1..65535: "11005x" and "0" both give dflt.
int portFromEnv(const char* name, int dflt) {
    const char* v = std::getenv(name);
    if (!v || !*v) return dflt;
    char* end = nullptr;
    long p = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || p <= 0 || p > 65535) return dflt;
    return static_cast<int>(p);
}

// Keeps empty fields and always returns at least one element: "a..b" gives {"a", "", "b"} and ""
// gives {""}.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// The number at the start of a text (blanks skipped, an optional sign, then
// digits in the base); 0 when there is none, as the framework reads numbers.
int64_t leadingNumber(const std::string& s, int base) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = (v * base + d) & 0xFFFFFFFFLL;  // the low 32 bits are all that is ever used
    }
    // The sign is applied after the 32-bit mask, so "-1" gives -1 and "4294967297" gives 1.
    return neg ? -v : v;
}

}  // namespace

Host& host() { return *g_host; }
void SetHost(Host* h) { g_host = h ? h : &g_nullHost; }

int DevicePort() { return portFromEnv("PELLORA_DEVICE_PORT", 11000); }
int ReplyPort() { return portFromEnv("PELLORA_REPLY_PORT", 11001); }

void handler_yield() {
    // Only a cooperative thread yields here: on the event loop a yield would
    // handle the next datagram inside this one.
    if (rb::InThread()) rb::YieldPoint();
}

// Negative len leaves an empty block while mblock_len keeps the negative value, so the return is
// the real size (init(-5) returns 0). The key and MAC are zeroed to 8 and 6 bytes, the sizes
// assemble_request copies into each header.
int32_t init(int32_t len) {
    mblock_len = len;
    mblock = rb::MemoryBlock(len > 0 ? static_cast<std::size_t>(len) : 0);
    auto& t = current_target;
    t.byte_key(std::string(8, '\0'));
    t.byte_mac(std::string(6, '\0'));
    t.str_ID("");
    t.str_PW("");
    t.str_IP("");
    t.set_IP("");
    t.set_mask("");
    t.str_PW_change_to("");
    t.raid_create = 0;
    return static_cast<int32_t>(mblock.Size());
}

// Both use whatever key current_target holds at the call.
std::string pkt_encode(const std::string& data) { return scramble(data, current_target.byte_key()); }
std::string pkt_decode(const std::string& data) { return descramble(data, current_target.byte_key()); }

std::string gen_key() {
    rb::Random r;
    std::string k(8, '\0');
    // Each of the 8 bytes comes from r.InRange(0, 7), from a fresh Random on each call.
    for (int i = 0; i < 8; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(r.InRange(0, 7));
    return k;
}

std::string str_to_ip(const std::string& text) {
    auto parts = split(text, '.');
    std::string b(4, '\0');
    if (parts.size() < 4) return b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<char>(leadingNumber(parts[i], 10) & 0xFF);
    return b;
}

// Fields are hex of either letter case, separated by '-'; colon-separated text is one field, so it
// yields six zero bytes.
std::string str_to_mac(const std::string& text) {
    auto parts = split(text, '-');
    std::string b(6, '\0');
    if (parts.size() < 6) return b;
    for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<char>(leadingNumber(parts[i], 16) & 0xFF);
    return b;
}

int32_t ip_to_value(const std::string& text) {
    auto parts = split(text, '.');
    if (parts.size() < 4) return 0;
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v * 256u + static_cast<uint32_t>(leadingNumber(parts[i], 10));
    return static_cast<int32_t>(v);
}

std::string default_login_id() { return rb::Setting("device_login_id", "kelto"); }
std::string default_login_password() { return rb::Setting("device_login_password", "kelto"); }

// ------------------------------------------------------------ builders

std::string assemble_request(uint16_t code, const std::string& plain) {
    P_auth_request h;
    h.pkt_code(code);
    h.mac_addr(current_target.byte_mac());
    h.key(current_target.byte_key());
    h.data_len(static_cast<uint32_t>(plain.size()));
    std::string sent = pkt_encode(plain);
    // The header is always written with StringValue(false). data_len counts the plain payload,
    // while the check bytes cover the scrambled text actually sent.
    return h.StringValue(false) + sent + check_bytes(sent);
}

std::string m_process_discovery_request() {
    P_discover_request d;
    d.pkt_code(PKT_DiscoverRequest);
    // Building the discovery request also reports REBOOT_DONE(1); only the code is set in the
    // request.
    host().REBOOT_DONE(1);
    return d.StringValue(false);
}

std::string m_process_info_request(const std::string& id, const std::string& pw) {
    current_target.hdd_slots = 2;
    std::string payload = attribute(0x03, 0x00, id);
    // Kept for the upgrade requests, which log in with these rather than with the device record's
    // ID and password.
    current_ID = id;
    payload += attribute(0x03, 0x01, pw);
    current_PW = pw;
    return assemble_request(PKT_InfoRequest, payload);
}

std::string m_process_conf_request(const std::string& item) {
    rb::Date now;
    auto& t = current_target;
    std::string payload = attribute(0x03, 0x00, t.str_ID()) + attribute(0x03, 0x01, t.str_PW());
    auto itemNumber = [](uint8_t n) { return attribute(0x00, 0x00, std::string(1, static_cast<char>(n))); };
    // Item numbers: IP 1, SERVER 2, RAID 3, SECURITY 4, tmpIP 5. An unknown item sends the login
    // attributes only.
    if (item == "IP" || item == "tmpIP") {
        payload += itemNumber(item == "IP" ? 1 : 5);
        payload += attribute(0x01, 0x02, str_to_ip(t.set_IP()));
        payload += attribute(0x01, 0x04, str_to_ip(t.set_mask()));
    } else if (item == "SERVER") {
        payload += itemNumber(2);
        std::string clock(7, '\0');
        // The year goes low byte first whatever LittleEndian holds; each remaining clock part is
        // one byte.
        clock[0] = static_cast<char>(now.Year() % 256);
        clock[1] = static_cast<char>(now.Year() / 256);
        clock[2] = static_cast<char>(now.Month());
        clock[3] = static_cast<char>(now.Day());
        clock[4] = static_cast<char>(now.Hour());
        clock[5] = static_cast<char>(now.Minute());
        clock[6] = static_cast<char>(now.Second());
        payload += attribute(0x02, 0x05, clock);
    } else if (item == "RAID") {
        payload += itemNumber(3);
        std::string level = t.raid_change_to();
        // "-" is sent as "N"; an empty level becomes one zero byte, and a longer one keeps only
        // its first character.
        std::string v = (level == "-") ? std::string("N") : level;
        v.resize(1, '\0');  // the declared length is 1 whatever the field holds
        payload += attribute(0x05, 0x00, v);
    } else if (item == "SECURITY") {
        payload += itemNumber(4);
        // The old password sent is the configured default, not the record's str_PW.
        payload += attribute(0x03, 0x02, default_login_password());
        payload += attribute(0x03, 0x03, t.str_PW_change_to());
    }
    return assemble_request(PKT_ConfRequest, payload);
}

std::string m_process_upgrade_request(int32_t step) {
    std::string payload = attribute(0x03, 0x00, current_ID, LittleEndian) +
                          attribute(0x03, 0x01, current_PW, LittleEndian) +
                          attribute(0x0b, 0x00, std::string(1, static_cast<char>(step & 0xFF)), LittleEndian);
    upg_phase = step;
    return assemble_request(PKT_UpgradeRequest, payload);
}

// ------------------------------------------------------ check and dispatch

namespace {

// The header of a received datagram in the module byte order, and its
// payload with check bytes; false when the datagram is too short for them.
bool cut(const std::string& data, uint16_t& code, std::string& block) {
    // Bytes after the payload and its check bytes are ignored; a data_len reaching past the
    // datagram rejects it.
    if (data.size() < kHeaderSize + kCheckSize) return false;
    P_common_response r;
    r.StringValue(LittleEndian, data.substr(0, r.Size()));
    code = r.pkt_code();
    const uint64_t n = r.data_len();
    if (n + kHeaderSize + kCheckSize > data.size()) return false;
    block = data.substr(kHeaderSize, static_cast<std::size_t>(n) + kCheckSize);
    return true;
}

}  // namespace

bool valid_response(const std::string& data, int32_t size) {
    // A negative size counts as 0 and a size beyond the data is clipped, so such a datagram fails
    // the length check in cut.
    std::size_t n = size < 0 ? 0 : static_cast<std::size_t>(size);
    if (n > data.size()) n = data.size();
    uint16_t code = 0;
    std::string block;
    if (!cut(data.substr(0, n), code, block)) return false;
    // cut guarantees at least kCheckSize bytes in block; the check compares against the payload as
    // received, still scrambled.
    const std::string payload = block.substr(0, block.size() - kCheckSize);
    return check_bytes(payload) == block.substr(block.size() - kCheckSize);
}

void ProcessPKT(const std::string& data) {
    uint16_t code = 0;
    std::string block;
    if (!cut(data, code, block)) return;
    const std::string addressee = address_text(data, 2);
    // A reply also counts when it names another address of this computer:
    // a device answers the address a broadcast left from, which is the
    // default route's interface and need not be the first one listed.
    if (addressee != host().Wizard_IP() && code != PKT_RebootNotify && !host().is_local_address(addressee)) return;
    // Handlers receive the payload and its check bytes, read in the module byte order.
    rb::MemoryBlock mb(block.size());
    mb.LittleEndian = LittleEndian;
    mb.StringValue(0, block.size(), block);
    struct Dispatching {
        explicit Dispatching(uint16_t c) { dispatched_code = c; }
        ~Dispatching() { dispatched_code = 0; }
    } dispatching(code);
    switch (code) {
    case PKT_DiscoverResponse: m_process_discover_resp(mb); break;
    case PKT_InfoResponse: m_process_info_resp(mb); break;
    case PKT_ConfResponse: m_process_conf_resp(mb); break;
    case PKT_UpgradeResponse: m_process_upgrade_resp(mb); break;
    case PKT_RebootNotify: m_process_reboot_resp(mb); break;
    // Any other code goes to the conf handler, and reply_code then reports the received code
    // rather than the handler's own.
    default: m_process_conf_resp(mb); break;
    }
}

void ProcessPKT(const rb::Datagram& d) { ProcessPKT(d.Data); }

// ------------------------------------------------------------- helpers

int compare_versions(const std::string& a, const std::string& b) {
    auto fa = split(a, '.');
    auto fb = split(b, '.');
    // split("") yields one empty field; clearing it makes an empty version order before any other,
    // as a missing field does.
    if (a.empty()) fa.clear();
    if (b.empty()) fb.clear();
    auto lowerText = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (std::size_t i = 0; i < fa.size() || i < fb.size(); ++i) {
        if (i >= fa.size()) return -1;
        if (i >= fb.size()) return 1;
        const std::string& x = fa[i];
        const std::string& y = fb[i];
        auto digits = [](const std::string& s) {
            std::size_t n = 0;
            while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
            return n;
        };
        std::size_t dx = digits(x), dy = digits(y);
        if (dx > 0 && dy > 0) {
            // Compare the leading numbers by value, without limits on their size.
            std::string nx = x.substr(0, dx), ny = y.substr(0, dy);
            nx.erase(0, std::min(nx.find_first_not_of('0'), nx.size()));
            ny.erase(0, std::min(ny.find_first_not_of('0'), ny.size()));
            // Leading zeros are dropped first, so "007" equals "7", and a longer number is larger:
            // in "1.0.10.R7315" against "1.0.7.R7315", 10 beats 7 and the result is 1.
            if (nx.size() != ny.size()) return nx.size() < ny.size() ? -1 : 1;
            if (nx != ny) return nx < ny ? -1 : 1;
            int c = lowerText(x.substr(dx)).compare(lowerText(y.substr(dy)));
            if (c != 0) return c < 0 ? -1 : 1;
        } else {
            // A field without leading digits on either side compares as lowered text: "7" against
            // "R7" gives -1, since '7' sorts before 'r'.
            int c = lowerText(x).compare(lowerText(y));
            if (c != 0) return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::string capacity_text(uint32_t kilobytes) {
    if (kilobytes == 0) return "-";
    // The kilobytes pass through float and are divided by 10^6. 1953525168 gives 1953.5, so tenths
    // is 19535 and the text is "1,953.5GB"; 400 gives "0GB".
    const double gb = static_cast<double>(static_cast<float>(kilobytes)) / 1000000.0;
    const long long tenths = std::llround(gb * 10.0);
    long long whole = tenths / 10;
    const int frac = static_cast<int>(tenths % 10);
    std::string digits = std::to_string(whole);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit with a multiple of three digits after it: "1953" becomes
        // "1,953".
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    // A zero tenth is left off, so 2000000 gives "2GB".
    if (frac != 0) grouped += "." + std::to_string(frac);
    return grouped + "GB";
}

}  // namespace PacketProcess
