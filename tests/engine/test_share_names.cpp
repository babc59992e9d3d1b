// How a run into the share orders and claims the names of a folder that
// meet there (they differ only in letter case): the walk's side, without
// a server.
#include "engine/copy_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using backup::walk::Entry;
using backup::walk::EntryKind;
using backup::walk::ShareNameSet;

// "name/" is a folder, any other a file.
std::vector<Entry> entriesOf(const std::vector<std::string>& names) {
    std::vector<Entry> out;
    for (const auto& n : names) {
        Entry e;
        e.kind = !n.empty() && n.back() == '/' ? EntryKind::Folder : EntryKind::File;
        e.name = e.kind == EntryKind::Folder ? n.substr(0, n.size() - 1) : n;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.kind == EntryKind::Folder ? e.name + "/" : e.name);
    return out;
}

// Among names that meet, the one the share lists just as it is written, as
// what it is, goes first; the others keep their order, and every other
// entry its place.
TEST(ShareNames, TheNameTheShareListsAsWrittenGoesFirstAmongThoseThatMeet) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::unordered_set<std::string> listedFolders, listedFiles;
        std::vector<std::string> walked;
    } cases[] = {
        {"a twin folder renamed into another case sorts first",
         {"MUSIC/", "Music/", "other.txt"}, {"Music"}, {}, {"Music/", "MUSIC/", "other.txt"}},
        {"the one listed takes the first's place, the entries between stay",
         {"A/", "B.txt", "a/"}, {"a"}, {"B.txt"}, {"a/", "B.txt", "A/"}},
        {"three files of one name, the listed one the last",
         {"X.TXT", "X.txt", "x.txt"}, {}, {"x.txt"}, {"x.txt", "X.TXT", "X.txt"}},
        {"two groups interleaved",
         {"AB/", "CD.txt", "ab/", "cd.txt"}, {"ab"}, {"cd.txt"}, {"ab/", "cd.txt", "AB/", "CD.txt"}},
        {"listed as a file, the folder of its name does not move",
         {"THING", "thing/"}, {}, {"thing"}, {"THING", "thing/"}},
        {"listed as a folder, the file of its name does not move",
         {"Thing/", "thing"}, {"thing"}, {}, {"Thing/", "thing"}},
        {"the first already listed", {"Photos/", "photos/"}, {"Photos"}, {}, {"Photos/", "photos/"}},
        {"none listed as written", {"Photos/", "photos/"}, {"PHOTOS"}, {}, {"Photos/", "photos/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Entry> entries = entriesOf(c.entries);
        std::unordered_set<std::string> names = c.listedFolders;
        std::unordered_map<std::string, uint64_t> files;
        for (const auto& f : c.listedFiles) {
            names.insert(f);
            files.emplace(f, 3);
        }
        backup::walk::ListedFirst(entries, names, files);
        EXPECT_EQ(namesOf(entries), c.walked);
    }
}

// A folder that took a name is the claimant a file of that name meets
// (named by its folder, so that the row can name it), and a folder whose
// name meets one already entered is told apart from one whose name a file
// took.
TEST(ShareNames, AFolderThatTookANameIsTheClaimantOfTheFileThatMeetsIt) {
    ShareNameSet set;
    set.Expect(entriesOf({"Thing/", "thing", "Photos/", "photos/", "Report.txt", "report.TXT"}));
    EXPECT_FALSE(set.FolderTaken("THING"));
    set.TakeFolder("Thing", "/dest/Twins");
    EXPECT_TRUE(set.FolderTaken("THING"));
    const auto first = set.TakeFile("thing", "/dest/Twins");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->local, "Thing");
    EXPECT_EQ(first->folder, "/dest/Twins");
    EXPECT_TRUE(first->isFolder);

    // Twin folders share one set of names.
    const auto photos = set.TakeFolder("Photos", "/dest/Twins");
    EXPECT_TRUE(set.FolderTaken("photos"));
    EXPECT_EQ(set.TakeFolder("photos", "/dest/Twins"), photos);

    // A file's name, met by a file: no folder.
    EXPECT_FALSE(set.TakeFile("Report.txt", "/dest/Twins").has_value());
    const auto file = set.TakeFile("report.TXT", "/dest/Twins");
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->isFolder);
    EXPECT_FALSE(set.FolderTaken("REPORT.TXT"));
}

}  // namespace
