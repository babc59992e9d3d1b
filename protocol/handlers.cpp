// The reply handlers: discovery, login (with the next step after it),
// configuration, upgrade step and restart notice.
#include "protocol/disk_list.h"
#include "protocol/internal.h"
#include "protocol/packetprocess.h"

#include <algorithm>
#include <vector>

namespace PacketProcess {

namespace {

// Upper-case hexadecimal digits of a number, without leading zeros ("0"
// for 0).
std::string hexText(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return out;
}

// The payload of a handler's block (the block less its two check bytes).
std::string payloadOf(const rb::MemoryBlock& mb) {
    if (mb.Size() <= kCheckSize) return {};
    return mb.StringValue(0, mb.Size() - kCheckSize);
}

// A scrambled reply's payload, descrambled, and the zero-filled working block
// that holds it from its first byte. A payload longer than the block is
// walked only as far as the block holds it.
struct Working {
    std::string payload;
    rb::MemoryBlock block{kWorkingBlock};
    explicit Working(const rb::MemoryBlock& mb) {
        payload = pkt_decode(payloadOf(mb));
        if (payload.size() > kWorkingBlock) payload.resize(kWorkingBlock);
        block.LittleEndian = LittleEndian;
        block.StringValue(0, payload.size(), payload);
    }
    uint8_t byte(std::size_t off) const { return block.Byte(off); }
    uint32_t u32(std::size_t off) const { return block.UInt32Value(off); }
};

bool listedByHost(const std::string& mac, void*) { return host().device_is_listed(mac); }

std::string dnsText(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\r') {
            out += ',';
            if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
        } else if (v[i] == '\n') {
            out += ',';
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ discovery

bool brand_accepts(const std::string& brand, const std::string& model) {
    if (text_equal(brand, "Malvor")) return text_contains(model, "R7315") || text_contains(model, "R5146");
    if (text_equal(brand, "Quorin")) return text_contains(model, "QRX9172") || text_contains(model, "QRX58341");
    return true;
}

DiscoverResult parse_discover(const std::string& payload, const std::string& brand,
                             bool (*isListed)(const std::string& mac, void* ctx), void* ctx) {
    DiscoverResult c;
    DiscoveredDevice& d = c.device;
    d.HDInstalled = "Installed";
    Walker w(payload, LittleEndian);
    Record r;
    while (w.next(r)) {
        if (!r.fits) break;  // its value is not read
        const std::string value = payload.substr(r.value, r.attr_len);
        auto needs = [&](std::size_t n) { return r.value + n <= payload.size(); };
        auto firstByteText = [&](const char* zero, const char* one) -> std::string {
            if (value.empty()) return {};
            uint8_t b = static_cast<uint8_t>(value[0]);
            if (b == 0) return zero;
            if (b == 1) return one;
            return value;
        };
        bool endWalk = false;
        switch (r.attr_code) {
        case 0x0002:  // [02 00] model name
            d.ModelName = value;
            if (!brand_accepts(brand, value)) {
                c.rejected = true;
                return c;
            }
            break;
        case 0x0102: d.HostName = value; break;  // [02 01] host name
        case 0x0202: d.FirmwareVersion = value; break;  // [02 02] firmware version
        case 0x0902: d.HDInstalled = firstByteText("No", "Installed"); break;  // [02 09] disk installed
        case 0x0201:  // [01 02] IP address
        case 0x0301:  // [01 03] gateway
        case 0x0401:  // [01 04] netmask
        case 0x0501: {  // [01 05] broadcast
            if (!needs(4)) {
                endWalk = true;
                break;
            }
            std::string& field = r.attr_code == 0x0201   ? d.IP
                                 : r.attr_code == 0x0301 ? d.Gateway
                                 : r.attr_code == 0x0401 ? d.Netmask
                                                         : d.BroadcastAddress;
            field = address_text(payload, r.value);
            break;
        }
        case 0x0601: d.DNS = dnsText(value); break;  // [01 06] DNS servers
        case 0x0101:  // [01 01] MAC
            if (!needs(6)) {
                endWalk = true;
                break;
            }
            d.MAC = mac_text(payload, r.value);
            if (isListed && isListed(d.MAC, ctx)) {
                c.rejected = true;
                return c;
            }
            break;
        case 0x0801:  // [01 08] LAN port
            d.LANPort = text_equal(value, "eth0") ? std::string("LAN1") : text_equal(value, "eth1") ? std::string("LAN2") : value;
            break;
        case 0x0001: d.Mode = firstByteText("FixedIP", "DHCP"); break;  // [01 00] address mode
        default: break;
        }
        if (endWalk) break;
        handler_yield();
    }
    return c;
}

void m_process_discover_resp(rb::MemoryBlock& mb) {
    Host& h = host();
    DiscoverResult c = parse_discover(payloadOf(mb), h.OEM(), &listedByHost, nullptr);
    if (c.rejected) return;
    // The IP's sort key; the row's number and its order of arrival are the
    // device list's.
    c.device.IPValue = std::to_string(ip_to_value(c.device.IP));

    h.device_listed();
    h.end_wait(reply_code(PKT_DiscoverResponse));
    h.add_device(c.device);
}

// ---------------------------------------------------------------- login

namespace {

void startByRule(InstallThread t, const char* started, const char* ignored) {
    Host& h = host();
    int state = h.thread_state(t);
    if (state == 4 || state == 2) {
        h.thread_run(t);
        h.log(started);
    } else {
        h.log(ignored);
    }
}

// How long the login reply waits for the interface probe (steps of 3 s).
constexpr int kProbeWaitSteps = 20;

void next_step_after_login(bool auth_ok, const std::string& nas_version) {
    Host& h = host();
    auto& t = current_target;
    if (!auth_ok) {
        h.message("Authentication failed in info resp.");
        t.link_alive = 0;
        h.show_device_list();
        return;
    }
    t.link_alive = 1;
    if (!text_equal(t.RAID_type(), "N")) {
        h.log("login --> go to last phase");
        h.move_to_phase(5);
        return;
    }
    if (t.flash_mode != 1) {
        h.log("login --> go to set raid");
        h.move_to_phase(3);
        return;
    }
    const int order = compare_versions(nas_version, h.Udpr_Version());
    if (order > 0) {
        h.message("NAS version is newer than Setup Wizard, please upgrade to new Setup Wizard.");
        h.close_setup();
        return;
    }
    // The wait lets timers, sockets and threads go on: when the wizard has
    // left its phase meanwhile (the device list shown), the install this
    // login would start is not for the device now on screen.
    const uint64_t armed = h.phase_serial();
    auto left = [&] {
        if (h.phase_serial() == armed) return false;
        h.log("install after login dropped: the phase changed during the wait");
        return true;
    };
    for (int i = 0; i < kProbeWaitSteps && !h.probe_finished(); ++i) {
        h.sleep(3000);
        handler_yield();
        if (left()) return;
    }
    if (!h.probe_finished() || h.probe_interface() == -1) {
        h.log("Can not get correct network interface by check ftp");
        h.message("connect FTP Fail");
        if (left()) return;
    }
    if (order < 0) {
        startByRule(InstallThread::Upgrade_udpr_thread, "main_setup.Upgrade_udpr_thread.Run",
                    "ignore main_setup.Upgrade_udpr_thread.Run");
        return;
    }
    if (const DiskList* l = h.disk_list()) {
        auto status = [l](int row) { return l->at(row) ? l->at(row)->Status : std::string(); };
        if (status(0) == "3" || status(1) == "3") {
            if (!h.Confirm_CleanData()) {
                h.log("cancel clean --> go to rescan");
                h.show_device_list();
                return;
            }
            if (left()) return;
        }
    }
    startByRule(InstallThread::Upgrade_Thread, "main_setup.Upgrade_Thread.Run", "ignore main_setup.Upgrade_Thread.Run");
}

}  // namespace

void m_process_info_resp(rb::MemoryBlock& mb) {
    Host& h = host();
    auto& t = current_target;
    const Working w(mb);

    // What the reply describes starts afresh, for every disk and the RAID.
    t.RAID_type("");
    t.RAID_status("");
    t.flash_mode = 0;
    t.RAID_size = 0;
    DiskList* list = h.disk_list();
    if (list) list->Clear();
    for (int i = 0; i < type_target::kDisks; ++i) {
        t.hdds(i).clear();
        handler_yield();
    }

    int d = 0;
    bool auth_ok = false;
    std::string nas_version;
    // A field of disk d's row, when the list has one.
    auto cell = [&](DiskList::Field field, const std::string& text) {
        if (list && d >= 1 && d <= t.hdd_slots) list->Set(d - 1, field, text);
    };
    Walker walk(w.payload, LittleEndian);
    Record r;
    while (walk.next(r)) {
        if (!r.fits) break;  // its value is not read
        const std::string value = w.payload.substr(r.value, r.attr_len);
        const bool haveDisk = d >= 0 && d < type_target::kDisks;
        switch (r.attr_code) {
        case 0x0200: nas_version = value; break;  // [00 02] agent version
        case 0x0203:                               // [03 02] login accepted
            if (static_cast<int8_t>(w.byte(r.value)) == 1) {
                auth_ok = true;
                t.str_ID(current_ID);
                t.str_PW(current_PW);
                h.Old_PW(current_PW);
            } else {
                h.Timer1_mode_off();
            }
            break;
        case 0x0004:  // [04 00] disk number
            d = static_cast<int8_t>(w.byte(r.value));
            if (list && d >= 1 && d <= t.hdd_slots) list->Add(std::to_string(d));
            break;
        case 0x0104:  // [04 01] capacity
            if (haveDisk) {
                t.hdds(d).capacity = w.u32(r.value);
                cell(DiskList::Field::Capacity, capacity_text(t.hdds(d).capacity));
            }
            break;
        case 0x0204:  // [04 02] model
            if (haveDisk) {
                t.hdds(d).hdd_type(value);
                cell(DiskList::Field::Model, t.hdds(d).capacity > 0 ? value.substr(0, 64) : std::string("N/A"));
            }
            break;
        case 0x0304:  // [04 03] disk firmware version
            if (haveDisk) {
                t.hdds(d).hdd_version(value);
                cell(DiskList::Field::Version, value.substr(0, 64));
            }
            break;
        case 0x0404:  // [04 04] disk status
            if (haveDisk) {
                t.hdds(d).hdd_status(value);
                cell(DiskList::Field::Status, value.substr(0, 64));
            }
            break;
        case 0x0005: t.RAID_type(value); break;  // [05 00]
        case 0x0105:                             // [05 01] RAID capacity
            t.RAID_size = text_begins(t.RAID_type(), "N") ? 0 : w.u32(r.value);
            break;
        case 0x0205: t.RAID_status(value); break;  // [05 02]
        case 0x010b: t.flash_mode = w.byte(r.value) == 0x31 ? 0 : 1; break;  // [0b 01]
        default: break;
        }
        handler_yield();
    }
    h.end_wait(reply_code(PKT_InfoResponse));
    next_step_after_login(auth_ok, nas_version);
}

// -------------------------------------------------------- configuration

void m_process_conf_resp(rb::MemoryBlock& mb) {
    Host& h = host();
    auto& t = current_target;
    const Working w(mb);
    uint8_t result = 0;
    bool authenticated = true;
    bool raidMade = false;
    Walker walk(w.payload, LittleEndian);
    Record r;
    while (walk.next(r)) {
        // Acted on by the byte after its header, even when its value runs
        // past the end (the walk then ends).
        const uint8_t v = w.byte(r.value);
        switch (r.attr_code) {
        case 0x0100: result = v; break;               // [00 01] result
        case 0x0203: authenticated = v == 1; break;  // [03 02] authentication
        case 0x0502: h.time_check(v == 1); break;     // [02 05] clock set
        case 0x0005: raidMade = v == 1; break;        // [05 00] RAID created
        default: break;
        }
        handler_yield();
    }
    // The volume counts as made only by a reply that reports success: a
    // refused request leaves the record with the level still to create.
    if (raidMade && authenticated && result == 1) {
        h.SET_RAID_DONE(0);
        t.RAID_type(t.raid_change_to());
        t.raid_change_to("-");
        t.raid_create = 0;
    }
    h.end_wait(reply_code(PKT_ConfResponse));
    if (authenticated && result == 1) {
        t.link_alive = 1;
    } else {
        // The exchange counts as failed before the message is up: a waiting
        // thread that runs under the message sees the failure, not a reply.
        t.link_alive = 0;
        h.exchange_failed();
        h.message(authenticated ? "Setup fail, please check your HDD and network." : "Authentication failed in conf resp.");
    }
}

// -------------------------------------------------------------- upgrade

void m_process_upgrade_resp(rb::MemoryBlock& mb) {
    Host& h = host();
    auto& t = current_target;
    const Working w(mb);
    uint8_t result = 0;
    int8_t formatState = 0, installState = 0, agentState = 0;
    Walker walk(w.payload, LittleEndian);
    Record r;
    while (walk.next(r)) {
        const uint8_t v = w.byte(r.value);
        h.log("ATTR=" + hexText(r.attr_code) + " Resp=" + hexText(v));
        switch (r.attr_code) {
        case 0x0100: result = v; break;                                // [00 01]
        case 0x030b: formatState = static_cast<int8_t>(v); break;   // [0b 03]
        case 0x050b: installState = static_cast<int8_t>(v); break;  // [0b 05]
        case 0x060b: agentState = static_cast<int8_t>(v); break;    // [0b 06]
        default: break;
        }
        handler_yield();
    }
    const uint16_t code = reply_code(PKT_UpgradeResponse);
    h.end_wait(code);
    if (result != 1) {
        h.log("Authentication failed in upgrade response");
        t.link_alive = 0;
        h.exchange_failed();
        return;
    }
    auto failed = [&](const char* text) {
        h.log(text);
        t.link_alive = 0;
        h.exchange_failed();
        h.message(text);
    };
    // A step reported started has no reply time-out any more: it waits for
    // the device's further report (the setup wizard bounds that wait).
    switch (upg_phase) {
    case 1:
        if (formatState == 1) {
            t.link_alive = 1;
            h.FORMAT_DONE(0);
        } else if (formatState == 0) {
            h.step_started(1);
        } else {
            failed("Format HDD fail, please check your HDD and network.");
        }
        break;
    case 2:
        if (installState == 1) {
            t.link_alive = 1;
            h.INSTALL_DONE(0);
        } else if (installState == 0) {
            h.step_started(2);
        } else {
            failed("Install F/W fail, please check your HDD and network.");
        }
        break;
    case 4:
        if (agentState == 1) {
            t.link_alive = 1;
            h.UPGRADE_UDPR_DONE(0);
        } else if (agentState == 0) {
            h.step_started(4);
        } else {
            failed("Upgrade udpr fail, please check your HDD and network.");
        }
        break;
    default: break;
    }
}

// ------------------------------------------------------- restart notice

void m_process_reboot_resp(rb::MemoryBlock& mb) {
    const std::string payload = payloadOf(mb);
    std::string mac, ip;
    bool haveMac = false, haveIp = false, broken = false;
    Walker walk(payload, LittleEndian);
    Record r;
    while (walk.next(r)) {
        const bool known = r.attr_code == 0x0101 || r.attr_code == 0x0201;
        if (known) {
            const std::size_t need = r.attr_code == 0x0101 ? 6 : 4;
            if (!r.fits || r.value + need > payload.size()) {
                broken = true;  // a value past the end: the notice does not count
                break;
            }
            if (r.attr_code == 0x0101) {
                mac = payload.substr(r.value, 6);
                haveMac = true;
            } else {
                ip = address_text(payload, r.value);
                haveIp = true;
            }
        }
        handler_yield();
    }
    if (broken || !haveMac || mac != current_target.byte_mac()) return;
    // A notice without an address keeps the address the device had.
    if (haveIp) current_target.str_IP(ip);
    host().REBOOT_DONE(0);
}

}  // namespace PacketProcess
