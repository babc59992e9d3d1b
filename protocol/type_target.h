#pragma once
// The record of the device being set up, with its fixed-width fields: a text
// field of N bytes keeps at most N bytes and reads back up to its first zero
// byte; a byte field keeps all its bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace PacketProcess {

template <std::size_t N>
class FixedText {
public:
    std::string get() const {
        std::size_t n = 0;
        while (n < N && b_[n] != 0) ++n;
        return std::string(reinterpret_cast<const char*>(b_.data()), n);
    }
    void set(const std::string& s) {
        b_.fill(0);
        for (std::size_t i = 0; i < N && i < s.size(); ++i) b_[i] = static_cast<uint8_t>(s[i]);
    }

private:
    std::array<uint8_t, N> b_{};
};

template <std::size_t N>
class FixedBytes {
public:
    std::string get() const { return std::string(reinterpret_cast<const char*>(b_.data()), N); }
    void set(const std::string& s) {
        b_.fill(0);
        for (std::size_t i = 0; i < N && i < s.size(); ++i) b_[i] = static_cast<uint8_t>(s[i]);
    }

private:
    std::array<uint8_t, N> b_{};
};

// One disk as the login reply describes it.
struct P_type_hdd {
    // Capacity in kilobytes, read as an unsigned number (disks of 2 TB and more).
    uint32_t capacity = 0;

    std::string hdd_type() const { return hdd_type_.get(); }
    void hdd_type(const std::string& s) { hdd_type_.set(s); }
    std::string hdd_version() const { return hdd_version_.get(); }
    void hdd_version(const std::string& s) { hdd_version_.set(s); }
    std::string hdd_status() const { return hdd_status_.get(); }
    void hdd_status(const std::string& s) { hdd_status_.set(s); }

    void clear() { *this = P_type_hdd{}; }

private:
    FixedText<64> hdd_type_, hdd_version_, hdd_status_;
};

class type_target {
public:
    static constexpr int kDisks = 9;

#define PP_TEXT_FIELD(name, field)                          \
    std::string name() const { return field.get(); }         \
    void name(const std::string& s) { field.set(s); }
    PP_TEXT_FIELD(str_IP, str_IP_)
    PP_TEXT_FIELD(str_ID, str_ID_)
    PP_TEXT_FIELD(str_PW, str_PW_)
    PP_TEXT_FIELD(byte_mac, byte_mac_)
    PP_TEXT_FIELD(byte_key, byte_key_)
    PP_TEXT_FIELD(RAID_type, RAID_type_)
    PP_TEXT_FIELD(RAID_status, RAID_status_)
    PP_TEXT_FIELD(set_IP, set_IP_)
    PP_TEXT_FIELD(set_mask, set_mask_)
    PP_TEXT_FIELD(raid_change_to, raid_change_to_)
    PP_TEXT_FIELD(str_PW_change_to, str_PW_change_to_)
#undef PP_TEXT_FIELD

    // 1 while the device answers.
    uint8_t link_alive = 0;
    // Row of the chosen device in the setup wizard's device list.
    int32_t list_row = 0;
    // Disk record i (0 to 8); any other index throws std::out_of_range.
    P_type_hdd& hdds(int i);
    const P_type_hdd& hdds(int i) const;
    // RAID capacity in kilobytes, read as an unsigned number like the disks'.
    uint32_t RAID_size = 0;
    // How many disk numbers the login reply shows in the disk list.
    uint8_t hdd_slots = 0;
    // 1 when a RAID is to be created.
    uint8_t raid_create = 0;
    // 1 selects the flash variant of the device agent.
    uint8_t flash_mode = 0;

    // Everything back to zero (program start).
    void clear() { *this = type_target{}; }

private:
    FixedText<16> str_IP_;
    FixedText<32> str_ID_, str_PW_;
    FixedBytes<6> byte_mac_;
    FixedBytes<8> byte_key_;
    std::array<P_type_hdd, kDisks> hdds_{};
    FixedText<8> RAID_type_;
    FixedText<64> RAID_status_;
    FixedText<16> set_IP_, set_mask_;
    FixedText<1> raid_change_to_;
    FixedText<32> str_PW_change_to_;
};

}  // namespace PacketProcess
