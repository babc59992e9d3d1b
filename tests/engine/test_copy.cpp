// The copy engine: the decision for each file, the walk and the safe copy.
#include "engine/file_copy.h"
#include "sharewriter/share_names.h"
#include "copy_fixture.h"
#include "syscall_seam.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace enginetest {

namespace sharewire = backup::sharewire;

TEST_F(EngineCopyTest, DecisionTable) {
    const std::string since = "2024-06-05 10:00:00";
    struct Case {
        bool incremental;
        bool targetPresent;
        int changed;  // 0 before the since time, 1 after it, 2 at it exactly
        bool excluded;
        const char* outcome;  // copied, unchanged, excluded
    } cases[] = {
        {false, false, 0, false, "copied"},   {false, true, 0, false, "copied"},
        {false, true, 1, false, "copied"},    {false, true, 0, true, "excluded"},
        {false, false, 1, true, "excluded"},  {true, false, 0, false, "copied"},
        {true, true, 0, false, "unchanged"},  {true, false, 1, false, "copied"},
        {true, true, 1, false, "copied"},     {true, true, 0, true, "excluded"},
        {true, false, 1, true, "excluded"},
        // Unchanged means strictly earlier: a file dated at the since time
        // itself may have changed after the last run read it.
        {true, true, 2, false, "copied"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "incremental=" << c.incremental << " present=" << c.targetPresent
                                        << " changed=" << c.changed << " excluded=" << c.excluded);
        exec("delete from t_log");
        const fs::path src = appDir / ("case" + std::to_string(++n)) / "S";
        const fs::path dst = appDir / ("case" + std::to_string(n)) / "D";
        write(src / "report.txt", "new content");
        const std::string mtime = c.changed == 1 ? "2024-06-05 10:30:00" : c.changed == 2 ? since : "2024-06-05 09:30:00";
        touch(src / "report.txt", mtime);
        fs::create_directories(dst);
        if (c.targetPresent) write(dst / "S" / "report.txt", "old");
        copy(src, dst, c.incremental ? rb::Date::FromSQL(since) : std::nullopt, c.excluded ? "*.log\r\n*.TXT" : "*.log");

        const fs::path target = dst / "S" / "report.txt";
        const std::string path = (src / "report.txt").string();
        auto lines = taskLines();
        std::vector<std::string> expected;
        const std::string outcome = c.outcome;
        if (outcome == "excluded") {
            expected.push_back("Source file[" + path + "] in excluded extensions list, skipped");
        } else if (c.incremental) {
            expected.push_back("Content Modified Date " + mtime);
        }
        if (outcome == "unchanged") expected.push_back("Source file[" + path + "] no change, skipped");
        EXPECT_EQ(lines, expected);
        if (outcome == "copied") {
            EXPECT_EQ(read(target), "new content");
            EXPECT_EQ(engine().counts().file_count, 1u);
            EXPECT_EQ(engine().counts().copy_size, 11);
            EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(src / "report.txt"));
        } else {
            EXPECT_EQ(engine().counts().skipped_count, 1u);
            EXPECT_EQ(engine().counts().file_count, 0u);
            if (c.targetPresent)
                EXPECT_EQ(read(target), "old");
            else
                EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_EQ(engine().counts().failed_count, 0u);
        EXPECT_TRUE(fs::is_directory(dst / "S"));
        EXPECT_TRUE(tempFiles(dst / "S").empty());
    }
}

TEST_F(EngineCopyTest, SingleFileSource) {
    const fs::path src = dir("one"), dst = dir("out");
    write(src / "big.bin", std::string(3 * 1048576 + 5, 'x'));
    copy(src / "big.bin", dst, std::nullopt);
    EXPECT_EQ(read(dst / "big.bin").size(), 3u * 1048576 + 5);
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(engine().counts().copy_size, 3.0 * 1048576 + 5);
    EXPECT_EQ(host.lastProgress, 100);

    // A shorter new content leaves no tail of the old one.
    write(src / "big.bin", "short");
    copy(src / "big.bin", dst, std::nullopt);
    EXPECT_EQ(read(dst / "big.bin"), "short");

    // Zero length: copied, one file of 0 bytes.
    write(src / "empty", "");
    copy(src / "empty", dst, std::nullopt);
    EXPECT_TRUE(fs::exists(dst / "empty"));
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(engine().counts().copy_size, 0);

    // Unchanged in an incremental run: skipped, counted as skipped.
    touch(src / "empty", "2024-01-01 00:00:00");
    copy(src / "empty", dst, rb::Date::FromSQL("2024-06-01 00:00:00"));
    EXPECT_EQ(engine().counts().skipped_count, 1u);

    // A link to a file is skipped as a link file and leaves no target.
    fs::create_symlink(src / "big.bin", src / "alias.bin");
    exec("delete from t_log");
    copy(src / "alias.bin", dst, std::nullopt);
    EXPECT_EQ(taskLines(), std::vector<std::string>{"Skip link file"});
    EXPECT_EQ(engine().counts().skipped_count, 1u);
    EXPECT_FALSE(fs::exists(dst / "alias.bin"));
    EXPECT_TRUE(tempFiles(dst).empty());
}

TEST_F(EngineCopyTest, WalkKeepsTheTree) {
    const fs::path src = dir("Photos"), dst = dir("backup");
    write(src / "a.jpg", "a");
    write(src / "2023" / "b.jpg", "bb");
    write(src / "2023" / "deep" / "c.raw", "ccc");
    fs::create_directories(src / "empty");
    copy(src, dst, std::nullopt, "*.raw");
    EXPECT_EQ(listTree(dst / "Photos"),
              (std::vector<std::string>{"2023/", "2023/b.jpg", "2023/deep/", "a.jpg", "empty/"}));
    EXPECT_EQ(engine().counts().file_count, 2u);
    EXPECT_EQ(engine().counts().skipped_count, 1u);
    EXPECT_EQ(engine().counts().copy_size, 3);

    // An empty source folder makes its folder and counts nothing.
    const fs::path none = dir("Nothing");
    copy(none, dst, std::nullopt);
    EXPECT_TRUE(fs::is_directory(dst / "Nothing"));
    EXPECT_EQ(engine().counts().file_count + engine().counts().skipped_count + engine().counts().failed_count, 0u);

    // A folder named like a volume lands under the network-drive name.
    const fs::path vol = dir("Z:");
    write(vol / "f", "1");
    copy(vol, dst, std::nullopt);
    EXPECT_EQ(read(dst / "Z(network drive)" / "f"), "1");

    // Names that differ only in letter case are two files in a local folder
    // (only the device's share takes them for one).
    const fs::path cased = dir("Cased");
    write(cased / "Readme.TXT", "first");
    write(cased / "readme.txt", "second");
    copy(cased, dst, std::nullopt);
    EXPECT_EQ(read(dst / "Cased" / "Readme.TXT"), "first");
    EXPECT_EQ(read(dst / "Cased" / "readme.txt"), "second");
    EXPECT_EQ(engine().counts().failed_count, 0u);
}

