// pellora-testdevice: the device side of the UDP protocol, for tests and for
// trying the program without hardware.
//
// It listens on the device port (11000), answers discovery, login,
// configuration and upgrade requests as one or several scripted devices and
// sends the restart notice after a firmware install. Every reply goes to the
// requester's address on the reply port (11001).
//
// It sends only where it cannot reach a real network: inside a network
// namespace other than the system's own, or with --loopback, where it binds
// 127.0.0.1 and answers only requests from 127.0.0.1.
//
// Usage: pellora-testdevice --script FILE [--loopback] [--port N]
//            [--reply-port N] [--log FILE] [--ready FILE]
//
// The script holds one [device] section per device; see README.md.
#include "protocol/codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pp = PacketProcess;

namespace {

// Set only by onSignal; the run loop reads it once per pass, and each pass waits at most 200 ms in
// poll, so a signal stops the loop within about that long.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank string gives "" (for
// example "  a b \r" gives "a b").
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Each field comes back trimmed. getline drops a final empty field, so a trailing separator adds
// it back: "a,b," gives {"a","b",""}, while "" gives no fields at all.
std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(trim(cur));
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

// On success bytes holds the four address bytes in network order, as inet_pton writes them; on
// failure bytes is left as it was.
bool parseIPv4(const std::string& text, std::string& bytes) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    bytes.assign(reinterpret_cast<const char*>(&a), 4);
    return true;
}

// The separator is ':' when the text holds any colon, else '-'. Each field is read as hex and
// masked to one byte; a non-hex field gives 0, missing fields leave zero bytes and fields past the
// sixth are ignored.
std::string macBytes(const std::string& text) {
    std::string b(6, '\0');
    auto parts = splitOn(text, text.find(':') != std::string::npos ? ':' : '-');
    for (std::size_t i = 0; i < 6 && i < parts.size(); ++i)
        b[i] = static_cast<char>(std::strtoul(parts[i].c_str(), nullptr, 16) & 0xFF);
    return b;
}

