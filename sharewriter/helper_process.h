#pragma once
// The share writer's helper processes, seen from the program: each started
// with its end of a new socket as its descriptor 3 and an environment of its
// own, given the share by its Hello, and ended by its pid. Used by the pools
// and by the owner of the connections (share_connections.h); nothing here is
// for the rest of the program.
#include "sharewriter/share_writer.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace backup::sharehelper {

constexpr const char* kHelperName = "pellora-smbwriter";

// Starts the helper with its end of a new socket as its fd 3; 0 with its pid
// and the pool's end, or the error.
int Launch(const std::string& helperPath, pid_t& pid, int& fd);
// Ends a helper: killed by its pid, reaped, its socket closed.
void End(pid_t pid, int fd);
// Writes all of data to the socket; false when it closed.
bool SendAll(int fd, const std::string& data);
// Overwrites a secret before it is let go.
void Wipe(std::string& s);

// The Hello that gives a helper the share, with the SMB library's time-out
// for one request set above the stall bound (its password wiped from the
// record once encoded).
bool EncodeHello(const ShareLogin& login, int64_t stallMs, std::string& out);
// What a Hello for login with that stall bound says, as a key: the server,
// its port, the share, the workgroup and the user, and the bound. "" for a
// login with a password (no helper waits holding one).
std::string HelloKey(const ShareLogin& login, int64_t stallMs);

}  // namespace backup::sharehelper
