#pragma once
// Shared set-up of the protocol fuzz targets: the module in its working byte
// order and a host that answers like the setup wizard without any window.
#include "protocol/packetprocess.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class Host : public PacketProcess::Host {
public:
    std::string Wizard_IP() const override { return "192.168.1.5"; }
    std::string Udpr_Version() const override { return "1.0.7.R7315"; }
    std::string OEM() const override { return oem; }
    bool probe_finished() override { return true; }
    std::string oem = "Quorin";
};

inline Host& setUp() {
    static Host h;
    PacketProcess::SetHost(&h);
    PacketProcess::LittleEndian = true;
    return h;
}

inline rb::MemoryBlock blockOf(const uint8_t* data, std::size_t size) {
    rb::MemoryBlock mb(size);
    for (std::size_t i = 0; i < size; ++i) mb.Byte(i, data[i]);
    return mb;
}

// Splits the first bytes off as the scrambling key (and a step), the rest
// is the handler's block.
struct Input {
    std::string key;
    int step = 0;
    const uint8_t* rest = nullptr;
    std::size_t restSize = 0;
};

inline Input split(const uint8_t* data, std::size_t size) {
    Input in;
    std::size_t n = size < 9 ? size : 9;
    if (n > 0) in.step = data[0] % 5;
    in.key.assign(reinterpret_cast<const char*>(data) + (n > 0 ? 1 : 0), n > 0 ? n - 1 : 0);
    in.key.resize(8, '\0');
    for (char& c : in.key) c = static_cast<char>(static_cast<uint8_t>(c) % 8);
    in.rest = data + n;
    in.restSize = size - n;
    return in;
}

}  // namespace fuzz