// Two uppercase hex digits per byte; buf holds the two digits and the terminating NUL.
std::string hex(const std::string& b) {
    std::string out;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

// The prefix length of a dotted netmask (24 for 255.255.255.0); -1 when it
// is not one.
int prefixOf(const std::string& mask) {
    in_addr a{};
    if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return -1;
    const uint32_t m = ntohl(a.s_addr);
    if ((~m & (~m + 1)) != 0) return -1;
    int n = 0;
    for (uint32_t b = m; b & 0x80000000u; b <<= 1) ++n;
    return n;
}

// Adds an address to an interface of this namespace, as a device takes the
// address it is told to take: `ip addr add ADDR/PREFIX dev IFACE`, run by
// argument vector. True when it worked.
bool addAddress(const std::string& iface, const std::string& ip, int prefix) {
    in_addr a{};
    // Everything is checked before forking, so a bad interface, prefix (-1 from prefixOf) or
    // address starts no process.
    if (iface.empty() || prefix < 0 || inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    const std::string cidr = ip + "/" + std::to_string(prefix);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child runs "ip addr replace" from an argument vector through a PATH lookup, with no
        // shell, so the interface and address text are passed through as they are.
        const char* argv[] = {"ip", "addr", "replace", cidr.c_str(), "dev", iface.c_str(), nullptr};
        execvp("ip", const_cast<char* const*>(argv));
        // _exit, not exit, keeps the child from flushing stdio and stream buffers it copied from
        // the parent; 127 marks an exec that failed.
        _exit(127);
    }
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit with status 0 counts as applied.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One diskN script line: capacity,model,version,status. Fields left out stay empty, and the
// capacity stays 0.
struct Disk {
    uint32_t capacity = 0;
    std::string model, version, status;
};

// One scripted device.
struct Device {
    // A value of "absent" makes has() false, but get() still returns the text "absent".
    std::map<std::string, std::string> v;  // the script's keys
    std::vector<Disk> disks;
    // Filled from upgradeN keys; for example upgrade2 = 0,0,1 makes step 2 answer with states 0,
    // 0, then 1.
    std::map<int, std::vector<int>> stepStates;  // upgrade step -> states to report in turn
    std::map<int, std::size_t> stepNext;

    std::string get(const std::string& k, const std::string& dflt = "") const {
        auto it = v.find(k);
        return it == v.end() ? dflt : it->second;
    }
    // Lets a script hide an attribute by writing key = absent.
    bool has(const std::string& k) const { return v.count(k) && v.at(k) != "absent"; }
    int num(const std::string& k, int dflt) const {
        auto it = v.find(k);
        // A missing or empty value gives dflt, and non-numeric text gives 0 through atoi.
        return it == v.end() || it->second.empty() ? dflt : std::atoi(it->second.c_str());
    }
    // handle sends a request to a device only when this six-byte value equals the request's
    // field6.
    std::string mac() const { return macBytes(get("mac", "00-00-00-00-00-00")); }
    // Delay before a reply of a kind: <kind>_delay_ms, else delay_ms.
    int delay(const std::string& kind) const { return num(kind + "_delay_ms", num("delay_ms", 0)); }
};

// A reply waiting until `at`; note is the log text written when it is sent.
struct Pending {
    Clock::time_point at;
    sockaddr_in to{};
    std::string data;
    std::string note;
};

// loadScript fills devices first, then run serves them. Each handler changes device state as the
// request arrives, before its delayed reply goes out.
class TestDevice {
public:
    bool loopback = false;
    int port = 11000;
    int replyPort = 11001;
    std::vector<Device> devices;
    std::ofstream log;

    bool loadScript(const std::string& path, std::string& err);
    int run(const std::string& readyFile);

private:
    void handle(const std::string& data, const sockaddr_in& from);
    void schedule(Device& d, const sockaddr_in& from, int delayMs, const std::string& data, const std::string& note);
    std::string addressee(const Device& d, const sockaddr_in& from, const std::string& mode) const;
    std::string finish(std::string datagram, const std::string& mode) const;
    void discovery(Device& d, const sockaddr_in& from);
    void login(Device& d, const sockaddr_in& from, const std::string& key, const std::string& plain);
    void conf(Device& d, const sockaddr_in& from, const std::string& key, const std::string& plain);
    void upgrade(Device& d, const sockaddr_in& from, const std::string& key, const std::string& plain);
    void note(const std::string& line) {
        if (log.is_open()) {
            log << line << '\n';
            log.flush();
        }
    }

    int fd_ = -1;
    // Kept in scheduling order; run sorts it by due time before sending.
    std::vector<Pending> pending_;
};

bool TestDevice::loadScript(const std::string& path, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read script " + path;
        return false;
    }
    std::string line;
    // Points into devices; it is reset after each emplace_back, so a reallocation never leaves it
    // stale.
    Device* cur = nullptr;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = trim(line);
        // Blank lines and lines starting with '#' or ';' are skipped.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line == "[device]") {
            devices.emplace_back();
            cur = &devices.back();
            continue;
        }
        const auto eq = line.find('=');
        // A key line before the first [device] section, or a line with no '=', stops loading with
        // path:line in err.
        if (!cur || eq == std::string::npos) {
            err = path + ":" + std::to_string(lineNo) + ": expected [device] or key = value";
            return false;
        }
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // Any key that starts with "disk" and is longer than four characters (disk1, disk_a) adds
        // a disk. Disks keep script order, and login numbers them from 1 in that order, not by
        // their suffix.
        if (key.rfind("disk", 0) == 0 && key.size() > 4) {
            auto f = splitOn(value, ',');
            Disk d;
            d.capacity = f.size() > 0 ? static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10)) : 0;
            if (f.size() > 1) d.model = f[1];
            if (f.size() > 2) d.version = f[2];
            if (f.size() > 3) d.status = f[3];
            cur->disks.push_back(d);
        } else if (key.rfind("upgrade", 0) == 0 && key.size() == 8 && std::isdigit(static_cast<unsigned char>(key[7]))) {
            std::vector<int> states;
            for (auto& s : splitOn(value, ',')) states.push_back(std::atoi(s.c_str()));
            cur->stepStates[key[7] - '0'] = states;
        } else {
            // A repeated key keeps its last value.
            cur->v[key] = value;
        }
    }
    if (devices.empty()) {
        err = "the script lists no [device]";
        return false;
    }
    return true;
}

