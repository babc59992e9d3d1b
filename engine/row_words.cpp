/*
 * Builds the words the run log's rows add, in the user's language, from the lines that follow the
 * first line of section 12. Each text is taken by its position: first the pieces, then the causes,
 * then the added pieces. A missing or empty line falls back to its built-in English text. CauseOf
 * maps an error number to its words by the index of Causes(). Code, NotCopied, KeptAside and
 * LoginRefusedCode join those words with the pieces around them.
 */
#include "engine/row_words.h"

#include "engine/language.h"

#include "sharewriter/share_writer.h"

#include <cerrno>

namespace backup {

namespace {

// The English defaults of the pieces, indexed by RowWords::Piece.
const char* const kEnglishPieces[RowWords::kPieces] = {
    ", ",
    ", the same name on the share as [",
    "]",
    " files not copied",
    "Output folder[",
    "] time-out, error code=",
    "Source folder[",
    "] read error, error code=",
    "] flush to disk error, error code=",
    " copied files may not be on the disk",
    "] not a regular file, skipped",
    "] is this program's open database, skipped",
    "system error",
};

// The English defaults of the added pieces, indexed by RowWords::Added.
const char* const kEnglishAdded[RowWords::kAddedPieces] = {
    "connection error, error code=",
    "error, error code=",
    "time-out, error code=",
    "the share refused the user name or password",
    "the share writer's helper program ended",
    ", the earlier backup is kept as [",
    "] until the share answers again",
};

}  // namespace

// Built once, on the first call. Entry k gives the words of line kPieces + k and of causes_[k].
const std::vector<RowWords::Cause>& RowWords::Causes() {
    // New numbers go at the end: the language files give their words by
    // position.
    static const std::vector<Cause> causes = {
        {EPERM, "the operation is not permitted"},
        {ENOENT, "the file or folder is not there"},
        {EINTR, "the call was interrupted"},
        {EIO, "the disk or the share failed to read or write"},
        {ENXIO, "the device is not there"},
        {EBADF, "the file was closed during the copy"},
        {EAGAIN, "the resource is busy for now"},
        {ENOMEM, "not enough memory"},
        {EACCES, "access denied"},
        {EBUSY, "the file is in use"},
        {EEXIST, "the name is already taken there"},
        {EXDEV, "the file cannot move across devices"},
        {ENOTDIR, "a file stands where a folder should be"},
        {EISDIR, "a folder stands where the file should be"},
        {EINVAL, "the name cannot be used there"},
        {ENFILE, "too many files open on the system"},
        {EMFILE, "too many files open"},
        {EFBIG, "the file is too large for the destination"},
        {ENOSPC, "no space left on the destination"},
        {EROFS, "the destination is read-only"},
        {EPIPE, "the connection to the server broke"},
        {ENAMETOOLONG, "the name or the path is too long for the destination"},
        {ENOSYS, "not supported"},
        {ENOTEMPTY, "the folder is not empty"},
        {ELOOP, "too many links in the path"},
        {EPROTO, "the server answered out of protocol"},
        {EILSEQ, "the name holds characters the destination cannot store"},
        {EOPNOTSUPP, "the destination does not support this"},
        {ENETDOWN, "the network is down"},
        {ENETUNREACH, "the network cannot be reached"},
        {ENETRESET, "the network dropped the connection"},
        {ECONNABORTED, "the connection was aborted"},
        {ECONNRESET, "the server reset the connection"},
        {ENOTCONN, "not connected to the server"},
        {ESHUTDOWN, "the connection was shut down"},
        {ETIMEDOUT, "no answer in time"},
        {ECONNREFUSED, "the server refused the connection"},
        {EHOSTDOWN, "the server is down"},
        {EHOSTUNREACH, "the server cannot be reached"},
        {ESTALE, "the file changed while it was copied"},
        {EDQUOT, "the disk quota is used up"},
        {ECANCELED, "the copy was cancelled"},
    };
    return causes;
}

// With 13 pieces, 42 causes and 7 added pieces, this gives 62 lines.
int RowWords::FileLines() { return kPieces + static_cast<int>(Causes().size()) + kAddedPieces; }

RowWords::RowWords() : RowWords(std::vector<std::string>{}) {}

RowWords::RowWords(const std::vector<std::string>& lines) {
    // Gives line k, or the English text when the list is too short or the line is empty. The
    // default constructor's empty list therefore gives English throughout.
    auto line = [&](std::size_t k, const char* english) {
        return k < lines.size() && !lines[k].empty() ? lines[k] : std::string(english);
    };
    for (std::size_t k = 0; k < kPieces; ++k) pieces_.push_back(line(k, kEnglishPieces[k]));
    const auto& causes = Causes();
    // Causes start at offset kPieces (13). The added pieces start after all causes, at 13 + 42 =
    // 55 here.
    for (std::size_t k = 0; k < causes.size(); ++k) causes_.push_back(line(kPieces + k, causes[k].english));
    for (std::size_t k = 0; k < kAddedPieces; ++k) added_.push_back(line(kPieces + causes.size() + k, kEnglishAdded[k]));
}

std::string RowWords::LoginRefusedCode() const {
    // In English this reads "13, the share refused the user name or password".
    return std::to_string(EACCES) + (*this)[kCauseSeparator] + (*this)[kLoginRefused];
}

RowWords RowWords::Read(const rb::FolderItemPtr& file, int select) {
    if (!file) return RowWords();
    // The section's first line is the copy engine's joined fields.
    auto lines = ReadSectionLines(file, select, 12, 1 + FileLines());
    // A file without the section, or with no lines in it, reads as English.
    if (!lines || lines->empty()) return RowWords();
    // Dropping the joined-fields line puts the first piece at index 0, as the constructor expects.
    lines->erase(lines->begin());
    return RowWords(*lines);
}

const std::string& RowWords::CauseOf(int err) const {
    const auto& causes = Causes();
    // A linear search in which the first entry with a matching number wins. causes_ runs parallel
    // to Causes().
    for (std::size_t k = 0; k < causes.size(); ++k)
        if (causes[k].err == err) return causes_[k];
    // A number whose words stand among the pieces added since.
    if (err == backup::kHelperEnded) return (*this)[kHelperGone];
    // Any other number gets the words of kOtherCause ("system error" in English).
    return (*this)[kOtherCause];
}

std::string RowWords::Code(int err, const std::string& sameNameAs) const {
    // The name replaces the cause only for EEXIST with a non-empty name, giving "17, the same name
    // on the share as [x]".
    if (err == EEXIST && !sameNameAs.empty())
        return std::to_string(err) + (*this)[kSameNameBefore] + sameNameAs + (*this)[kSameNameAfter];
    return std::to_string(err) + (*this)[kCauseSeparator] + CauseOf(err);
}

std::string RowWords::KeptAside(const std::string& hiddenName) const {
    // With the English words, KeptAside("h") gives ", the earlier backup is kept as [h] until the
    // share answers again".
    return (*this)[kKeptAsideBefore] + hiddenName + (*this)[kKeptAsideAfter];
}

std::string RowWords::NotCopied(uint64_t files) const {
    // With the English words, NotCopied(12) gives ", 12 files not copied", which follows the cause
    // in a row.
    return (*this)[kCauseSeparator] + std::to_string(files) + (*this)[kNotCopiedAfter];
}

}  // namespace backup
