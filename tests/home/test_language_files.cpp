// The shipped language files, read as every reader of the program reads them.
#include "engine/language.h"
#include "rbframework/encoding.h"
#include "rbframework/folderitem.h"
#include "tests/support/harness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Shipped {
    const char* file;
    int select;
};
// Each shipped file with the selector that every reader below takes as its second argument: 0 for
// en.txt, 1 for ch.txt.
const Shipped kFiles[] = {{"en.txt", 0}, {"ch.txt", 1}};

// Read in binary mode, so a CR before the LF stays at the end of the line, where the marker test
// can find it. A last line without an LF is still returned.
std::vector<std::string> rawLines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Accepts one or two digits whose value lies from 1 to 19. For example, "5" gives true with n = 5,
// while "0", "20" and "123" give false. Because only digits reach stoi, it cannot throw, and n is
// written even when the range check then fails.
bool bareNumber(const std::string& l, int& n) {
    if (l.empty() || l.size() > 2) return false;
    for (char c : l)
        if (c < '0' || c > '9') return false;
    n = std::stoi(l);
    return n >= 1 && n <= 19;
}

class ShippedLanguageFiles : public rbtest::AppTest {
protected:
    static fs::path shipped(const char* f) { return rbtest::sourceDir() / "resources" / f; }
};

TEST_F(ShippedLanguageFiles, EveryCountedReaderFindsItsCount) {
    // section, expected count (lines + end marker), lines taken
    struct Counted {
        int section, expected, take;
    };
    // expected is always take plus one, since the count includes the end marker. For example, {3,
    // 39, 38} reads section 3 expecting 39 and keeps its 38 text lines.
    const Counted counted[] = {{0, 11, 10}, {1, 10, 9},  {2, 8, 7},  {3, 39, 38},
                               {4, 13, 12}, {6, 14, 13}, {7, 16, 15}, {18, 7, 6}};
    for (const Shipped& s : kFiles) {
        auto f = rb::GetFolderItem(shipped(s.file).string());
        for (const Counted& c : counted) {
            auto lines = backup::ReadCountedSection(f, s.select, c.section, c.expected, c.take, "wrong count");
            ASSERT_TRUE(lines) << s.file << " section " << c.section;
            for (const auto& l : *lines) EXPECT_FALSE(l.empty()) << s.file << " section " << c.section;
        }
    }
    // The last argument of ReadCountedSection is "wrong count". After every read of both files, no
    // dialog has been shown.
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(ShippedLanguageFiles, EveryUncountedSectionHasItsLinesAndFields) {
    // section, lines taken, separator and fields of the first line (0: one text)
    struct Uncounted {
        int section, take;
        const char* sep;
        int fields;
    };
    // A fields value of 0 skips the field count. Section 12 is the one split on "?" rather than
    // ",", and its first line must give 11 fields.
    const Uncounted uncounted[] = {{5, 1, ",", 7},  {8, 1, "", 0},  {9, 1, "", 0},  {10, 1, ",", 4},
                                   {11, 1, ",", 5}, {12, 1, "?", 11}, {13, 6, "", 0}, {14, 5, "", 0},
                                   {15, 5, "", 0},  {16, 1, ",", 4}};
    for (const Shipped& s : kFiles) {
        auto f = rb::GetFolderItem(shipped(s.file).string());
        for (const Uncounted& u : uncounted) {
            SCOPED_TRACE(std::string(s.file) + " section " + std::to_string(u.section));
            auto lines = backup::ReadUncountedSection(f, s.select, u.section, u.take);
            ASSERT_TRUE(lines);
            for (const auto& l : *lines) EXPECT_FALSE(l.empty());
            if (u.fields) EXPECT_EQ(backup::CountFields((*lines)[0], u.sep), u.fields) << (*lines)[0];
        }
    }
}

TEST_F(ShippedLanguageFiles, JoinedLinesOfCountedSectionsHaveTheirFields) {
    struct Joined {
        int section, expected, take, line, fields;
    };
    const Joined joined[] = {{4, 13, 12, 7, 4}, {4, 13, 12, 10, 2}, {4, 13, 12, 12, 2},
                             {6, 14, 13, 5, 4}, {6, 14, 13, 8, 2},  {6, 14, 13, 13, 2}};
    for (const Shipped& s : kFiles) {
        auto f = rb::GetFolderItem(shipped(s.file).string());
        for (const Joined& j : joined) {
            auto lines = backup::ReadCountedSection(f, s.select, j.section, j.expected, j.take, "");
            ASSERT_TRUE(lines);
            EXPECT_EQ(backup::CountFields((*lines)[static_cast<std::size_t>(j.line - 1)], ","), j.fields)
                << s.file << " section " << j.section << " line " << j.line;
        }
    }
}

TEST_F(ShippedLanguageFiles, MarkersStandAloneInOrderAndNoContentLineIsABareNumber) {
    for (const Shipped& s : kFiles) {
        SCOPED_TRACE(s.file);
        auto lines = rawLines(shipped(s.file));
        std::vector<int> markers;
        for (const auto& l : lines) {
            int n = 0;
            if (bareNumber(l, n)) markers.push_back(n);
            // No blank around a number, no leading zero, no CR left over.
            EXPECT_EQ(l.find('\r'), std::string::npos);
            // A line of digits and blanks only must be a bare marker, so " 5", "5 " or "20" fail
            // here and show the line between brackets.
            if (!l.empty() && l.find_first_not_of("0123456789 ") == std::string::npos) EXPECT_TRUE(bareNumber(l, n)) << "[" << l << "]";
        }
        std::vector<int> expected;
        for (int n = 1; n <= 19; ++n) expected.push_back(n);
        // The markers must be exactly 1 to 19, each once and in rising order. The file must also
        // end on the "19" line itself.
        EXPECT_EQ(markers, expected);
        EXPECT_EQ(lines.back(), "19");
    }
}

TEST_F(ShippedLanguageFiles, EncodingsAreTheMacOnes) {
    // en.txt: MacRoman (plain ASCII here); ch.txt: Big5 that converts whole.
    for (const auto& l : rawLines(shipped("en.txt")))
        for (unsigned char c : l) EXPECT_LT(c, 0x80u) << l;
    const std::string bytes = readFile(shipped("ch.txt"));
    const std::string text = rb::ConvertToUTF8(bytes, rb::Encoding::MacChineseTrad);
    // "\xEF\xBF\xBD" is the UTF-8 form of the replacement character, so finding none means every
    // Big5 sequence converted.
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);  // no replacement character
    EXPECT_NE(text.find("單一工作快速備份"), std::string::npos);
    // Not UTF-8: the same text would read differently.
    EXPECT_EQ(bytes.find("單一工作"), std::string::npos);
    // A trail byte 0x5C (as in the character for "merit") stays inside its character.
    EXPECT_NE(bytes.find('\x5C'), std::string::npos);
    auto f = rb::GetFolderItem(shipped("ch.txt").string());
    // With selector 1, section 10 of ch.txt is read, and its third comma field must be the
    // translated phrase. This checks that conversion and field splitting work together on real
    // Big5 text.
    auto ten = backup::ReadUncountedSection(f, 1, 10, 1);
    ASSERT_TRUE(ten);
    EXPECT_EQ(backup::NthField((*ten)[0], ",", 3), "備份成功於");
}

