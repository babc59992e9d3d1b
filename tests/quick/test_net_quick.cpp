// Quick backups into a real share: run by tests/net/test_quick_backup.sh in
// the computer namespace, with Samba's smbd serving NAS_Public and the test
// device answering discovery in a device namespace. The program mounts the
// share itself with the default mount command.
#include "tests/quick/net_quick_fixture.h"

#include "windows/devices/browse_window.h"
#include "windows/tray/tray.h"
#include "windows/quick/device_share.h"
#include "windows/setup/main_setup.h"

#include "engine/copy_listing.h"
#include "engine/file_copy.h"
#include "engine/share_route.h"
#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "rbframework/clock.h"
#include "tests/engine/syscall_seam.h"
#include "tests/support/smbnames.h"
#include "rbframework/quitsignals.h"
#include "rbframework/timer.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <sstream>
#include <sys/mount.h>

namespace quicktest {
namespace {

// Files the engine creates through the file system (its temporary files,
// under a name or with none; a mount that makes no file without a name
// refuses the one and takes the other): a copy written by the share writer
// creates none.
class CreatesCounted {
public:
    using Open = enginetest::ReplacedCall<int(const char*, int, mode_t)>;
    CreatesCounted()
        : call_("open", [this](const char* path, int flags, mode_t mode) {
              const int fd = Open::Real()(path, flags, mode);
              if (fd >= 0 && ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)) ++creates;
              return fd;
          }) {}
    std::atomic<int> creates{0};

private:
    Open call_;
};

// A quick backup into the share is written by the share writer's helpers,
// not through the mount: it arrives whole, and a second run replaces a
// changed file in place, leaving no temporary or set-aside file behind.
TEST_F(NetQuick, QuickBackupIsWrittenByTheShareWriterAndReplacesWhole) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    CreatesCounted counted;
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    uint64_t before = backup::ShareFilesWritten();
    runQuickBackup(src);
    expectArrivedWhole(src);
    EXPECT_EQ(backup::ShareFilesWritten() - before, 2u);
    EXPECT_EQ(counted.creates, 0) << "a file was written through the mount";
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
    expectTheMountShows(src);

    write(src / "notes.txt", "the note, replaced by a longer one\n");
    before = backup::ShareFilesWritten();
    runQuickBackup(src);
    expectArrivedWhole(src);
    EXPECT_GE(App().backup_engine().counts().file_count, 1u);
    EXPECT_EQ(backup::ShareFilesWritten() - before, App().backup_engine().counts().file_count);
    EXPECT_EQ(App().backup_engine().counts().failed_count, 0u);
    EXPECT_EQ(counted.creates, 0) << "a file was written through the mount";
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    expectTheMountShows(src);
}

// A task of one file into the share goes through the share writer too: the
// file arrives whole, with its date, and nothing is written through the
// mount. What a helper killed mid-replace left in the folder is tidied by
// the share's rule: an aside file whose name is missing goes back under it.
TEST_F(NetQuick, ASingleFileTaskIsWrittenByTheShareWriter) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    runQuickBackup(src);  // mounts the share
    const std::string aside = backup::sharewire::AsideName("lost.txt", 1);
    write(shareDir / aside, "the only copy");
    const fs::path file = src / "sub dir" / "big.bin";
    const std::string mp = (volumes() / deviceMac).string();
    const auto dated = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(file, dated);
    addTask(5, "one file", file.string(), mp);
    exec("insert into task_queue(t_id,queue_time,mode) values(5,'2026-01-01 10:00:00','RUN')");
    CreatesCounted counted;
    const uint64_t before = backup::ShareFilesWritten();
    ASSERT_TRUE(::main_backup().start_queue_thread(false));
    waitQueueIdle();
    EXPECT_EQ(backup::ShareFilesWritten() - before, 1u);
    EXPECT_EQ(counted.creates, 0) << "the file was written through the mount";
    EXPECT_EQ(readFile(shareDir / "big.bin"), readFile(file));
    struct stat a {}, b {};
    ASSERT_EQ(::stat(file.c_str(), &a), 0);
    ASSERT_EQ(::stat((shareDir / "big.bin").c_str(), &b), 0);
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_EQ(scalar("select last_state from task where t_id=5"), "Success");
    EXPECT_EQ(readFile(shareDir / "lost.txt"), "the only copy");
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
}

// Without its helper the share writer is not there: the run copies through
// the mount as it always did.
TEST_F(NetQuick, WithoutTheShareWritersHelperTheRunCopiesThroughTheMount) {
    const ThroughTheMount withoutHelper(appDir);
    CreatesCounted counted;
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    const uint64_t before = backup::ShareFilesWritten();
    runQuickBackup(src);
    expectArrivedWhole(src);
    EXPECT_EQ(backup::ShareFilesWritten(), before);
    EXPECT_EQ(counted.creates, 2);
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
}