std::string TestDevice::addressee(const Device& d, const sockaddr_in& from, const std::string& mode) const {
    if (mode == "other") {
        std::string b;
        // With mode "other" the reply names another addressee; a value that is not IPv4 falls back
        // to the requester.
        if (parseIPv4(d.get("other_addressee", "10.254.254.254"), b)) return b;
    }
    // The requester's four address bytes, in network order.
    return std::string(reinterpret_cast<const char*>(&from.sin_addr), 4);
}

// Spoils the check bytes when the mode asks for it.
std::string TestDevice::finish(std::string datagram, const std::string& mode) const {
    // Each of the last two bytes is XORed with a nonzero mask, so both always change; a datagram
    // shorter than two bytes is left as it is.
    if (mode == "badcheck" && datagram.size() >= 2) {
        datagram[datagram.size() - 1] = static_cast<char>(datagram[datagram.size() - 1] ^ 0x5A);
        datagram[datagram.size() - 2] = static_cast<char>(datagram[datagram.size() - 2] ^ 0xA5);
    }
    return datagram;
}

void TestDevice::schedule(Device& d, const sockaddr_in& from, int delayMs, const std::string& data,
                          const std::string& what) {
    Pending p;
    // A negative delay is clamped to 0 and sends at the next pass.
    p.at = Clock::now() + std::chrono::milliseconds(std::max(0, delayMs));
    p.to = from;
    // The reply goes to the requester's address, but always to replyPort, whatever port the
    // request came from.
    p.to.sin_port = htons(static_cast<uint16_t>(replyPort));
    p.data = data;
    p.note = what;
    pending_.push_back(p);
}

void TestDevice::discovery(Device& d, const sockaddr_in& from) {
    const std::string mode = d.get("discovery", "answer");
    note("recv discovery " + d.get("host"));
    // Silent still logs the request but schedules nothing.
    if (mode == "silent") return;
    std::string p;
    auto text = [&](uint8_t g, uint8_t i, const char* key) {
        // Each attribute is added only when has() holds; for addr the value must also parse as
        // IPv4.
        if (d.has(key)) p += pp::attribute(g, i, d.get(key));
    };
    auto addr = [&](uint8_t g, uint8_t i, const char* key) {
        std::string b;
        if (d.has(key) && parseIPv4(d.get(key), b)) p += pp::attribute(g, i, b);
    };
    text(0x02, 0x00, "model");
    text(0x02, 0x01, "host");
    text(0x02, 0x02, "firmware");
    // Only "installed" (the default) and "no" add this attribute; any other value leaves it out.
    const std::string hdd = d.get("hdd", "installed");
    if (hdd == "installed")
        p += pp::attribute(0x02, 0x09, std::string(1, '\1'));
    else if (hdd == "no")
        p += pp::attribute(0x02, 0x09, std::string(1, '\0'));
    addr(0x01, 0x02, "ip");
    addr(0x01, 0x03, "gateway");
    addr(0x01, 0x04, "netmask");
    addr(0x01, 0x05, "broadcast");
    if (d.has("dns")) {
        std::string dns;
        // A comma list becomes newline-terminated entries: "a, b" gives "a\nb\n".
        for (auto& s : splitOn(d.get("dns"), ',')) dns += s + "\n";
        p += pp::attribute(0x01, 0x06, dns);
    }
    if (d.has("mac")) p += pp::attribute(0x01, 0x01, d.mac());
    text(0x01, 0x08, "lan");
    const std::string mode2 = d.get("mode", "dhcp");
    // Only "dhcp" (the default) and "fixed" add this attribute; any other value leaves it out.
    if (mode2 == "dhcp")
        p += pp::attribute(0x01, 0x00, std::string(1, '\1'));
    else if (mode2 == "fixed")
        p += pp::attribute(0x01, 0x00, std::string(1, '\0'));
    // Built with no key and the false flag, unlike the login, conf and upgrade replies, which take
    // the request's key. The same mode value also drives addressee and finish, so discovery =
    // other or badcheck still answers.
    std::string dg = pp::reply_datagram(0x01, 0x02, addressee(d, from, mode), p, "", false);
    schedule(d, from, d.delay("discovery"), finish(dg, mode), "discovery reply " + d.get("host"));
}

