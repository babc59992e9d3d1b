// The words the program adds to the run log's rows: every error number's
// cause in the user's language, read from the shipped language files as a
// run reads them, English where a file has no line for them.
#include "engine/language.h"
#include "engine/row_words.h"
#include "sharewriter/share_writer.h"
#include "engine/share_route.h"
#include "rbframework/encoding.h"
#include "rbframework/folderitem.h"
#include "tests/support/harness.h"

#include <QString>

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace {

namespace fs = std::filesystem;

class RowWordsTest : public rbtest::AppTest {
protected:
    static rb::FolderItemPtr shipped(const char* f) {
        return rb::GetFolderItem((rbtest::sourceDir() / "resources" / f).string());
    }
    rb::FolderItemPtr write(const std::string& bytes) {
        const std::string p = appFile("lang.txt");
        std::ofstream(p, std::ios::binary) << bytes;
        return rb::GetFolderItem(p);
    }
};

// Chinese words: at least one Han character, and no Latin letter (an
// English text left in the Chinese file would have them).
::testing::AssertionResult chinese(const std::string& utf8) {
    const QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    bool han = false;
    for (QChar c : s) {
        if (c.unicode() < 0x80 && c.isLetter()) return ::testing::AssertionFailure() << "a Latin letter in " << utf8;
        han = han || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
    }
    if (!han) return ::testing::AssertionFailure() << "no Chinese character in [" << utf8 << "]";
    return ::testing::AssertionSuccess();
}

// What follows "error code=" in a row, for the causes users meet: the
// share's connection errors, a full or refused destination, names and paths
// the share cannot hold, what stands in a file's or a folder's place.
TEST_F(RowWordsTest, EveryNumberIsFollowedByItsCauseInTheUsersLanguage) {
    const struct {
        int err;
        const char* english;
        const char* chinese;
    } table[] = {
        {ECONNREFUSED, "111, the server refused the connection", "111，伺服器拒絕連線"},
        {ECONNRESET, "104, the server reset the connection", "104，伺服器重設了連線"},
        {ENETUNREACH, "101, the network cannot be reached", "101，無法連到網路"},
        {EHOSTUNREACH, "113, the server cannot be reached", "113，無法連到伺服器"},
        {ENOTCONN, "107, not connected to the server", "107，未連線到伺服器"},
        {ECONNABORTED, "103, the connection was aborted", "103，連線已中止"},
        {ENETDOWN, "100, the network is down", "100，網路已停止運作"},
        {ETIMEDOUT, "110, no answer in time", "110，等候回應逾時"},
        {EACCES, "13, access denied", "13，拒絕存取"},
        {ENOSPC, "28, no space left on the destination", "28，目的地空間不足"},
        {EIO, "5, the disk or the share failed to read or write", "5，磁碟或分享資料夾讀寫失敗"},
        {ENAMETOOLONG, "36, the name or the path is too long for the destination", "36，名稱或路徑對目的地而言過長"},
        {EEXIST, "17, the name is already taken there", "17，該名稱已被使用"},
        {EISDIR, "21, a folder stands where the file should be", "21，檔案的位置上已有同名資料夾"},
        {ENOTDIR, "20, a file stands where a folder should be", "20，資料夾的位置上已有同名檔案"},
        {EPIPE, "32, the connection to the server broke", "32，與伺服器的連線中斷"},
        {ESTALE, "116, the file changed while it was copied", "116，檔案在複製時被變更"},
        {EINVAL, "22, the name cannot be used there", "22，此名稱無法在該處使用"},
        // A share writer's helper that ended under the file: neither the
        // disk nor the share failed.
        {backup::kHelperEnded, "130, the share writer's helper program ended", "130，分享資料夾的寫入輔助程式已結束"},
        // A number without words of its own.
        {EDOM, "33, system error", "33，系統錯誤"},
    };
    const backup::RowWords builtIn, en = backup::RowWords::Read(shipped("en.txt"), 0),
                                    ch = backup::RowWords::Read(shipped("ch.txt"), 1);
    for (const auto& c : table) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(builtIn.Code(c.err), c.english);
        EXPECT_EQ(en.Code(c.err), c.english);
        EXPECT_EQ(ch.Code(c.err), c.chinese);
    }
    // 17 with the name it meets on the share names it, in both.
    EXPECT_EQ(en.Code(EEXIST, "Readme.TXT"), "17, the same name on the share as [Readme.TXT]");
    EXPECT_EQ(ch.Code(EEXIST, "Readme.TXT"), "17，與分享資料夾上的[Readme.TXT]同名");
    // A cut replace's earlier backup, under its hidden name meanwhile.
    EXPECT_EQ(en.Code(ETIMEDOUT) + en.KeptAside(".a.txt.pellora-old-x"),
              "110, no answer in time, the earlier backup is kept as [.a.txt.pellora-old-x] until the share answers again");
    EXPECT_EQ(ch.KeptAside(".a.txt.pellora-old-x"), "，先前的備份暫存為[.a.txt.pellora-old-x]，直到分享資料夾再次回應");
    EXPECT_EQ(en.NotCopied(3), ", 3 files not copied");
    EXPECT_EQ(ch.NotCopied(3), "，3 個檔案未複製");
}