// A helper that stops answering costs a process: killed by the pool at the
// stall bound, its file fails with the stall's code, the run goes on with
// new helpers, and the next run leaves no leftover of the killed ones.
//
// The test holds what it acts on: the stall clock moves only as the test
// moves it (so no helper coming up or copying is judged by how busy the
// machine is), and the run's thread stands while the helpers are stopped.
// Every helper connected then is stopped and the clock moved a whole bound:
// those that held work are killed; one that held none is not judged, and is
// let go on. A run whose helpers had all answered by then goes on a little
// and is held again.
TEST_F(NetQuick, StoppedShareWriterHelpersAreKilledAndTheirFilesFailWith110) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    constexpr int64_t kStallMs = 60000;  // the share writer's stall bound
    rb::HoldStallClock();
    struct Release {
        ~Release() { rb::ReleaseStallClock(); }
    } release;
    std::map<std::string, std::string> content;
    fs::path src;
    ASSERT_NO_FATAL_FAILURE(startManyFilesRun(content, src));
    rb::Thread& run = ::main_backup().Exec_thread;
    std::vector<pid_t> stopped;  // stopped while they held work: the pool must kill them
    for (int attempt = 0; stopped.empty(); ++attempt) {
        run.Suspend();
        ASSERT_TRUE(running()) << "the run ended before its helpers could be stopped";
        ASSERT_LT(App().backup_engine().counts().file_count, content.size() - 16)
            << "too few files left for the helpers to stop under (" << attempt << " attempts)";
        // A helper stopped while it still came up would be one that cannot
        // reach the server, not one that stops answering: only those
        // connected are stopped.
        const std::vector<pid_t> held = backup::ShareWriterPool::ConnectedHelperPids();
        for (pid_t pid : held) ::kill(pid, SIGSTOP);
        rb::AdvanceStallClock(kStallMs + 1000);
        // The pools look at the moved clock (a round that began after it).
        const uint64_t round = backup::ShareWriterPool::Rounds();
        ASSERT_TRUE(rbtest::waitFor([&] { return backup::ShareWriterPool::Rounds() >= round + 2; }));
        for (pid_t pid : held) {
            if (::kill(pid, 0) != 0) {
                stopped.push_back(pid);
                continue;
            }
            // It held no work, so no time passed for it: it answers again.
            ::kill(pid, SIGCONT);
        }
        const uint64_t copied = App().backup_engine().counts().file_count;
        run.Resume();
        if (stopped.empty())
            ASSERT_TRUE(rbtest::waitFor(
                [&] { return App().backup_engine().counts().file_count > copied || !running(); }, 60000));
    }
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 120000)) << "the run did not end";

    for (pid_t pid : stopped) EXPECT_NE(::kill(pid, 0), 0) << "helper " << pid << " is still there";
    const auto failures = column("select mesg from t_log where err_code=-1 order by rowid");
    ASSERT_FALSE(failures.empty()) << "no file failed while its helper was stopped";
    const std::string timedOut = "] write error, error code=110, no answer in time";
    for (const std::string& m : failures)
        EXPECT_TRUE(m.rfind("Output file[", 0) == 0 && m.size() > timedOut.size() &&
                    m.substr(m.size() - timedOut.size()) == timedOut)
            << m;
    EXPECT_EQ(App().backup_engine().counts().failed_count, failures.size());
    EXPECT_EQ(App().backup_engine().counts().file_count + App().backup_engine().counts().failed_count, content.size());
    EXPECT_LT(App().backup_engine().counts().failed_count, content.size() / 2) << "the run did not go on with new helpers";

    // The next run copies what failed and tidies what the killed helpers left.
    runQuickBackup(src);
    EXPECT_EQ(App().backup_engine().counts().failed_count, 0u);
    const fs::path there = shareDir / src.filename();
    for (const auto& [name, data] : content) EXPECT_EQ(readFile(there / name), data) << name;
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
}

// Helpers killed while they hold files (a crash, someone else's kill), with
// many more of the run's files handed over and waiting in the pool: each
// file a killed helper held fails as the helper's end (130), the others go
// to new helpers and are copied, every file counts once in the summary, and
// the server holds each file whole under its name or not at all. The next
// run copies the rest and tidies what the killed helpers left.
TEST_F(NetQuick, HelpersKilledWithFilesInFlightLeaveEachFileWholeOrAbsent) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    std::map<std::string, std::string> content;
    fs::path src;
    ASSERT_NO_FATAL_FAILURE(startManyFilesRun(content, src));
    rb::Thread& run = ::main_backup().Exec_thread;
    // Stopped first, all of them, so that each keeps what it held until the
    // kill; a round in which no stopped helper held a file is tried again.
    for (int attempt = 0; App().backup_engine().counts().failed_count == 0; ++attempt) {
        run.Suspend();
        ASSERT_TRUE(running()) << "the run ended before its helpers could be killed (" << attempt << " attempts)";
        ASSERT_LT(App().backup_engine().counts().file_count, content.size() - 16)
            << "too few files left for the helpers to be killed under (" << attempt << " attempts)";
        const std::vector<pid_t> held = backup::ShareWriterPool::ConnectedHelperPids();
        ASSERT_FALSE(held.empty());
        for (pid_t pid : held) ::kill(pid, SIGSTOP);
        for (pid_t pid : held) ::kill(pid, SIGKILL);
        const uint64_t done = App().backup_engine().counts().file_count;
        run.Resume();
        ASSERT_TRUE(rbtest::waitFor(
            [&] {
                return App().backup_engine().counts().failed_count > 0 || !running() ||
                       App().backup_engine().counts().file_count > done + 48;
            },
            60000));
    }
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 120000)) << "the run did not end";

    const auto failures = column("select mesg from t_log where err_code=-1 order by rowid");
    const std::string ended = "] write error, error code=130, ";
    for (const std::string& m : failures)
        EXPECT_TRUE(m.rfind("Output file[", 0) == 0 && m.find(ended) != std::string::npos) << m;
    EXPECT_EQ(App().backup_engine().counts().failed_count, failures.size());
    EXPECT_EQ(App().backup_engine().counts().file_count + App().backup_engine().counts().failed_count, content.size());
    EXPECT_LT(App().backup_engine().counts().failed_count, content.size() / 2) << "the run did not go on with new helpers";
    const fs::path there = shareDir / src.filename();
    std::size_t present = 0;
    for (const auto& [name, data] : content) {
        if (!fs::exists(there / name)) continue;
        ++present;
        EXPECT_EQ(readFile(there / name), data) << name << " stands on the server, not whole";
    }
    EXPECT_GE(present, App().backup_engine().counts().file_count) << "a file counted copied is not on the server";

    runQuickBackup(src);
    EXPECT_EQ(App().backup_engine().counts().failed_count, 0u);
    for (const auto& [name, data] : content) EXPECT_EQ(readFile(there / name), data) << name;
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
}

