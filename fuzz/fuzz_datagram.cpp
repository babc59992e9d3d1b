// Any received datagram: the check-byte test, then the addressee test and
// the dispatch to a handler.
#include "fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const std::string d(reinterpret_cast<const char*>(data), size);
    PacketProcess::current_target.byte_key(std::string(8, '\3'));
    PacketProcess::upg_phase = size % 5;
    PacketProcess::valid_response(d, static_cast<int32_t>(size));
    PacketProcess::valid_response(d, static_cast<int32_t>(size / 2));
    // The dispatch must stay inside the datagram whatever its check bytes say.
    PacketProcess::ProcessPKT(d);
    return 0;
}
