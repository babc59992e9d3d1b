// The queue's look at a destination on the device's share, against Samba,
// and runs into a share that is not what the share writer's helpers expect:
// run by tests/net/test_share_look.sh, which stops, kills and starts the
// server when a case asks it to. The look says "not found" only when the
// server answered that no folder stands there; a run whose helpers cannot
// log in while the mount can goes through the mount, and says so in log.txt.
#include "tests/quick/net_quick_fixture.h"
#include "tests/support/task_store_access.h"

#include "rbframework/shell.h"
#include "tests/engine/engine_entries.h"

#include "engine/share_route.h"
#include "windows/quick/device_share.h"
#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "engine/engine.h"
#include "engine/language.h"
#include "rbframework/clock.h"
#include "rbframework/thread.h"
#include "rbframework/worker.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace quicktest {
namespace {

class NetShareLook : public NetQuick {
protected:
    void SetUp() override {
        NetQuick::SetUp();
        if (IsSkipped()) return;
        request = env("PELLORA_NET_SERVER_REQUEST");
        done = env("PELLORA_NET_SERVER_DONE");
        if (request.empty() || done.empty()) GTEST_SKIP() << "runs inside tests/net/test_share_look.sh";
        mountPoint = (volumes() / deviceMac).string();
    }

    // Has the script do `what` to the server ("stop", "cont", "kill",
    // "start", "restart"); with wait, returns once it is done.
    void server(const std::string& what, bool wait = true) {
        fs::remove(done);
        write(request.string() + ".new", what);
        fs::rename(request.string() + ".new", request);
        if (wait) waitForServer(what);
    }
    void waitForServer(const std::string& what) {
        ASSERT_TRUE(rbtest::waitFor([&] { return readFile(done) == what + "\n"; }, 60000))
            << "the script did not " << what << " the server";
    }

    // The device's share mounted as the quick backup mounts it.
    void mountShare() {
        const backup::ShareMountResult m = backup::MountDeviceShare(deviceIp, deviceMac, "NAS_Public");
        ASSERT_TRUE(m.reachable) << "the share did not mount";
    }

    // Queues task t_id as a user's Run does and starts the queue.
    void startTask(int t_id) {
        exec("delete from t_log");
        exec("insert into task_queue(t_id,queue_time,mode) values(?,'2000-01-01 00:00:00','RUN')", {t_id});
        ASSERT_TRUE(::main_backup().start_queue_thread(false));
    }
    bool running() { return ::main_backup().Exec_thread.State() != rb::Thread::NotRunning; }
    // The queue to its end; a generous bound (a mount, or a server starting).
    void waitForTheQueue() { ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 120000)) << "the queue did not end"; }
    void runTask(int t_id) {
        ASSERT_NO_FATAL_FAILURE(startTask(t_id));
        ASSERT_NO_FATAL_FAILURE(waitForTheQueue());
    }
    // The task's cancel line, "<none>" when it ran.
    std::string cancelLine() { return scalar("select mesg from t_log where mesg like '% cancel (%'"); }
    std::string logText() {
        std::ifstream in(appDir / "log.txt", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path request, done;
    std::string mountPoint;
};

// Reads every process's command line (and the mount table) again and
// again while it stands, and keeps any that holds one of the secrets, and
// how many rclone command lines it read.
class CommandLineWatch {
public:
    explicit CommandLineWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                scan();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~CommandLineWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> found() {
        std::lock_guard<std::mutex> lk(m_);
        return found_;
    }
    int rcloneSeen() const { return rclone_; }

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void scan() {
        std::vector<std::string> texts;
        if (DIR* d = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                    texts.push_back(read(std::string("/proc/") + e->d_name + "/cmdline"));
            ::closedir(d);
        }
        texts.push_back(read("/proc/self/mountinfo"));
        for (std::string& t : texts) {
            std::replace(t.begin(), t.end(), '\0', ' ');
            if (t.find("rclone") != std::string::npos && t.find("mount2") != std::string::npos) ++rclone_;
            for (const std::string& secret : secrets_)
                if (t.find(secret) != std::string::npos) {
                    std::lock_guard<std::mutex> lk(m_);
                    if (std::find(found_.begin(), found_.end(), t) == found_.end()) found_.push_back(t);
                }
        }
    }
    std::vector<std::string> secrets_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rclone_{0};
    std::mutex m_;
    std::vector<std::string> found_;
    std::thread thread_;
};

std::vector<std::string> secretsOf(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string s; in >> s;) v.push_back(s);
    return v;
}