// Names the share refuses or stores apart, through the share writer and
// through the mount: the server ends with one and the same name for every
// file either way (the mount's own mapping), each file whole, and two local
// names that meet on one share name (letter case aside) fail the second
// file with a row that names the first, instead of both counted copied
// onto one file.
TEST_F(NetQuick, EveryNameHasOneNameOnTheShareWhicheverWayItGoes) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    std::string sun;
    for (int i = 0; i < 85; ++i) sun += "\u65e5";  // 255 bytes
    const std::vector<std::string> names = {
        "a:b.txt", "report.txt:evil", "q?.txt", "star*.txt", "say \"hi\".txt", "<in>.txt", "a|b.txt",
        "lat\xe9n.txt", "trail.", "trail ", sun, "sub:dir/inner.txt", "case/Readme.TXT", "case/readme.txt",
    };
    auto makeTree = [&](const std::string& top) {
        const fs::path src = dir(top);
        for (const auto& n : names) write(src / n, "bytes of " + n);
        write(src / "report.txt", "the report itself");
        return src;
    };
    // The server's tree below a folder, as relative paths.
    auto serverTree = [&](const fs::path& root) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            out.insert(fs::relative(e.path(), root).string());
        return out;
    };
    std::set<std::string> want = {"report.txt", "sub\uff1a" "dir", "case"};
    for (const auto& n : names)
        if (n != "case/readme.txt") want.insert(backup::sharewire::SharePath(n));

    auto check = [&](const fs::path& src, const char* way) {
        SCOPED_TRACE(way);
        const fs::path there = shareDir / src.filename();
        EXPECT_EQ(serverTree(there), want);
        for (const auto& n : names)
            if (n != "case/readme.txt") {
                EXPECT_EQ(readFile(there / backup::sharewire::SharePath(n)), "bytes of " + n) << n;
            }
        EXPECT_EQ(readFile(there / "report.txt"), "the report itself");
        EXPECT_EQ(App().backup_engine().counts().file_count, names.size());  // all but the twin, and report.txt
        EXPECT_EQ(App().backup_engine().counts().failed_count, 1u);
        const auto failures = column("select mesg from t_log where err_code=-1 order by rowid");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], "Output file[" + (volumes() / deviceMac / src.filename() / "case" / "readme.txt").string() +
                                   "] write error, error code=17, the same name on the share as [Readme.TXT]");
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    };

    const uint64_t before = backup::ShareFilesWritten();
    const fs::path viaHelpers = makeTree("Names");
    runQuickBackup(viaHelpers);
    EXPECT_EQ(backup::ShareFilesWritten() - before, names.size());
    check(viaHelpers, "through the share writer");

    // The same tree under another name, through the mount.
    const ThroughTheMount withoutHelper(appDir);
    exec("delete from t_log");
    const fs::path viaMount = makeTree("Names by the mount");
    runQuickBackup(viaMount);
    check(viaMount, "through the mount");
}

// A name whose share name is longer than the share holds fails at once with
// 36 and a row of its own, in every run: nothing of it reaches the server
// or the mount, and it is never counted copied. A folder with such a name
// fails its tree with the same code. (The fault was intermittent: several
// runs.)
TEST_F(NetQuick, NamesTooLongForTheShareFailWith36InEveryRun) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    // A local name holds at most 255 bytes; characters the share takes as
    // look-alikes of three bytes make it longer there.
    std::string sun85;
    for (int i = 0; i < 85; ++i) sun85 += "\u65e5";  // 255 bytes: fits
    const std::string colon = std::string(253, 'c') + ":";    // 254 bytes here, 256 on the share
    const std::string stars = std::string(200, 's') + "*****************";  // 217 here, 251: fits
    const std::string queried = std::string(200, 'd') + std::string(20, '?');  // 220 here, 260 there
    const fs::path src = dir("Long");
    write(src / "ok.txt", "fits");
    write(src / sun85, "fits too");
    write(src / colon, "too long once mapped");
    write(src / stars, "fits once mapped");
    write(src / queried / "a.txt", "in a folder too long");
    write(src / queried / "deeper" / "b.txt", "in it too");
    const fs::path there = volumes() / deviceMac / "Long";
    const std::vector<std::string> want = {
        "Output file[" + (there / colon).string() + "] write error, error code=36, the name or the path is too long for the destination",
        "Output folder[" + (there / queried).string() + "] write error, error code=36, the name or the path is too long for the destination, 2 files not copied",
    };
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        exec("delete from t_log");
        runQuickBackup(src);
        auto failures = column("select mesg from t_log where err_code=-1 order by rowid");
        std::sort(failures.begin(), failures.end());
        EXPECT_EQ(failures, want);
        EXPECT_EQ(App().backup_engine().counts().file_count, 3u);
        EXPECT_EQ(App().backup_engine().counts().failed_count, 3u);
        std::set<std::string> onServer;
        for (const auto& e : fs::directory_iterator(shareDir / "Long")) onServer.insert(e.path().filename().string());
        EXPECT_EQ(onServer, (std::set<std::string>{"ok.txt", sun85, backup::sharewire::ShareName(stars)}));
        EXPECT_EQ(readFile(shareDir / "Long" / sun85), "fits too");
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
}

// A file beside a folder whose name the share takes for the same (it
// compares names regardless of letter case): when the file stands there
// first (a large file, copied alone before the walk enters the folder), the
// folder is not "write permission error" for one file but fails its tree
// with its cause and the count of files not copied, through the share
// writer (which finds the file there) and through the mount (whose client
// fails the making). The file keeps its content.
TEST_F(NetQuick, AFolderWhereTheShareHoldsAFileFailsItsTreeWithItsCause) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    const std::string large((9 << 20) + 7, 'D');  // over the bound of the files copied side by side
    auto makeTree = [&](const std::string& name) {
        const fs::path src = dir(name);
        write(src / "Data", large);
        write(src / "data" / "a.txt", "a");
        write(src / "data" / "in" / "b.txt", "b");
        write(src / "ok.txt", "fits");
        return src;
    };
    auto check = [&](const fs::path& src, const std::string& cause) {
        const fs::path there = volumes() / deviceMac / src.filename();
        EXPECT_EQ(column("select mesg from t_log where err_code=-1 order by rowid"),
                  std::vector<std::string>{"Output folder[" + (there / "data").string() + "] write error, error code=" +
                                           cause + ", 2 files not copied"});
        EXPECT_EQ(App().backup_engine().counts().file_count, 2u);
        EXPECT_EQ(App().backup_engine().counts().failed_count, 2u);
        EXPECT_TRUE(readFile(shareDir / src.filename() / "Data") == large);
        EXPECT_EQ(readFile(shareDir / src.filename() / "ok.txt"), "fits");
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    };
    {
        SCOPED_TRACE("through the share writer");
        const fs::path src = makeTree("Beside");
        runQuickBackup(src);
        check(src, "20, a file stands where a folder should be");
    }
    const ThroughTheMount withoutHelper(appDir);
    {
        SCOPED_TRACE("through the mount");
        exec("delete from t_log");
        const fs::path src = makeTree("Beside by the mount");
        runQuickBackup(src);
        // The mount's client answers the folder's making with an I/O error.
        check(src, "5, the disk or the share failed to read or write");
    }
}