// An incremental run finds out what the next folder holds while it handles
// the files of the folder before it. What it finds is the same as it would
// find on entering that folder, whatever the folder's target is like.
TEST_F(EngineCopyTest, FoldersFoundOutAheadAreHandledAsOnEntering) {
    const fs::path src = dir("S"), dst = dir("D");
    const std::string old = "2024-06-05 09:30:00";
    for (const char* f : {"a/1.txt", "a/2.txt", "b/1.txt", "c/1.txt", "c/deep/1.txt", "d/1.txt", "e/1.txt", "f/1.txt"}) {
        write(src / f, "new");
        touch(src / f, old);
    }
    copy(src, dst, std::nullopt);
    ASSERT_EQ(engine().counts().file_count, 8u);
    fs::remove_all(dst / "S" / "b");                       // the target folder went: made again
    fs::remove(dst / "S" / "c" / "1.txt");                 // a target file went: copied again
    const std::string leftover = sharewire::TemporaryName("1.txt", 42);
    write(dst / "S" / "d" / leftover, "partial");  // a leftover: removed
    fs::remove_all(dst / "S" / "e");
    write(dst / "S" / "e", "a file in the way");           // no folder can be made there
    fs::permissions(src / "f", fs::perms::none);           // unreadable (as root it still reads)
    const bool rootReads = ::access((src / "f").c_str(), R_OK) == 0;
    exec("delete from t_log");

    copy(src, dst, rb::Date::FromSQL("2024-06-05 10:00:00"));
    fs::permissions(src / "f", fs::perms::owner_all);
    EXPECT_EQ(engine().counts().file_count, 2u);  // b/1.txt, c/1.txt
    EXPECT_EQ(engine().counts().skipped_count, rootReads ? 5u : 4u);
    EXPECT_EQ(engine().counts().failed_count, rootReads ? 1u : 2u);
    EXPECT_EQ(read(dst / "S" / "b" / "1.txt"), "new");
    EXPECT_EQ(read(dst / "S" / "c" / "1.txt"), "new");
    EXPECT_FALSE(fs::exists(dst / "S" / "d" / leftover));
    EXPECT_EQ(read(dst / "S" / "e"), "a file in the way");
    std::vector<std::string> errors;
    for (auto& m : messages("where err_code=-1")) errors.push_back(m);
    std::vector<std::string> expected = {"Output folder[" + (dst / "S" / "e").string() +
                                         "] write error, error code=20, a file stands where a folder should be, 1 files "
                                         "not copied"};
    if (!rootReads)
        expected.push_back("Source folder[" + (src / "f").string() + "] read error, error code=13, access denied");
    EXPECT_EQ(errors, expected);
    // Every file looked at leaves its date line, in the walk's order.
    std::vector<std::string> dated;
    for (auto& m : messages("where mesg like 'Source file[%'")) dated.push_back(m);
    ASSERT_EQ(dated.size(), rootReads ? 5u : 4u);
    EXPECT_EQ(dated.front(), "Source file[" + (src / "a" / "1.txt").string() + "] no change, skipped");
}

// An incremental run reads each file's content date when the file's folder
// is listed (ahead of the walk for every folder after the first), and finds
// there which files are unchanged and backed up. Each file gets its own date,
// a link to a file its target's, in the walk's order; a file backed up
// before and excluded now is still only excluded.
TEST_F(EngineCopyTest, EachFileKeepsItsOwnDateWhenFoldersAreListedAhead) {
    const fs::path src = dir("S"), dst = dir("D");
    const struct {
        const char* path;
        const char* date;
    } files[] = {
        {"a/a1.txt", "2024-06-05 09:01:00"}, {"a/a2.txt", "2024-06-05 10:30:00"},
        {"a/deep/d1.txt", "2024-06-05 09:03:00"}, {"t1.txt", "2024-06-05 09:05:00"},
        {"t2.skp", "2024-06-05 09:06:00"},
    };
    for (const auto& f : files) write(src / f.path, f.path);
    fs::create_directories(src / "b");
    fs::create_symlink(src / "a" / "a1.txt", src / "b" / "link.txt");
    copy(src, dst, std::nullopt);
    ASSERT_EQ(engine().counts().file_count, 6u);
    for (const auto& f : files) touch(src / f.path, f.date);
    exec("delete from t_log");

    copy(src, dst, rb::Date::FromSQL("2024-06-05 10:00:00"), "*.skp");
    auto unchanged = [&](const fs::path& p) { return "Source file[" + p.string() + "] no change, skipped"; };
    const std::vector<std::string> expected = {
        "Content Modified Date 2024-06-05 09:01:00", unchanged(src / "a" / "a1.txt"),
        "Content Modified Date 2024-06-05 10:30:00",  // copied: its outcome has no row
        "Content Modified Date 2024-06-05 09:03:00", unchanged(src / "a" / "deep" / "d1.txt"),
        "Content Modified Date 2024-06-05 09:01:00", unchanged(src / "b" / "link.txt"),
        "Content Modified Date 2024-06-05 09:05:00", unchanged(src / "t1.txt"),
        "Source file[" + (src / "t2.skp").string() + "] in excluded extensions list, skipped",
    };
    EXPECT_EQ(taskLines(), expected);
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(engine().counts().skipped_count, 5u);
    EXPECT_EQ(engine().counts().failed_count, 0u);
}

