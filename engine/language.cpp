/*
 * Reads a language file whole and within size limits, then pulls numbered sections or single
 * marked lines out of it, with helpers to split, trim and rewrite the lines it returns.
 * OpenLanguageFile is the one place the file is read; openLanguageFile adds the encoding, and
 * skipToSection positions a fresh stream just past a marker. Each reader opens its own stream, so
 * no state is shared between calls and they need no order. ReadCountedSection opens the file
 * twice: once raw to check the section's line count, once in the language's encoding to take the
 * lines.
 */
#include "engine/language.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "rbframework/boundedtext.h"
#include "rbframework/dialogs.h"
#include "rbframework/streams.h"
#include "rbframework/thread.h"

namespace backup {

namespace {

rb::BoundedText readLanguageFile(const rb::FolderItemPtr& file) {
    // The long long limits go in as std::size_t; 1 MiB and 16 KiB fit any size_t.
    return rb::ReadBoundedText(file->path(), {static_cast<std::size_t>(kMaxLanguageFileBytes),
                                              static_cast<std::size_t>(kMaxLanguageLineBytes)});
}

}  // namespace

bool UsableLanguageFile(const rb::FolderItemPtr& file, std::string* why) {
    if (!file) {
        if (why) *why = "there is no file";
        return false;
    }
    const rb::BoundedText text = readLanguageFile(file);
    // *why is written whatever the outcome, so a string the caller reuses is always overwritten.
    if (why) *why = text.refusal;
    return text.ok();
}

std::unique_ptr<rb::TextInputStream> OpenLanguageFile(const rb::FolderItemPtr& file) {
    if (!file) return nullptr;
    // Read whole and within limits on every open: the file may have changed
    // since it was chosen.
    rb::BoundedText text = readLanguageFile(file);
    if (!text.ok()) return nullptr;
    // The stream reads from the bytes read above, so later reads never go back to the file.
    return std::make_unique<rb::TextInputStream>(std::move(text.bytes));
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
    // Checked once per call rather than once per line.
    const bool yields = rb::InThread();
    while (!in->EOF()) {
        std::string line = in->ReadLine();
        if (yields) rb::YieldPoint();
        // The first line equal to the marker wins; a later duplicate marker is never reached.
        if (line == marker) return in->EOF() ? std::string() : in->ReadLine();
    }
    return std::nullopt;
}

std::optional<std::string> ReadLanguageSection(const LanguageChoice& lang, const std::string& marker) {
    return ReadLanguageSection(lang.file, lang.select, marker);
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
    // A fresh stream already stands at the first line, so nothing is read.
    if (section == 0) return true;
    const std::string marker = std::to_string(section);
    const bool yields = rb::InThread();
    while (!in.EOF()) {
        // The marker line is consumed here, so the caller's next ReadLine gives the section's
        // first line.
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
        // Encoding -1 leaves the bytes raw, so the count does not depend on the language; the
        // block closes this stream before the second pass opens another.
        auto in = openLanguageFile(file, -1);
        if (!in) return std::nullopt;
        if (skipToSection(*in, section)) {
            const std::string end = std::to_string(section + 1);
            const bool yields = rb::InThread();
            int count = 0;
            bool ended = false;
            while (!in->EOF()) {
                ++count;
                // The end marker counts as a line. Section 3 as "3", x, y, "4" gives count 3 at
                // "4", so expected must be 3.
                if (in->ReadLine() == end) {
                    ended = true;
                    break;
                }
                if (yields) rb::YieldPoint();
            }
            correct = ended && count == expected;
        }
    }
    if (!correct) {
        if (!message.empty()) rb::MsgBox(message);
        return std::nullopt;
    }
    auto in = openLanguageFile(file, select);
    if (!in || !skipToSection(*in, section)) return std::nullopt;
    std::vector<std::string> lines;
    // A negative take would wrap to a huge size_t; max keeps the reserve at 0 and the loop below
    // adds nothing.
    lines.reserve(static_cast<std::size_t>(std::max(take, 0)));
    // Exactly take entries for any positive take, padded with "" past the end of the file.
    for (int i = 0; i < take; ++i) lines.push_back(in->EOF() ? std::string() : in->ReadLine());
    return lines;
}

std::optional<std::vector<std::string>> ReadCountedSection(const LanguageChoice& lang, int section, int expected,
                                                           int take, const std::string& message) {
    return ReadCountedSection(lang.file, lang.select, section, expected, take, message);
}

std::optional<std::vector<std::string>> ReadUncountedSection(const rb::FolderItemPtr& file, int select,
                                                             int section, int take) {
    auto in = openLanguageFile(file, select);
    // Section 0 is refused here, unlike ReadCountedSection; a null file fails in OpenLanguageFile.
    if (!in || section < 1 || !skipToSection(*in, section)) return std::nullopt;
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(std::max(take, 0)));
    for (int i = 0; i < take; ++i) lines.push_back(in->EOF() ? std::string() : in->ReadLine());
    return lines;
}

std::optional<std::vector<std::string>> ReadUncountedSection(const LanguageChoice& lang, int section, int take) {
    return ReadUncountedSection(lang.file, lang.select, section, take);
}

namespace {

// A line that is the marker of a section: a number from 1 to 19, as the
// readers compare it (no blank, no leading zero).
bool isMarkerLine(const std::string& line) {
    for (int n = 1; n <= 19; ++n)
        if (line == std::to_string(n)) return true;
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> ReadSectionLines(const rb::FolderItemPtr& file, int select, int section,
                                                         int take) {
    auto in = openLanguageFile(file, select);
    if (!in || section < 1 || !skipToSection(*in, section)) return std::nullopt;
    std::vector<std::string> lines;
    while (static_cast<int>(lines.size()) < take && !in->EOF()) {
        std::string line = in->ReadLine();
        // The stopping marker is read and dropped with the stream; a line such as "07" or " 3" is
        // kept as text.
        if (isMarkerLine(line)) break;
        lines.push_back(std::move(line));
    }
    return lines;
}

int CountFields(const std::string& s, const std::string& sep) {
    if (s.empty()) return 0;
    // With no separator the whole text is one field, matching NthField's n == 1 case.
    if (sep.empty()) return 1;
    int n = 1;
    // Each separator found adds a field: "a,,b" gives 3, "a," gives 2.
    for (std::size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, p + sep.size())) ++n;
    return n;
}

std::string NthField(const std::string& s, const std::string& sep, int n) {
    if (n < 1 || s.empty()) return {};
    if (sep.empty()) return n == 1 ? s : std::string();
    std::size_t start = 0;
    for (int i = 1; i < n; ++i) {
        std::size_t p = s.find(sep, start);
        // Fewer separators than n - 1: NthField("a,b", ",", 3) stops here with "".
        if (p == std::string::npos) return {};
        start = p + sep.size();
    }
    std::size_t end = s.find(sep, start);
    // No later separator means the field runs to the end: NthField("a,b,c", ",", 2) takes start 2,
    // end 3, giving "b".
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
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again: ReplaceAll("aa", "a", "aa") gives "aaaa" and ends.
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

}  // namespace backup