// An incremental run compares the share names the server lists, not the
// names the mount gives back: names holding U+201B, control characters or
// DEL (which the mount spells otherwise) are not copied again by every run.
TEST_F(NetQuick, IncrementalRunsCompareTheServersNamesAndCopyNothingAgain) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    const std::vector<std::string> names = {
        "plain.txt", "quote\u201bd.txt", "ctl\x01.txt", "tab\tname.txt", "del\x7f.txt", "\u2401symbol.txt",
        "sub\x02dir/inner\x7f.txt", "sub\x02dir/plain.txt", "a:b\u201b.txt",
    };
    const fs::path src = dir("Incr");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& n : names) {
        write(src / n, "bytes of " + n);
        fs::last_write_time(src / n, old);
    }
    const std::string mp = (volumes() / deviceMac).string();
    runQuickBackup(src);  // mounts the share; every file arrives
    for (const auto& n : names) EXPECT_EQ(readFile(shareDir / "Incr" / backup::sharewire::SharePath(n)), "bytes of " + n) << n;
    addTask(7, "incremental", src.string(), mp);
    const std::string since = rb::Date::FromUnix(std::time(nullptr) - 3600).SQLDateTime();
    exec("update task set incr='True', last_backup_time=? where t_id=7", {since});
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("incremental run " + std::to_string(run + 1));
        exec("delete from t_log");
        exec("update task set last_backup_time=? where t_id=7", {since});
        exec("insert into task_queue(t_id,queue_time,mode) values(7,'2026-01-01 10:00:00','RUN')");
        const uint64_t before = backup::ShareFilesWritten();
        ASSERT_TRUE(::main_backup().start_queue_thread(false));
        waitQueueIdle();
        EXPECT_EQ(backup::ShareFilesWritten() - before, 0u);
        EXPECT_EQ(column("select mesg from t_log where err_code=-1"), std::vector<std::string>{});
        EXPECT_EQ(App().backup_engine().counts().file_count, 0u);
        EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%] no change, skipped'"),
                  std::to_string(names.size()));
    }
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
}

// An incremental run takes a file on the share for its source's only at
// the source's size: one the share holds short under its name (a helper
// ended while it wrote it there) is copied again, whatever its source's
// date; a file new in a folder the share holds arrives; the rest is not
// copied again.
TEST_F(NetQuick, AnIncrementalRunCopiesAgainAFileTheShareHoldsShort) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    const fs::path src = dir("Short");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const std::string n : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
        write(src / n, "bytes of " + n);
        fs::last_write_time(src / n, old);
    }
    const std::string mp = (volumes() / deviceMac).string();
    runQuickBackup(src);  // mounts the share; every file arrives
    ASSERT_EQ(readFile(shareDir / "Short" / "sub" / "c.txt"), "bytes of sub/c.txt");
    std::ofstream(shareDir / "Short" / "sub" / "c.txt", std::ios::binary | std::ios::trunc) << "bytes";
    write(src / "sub" / "new.txt", "a new file");
    addTask(7, "incremental", src.string(), mp);
    const std::string since = rb::Date::FromUnix(std::time(nullptr) - 3600).SQLDateTime();
    exec("update task set incr='True', last_backup_time=? where t_id=7", {since});
    exec("delete from t_log");
    exec("insert into task_queue(t_id,queue_time,mode) values(7,'2026-01-01 10:00:00','RUN')");
    const uint64_t before = backup::ShareFilesWritten();
    ASSERT_TRUE(::main_backup().start_queue_thread(false));
    waitQueueIdle();
    EXPECT_EQ(backup::ShareFilesWritten() - before, 2u);
    EXPECT_EQ(column("select mesg from t_log where err_code=-1"), std::vector<std::string>{});
    EXPECT_EQ(readFile(shareDir / "Short" / "sub" / "c.txt"), "bytes of sub/c.txt");
    EXPECT_EQ(readFile(shareDir / "Short" / "sub" / "new.txt"), "a new file");
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%] no change, skipped'"), "2");
    for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
}

