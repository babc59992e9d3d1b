#pragma once
#include <string>

namespace rb {

// The MD5 digest of bytes: 16 raw bytes.
std::string MD5(const std::string& bytes);

} // namespace rb
