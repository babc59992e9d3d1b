#pragma once
// The copy engine's name rules.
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

}  // namespace backup
