#pragma once
// The device protocol module: the device record, the request builders, the
// reply check and dispatch and the reply handlers.
#include "protocol/codec.h"
#include "protocol/host.h"
#include "protocol/type_target.h"
#include "protocol/wire_views.h"
#include "rbframework/memoryblock.h"

#include <cstdint>
#include <string>

namespace rb {
struct Datagram;
}

namespace PacketProcess {

// Held packet codes: a request's code is group x 256 + kind, a received
// code group + kind x 256.
constexpr uint16_t PKT_DiscoverRequest = 0x0101;
constexpr uint16_t PKT_DiscoverResponse = 0x0201;
constexpr uint16_t PKT_InfoRequest = 0x0201;
constexpr uint16_t PKT_InfoResponse = 0x0202;
constexpr uint16_t PKT_ConfRequest = 0x0203;
constexpr uint16_t PKT_ConfResponse = 0x0402;
constexpr uint16_t PKT_UpgradeRequest = 0x0501;
constexpr uint16_t PKT_UpgradeResponse = 0x0205;
constexpr uint16_t PKT_RebootNotify = 0x0701;
// waitfor after a reply time-out: every datagram is dropped.
constexpr uint16_t WAIT_TIMED_OUT = 0xFFFF;

// Ports of the exchanges: requests go to the devices' port, replies come to
// the computer's reply port. PELLORA_DEVICE_PORT and PELLORA_REPLY_PORT
// move them (tests that run beside each other on 127.0.0.1).
int DevicePort();  // 11000
int ReplyPort();   // 11001

// Size of the working block of the scrambled replies.
constexpr std::size_t kWorkingBlock = 512;

// Module properties.
extern type_target current_target;
extern std::string current_ID;
extern std::string current_PW;
extern uint16_t waitfor;
extern int32_t upg_phase;
extern bool LittleEndian;
extern rb::MemoryBlock mblock;
extern int32_t mblock_len;

// Module set-up: creates the buffer and clears the device record's address,
// login, key, MAC, the texts to configure and raid_create; returns the
// buffer's size.
int32_t init(int32_t len);

// Payload scrambling with current_target's key.
std::string pkt_encode(const std::string& data);
std::string pkt_decode(const std::string& data);

// Conversions.
std::string gen_key();
std::string str_to_ip(const std::string& text);
std::string str_to_mac(const std::string& text);
int32_t ip_to_value(const std::string& text);

// Request builders: the finished datagram.
std::string m_process_discovery_request();
std::string m_process_info_request(const std::string& id, const std::string& pw);
std::string m_process_conf_request(const std::string& item);
std::string m_process_upgrade_request(int32_t step);

// Reply acceptance and dispatch.
bool valid_response(const std::string& data, int32_t size);
void ProcessPKT(const rb::Datagram& d);
void ProcessPKT(const std::string& data);

// Reply handlers: the payload followed by its two check bytes.
void m_process_discover_resp(rb::MemoryBlock& mb);
void m_process_info_resp(rb::MemoryBlock& mb);
void m_process_conf_resp(rb::MemoryBlock& mb);
void m_process_upgrade_resp(rb::MemoryBlock& mb);
void m_process_reboot_resp(rb::MemoryBlock& mb);

// The default login ID and password of a device (settings
// "device_login_id" and "device_login_password", default "kelto").
std::string default_login_id();
std::string default_login_password();

// Agent versions compared field by field ("1.0.10.R7315" after
// "1.0.7.R7315"): numbers as numbers, other fields as texts without regard
// to case; a missing field orders first. <0, 0, >0.
int compare_versions(const std::string& a, const std::string& b);

// The disk list's capacity text: "976.8GB", "1,953.5GB", "-" for 0.
std::string capacity_text(uint32_t kilobytes);

// Pieces of the discovery reply handler, also used by the fuzz target.
struct DiscoverResult {
    DiscoveredDevice device;  // every field but IPValue, as the reply gave it
    bool rejected = false;    // another brand's model, or a device already listed
};
// Walks a plain discovery payload. brand is the brand value; isListed tells
// whether a MAC text is already listed (nullptr: nothing is).
DiscoverResult parse_discover(const std::string& payload, const std::string& brand,
                             bool (*isListed)(const std::string& mac, void* ctx), void* ctx);
bool brand_accepts(const std::string& brand, const std::string& model);

}  // namespace PacketProcess
