// The conf reply handler: descrambling and the walk over its working block.
#include "fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const fuzz::Input in = fuzz::split(data, size);
    PacketProcess::current_target.byte_key(in.key);
    PacketProcess::current_target.hdd_slots = 2;
    PacketProcess::upg_phase = in.step == 3 ? 4 : in.step;
    rb::MemoryBlock mb = fuzz::blockOf(in.rest, in.restSize);
    PacketProcess::m_process_conf_resp(mb);
    return 0;
}