// Every cause and every piece of the Chinese file is Chinese (decoded from
// its Big5 bytes), each cause its own; the English file gives exactly the
// built-in texts, so the two never drift apart.
TEST_F(RowWordsTest, TheChineseFileHasChineseWordsForEveryLineAndTheEnglishOneTheBuiltIn) {
    const backup::RowWords builtIn, en = backup::RowWords::Read(shipped("en.txt"), 0),
                                    ch = backup::RowWords::Read(shipped("ch.txt"), 1);
    std::set<std::string> seen;
    for (const auto& cause : backup::RowWords::Causes()) {
        SCOPED_TRACE(cause.err);
        EXPECT_EQ(en.CauseOf(cause.err), cause.english);
        EXPECT_EQ(builtIn.CauseOf(cause.err), cause.english);
        EXPECT_TRUE(chinese(ch.CauseOf(cause.err)));
        EXPECT_TRUE(seen.insert(ch.CauseOf(cause.err)).second) << "two numbers share " << ch.CauseOf(cause.err);
    }
    for (int p = 0; p < backup::RowWords::kPieces; ++p) {
        const auto piece = static_cast<backup::RowWords::Piece>(p);
        SCOPED_TRACE(builtIn[piece]);
        EXPECT_EQ(en[piece], builtIn[piece]);
        if (piece != backup::RowWords::kCauseSeparator && piece != backup::RowWords::kSameNameAfter) {
            EXPECT_TRUE(chinese(ch[piece]));
        }
    }
    for (int p = 0; p < backup::RowWords::kAddedPieces; ++p) {
        const auto piece = static_cast<backup::RowWords::Added>(p);
        SCOPED_TRACE(builtIn[piece]);
        EXPECT_EQ(en[piece], builtIn[piece]);
        EXPECT_TRUE(chinese(ch[piece]));
    }
    EXPECT_EQ(ch[backup::RowWords::kCauseSeparator], "，");
    // The same words straight from the file's bytes: Big5, not UTF-8.
    const std::string bytes = readFile(rbtest::sourceDir() / "resources" / "ch.txt");
    EXPECT_EQ(bytes.find("目的地空間不足"), std::string::npos);
    EXPECT_NE(rb::ConvertToUTF8(bytes, rb::Encoding::MacChineseTrad).find("\n目的地空間不足\n"), std::string::npos);
}