// Listing a large folder (with every file's date, in an incremental run)
// takes a while; as long as it gets on, it is not taken for a call on a share
// that stopped answering. The test moves the stall clock on by 40 s after
// every 500 entries looked at, 400 s in all: far past the minute the engine
// gives a call without progress, and the same however busy the machine is.
TEST_F(EngineCopyTest, ALargeFolderThatIsStillBeingListedIsNotTakenForAHang) {
    const fs::path src = dir("S"), dst = dir("D");
    constexpr int kFiles = 5000;
    for (int i = 0; i < kFiles; ++i) std::ofstream(src / ("f" + std::to_string(i) + ".skp"));
    std::atomic<int> looked{0};
    using StatAt = int(int, const char*, int, unsigned, struct statx*);
    ReplacedCall<StatAt> statAt("statx", [&](int dir, const char* name, int flags, unsigned mask, struct statx* st) {
        if (++looked % 500 == 0) rb::AdvanceStallClock(40000);
        return ReplacedCall<StatAt>::Real()(dir, name, flags, mask, st);
    });
    copy(src, dst, rb::Date::FromSQL("2024-06-05 10:00:00"), "*.skp");  // every file excluded: no copies
    EXPECT_GE(looked.load(), kFiles);
    EXPECT_EQ(engine().counts().failed_count, 0u);
    EXPECT_EQ(engine().counts().skipped_count, static_cast<uint64_t>(kFiles));
    EXPECT_EQ(messages("where err_code=-1"), std::vector<std::string>{});
}

TEST_F(EngineCopyTest, DestinationInsideSourceIsNotCopiedIntoItself) {
    const fs::path src = dir("home");
    write(src / "notes.txt", "n");
    write(src / "docs" / "d.txt", "d");
    const fs::path dst = src / "backups";
    fs::create_directories(dst);
    copy(src, dst, std::nullopt);
    copy(src, dst, std::nullopt);  // a second run does not nest the first one's copy
    EXPECT_EQ(listTree(dst), (std::vector<std::string>{"home/", "home/docs/", "home/docs/d.txt", "home/notes.txt"}));

    // The source as its own destination: the copy's folder is not walked.
    copy(src / "docs", src / "docs", std::nullopt);
    copy(src / "docs", src / "docs", std::nullopt);
    EXPECT_EQ(listTree(src / "docs"), (std::vector<std::string>{"d.txt", "docs/", "docs/d.txt"}));
}

