#pragma once
// The copy engine's name rules.
#include <ctime>
#include <optional>
#include <string>

namespace backup {

// "*." followed by the last "."-separated part of the name; "" when the name
// has no ".". "report.tar.gz" -> "*.gz", ".bashrc" -> "*.bashrc",
// "name." -> "*.", "noext" -> "".
std::string ExtensionPattern(const std::string& name);

// True when ext equals, letter case aside, one entry of the excluded list:
// entries are separated by CR, a LF counts as a blank, and each entry is
// trimmed. An empty ext is never excluded. Inside a cooperative thread the
// search yields after every entry that does not match.
bool InExcludedList(const std::string& ext, const std::string& excludes);

// The name a source folder's copy gets in the destination: its own name, or
// for a name that ends with ":" its first character and "(network drive)".
std::string TargetFolderName(const std::string& sourceName);

// The instant that a local date-time text "YYYY-MM-DD HH:MM:SS" stands
// for. In the hour that a daylight-saving change repeats, one text stands
// for two instants: the earlier one is taken. A text that does not parse,
// or names no existing local time, gives nothing.
std::optional<std::time_t> EarliestInstantOf(const std::string& localText);

}  // namespace backup