// The server is gone when the queue looks at the destination: stopped (the
// connection is taken, nothing answers), the task ends with the stall
// bound's time-out, moved by this test, and not before; not running (the
// connection is refused), with the connection's error at once; started
// again, the task runs. Never "not found" for the folder that stands there.
TEST_F(NetShareLook, AServerGoneAtTheLookGivesItsCauseNeverNotFound) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    ASSERT_NO_FATAL_FAILURE(mountShare());
    fs::create_directories(shareDir / "Backups");
    const std::string dst = mountPoint + "/Backups";
    addTask(5, "into the share", src.string(), dst);
    const std::string cancel = "Task: into the share cancel (destination folder : [" + dst + "] ";

    {
        rb::HoldStallClock();
        struct Release {
            ~Release() { rb::ReleaseStallClock(); }
        } release;
        ASSERT_NO_FATAL_FAILURE(server("stop"));
        ASSERT_NO_FATAL_FAILURE(startTask(5));
        rbtest::pump(1000);
        EXPECT_TRUE(running()) << "the look ended before the stall bound";
        // A bound at a time, until the look gives up (its own bound, or the
        // pool's for the helper that waits on the server).
        for (int bounds = 0; running() && bounds < 6; ++bounds) {
            rb::AdvanceStallClock(61000);
            rbtest::waitFor([&] { return !running(); }, 3000);
        }
        ASSERT_FALSE(running()) << "the look outlived six stall bounds";
        EXPECT_EQ(cancelLine(), cancel + "time-out, error code=110, no answer in time");
        ASSERT_NO_FATAL_FAILURE(server("cont"));
    }

    // Helpers connected ahead would meet the server's end on their own
    // connection; the look asks a new one.
    App().backup_engine().shares().End();
    ASSERT_NO_FATAL_FAILURE(server("kill"));
    {
        // The refusal is tried again, as a run tries it, for one stall
        // bound, and given as the cause once it has passed.
        rb::HoldStallClock();
        struct Release {
            ~Release() { rb::ReleaseStallClock(); }
        } release;
        ASSERT_NO_FATAL_FAILURE(startTask(5));
        rbtest::pump(2000);
        EXPECT_TRUE(running()) << "the look gave up at the first refusal";
        rb::AdvanceStallClock(61000);
        ASSERT_NO_FATAL_FAILURE(waitForTheQueue());
    }
    EXPECT_EQ(cancelLine(), cancel + "connection error, error code=111, the server refused the connection");

    ASSERT_NO_FATAL_FAILURE(server("start"));
    ASSERT_NO_FATAL_FAILURE(runTask(5));
    EXPECT_EQ(cancelLine(), "<none>");
    EXPECT_EQ(readFile(shareDir / "Backups" / src.filename() / "notes.txt"), readFile(src / "notes.txt"));
}

// A run whose pool cannot reach the server (it is not running) goes nowhere
// near the mount: log.txt says so, and each folder of its source fails at
// once with the connection's error, every file in it counted.
TEST_F(NetShareLook, ARunThatCannotReachTheServerFailsEveryFileWithTheCause) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    ASSERT_NO_FATAL_FAILURE(mountShare());
    App().backup_engine().shares().End();
    ASSERT_NO_FATAL_FAILURE(server("kill"));
    bool ended = false;
    rb::Thread copy;
    copy.RunHandler = [&] {
        enginetest::CopyFileorFolder(App().backup_engine(), rb::GetFolderItem(src.string()),
                                     rb::GetFolderItem(mountPoint), 9, std::nullopt);
        ended = true;
    };
    copy.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return ended; }, 120000)) << "the run did not end";
    const std::string refused = std::to_string(ECONNREFUSED);
    EXPECT_EQ(column("select mesg from t_log where err_code=-1"),
              std::vector<std::string>{"Output folder[" + mountPoint + "/" + src.filename().string() +
                                       "] write error, error code=" + refused +
                                       ", the server refused the connection, 2 files not copied"});
    EXPECT_EQ(App().backup_engine().counts().failed_count, 2u);
    EXPECT_EQ(App().backup_engine().counts().file_count, 0u);
    EXPECT_NE(logText().find("Run into [" + mountPoint + "] on //" + deviceIp +
                             "/NAS_Public goes nowhere: the share cannot be reached (error code=" + refused + ")"),
              std::string::npos)
        << logText();
}