// A task whose source holds the application folder meets the program's own
// open database. Its files are not opened beside the connections: closing
// such a descriptor would release the program's locks on the database, and
// another process could take it for unused. The rest is copied.
TEST_F(EngineCopyTest, TheProgramsOpenDatabaseIsNotOpenedByTheCopy) {
    ASSERT_TRUE(sharedDb() && sharedDb()->Connected());
    const std::string dbPath = appFile(kTaskDatabaseName);
    write(appDir / "notes.txt", "n");
    // Another process tries to take the database for itself.
    auto othersMayLock = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(dbPath.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_FALSE(othersMayLock());
    const fs::path dst = dir("backups");
    copy(appDir, dst, std::nullopt);
    EXPECT_FALSE(othersMayLock());
    const fs::path copied = dst / appDir.filename();
    EXPECT_EQ(read(copied / "notes.txt"), "n");
    EXPECT_FALSE(fs::exists(copied / kTaskDatabaseName));
    // It is the source that is skipped, not a target that failed.
    const std::string skipped =
        "Source file[" + rb::GetFolderItem(dbPath)->ShellPath() + "] is this program's open database, skipped";
    bool reported = false;
    for (const LogRow& r : logRows("where t_id=7")) {
        if (r.mesg.find(kTaskDatabaseName) == std::string::npos) continue;
        reported = reported || r.mesg == skipped;
        // Its log and shared-memory files alike.
        EXPECT_TRUE(r.mesg.ends_with("] is this program's open database, skipped")) << r.mesg;
        EXPECT_EQ(r.err, 0) << r.mesg;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(engine().counts().failed_count, 0u);

    // The database as a task's single-file source alike.
    exec("delete from t_log");
    copy(dbPath, dst, std::nullopt);
    EXPECT_EQ(taskLines(), std::vector<std::string>{skipped});
    EXPECT_EQ(engine().counts().skipped_count, 1u);
    EXPECT_EQ(engine().counts().failed_count, 0u);
    EXPECT_FALSE(othersMayLock());
}

// Removes a tree of any depth at a cost in proportion to its entries: each
// folder met is first moved up beside the tree's top (a removal by path
// would walk the whole path again for every entry, its square in all).
void removeDeepTree(const fs::path& top) {
    const int at = ::open(top.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    std::vector<std::string> todo{top.filename().string()};
    for (int moved = 0; !todo.empty();) {
        const std::string folder = std::move(todo.back());
        todo.pop_back();
        const int fd = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0) << folder;
        DIR* d = ::fdopendir(fd);
        ASSERT_NE(d, nullptr);
        std::vector<std::pair<std::string, bool>> entries;
        while (const struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                entries.emplace_back(e->d_name, e->d_type == DT_DIR);
        for (const auto& [name, isFolder] : entries) {
            if (isFolder) {
                const std::string up = top.filename().string() + ".removed-" + std::to_string(++moved);
                ASSERT_EQ(::renameat(fd, name.c_str(), at, up.c_str()), 0) << name;
                todo.push_back(up);
            } else {
                ASSERT_EQ(::unlinkat(fd, name.c_str(), 0), 0) << name;
            }
        }
        ::closedir(d);
        ASSERT_EQ(::unlinkat(at, folder.c_str(), AT_REMOVEDIR), 0) << folder;
    }
    ::close(at);
}

TEST_F(EngineCopyTest, DeepestTreeEndsWithoutCrash) {
    // As deep as paths go: the walk keeps its own stack, and where the
    // destination's path gets too long the folder counts as one failed file.
    // The tree is made folder by folder from the one above, held open, as
    // the walk reads it: its cost grows with its depth, not its square.
    const fs::path src = dir("S"), dst = dir("a-destination-with-a-longer-name");
    int at = ::open(src.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (std::size_t length = src.string().size() + 2; length < 4080; length += 2) {
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        const int next = ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    ::close(at);
    write(src / "d" / "top.txt", "t");
    copy(src, dst, std::nullopt);
    EXPECT_EQ(read(dst / "S" / "d" / "top.txt"), "t");
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(engine().counts().failed_count, 1u);
    // The trees go here rather than at the end of the test, whose removal
    // goes by paths.
    removeDeepTree(src);
    removeDeepTree(dst);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dst));
}

TEST_F(EngineCopyTest, LinksToFoldersAreNotFollowed) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "real" / "f.txt", "f");
    fs::create_directory_symlink(src, src / "real" / "loop");  // would never end
    fs::create_directory_symlink(appDir, src / "outside");
    fs::create_symlink(src / "real" / "f.txt", src / "file-link");
    copy(src, dst, std::nullopt);
    EXPECT_EQ(listTree(dst / "S"), (std::vector<std::string>{"file-link", "real/", "real/f.txt"}));
    EXPECT_EQ(read(dst / "S" / "file-link"), "f");  // a link to a file is copied as that file
    EXPECT_EQ(engine().counts().file_count, 2u);
    EXPECT_EQ(engine().counts().skipped_count, 2u);
    auto lines = taskLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Skip link file"), 2);
}

TEST_F(EngineCopyTest, UnreadableDateCountsAsChanged) {
    // A link whose file is gone has no date to read: it is not taken for
    // unchanged (which would keep the old copy without a word); its copy is
    // tried, and fails.
    const fs::path src = dir("S"), dst = dir("D");
    fs::create_symlink(appDir / "vanished", src / "gone.txt");
    write(dst / "S" / "gone.txt", "old");
    copy(src, dst, rb::Date::FromSQL("2024-06-01 00:00:00"));
    auto lines = taskLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Output file[" + (dst / "S" / "gone.txt").string() +
                            "] write error, error code=2, the file or folder is not there");
    EXPECT_EQ(engine().counts().failed_count, 1u);
    EXPECT_EQ(read(dst / "S" / "gone.txt"), "old");
}

// Several files of a folder are copied at once, handed over and settled
// many at a time; what the log tells stays in the order of the walk: a
// file's content date, then its outcome, before anything of the files after
// it. The folder holds more files than are handed over at once, and its
// failures fall in several of the groups settled together.
TEST_F(EngineCopyTest, RowsKeepTheWalksOrderWhileFilesAreCopiedAtOnce) {
    const fs::path src = dir("S"), dst = dir("D");
    std::vector<std::string> names;
    constexpr int kFiles = 150;
    const std::vector<int> failing = {3, 21, 70, 133};
    for (int i = 0; i < kFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.dat", i);
        names.push_back(name);
        write(src / name, std::string(1000 + i, static_cast<char>('a' + i % 26)));
        touch(src / name, "2024-06-05 10:30:00");
    }
    write(src / "f010.skp", "left out");  // between f010.dat and f011.dat
    touch(src / "f010.skp", "2024-06-05 10:30:00");
    // Folders where the failing files should go: those fail at the end of
    // their copies, while later files are already being copied.
    for (int i : failing) write(dst / "S" / names[static_cast<std::size_t>(i)] / "keep", std::to_string(i));
    auto fails = [&](int i) { return std::find(failing.begin(), failing.end(), i) != failing.end(); };
    auto failRow = [&](const std::string& n) {
        return "Output file[" + (dst / "S" / n).string() + "] write error, error code=";
    };
    const std::string skipRow = "Source file[" + (src / "f010.skp").string() + "] in excluded extensions list, skipped";
    for (bool incremental : {false, true}) {
        SCOPED_TRACE(incremental ? "incremental" : "full");
        exec("delete from t_log");
        copy(src, dst, incremental ? std::optional<rb::Date>(rb::Date::FromSQL("2024-06-05 10:00:00")) : std::nullopt,
             "*.skp");
        std::vector<std::string> expected;
        for (int i = 0; i < kFiles; ++i) {
            const std::string& n = names[static_cast<std::size_t>(i)];
            if (incremental) expected.push_back("Content Modified Date 2024-06-05 10:30:00");
            if (fails(i)) expected.push_back(failRow(n));
            if (n == "f010.dat") expected.push_back(skipRow);
        }
        auto lines = taskLines();
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << "row " << i << ": " << lines[i];
        EXPECT_EQ(engine().counts().file_count, static_cast<uint64_t>(kFiles - failing.size()));
        EXPECT_EQ(engine().counts().failed_count, failing.size());
        EXPECT_EQ(engine().counts().skipped_count, 1u);
        for (int i = 0; i < kFiles; ++i)
            if (!fails(i)) EXPECT_EQ(read(dst / "S" / names[static_cast<std::size_t>(i)]), read(src / names[static_cast<std::size_t>(i)]));
        EXPECT_EQ(read(dst / "S" / "f003.dat" / "keep"), "3");
        EXPECT_TRUE(tempFiles(dst / "S").empty());
    }
}

TEST_F(EngineCopyTest, TargetThatCannotBeReplacedFails) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "x.dat", "data");
    write(dst / "S" / "x.dat" / "inside", "keep");  // a folder where the file should go
    copy(src, dst, std::nullopt);
    EXPECT_EQ(engine().counts().failed_count, 1u);
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].t_id, 7);
    EXPECT_EQ(rows[0].mesg.rfind("Output file[" + (dst / "S" / "x.dat").string() + "] write error, error code=", 0), 0u);
    EXPECT_EQ(read(dst / "S" / "x.dat" / "inside"), "keep");
    EXPECT_TRUE(tempFiles(dst / "S").empty());

    // A file standing where the destination folder should be (the top
    // folder, or one further down): not a folder that refuses writing, so
    // not the permission row; every file of its tree counted failed, with
    // the cause, and the file left as it is.
    const fs::path src2 = dir("T");
    write(src2 / "1", "1");
    write(src2 / "2", "2");
    write(src2 / "sub" / "3", "3");
    write(src2 / "in" / "4", "4");
    write(src2 / "in" / "deep" / "5", "5");
    write(src2 / "in" / "deep" / "6", "6");
    write(dst / "T", "a file");
    exec("delete from t_log");
    copy(src2, dst, std::nullopt);
    EXPECT_EQ(engine().counts().failed_count, 6u);
    EXPECT_EQ(engine().counts().file_count, 0u);
    EXPECT_EQ(taskLines(), std::vector<std::string>{"Output folder[" + (dst / "T").string() +
                                                    "] write error, error code=20, a file stands where a folder "
                                                    "should be, 6 files not copied"});
    EXPECT_EQ(read(dst / "T"), "a file");
    fs::remove(dst / "T");
    write(dst / "T" / "in" / "deep", "another file");
    exec("delete from t_log");
    copy(src2, dst, std::nullopt);
    EXPECT_EQ(engine().counts().failed_count, 2u);
    EXPECT_EQ(engine().counts().file_count, 4u);
    EXPECT_EQ(taskLines(), std::vector<std::string>{"Output folder[" + (dst / "T" / "in" / "deep").string() +
                                                    "] write error, error code=20, a file stands where a folder "
                                                    "should be, 2 files not copied"});
    EXPECT_EQ(read(dst / "T" / "in" / "deep"), "another file");
    EXPECT_EQ(read(dst / "T" / "in" / "4"), "4");
}