// Names that may meet on the share follow the server's answer. Samba
// (default mangling) lists CON, aux.txt and com1.log under 8.3 names of its
// own and resolves those to them; a folder holding both spellings never
// ends with both counted copied and one content gone, whichever comes first
// and in every run: a file counted copied stands whole under its own name.
// Case pairs: a pair the server keeps apart arrives whole, a pair it folds
// fails the second with 17 naming the first.
// Names that meet on the share, as the server decides (run on a share with
// Samba's default 8.3 names, with `case sensitive = yes` and with `mangled
// names = no`): names Windows reserves beside files named like the 8.3 names
// the server shows for them, long names beside files named like their 8.3
// names (the 8.3 name first in the walk's order, and last), and case pairs.
// Two runs, every file new each time: each run stores every file the server
// can hold under its own name with its new content, and the other of a pair
// fails with 17 naming its neighbour, never itself; no file on the server
// holds its neighbour's content.
TEST_F(NetQuick, NamesThatMeetOnTheShareFollowTheServersAnswer) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    const rbtest::ShareNames names = rbtest::TestShareNames();
    SCOPED_TRACE(rbtest::ShareNamesLabel(names));
    discoverAndChoose(true);
    // The 8.3 names the server gives the names, asked of the server.
    std::map<std::string, std::string> aliasOf;
    const std::vector<std::string> reserved = {"CON", "aux.txt", "com1.log"};
    // An 8.3 name sorts before "Report pfjv.txt" and after "Q notes.txt".
    const std::vector<std::string> longNames = {"Report pfjv.txt", "Q notes.txt"};
    for (const auto& n : reserved) write(shareDir / "alias-probe" / n, n);
    for (const auto& n : longNames) write(shareDir / "alias-probe" / n, n);
    for (const auto& n : reserved) aliasOf[n] = rbtest::ShareAltName(deviceIp, "NAS_Public", "alias-probe/" + n);
    for (const auto& n : longNames) aliasOf[n] = rbtest::ShareAltName(deviceIp, "NAS_Public", "alias-probe/" + n);
    fs::remove_all(shareDir / "alias-probe");
    for (auto& [n, a] : aliasOf) {
        if (a.find('~') != std::string::npos) continue;
        // A server that gives none: an 8.3-looking name stands in.
        if (names != rbtest::ShareNames::NoMangling) GTEST_SKIP() << "smbclient cannot ask the server for its 8.3 names";
        a = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])))) + "LIAS0~1" +
            (n.find('.') == std::string::npos ? std::string() : n.substr(n.find('.')));
    }
    ASSERT_LT(aliasOf["Report pfjv.txt"], "Report pfjv.txt");
    ASSERT_GT(aliasOf["Q notes.txt"], "Q notes.txt");
    // What this server does with them: an 8.3 name reaches the long name it
    // stands for (default), a reserved name is shown under its 8.3 name
    // (unless names are not mangled), and letter case is folded (unless the
    // share is case-sensitive).
    const bool resolves = names == rbtest::ShareNames::Mangling;
    const bool showsAliases = names != rbtest::ShareNames::NoMangling;
    const bool folds = names != rbtest::ShareNames::CaseSensitive;
    struct Pair {
        std::string a, b;
        bool apart;  // as this server answers when it folds case
    };
    const std::vector<Pair> pairs = {
        {"\u0131", "I", true},          {"\u01c5", "\u01c4", true},  {"\u00b5", "\u039c", true},
        {"\u017f", "S", true},          {"\u2c30", "\u2c00", true},  {"\U00010428", "\U00010400", true},
        {"\u0250", "\u2c6f", true},     {"Readme.TXT", "readme.txt", false}, {"\u00e9", "\u00c9", false},
        {"\u03c9", "\u03a9", false},    {"\u0436", "\u0416", false}, {"\u01c6", "\u01c4", false},
        {"\u03c2", "\u03a3", false},    {"\uff41", "\uff21", false},
    };
    std::vector<std::string> rels;
    // The name of each file that one of its pair stands in for, when the
    // server holds the two under one name: path below src -> the neighbour.
    std::map<std::string, std::string> refusedFor;
    for (const auto& n : reserved) {
        rels.push_back("dos/" + n);
        rels.push_back("dos/" + aliasOf[n]);
        if (showsAliases) refusedFor["dos/" + aliasOf[n]] = n;
    }
    for (const auto& n : longNames) {
        rels.push_back("long/" + n);
        rels.push_back("long/" + aliasOf[n]);
        if (resolves) refusedFor["long/" + aliasOf[n]] = n;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string dir = "case" + std::to_string(i) + "/";
        rels.push_back(dir + pairs[i].a);
        rels.push_back(dir + pairs[i].b);
        if (folds && !pairs[i].apart)
            refusedFor[dir + std::max(pairs[i].a, pairs[i].b)] = std::min(pairs[i].a, pairs[i].b);
    }
    // Alone in their folder, the reserved names are replaced as any other.
    for (const std::string rel : {"lone/CON", "lone/aux.txt"}) rels.push_back(rel);
    // A file named like a long name's 8.3 name already on the share (as an
    // older version or another client left it) beside the long name: the
    // long name is stored, and the file under the 8.3 name is kept as it was
    // wherever the server resolves that name to the long one.
    const std::string before = "history/" + aliasOf["Report pfjv.txt"];
    write(shareDir / "Meet" / before, "stored before");
    rels.push_back("history/Report pfjv.txt");
    rels.push_back(before);
    // The server lists the file that name reaches under just that name, as
    // it would list a name it cannot show (CON) there: it cannot tell whose
    // file it is, and the row names the file itself ("": no neighbour).
    if (resolves) refusedFor[before] = "";
    const fs::path src = dir("Meet");
    const fs::path there = volumes() / deviceMac / "Meet";
    const std::string sameName = "] write error, error code=17, the same name on the share as [";
    const std::string itself = "] write error, error code=17, ";
    std::map<std::string, std::string> content;  // by path below src
    std::map<std::string, std::string> onServer = {{before, "stored before"}};  // what each path should hold there
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        for (const auto& rel : rels) {
            content[rel] = "the content of " + rel + " in run " + std::to_string(run) + std::string(run, '+');
            write(src / rel, content[rel]);
        }
        exec("delete from t_log");
        runQuickBackup(src);
        std::map<std::string, std::string> failed;  // path below src -> the neighbour the row names
        for (const auto& m : column("select mesg from t_log where err_code=-1")) {
            const std::string head = "Output file[" + there.string() + "/";
            ASSERT_EQ(m.rfind(head, 0), 0u) << m;
            const auto end = m.find(sameName);
            if (end == std::string::npos) {
                // Refused naming nothing but the file itself.
                const auto at = m.find(itself);
                ASSERT_NE(at, std::string::npos) << m;
                failed[m.substr(head.size(), at - head.size())] = "";
                continue;
            }
            ASSERT_EQ(m.back(), ']') << m;
            const std::string rel = m.substr(head.size(), end - head.size());
            failed[rel] = m.substr(end + sameName.size(), m.size() - end - sameName.size() - 1);
            EXPECT_NE(failed[rel], fs::path(rel).filename().string()) << m << ": named as its own twin";
        }
        // Every file the server can hold under its own name is there, new;
        // the other of each pair fails naming its neighbour.
        for (const auto& rel : rels) {
            const auto refused = refusedFor.find(rel);
            if (refused == refusedFor.end()) {
                EXPECT_FALSE(failed.count(rel)) << rel << " failed naming " << failed[rel];
                onServer[rel] = content[rel];
            } else {
                ASSERT_TRUE(failed.count(rel)) << rel << " (the server holds it under " << refused->second << ")";
                EXPECT_EQ(failed[rel], refused->second) << rel;
            }
        }
        EXPECT_EQ(failed.size(), refusedFor.size());
        // Nothing on the server holds another file's content, nor is lost.
        std::set<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(shareDir / "Meet")) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), shareDir / "Meet").string();
            found.insert(rel);
            ASSERT_TRUE(onServer.count(rel)) << "on the server: " << rel;
            EXPECT_EQ(readFile(e.path()), onServer[rel]) << rel << " holds another file's content";
        }
        for (const auto& [rel, data] : onServer) EXPECT_TRUE(found.count(rel)) << rel << " is gone from the server";
        EXPECT_EQ(App().backup_engine().counts().file_count + App().backup_engine().counts().failed_count,
                  rels.size());
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
    // An incremental run with nothing changed: a name counts as there by
    // what the server lists, but never by a neighbour the server shows
    // under it: each file that failed fails again (unless a file of its own
    // name stands there), every other one is unchanged.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& rel : rels) fs::last_write_time(src / rel, old);
    runIncremental(src, true);
    std::set<std::string> failedAgain, want;
    for (const auto& m : column("select mesg from t_log where err_code=-1")) {
        const std::string head = "Output file[" + there.string() + "/";
        ASSERT_EQ(m.rfind(head, 0), 0u) << m;
        failedAgain.insert(m.substr(head.size(), m.find(itself) - head.size()));
    }
    // (A file the server holds under the name that is not of the source's
    // size is not taken for its copy: it is tried again, and refused again.)
    for (const auto& [rel, neighbour] : refusedFor)
        if (!onServer.count(rel) || onServer[rel].size() != content[rel].size()) want.insert(rel);
    EXPECT_EQ(failedAgain, want);
    // Nothing is copied again because of its name: a reserved name the
    // server shows under its 8.3 name is found there by what its name
    // reaches.
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%] no change, skipped'"),
              std::to_string(rels.size() - want.size()));
    EXPECT_EQ(App().backup_engine().counts().file_count, 0u);
}