// The server restarts around the queue's look at the destination: with
// helpers connected ahead (as the quick backup window connects them) from
// before the restart, whose connections the server dropped, and while it
// comes back up (the look meets it gone, or back, as the round falls). The
// look rides it out as a run does: the task runs, never "not found", never
// cancelled for a refused or broken connection.
TEST_F(NetShareLook, AServerRestartingWhileTheQueueLooksIsNeverTakenForAMissingFolder) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    fs::create_directories(shareDir / "Backups");
    const std::string dst = mountPoint + "/Backups";
    addTask(5, "restarting", src.string(), dst);
    const std::string cancel = "Task: restarting cancel (destination folder : [" + dst + "] ";
    auto expectNoMissingFolder = [&](const char* when) {
        const std::string line = cancelLine();
        std::fprintf(stderr, "%s: %s\n", when, line.c_str());
        EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%not found%'"), "0") << when;
        EXPECT_EQ(line, "<none>") << when;
        EXPECT_EQ(readFile(shareDir / "Backups" / src.filename() / "notes.txt"), readFile(src / "notes.txt")) << when;
        fs::remove_all(shareDir / "Backups" / src.filename());
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // Helpers connect ahead (given a moment); then the server restarts
        // under them.
        ASSERT_NO_FATAL_FAILURE(mountShare());
        rbtest::pump(1000);
        ASSERT_NO_FATAL_FAILURE(server("restart"));
        ASSERT_NO_FATAL_FAILURE(runTask(5));
        expectNoMissingFolder("after the restart");

        // The look while the server comes back up: gone when the look
        // begins, back a moment later.
        ASSERT_NO_FATAL_FAILURE(server("kill"));
        ASSERT_NO_FATAL_FAILURE(startTask(5));
        rbtest::pump(300);
        ASSERT_NO_FATAL_FAILURE(server("start"));
        ASSERT_NO_FATAL_FAILURE(waitForTheQueue());
        expectNoMissingFolder("while it starts");
    }
}

// A file of the server stands where a task's destination folder should be:
// the server answered that there is no such folder, and only then is the
// task's destination "not found".
TEST_F(NetShareLook, AFileWhereTheDestinationFolderShouldBeIsNotFound) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    ASSERT_NO_FATAL_FAILURE(mountShare());
    write(shareDir / "Taken", "a file where a folder should be");
    const std::string dst = mountPoint + "/Taken";
    addTask(5, "onto a file", src.string(), dst);
    ASSERT_NO_FATAL_FAILURE(runTask(5));
    EXPECT_EQ(cancelLine(), "Task: onto a file cancel (destination folder : [" + dst + "] not found");
    EXPECT_EQ(readFile(shareDir / "Taken"), "a file where a folder should be");
}

// A task of one file into a folder below the share's root, incremental:
// the first run (never stamped) copies the file; the next finds it there,
// in that folder, and copies nothing.
TEST_F(NetShareLook, AnIncrementalSingleFileTaskIntoASubfolderCopiesItsFileOnce) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    ASSERT_NO_FATAL_FAILURE(mountShare());
    const fs::path file = src / "sub dir" / "big.bin";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(30));
    fs::create_directories(shareDir / "One" / "Deeper");
    addTask(6, "one file", file.string(), mountPoint + "/One/Deeper");
    exec("update task set incr='True' where t_id=6");

    uint64_t before = backup::ShareFilesWritten();
    ASSERT_NO_FATAL_FAILURE(runTask(6));
    EXPECT_EQ(backup::ShareFilesWritten() - before, 1u);
    EXPECT_EQ(readFile(shareDir / "One" / "Deeper" / "big.bin"), readFile(file));

    before = backup::ShareFilesWritten();
    ASSERT_NO_FATAL_FAILURE(runTask(6));
    EXPECT_EQ(backup::ShareFilesWritten() - before, 0u) << "the file was copied again";
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%] no change, skipped'"), "1");
    EXPECT_EQ(column("select mesg from t_log where err_code=-1"), std::vector<std::string>{});

    // Held short under its name on the share (a helper ended while it wrote
    // it there): copied again.
    fs::resize_file(shareDir / "One" / "Deeper" / "big.bin", 1000);
    before = backup::ShareFilesWritten();
    ASSERT_NO_FATAL_FAILURE(runTask(6));
    EXPECT_EQ(backup::ShareFilesWritten() - before, 1u) << "the short file was not copied again";
    EXPECT_EQ(readFile(shareDir / "One" / "Deeper" / "big.bin"), readFile(file));
    EXPECT_EQ(column("select mesg from t_log where err_code=-1"), std::vector<std::string>{});
}

