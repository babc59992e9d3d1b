// The reboot handler's walk over a plain payload.
#include "fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Host& h = fuzz::setUp();
    // The input's size modulo 3 picks the brand, so inputs of every length reach each of the three
    // values.
    h.oem = size % 3 == 0 ? "Quorin" : size % 3 == 1 ? "Malvor" : "Other";
    // Six raw bytes including a zero byte, so the length is given and the embedded zero is kept.
    PacketProcess::current_target.byte_mac(std::string("\x00\x14\xFD\x10\x2A\x3B", 6));
    rb::MemoryBlock mb = fuzz::blockOf(data, size);
    PacketProcess::m_process_reboot_resp(mb);
    return 0;
}
