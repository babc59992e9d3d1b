#pragma once
// Texts compared as the program compares names, keys and flags it reads:
// letter case aside (one byte at a time, as std::tolower folds it).
#include <cctype>
#include <string_view>

namespace rb {

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace rb
