// The copy engine when the system fails it: a close that fails, a source
// changed behind the copy's back, a share that stops answering, a sync that
// fails. The faults are put in place of BlockCopy's system calls.
#include "engine/file_copy.h"
#include "engine/scheduler.h"
#include "engine/schema.h"
#include "engine/share_route.h"
#include "copy_fixture.h"
#include "syscall_seam.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

namespace enginetest {

namespace {

using CloseCall = ReplacedCall<int(int)>;
using CopyRangeCall = ReplacedCall<ssize_t(int, off_t*, int, off_t*, std::size_t, unsigned)>;
using PreadCall = ReplacedCall<ssize_t(int, void*, std::size_t, off_t)>;
using SyncCall = ReplacedCall<int(int), 1>;
using OpenCall = ReplacedCall<int(const char*, int, mode_t)>;

// How one file reaches the copy: as a file of a walked folder, or as a
// task's single-file source.
enum class Way { Walk, SingleFile };
const char* nameOf(Way w) { return w == Way::Walk ? "a file of a folder" : "a single-file source"; }

}  // namespace

class EngineCopyFaultTest : public EngineCopyTest {
protected:
    // Copies the file src/S/f (Walk: the folder src/S into dst) or src/S/f
    // alone into dst/S; the target is dst/S/f either way.
    void copyOne(Way way, const fs::path& src, const fs::path& dst) {
        if (way == Way::Walk)
            copy(src / "S", dst, std::nullopt);
        else
            copy(src / "S" / "f", dst / "S", std::nullopt);
    }
    std::string targetShellPath(const fs::path& dst) { return rb::GetFolderItem((dst / "S" / "f").string())->ShellPath(); }
    void addQueuedTask(int t_id, const fs::path& src, const fs::path& dst, bool incr) {
        addTask(t_id, "T", src, dst, incr);
        std::string error;
        queueRun(t_id, kPriorityQueueTime);
    }
    // Waits until the work left to a hung call has ended.
    static void waitForAbandonedWork() {
        ASSERT_TRUE(rbtest::waitFor([] { return !rb::AnyStalledWorkPending(); }, 60000));
    }
};

// The data of the temporary file reaches the file system only at close()
// on some file systems (a share): a failing close is a write error, and the
// old target stays.
TEST_F(EngineCopyFaultTest, ACloseOfTheTemporaryFileThatFailsIsAWriteError) {
    CloseCall close("close", [](int fd) {
        if (!isTemporaryFd(fd)) return CloseCall::Real()(fd);
        CloseCall::Real()(fd);
        errno = EIO;
        return -1;
    });
    for (Way way : {Way::Walk, Way::SingleFile}) {
        SCOPED_TRACE(nameOf(way));
        exec("delete from t_log");
        const fs::path src = dir("src"), dst = dir("dst");
        write(src / "S" / "f", "new content");
        write(dst / "S" / "f", "old backup");
        copyOne(way, src, dst);
        EXPECT_EQ(engine().counts().failed_count, 1u);
        EXPECT_EQ(engine().counts().file_count, 0u);
        EXPECT_EQ(taskLines(), std::vector<std::string>{"Output file[" + targetShellPath(dst) +
                                                        "] write error, error code=5, the disk or the share failed to read or write"});
        EXPECT_EQ(read(dst / "S" / "f"), "old backup");
        EXPECT_TRUE(tempFiles(dst / "S").empty());
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

// A writer rewrites the file while it is copied and puts its old date back
// (a program that keeps dates, touch -r). The torn copy is not stored, the
// run is not taken for a good one, and the next incremental run copies the
// file rather than finding it unchanged.
TEST_F(EngineCopyFaultTest, AWriterThatPutsTheOldDateBackDuringTheCopy) {
    const fs::path src = dir("S"), dst = dir("D");
    const std::size_t kSize = 3 << 20;  // three blocks: the writer comes after the first
    write(src / "doc.bin", std::string(kSize, 'A'));
    touch(src / "doc.bin", "2024-01-01 00:00:00");
    const fs::path file = src / "doc.bin";
    std::atomic<int> calls{0};
    auto writer = [&] {
        if (++calls != 2) return;
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string b(kSize, 'B');
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    };
    // Whichever way the data goes on this file system.
    CopyRangeCall range("copy_file_range", [&](int in, off_t* inAt, int out, off_t* outAt, std::size_t n, unsigned f) {
        writer();
        return CopyRangeCall::Real()(in, inAt, out, outAt, n, f);
    });
    PreadCall pread("pread", [&](int fd, void* buf, std::size_t n, off_t at) {
        writer();
        return PreadCall::Real()(fd, buf, n, at);
    });
    addQueuedTask(4, src, dst, true);
    runQueue();
    ASSERT_GE(calls.load(), 2);
    EXPECT_EQ(scalar("select count(*) from t_log where t_id=4 and mesg='Output file[" +
                     rb::GetFolderItem((dst / "S" / "doc.bin").string())->ShellPath() + "] write error, error code=" +
                     std::to_string(ESTALE) + ", the file changed while it was copied'"),
              "1");
    EXPECT_FALSE(fs::exists(dst / "S" / "doc.bin"));
    EXPECT_TRUE(tempFiles(dst / "S").empty());

    // The next run, the writer gone.
    calls = 100;
    std::string error;
    queueRun(4, kPriorityQueueTime);
    runQueue();
    EXPECT_TRUE(read(dst / "S" / "doc.bin") == std::string(kSize, 'B'));
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%no change, skipped'"), "0");
}

// A share stops answering while a copy closes its temporary file: the file
// is reported failed with 110 after the stall time. When the share answers
// again, the abandoned copy does not rename its temporary file over the
// target (which would store a file the log calls failed), and removes it.
TEST_F(EngineCopyFaultTest, AnAbandonedCopyNeverTakesTheTargetsPlace) {
    for (Way way : {Way::Walk, Way::SingleFile}) {
        SCOPED_TRACE(nameOf(way));
        exec("delete from t_log");
        const fs::path src = dir("src"), dst = dir("dst");
        write(src / "S" / "f", "new content");
        write(dst / "S" / "f", "old backup");
        auto gate = std::make_shared<Gate>();
        std::atomic<bool> hung{false};
        {
            CloseCall close("close", [gate, &hung](int fd) {
                if (isTemporaryFd(fd)) {
                    hung = true;
                    gate->hang();
                }
                return CloseCall::Real()(fd);
            });
            copyOne(way, src, dst);
            ASSERT_TRUE(hung);
            EXPECT_EQ(engine().counts().failed_count, 1u);
            EXPECT_EQ(taskLines(), std::vector<std::string>{"Output file[" + targetShellPath(dst) +
                                                            "] write error, error code=110, no answer in time"});
            EXPECT_EQ(read(dst / "S" / "f"), "old backup");
            gate->release();  // the share answers again
            waitForAbandonedWork();
        }
        EXPECT_EQ(read(dst / "S" / "f"), "old backup");
        EXPECT_TRUE(tempFiles(dst / "S").empty());
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

// A call hung on one destination belongs to it: while it hangs, a run to
// another destination copies every file, and a run to the same one fails at
// once with the destination folder's row, counting every file of its source.
TEST_F(EngineCopyFaultTest, AStallOnOneDestinationIsNoneOfARunElsewhere) {
    const fs::path src = dir("src"), stuck = dir("stuck"), healthy = dir("healthy");
    write(src / "S" / "a.txt", "a");
    write(src / "S" / "b.txt", "b");
    write(src / "S" / "c" / "d.txt", "d");
    auto gate = std::make_shared<Gate>();
    {
        CloseCall close("close", [gate, stuckPath = stuck.string() + "/"](int fd) {
            if (isTemporaryFd(fd) && pathOfFd(fd).rfind(stuckPath, 0) == 0) gate->hang();
            return CloseCall::Real()(fd);
        });
        copy(src / "S", stuck, std::nullopt);
        EXPECT_GE(engine().counts().failed_count, 1u);
        EXPECT_EQ(engine().counts().file_count, 0u);

        exec("delete from t_log");
        copy(src / "S", healthy, std::nullopt);
        EXPECT_EQ(engine().counts().file_count, 3u);
        EXPECT_EQ(engine().counts().failed_count, 0u);
        EXPECT_EQ(taskLines(), std::vector<std::string>{});
        EXPECT_EQ(read(healthy / "S" / "a.txt"), "a");
        EXPECT_EQ(read(healthy / "S" / "c" / "d.txt"), "d");

        // The same destination again, while its call still hangs.
        copy(src / "S", stuck, std::nullopt);
        EXPECT_EQ(taskLines(), std::vector<std::string>{"Output folder[" + rb::GetFolderItem(stuck.string())->ShellPath() +
                                                        "] time-out, error code=110, no answer in time, 3 files not copied"});
        EXPECT_EQ(engine().counts().failed_count, 3u);
        EXPECT_EQ(engine().counts().file_count, 0u);
        gate->release();
        waitForAbandonedWork();
    }
    EXPECT_TRUE(tempFiles(stuck / "S").empty());
}

// The files of a folder go to the copiers together; one whose copy hangs
// fails alone with the time-out, and the others of the folder, handed over
// with it, are copied and settled: none waits behind the hung call. The hung
// file is the first of the walk, so the others are all handed over while
// it hangs; its call hangs for good only once they stand whole (or after a
// while, when they never do).
TEST_F(EngineCopyFaultTest, ACopyThatHangsFailsAloneAndTheOthersHandedOverWithItAreCopied) {
    const fs::path src = dir("src"), dst = dir("dst");
    const std::vector<std::string> others = {"b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"};
    write(src / "S" / "a.txt", "hangs");
    for (const auto& n : others) write(src / "S" / n, n);
    auto gate = std::make_shared<Gate>();
    {
        OpenCall open("open", [&](const char* path, int flags, mode_t mode) {
            if (std::string(path) == (src / "S" / "a.txt").string()) {
                rbtest::waitFor([&] {
                    return std::all_of(others.begin(), others.end(),
                                       [&](const std::string& n) { return fs::exists(dst / "S" / n); });
                });
                gate->hang();
            }
            return OpenCall::Real()(path, flags, mode);
        });
        copy(src / "S", dst, std::nullopt);
        EXPECT_EQ(taskLines(), std::vector<std::string>{"Output file[" + (dst / "S" / "a.txt").string() +
                                                        "] write error, error code=110, no answer in time"});
        EXPECT_EQ(engine().counts().failed_count, 1u);
        EXPECT_EQ(engine().counts().file_count, others.size());
        gate->release();
        waitForAbandonedWork();
    }
    for (const auto& n : others) EXPECT_EQ(read(dst / "S" / n), n);
    EXPECT_FALSE(fs::exists(dst / "S" / "a.txt"));
    EXPECT_TRUE(tempFiles(dst / "S").empty());
}

// After a stall the folders the walk can no longer enter fail with the
// time-out, and each counts the files of its tree that were not copied
// (the excluded ones aside), not one file per folder. The files copied
// before the stall stay counted as copied.
TEST_F(EngineCopyFaultTest, FoldersNotEnteredAfterAStallCountTheirFiles) {
    const fs::path src = dir("S"), dst = dir("D");
    {
        // Larger than the files copied side by side: copied alone, so the
        // stall comes before the walk gets to the folders.
        const int fd = ::open((src / "a.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 9 << 20), 0);
        ASSERT_EQ(::pwrite(fd, "a", 1, 0), 1);
        ::close(fd);
    }
    write(src / "0.txt", "copied before the stall");
    write(src / "b" / "1.txt", "1");
    write(src / "b" / "2.txt", "2");
    write(src / "b" / "deep" / "3.txt", "3");
    write(src / "c" / "4.txt", "4");
    write(src / "c" / "5.txt", "5");
    write(src / "c" / "6.tmp", "excluded");
    fs::create_directory_symlink(src / "b", src / "c" / "link-to-b");  // not followed
    auto gate = std::make_shared<Gate>();
    {
        CloseCall close("close", [gate](int fd) {
            // a.bin's copy, the one file of its size.
            struct stat st {};
            if (isTemporaryFd(fd) && ::fstat(fd, &st) == 0 && st.st_size == (9 << 20)) gate->hang();
            return CloseCall::Real()(fd);
        });
        copy(src, dst, std::nullopt, "*.tmp");
        gate->release();
        waitForAbandonedWork();
    }
    const std::string out = (dst / "S").string();
    EXPECT_EQ(taskLines(),
              (std::vector<std::string>{
                  "Output file[" + out + "/a.bin] write error, error code=110, no answer in time",
                  "Output folder[" + out + "/b] time-out, error code=110, no answer in time, 3 files not copied",
                  "Output folder[" + out + "/c] time-out, error code=110, no answer in time, 2 files not copied",
              }));
    EXPECT_EQ(engine().counts().failed_count, 6u);
    // Copied before the stall; the share that hangs takes no sync, and the
    // run has failed anyway: no row of its own.
    EXPECT_EQ(engine().counts().file_count, 1u);
    EXPECT_EQ(read(dst / "S" / "0.txt"), "copied before the stall");
    EXPECT_FALSE(fs::exists(dst / "S" / "a.bin"));
    EXPECT_TRUE(tempFiles(dst / "S").empty());
}

namespace {

// The tree of the folder tests below: S/0.txt, then the folders b (3 files
// in its tree) and c (2 files).
void writeFolderTree(const fs::path& src, void (*write)(const fs::path&, const std::string&)) {
    write(src / "0.txt", "0");
    write(src / "b" / "1.txt", "1");
    write(src / "b" / "2.txt", "2");
    write(src / "b" / "deep" / "3.txt", "3");
    write(src / "c" / "4.txt", "4");
    write(src / "c" / "5.txt", "5");
}

}  // namespace

// A target folder that cannot be made because the share (or the disk)
// failed, or because its path is too long there, is no refusal to write:
// every file of its tree is counted, with the error the making gave and its
// cause in words. A folder that refuses writing keeps its permission row, and
// every file of its tree is counted failed too: the counts add up to the
// run's files.
TEST_F(EngineCopyFaultTest, AFolderTheShareCannotMakeCountsItsTreeWithTheTrueError) {
    using MkdirCall = ReplacedCall<int(int, const char*, mode_t)>;
    struct Case {
        int err;
        std::vector<std::string> rows;  // after the output folder's path
        uint64_t failed;
    } cases[] = {
        {EIO, {"/b] write error, error code=5, the disk or the share failed to read or write, 3 files not copied"}, 3},
        {ENOTCONN, {"/b] write error, error code=107, not connected to the server, 3 files not copied"}, 3},
        {ECONNRESET, {"/b] write error, error code=104, the server reset the connection, 3 files not copied"}, 3},
        {ENAMETOOLONG,
         {"/b] write error, error code=36, the name or the path is too long for the destination, 3 files not copied"},
         3},
        {EACCES, {"/b] write permission error"}, 3},
        {EROFS, {"/b] write permission error"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        exec("delete from t_log");
        const fs::path src = dir("S"), dst = dir("D");
        writeFolderTree(src, &write);
        const int err = c.err;
        MkdirCall mkdir("mkdirat", [err](int dirFd, const char* name, mode_t mode) {
            // The folder's path, however it is reached.
            const std::string p = dirFd == AT_FDCWD ? std::string(name) : pathOfFd(dirFd) + "/" + name;
            if (p.size() > 2 && p.compare(p.size() - 2, 2, "/b") == 0) {
                errno = err;
                return -1;
            }
            return MkdirCall::Real()(dirFd, name, mode);
        });
        copy(src, dst, std::nullopt);
        const std::string out = (dst / "S").string();
        EXPECT_EQ(taskLines(), std::vector<std::string>{"Output folder[" + out + c.rows[0]});
        EXPECT_EQ(engine().counts().failed_count, c.failed);
        EXPECT_EQ(engine().counts().file_count, 3u);  // 0.txt and c's
        EXPECT_EQ(read(dst / "S" / "c" / "5.txt"), "5");
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

// Once the run's copies found the device's share gone (no helper reaches
// the server) or stalled, the folders the walk has not entered fail at once
// with that cause, each counting the files of its tree, and none of them is
// made through the mount, where the call would fail or hang as the copies
// did.
TEST_F(EngineCopyFaultTest, FoldersAfterTheShareWasLostFailAtOnceWithItsCause) {
    struct Case {
        int err;
        std::string what;
    } cases[] = {
        {ECONNREFUSED, "] write error, error code=111, the server refused the connection"},
        {ETIMEDOUT, "] time-out, error code=110, no answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        exec("delete from t_log");
        const fs::path src = dir("S"), dst = dir("D");
        writeFolderTree(src, &write);
        // Lost as soon as the run made its top folder: its own file is
        // copied, what comes after finds the share lost.
        const fs::path top = dst / "S";
        const int err = c.err;
        backup::SetShareRunLostForTests([top, err] { return fs::exists(top) ? err : 0; });
        struct Reset {
            ~Reset() { backup::SetShareRunLostForTests(nullptr); }
        } reset;
        copy(src, dst, std::nullopt);
        const std::string out = top.string();
        EXPECT_EQ(taskLines(), (std::vector<std::string>{
                                   "Output folder[" + out + "/b" + c.what + ", 3 files not copied",
                                   "Output folder[" + out + "/c" + c.what + ", 2 files not copied",
                               }));
        EXPECT_EQ(engine().counts().file_count, 1u);
        EXPECT_EQ(engine().counts().failed_count, 5u);
        EXPECT_EQ(read(top / "0.txt"), "0");
        EXPECT_FALSE(fs::exists(top / "b"));
        EXPECT_FALSE(fs::exists(top / "c"));
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

// A run is reported only once what it wrote is on stable storage: one
// syncfs of the destination's file system, before the run's success and
// summary rows. A sync that fails leaves the run's copies uncounted as
// copied, and the run is not taken for a good one.
TEST_F(EngineCopyFaultTest, TheRunIsOnTheDiskBeforeItsSummary) {
    const fs::path src = dir("S"), dst = dir("D");
    write(src / "a.txt", "a");
    write(src / "sub" / "b.txt", "bb");
    const std::string dbPath = appFile(kTaskDatabaseName);
    // The run's rows that say how it went, counted by another connection.
    auto outcomeRows = [dbPath] {
        sqlite3* c = nullptr;
        int n = -1;
        if (sqlite3_open_v2(dbPath.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(c, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(c,
                                   "select count(*) from t_log where mesg like '%backup successed%' or "
                                   "mesg like 'Total %'",
                                   -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(c);
        return n;
    };
    struct Sync {
        int calls = 0;
        int rowsBefore = -1;
        int result = 0;  // the errno the sync fails with, 0 none
    };
    auto sync = std::make_shared<Sync>();
    const std::string dstReal = fs::canonical(dst).string();
    SyncCall syncfs("syncfs", [sync, outcomeRows, dstReal](int fd) {
        ++sync->calls;
        sync->rowsBefore = outcomeRows();
        EXPECT_EQ(pathOfFd(fd), dstReal);
        if (sync->result) {
            errno = sync->result;
            return -1;
        }
        return SyncCall::Real()(fd);
    });
    addQueuedTask(4, src, dst, true);
    runQueue();
    EXPECT_EQ(sync->calls, 1);
    EXPECT_EQ(sync->rowsBefore, 0);
    EXPECT_EQ(outcomeRows(), 2);
    EXPECT_EQ(read(dst / "S" / "sub" / "b.txt"), "bb");
    EXPECT_NE(scalar("select Last_backup_time from task where t_id=4"), "<null>");

    // The sync fails.
    exec("update task set last_backup_time=null where t_id=4");
    exec("delete from t_log");
    *sync = Sync{};
    sync->result = EIO;
    std::string error;
    queueRun(4, kPriorityQueueTime);
    runQueue();
    EXPECT_EQ(sync->calls, 1);
    EXPECT_EQ(messages("where t_id=4 and err_code=-1"),
              std::vector<std::string>{"Output folder[" + dst.string() + "] flush to disk error, error code=5, "
                                       "the disk or the share failed to read or write, 2 copied files may not be on the disk"});
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like 'Total %, 0 files success, 2 files failed, %'"), "1");
    EXPECT_EQ(scalar("select Last_backup_time from task where t_id=4"), "<null>");

    // Nothing copied: nothing to sync.
    *sync = Sync{};
    copy(src, dst, rb::Date::FromSQL("2100-01-01 00:00:00"));
    EXPECT_EQ(engine().counts().file_count, 0u);
    EXPECT_EQ(sync->calls, 0);

    // A file that fails keeps none of the others off the disk: the run is
    // synced all the same, and a failing sync counts its copies failed too.
    write(src / "bad.txt", "unreadable");
    OpenCall open("open", [](const char* path, int flags, mode_t mode) {
        if (std::string_view(path).ends_with("/bad.txt")) {
            errno = EACCES;
            return -1;
        }
        return OpenCall::Real()(path, flags, mode);
    });
    exec("delete from t_log");
    *sync = Sync{};
    sync->result = EIO;
    copy(src, dst, std::nullopt);
    EXPECT_EQ(sync->calls, 1);
    EXPECT_EQ(engine().counts().file_count, 0u);
    EXPECT_EQ(engine().counts().failed_count, 3u);
    EXPECT_EQ(messages("where err_code=-1 and mesg like '%flush to disk%'"),
              std::vector<std::string>{"Output folder[" + dst.string() + "] flush to disk error, error code=5, "
                                       "the disk or the share failed to read or write, 2 copied files may not be on the disk"});
}

// The sync reports no progress: it is waited for a minute, and longer after
// a run that copied much (at 10 MiB/s), before the run counts its copies as
// maybe not on the disk. The test's sync takes its time on the stall clock,
// a second at a time, or hangs until the run gives up on it.
TEST_F(EngineCopyFaultTest, TheSyncIsWaitedForAMinuteAndItsShareOfTheData) {
    constexpr int64_t kHangs = -1;
    struct Case {
        const char* what;
        std::size_t bytes;  // copied by the run
        int64_t syncMs;     // the time the sync takes
    } cases[] = {
        {"a few bytes, synced in 59 s", 3, 59000},
        {"20 MiB, synced in 61 s", 20 << 20, 61000},
        {"a few bytes, the sync hangs", 3, kHangs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir("S"), dst = dir("D");
        write(src / "f", std::string(c.bytes, 'x'));
        SyncCall syncfs("syncfs", [&c](int fd) {
            const uint64_t left = rb::WorkLeftCount();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int64_t ms = 0; (c.syncMs == kHangs || ms < c.syncMs) && rb::WorkLeftCount() == left &&
                                 std::chrono::steady_clock::now() < limit;
                 ms += 1000) {
                rb::AdvanceStallClock(1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Time for a run that gives up too soon to do so (its wait looks
            // at the clock many times a second).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (rb::WorkLeftCount() == left && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return SyncCall::Real()(fd);
        });
        exec("delete from t_log");
        copy(src, dst, std::nullopt);
        if (c.syncMs != kHangs) {
            EXPECT_EQ(engine().counts().file_count, 1u);
            EXPECT_EQ(engine().counts().failed_count, 0u);
            const auto lines = taskLines();
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            EXPECT_EQ(engine().counts().file_count, 0u);
            EXPECT_EQ(engine().counts().failed_count, 1u);
            EXPECT_EQ(taskLines(), std::vector<std::string>{"Output folder[" + dst.string() +
                                                            "] flush to disk error, error code=110, no answer in time"
                                                            ", 1 copied files may not be on the disk"});
        }
        waitForAbandonedWork();
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}


// How a copy reaches its name: a new file is made with no name and linked in
// once whole (nothing made under another name, no rename); a name that holds
// a file takes the copy by a temporary name exchanged with it; where the file
// system makes no file without a name, by a temporary name renamed. Either
// way the name holds the whole new file and nothing else is left.
TEST_F(EngineCopyFaultTest, ACopyReachesItsNameInOneStepWhereNothingStandsThere) {
    using LinkCall = ReplacedCall<int(int, const char*, int, const char*, int)>;
    struct Case {
        const char* what;
        bool oldThere;     // a file stands under the name before the run
        bool incremental;  // the run lists the target's folder
        bool unnamedMade;  // the file system makes files with no name
        int unnamed;       // files opened with no name
        int named;         // temporary files made under a name
        int links;         // links made (under the target's name or aside)
    } cases[] = {
        {"a new file", false, false, true, 1, 0, 1},
        {"a new file, the folder listed", false, true, true, 1, 0, 1},
        {"an old file under the name", true, false, true, 1, 0, 2},
        {"an old file the listing showed", true, true, true, 0, 1, 0},
        {"no files without a name here", false, false, false, 0, 1, 0},
        {"no files without a name, an old file", true, false, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir("src"), dst = dir("dst");
        write(src / "S" / "f", "new content");
        if (c.oldThere) {
            write(dst / "S" / "f", "old backup");
            touch(dst / "S" / "f", "2024-01-01 00:00:00");
        }
        std::atomic<int> unnamed{0}, named{0}, links{0};
        const std::string in = dst.string() + "/";
        {
            OpenCall open("open", [&](const char* path, int flags, mode_t mode) {
                if (std::string_view(path).rfind(in, 0) == 0) {
                    if ((flags & O_TMPFILE) == O_TMPFILE) {
                        if (!c.unnamedMade) {
                            errno = EOPNOTSUPP;
                            return -1;
                        }
                        ++unnamed;
                    } else if (flags & O_CREAT) {
                        ++named;
                    }
                }
                return OpenCall::Real()(path, flags, mode);
            });
            LinkCall link("linkat", [&](int fromDir, const char* from, int toDir, const char* to, int flags) {
                ++links;
                return LinkCall::Real()(fromDir, from, toDir, to, flags);
            });
            copy(src / "S", dst, c.incremental ? rb::Date::FromSQL("2000-01-01 00:00:00") : std::optional<rb::Date>{});
        }
        EXPECT_EQ(engine().counts().file_count, 1u);
        EXPECT_EQ(engine().counts().failed_count, 0u);
        EXPECT_EQ(unnamed.load(), c.unnamed);
        EXPECT_EQ(named.load(), c.named);
        EXPECT_EQ(links.load(), c.links);
        EXPECT_EQ(read(dst / "S" / "f"), "new content");
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(dst / "S")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"f"});
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

// The program killed in the middle of a copy (a crash, a power cut of the
// process): the name holds the old file whole, or nothing; the copy with no
// name leaves nothing behind in the folder.
TEST_F(EngineCopyFaultTest, ACopyCutShortByAKillLeavesTheNameWholeOrAbsent) {
    for (const bool oldThere : {false, true}) {
        SCOPED_TRACE(oldThere ? "an old file under the name" : "a new name");
        const fs::path src = dir("src"), dst = dir("dst");
        write(src / "f", std::string(3 << 20, 'n'));
        if (oldThere) write(dst / "f", "old backup");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            backup::BlockCopy copy;
            if (copy.Open((src / "f").string(), dst.string(), "f") != 0) ::_exit(3);
            copy.Step(1 << 20);  // a third of it
            (void)!::write(fds[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ::close(fds[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(dst)) left.push_back(e.path().filename().string());
        if (oldThere) {
            EXPECT_EQ(left, std::vector<std::string>{"f"});
            EXPECT_EQ(read(dst / "f"), "old backup");
        } else {
            EXPECT_TRUE(left.empty());
        }
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

}  // namespace enginetest
