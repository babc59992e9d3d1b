#pragma once
// The words the program adds to the run log's rows, in the user's language:
// after every error number its cause in words, the other name a file meets
// on the device's share, how many files a folder's failure leaves uncopied,
// and the texts of the rows the program writes beside the copy engine's own
// (a folder that timed out or cannot be read, a flush to disk that failed, a
// file that is not a regular one, the program's open database).
//
// They stand in section 12 of the language file, after its one line of
// joined fields (which is all the section's reader takes): one text a line,
// first the pieces in the order of RowWords::Piece, then the causes in the
// order of RowWords::Causes(), then the pieces added since, in the order of
// RowWords::Added (new lines of either kind go at the section's end, so
// that a file's lines keep their places). A line the file lacks, or an empty one,
// keeps its built-in English text, so a file made before these lines
// existed reads as English here and as itself everywhere else.
#include "engine/language.h"
#include "rbframework/folderitem.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace backup {

class RowWords {
public:
    enum Piece : int {
        kCauseSeparator,        // ", ": before a cause in words, and before a count of files
        kSameNameBefore,        // ", the same name on the share as [": before the other name
        kSameNameAfter,         // "]": after it
        kNotCopiedAfter,        // " files not copied": after the count
        kOutputFolderStart,     // "Output folder["
        kTimeOutBeforeCode,     // "] time-out, error code="
        kSourceFolderStart,     // "Source folder["
        kReadErrorBeforeCode,   // "] read error, error code="
        kFlushErrorBeforeCode,  // "] flush to disk error, error code="
        kMayNotBeOnDiskAfter,   // " copied files may not be on the disk": after the count
        kNotRegularAfter,       // "] not a regular file, skipped"
        kOwnDatabaseAfter,      // "] is this program's open database, skipped"
        kOtherCause,            // "system error": the cause of a number without a line of its own
        kPieces
    };
    // Pieces that stand after the causes in the language file.
    enum Added : int {
        kLookConnectionError,  // "connection error, error code=": a task's folder the share could not be asked for
        kLookError,            // "error, error code=": a task's folder that could not be looked at
        kLookTimeOut,          // "time-out, error code=": a look that had no answer in time
        kLoginRefused,         // "the share refused the user name or password": the cause of 13 at a login
        kHelperGone,           // "the share writer's helper program ended": the cause of kHelperEnded
        kKeptAsideBefore,      // ", the earlier backup is kept as [": before its hidden name
        kKeptAsideAfter,       // "] until the share answers again": after it
        kAddedPieces
    };
    struct Cause {
        int err;
        const char* english;
    };
    // The numbers with a cause of their own, in the order of their lines.
    static const std::vector<Cause>& Causes();
    // The language file's lines for these words: the section's lines after
    // its first.
    static int FileLines();

    // The built-in English words.
    RowWords();
    // The words of the lines that follow the section-12 line (pieces first,
    // then causes); missing or empty ones English.
    explicit RowWords(const std::vector<std::string>& lines);
    // The words of a language file (nullptr: English).
    static RowWords Read(const rb::FolderItemPtr& file, int select);
    // The words of the language `lang`.
    static RowWords Read(const LanguageChoice& lang) { return Read(lang.file, lang.select); }

    const std::string& operator[](Piece p) const { return pieces_[static_cast<std::size_t>(p)]; }
    const std::string& operator[](Added p) const { return added_[static_cast<std::size_t>(p)]; }
    // What a row writes after "error code=" for a login the share refused:
    // 13 and the words of kLoginRefused.
    std::string LoginRefusedCode() const;
    // The cause of err in words.
    const std::string& CauseOf(int err) const;
    // What a row writes after "error code=": the number, then its cause in
    // words; for 17 with the name of the file it meets on the share, that
    // name in place of the cause.
    std::string Code(int err, const std::string& sameNameAs = {}) const;
    // A failed replace's earlier backup, kept under its hidden name until
    // it is put back: ", the earlier backup is kept as [NAME] until the
    // share answers again".
    std::string KeptAside(const std::string& hiddenName) const;
    // A count of files a folder's failure left uncopied, after the number's
    // cause: ", 12 files not copied".
    std::string NotCopied(uint64_t files) const;

private:
    std::vector<std::string> pieces_;
    std::vector<std::string> causes_;  // by the index of Causes()
    std::vector<std::string> added_;   // by Added
};

}  // namespace backup