// Folders whose names meet on the share (Photos and photos, com3 and Com3,
// and their subfolders): on a share that folds case they are one folder
// there, and a file of one never takes the place of a file of the other
// that the run counts as copied. Every file is counted, as copied or failed
// with a row; every file counted as copied holds its own content on the
// server, under its name as the server resolves it; a share that keeps
// cases apart holds every file under its own path. Two full runs, every
// file new each time.
TEST_F(NetQuick, FoldersThatMeetOnTheShareLoseNoFile) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    const rbtest::ShareNames names = rbtest::TestShareNames();
    SCOPED_TRACE(rbtest::ShareNamesLabel(names));
    const bool folds = names != rbtest::ShareNames::CaseSensitive;
    discoverAndChoose(true);
    const fs::path src = dir("Meet");
    const std::vector<std::string> rels = {
        "Photos/a.txt",  "Photos/upper.txt",  "Photos/sub/c.txt", "photos/a.txt", "photos/lower.txt",
        "photos/sub/c.txt", "PHOTOS/a.txt",   "com3/a.txt",       "com3/CON",     "Com3/a.txt",
        "Com3/b.txt",    "plain/a.txt",
    };
    const fs::path there = shareDir / src.filename();
    const std::string mounted = (volumes() / deviceMac / src.filename()).string();
    // The file the server holds for rel: on a share that folds case, each
    // part matched in any case (only one stands there).
    auto onServer = [&](const std::string& rel) -> std::optional<fs::path> {
        fs::path at = there;
        for (const auto& part : fs::path(rel)) {
            std::optional<fs::path> found;
            std::error_code ec;
            for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string n = it->path().filename().string();
                if (n == part.string() || (folds && backup::walk::ShareNameSet::Key(n) ==
                                                        backup::walk::ShareNameSet::Key(part.string())))
                    found = it->path();
            }
            if (!found) return std::nullopt;
            at = *found;
        }
        return at;
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::map<std::string, std::string> content;
        for (const auto& rel : rels) write(src / rel, content[rel] = "run " + std::to_string(run) + " of " + rel + "\n");
        exec("delete from t_log");
        runQuickBackup(src);
        std::set<std::string> failed;
        std::map<std::string, std::string> namedIn;  // a failed file -> the file its row names
        for (const auto& m : column("select mesg from t_log where err_code=-1 order by rowid")) {
            const std::string head = "Output file[" + mounted + "/", as = "error code=17, the same name on the share as [";
            ASSERT_EQ(m.rfind(head, 0), 0u) << m;
            const std::string rel = m.substr(head.size(), m.find(']') - head.size());
            failed.insert(rel);
            const auto at = m.find(as);
            ASSERT_NE(at, std::string::npos) << m;
            // A neighbour in the same folder is named by its name, one in a
            // folder that meets this one's by its path below the destination.
            const std::string named = m.substr(at + as.size(), m.size() - at - as.size() - 1);
            namedIn[rel] = named.find('/') == std::string::npos
                               ? (fs::path(rel).parent_path() / named).string()
                               : fs::path(named).lexically_relative(src.filename()).string();
        }
        const auto& c = App().backup_engine().counts();
        EXPECT_EQ(c.file_count + c.failed_count, rels.size());
        EXPECT_EQ(c.failed_count, failed.size());
        std::map<fs::path, std::string> holder;  // the server's file -> the file counted copied there
        for (const auto& rel : rels) {
            if (failed.count(rel)) continue;
            const auto at = onServer(rel);
            ASSERT_TRUE(at.has_value()) << rel << " is counted as copied but is not on the server";
            EXPECT_EQ(readFile(*at), content[rel]) << rel << " is counted as copied but " << *at << " holds another file";
            const auto [it, added] = holder.emplace(*at, rel);
            EXPECT_TRUE(added) << rel << " and " << it->second << " are both counted as copied into " << *at;
            if (!folds) EXPECT_EQ(*at, there / rel);
        }
        for (const auto& [rel, named] : namedIn) {
            EXPECT_FALSE(failed.count(named)) << rel << "'s row names " << named << ", which failed";
            EXPECT_EQ(onServer(rel), onServer(named)) << rel << "'s row names " << named << ", another file on the share";
        }
        if (!folds) EXPECT_TRUE(failed.empty());
        if (folds) EXPECT_FALSE(failed.empty()) << "no file of folders that meet failed";
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
}

TEST_F(NetQuick, QuickBackupToTheDefaultDeviceArrivesWholeOnTheServer) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    q.But_Run.Push();
    for (const std::string& m : dialogs.messages()) ADD_FAILURE() << "shown: " << m;
    const std::string mp = (volumes() / deviceMac).string();
    EXPECT_EQ(App().home().Default_Dest, mp);
    EXPECT_TRUE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"));
    EXPECT_EQ(scalar("select t_dst from task where t_id=1"), mp);
    EXPECT_EQ(app->CurrentWindow, &::main_backup());
    waitQueueIdle();
    expectArrivedWhole(src);
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
}

TEST_F(NetQuick, HandedOverRunFinishesThroughTheDestinationWindow) {
    discoverAndChoose(false);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    q.But_Run.Push();
    win::QuickBackup2& w = ::QuickBackup2();
    ASSERT_TRUE(w.Visible());
    w.nasList_CellClick(0, 1, 0, 0);
    rbtest::grab(w, "quickbackup2-net");
    w.ok_btn.Push();
    EXPECT_EQ(App().home().Default_MAC, deviceMac);
    EXPECT_EQ(App().home().Default_Dest, (volumes() / deviceMac).string());
    waitQueueIdle();
    expectArrivedWhole(src);
}

