#pragma once
// Bytes with descriptors over a Unix socket (SCM_RIGHTS): the program and
// the launcher (tools/smbwriter/launcher.cpp) hand each other a new
// helper's socket and a pidfd of it so. Knows nothing of the framework: the
// helper builds it too.
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace backup::sharewire {

// Sends data whole, with fd (when it is >= 0) attached to its first byte.
// False when the socket closed or failed.
bool SendWithFd(int socket, const std::string& data, int fd);

// One receive into buf: the byte count (0 at the end of the stream, -1 with
// errno on an error), the descriptors that came with the bytes appended to
// fds, close-on-exec. A message with more descriptors than fit (the rest
// lost) is an error, EBADMSG, with what did come in fds.
ssize_t ReceiveWithFds(int socket, char* buf, std::size_t size, std::vector<int>& fds, int flags = 0);

}  // namespace backup::sharewire