namespace {
// The records of a plain payload by tag (later ones override).
std::map<uint16_t, std::string> records(const std::string& plain) {
    std::map<uint16_t, std::string> m;
    pp::Walker w(plain);
    pp::Record r;
    while (w.next(r) && r.fits) m[r.attr_code] = plain.substr(r.value, r.attr_len);
    return m;
}
// Keeps the low eight bits: 257 gives byte 0x01.
std::string byteValue(int v) { return std::string(1, static_cast<char>(v & 0xFF)); }
}  // namespace

void TestDevice::login(Device& d, const sockaddr_in& from, const std::string& key, const std::string& plain) {
    auto rec = records(plain);
    const std::string id = rec.count(0x0003) ? rec[0x0003] : "";
    const std::string pw = rec.count(0x0103) ? rec[0x0103] : "";
    const std::string mode = d.get("login", "check");
    // "accept" always accepts and "refuse" never does. Any other mode, including other and
    // badcheck, compares the id and password with login_id and login_pw or their defaults.
    bool accepted = mode == "accept" ||
                    (mode != "refuse" && id == d.get("login_id", "kelto") && pw == d.get("login_pw", "kelto"));
    note("recv login " + d.get("host") + " id=" + id + " accepted=" + (accepted ? "1" : "0"));
    if (mode == "silent") return;
    std::string p = pp::attribute(0x00, 0x01, byteValue(1));
    p += pp::attribute(0x03, 0x02, byteValue(accepted ? 1 : 0));
    if (d.has("agent")) p += pp::attribute(0x00, 0x02, d.get("agent"));
    for (std::size_t i = 0; i < d.disks.size(); ++i) {
        const Disk& k = d.disks[i];
        // Disk numbers start at 1 and follow script order.
        p += pp::attribute(0x04, 0x00, byteValue(static_cast<int>(i + 1)));
        p += pp::attribute(0x04, 0x01, pp::u32_bytes(k.capacity));
        p += pp::attribute(0x04, 0x02, k.model);
        p += pp::attribute(0x04, 0x03, k.version);
        p += pp::attribute(0x04, 0x04, k.status);
    }
    if (d.has("raid")) p += pp::attribute(0x05, 0x00, d.get("raid"));
    if (d.has("raid_size"))
        p += pp::attribute(0x05, 0x01, pp::u32_bytes(static_cast<uint32_t>(std::strtoul(d.get("raid_size").c_str(), nullptr, 10))));
    if (d.has("raid_status")) p += pp::attribute(0x05, 0x02, d.get("raid_status"));
    // The flash flag: the device reports flash mode with any byte but '1'.
    if (d.has("flash")) p += pp::attribute(0x0b, 0x01, d.get("flash") == "1" ? byteValue(1) : std::string("1"));
    p += pp::attribute(0x06, 0x00, pp::u32_bytes(80));
    p += pp::attribute(0x07, 0x00, pp::u32_bytes(443));
    std::string dg = pp::reply_datagram(0x02, 0x02, addressee(d, from, mode), p, key, true);
    schedule(d, from, d.delay("login"), finish(dg, mode), "login reply " + d.get("host"));
}