TEST_F(ShippedLanguageFiles, EnglishFileGivesTheBuiltInTexts) {
    auto f = rb::GetFolderItem(shipped("en.txt").string());
    auto eleven = backup::ReadUncountedSection(f, 0, 11, 1);
    ASSERT_TRUE(eleven);
    EXPECT_EQ((*eleven)[0], "Total,transfered,files success,files failed,files skipped");
    auto twelve = backup::ReadUncountedSection(f, 0, 12, 1);
    ASSERT_TRUE(twelve);
    EXPECT_EQ(backup::NthField((*twelve)[0], "?", 1), "Source file[");
    EXPECT_EQ(backup::NthField((*twelve)[0], "?", 7), "Skip link file");
    EXPECT_EQ(backup::NthField((*twelve)[0], "?", 11), "] create error, error code=");
    // Section 0 read as a counted section (11 expected, 10 taken) gives the first and last of its
    // texts at indexes 0 and 9.
    auto lead = backup::ReadCountedSection(f, 0, 0, 11, 10, "");
    ASSERT_TRUE(lead);
    EXPECT_EQ((*lead)[0], "Chose Language");
    EXPECT_EQ((*lead)[9], "Minimize at start");
    auto thirteen = backup::ReadUncountedSection(f, 0, 13, 1);
    ASSERT_TRUE(thirteen);
    EXPECT_EQ((*thirteen)[0], "Task: ");  // its trailing blank is part of the text
}

TEST_F(ShippedLanguageFiles, TheBuildPutsThemInTheLanguageFolderBesideTheProgram) {
    for (const Shipped& s : kFiles) {
        // The built copy lives in bin/language under the build folder. It must match the source
        // file byte for byte, so the build changes neither line ends nor encoding.
        const fs::path installed = rbtest::binaryDir() / "bin" / "language" / s.file;
        ASSERT_TRUE(fs::exists(installed)) << installed;
        EXPECT_EQ(readFile(installed), readFile(shipped(s.file)));
    }
}

} // namespace
