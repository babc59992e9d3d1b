#pragma once
// Text encodings (iconv). Bytes that do not convert become U+FFFD (to UTF-8)
// or '?' (from UTF-8); the conversion always ends.
#include <string>

namespace rb {

enum class Encoding { None, UTF8, MacRoman, MacChineseTrad };

std::string ConvertToUTF8(const std::string& bytes, Encoding from);
std::string ConvertFromUTF8(const std::string& utf8, Encoding to);

} // namespace rb
