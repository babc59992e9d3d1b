#pragma once
// The names the share writer gives its files on the share, beside the
// target, in the copy engine's own form so that one leftover rule knows
// them all:
//   temporary  "." + name + ".pellora-" + 8 of [0-9a-z]
//   aside      "." + name + ".pellora-old-" + 8 of [0-9a-z]
// An aside file is the old target moved out of the way while the new one is
// renamed into place; it is removed right after. One found later (a helper
// killed in between) goes back under its name when that name is missing.
#include <cstdint>
#include <optional>
#include <string>

namespace backup::sharewire {

// Names longer than this cannot be kept whole in an aside name (255-byte
// limit); their temporary name is cut, as the engine's is.
constexpr std::size_t kMaxAsideBase = 230;

std::string TemporaryName(const std::string& name, uint64_t random);
std::string AsideName(const std::string& name, uint64_t random);  // empty when name is too long
bool IsTemporaryFileName(const std::string& name);
// The target's name for an aside name; nothing for any other name.
std::optional<std::string> AsideTarget(const std::string& name);

// A destination inside the share: relative, no empty, "." or ".." part, no
// backslash (the server's separator), no control characters.
bool ValidSharePath(const std::string& path);

// Percent-encodes a path for an smb:// address (every byte but
// [A-Za-z0-9-._~/]).
std::string UrlEncodePath(const std::string& path);

}  // namespace backup::sharewire