// A language file made before these lines existed (section 12 holds its one
// line) reads as English here, never as the next section's texts; a file
// with some of them takes those, an empty line keeping its English text.
TEST_F(RowWordsTest, LinesTheFileLacksOrLeavesEmptyAreEnglish) {
    const backup::RowWords builtIn;
    auto old = write("11\nx\n12\nF1?F2\n13\nTask: \nOK\nCancel\n");
    const backup::RowWords fromOld = backup::RowWords::Read(old, 0);
    EXPECT_EQ(fromOld.Code(ENOSPC), builtIn.Code(ENOSPC));
    EXPECT_EQ(fromOld[backup::RowWords::kCauseSeparator], ", ");
    EXPECT_EQ(fromOld.NotCopied(2), ", 2 files not copied");

    auto some = write("12\nF1?F2\n; \n\n} \n13\n");
    const backup::RowWords fromSome = backup::RowWords::Read(some, 0);
    EXPECT_EQ(fromSome.Code(ENOSPC), "28; no space left on the destination");
    EXPECT_EQ(fromSome.Code(EEXIST, "a"), "17, the same name on the share as [a} ");

    // Without a file, or with one that has no section 12, English.
    EXPECT_EQ(backup::RowWords::Read(nullptr, 0).Code(EIO), builtIn.Code(EIO));
    EXPECT_EQ(backup::RowWords::Read(write("11\nx\n"), 0).Code(EIO), builtIn.Code(EIO));
}

// The reader of those lines ends at any marker and at the file's end.
TEST_F(RowWordsTest, SectionLinesEndAtTheNextMarkerOrTheFilesEnd) {
    auto f = write("12\na\nb\n13\nc\n");
    EXPECT_EQ(backup::ReadSectionLines(f, 0, 12, 10), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(backup::ReadSectionLines(f, 0, 12, 1), (std::vector<std::string>{"a"}));
    EXPECT_EQ(backup::ReadSectionLines(f, 0, 13, 10), (std::vector<std::string>{"c"}));
    // A marker of another section ends it as well; "13 " is content.
    EXPECT_EQ(backup::ReadSectionLines(write("12\na\n5\nb\n"), 0, 12, 10), (std::vector<std::string>{"a"}));
    EXPECT_EQ(backup::ReadSectionLines(write("12\na\n13 \nb"), 0, 12, 10),
              (std::vector<std::string>{"a", "13 ", "b"}));
    EXPECT_FALSE(backup::ReadSectionLines(write("11\na\n"), 0, 12, 10));
    EXPECT_FALSE(backup::ReadSectionLines(nullptr, 0, 12, 10));
}

// The words the queue's look adds to a task's cancel line read in the
// language in force, the number's cause with them; "not found" is the
// line's own text and stays as it is.
TEST_F(RowWordsTest, TheLooksWordsAreInTheUsersLanguage) {
    using backup::FolderAnswer;
    using backup::FolderLook;
    const struct {
        FolderAnswer answer;
        const char* english;
        const char* chinese;
    } table[] = {
        {{FolderLook::Failed, ECONNREFUSED}, "connection error, error code=111, the server refused the connection",
         "連線錯誤，錯誤碼=111，伺服器拒絕連線"},
        {{FolderLook::Failed, EACCES, true}, "connection error, error code=13, the share refused the user name or password",
         "連線錯誤，錯誤碼=13，分享資料夾拒絕了使用者名稱或密碼"},
        {{FolderLook::Failed, EIO}, "error, error code=5, the disk or the share failed to read or write",
         "錯誤，錯誤碼=5，磁碟或分享資料夾讀寫失敗"},
        {{FolderLook::Unanswered, ETIMEDOUT}, "time-out, error code=110, no answer in time", "逾時，錯誤碼=110，等候回應逾時"},
        {{FolderLook::Missing, 0}, "not found", "not found"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(backup::FolderAnswerText(c.answer, {}), c.english);
        EXPECT_EQ(backup::FolderAnswerText(c.answer, {shipped("en.txt"), 0}), c.english);
        EXPECT_EQ(backup::FolderAnswerText(c.answer, {shipped("ch.txt"), 1}), c.chinese);
    }
}

}  // namespace
