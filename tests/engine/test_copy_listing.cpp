// The listing of a folder: each entry looked at once, relative to the open
// folder, and the content date read from that look.
#include "engine/copy_listing.h"
#include "copy_fixture.h"
#include "rbframework/plugin.h"
#include "syscall_seam.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

namespace enginetest {

// An incremental run looks at each file once, when its folder is listed: the
// content date and the unchanged decision come from that look, and no file
// is stat'ed again by its path. The source folder is moved away right after
// its first entry was looked at: a stat by path from then on finds nothing,
// and the file would be taken for changed and its copy would fail.
TEST_F(EngineCopyTest, AnUnchangedRunLooksAtEachFileOnceRelativeToItsFolder) {
    const fs::path src = dir("S"), dst = dir("D");
    const char* const names[] = {"a.txt", "b.txt", "c.txt"};
    for (const char* n : names) write(src / n, n);
    fs::create_symlink("a.txt", src / "link.txt");  // relative: it still leads to a.txt once moved
    copy(src, dst, std::nullopt);
    ASSERT_EQ(engine().counts().file_count, 4u);
    for (const char* n : names) touch(src / n, "2024-06-05 09:00:00");
    exec("delete from t_log");

    std::mutex m;
    std::map<std::string, std::vector<int>> looked;  // name: the flags of each look
    bool moved = false;
    using StatAt = int(int, const char*, int, unsigned, struct statx*);
    ReplacedCall<StatAt> statAt("statx", [&](int dirFd, const char* name, int flags, unsigned mask, struct statx* st) {
        const int r = ReplacedCall<StatAt>::Real()(dirFd, name, flags, mask, st);
        std::lock_guard<std::mutex> lock(m);
        looked[name].push_back(flags);
        if (!moved) moved = ::rename(src.c_str(), (appDir / "S.moved").c_str()) == 0;
        return r;
    });
    copy(src, dst, rb::Date::FromSQL("2024-06-05 10:00:00"));
    ASSERT_TRUE(moved);

    std::vector<std::string> expected;
    for (const char* n : {"a.txt", "b.txt", "c.txt", "link.txt"}) {
        expected.push_back("Content Modified Date 2024-06-05 09:00:00");
        expected.push_back("Source file[" + (src / n).string() + "] no change, skipped");
    }
    EXPECT_EQ(taskLines(), expected);
    EXPECT_EQ(engine().counts().skipped_count, 4u);
    EXPECT_EQ(engine().counts().failed_count, 0u);
    // Once each, the link's own entry and then the file it leads to.
    const std::map<std::string, std::vector<int>> once = {{"a.txt", {AT_SYMLINK_NOFOLLOW}},
                                                          {"b.txt", {AT_SYMLINK_NOFOLLOW}},
                                                          {"c.txt", {AT_SYMLINK_NOFOLLOW}},
                                                          {"link.txt", {AT_SYMLINK_NOFOLLOW, 0}}};
    EXPECT_EQ(looked, once);
}

// The content date is the file-info plug-in's FolderItemInfo date, asked
// with the stat the listing took: the plug-in's own reading of the file
// (local time to the second, 1904 for anything earlier, 32 bits of seconds
// since 1904) for the time the stat holds, not for the time the file has
// when it is asked. The file's time is changed between the two.
TEST_F(EngineCopyTest, TheContentDateIsThePluginsDateOfTheFile) {
    ASSERT_TRUE(rb::LoadPlugins()) << "the file-info plug-in of the build";
    const char* oldTz = std::getenv("TZ");
    const std::string kept = oldTz ? oldTz : "";
    struct Restore {
        bool had;
        std::string tz;
        ~Restore() {
            if (had) ::setenv("TZ", tz.c_str(), 1);
            else ::unsetenv("TZ");
            ::tzset();
        }
    } restore{oldTz != nullptr, kept};
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const fs::path file = appDir / "dated.txt";
    write(file, "x");
    const auto setTime = [&](int64_t sec, long nsec) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
        return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
    };
    const struct {
        int64_t sec;
        long nsec;
        const char* why;
    } cases[] = {
        {1717574400, 0, "summer time"},
        {1704067199, 999999999, "winter time, a fraction dropped"},
        {1729990800, 0, "the hour that the end of summer time repeats, first"},
        {1729994400, 0, "the hour that the end of summer time repeats, second"},
        {0, 0, "1970"},
        {-631152000, 0, "1950"},
        {-2082844800, 0, "1904-01-01 00:00:00 UTC"},
        {-2082844801, 0, "before 1904: taken as 1904"},
        {-5000000000, 0, "long before 1904"},
        {2212122496, 0, "past 32 bits of seconds since 1904"},
        {7258118400, 0, "2200"},
    };
    const rb::FolderItemPtr folder = rb::GetFolderItem(appDir.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(setTime(c.sec, c.nsec));
        // What the plug-in reads of the file itself, with every date.
        auto info = rb::FolderItemInfo::Create(rb::GetFolderItem(file.string()), rb::kFolderItemInfoDatesHint);
        ASSERT_TRUE(info);
        const std::optional<rb::Date> plugin = info->ContentModificationDate();
        // The look a listing takes: the stat and the birth time at once.
        struct stat st {};
        rb::ListedBirth birth;
        ASSERT_EQ(backup::StatAtForCopy(AT_FDCWD, file.c_str(), &st, 0, birth), 0);
        ASSERT_NE(birth.state, rb::ListedBirth::NotLooked);
        ASSERT_TRUE(setTime(c.sec + 86400 * 400 + 3601, 0));
        for (const rb::FolderItemPtr& listed :
             {folder->Child("dated.txt", st, birth), rb::GetFolderItem(file.string())->Listed(st, birth)}) {
            const std::optional<rb::Date> read = backup::walk::contentDateOf(listed);
            ASSERT_TRUE(plugin && read);
            EXPECT_EQ(read->TotalSeconds(), plugin->TotalSeconds());
            EXPECT_EQ(read->SQLDateTime(), plugin->SQLDateTime());
            EXPECT_EQ(backup::walk::dateCounts(*read), backup::walk::dateCounts(*plugin));
        }
    }
}

}  // namespace enginetest
