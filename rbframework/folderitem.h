#pragma once
// Files and folders by POSIX path.
#include "rbframework/date.h"
#include "rbframework/streams.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace rb {

class FolderItem;
using FolderItemPtr = std::shared_ptr<FolderItem>;

// The birth time a listing's stat came with: not looked at (a plain stat),
// looked at and not kept by the file system, or kept.
struct ListedBirth {
    enum State : uint8_t { NotLooked, NoneKept, Kept };
    State state = NotLooked;
    struct timespec at {};
};

class FolderItem {
    // Where an item is: a child holds its folder's place and its own name,
    // and its path is built the first time it is asked for (then kept), so
    // that making an item one entry further down costs the same at any
    // depth. An item made of a path holds that path whole.
    struct Place;
    using PlacePtr = std::shared_ptr<Place>;
    struct Made {  // the place is the item's already
        explicit Made() = default;
    };

public:
    explicit FolderItem(std::filesystem::path p);
    // For the items this class makes (a child, a listed item).
    FolderItem(PlacePtr place, Made) : place_(std::move(place)) {}

    // nullptr unless IsEntryName(name).
    FolderItemPtr Child(const std::string& name) const;
    // The child as the listing of this folder met it, carrying the stat
    // (links followed) that the listing took of it; nothing is looked at
    // here. nullptr unless IsEntryName(name).
    // With the birth time where the listing looked at it.
    FolderItemPtr Child(const std::string& name, const struct ::stat& listed, const ListedBirth& birth = {}) const;
    // This item carrying the stat (links followed) that was just taken of
    // it, and the birth time where that look took it.
    FolderItemPtr Listed(const struct ::stat& st, const ListedBirth& birth = {}) const;
    // The stat the item was made with, which services that would look at
    // the file read in its place; nullptr for an item made without one.
    const struct ::stat* ListedStat() const { return listedStat_ ? &*listedStat_ : nullptr; }
    // The birth time that came with that stat.
    const ListedBirth& ListedBirthTime() const { return listedBirth_; }
    // Whether name can name one entry of a folder: not empty, no "/" or NUL,
    // not "." or "..".
    static bool IsEntryName(const std::string& name);
    // The containing folder; nullptr at the root.
    FolderItemPtr Parent() const;
    bool Exists() const;
    bool Directory() const;
    std::string Name() const;
    // Number of entries of a folder (0 for a file or on error).
    int Count() const;
    // Entry i, from 1, of the folder's entries sorted by name; nullptr out of range.
    FolderItemPtr Item(int i) const;
    // Size in bytes of a file (0 for a folder or a missing item).
    int64_t Length() const;
    bool CreateAsFolder();
    // Deletes a file, a symlink or an empty folder.
    bool Delete();
    // Copies this file to dest: a folder receives a file of the same name,
    // otherwise dest is the target file (replaced when it exists).
    bool CopyFileTo(const FolderItemPtr& dest);
    bool IsWriteable() const;
    std::optional<Date> ModificationDate() const;
    std::optional<Date> CreationDate() const;
    // The POSIX absolute path. A child's is built of its folder's the first
    // time it is asked for and kept for the item's life (the item's name
    // stays what it was made with, whatever happens on the disk).
    const std::string& AbsolutePath() const;
    // The path as a command's argument takes it (commands run without a
    // shell, so no quoting is needed).
    const std::string& ShellPath() const { return AbsolutePath(); }
    const std::string& path() const { return AbsolutePath(); }
    // The length of path(), known without building it.
    std::size_t PathLength() const;
    // path() written into out, which holds PathLength() bytes (no
    // terminator is written), without building and keeping it: for a path
    // asked once (handed to a service that copies it).
    void CopyPath(char* out) const;
    // path() as a std::filesystem::path, made anew at each call (it is split
    // into its components: not for a walk's every entry).
    std::filesystem::path fsPath() const { return std::filesystem::path(path()); }
    bool Alias() const;  // a symbolic link
    // 0 after a successful operation, else the errno of the last failure.
    int LastErrorCode() const { return lastError_; }

    std::unique_ptr<TextInputStream> OpenAsTextFile() const;
    std::unique_ptr<TextOutputStream> AppendToTextFile() const;  // creates
    std::unique_ptr<BinaryStream> OpenAsBinaryFile(bool readWrite) const;
    std::unique_ptr<BinaryStream> CreateBinaryFile() const;

private:
    void setError(int e) const { lastError_ = e; }
    const std::vector<std::string>& entries(bool refresh) const;
    PlacePtr place_;
    std::optional<struct ::stat> listedStat_;
    ListedBirth listedBirth_;
    mutable int lastError_ = 0;
    // The sorted entry names of the last listing, kept while the folder's
    // change time and identity stay the same.
    mutable std::vector<std::string> entries_;
    mutable bool listed_ = false;
    mutable int64_t listedCtimeNs_ = 0, listedMtimeNs_ = 0;
    mutable uint64_t listedIno_ = 0;
};

// A bare name resolves in the application folder; an absolute path as is.
FolderItemPtr GetFolderItem(const std::string& nameOrPath);

} // namespace rb
