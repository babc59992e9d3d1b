// The names a run takes on the device's share are decided from what the
// share holds, against Samba: run by tests/net/test_share_naming.sh on
// Samba's defaults (and with `case sensitive = yes`). Folders whose names
// meet on a share that folds case are one folder there: the second file
// of each pair of twins fails with 17 naming the first in every run, full
// or incremental, whether either changed or not, and no backup ever holds
// its twin's bytes. A user's own names of 8.3 form are the files' own and
// are updated by every run.
#include "tests/quick/net_quick_fixture.h"

#include "engine/share_route.h"
#include "sharewriter/share_writer.h"
#include "tests/support/smbnames.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quicktest {
namespace {

class NetShareNaming : public NetQuick {};

// Twins in folders whose names meet (Photos/a.jpg and photos/a.jpg, and a
// level further down), each pair of one size: a full run, then incremental
// runs in which the second changes, the first changes, both, and neither.
// On a share that folds case the first stands on the share with its own
// latest bytes after every run, and the second fails with 17 naming the
// first by its path, every time; a share that keeps cases apart stores
// both. Twenty pairs, so that no order of copies hides a lost backup.
TEST_F(NetShareNaming, TwinsInFoldersThatMeetNeverTakeEachOthersBackup) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    const rbtest::ShareNames names = rbtest::TestShareNames();
    SCOPED_TRACE(rbtest::ShareNamesLabel(names));
    const bool folds = names != rbtest::ShareNames::CaseSensitive;
    discoverAndChoose(true);
    const fs::path src = dir("Twins");
    struct Pair {
        std::string first, second;  // paths below src: the first in the walk's order
    };
    std::vector<Pair> pairs = {{"Docs/2026/plan.txt", "docs/2026/plan.txt"}};
    for (int i = 0; i < 19; ++i) {
        const std::string n = std::to_string(i / 10) + std::to_string(i % 10);
        pairs.push_back({"Album" + n + "/a.jpg", "album" + n + "/a.jpg"});
    }
    std::map<std::string, std::string> content;
    // Every content of one size: a twin's bytes in its place would go
    // unnoticed by a size.
    auto put = [&](const std::string& rel, int run) {
        char text[64];
        std::snprintf(text, sizeof text, "%-24s run %d", rel.substr(0, 24).c_str(), run);
        content[rel] = std::string(text) + std::string(40 - std::strlen(text), '.');
        write(src / rel, content[rel]);
    };
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    auto age = [&](const std::string& rel) { fs::last_write_time(src / rel, old); };
    for (const auto& p : pairs) {
        put(p.first, 0);
        put(p.second, 0);
    }
    struct Round {
        const char* what;
        bool firstChanges, secondChanges;
    };
    const Round rounds[] = {
        {"full run", true, true},
        {"incremental, the second changed", false, true},
        {"incremental, the first changed", true, false},
        {"incremental, both changed", true, true},
        {"incremental, nothing changed", false, false},
    };
    for (int round = 0; round < static_cast<int>(std::size(rounds)); ++round) {
        const Round& r = rounds[round];
        SCOPED_TRACE(r.what);
        for (const auto& p : pairs) {
            if (round > 0 && r.firstChanges) put(p.first, round);
            if (round > 0 && r.secondChanges) put(p.second, round);
            if (!r.firstChanges) age(p.first);
            if (!r.secondChanges) age(p.second);
        }
        if (round == 0)
            runQuickBackup(src);
        else
            runIncremental(src, round == 1);
        const auto failed = failedRows();
        for (const auto& p : pairs) {
            const std::string first = "Twins/" + p.first, second = "Twins/" + p.second;
            EXPECT_FALSE(failed.count(first)) << first << ": " << failed.at(first);
            EXPECT_EQ(readFile(shareDir / first), content[p.first]) << first << " does not hold its own latest bytes";
            if (!folds) {
                EXPECT_FALSE(failed.count(second)) << second << ": " << failed.at(second);
                EXPECT_EQ(readFile(shareDir / second), content[p.second]) << second;
                continue;
            }
            ASSERT_TRUE(failed.count(second)) << second << " did not fail";
            EXPECT_NE(failed.at(second).find("error code=17, the same name on the share as [" + first + "]"),
                      std::string::npos)
                << failed.at(second);
        }
        EXPECT_EQ(failed.size(), folds ? pairs.size() : 0u);
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
}

// A user's own names of 8.3 form, each alone of its kind, changed before
// each of three quick backups on Samba's defaults and then before an
// incremental task's run: every run updates each of them, none fails, and
// nothing of the program's is left beside them.
TEST_F(NetShareNaming, AUsersOwn83NamesAreUpdatedByEveryRun) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    const fs::path src = dir("Mine");
    const std::vector<std::string> rels = {
        "draft~1.txt", "REPORT~2.DOC", "X~1.TXT", "~1", "A~B", "PROGRA~1", "plain.txt",
        // Beside names the server gives 8.3 names of its own (a long name,
        // a four-letter extension).
        "long/Report of the year.txt", "long/draft~1.txt", "long/X~1.TXT", "long/PHOTO~1.JPEG", "long/~1",
    };
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::map<std::string, std::string> content;
        for (const auto& rel : rels) write(src / rel, content[rel] = rel + " in run " + std::to_string(run) + std::string(run, '+'));
        exec("delete from t_log");
        if (run <= 3)
            runQuickBackup(src);
        else
            runIncremental(src, true);
        const auto failed = failedRows();
        for (const auto& [rel, row] : failed) ADD_FAILURE() << row;
        for (const auto& rel : rels)
            EXPECT_EQ(readFile(shareDir / "Mine" / rel), content[rel]) << rel << " was not updated";
        EXPECT_EQ(App().backup_engine().counts().file_count, rels.size());
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
}