// The share refuses writing in the middle of a run of some 3,000 files in
// 30 folders: once the run has copied a thousand, the test (holding the
// run's thread) makes the output folders on the server read-only for the
// share's guest. The run goes on to its end and its summary counts every
// file, as copied or failed: the folders it could not make each fail their
// tree under one "write permission error" row, the files refused in the
// folders already made are named in rows of their own, and every file
// counted as copied is whole on the server. Runs on a share whose guest
// writes as itself (PELLORA_NET_REFUSE; no forced user), so that the
// folders' permissions hold it.
TEST_F(NetQuick, AShareThatRefusesWritingMidRunCountsEveryFile) {
    if (env("PELLORA_NET_REFUSE").empty()) GTEST_SKIP() << "runs on a share whose guest is held to the folders' permissions";
    discoverAndChoose(true);
    constexpr int kFolders = 30, kFiles = 100;
    constexpr uint64_t kHoldAt = 1000;
    const fs::path src = dir("Albums");
    std::map<std::string, std::string> content;
    std::mt19937 rng(17);
    for (int d = 0; d < kFolders; ++d)
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%02d/f%03d.txt", d, i);
            std::string data(64 + static_cast<std::size_t>(rng() % 1500), '\0');
            for (char& c : data) c = static_cast<char>('a' + rng() % 26);
            write(src / name, data);
            content[name] = std::move(data);
        }
    const fs::path there = shareDir / src.filename();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    q.But_Run.Push();
    for (const std::string& m : dialogs.messages()) ADD_FAILURE() << "shown: " << m;
    ASSERT_TRUE(rbtest::waitFor([&] { return App().backup_engine().counts().file_count >= kHoldAt || !running(); }, 300000));
    ::main_backup().Exec_thread.Suspend();
    ASSERT_TRUE(running()) << "the run ended before the share could refuse writing";
    const uint64_t copiedAtRefusal = App().backup_engine().counts().file_count;
    // Read-only for the guest from here: the output folder (no folder can
    // be made in it) and each folder already made in it.
    std::set<std::string> madeBefore;
    fs::permissions(there, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    for (const auto& e : fs::directory_iterator(there))
        if (e.is_directory()) {
            madeBefore.insert(e.path().filename().string());
            fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        }
    struct Writable {
        fs::path top;
        ~Writable() {
            std::error_code ec;
            fs::permissions(top, fs::perms::all, fs::perm_options::add, ec);
            for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::all, fs::perm_options::add, ec);
        }
    } writable{there};
    ASSERT_LT(madeBefore.size(), static_cast<std::size_t>(kFolders)) << "every folder was made before the refusal";
    ::main_backup().Exec_thread.Resume();
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 600000)) << "the run did not end";
    waitQueueIdle();

    // The failures from the run's rows: a folder's row counts its tree, a
    // file's row the file.
    const std::string folderHead = "Output folder[", fileHead = "Output file[";
    std::set<std::string> failedFolders, failedFiles;
    std::string fileRow;
    for (const std::string& m : column("select mesg from t_log where err_code=-1 order by rowid")) {
        SCOPED_TRACE(m);
        const auto close = m.find(']');
        ASSERT_NE(close, std::string::npos);
        if (m.rfind(folderHead, 0) == 0) {
            EXPECT_EQ(m.substr(close), "] write permission error");
            const fs::path folder = m.substr(folderHead.size(), close - folderHead.size());
            EXPECT_EQ(folder.parent_path(), volumes() / deviceMac / src.filename());
            failedFolders.insert(folder.filename().string());
        } else {
            ASSERT_EQ(m.rfind(fileHead, 0), 0u);
            const fs::path file = m.substr(fileHead.size(), close - fileHead.size());
            failedFiles.insert(file.parent_path().filename().string() + "/" + file.filename().string());
            if (fileRow.empty()) fileRow = m;
        }
    }
    if (!fileRow.empty()) std::fprintf(stderr, "a file's row: %s\n", fileRow.c_str());
    const auto& c = App().backup_engine().counts();
    std::fprintf(stderr,
                 "%llu copied when the share refused writing (%zu folders made); at the end %llu copied, %llu failed: "
                 "%zu folders and %zu files in rows\n",
                 static_cast<unsigned long long>(copiedAtRefusal), madeBefore.size(),
                 static_cast<unsigned long long>(c.file_count), static_cast<unsigned long long>(c.failed_count),
                 failedFolders.size(), failedFiles.size());
    EXPECT_FALSE(failedFolders.empty()) << "no folder was refused";
    for (const std::string& f : failedFolders) EXPECT_FALSE(madeBefore.count(f)) << f << " was made before the refusal";
    // The summary counts every file of the run.
    const std::string summary = scalar("select mesg from t_log where mesg like 'Total %' order by rowid desc limit 1");
    unsigned long long success = 0, failed = 0, skipped = 0;
    const auto at = summary.find(" transfered, ");
    ASSERT_NE(at, std::string::npos) << summary;
    ASSERT_EQ(std::sscanf(summary.c_str() + at, " transfered, %llu files success, %llu files failed, %llu files skipped",
                          &success, &failed, &skipped),
              3)
        << summary;
    EXPECT_EQ(success + failed, content.size()) << summary;
    EXPECT_EQ(skipped, 0u) << summary;
    EXPECT_EQ(success, c.file_count);
    EXPECT_EQ(failed, c.failed_count);
    EXPECT_GE(success, copiedAtRefusal);
    // What the rows name is what failed; the rest is whole on the server.
    uint64_t named = failedFiles.size();
    std::size_t whole = 0;
    for (const auto& [name, data] : content) {
        const std::string folder = fs::path(name).parent_path().string();
        const bool inFailedFolder = failedFolders.count(folder) > 0;
        if (inFailedFolder) ++named;
        if (inFailedFolder || failedFiles.count(name)) {
            EXPECT_FALSE(inFailedFolder && fs::exists(there / name)) << name << " is on the server in a refused folder";
        } else {
            EXPECT_EQ(readFile(there / name), data) << name << " is counted as copied but is not whole on the server";
            ++whole;
        }
    }
    EXPECT_EQ(named, failed) << "the rows name other files than the summary counts";
    EXPECT_EQ(whole, success);
}

