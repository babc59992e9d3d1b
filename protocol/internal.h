#pragma once
// Shared by the module's own sources.
#include <cstdint>
#include <string>

namespace PacketProcess {

// The code of the reply being dispatched by ProcessPKT (0 outside it).
extern uint16_t dispatched_code;
// The code a handler reports as its reply: the dispatched one, else its own.
inline uint16_t reply_code(uint16_t own) { return dispatched_code ? dispatched_code : own; }

// Yields to the cooperative threads when called from one.
void handler_yield();
// A scrambled request: header (code high byte first, MAC, key, length),
// the scrambled payload and its check bytes.
std::string assemble_request(uint16_t code, const std::string& plainPayload);

}  // namespace PacketProcess