// Names the listing shows under another letter case, on a share that folds
// case: `readme.txt` where the share holds only `README.TXT` (another file,
// or a backup of a file since renamed), and `notes.txt` where it holds both
// `notes.txt` and `NOTES.TXT` (put there past the server). Neither is taken
// as absent or as the file's own from the listing alone (the library's
// rename would remove what the name folds onto): the server is asked, and
// each fails with 17 in every run, full or incremental, the files the share
// holds keeping their bytes.
TEST_F(NetShareNaming, NamesTheServerFoldsOntoListedOnesAreAskedNotTakenFromTheListing) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    if (rbtest::TestShareNames() == rbtest::ShareNames::CaseSensitive) GTEST_SKIP() << "a share that folds case";
    discoverAndChoose(true);
    const fs::path src = dir("Folded");
    const fs::path there = shareDir / "Folded" / "Docs";
    fs::create_directories(there);
    write(there / "README.TXT", "their readme");
    write(there / "notes.txt", "the earlier notes");
    write(there / "NOTES.TXT", "their notes");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run == 1 ? "a full run" : "an incremental run");
        write(src / "Docs" / "readme.txt", "our readme, run " + std::to_string(run));
        write(src / "Docs" / "notes.txt", "our notes, run " + std::to_string(run));
        exec("delete from t_log");
        if (run == 1)
            runQuickBackup(src);
        else
            runIncremental(src, true);
        const auto failed = failedRows();
        for (const char* rel : {"Folded/Docs/readme.txt", "Folded/Docs/notes.txt"}) {
            EXPECT_TRUE(failed.count(rel) && failed.at(rel).find("error code=17") != std::string::npos)
                << rel << (failed.count(rel) ? ": " + failed.at(rel) : std::string(" did not fail"));
        }
        EXPECT_EQ(readFile(there / "README.TXT"), "their readme");
        EXPECT_EQ(readFile(there / "NOTES.TXT"), "their notes");
        EXPECT_EQ(readFile(there / "notes.txt"), "the earlier notes");
        EXPECT_FALSE(fs::exists(there / "readme.txt"));
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
}

}  // namespace
}  // namespace quicktest