// Files the share can never hold (a name too long for it, the second of a
// pair of names it folds) fail in every run of an incremental task, and are
// tried in every run; the rest is copied once: each run's since time is its
// start, not the last run in which nothing failed.
TEST_F(NetShareLook, TheSinceTimeMovesPastFilesThatFailInEveryRun) {
    discoverAndChoose(true);
    ASSERT_NO_FATAL_FAILURE(mountShare());
    const fs::path src = dir("Since");
    const std::string tooLong = std::string(253, 'c') + ":";  // 256 bytes on the share
    for (const std::string& n : {std::string("a.txt"), std::string("b.txt"), std::string("sub/c.txt"), tooLong,
                                 std::string("case/Readme.TXT"), std::string("case/readme.txt")}) {
        write(src / n, "bytes of " + n.substr(0, 20));
        fs::last_write_time(src / n, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    addTask(8, "since", src.string(), mountPoint);
    exec("update task set incr='True' where t_id=8");
    const fs::path there = volumes() / deviceMac / "Since";
    const std::vector<std::string> failing = {
        "Output file[" + (there / "case" / "readme.txt").string() +
            "] write error, error code=17, the same name on the share as [Readme.TXT]",
        "Output file[" + (there / tooLong).string() +
            "] write error, error code=36, the name or the path is too long for the destination",
    };
    std::string since;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const uint64_t before = backup::ShareFilesWritten();
        ASSERT_NO_FATAL_FAILURE(runTask(8));
        auto failures = column("select mesg from t_log where err_code=-1 order by mesg");
        EXPECT_EQ(failures, failing);
        EXPECT_EQ(backup::ShareFilesWritten() - before, run == 0 ? 4u : 0u);
        EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%] no change, skipped'"), run == 0 ? "0" : "4");
        const std::string now = scalar("select last_backup_time from task where t_id=8");
        EXPECT_NE(now, "<null>");
        EXPECT_GE(now, since);
        since = now;
    }
    EXPECT_EQ(readFile(shareDir / "Since" / "case" / "Readme.TXT"), "bytes of case/Readme.TXT");
}

// A quick backup queued before the program was killed waits for its next
// start, in a new session that has not mounted the share: the queue mounts
// it again at the address discovery listed for the device (no default
// device chosen yet) and the run writes into it.
TEST_F(NetShareLook, AQuickBackupKeptForTheNextStartMountsTheShareAgain) {
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    runQuickBackup(src);  // mounts the share; task 1 stores this run
    ASSERT_EQ(scalar("select t_dst from task where t_id=1"), mountPoint);
    // The session ends: its mount goes, and the program with it.
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return !backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"); }));
    App().backup_engine().shares().End();
    App().home().Default_IP.clear();
    App().home().Default_MAC.clear();
    write(src / "later.txt", "written before the next start");

    ASSERT_NO_FATAL_FAILURE(runTask(1));
    EXPECT_EQ(cancelLine(), "<none>");
    EXPECT_TRUE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"));
    EXPECT_EQ(readFile(shareDir / src.filename() / "later.txt"), "written before the next start");
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
}

