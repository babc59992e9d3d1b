#pragma once
// The language file as the backup engine reads it: one section's line, and
// the field functions its callers split that line with.
#include "rbframework/folderitem.h"

#include <optional>
#include <string>

namespace backup {

// The language in force: the backup home window's choice.
struct LanguageChoice {
    rb::FolderItemPtr file;  // nullptr: no language file, built-in English texts
    int select = 0;          // 0 English (MacRoman), 1 Chinese (MacChineseTrad)
};
LanguageChoice CurrentLanguage();

// Reads one section's line: opens the file anew, sets the encoding that
// `select` names (0 MacRoman, 1 MacChineseTrad, anything else none), reads
// lines until one is exactly `marker` and returns the next line ("" when the
// file ends right after the marker). nullopt when there is no file, it cannot
// be opened, or it ends before the marker. Inside a cooperative thread the
// reader yields after every line.
std::optional<std::string> ReadLanguageSection(const rb::FolderItemPtr& file, int select,
                                               const std::string& marker);
// The same with the language in force.
std::optional<std::string> ReadLanguageSection(const std::string& marker);

// Field functions on a separator: CountFields("a,b", ",") is 2, that of ""
// is 0; NthField counts from 1 and gives "" for a field the text lacks.
int CountFields(const std::string& s, const std::string& sep);
std::string NthField(const std::string& s, const std::string& sep, int n);
// Without leading and trailing blanks (spaces and tabs).
std::string Trim(const std::string& s);
// Every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to);

}  // namespace backup
