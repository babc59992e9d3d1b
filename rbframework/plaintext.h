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

// A tooltip that shows the text whole, as plain text on as many lines as
// it needs: escaped (never rendered as markup), its blanks kept, and
// wrapped to the tooltip's width, a long path after its slashes and any
// long run without a blank where it reaches the edge. Empty for an empty
// text (no tooltip).
QString WrappedToolTip(const QString& text);
// The text a WrappedToolTip shows (its words, without the wrapping).
QString ToolTipPlainText(const QString& toolTip);

} // namespace rb