void TestDevice::conf(Device& d, const sockaddr_in& from, const std::string& key, const std::string& plain) {
    auto rec = records(plain);
    // The item is the first byte of tag 0; a missing or empty tag gives item 0, which changes
    // nothing.
    const int item = rec.count(0x0000) && !rec[0x0000].empty() ? static_cast<uint8_t>(rec[0x0000][0]) : 0;
    const std::string id = rec.count(0x0003) ? rec[0x0003] : "";
    const std::string pw = rec.count(0x0103) ? rec[0x0103] : "";
    const std::string mode = d.get("conf", "ok");
    std::string line = "recv conf " + d.get("host") + " item=" + std::to_string(item) + " id=" + id;
    std::string extra;
    // Changes are stored only when auth holds and the mode is "ok". Because they go into v, later
    // discovery and login replies report them.
    bool auth = mode != "authfail" && id == d.get("login_id", "kelto") && pw == d.get("login_pw", "kelto");
    if (item == 1 || item == 5) {
        // operator[] gives an empty value for a missing tag, so a request without these records
        // still logs a line.
        const std::string ip = pp::address_text(rec[0x0201]), mask = pp::address_text(rec[0x0401]);
        line += " ip=" + ip + " mask=" + mask;
        if (auth && mode == "ok") {
            d.v["ip"] = ip, d.v["netmask"] = mask;
            // apply_ip names the interface to change; in loopback mode nothing outside this
            // process is touched.
            if (!loopback && d.has("apply_ip")) {
                const bool ok = addAddress(d.get("apply_ip"), ip, prefixOf(mask));
                line += ok ? " applied" : " not-applied";
            }
        }
    } else if (item == 2) {
        const std::string c = rec[0x0502];
        if (c.size() >= 7) {
            char buf[32];
            // The year takes two bytes, low byte first (bytes 0x01, 0x02 give 513), and the next
            // five bytes are printed one each; the 32-byte buffer holds even a five-digit year.
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d",
                          static_cast<uint8_t>(c[0]) | (static_cast<uint8_t>(c[1]) << 8), static_cast<uint8_t>(c[2]),
                          static_cast<uint8_t>(c[3]), static_cast<uint8_t>(c[4]), static_cast<uint8_t>(c[5]),
                          static_cast<uint8_t>(c[6]));
            line += std::string(" clock=") + buf;
        }
        extra += pp::attribute(0x02, 0x05, byteValue(d.num("conf_clock", 1)));
    } else if (item == 3) {
        const std::string level = rec[0x0005];
        line += " raid=" + level;
        // conf_raid (default 1) is both the byte sent back and the condition for storing the new
        // level.
        const int created = d.num("conf_raid", 1);
        if (auth && mode == "ok" && created == 1) d.v["raid"] = level;
        extra += pp::attribute(0x05, 0x00, byteValue(created));
    } else if (item == 4) {
        // The next login and conf must use the new password; only its length is logged.
        if (auth && mode == "ok") d.v["login_pw"] = rec[0x0303];
        line += " new_password_len=" + std::to_string(rec[0x0303].size());
    }
    note(line + " auth=" + (auth ? "1" : "0"));
    if (mode == "silent") return;
    // Mode "fail" sets only the first result byte to 0; the auth byte is still sent.
    std::string p = pp::attribute(0x00, 0x01, byteValue(mode == "fail" ? 0 : 1));
    p += pp::attribute(0x03, 0x02, byteValue(auth ? 1 : 0));
    p += extra;
    std::string dg = pp::reply_datagram(0x02, 0x04, addressee(d, from, mode), p, key, true);
    schedule(d, from, d.delay("conf"), finish(dg, mode), "conf reply " + d.get("host"));
}

