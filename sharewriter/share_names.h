#pragma once
// The names files get on the device's share.
//
// One name on the share: a local name maps to its share name by ShareName,
// the mapping the share's mount (rclone's SMB client, mounted with its
// default name encoding) makes of the names it is given, so that a file
// written through the mount, by the share writer's helpers or by the walk
// has one name there. The share refuses : * ? " < > | \ and control
// characters in names, and stores names with a trailing space or period in a
// way other clients cannot open; those go to look-alike characters
// (":" -> U+FF1A, "\x01" -> U+2401, a trailing " " -> U+2420, a trailing "."
// -> U+FF0E). A byte that is not part of UTF-8 becomes U+201B and its two
// capital hex digits. A look-alike character already in a name is quoted
// with U+201B, so the share name tells the two apart.
//
// The names the program gives its own files beside a target, in the one
// form that the copy engine and the share writer both make and know:
//   temporary  "." + name + ".pellora-" + suffix
//   aside      "." + name + ".pellora-old-" + suffix
//   aside folder  ".pellora-old-" + suffix, holding the old target under its
//              own name, for a name too long for an aside name
//   probe folder  ".pellora-probe-" + suffix, where a helper asks the server
//              how it resolves names (empty files named like the folder's
//              entries); it goes when the helper is done with it
// The suffix is 6 random characters of [0-9a-z] and 6 more computed from
// them, so that a name a person typed or another program made is never
// taken for one of ours (only one in 36^6 would pass). The check covers the
// random part and the kind, not the name before it: the same file is seen
// under its local spelling through the mount and under its share spelling
// by the helpers. A name in a temporary name is cut at 200 bytes, at a
// character's boundary.
//
// An aside file is the old target moved out of the way while the new one is
// renamed into place; it is removed right after. One found later (a helper
// killed in between) goes back under its name when that name is missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backup::sharewire {

// The longest name (one path component) the share holds, in bytes of its
// share name.
constexpr std::size_t kMaxShareName = 255;

// Names longer than this do not fit in an aside name (255-byte limit): the
// old target goes into an aside folder under its own name instead.
constexpr std::size_t kMaxAsideBase = 229;

// The share name of one local name (a single path component).
std::string ShareName(std::string_view localName);
// Every "/"-separated part of a relative path mapped by ShareName.
std::string SharePath(std::string_view localPath);

// At most maxBytes of s, cut where a character begins (a byte that is not
// part of UTF-8 counts as a character of its own).
std::string CutAtCharacter(std::string_view s, std::size_t maxBytes);

std::string TemporaryName(const std::string& name, uint64_t random);
bool IsTemporaryFileName(const std::string& name);
// True when temp is a temporary name that TemporaryName makes for `name`.
bool IsTemporaryNameOf(const std::string& temp, const std::string& name);

std::string AsideName(const std::string& name, uint64_t random);  // empty when name is too long
// The target's name for an aside name; nothing for any other name.
std::optional<std::string> AsideTarget(const std::string& name);
std::string AsideFolderName(uint64_t random);
bool IsAsideFolderName(const std::string& name);
std::string ProbeFolderName(uint64_t random);
bool IsProbeFolderName(const std::string& name);
// A temporary name that Windows reserves (NUL.pellora-...): what the server
// lists a file of such a name under says whether it shows files under 8.3
// names of its own making. IsTemporaryFileName holds for it.
std::string ReservedTemporaryName(uint64_t random);

// True when a share name may be an 8.3 alias that a server resolves to a
// file of another name: an 8.3 name (at most eight characters, a period
// and at most three more, of printable ASCII, no blank) whose base holds
// the '~' of the names servers make, a letter or digit after it. Any other name reaches only a file of its own
// name (or, on a share that folds case, of that name in another case).
bool MayBeShortName(std::string_view shareName);
// True when a share name has the form of the 8.3 names a server makes for
// the long names it stores (Samba's: six characters, '~' and one more; a
// count after the first six characters): an 8.3 name holding '~' whose base
// fills all eight characters. Only such a name may, once the file under it
// is moved away, reach a long-named file of its folder.
bool MayBeMadeShortName(std::string_view shareName);
// True when a server gives a file of this share name an 8.3 name of its
// own making: the name is no valid 8.3 name (at most eight characters, a
// period and at most three more, of printable ASCII but for blanks and
// " * + , / : ; < = > ? [ \ ] |), or Windows reserves it.
bool NeedsShortName(std::string_view shareName);
// True when Windows reserves the share name (CON, aux.txt, com3.log ...):
// a server that mangles names lists such a file under an 8.3 name of its
// making, never under its own.
bool IsReservedName(std::string_view shareName);

// A destination inside the share, as ShareName makes its parts: relative,
// no empty, "." or ".." part, none longer than 255 bytes or ending in a
// space or period, valid UTF-8, none of the characters the share refuses
// (: * ? " < > | \ and control characters).
bool ValidSharePath(const std::string& path);
// True when a part of the path is longer than the share holds
// (kMaxShareName): such a path fails with ENAMETOOLONG, not EINVAL.
bool SharePathTooLong(const std::string& path);

// Percent-encodes a path for an smb:// address (every byte but
// [A-Za-z0-9-._~/]).
std::string UrlEncodePath(const std::string& path);

}  // namespace backup::sharewire
