/*
 * Reads text sections from the language file chosen in the backup home window, and supplies the
 * field helpers that callers use to split those lines. Every reader opens the file afresh through
 * OpenLanguageFile, which refuses anything but a regular file within kMaxLanguageFileBytes,
 * checked on the opened descriptor. Sections are found by scanning for a line equal to a marker,
 * yielding after lines inside a cooperative thread. ReadCountedSection makes two passes: a raw one
 * that checks the section's line count, then an encoded one that returns its lines.
 */
#include "backup/engine/language.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/home/wizard.h"
#include "rbframework/dialogs.h"
#include "rbframework/streams.h"
#include "rbframework/thread.h"

namespace backup {

LanguageChoice CurrentLanguage() {
    // Reads the wizard's static fields on each call, so a language switched in that window is seen
    // by the next read.
    return LanguageChoice{win::Wizard::lan_f, win::Wizard::lan_select};
}

namespace {

// Why a file of this kind and size is not read as a language file; empty
// when it may be.
std::string refusal(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_size > kMaxLanguageFileBytes)
        return "it is larger than " + std::to_string(kMaxLanguageFileBytes) + " bytes";
    return {};
}

}  // namespace

// stat follows symlinks, so a link to a suitable regular file passes. why receives the refusal
// text, or an empty string on success.
bool UsableLanguageFile(const rb::FolderItemPtr& file, std::string* why) {
    if (!file) {
        if (why) *why = "there is no file";
        return false;
    }
    struct stat st {};
    if (::stat(file->path().c_str(), &st) != 0) {
        if (why) *why = std::strerror(errno);
        return false;
    }
    const std::string r = refusal(st);
    if (why) *why = r;
    return r.empty();
}

std::unique_ptr<rb::TextInputStream> OpenLanguageFile(const rb::FolderItemPtr& file) {
    if (!file) return nullptr;
    // Non-blocking, so that opening a FIFO never waits for a writer; the
    // kind and size are checked on what was opened.
    const int fd = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !refusal(st).empty()) {
        ::close(fd);
        return nullptr;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    // With the checks done, O_NONBLOCK is cleared so stdio reads behave as ordinary blocking
    // reads.
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // If fdopen fails the descriptor is not owned by any FILE yet, so it is closed here.
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<rb::TextInputStream>(f);
}

std::optional<std::string> ReadLanguageSection(const rb::FolderItemPtr& file, int select,
                                               const std::string& marker) {
    if (!file) return std::nullopt;
    auto in = OpenLanguageFile(file);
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

namespace {

// Opens the file; `select` 0 and 1 set the Mac encodings, -1 (the counting
// pass) and any other value leave the bytes as they are.
std::unique_ptr<rb::TextInputStream> openLanguageFile(const rb::FolderItemPtr& file, int select) {
    auto in = OpenLanguageFile(file);
    if (!in) return nullptr;
    if (select == 0)
        in->SetEncoding(rb::Encoding::MacRoman);
    else if (select == 1)
        in->SetEncoding(rb::Encoding::MacChineseTrad);
    return in;
}

// Reads lines until one equals the marker of `section`; false at the end of
// the file. The leading section (0) starts at the first line.
bool skipToSection(rb::TextInputStream& in, int section) {
    if (section == 0) return true;
    const std::string marker = std::to_string(section);
    const bool yields = rb::InThread();
    while (!in.EOF()) {
        if (in.ReadLine() == marker) return true;
        if (yields) rb::YieldPoint();
    }
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> ReadCountedSection(const rb::FolderItemPtr& file, int select,
                                                           int section, int expected, int take,
                                                           const std::string& message) {
    if (!file) return std::nullopt;
    bool correct = false;
    {
        // The first pass uses select -1, meaning raw bytes, so the line count does not depend on
        // decoding.
        auto in = openLanguageFile(file, -1);
        if (!in) return std::nullopt;
        if (skipToSection(*in, section)) {
            const std::string end = std::to_string(section + 1);
            const bool yields = rb::InThread();
            int count = 0;
            bool ended = false;
            while (!in->EOF()) {
                // count includes the next section's marker line. For section 3 with four text
                // lines before "4", count ends at 5, so expected must be the number of text lines
                // plus one.
                ++count;
                if (in->ReadLine() == end) {
                    ended = true;
                    break;
                }
                if (yields) rb::YieldPoint();
            }
            // A section that runs to the end of the file without the next marker is never
            // accepted, whatever its length.
            correct = ended && count == expected;
        }
    }
    if (!correct) {
        // With an empty message, a mismatch returns nullopt without showing anything.
        if (!message.empty()) rb::MsgBox(message);
        return std::nullopt;
    }
    auto in = openLanguageFile(file, select);
    if (!in || !skipToSection(*in, section)) return std::nullopt;
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(std::max(take, 0)));
    // Exactly take lines are returned, with "" for each line past the end of the file. A take of 0
    // or less gives an empty vector.
    for (int i = 0; i < take; ++i) lines.push_back(in->EOF() ? std::string() : in->ReadLine());
    return lines;
}

std::optional<std::vector<std::string>> ReadCountedSection(int section, int expected, int take,
                                                           const std::string& message) {
    LanguageChoice c = CurrentLanguage();
    return ReadCountedSection(c.file, c.select, section, expected, take, message);
}

std::optional<std::vector<std::string>> ReadUncountedSection(const rb::FolderItemPtr& file, int select,
                                                             int section, int take) {
    auto in = openLanguageFile(file, select);
    // There is no count check here, and no section 0: section must be 1 or more.
    if (!in || section < 1 || !skipToSection(*in, section)) return std::nullopt;
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(std::max(take, 0)));
    for (int i = 0; i < take; ++i) lines.push_back(in->EOF() ? std::string() : in->ReadLine());
    return lines;
}

std::optional<std::vector<std::string>> ReadUncountedSection(int section, int take) {
    LanguageChoice c = CurrentLanguage();
    return ReadUncountedSection(c.file, c.select, section, take);
}

int CountFields(const std::string& s, const std::string& sep) {
    // Examples: "a,,b" with "," gives 3, and "," gives 2. With an empty separator, any non-empty
    // text is one field.
    if (s.empty()) return 0;
    if (sep.empty()) return 1;
    int n = 1;
    // Each search resumes after the whole separator, so "aaa" with "aa" finds one separator and
    // gives 2.
    for (std::size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, p + sep.size())) ++n;
    return n;
}

std::string NthField(const std::string& s, const std::string& sep, int n) {
    if (n < 1 || s.empty()) return {};
    if (sep.empty()) return n == 1 ? s : std::string();
    std::size_t start = 0;
    // Skips n-1 separators. For "a,b,c" with "," and n 2, start lands after the first comma and
    // the field ends at the second, giving "b". A missing separator gives "".
    for (int i = 1; i < n; ++i) {
        std::size_t p = s.find(sep, start);
        if (p == std::string::npos) return {};
        start = p + sep.size();
    }
    std::size_t end = s.find(sep, start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Trim(const std::string& s) {
    // Only spaces and tabs are trimmed; newlines and other whitespace stay.
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    // Searching resumes after the inserted text, so a replacement that contains from, such as "a"
    // to "aa", is not replaced again and the loop ends.
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

}  // namespace backup