TEST_F(EngineCopyTest, CancelledCopyLeavesTargetAndNoTemporaryFile) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "f", std::string(100000, 'n'));
    write(dst / "f", "old");
    std::atomic<bool> cancel{true};
    auto out = backup::CopyFileReplacing((src / "f").string(), dst.string(), "f", cancel);
    EXPECT_EQ(out.error, ECANCELED);
    EXPECT_EQ(read(dst / "f"), "old");
    EXPECT_TRUE(tempFiles(dst).empty());
    cancel = false;
    out = backup::CopyFileReplacing((src / "f").string(), dst.string(), "f", cancel);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.bytes, 100000u);
    EXPECT_EQ(read(dst / "f").size(), 100000u);
}

TEST_F(EngineCopyTest, FullDiskFailsTheFileAndKeepsTheOldTarget) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path mnt = dir("small");
    if (::mount("pellora-test", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) GTEST_SKIP() << "cannot mount tmpfs";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const fs::path src = dir("S");
    // Larger than a file copied beside others, so it is copied alone: a
    // small file copied while it fills the disk would fail as well, and
    // which comes first is the machine's to say.
    write(src / "big.bin", std::string(9 * 1048576, 'b'));
    write(src / "small.txt", "fits");
    write(mnt / "S" / "big.bin", "previous backup");
    copy(src, mnt, std::nullopt);
    EXPECT_EQ(engine().counts().failed_count, 1u);
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(read(mnt / "S" / "big.bin"), "previous backup");
    EXPECT_EQ(read(mnt / "S" / "small.txt"), "fits");
    EXPECT_TRUE(tempFiles(mnt / "S").empty());
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mesg, "Output file[" + (mnt / "S" / "big.bin").string() +
                                "] write error, error code=28, no space left on the destination");

    // The single-file copy alike.
    const backup::FileResult r = CopySingleFile(engine(), rb::GetFolderItem((src / "big.bin").string()),
                                                         rb::GetFolderItem((mnt / "S").string()), 7, std::nullopt);
    EXPECT_EQ(r.outcome, backup::FileOutcome::Failed);
    EXPECT_EQ(read(mnt / "S" / "big.bin"), "previous backup");
    EXPECT_TRUE(tempFiles(mnt / "S").empty());
}

TEST_F(EngineCopyTest, SingleFileIntoReadOnlyFolderIsAPermissionError) {
    // The target is missing and its folder cannot be written: the target is
    // not writeable, which is the permission error, not a write error.
    const fs::path src = dir("S"), dst = dir("ro");
    write(src / "f.txt", "data");
    struct Undo {
        fs::path p;
        bool mounted = false;
        ~Undo() {
            if (mounted) ::umount2(p.c_str(), MNT_DETACH);
            else fs::permissions(p, fs::perms::owner_all);
        }
    } undo{dst};
    if (geteuid() == 0) {
        // Root writes through permission bits; a read-only file system stops it.
        if (::mount("pellora-test", dst.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a read-only tmpfs";
        undo.mounted = true;
    } else {
        fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_exec);
    }
    copy(src / "f.txt", dst, std::nullopt);
    EXPECT_EQ(engine().counts().failed_count, 1u);
    EXPECT_EQ(engine().counts().file_count, 0u);
    auto rows = logRows("where err_code=-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].t_id, 7);
    EXPECT_EQ(rows[0].mesg, "Output file[" + (dst / "f.txt").string() + "] permission error");
    EXPECT_FALSE(fs::exists(dst / "f.txt"));
}

TEST_F(EngineCopyTest, SingleFileWhoseDestinationIsAFileIsAPermissionError) {
    // A file stands where the destination folder should be: nothing can be
    // written there, which is the permission row, not a write error. Root
    // passes the permission bits, and a file with its execute bits set
    // passes root's look at them too.
    for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write, fs::perms::all}) {
        SCOPED_TRACE(static_cast<int>(mode));
        exec("delete from t_log");
        const fs::path src = dir("S"), dst = appDir / "not-a-folder";
        write(src / "f.txt", "data");
        write(dst, "a file of the user's");
        fs::permissions(dst, mode);
        copy(src / "f.txt", dst, std::nullopt);
        EXPECT_EQ(engine().counts().failed_count, 1u);
        EXPECT_EQ(engine().counts().file_count, 0u);
        EXPECT_EQ(taskLines(), std::vector<std::string>{"Output file[" + (dst / "f.txt").string() + "] permission error"});
        EXPECT_EQ(read(dst), "a file of the user's");
        fs::remove(dst);
    }
}

