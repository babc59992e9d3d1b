#pragma once
// Settings kept in "settings.ini" in the application folder (key=value
// lines, readable by the owner only). Values are never logged or shown.
#include <string>

namespace rb {

// The stored value, or defaultValue when the key is not set.
std::string Setting(const std::string& key, const std::string& defaultValue);
// Stores the value (the file is rewritten atomically).
void SetSetting(const std::string& key, const std::string& value);

} // namespace rb
