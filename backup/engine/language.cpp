#include "backup/engine/language.h"

#include "backup/home/wizard.h"
#include "rbframework/streams.h"
#include "rbframework/thread.h"

namespace backup {

LanguageChoice CurrentLanguage() {
    return LanguageChoice{win::Wizard::lan_f, win::Wizard::lan_select};
}

std::optional<std::string> ReadLanguageSection(const rb::FolderItemPtr& file, int select,
                                               const std::string& marker) {
    if (!file) return std::nullopt;
    auto in = file->OpenAsTextFile();
    if (!in) return std::nullopt;
    if (select == 0)
        in->SetEncoding(rb::Encoding::MacRoman);
    else if (select == 1)
        in->SetEncoding(rb::Encoding::MacChineseTrad);
    const bool yields = rb::InThread();
    while (!in->EOF()) {
        std::string line = in->ReadLine();
        if (yields) rb::YieldPoint();
        if (line == marker) return in->EOF() ? std::string() : in->ReadLine();
    }
    return std::nullopt;
}

std::optional<std::string> ReadLanguageSection(const std::string& marker) {
    LanguageChoice c = CurrentLanguage();
    return ReadLanguageSection(c.file, c.select, marker);
}

int CountFields(const std::string& s, const std::string& sep) {
    if (s.empty()) return 0;
    if (sep.empty()) return 1;
    int n = 1;
    for (std::size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, p + sep.size())) ++n;
    return n;
}

std::string NthField(const std::string& s, const std::string& sep, int n) {
    if (n < 1 || s.empty()) return {};
    if (sep.empty()) return n == 1 ? s : std::string();
    std::size_t start = 0;
    for (int i = 1; i < n; ++i) {
        std::size_t p = s.find(sep, start);
        if (p == std::string::npos) return {};
        start = p + sep.size();
    }
    std::size_t end = s.find(sep, start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

}  // namespace backup