TEST_F(EngineCopyTest, LanguageTextsOfSectionTwelve) {
    write(appDir / "language" / "en.txt",
          "11\nx\n12\nQ1?Q2?Q3?Q4?Q5?Q6?Q7?Q8?Q9?Q10?Q11\n13\n");
    language.file = rb::GetFolderItem((appDir / "language" / "en.txt").string());
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "a.tmp", "1");
    write(src / "b.txt", "2");
    touch(src / "b.txt", "2024-01-01 00:00:00");
    write(dst / "S" / "b.txt", "old");
    copy(src, dst, rb::Date::FromSQL("2024-06-01 00:00:00"), "*.tmp");
    EXPECT_EQ(taskLines(), (std::vector<std::string>{"Q1" + (src / "a.tmp").string() + "Q5",
                                                     "Content Modified Date 2024-01-01 00:00:00",
                                                     "Q1" + (src / "b.txt").string() + "Q6"}));
}

// A run in Chinese: what the program adds to the rows (the cause after the
// number, the files a folder leaves uncopied, its own folder rows) is
// Chinese too, read once at the run's start with the section-12 texts.
TEST_F(EngineCopyTest, ARunInChineseGivesItsCausesInChinese) {
    language = {rb::GetFolderItem((rbtest::sourceDir() / "resources" / "ch.txt").string()), 1};
    const fs::path src = dir("S"), dst = dir("D");
    fs::create_symlink(appDir / "vanished", src / "gone.txt");
    write(src / "in" / "a.txt", "a");
    write(src / "in" / "b.txt", "b");
    write(dst / "S" / "in", "a file in the way");
    copy(src, dst, std::nullopt);
    EXPECT_EQ(taskLines(), (std::vector<std::string>{
                               "輸出檔案[" + (dst / "S" / "gone.txt").string() + "] 寫入錯誤，錯誤碼=2，檔案或資料夾不存在",
                               "輸出資料夾[" + (dst / "S" / "in").string() +
                                   "] 寫入錯誤，錯誤碼=20，資料夾的位置上已有同名檔案，2 個檔案未複製",
                           }));
    EXPECT_EQ(engine().counts().failed_count, 3u);
}

TEST_F(EngineCopyTest, AsAnOrdinaryUser) {
    // Faults seen only without root's rights, each in its own child.
    struct Case {
        const char* what;
        std::function<void(const fs::path& src, const fs::path& dst)> prepare;
        const char* counters;  // copied skipped failed
        std::function<std::vector<std::string>(const fs::path& src, const fs::path& dst)> lines;
        std::function<void(const fs::path& src, const fs::path& dst)> check;
    } cases[] = {
        {"a read-only target is replaced by its changed source",
         [](const fs::path& src, const fs::path& dst) {
             write(src / "doc.pdf", "second edition");
             write(dst / "S" / "doc.pdf", "first edition");
             fs::permissions(src / "doc.pdf", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             fs::permissions(dst / "S" / "doc.pdf", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         "1 0 0", [](const fs::path&, const fs::path&) { return std::vector<std::string>{}; },
         [](const fs::path&, const fs::path& dst) {
             EXPECT_EQ(read(dst / "S" / "doc.pdf"), "second edition");
             EXPECT_EQ(fs::status(dst / "S" / "doc.pdf").permissions() & fs::perms::all,
                       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         }},
        {"an unreadable folder is one failed file with its own line",
         [](const fs::path& src, const fs::path&) {
             write(src / "open" / "a.txt", "a");
             write(src / "locked" / "secret.txt", "s");
             fs::permissions(src / "locked", fs::perms::none);
         },
         "1 0 1",
         [](const fs::path& src, const fs::path&) {
             return std::vector<std::string>{"Source folder[" + (src / "locked").string() +
                                             "] read error, error code=13, access denied"};
         },
         [](const fs::path&, const fs::path& dst) {
             EXPECT_EQ(read(dst / "S" / "open" / "a.txt"), "a");
             EXPECT_FALSE(fs::exists(dst / "S" / "locked" / "secret.txt"));
         }},
        {"a folder that cannot be written is still the permission error",
         [](const fs::path& src, const fs::path& dst) {
             write(src / "f.txt", "new");
             write(dst / "S" / "f.txt", "old");
             fs::permissions(dst / "S", fs::perms::owner_read | fs::perms::owner_exec);
         },
         "0 0 1",
         [](const fs::path&, const fs::path& dst) {
             return std::vector<std::string>{"Output folder[" + (dst / "S").string() + "] write permission error"};
         },
         [](const fs::path&, const fs::path& dst) { EXPECT_EQ(read(dst / "S" / "f.txt"), "old"); }},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("delete from t_log");
        const fs::path root = appDir / ("user" + std::to_string(++n));
        const fs::path src = root / "S", dst = root / "D";
        fs::create_directories(src);
        fs::create_directories(dst);
        c.prepare(src, dst);
        EXPECT_EQ(asOrdinaryUser([&] { copy(src, dst, std::nullopt); }), c.counters);
        EXPECT_EQ(messages("where err_code=-1"), c.lines(src, dst));
        c.check(src, dst);
        fs::permissions(root, fs::perms::owner_all);
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all);
    }
}

TEST_F(EngineCopyTest, SpecialFilesAreSkippedWithALineOfTheirOwn) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "a.txt", "a");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (src / "sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    fs::create_symlink("/dev/null", src / "device");  // a link to a character device
    copy(src, dst, std::nullopt);
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(engine().counts().skipped_count, 3u);
    EXPECT_EQ(engine().counts().failed_count, 0u);
    std::vector<std::string> want;
    for (auto name : {"device", "pipe", "sock"})
        want.push_back("Source file[" + (src / name).string() + "] not a regular file, skipped");
    EXPECT_EQ(taskLines(), want);
    EXPECT_EQ(listTree(dst / "S"), std::vector<std::string>{"a.txt"});

    // A single-file source alike.
    copy(src / "pipe", dst, std::nullopt);
    EXPECT_EQ(engine().counts().skipped_count, 1u);
    EXPECT_EQ(engine().counts().failed_count, 0u);
}

TEST_F(EngineCopyTest, LeftoverTemporaryFilesAreRemovedOnEnteringTheirFolder) {
    // A full run and an incremental one (which reads the target's names too).
    for (const bool incremental : {false, true}) {
        SCOPED_TRACE(incremental ? "incremental" : "full");
        const fs::path src = dir(incremental ? "incr/S" : "full/S"), dst = dir(incremental ? "incr/D" : "full/D");
        write(src / "a.txt", "a");
        write(src / "sub" / "b.txt", "b");
        // The engine's own names, as its generator makes them.
        const std::vector<std::string> leftovers = {
            "S/" + sharewire::TemporaryName("a.txt", 1), "S/" + sharewire::TemporaryName("film.mkv", 2),
            "S/sub/" + sharewire::TemporaryName("b.txt", 3), sharewire::TemporaryName("one.bin", 4)};
        const std::string own = sharewire::TemporaryName("a.txt", 5);
        const std::string suffix = own.substr(own.size() - 12);
        std::string upper = suffix;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::vector<std::string> kept = {
            "S/.a.txt.pellora-" + upper,              // capitals: not a name the engine makes
            "S/.a.txt.pellora-" + suffix.substr(1),   // eleven characters
            "S/.a.txt.pellora-" + suffix + "1",       // thirteen
            "S/a.txt.pellora-" + suffix,              // not hidden
            "S/.a.txt.pellorb-" + suffix,             // another mark
            "S/.pellora-" + suffix,                   // no name before the mark
            "S/.notes.txt.pellora-2024jan1",          // a user's own names: no check
            "S/.a.txt.pellora-k3j9x0q1",              // the earlier form: no check
            "S/.a.txt.pellora-k3j9x0q1abcd",
            "S/notes.txt",
        };
        for (auto& f : leftovers) write(dst / f, "partial");
        for (auto& f : kept) write(dst / f, "mine");
        const std::string dirName = sharewire::TemporaryName("c", 6), linkName = sharewire::TemporaryName("d", 7);
        fs::create_directories(dst / "S" / dirName);  // a folder of that name is not the engine's
        fs::create_symlink(dst / "S" / "notes.txt", dst / "S" / linkName);
        const std::optional<rb::Date> since =
            incremental ? rb::Date::FromSQL("2024-06-01 00:00:00") : std::optional<rb::Date>{};
        copy(src, dst, since);
        write(src / "one.bin", "1");
        copy(src / "one.bin", dst, since);
        for (auto& f : leftovers) EXPECT_FALSE(fs::exists(dst / f)) << f;
        for (auto& f : kept) EXPECT_EQ(read(dst / f), "mine") << f;
        EXPECT_TRUE(fs::is_directory(dst / "S" / dirName));
        EXPECT_TRUE(fs::is_symlink(dst / "S" / linkName));
        EXPECT_EQ(read(dst / "S" / "sub" / "b.txt"), "b");
        EXPECT_EQ(engine().counts().failed_count, 0u);
    }
}

// A copy that keeps what it replaced: the name holds the new file, the old
// one stands aside under a temporary name for the caller to remove; a free
// name has nothing to set aside.
TEST_F(EngineCopyTest, CommitKeepsTheReplacedFileAside) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "f", "new content");
    write(dst / "f", "old backup");
    for (const char* name : {"f", "g"}) {
        SCOPED_TRACE(name);
        backup::BlockCopy c;
        ASSERT_EQ(c.Open((src / "f").string(), dst.string(), name), 0);
        while (!c.Done() && !c.Error()) c.Step(1 << 20);
        ASSERT_EQ(c.Commit(nullptr, true), 0);
        EXPECT_EQ(read(dst / name), "new content");
        if (std::string(name) == "f") {
            ASSERT_FALSE(c.Replaced().empty());
            EXPECT_TRUE(backup::IsTemporaryName(fs::path(c.Replaced()).filename().string()));
            EXPECT_EQ(read(c.Replaced()), "old backup");
            EXPECT_EQ(tempFiles(dst), std::vector<std::string>{c.Replaced()});
            fs::remove(c.Replaced());
        } else {
            EXPECT_TRUE(c.Replaced().empty());
            EXPECT_TRUE(tempFiles(dst).empty());
        }
    }
}

