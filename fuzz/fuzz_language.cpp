// The language-file reader of the backup engine on arbitrary file content:
// whether it takes the file (its size and longest line within limits), the
// section line after a marker, the counted and uncounted readings of a
// numbered section, in each of the file's encodings, the lines of a section
// up to the next marker (the words the program adds to the run log's rows),
// and the field functions its callers split that line with.
#include "engine/language.h"
#include "engine/row_words.h"
#include "fuzz/fuzz_check.h"
#include "rbframework/encoding.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The sections the program reads, and two that a file may hold by mistake.
const char* const kMarkers[] = {"9", "10", "11", "12", "", "[12]"};

// The lines of a file as a text reader sees them: ended by CR, LF or CRLF.
std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(s[i]);
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The file the input is written to, removed at exit.
char g_path[] = "/tmp/fuzz_language_XXXXXX";

const char* tempFile() {
    static const bool made = [] {
        const int fd = mkstemp(g_path);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { std::remove(g_path); });
        return true;
    }();
    (void)made;
    return g_path;
}

// Whether the reader takes the file at all: within its size, and no line
// (LF, CR or CR LF ends one) longer than its longest.
bool withinLimits(const std::string& s) {
    if (s.size() > static_cast<std::size_t>(backup::kMaxLanguageFileBytes)) return false;
    std::size_t line = 0;
    for (char c : s) {
        line = c == '\n' || c == '\r' ? 0 : line + 1;
        if (line > static_cast<std::size_t>(backup::kMaxLanguageLineBytes)) return false;
    }
    return true;
}

void checkFields(const std::string& line, const std::string& sep) {
    const int n = backup::CountFields(line, sep);
    FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) <= line.size() + 1);
    if (line.empty()) FUZZ_CHECK(n == 0);
    // The fields joined again give the line back.
    std::string joined;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) joined += sep;
        joined += backup::NthField(line, sep, i);
    }
    FUZZ_CHECK(joined == line);
    FUZZ_CHECK(backup::NthField(line, sep, n + 1).empty());
    FUZZ_CHECK(backup::NthField(line, sep, 0).empty());
    const std::string t = backup::Trim(line);
    FUZZ_CHECK(line.find(t) != std::string::npos);
    FUZZ_CHECK(backup::ReplaceAll(line, sep, sep) == line);
}

}  // namespace

// data[0]: the encoding (low 2 bits: 0 MacRoman, 1 Chinese, else none) and
// the marker (the rest); the rest: the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int select = data[0] & 3;
    const std::string marker = kMarkers[(data[0] >> 2) % 6];
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    {
        std::FILE* f = std::fopen(tempFile(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
        std::fclose(f);
    }
    const auto file = std::make_shared<rb::FolderItem>(tempFile());
    const std::optional<std::string> got = backup::ReadLanguageSection(file, select, marker);

    // What the reader must give: the line after the first line that is
    // the marker once decoded, "" when the file ends there.
    const rb::Encoding enc =
        select == 0 ? rb::Encoding::MacRoman : select == 1 ? rb::Encoding::MacChineseTrad : rb::Encoding::None;
    const bool readable = withinLimits(content);
    FUZZ_CHECK(backup::UsableLanguageFile(file) == readable);
    const std::vector<std::string> lines = linesOf(content);
    std::optional<std::string> want;
    for (std::size_t i = 0; readable && i < lines.size(); ++i) {
        if (rb::ConvertToUTF8(lines[i], enc) == marker) {
            want = i + 1 < lines.size() ? rb::ConvertToUTF8(lines[i + 1], enc) : std::string();
            break;
        }
    }
    FUZZ_CHECK(got == want);
    if (got) {
        FUZZ_CHECK(got->size() <= content.size() * 3);
        FUZZ_CHECK(got->find_first_of("\r\n") == std::string::npos);
        if (select <= 1) FUZZ_CHECK(fuzz::validUtf8(*got));
        checkFields(*got, ",");
        checkFields(*got, "?");
    }
    // No file: no section.
    FUZZ_CHECK(!backup::ReadLanguageSection(nullptr, select, marker));

    // The counted and uncounted readings of one numbered section (0 the
    // leading one), against the raw lines: markers are compared undecoded.
    const int section = (data[0] >> 2) % 20;
    std::size_t start = 0;
    bool found = readable && section == 0;
    if (readable && !found) {
        for (std::size_t i = 0; i < lines.size() && !found; ++i)
            if (lines[i] == std::to_string(section)) {
                start = i + 1;
                found = true;
            }
    }
    std::optional<int> count;
    if (found) {
        for (std::size_t i = start; i < lines.size(); ++i)
            if (lines[i] == std::to_string(section + 1)) {
                count = static_cast<int>(i - start) + 1;
                break;
            }
    }
    if (count) {
        const auto right = backup::ReadCountedSection(file, select, section, *count, *count - 1, "");
        FUZZ_CHECK(right.has_value());
        FUZZ_CHECK(right->size() == static_cast<std::size_t>(*count - 1));
        for (int i = 0; i + 1 < *count; ++i)
            FUZZ_CHECK((*right)[static_cast<std::size_t>(i)] == rb::ConvertToUTF8(lines[start + static_cast<std::size_t>(i)], enc));
        FUZZ_CHECK(!backup::ReadCountedSection(file, select, section, *count + 1, *count - 1, ""));
    } else {
        FUZZ_CHECK(!backup::ReadCountedSection(file, select, section, 1, 0, ""));
    }
    const auto uncounted = backup::ReadUncountedSection(file, select, section, 3);
    FUZZ_CHECK(uncounted.has_value() == (found && section > 0));
    if (uncounted) {
        FUZZ_CHECK(uncounted->size() == 3);
        for (std::size_t i = 0; i < 3; ++i)
            FUZZ_CHECK((*uncounted)[i] == (start + i < lines.size() ? rb::ConvertToUTF8(lines[start + i], enc) : std::string()));
    }
    // The lines up to the next marker of any section (1 to 19), at most 4.
    auto isMarker = [](const std::string& l) {
        for (int n = 1; n <= 19; ++n)
            if (l == std::to_string(n)) return true;
        return false;
    };
    const auto upTo = backup::ReadSectionLines(file, select, section, 4);
    FUZZ_CHECK(upTo.has_value() == (found && section > 0));
    if (upTo) {
        std::size_t want = 0;
        while (want < 4 && start + want < lines.size() && !isMarker(lines[start + want])) ++want;
        FUZZ_CHECK(upTo->size() == want);
        for (std::size_t i = 0; i < upTo->size(); ++i)
            FUZZ_CHECK((*upTo)[i] == rb::ConvertToUTF8(lines[start + i], enc));
    }
    // The words read from whatever the file holds keep the number first.
    const backup::RowWords words = backup::RowWords::Read(file, select);
    FUZZ_CHECK(words.Code(EIO).rfind("5", 0) == 0);
    return 0;
}
