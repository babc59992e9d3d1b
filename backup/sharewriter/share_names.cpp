/*
 * Builds the share writer's hidden names, "." + base + a mark + eight base-36 digits. It parses
 * them back through base(), which checks the leading dot, the mark and the digits. It also checks
 * destination paths and percent-encodes them.
 */
#include "backup/sharewriter/share_names.h"

namespace backup::sharewire {

namespace {

constexpr char kTempMark[] = ".pellora-";
constexpr char kAsideMark[] = ".pellora-old-";
constexpr std::size_t kSuffix = 8;

// Eight digits, least significant first, so only r modulo 36^8 shows: r = 37 gives "11000000".
std::string suffix(uint64_t r) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (std::size_t i = 0; i < kSuffix; ++i, r /= 36) s.push_back(digits[r % 36]);
    return s;
}

// "." + base (at least one character) + mark + suffix; the base, or nothing.
std::optional<std::string> base(const std::string& name, const char* mark, std::size_t markLen) {
    // The shortest accepted name has a one-byte base: ".a.pellora-0123abcd" is 19 bytes, at = 2,
    // base "a".
    if (name.size() < 2 + markLen + kSuffix || name[0] != '.') return std::nullopt;
    const std::size_t at = name.size() - kSuffix - markLen;
    if (name.compare(at, markLen, mark) != 0) return std::nullopt;
    for (std::size_t i = name.size() - kSuffix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    }
    return name.substr(1, at - 1);
}

}  // namespace

std::string TemporaryName(const std::string& name, uint64_t random) {
    // Cut to 200 bytes, the name stays within 255: 1 + 200 + 9 + 8 = 218.
    const std::string b = name.size() > 200 ? name.substr(0, 200) : name;
    return "." + b + kTempMark + suffix(random);
}

std::string AsideName(const std::string& name, uint64_t random) {
    // At most 1 + 230 + 13 + 8 = 252 bytes; an empty result tells the caller no aside name exists.
    if (name.empty() || name.size() > kMaxAsideBase) return {};
    return "." + name + kAsideMark + suffix(random);
}

// An aside name is not taken for a temporary one: the nine bytes before its suffix are
// "lora-old-", not ".pellora-".
bool IsTemporaryFileName(const std::string& name) { return base(name, kTempMark, sizeof kTempMark - 1).has_value(); }

std::optional<std::string> AsideTarget(const std::string& name) {
    auto b = base(name, kAsideMark, sizeof kAsideMark - 1);
    if (!b || b->find('/') != std::string::npos || *b == "." || *b == "..") return std::nullopt;
    return b;
}

bool ValidSharePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        // Splitting on '/' catches "a//b" as an empty part; each part must be 1 to 255 bytes.
        if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
        start = end + 1;
    }
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    return true;
}

std::string UrlEncodePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace backup::sharewire