TEST_F(EngineCopyTest, CommitRefusesACopyWhoseSourceShrank) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "f", std::string(200000, 'n'));
    write(dst / "f", "old backup");
    backup::BlockCopy c;
    ASSERT_EQ(c.Open((src / "f").string(), dst.string(), "f"), 0);
    EXPECT_EQ(c.Step(50000), 50000u);
    fs::resize_file(src / "f", 60000);  // the source is cut short during the copy
    while (!c.Done() && !c.Error()) c.Step(50000);
    EXPECT_NE(c.Commit(), 0);
    EXPECT_EQ(read(dst / "f"), "old backup");
    EXPECT_TRUE(tempFiles(dst).empty());
}

TEST_F(EngineCopyTest, CommitRefusesACopyWhoseSourceChanged) {
    // A source written to during its copy would be stored as a mix of old
    // and new content under the old date. Changes the file system cannot be
    // made to show here (a rewrite within one tick of the clock, a writer
    // that puts the old date back) are shown to the commit through its
    // fstat: `seen` alters what it reads from the middle of the copy on.
    using FstatCall = ReplacedCall<int(int, struct stat*)>;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
        void (*seen)(struct stat&);
    } cases[] = {
        {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }, nullptr},
        {"rewritten in place, same size",
         [](const fs::path& f) {
             const int fd = ::open(f.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3);
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
             ::futimens(fd, times);  // a date of its own, whatever the clock's grain
             ::close(fd);
         },
         nullptr},
        {"rewritten with the same size in the same second: the nanoseconds of its date differ", nullptr,
         [](struct stat& st) { st.st_mtim.tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000; }},
        {"its old modification date put back: the change time differs", nullptr,
         [](struct stat& st) { st.st_ctim.tv_nsec = (st.st_ctim.tv_nsec + 1) % 1000000000; }},
        {"its change time a second later", nullptr, [](struct stat& st) { st.st_ctim.tv_sec += 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir("S"), dst = dir("D");
        write(src / "f", std::string(200000, 'n'));
        write(dst / "f", "old backup");
        backup::BlockCopy copy;
        ASSERT_EQ(copy.Open((src / "f").string(), dst.string(), "f"), 0);
        EXPECT_EQ(copy.Step(50000), 50000u);
        if (c.change) c.change(src / "f");
        std::optional<FstatCall> fstat;
        if (c.seen)
            fstat.emplace("fstat", [&](int fd, struct stat* st) {
                const int rc = FstatCall::Real()(fd, st);
                if (rc == 0) c.seen(*st);
                return rc;
            });
        while (!copy.Done() && !copy.Error()) copy.Step(50000);
        EXPECT_EQ(copy.Commit(), ESTALE);
        fstat.reset();
        EXPECT_TRUE(read(dst / "f") == "old backup");
        EXPECT_TRUE(tempFiles(dst).empty());
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

TEST_F(EngineCopyTest, FileGrownDuringItsCopyIsFailedNotStored) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "log.bin", std::string(32 << 20, 'g'));
    write(src / "quiet.txt", "q");
    // A writer appends to the file while it is copied: between the copy's
    // first two steps of data, whatever the machine's speed.
    // (The source is told by its descriptor: the copy may have no name yet.)
    using CopyRange = ReplacedCall<ssize_t(int, off_t*, int, off_t*, std::size_t, unsigned)>;
    using Pread = ReplacedCall<ssize_t(int, void*, std::size_t, off_t)>;
    std::atomic<int> steps{0};
    auto grow = [&](int in) {
        if (pathOfFd(in).find("log.bin") != std::string::npos && steps++ == 1)
            std::ofstream(src / "log.bin", std::ios::app) << "x";
    };
    CopyRange range("copy_file_range", [&](int in, off_t* inAt, int out, off_t* outAt, std::size_t n, unsigned f) {
        grow(in);
        return CopyRange::Real()(in, inAt, out, outAt, n, f);
    });
    Pread pr("pread", [&](int fd, void* buf, std::size_t n, off_t at) {
        grow(fd);
        return Pread::Real()(fd, buf, n, at);
    });
    copy(src, dst, std::nullopt);
    EXPECT_GE(steps.load(), 2);
    EXPECT_EQ(engine().counts().failed_count, 1u);
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_FALSE(fs::exists(dst / "S" / "log.bin"));
    EXPECT_EQ(read(dst / "S" / "quiet.txt"), "q");
    EXPECT_TRUE(tempFiles(dst / "S").empty());
    EXPECT_EQ(taskLines(), std::vector<std::string>{"Output file[" + rb::GetFolderItem((dst / "S" / "log.bin").string())->ShellPath() +
                                                    "] write error, error code=116, the file changed while it was copied"});
}

