#include "engine/language.h"
#include "rbframework/folderitem.h"
#include "tests/support/harness.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

class LanguageReaderTest : public rbtest::AppTest {
protected:
    rb::FolderItemPtr write(const std::string& bytes) {
        const std::string p = appFile("lang.txt");
        std::ofstream(p, std::ios::binary) << bytes;
        return rb::GetFolderItem(p);
    }
};

// Leading section of two lines, section 1 of two, section 2 of one, then "3".
const char* kFile = "L1\nL2\n1\na\nb\n2\nc\n3\n";

TEST_F(LanguageReaderTest, CountedReadingTable) {
    auto f = write(kFile);
    struct Case { int section, expected, take; bool ok; std::vector<std::string> lines; };
    const Case cases[] = {
        {0, 3, 2, true, {"L1", "L2"}},
        {1, 3, 2, true, {"a", "b"}},
        {2, 2, 1, true, {"c"}},
        {1, 4, 2, false, {}},  // one line short
        {1, 2, 2, false, {}},  // one line too many
        {3, 1, 1, false, {}},  // no end marker "4"
        {5, 1, 1, false, {}},  // no marker at all
    };
    for (const Case& c : cases) {
        auto r = backup::ReadCountedSection(f, 0, c.section, c.expected, c.take, "");
        EXPECT_EQ(r.has_value(), c.ok) << c.section << "/" << c.expected;
        if (r) {
            EXPECT_EQ(*r, c.lines);
        }
    }
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(LanguageReaderTest, WrongCountShowsItsMessageOnce) {
    auto f = write(kFile);
    EXPECT_FALSE(backup::ReadCountedSection(f, 0, 1, 9, 2, "language file incorrect, default is English"));
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].message, "language file incorrect, default is English");
    EXPECT_FALSE(backup::ReadCountedSection(nullptr, 0, 1, 3, 2, "never shown"));
    EXPECT_EQ(dialogs.shown().size(), 1u);
}

TEST_F(LanguageReaderTest, MarkersAreExactLines) {
    // " 1", "01" and "1 " are content, not markers.
    auto f = write("x\n 1\n01\n1 \n1\ny\n2\n");
    auto lead = backup::ReadCountedSection(f, 0, 0, 5, 4, "");
    ASSERT_TRUE(lead);
    EXPECT_EQ((*lead)[1], " 1");
    EXPECT_EQ((*lead)[3], "1 ");
    auto one = backup::ReadUncountedSection(f, 0, 1, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)[0], "y");
}

TEST_F(LanguageReaderTest, LineEndsLfCrLfAndCrAllRead) {
    for (const char* eol : {"\n", "\r\n", "\r"}) {
        std::string s;
        for (const char* l : {"h", "1", "a", "b", "2"}) s += std::string(l) + eol;
        auto f = write(s);
        auto r = backup::ReadCountedSection(f, 0, 1, 3, 2, "");
        ASSERT_TRUE(r) << "eol " << int(eol[0]) << int(eol[1]);
        EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
    }
}

TEST_F(LanguageReaderTest, UncountedPadsPastTheEndAndNeedsItsMarker) {
    auto f = write("1\nonly\n");
    auto r = backup::ReadUncountedSection(f, 0, 1, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"only", "", ""}));
    EXPECT_FALSE(backup::ReadUncountedSection(f, 0, 13, 6));
    EXPECT_FALSE(backup::ReadUncountedSection(nullptr, 0, 1, 1));
}

TEST_F(LanguageReaderTest, EncodingsApplyToTheLinesNotTheMarkers) {
    // MacRoman 0x8E is e-acute; Big5 A4 A4 is the character for "middle",
    // and A5 5C carries the trail byte 0x5C.
    auto roman = write("1\ncaf\x8E\n2\n");
    auto r = backup::ReadCountedSection(roman, 0, 1, 2, 1, "");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], "caf\xC3\xA9");
    auto big5 = write("1\n\xA4\xA4\xA5\x5C\n2\n");
    auto c = backup::ReadCountedSection(big5, 1, 1, 2, 1, "");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[0].substr(0, 3), "\xE4\xB8\xAD");
    EXPECT_EQ((*c)[0].size(), 6u);
}

TEST_F(LanguageReaderTest, ContentLineThatReadsLikeTheNextMarkerEndsTheSectionEarly) {
    // Section 7 of three lines whose middle line is "8": the count stops
    // there (2 instead of 4), so the section is incorrect; the same lines
    // with "8 " (a blank after it) are content.
    auto early = write("7\na\n8\nb\n8\n");
    EXPECT_FALSE(backup::ReadCountedSection(early, 0, 7, 4, 3, "wrong"));
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"wrong"}));
    auto content = write("7\na\n8 \nb\n8\n");
    auto r = backup::ReadCountedSection(content, 0, 7, 4, 3, "wrong");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"a", "8 ", "b"}));
}

TEST_F(LanguageReaderTest, FileEndingBeforeTheLastMarkerIsIncorrectAndEnds) {
    // Section 18 without the "19" after it; and a marker only at the very end.
    auto f = write("18\nx\ny\n");
    EXPECT_FALSE(backup::ReadCountedSection(f, 0, 18, 3, 2, "section 18 wrong"));
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{"section 18 wrong"}));
    auto last = write("a\n5");
    auto r = backup::ReadUncountedSection(last, 0, 5, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"", ""}));
}

TEST_F(LanguageReaderTest, Big5FieldsSplitAfterDecodingKeepTrailBackslashBytes) {
    // A5 5C (a character whose trail byte is a backslash) and B3 5C, joined
    // by ASCII commas: three fields, each one whole character.
    auto f = write("10\n\xA5\x5C,\xB3\x5C,\xA4\xA4\n11\n");
    auto r = backup::ReadUncountedSection(f, 1, 10, 1);
    ASSERT_TRUE(r);
    ASSERT_EQ(backup::CountFields((*r)[0], ","), 3);
    for (int i = 1; i <= 3; ++i) {
        const std::string field = backup::NthField((*r)[0], ",", i);
        EXPECT_EQ(field.size(), 3u) << i;  // one three-byte UTF-8 character
        EXPECT_EQ(field.find('\\'), std::string::npos) << i;
    }
    // Without an encoding (no language selected) the bytes come as they are.
    auto raw = backup::ReadUncountedSection(f, -1, 10, 1);
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0], "\xA5\x5C,\xB3\x5C,\xA4\xA4");
}

} // namespace
