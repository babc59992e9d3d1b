/*
 * Holds three independent, stateless name rules of the copy engine: a file's extension pattern, a
 * case-insensitive test against a task's excluded-extension list, and the destination name for a
 * source folder whose name ends with ":".
 */
#include "backup/engine/copy_rules.h"

#include "backup/engine/language.h"
#include "rbframework/thread.h"

#include <QString>

namespace backup {

std::string ExtensionPattern(const std::string& name) {
    int n = CountFields(name, ".");
    if (n < 2) return {};
    return "*." + NthField(name, ".", n);
}

bool InExcludedList(const std::string& ext, const std::string& excludes) {
    if (ext.empty()) return false;
    const std::string list = ReplaceAll(excludes, "\n", " ");
    const QString e = QString::fromStdString(ext);
    const bool yields = rb::InThread();
    std::size_t start = 0;
    // The `<=` bound lets the text after the last CR be read as an entry; a trailing CR yields one
    // last empty entry. Example: "*.tmp\r*.LOG" matches ext "*.log".
    while (start <= list.size() && !list.empty()) {
        std::size_t end = list.find('\r', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = Trim(list.substr(start, end - start));
        if (QString::compare(e, QString::fromStdString(entry), Qt::CaseInsensitive) == 0) return true;
        if (yields) rb::YieldPoint();
        start = end + 1;
    }
    return false;
}

std::string TargetFolderName(const std::string& sourceName) {
    if (sourceName.empty() || sourceName.back() != ':') return sourceName;
    // The first character, whole (a UTF-8 sequence may take several bytes).
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(sourceName[0]);
    // The lead byte gives the sequence length. Example: "Z:" has lead byte 0x5A, so len stays 1
    // and the result is "Z(network drive)".
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // A lead byte claiming more bytes than the name holds falls back to one byte, so substr never
    // reads past the end.
    if (len > sourceName.size()) len = 1;
    return sourceName.substr(0, len) + "(network drive)";
}

}  // namespace backup