// A share that needs a password, mounted with the user's credentials (in
// the mount command): the share writer's helpers log in as guests and are
// refused, so the run goes through the mount, says so in one line of
// log.txt, and the quick backup arrives whole. No password reaches log.txt.
TEST_F(NetShareLook, AShareThatNeedsAPasswordIsBackedUpThroughTheMount) {
    if (env("PELLORA_NET_MOUNT_COMMAND").empty()) GTEST_SKIP() << "runs with the share that needs a password";
    rb::SetSetting("share_mount_command", env("PELLORA_NET_MOUNT_COMMAND"));
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    const uint64_t before = backup::ShareFilesWritten();
    // No command line of any process, nor the mount table, holds the
    // password or its obscured form while the share mounts and the run
    // goes, nor once it has ended (the mount's daemon stays).
    CommandLineWatch watch(secretsOf(env("PELLORA_NET_SECRETS")));
    runQuickBackup(src);
    rbtest::pump(500);
    watch.stop();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
    EXPECT_GT(watch.rcloneSeen(), 0) << "the watch never read the mount command's line";
    expectArrivedWhole(src);
    EXPECT_EQ(backup::ShareFilesWritten(), before) << "a file went through the share writer";
    EXPECT_EQ(cancelLine(), "<none>");
    EXPECT_EQ(column("select mesg from t_log where err_code=-1"), std::vector<std::string>{});
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");

    const std::string log = logText();
    const std::string branch = "Run into [" + mountPoint + "] on //" + deviceIp +
                               "/NAS_Public goes through the mount: the share writer cannot log in to the share as guest";
    std::size_t lines = 0;
    for (std::size_t at = log.find(branch); at != std::string::npos; at = log.find(branch, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    std::istringstream secrets(env("PELLORA_NET_SECRETS"));
    for (std::string s; secrets >> s;) EXPECT_EQ(log.find(s), std::string::npos) << "log.txt holds a password";
}

// The mount command carries a password the share refuses: the window says
// the login was refused after its own message, in the language in force,
// and log.txt says so; a task queued into the share ends with the refused
// login as its cause, in English and in Chinese. No command line holds the
// password meanwhile.
TEST_F(NetShareLook, AWrongPasswordIsSaidAsARefusedLogin) {
    if (env("PELLORA_NET_WRONG_MOUNT_COMMAND").empty()) GTEST_SKIP() << "runs with the share that needs a password";
    rb::SetSetting("share_mount_command", env("PELLORA_NET_WRONG_MOUNT_COMMAND"));
    CommandLineWatch watch(secretsOf(env("PELLORA_NET_SECRETS")));
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(src.string());
    q.But_Run.Push();
    const std::string host = App().home().Default_Host_Name;
    EXPECT_TRUE(dialogs.saw("Selected NAS unreachable! Possible situation:\r\n1. No autority to selected default NAS '" +
                            host + "(IP=" + deviceIp + ")'\r\n2. No public directory named 'NAS_Public' on selected "
                            "default NAS '" + host + "(IP=" + deviceIp + ")'\r\nconnection error, error code=13, the "
                            "share refused the user name or password"))
        << ::testing::PrintToString(dialogs.messages());
    EXPECT_EQ(scalar("select count(*) from task"), "0");
    const std::string refused = "The share //" + deviceIp + "/NAS_Public refused the login its mount was given (error code=13)";
    EXPECT_NE(logText().find(refused), std::string::npos) << logText();

    // The program's mount did not list: it is taken down with its rclone.
    EXPECT_FALSE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"));
    EXPECT_EQ(rclonesOf(mountPoint), 0);
    // The same mount made by the user (rclone mounts it, and asks the
    // server only when it is read): a task into it, at its root and below.
    {
        const auto command = backup::MountCommandWithLogin(deviceIp, deviceMac, "NAS_Public");
        ASSERT_TRUE(command.has_value());
        rb::Shell sh;
        sh.Environment = command->environment;
        sh.Execute(command->argv[0], std::vector<std::string>(command->argv.begin() + 1, command->argv.end()));
    }
    ASSERT_TRUE(backup::ShareMounted(rb::ReadMountTable(), deviceIp, deviceMac, "NAS_Public"));
    for (const std::string& dst : {mountPoint, mountPoint + "/Backups"}) {
        SCOPED_TRACE(dst);
        exec("delete from task");
        addTask(5, "refused", src.string(), dst);
        const std::string cancel = "Task: refused cancel (destination folder : [" + dst + "] ";
        rbtest::setLanguage(App().tasks(), nullptr);
        ASSERT_NO_FATAL_FAILURE(runTask(5));
        EXPECT_EQ(cancelLine(), cancel + "connection error, error code=13, the share refused the user name or password");
        rbtest::setLanguage(App().tasks(), rb::GetFolderItem((rbtest::sourceDir() / "resources" / "ch.txt").string()), 1);
        ASSERT_NO_FATAL_FAILURE(runTask(5));
        EXPECT_EQ(cancelLine(), cancel + "連線錯誤，錯誤碼=13，分享資料夾拒絕了使用者名稱或密碼");
        EXPECT_NE(logText().find("Task: refused: the share of [" + dst +
                                 "] refused the login its mount was given (error code=13)"),
                  std::string::npos)
            << logText();
    }
    watch.stop();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
    EXPECT_GT(watch.rcloneSeen(), 0);
    for (const std::string& secret : secretsOf(env("PELLORA_NET_SECRETS")))
        EXPECT_EQ(logText().find(secret), std::string::npos) << "log.txt holds a password";
}

}  // namespace
}  // namespace quicktest