// A quit while the mount command runs ends it and whatever it started:
// nothing stays mounted and no rclone of the mount point runs on. The test
// holds the command under way itself: the program's default command runs
// behind a wrapper that waits on a FIFO until the test lets it go (then
// execs rclone), and the quit comes while it waits; let go after the
// close, a wrapper the quit missed would mount. With
// PELLORA_NET_MOUNT_COMMAND the command is the user's setting; with
// PELLORA_NET_MOUNT_LEAVES_GROUP its rclone leaves the command's process
// group (run through setsid), so that ending the group does not end it: the
// test holds that rclone (SIGSTOP) as soon as it is seen, before it mounted,
// quits, and lets it go on once the program has closed.
TEST_F(NetQuick, AQuitWhileTheShareMountsLeavesNothingMounted) {
    if (!env("PELLORA_NET_UNREACHABLE").empty()) GTEST_SKIP() << "runs with a server that answers";
    const bool leavesGroup = !env("PELLORA_NET_MOUNT_LEAVES_GROUP").empty();
    const std::string command =
        env("PELLORA_NET_MOUNT_COMMAND").empty() ? backup::kDefaultMountCommand : env("PELLORA_NET_MOUNT_COMMAND");
    const fs::path gate = appDir / "mount.go", wrapper = appDir / "hold-mount";
    if (leavesGroup) {
        rb::SetSetting("share_mount_command", command);
    } else {
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        write(wrapper, "#!/bin/sh\n# Waits until the test lets the mount go on.\nread go < \"$1\"\nshift\nexec \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        rb::SetSetting("share_mount_command", wrapper.string() + " " + gate.string() + " " + command);
    }
    QuitSignals quitSignals;
    win::QuickBackup& q = quickBackupToQuit();
    const fs::path src = sourceTree();
    const std::string mountPoint = (volumes() / deviceMac).string();
    // An rclone whose process group is not the mount command's: the command
    // runs as a child of this process, leading its own group.
    auto outsideTheGroup = [&] {
        std::vector<pid_t> pids;
        for (const MountProcess& p : mountProcesses(mountPoint))
            if (p.comm == "rclone" && p.groupLeadersParent != ::getpid()) pids.push_back(p.pid);
        return pids;
    };
    q.Edit_Src.Text(src.string());
    std::vector<pid_t> held;
    int gateFd = -1;
    if (leavesGroup) {
        // Looked for without a pause between looks: the rclone is held as
        // soon as it runs, before it could mount.
        ASSERT_TRUE(rbtest::waitFor(
            [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                while (held.empty() && std::chrono::steady_clock::now() < until) {
                    for (pid_t pid : outsideTheGroup())
                        if (::kill(pid, SIGSTOP) == 0) held.push_back(pid);
                }
                return !held.empty();
            },
            20000))
            << "no rclone of the mount command left its process group";
        std::fprintf(stderr, "held %zu rclone process(es) outside the mount command's group; mounted: %d\n", held.size(),
                     static_cast<int>(rb::FindMount(rb::ReadMountTable(), mountPoint).has_value()));
    } else {
        // The FIFO opens for writing without waiting only once the wrapper
        // waits on it.
        ASSERT_TRUE(rbtest::waitFor([&] {
            gateFd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
            return gateFd >= 0;
        })) << "the mount command did not start";
        EXPECT_FALSE(rb::FindMount(rb::ReadMountTable(), mountPoint).has_value());
        EXPECT_TRUE(backup::DeviceShareMountPending());
    }
    ASSERT_NO_FATAL_FAILURE(quitBySignal());
    std::string log = readFile(appDir / "log.txt");
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    ASSERT_GE(log.size(), 10u);
    EXPECT_EQ(log.substr(log.size() - 10), " App.close") << log;
    // The program has closed: no wrapper waits any more, and what it left
    // running goes on from here.
    if (gateFd >= 0) {
        EXPECT_EQ(mountProcesses(mountPoint, wrapper.string()).size(), 0u) << "the held mount command outlived the close";
        ::close(gateFd);
    }
    for (pid_t pid : held) ::kill(pid, SIGCONT);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "at the close" : "3 s later");
        EXPECT_EQ(rclonesOf(mountPoint), 0) << "an rclone of the mount point outlived the program's close";
        EXPECT_FALSE(rb::FindMount(rb::ReadMountTable(), mountPoint).has_value()) << "the share is mounted";
        if (i == 0) ::usleep(3000 * 1000);
    }
}

// A mount that was made (mounted and listed) before the quit stays, with
// its rclone, as the user's view of the share.
TEST_F(NetQuick, AQuitAfterTheShareMountedKeepsTheMount) {
    if (!env("PELLORA_NET_UNREACHABLE").empty()) GTEST_SKIP() << "runs with a server that answers";
    QuitSignals quitSignals;
    win::QuickBackup& q = quickBackupToQuit();
    const fs::path src = sourceTree();
    const std::string mountPoint = (volumes() / deviceMac).string();
    q.Edit_Src.Text(src.string());
    // The window's mount has ended its work: mounted, and listed.
    ASSERT_TRUE(rbtest::waitFor([&] {
        return !backup::DeviceShareMountPending() &&
               backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public");
    })) << "the share was not mounted";
    ASSERT_NO_FATAL_FAILURE(quitBySignal());
    EXPECT_TRUE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public")) << "the mount was taken down";
    EXPECT_GT(rclonesOf(mountPoint), 0) << "the mount's rclone was ended";
    EXPECT_TRUE(fs::exists(fs::path(mountPoint) / "."));
}

// The share cannot be reached: the server does not run, or the mount's
// login is refused (a password the device's account of that name does not
// take).
TEST_F(NetQuick, UnreachableShareWritesNothing) {
    if (env("PELLORA_NET_UNREACHABLE").empty()) GTEST_SKIP() << "runs with the server stopped or cifs refused";
    if (!env("PELLORA_NET_MOUNT_COMMAND").empty()) rb::SetSetting("share_mount_command", env("PELLORA_NET_MOUNT_COMMAND"));
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    const auto before = std::chrono::steady_clock::now();
    q.But_Run.Push();
    const auto took = std::chrono::steady_clock::now() - before;
    std::fprintf(stderr, "run took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::milliseconds(rbtest::eventuallyMs(25000)));
    EXPECT_TRUE(dialogs.saw("Selected NAS unreachable! Possible situation:\r\n1. No autority to selected default NAS '" +
                            App().home().Default_Host_Name + "(IP=" + deviceIp +
                            ")'\r\n2. No public directory named 'NAS_Public' on selected default NAS '" +
                            App().home().Default_Host_Name + "(IP=" + deviceIp + ")'"));
    EXPECT_TRUE(dialogs.saw("Please reselect a NAS or setup NAS before further process."));
    EXPECT_EQ(scalar("select count(*) from task"), "0");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
    EXPECT_EQ(app->CurrentWindow, &::main_setup());
    EXPECT_FALSE(fs::exists(shareDir / src.filename()));
    // rclone mounts the share all the same (it asks the server only when
    // read); the mount that did not list is taken down with its rclone, and
    // nothing is written into the local folder under it.
    const fs::path mp = volumes() / deviceMac;
    EXPECT_FALSE(rb::FindMount(rb::ReadMountTable(), mp.string()).has_value()) << "the failed mount stays";
    EXPECT_EQ(rclonesOf(mp.string()), 0) << "the failed mount's rclone runs on";
    EXPECT_TRUE(fs::exists(mp) && fs::is_empty(mp));
}

}  // namespace
}  // namespace quicktest