// A file over the bound of the files copied side by side is copied alone;
// the old file its copy exchanged out of place goes as the others' do, so
// a replaced large file takes its size once in the destination, not twice.
TEST_F(EngineCopyTest, AReplacedLargeFileLeavesNoOldCopyBehind) {
    const uint64_t large = (8u << 20) + 4096;  // over the bound of 8 MiB
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single file" : "walk");
        const fs::path src = dir(single ? "src1" : "src2"), dst = dir(single ? "dst1" : "dst2");
        write(src / "S" / "image.bin", std::string(large, 'n'));
        write(src / "S" / "small.txt", "new small");
        write(dst / "S" / "image.bin", std::string(large, 'o'));
        write(dst / "S" / "small.txt", "old small");
        if (single)
            CopyFileorFolder(engine(), rb::GetFolderItem((src / "S" / "image.bin").string()),
                                      rb::GetFolderItem((dst / "S").string()), 7, std::nullopt);
        else
            copy(src / "S", dst, std::nullopt);
        EXPECT_EQ(engine().counts().failed_count, 0u);
        EXPECT_EQ(read(dst / "S" / "image.bin"), std::string(large, 'n'));
        EXPECT_EQ(tempFiles(dst / "S"), std::vector<std::string>{});
        if (!single) EXPECT_EQ(read(dst / "S" / "small.txt"), "new small");
    }
    // A folder's file copied on its own (as the window's copy_large2 asks).
    const fs::path src = dir("src3"), dst = dir("dst3");
    write(src / "image.bin", std::string(large, 'n'));
    write(dst / "image.bin", std::string(large, 'o'));
    const auto r = CopyFolderFile(engine(), rb::GetFolderItem((src / "image.bin").string()), rb::GetFolderItem(dst.string()),
                                           7, std::nullopt);
    EXPECT_EQ(r.outcome, backup::FileOutcome::Copied);
    EXPECT_EQ(read(dst / "image.bin"), std::string(large, 'n'));
    EXPECT_EQ(tempFiles(dst), std::vector<std::string>{});
}

TEST_F(EngineCopyTest, SparseFilesKeepTheirHoles) {
    const fs::path src = dir("S"), dst = dir("D");
    // Data at the start and in the middle, holes between and at the end;
    // and a file that is one hole.
    const uint64_t size = 64ull << 20;
    {
        const int fd = ::open((src / "disk.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "middle", 6, 32 << 20), 6);
        ::close(fd);
        const int hole = ::open((src / "hole.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(hole, 16 << 20), 0);
        ::close(hole);
    }
    struct stat st {};
    ASSERT_EQ(::stat((src / "disk.img").c_str(), &st), 0);
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= size) GTEST_SKIP() << "this file system keeps no holes";
    copy(src, dst, std::nullopt);
    EXPECT_EQ(engine().counts().file_count, 2u);
    const fs::path out = dst / "S";
    EXPECT_EQ(read(out / "disk.img"), read(src / "disk.img"));
    EXPECT_EQ(fs::file_size(out / "hole.img"), 16u << 20);
    EXPECT_EQ(read(out / "hole.img"), std::string(16 << 20, '\0'));
    for (const char* name : {"disk.img", "hole.img"}) {
        struct stat copied {};
        ASSERT_EQ(::stat((out / name).c_str(), &copied), 0);
        EXPECT_LT(copied.st_blocks * 512, 4 << 20) << name << " was written out in full";
    }
    // The single-file copy keeps them too.
    fs::remove_all(out);
    copy(src / "disk.img", dst, std::nullopt);
    ASSERT_EQ(::stat((dst / "disk.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    EXPECT_LT(st.st_blocks * 512, 4 << 20);
    EXPECT_EQ(read(dst / "disk.img"), read(src / "disk.img"));
}

}  // namespace enginetest
