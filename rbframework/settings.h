#pragma once
// Settings kept in "settings.ini" in the application folder (key=value
// lines, readable by the owner only). Values are never logged or shown.
#include <functional>
#include <string>

namespace rb {

// settings.ini is read only when it is a regular file (not a link) of the
// user's own that no one else may write; otherwise every setting has its
// default, and the handler given here (the application log) is told why,
// once for each new reason.
void SetSettingsReportHandler(std::function<void(const std::string&)> handler);

// The stored value, or defaultValue when the key is not set.
std::string Setting(const std::string& key, const std::string& defaultValue);
// Stores the value (the file is rewritten atomically).
void SetSetting(const std::string& key, const std::string& value);

} // namespace rb
