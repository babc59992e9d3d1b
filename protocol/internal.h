#pragma once
// Shared by the module's own sources.
#include <cstdint>
#include <string>

namespace PacketProcess {

// Yields to the cooperative threads when called from one.
void handler_yield();
// A scrambled request: header (code high byte first, MAC, key, length),
// the scrambled payload and its check bytes.
std::string assemble_request(uint16_t code, const std::string& plainPayload);

}  // namespace PacketProcess
