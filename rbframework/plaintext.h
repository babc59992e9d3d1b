#pragma once
// Texts from outside (a device's host name, a task name, a firmware text)
// are shown and logged as plain text on one line: never as markup, and a
// line break or other control character never starts a new row or line.
#include <QString>

#include <string>

namespace rb {

// The text with every control character (below 0x20, DEL, C1 controls and
// the Unicode line and paragraph separators) replaced by one blank each.
// Invalid UTF-8 bytes are kept as they stand.
std::string OneLine(const std::string& text);
QString OneLine(const QString& text);

// True for a character that OneLine turns into a blank.
bool IsLineControl(char32_t c);

} // namespace rb
