#pragma once
// The language file as the backup engine reads it: one section's line, and
// the field functions its callers split that line with.
#include "rbframework/folderitem.h"
#include "rbframework/streams.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace backup {

// A language: the file its texts are read from and how it is read. The
// engine keeps none of its own: the user's choice is the program's, which
// the application's task store holds (the home window asks it to, and
// knows its two fields as Wizard::lan_f and Wizard::lan_select); whoever
// reads a section hands the language to read it in. The engine asks its
// owner for the language in force when each of its lines is due
// (Engine::SetLanguageSource): a run takes it at its start and keeps it to
// its end (Run::Given::language), so a choice made during a run changes
// none of its rows midway.
struct LanguageChoice {
    rb::FolderItemPtr file;  // nullptr: no language file, built-in English texts
    int32_t select = 0;      // 0 English (MacRoman), 1 Chinese (MacChineseTrad)
};

// The largest language file that is read, and its longest line; a shipped
// file is a few KiB with lines of a few hundred bytes.
inline constexpr long long kMaxLanguageFileBytes = 1 << 20;
inline constexpr long long kMaxLanguageLineBytes = 16 << 10;

// Whether `file` may be read as a language file: a regular file (a link to
// one counts) whose content, as read, is at most kMaxLanguageFileBytes with
// no line longer than kMaxLanguageLineBytes; the size the file reports is
// not trusted (a link to a /proc file reports 0). A FIFO, a device, a larger
// file or a longer line is not read; *why (when given) then says which.
bool UsableLanguageFile(const rb::FolderItemPtr& file, std::string* why = nullptr);

// Reads a language file as text for the readers below, without waiting on
// a FIFO: nullptr when it cannot be opened or is not usable (see
// UsableLanguageFile), so the built-in texts stand in.
std::unique_ptr<rb::TextInputStream> OpenLanguageFile(const rb::FolderItemPtr& file);

// Reads one section's line: opens the file anew, sets the encoding that
// `select` names (0 MacRoman, 1 MacChineseTrad, anything else none), reads
// lines until one is exactly `marker` and returns the next line ("" when the
// file ends right after the marker). nullopt when there is no file, it cannot
// be opened, or it ends before the marker. Inside a cooperative thread the
// reader yields after every line.
std::optional<std::string> ReadLanguageSection(const rb::FolderItemPtr& file, int select,
                                               const std::string& marker);
// The same in the language `lang`.
std::optional<std::string> ReadLanguageSection(const LanguageChoice& lang, const std::string& marker);

// The two readings of a numbered section. Section 0 is the leading section
// (every line before the first line that is exactly "1"); section N opens at
// the first line that is exactly N (no blanks, no leading zero).
//
// Counted reading: a first pass, without an encoding, counts the section's
// lines plus its end marker (the marker of N + 1, or "1" for the leading
// section). When that count equals `expected`, a second pass returns the
// section's first `take` lines in the encoding of the language. Otherwise
// (a wrong count, or a marker missing before the end of the file) the
// section is incorrect: `message`, when not empty, is shown in a message
// box, and the result is nullopt. No file, or one that cannot be opened:
// nullopt without a message.
std::optional<std::vector<std::string>> ReadCountedSection(const rb::FolderItemPtr& file, int select,
                                                           int section, int expected, int take,
                                                           const std::string& message);
std::optional<std::vector<std::string>> ReadCountedSection(const LanguageChoice& lang, int section, int expected,
                                                           int take, const std::string& message);
// Uncounted reading: the `take` lines after the section's marker, in the
// encoding of the language; lines past the end of the file are empty.
// nullopt (never a message) when there is no file, it cannot be opened, or
// the marker is missing.
std::optional<std::vector<std::string>> ReadUncountedSection(const rb::FolderItemPtr& file, int select,
                                                             int section, int take);
std::optional<std::vector<std::string>> ReadUncountedSection(const LanguageChoice& lang, int section, int take);
// The lines of a section after its marker, up to the next line that is a
// marker of any section (a bare number from 1 to 19) or the end of the
// file, at most `take` of them: fewer when the section holds fewer. For the
// texts that stand after the lines an uncounted reader takes (no reader of
// the section counts them), so a file without them gives fewer lines, never
// the next section's. nullopt as for ReadUncountedSection.
std::optional<std::vector<std::string>> ReadSectionLines(const rb::FolderItemPtr& file, int select, int section,
                                                         int take);

// Field functions on a separator: CountFields("a,b", ",") is 2, that of ""
// is 0; NthField counts from 1 and gives "" for a field the text lacks.
int CountFields(const std::string& s, const std::string& sep);
std::string NthField(const std::string& s, const std::string& sep, int n);
// Without leading and trailing blanks (spaces and tabs).
std::string Trim(const std::string& s);
// Every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to);

}  // namespace backup