void TestDevice::upgrade(Device& d, const sockaddr_in& from, const std::string& key, const std::string& plain) {
    auto rec = records(plain);
    // The step is the first byte of tag 0x000b; a missing tag gives step 0.
    const int step = rec.count(0x000b) && !rec[0x000b].empty() ? static_cast<uint8_t>(rec[0x000b][0]) : 0;
    const std::string mode = d.get("upgrade", "ok");
    note("recv upgrade " + d.get("host") + " step=" + std::to_string(step) + " id=" + (rec.count(0x0003) ? rec[0x0003] : ""));
    if (mode == "silent") return;
    // Only steps 1, 2 and 4 carry a state attribute; any other step gets the result byte alone.
    uint8_t tagItem = step == 1 ? 0x03 : step == 2 ? 0x05 : step == 4 ? 0x06 : 0x00;
    std::vector<int> states = d.stepStates.count(step) ? d.stepStates[step] : std::vector<int>{1};
    // A step of its own length (step1_ms, step2_ms, step4_ms), else step_ms.
    const int stepMs = d.num("step" + std::to_string(step) + "_ms", d.num("step_ms", 200));
    int delay = d.delay("upgrade");
    int lastReply = delay;
    // One reply per state, each stepMs after the last. With upgrade_delay_ms 0, step_ms 200 and
    // states 0,0,1, replies are due at 0, 200 and 400 ms, and lastReply ends at 400.
    for (std::size_t i = 0; i < states.size(); ++i) {
        lastReply = delay;
        std::string p = pp::attribute(0x00, 0x01, byteValue(d.num("upgrade_result", 1)));
        if (tagItem) p += pp::attribute(0x0b, tagItem, byteValue(states[i]));
        std::string dg = pp::reply_datagram(0x05, 0x02, addressee(d, from, mode), p, key, true);
        schedule(d, from, delay, finish(dg, mode), "upgrade reply " + d.get("host") + " step=" + std::to_string(step) +
                                                       " state=" + std::to_string(states[i]));
        delay += stepMs;
    }
    // A step counts as done only when its last state is 1; an empty state list never does.
    const bool done = !states.empty() && states.back() == 1;
    if (step == 4 && done && d.has("agent_after_upgrade")) d.v["agent"] = d.get("agent_after_upgrade");
    if (step == 2 && done && d.has("flash_after_upgrade")) d.v["flash"] = d.get("flash_after_upgrade");
    // restart (default 1) turns the notice on. With the default restart_delay_ms of 500 and the
    // example above, it is due at 900 ms.
    if (step == 2 && done && d.num("restart", 1) == 1) {
        std::string p;
        p += pp::attribute(0x01, 0x01, macBytes(d.get("restart_mac", d.get("mac"))));
        std::string ipb;
        const std::string rip = d.get("restart_ip", d.get("ip"));
        // restart_ip = absent leaves out the address attribute and keeps the stored ip.
        if (rip != "absent" && parseIPv4(rip, ipb)) {
            p += pp::attribute(0x01, 0x02, ipb);
            d.v["ip"] = rip;
            // The restarted device answers at its new address.
            if (!loopback && d.has("apply_ip")) {
                const int prefix = prefixOf(d.get("netmask", "255.255.255.0"));
                note(std::string("restart address ") + rip + (addAddress(d.get("apply_ip"), rip, prefix) ? " applied" : " not-applied"));
            }
        }
        std::string who = std::string(reinterpret_cast<const char*>(&from.sin_addr), 4);
        std::string other;
        if (d.has("restart_addressee") && parseIPv4(d.get("restart_addressee"), other)) who = other;
        // The notice skips finish, so badcheck never spoils it, and it is built with no key, like
        // a discovery reply.
        std::string dg = pp::reply_datagram(0x01, 0x07, who, p, "", false);
        // After the last step reply, not a further step later.
        schedule(d, from, lastReply + d.num("restart_delay_ms", 500), dg, "restart notice " + d.get("host"));
    }
}

void TestDevice::handle(const std::string& data, const sockaddr_in& from) {
    // In loopback mode, requests from any other address are dropped without a log line.
    if (loopback && from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return;
    pp::Parsed in;
    if (!pp::parse_datagram(data, in)) {
        note("recv malformed " + std::to_string(data.size()) + " bytes");
        return;
    }
    const uint16_t code = static_cast<uint16_t>((in.code0 << 8) | in.code1);
    // Discovery goes to every device, before any check bytes are compared.
    if (code == 0x0101) {
        for (auto& d : devices) discovery(d, from);
        return;
    }
    if (pp::check_bytes(in.payload) != in.check) {
        note("recv bad check bytes code=" + hex(data.substr(0, 2)));
        return;
    }
    const std::string plain = pp::descramble(in.payload, in.key);
    // Each device whose MAC matches field6 answers, so devices sharing a MAC each reply. A request
    // that matches none gets no reply and no unknown-code log line.
    for (auto& d : devices) {
        if (d.mac() != in.field6) continue;
        switch (code) {
        case 0x0201: login(d, from, in.key, plain); break;
        case 0x0203: conf(d, from, in.key, plain); break;
        case 0x0501: upgrade(d, from, in.key, plain); break;
        default: note("recv unknown code=" + hex(data.substr(0, 2))); break;
        }
    }
}

int TestDevice::run(const std::string& readyFile) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        std::perror("socket");
        return 1;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without SO_BROADCAST, sendto to a broadcast address is refused; loopback never needs it.
    if (!loopback) setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = loopback ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        return 1;
    }
    // Written only after bind succeeds, so a test waiting for this file knows the port is open; it
    // holds the pid, which a test can use to signal the process.
    if (!readyFile.empty()) std::ofstream(readyFile) << getpid() << '\n';
    note("listening on port " + std::to_string(port));
    char buf[65536];
    while (!g_stop) {
        // Waits at most 200 ms, and less when a reply falls due sooner; an overdue reply clamps
        // the wait to 0, so poll returns at once.
        int timeout = 200;
        const auto now = Clock::now();
        for (auto& p : pending_)
            timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(
                                                 0, std::chrono::duration_cast<std::chrono::milliseconds>(p.at - now).count())));
        pollfd pf{fd_, POLLIN, 0};
        int r = poll(&pf, 1, timeout);
        if (r > 0 && (pf.revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // At most one datagram is read per pass.
            if (n >= 0) handle(std::string(buf, static_cast<std::size_t>(n)), from);
        }
        const auto t = Clock::now();
        // The stable sort keeps replies with the same due time in the order they were scheduled,
        // for example upgrade replies with step_ms 0.
        std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& x, const Pending& y) { return x.at < y.at; });
        while (!pending_.empty() && pending_.front().at <= t) {
            Pending p = pending_.front();
            pending_.erase(pending_.begin());
            // A second guard: in loopback mode every reply goes to 127.0.0.1.
            if (loopback) p.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A send error is not checked; the send line is logged anyway.
            sendto(fd_, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to);
            note("send " + p.note);
        }
    }
    close(fd_);
    return 0;
}

