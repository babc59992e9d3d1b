#include "engine/copy_rules.h"

#include <cstdio>
#include <ctime>

#include "engine/language.h"
#include "rbframework/thread.h"

#include <QString>

#include <memory>
#include <vector>

namespace backup {

std::string ExtensionPattern(const std::string& name) {
    // The last dot-separated part (empty after a trailing dot).
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string pattern;
    pattern.reserve(name.size() - dot + 1);
    pattern.append("*.").append(name, dot + 1, std::string::npos);
    return pattern;
}

namespace {

// The entries of an excluded list as InExcludedList compares them: split at
// returns (line feeds read as spaces), each trimmed. A run asks for every
// file with the same list, so the last list's entries are kept (per thread;
// held by whoever is comparing, so a list read anew during a yield leaves
// those entries alone).
std::shared_ptr<const std::vector<QString>> ExcludedEntries(const std::string& excludes) {
    struct Kept {
        std::string excludes;
        std::shared_ptr<const std::vector<QString>> entries;
    };
    thread_local Kept kept;
    if (kept.entries && kept.excludes == excludes) return kept.entries;
    auto entries = std::make_shared<std::vector<QString>>();
    const std::string list = ReplaceAll(excludes, "\n", " ");
    std::size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        std::size_t end = list.find('\r', start);
        if (end == std::string::npos) end = list.size();
        entries->push_back(QString::fromStdString(Trim(list.substr(start, end - start))));
        start = end + 1;
    }
    kept.excludes = excludes;
    kept.entries = std::move(entries);
    return kept.entries;
}

}  // namespace

bool InExcludedList(const std::string& ext, const std::string& excludes) {
    if (ext.empty()) return false;
    const auto entries = ExcludedEntries(excludes);
    // (No list, nothing to compare: the common case of every file.)
    if (entries->empty()) return false;
    const QString e = QString::fromStdString(ext);
    const bool yields = rb::InThread();
    for (const QString& entry : *entries) {
        if (QString::compare(e, entry, Qt::CaseInsensitive) == 0) return true;
        if (yields) rb::YieldPointIfDue();
    }
    return false;
}

std::string TargetFolderName(const std::string& sourceName) {
    if (sourceName.empty() || sourceName.back() != ':') return sourceName;
    // The first character, whole (a UTF-8 sequence may take several bytes).
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(sourceName[0]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (len > sourceName.size()) len = 1;
    return sourceName.substr(0, len) + "(network drive)";
}

std::optional<std::time_t> EarliestInstantOf(const std::string& localText) {
    int y, mo, d, h, mi, sec;
    char tail;
    if (std::sscanf(localText.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6)
        return std::nullopt;
    std::optional<std::time_t> best;
    // Each reading of the fields (standard time, daylight-saving time) that
    // gives the same fields back is an instant the text stands for.
    for (int dst : {0, 1}) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = sec;
        tm.tm_isdst = dst;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) continue;
        struct tm back {};
        localtime_r(&t, &back);
        if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d || back.tm_hour != h ||
            back.tm_min != mi || back.tm_sec != sec)
            continue;
        if (!best || t < *best) best = t;
    }
    return best;
}

}  // namespace backup
