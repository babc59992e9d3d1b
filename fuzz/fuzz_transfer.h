#pragma once
// The FTP targets build the client without the application: its log lines
// are kept here in memory.
#include <string>
#include <vector>

namespace fuzz {
std::vector<std::string>& transferLog();
}  // namespace fuzz