// True when this process runs in a network namespace made for tests: one of
// the named namespaces ("ip netns add", bound under /run/netns), or, where
// process 1's namespace can be read, any namespace but that one.
bool inOwnNetworkNamespace(std::string& why) {
    // Namespaces are compared by the device and inode of their /proc file.
    struct stat self{};
    if (stat("/proc/self/ns/net", &self) != 0) {
        why = "cannot read /proc/self/ns/net";
        return false;
    }
    for (const char* dir : {"/run/netns", "/var/run/netns"}) {
        std::error_code ec;
        // The error_code overload makes a missing directory yield no entries instead of throwing.
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            struct stat ns{};
            if (stat(e.path().c_str(), &ns) == 0 && ns.st_ino == self.st_ino && ns.st_dev == self.st_dev) return true;
        }
    }
    struct stat init{};
    // When process 1's namespace cannot be read, only a named namespace is accepted.
    if (stat("/proc/1/ns/net", &init) == 0) {
        if (init.st_ino != self.st_ino || init.st_dev != self.st_dev) return true;
        why = "this is the system's own network namespace (run it inside one made for tests, or use --loopback)";
        return false;
    }
    why = "not inside a named network namespace (run it with ip netns exec, or use --loopback)";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    TestDevice dev;
    std::string script, logFile, readyFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A flag given last, with no value, ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--script")
            script = value();
        else if (a == "--loopback")
            dev.loopback = true;
        else if (a == "--port")
            dev.port = std::atoi(value().c_str());
        else if (a == "--reply-port")
            dev.replyPort = std::atoi(value().c_str());
        else if (a == "--log")
            logFile = value();
        else if (a == "--ready")
            readyFile = value();
        else {
            std::cerr << "usage: pellora-testdevice --script FILE [--loopback] [--port N] [--reply-port N] [--log FILE] [--ready FILE]\n";
            return 2;
        }
    }
    if (script.empty()) {
        std::cerr << "pellora-testdevice: --script is required\n";
        return 2;
    }
    std::string err;
    if (!dev.loadScript(script, err)) {
        std::cerr << "pellora-testdevice: " << err << '\n';
        return 2;
    }
    // The namespace check is skipped only with --loopback; refusal exits with 3, while usage and
    // script errors exit with 2.
    if (!dev.loopback) {
        std::string why;
        if (!inOwnNetworkNamespace(why)) {
            std::cerr << "pellora-testdevice: refusing to run: " << why << '\n';
            return 3;
        }
    }
    // The log is opened in append mode, only after every check has passed.
    if (!logFile.empty()) dev.log.open(logFile, std::ios::app);
    // Both handlers are installed before run starts, so SIGTERM or SIGINT ends the loop, which
    // then closes the socket and returns 0.
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    return dev.run(readyFile);
}
