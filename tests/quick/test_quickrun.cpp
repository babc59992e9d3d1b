// The quick backup run: share mount, slot rotation, the stored and queued
// run, the confirmation and the ways back.
#include "tests/quick/quick_fixture.h"
#include "tests/support/task_store_access.h"

#include "engine/share_guard.h"
#include "windows/quick/device_share.h"
#include "windows/quick/quick_run.h"
#include "engine/engine.h"
#include "tests/engine/fake_helpers.h"
#include "windows/setup/main_setup.h"
#include "rbframework/quitsignals.h"

#include <QTimer>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace quicktest {
namespace {

const std::string kMac = "02-00-00-0A-1B-2C";
const std::string kIp = "10.213.11.20";

class QuickRun : public QuickTest {
protected:
    // A quick backup window with a source, and the default device chosen.
    win::QuickBackup& ready(const std::string& src) {
        App().home().Default_IP = kIp;
        App().home().Default_MAC = kMac;
        App().home().Default_Host_Name = "NAS-A";
        addNas("NAS-A", kIp, kMac);
        // Selected in the destination list, as a click in the device list selects it.
        DeviceSelection& destination = app->destination_selection();
        destination.Select(destination.DeviceAt(0));
        win::QuickBackup& q = openQuickBackup();
        q.Edit_Src.Text(src);
        return q;
    }
    int rows(const std::string& table) { return std::stoi(scalar("select count(*) from " + table)); }
};

TEST_F(QuickRun, DefaultShareRunMountsStoresQueuesLogsAndCopies) {
    REQUIRE_WINDOWS();
    fakeMountCommand(true);
    const fs::path src = dir("Documents");
    write(src / "a.txt", "alpha");
    addTask(9, "scheduled", "/x", "/y");
    exec("insert into task_queue(t_id,queue_time,mode) values(9,'2026-01-01 10:00:00','RUN')");
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2026-03-05 09:15:00")->unixTime());
    win::QuickBackup& q = ready(src.string() + "  ");
    q.But_Run.Push();

    const std::string mp = (volumes() / kMac).string();
    EXPECT_EQ(mountArgs(), (std::vector<std::string>{kIp, "//" + kIp + "/NAS_Public", mp}));
    EXPECT_EQ(App().home().Default_Dest, mp);
    EXPECT_EQ(scalar("select t_name||'|'||t_src||'|'||t_dst||'|'||last_state||'|'||incr||'|'||QB from task where t_id=1"),
              "2026-03-05 09:15:00|" + src.string() + "|" + mp + "|New|False|False");
    EXPECT_EQ(scalar("select t_id from task_queue where mode='RUN' order by queue_time limit 1"), "1");
    EXPECT_EQ(scalar("select queue_time from task_queue where t_id=1"), "2000-01-01 00:00:00");
    EXPECT_EQ(scalar("select mesg from t_log where t_id=1 order by rowid limit 1"),
              "Task: 2026-03-05 09:15:00 priority queued at 2026-03-05 09:15:00");
    EXPECT_FALSE(q.Visible());
    EXPECT_TRUE(!QuickBackup2_if_open() || !QuickBackup2_if_open()->Visible());
    EXPECT_EQ(app->CurrentWindow, &::main_backup());
    EXPECT_EQ(::main_backup().MainTab.Value(), 1);
    waitQueueIdle();
    // The fake mount is a local folder the mount table calls a mount.
    EXPECT_EQ(readFile(volumes() / kMac / "Documents" / "a.txt"), "alpha");
    // Taken ahead of the scheduled row that waited before it.
    EXPECT_EQ(scalar("select mesg from t_log where mesg like '% starting' order by rowid limit 1"),
              "Task: 2026-03-05 09:15:00 starting");
    rbtest::grab(::main_backup(), "quickbackup-queued");
}

// The device's share compares names regardless of letter case: two files
// whose names meet there (in one folder, or in two folders whose names
// meet) are never both counted copied onto one file; the second fails with
// 17 and a row that names the first. (The fake mount is case-sensitive, so
// without the check both would be copied.)
TEST_F(QuickRun, NamesThatMeetOnTheShareFailTheSecondWith17) {
    REQUIRE_WINDOWS();
    fakeMountCommand(true);
    const fs::path src = dir("Twins");
    write(src / "case" / "Readme.TXT", "first");
    write(src / "case" / "readme.txt", "second");
    write(src / "case" / "other.txt", "alone");
    write(src / "Docs" / "a.txt", "a in Docs");
    write(src / "docs" / "A.TXT", "a in docs");
    write(src / "docs" / "b.txt", "b in docs");
    write(src / "x:y", "colon");
    write(src / "x\uff1ay", "look-alike");  // a different share name: the look-alike is quoted
    win::QuickBackup& q = ready(src.string());
    q.But_Run.Push();
    waitQueueIdle();
    const fs::path there = volumes() / kMac / "Twins";
    const auto failures = column("select mesg from t_log where err_code=-1 order by rowid");
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "Output file[" + (there / "case" / "readme.txt").string() +
                                "] write error, error code=17, the same name on the share as [Readme.TXT]",
                            "Output file[" + (there / "docs" / "A.TXT").string() +
                                "] write error, error code=17, the same name on the share as [a.txt]",
                        }));
    EXPECT_EQ(App().backup_engine().counts().failed_count, 2u);
    EXPECT_EQ(App().backup_engine().counts().file_count, 6u);
    EXPECT_EQ(readFile(there / "case" / "Readme.TXT"), "first");
    EXPECT_FALSE(fs::exists(there / "case" / "readme.txt"));
    EXPECT_EQ(readFile(there / "docs" / "b.txt"), "b in docs");
    EXPECT_FALSE(fs::exists(there / "docs" / "A.TXT"));
}

// A name whose share name is longer than the share holds (its look-alike
// characters take three bytes there) fails at once with 36 and is never
// handed to the mount, whether or not the share writer runs; a folder with
// such a name fails its tree. (The fake mount is a local folder, which
// would take both names.)
TEST_F(QuickRun, NamesTooLongForTheShareFailWith36AndReachNoMount) {
    REQUIRE_WINDOWS();
    fakeMountCommand(true);
    const fs::path src = dir("Long");
    const std::string colon = std::string(253, 'c') + ":";
    const std::string queried = std::string(200, 'd') + std::string(20, '?');
    write(src / "ok.txt", "fits");
    write(src / colon, "too long on the share");
    write(src / queried / "a.txt", "a");
    write(src / queried / "deeper" / "b.txt", "b");
    win::QuickBackup& q = ready(src.string());
    q.But_Run.Push();
    waitQueueIdle();
    const fs::path there = volumes() / kMac / "Long";
    EXPECT_EQ(column("select mesg from t_log where err_code=-1 order by rowid"),
              (std::vector<std::string>{
                  "Output file[" + (there / colon).string() + "] write error, error code=36, the name or the path is too long for the destination",
                  "Output folder[" + (there / queried).string() + "] write error, error code=36, the name or the path is too long for the destination, 2 files not copied",
              }));
    EXPECT_EQ(App().backup_engine().counts().file_count, 1u);
    EXPECT_EQ(App().backup_engine().counts().failed_count, 3u);
    EXPECT_EQ(readFile(there / "ok.txt"), "fits");
    EXPECT_FALSE(fs::exists(there / colon));
    EXPECT_FALSE(fs::exists(there / queried));
}

TEST_F(QuickRun, UnreachableShareShowsTheTwoMessagesAndWritesNothing) {
    REQUIRE_WINDOWS();
    // The command runs but nothing is mounted (a failed mount).
    const fs::path src = dir("Documents");
    write(src / "a.txt", "alpha");
    win::QuickBackup& q = ready(src.string());
    q.But_Run.Push();
    EXPECT_TRUE(mountRan());
    EXPECT_TRUE(dialogs.saw("Selected NAS unreachable! Possible situation:\r\n1. No autority to selected default NAS "
                            "'NAS-A(IP=10.213.11.20)'\r\n2. No public directory named 'NAS_Public' on selected default "
                            "NAS 'NAS-A(IP=10.213.11.20)'"));
    EXPECT_TRUE(dialogs.saw("Please reselect a NAS or setup NAS before further process."));
    EXPECT_EQ(rows("task"), 0);
    EXPECT_EQ(rows("task_queue"), 0);
    EXPECT_EQ(rows("t_log where t_id<>0"), 0);
    EXPECT_FALSE(q.Visible());
    EXPECT_EQ(app->CurrentWindow, &::main_setup());
    // Nothing but the empty mount point under the volumes folder.
    EXPECT_TRUE(fs::is_empty(volumes() / kMac));
}

TEST_F(QuickRun, ShareThatMountsButCannotBeListedIsUnreachable) {
    REQUIRE_WINDOWS();
    // The mount table names the share, but its folder cannot be listed.
    const fs::path script = appDir / "unlistable-mount.sh";
    write(script, "#!/bin/sh\necho \"40 22 0:50 / $3 rw,nosuid - fuse.rclone $2 rw\" >> '" + mountInfo().string() +
                      "'\nrmdir \"$3\"\n");
    ::chmod(script.c_str(), 0755);
    rb::SetSetting("share_mount_command", script.string() + " {ip} {share} {mountpoint}");
    win::QuickBackup& q = ready(dir("src").string());
    q.But_Run.Push();
    ASSERT_TRUE(backup::ShareMounted(rb::ReadMountTable(), kIp, kMac, "NAS_Public"));
    EXPECT_TRUE(dialogs.saw("Please reselect a NAS or setup NAS before further process."));
    EXPECT_EQ(rows("task"), 0);
    EXPECT_EQ(rows("task_queue"), 0);
    EXPECT_EQ(app->CurrentWindow, &::main_setup());
}

TEST_F(QuickRun, InvalidAddressOrMacRunsNothing) {
    REQUIRE_WINDOWS();
    struct Case {
        const char* ip;
        const char* mac;
    } cases[] = {
        {"10.0.0.2;touch /tmp/x", "02-00-00-0A-1B-2C"}, {"10.0.0.256", "02-00-00-0A-1B-2C"},
        {"10.0.0", "02-00-00-0A-1B-2C"},                {"", ""},
        {"10.0.0.2", "../../etc"},                      {"10.0.0.2", "02:00:00:0A:1B:2C"},
        {"10.0.0.2", "02-00-00-0A-1B-2C-"},
    };
    for (const Case& c : cases) {
        rbtest::closeAllWindows();
        win::QuickBackup& q = ready(dir("src").string());
        // The window's own mount as it opened, of the valid device.
        settleMount();
        fs::remove(appDir / "mount-args.txt");
        fs::remove_all(volumes() / kMac);
        App().home().Default_IP = c.ip;
        App().home().Default_MAC = c.mac;
        q.But_Run.Push();
        EXPECT_FALSE(mountRan()) << c.ip << " " << c.mac;
        EXPECT_TRUE(dialogs.saw("Please reselect a NAS or setup NAS before further process.")) << c.ip;
        EXPECT_EQ(rows("task"), 0);
    }
    EXPECT_TRUE(fs::is_empty(volumes()));
}

TEST_F(QuickRun, AlreadyMountedShareIsNotMountedAgain) {
    REQUIRE_WINDOWS();
    fs::create_directories(volumes() / kMac);
    addMount((volumes() / kMac).string(), "//" + kIp + "/NAS_Public");
    win::QuickBackup& q = ready(dir("src").string());
    q.But_Run.Push();
    EXPECT_FALSE(mountRan());
    EXPECT_EQ(scalar("select t_dst from task where t_id=1"), (volumes() / kMac).string());
}

TEST_F(QuickRun, SecondPressWhileTheShareMountsStartsNoSecondRun) {
    REQUIRE_WINDOWS();
    // The window keeps turning while the share mounts; the second click of a
    // double click arrives then. The mount is held until that click came,
    // so the first press still waits for it however slow the machine is.
    heldMountCommand();
    win::QuickBackup& q = ready(dir("src").string());
    ::main_backup().check_timer.Enabled(false);
    ASSERT_TRUE(heldMountStarted());
    QTimer::singleShot(50, [this] {
        if (win::QuickBackup* w = QuickBackup_if_open()) w->But_Run.Push();
        releaseMount();
    });
    q.But_Run.Push();
    rbtest::pump(100);
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");
    EXPECT_EQ(rows("task"), 1);
    EXPECT_EQ(column("select t_id from t_log where mesg like '%priority queued%'"), (std::vector<std::string>{"1"}));
}

// The window starts the default device's mount once it is given a source
// and stays live meanwhile; a Run pressed while that mount is under way
// waits for it and runs no mount command of its own.
TEST_F(QuickRun, TheWindowMountsOnceGivenASourceAndRunUsesThatMount) {
    REQUIRE_WINDOWS();
    heldMountCommand();
    ::main_backup().check_timer.Enabled(false);
    win::QuickBackup& q = ready(dir("src").string());
    // The source was given while the command is held: the mount runs apart.
    ASSERT_TRUE(heldMountStarted());
    EXPECT_TRUE(backup::DeviceShareMountPending());
    EXPECT_FALSE(backup::ShareMounted(rb::ReadMountTable(), kIp, kMac, "NAS_Public"));
    // Let go only once Run waits for it.
    QTimer::singleShot(0, [this] { releaseMount(); });
    q.But_Run.Push();
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");
    EXPECT_EQ(scalar("select t_dst from task where t_id=1"), (volumes() / kMac).string());
    EXPECT_EQ(rows("task_queue"), 1);
    EXPECT_EQ(app->CurrentWindow, &::main_backup());
}

// An idle window holds nothing of the share: no mount, no helper. Once it is
// given a source for the default device's share it mounts the share and
// connects as many of the share writer's helpers as the source's files need
// (one for each handful), and Run connects no more; set for a folder of the
// user's own, it lets them go.
TEST_F(QuickRun, TheWindowConnectsOnceGivenASourceAsManyHelpersAsItsFilesNeed) {
    REQUIRE_WINDOWS();
    enginetest::FakeHelpers fakes;
    ASSERT_TRUE(fakes.ok());
    setenv("PELLORA_SMBWRITER", fakes.path().c_str(), 1);
    struct Restore {
        ~Restore() { setenv("PELLORA_SMBWRITER", "/nonexistent/pellora-smbwriter", 1); }
    } restore;
    fakeMountCommand(true);
    ::main_backup().check_timer.Enabled(false);
    const fs::path src = dir("Pictures");
    for (int i = 0; i < 40; ++i) write(src / ("p" + std::to_string(i) + ".jpg"), "x");
    win::QuickBackup& q = ready("");
    rbtest::pump(300);
    EXPECT_FALSE(fakes.accept(200)) << "the idle window connected a helper";
    EXPECT_TRUE(App().backup_engine().shares().AheadPids().empty());
    EXPECT_FALSE(mountRan()) << "the idle window mounted the share";

    // 40 files: three handfuls.
    auto readied = [&] {
        EXPECT_TRUE(rbtest::waitFor([&] { return !q.Preparing(); }));
        std::vector<std::unique_ptr<enginetest::FakeHelper>> helpers;
        for (int i = 0; i < 3; ++i) {
            helpers.push_back(fakes.accept());
            if (!helpers.back()) {
                ADD_FAILURE() << "the window connected too few helpers for its files";
                return helpers;
            }
        }
        backup::sharewire::Record hello;
        EXPECT_TRUE(helpers.front()->next(hello));
        EXPECT_EQ(hello.server, kIp);
        EXPECT_EQ(hello.share, "NAS_Public");
        EXPECT_FALSE(fakes.accept(300)) << "the window connected more helpers than its files need";
        EXPECT_EQ(App().backup_engine().shares().AheadPids().size(), 3u);
        return helpers;
    };
    q.Edit_Src.Text(src.string());
    auto helpers = readied();
    settleMount();
    EXPECT_TRUE(mountRan());

    q.RB_User.Value(true);
    EXPECT_TRUE(App().backup_engine().shares().AheadPids().empty()) << "a window set for a folder kept its helpers";
    helpers.clear();
    q.RB_Default.Value(true);
    helpers = readied();

    q.But_Run.Push();
    EXPECT_FALSE(fakes.accept(300)) << "Run connected more helpers than the files need";
    waitQueueIdle();
    helpers.clear();

    // The run went through the mount (this test's mount table is not the
    // process's own) and took none of them: the queue let them go at its
    // end rather than leave them connected, idle, for minutes.
    const auto aheadAfterRun = App().backup_engine().shares().AheadPids();
    EXPECT_TRUE(aheadAfterRun.empty()) << aheadAfterRun.size() << " helpers connected ahead outlived the run";
    // Hidden by Run, the window hears its run stored and readies nothing
    // while no one sees it.
    EXPECT_FALSE(q.Visible());
    rbtest::pump(300);
    EXPECT_FALSE(fakes.accept(200)) << "the hidden window connected a helper";
    EXPECT_EQ(App().backup_engine().shares().AheadPids(), aheadAfterRun);

    // The share went down meanwhile: the home window's button, showing the
    // window again with its source, mounts it and connects the helpers
    // before Run is pushed.
    write(mountInfo(), "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    fs::remove(appDir / "mount-args.txt");
    ::Wizard().FastButton.Push();
    ASSERT_EQ(&::QuickBackup(), &q);
    EXPECT_TRUE(q.Visible());
    helpers = readied();
    settleMount();
    EXPECT_TRUE(mountRan()) << "the window shown again left the share unmounted";
}

// A signal to end the program while the window readies a run (the share's
// mount held, the helpers connecting): it ends in order, "App.close" the
// last line of log.txt, no helper left and no task stored.
TEST_F(QuickRun, SigtermWhileTheWindowReadiesARunEndsTheProgramInOrder) {
    REQUIRE_WINDOWS();
    enginetest::FakeHelpers fakes;
    ASSERT_TRUE(fakes.ok());
    setenv("PELLORA_SMBWRITER", fakes.path().c_str(), 1);
    struct Restore {
        ~Restore() {
            setenv("PELLORA_SMBWRITER", "/nonexistent/pellora-smbwriter", 1);
            rb::RemoveQuitSignals();
        }
    } restore;
    rb::InstallQuitSignals();
    heldMountCommand();
    ::main_backup().check_timer.Enabled(false);
    const fs::path src = dir("Pictures");
    for (int i = 0; i < 40; ++i) write(src / ("p" + std::to_string(i) + ".jpg"), "x");
    win::QuickBackup& q = ready("");
    const std::string tasksBefore = scalar("select count(*) from task");
    q.Edit_Src.Text(src.string());
    ASSERT_TRUE(heldMountStarted());

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 20000)) << "the signal waited for the mount";
    releaseMount();
    rbtest::pump(300);  // the readying timer's time passes, if it had not
    EXPECT_TRUE(App().backup_engine().shares().AheadPids().empty()) << "a helper outlived the quit";
    std::vector<std::string> lines;
    {
        std::ifstream in(appDir / "log.txt", std::ios::binary);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
    EXPECT_EQ(scalar("select count(*) from task"), tasksBefore);
}

// A quit while the share's mount command runs: its daemon (which, as
// rclone's --daemon, leaves the command's process group and mounts a moment
// later) is ended with the program, so that nothing is mounted once
// "App.close" is written, nor later. The daemon mounts only once the test
// lets it, after the quit: the quit comes while the mount is under way
// however slowly the machine runs.
TEST_F(QuickRun, AQuitWhileTheShareMountsEndsTheMountsDaemon) {
    REQUIRE_WINDOWS();
    struct Restore {
        ~Restore() { rb::RemoveQuitSignals(); }
    } restore;
    rb::InstallQuitSignals();
    // The command starts itself again in a session of its own (the daemon,
    // its command line the same) and waits for the mount; the daemon mounts
    // once the test made the file `go`, and stays.
    const fs::path script = appDir / "daemon-mount.sh";
    const std::string pidFile = (appDir / "daemon-pid.txt").string();
    const fs::path go = appDir / "go";
    write(script, "#!/bin/sh\nif [ -z \"$FAKE_DAEMON\" ]; then\n  FAKE_DAEMON=1 setsid \"$0\" \"$@\" &\n"
                  "  for i in $(seq 400); do grep -q \" $3 \" '" + mountInfo().string() +
                  "' && exit 0; sleep 0.05; done\n  exit 1\nfi\necho $$ > '" + pidFile +
                  "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\necho \"40 22 0:50 / $3 rw,nosuid - fuse.rclone $2 rw\" >> '" + mountInfo().string() +
                  "'\nwhile :; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    rb::SetSetting("share_mount_command", script.string() + " {ip} {share} {mountpoint}");
    ::main_backup().check_timer.Enabled(false);
    const fs::path src = dir("Pictures");
    write(src / "p.jpg", "x");
    win::QuickBackup& q = ready("");
    q.Edit_Src.Text(src.string());
    ASSERT_TRUE(rbtest::waitFor([&] { return !readFile(pidFile).empty(); }, 20000)) << "the daemon did not start";
    const pid_t daemon = std::stoi(readFile(pidFile));
    rbtest::pump(300);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 20000));
    auto alive = [](pid_t pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
    };
    EXPECT_TRUE(rbtest::waitFor([&] { return !alive(daemon); }, 10000)) << "the mount's daemon outlived the quit";
    std::vector<std::string> lines;
    {
        std::ifstream in(appDir / "log.txt", std::ios::binary);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
    // Let go now, a daemon the quit missed would mount: nothing came up.
    write(go, "");
    ::usleep(1500 * 1000);
    EXPECT_EQ(readFile(mountInfo()).find(" " + (volumes() / kMac).string() + " "), std::string::npos)
        << "the share was mounted after the quit";
    if (alive(daemon)) ::kill(daemon, SIGKILL);
}

// How many helpers a quick backup's source needs at first: one for each
// handful of files or each handful of MiB, one at the least, the pool's
// eight at the most; a single large file as many as its ranges.
TEST_F(QuickTest, HelpersForASourceFollowItsFilesAndBytes) {
    const fs::path one = dir("one");
    write(one / "a", "a");
    const struct {
        const char* what;
        int files;
        int helpers;
    } cases[] = {{"empty", 0, 1}, {"a handful", 16, 1}, {"one more", 17, 2}, {"50", 50, 4}, {"many", 200, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir(std::string("src-") + c.what);
        for (int i = 0; i < c.files; ++i) write(src / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x");
        EXPECT_EQ(backup::ShareWritersFor(src.string()), c.helpers);
    }
    EXPECT_EQ(backup::ShareWritersFor((one / "a").string()), 1);
    EXPECT_EQ(backup::ShareWritersFor((one / "missing").string()), 1);
    // Large files (sparse: their size is what counts), alone or in a folder.
    const struct {
        const char* what;
        uint64_t mib;
        int helpers;
    } large[] = {{"512 MiB", 512, 8}, {"100 MiB", 100, 7}, {"40 MiB", 40, 3}};
    for (const auto& c : large) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir(std::string("large-") + c.what);
        const fs::path file = folder / "large.bin";
        { std::ofstream(file, std::ios::binary) << ""; }
        fs::resize_file(file, c.mib << 20);
        EXPECT_EQ(backup::ShareWritersFor(file.string()), c.helpers);
        EXPECT_EQ(backup::ShareWritersFor(folder.string()), c.helpers);
    }
}

// Each start of the program opens the window anew: a share already mounted
// at its mount point is used as it is, never mounted a second time on it.
TEST_F(QuickRun, AProgramStartNeverMountsASecondTimeOnAMountedPoint) {
    REQUIRE_WINDOWS();
    slowMountCommand();
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        if (start) {
            rbtest::closeAllWindows();
            app = std::make_unique<App_QUORIN>();
        }
        ready(dir("src").string());
        settleMount();
        EXPECT_TRUE(backup::ShareMounted(rb::ReadMountTable(), kIp, kMac, "NAS_Public"));
    }
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");
}

// The program ends while the window's mount is under way: the command is
// ended with it, and nothing is mounted afterwards.
TEST_F(QuickRun, AnEndWhileTheWindowMountsLeavesNothingMounted) {
    REQUIRE_WINDOWS();
    heldMountCommand();
    ready(dir("src").string());
    ASSERT_TRUE(heldMountStarted());
    const pid_t pid = static_cast<pid_t>(std::stol(readFile(appDir / "mount-pid.txt")));
    app->QuitNow(0);
    EXPECT_FALSE(backup::DeviceShareMountPending());
    // Ended and reaped, not left to mount once let go.
    EXPECT_NE(::kill(pid, 0), 0);
    releaseMount();
    backup::StartDeviceShareMount(kIp, kMac, "NAS_Public");
    rbtest::pump(50);
    EXPECT_FALSE(backup::DeviceShareMountPending());
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");
    EXPECT_FALSE(backup::ShareMounted(rb::ReadMountTable(), kIp, kMac, "NAS_Public"));
}

TEST_F(QuickRun, CloseBoxAsksAtOnceDuringTheMountAndAnEndMeanwhileWritesNothing) {
    REQUIRE_WINDOWS();
    heldMountCommand();
    // The close box while the share mounts (held): its question comes at
    // once, and Exit ends the program in order: the mount command ended,
    // nothing mounted, nothing written.
    win::QuickBackup& q = ready(dir("src").string());
    ::main_backup().check_timer.Enabled(false);
    bool askedWhileMounting = false;
    dialogs.hook = [&](const rb::DialogRecord& r, rb::DialogAnswer& a) {
        if (r.message != "If you want to quit Pellora then click [Exit]") return false;
        askedWhileMounting = backup::DeviceShareMountPending();
        a.button = "Exit";
        return true;
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The mount command is running (its script has begun).
        if (!backup::DeviceShareMountPending() || readFile(appDir / "mount-pid.txt").empty()) return;
        poll.stop();
        if (win::QuickBackup* w = QuickBackup_if_open()) w->TryClose(false);
    });
    poll.start(5);
    q.But_Run.Push();
    poll.stop();
    dialogs.hook = nullptr;
    EXPECT_TRUE(askedWhileMounting) << "the close box asked only once the share had mounted";
    EXPECT_TRUE(app->HasQuit());
    releaseMount();
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");
    EXPECT_FALSE(backup::ShareMounted(rb::ReadMountTable(), kIp, kMac, "NAS_Public"));
    EXPECT_EQ(rows("task"), 0);

    // The program ended meanwhile (a signal): nothing more is done or written.
    rbtest::closeAllWindows();
    app = std::make_unique<App_QUORIN>();
    for (const char* f : {"mount-gate", "mount-pid.txt"}) fs::remove(appDir / f);
    write(mountInfo(), "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    fs::remove(appDir / "mount-runs.txt");
    heldMountCommand();
    win::QuickBackup& q2 = ready(dir("src").string());
    ASSERT_TRUE(heldMountStarted());
    QTimer::singleShot(0, [this] { app->QuitNow(0); });
    q2.But_Run.Push();
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");
    EXPECT_FALSE(backup::ShareMounted(rb::ReadMountTable(), kIp, kMac, "NAS_Public"));
    EXPECT_EQ(rows("task"), 0);
    EXPECT_EQ(rows("task_queue"), 0);
}

TEST_F(QuickRun, SlotsRotateFromTheSeedAndSkipWaitingOnes) {
    REQUIRE_WINDOWS();
    struct Case {
        int seed;
        std::vector<int> waiting;
        int slot;
    } cases[] = {{-1, {}, 1}, {3, {}, 1}, {0, {}, 1}, {2, {}, 3}, {1, {}, 2}, {1, {2}, 3}, {2, {3, 1}, 2}};
    for (const Case& c : cases) {
        exec("delete from task_queue");
        for (int w : c.waiting) exec("insert into task_queue(t_id,queue_time,mode) values(?, '2000-01-01 00:00:00','RUN')", {w});
        int counter = backup::quick::NextSlot(c.seed);
        EXPECT_EQ(App().tasks().TakeFreeSlot(counter), c.slot) << c.seed;
        EXPECT_EQ(counter, c.slot);
    }
}

TEST_F(QuickRun, UserDestinationRunsRotateAndRefuseWhenAllThreeWait) {
    REQUIRE_WINDOWS();
    addTask(2, "2026-01-01 00:00:00", "/old", "/older");  // newest record: slot 2
    const fs::path dst = dir("Backups");
    win::QuickBackup& q = ready(dir("it's mine").string());
    ::main_backup().check_timer.Enabled(false);
    q.RB_User.Value(true);
    q.Edit_Dest.Text(dst.string());
    // A queue thread that sleeps through the test: the rows wait.
    win::main_backup& mb = ::main_backup();
    mb.Exec_thread.RunHandler = [] { rb::SleepCurrent(100000000); };
    mb.Exec_thread.Run();
    int second = 0;
    for (int expected : {3, 1, 2}) {
        rb::Date::SetNowForTesting(rb::Date::FromSQL("2026-03-05 09:15:0" + std::to_string(++second))->unixTime());
        q.Show();
        q.But_Run.Push();
        EXPECT_EQ(scalar("select t_src||'|'||t_dst from task where t_id=?", {expected}),
                  (appDir / "it's mine").string() + "|" + dst.string());
        EXPECT_EQ(scalar("select count(*) from task_queue where t_id=?", {expected}), "1");
    }
    // All three wait: refused, nothing written.
    const std::string before = scalar("select group_concat(t_id||t_name) from task");
    q.Show();
    q.But_Run.Push();
    EXPECT_TRUE(dialogs.saw(backup::quick::kAllSlotsWaiting));
    EXPECT_EQ(scalar("select group_concat(t_id||t_name) from task"), before);
    EXPECT_EQ(rows("task_queue"), 3);
    EXPECT_TRUE(q.Visible());
    mb.Exec_thread.Kill();
}

TEST_F(QuickRun, ConfirmationComesFirstAndCancelWritesNothing) {
    REQUIRE_WINDOWS();
    win::QuickBackup& q = ready(dir("src").string());
    q.RB_User.Value(true);
    q.Edit_Dest.Text(dir("dst").string());
    win::main_backup& mb = ::main_backup();
    mb.check_timer.Enabled(false);
    App().engine_reports().TaskBegins("nightly", 1);
    dialogs.answer("Cancel");
    q.But_Run.Push();
    ASSERT_FALSE(dialogs.shown().empty());
    const rb::DialogRecord& d = dialogs.shown().back();
    EXPECT_EQ(d.message, "Are you sure to start this Quick Backup task?");
    EXPECT_EQ(d.explanation, "This task will be started right after current running task[Task: nightly]!");
    EXPECT_EQ(rows("task"), 0);
    EXPECT_EQ(rows("task_queue"), 0);
    EXPECT_TRUE(q.Visible());
    // Nothing is left pending on the shared connection either.
    rbtest::storeDb(App().tasks())->Rollback();
    EXPECT_EQ(rows("task"), 0);

    dialogs.answer("OK");
    q.But_Run.Push();
    EXPECT_EQ(rows("task"), 1);
    EXPECT_EQ(rows("task_queue"), 1);
    App().engine_reports().TaskEnds();
}

TEST_F(QuickRun, NoDeviceAndNoChoiceEndingsWriteNothing) {
    REQUIRE_WINDOWS();
    // No device listed: the no-device dialog.
    win::QuickBackup& q = openQuickBackup();
    q.Edit_Src.Text(dir("src").string());
    q.But_Run.Push();
    ASSERT_FALSE(dialogs.shown().empty());
    EXPECT_EQ(dialogs.shown().back().title, "No NAS found witin LAN!");
    EXPECT_FALSE(q.Visible());
    EXPECT_TRUE(::Wizard().Visible());
    EXPECT_EQ(rows("task"), 0);

    // A device listed but none chosen: the hand-over to the destination window.
    addNas("NAS-A", kIp, kMac);
    q.Show();
    q.Edit_Src.Text(" " + dir("src").string());
    q.But_Run.Push();
    EXPECT_TRUE(dialogs.saw("None default NAS selected or default NAS not found! Please select a NAS for default "
                            "destination in the following window."));
    EXPECT_TRUE(::QuickBackup2().Visible());
    EXPECT_EQ(::QuickBackup2().SourceField(), " " + dir("src").string());
    EXPECT_EQ(::QuickBackup2().Current_t_id(), -1);
    EXPECT_FALSE(mountRan());
    EXPECT_EQ(rows("task"), 0);
}

// No device found matters only when the default device is the destination:
// a run to a folder of the user's goes on without any device.
TEST_F(QuickRun, NoDeviceFoundOnlyWhenTheDefaultDeviceIsTheDestination) {
    REQUIRE_WINDOWS();
    ::main_backup().check_timer.Enabled(false);
    win::main_backup& mb = ::main_backup();
    mb.Exec_thread.RunHandler = [] { rb::SleepCurrent(100000000); };
    win::QuickBackup& q = openQuickBackup();
    ASSERT_EQ(::QuickBackup2().nasList.ListCount(), 0);
    q.Edit_Src.Text(dir("src").string());
    q.RB_User.Value(true);
    q.Edit_Dest.Text(dir("dst").string());
    q.But_Run.Push();
    for (const auto& d : dialogs.shown()) EXPECT_NE(d.title, "No NAS found witin LAN!");
    EXPECT_EQ(rows("task"), 1);
    EXPECT_EQ(rows("task_queue"), 1);
    EXPECT_FALSE(mountRan());
    mb.Exec_thread.Kill();
}

// A path that does not begin with "/" is refused at Run, with its message,
// for the source and for a destination of the user's; nothing is written.
TEST_F(QuickRun, RunRefusesARelativePath) {
    REQUIRE_WINDOWS();
    ::main_backup().check_timer.Enabled(false);
    struct Case { std::string src; std::string dst; };
    const Case cases[] = {
        {"Documents/letters", dir("dst").string()},
        {dir("src").string(), "backups"},
        {" ./src", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dst);
        win::QuickBackup& q = ready(c.src);
        settleMount();
        fs::remove(appDir / "mount-args.txt");
        if (!c.dst.empty()) {
            q.RB_User.Value(true);
            q.Edit_Dest.Text(c.dst);
        }
        rb::Dialogs::clearShown();
        q.But_Run.Push();
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].message,
                  "Please give the source and the destination as full paths, beginning with \"/\".");
        EXPECT_EQ(rows("task"), 0);
        EXPECT_EQ(rows("task_queue"), 0);
        EXPECT_FALSE(mountRan());
        EXPECT_TRUE(q.Visible());
    }
}

// The destination window's OK with no source handed over (blanks only, or
// none): refused with its message; nothing is mounted or written.
TEST_F(QuickRun, DestinationWindowRefusesAnEmptyHandedOverSource) {
    REQUIRE_WINDOWS();
    fakeMountCommand(true);
    ::main_backup().check_timer.Enabled(false);
    addNas("NAS-A", kIp, kMac);
    for (const std::string source : {"", "   "}) {
        SCOPED_TRACE("[" + source + "]");
        App().navigation().Ask(request::ChooseDestination{0, source});
        win::QuickBackup2& w = ::QuickBackup2();
        w.Show();
        rbtest::clickCell(w.nasList, 0, 1);
        rb::Dialogs::clearShown();
        w.ok_btn.Push();
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].message, "Please choose the source folder in the quick backup window first.");
        EXPECT_FALSE(mountRan());
        EXPECT_EQ(rows("task"), 0);
        EXPECT_EQ(rows("task_queue"), 0);
    }
}

// A store the database refuses, from either window: its message, nothing
// written, both windows hidden and the wizard shown again.
TEST_F(QuickRun, RefusedStoreShowsTheDbErrorWritesNothingAndReturnsToTheWizard) {
    REQUIRE_WINDOWS();
    fakeMountCommand(true);
    ::main_backup().check_timer.Enabled(false);
    exec("create trigger refuse before insert on task_queue begin select raise(abort,'queue refused'); end");
    const std::function<void(win::QuickBackup&)> presses[] = {
        [&](win::QuickBackup& q) {  // Run, to a folder of the user's
            q.RB_User.Value(true);
            q.Edit_Dest.Text(dir("dst").string());
            q.But_Run.Push();
        },
        [&](win::QuickBackup& q) {  // OK of the destination window, after the hand-over
            App().navigation().Ask(request::ChooseDestination{0, q.Edit_Src.Text()});
            q.Hide();
            win::QuickBackup2& w = ::QuickBackup2();
            w.Show();
            rbtest::clickCell(w.nasList, 0, 1);
            w.ok_btn.Push();
        },
    };
    int which = 0;
    for (const auto& press : presses) {
        SCOPED_TRACE(which++);
        win::QuickBackup& q = ready(dir("src").string());
        ::Wizard().Hide();
        dialogs.hook = nullptr;
        const std::size_t before = dialogs.shown().size();
        press(q);
        ASSERT_EQ(dialogs.shown().size(), before + 1);
        EXPECT_EQ(dialogs.shown().back().message, "DB Error:queue refused");
        EXPECT_EQ(rows("task"), 0);
        EXPECT_EQ(rows("task_queue"), 0);
        EXPECT_FALSE(q.Visible());
        EXPECT_TRUE(!QuickBackup2_if_open() || !QuickBackup2_if_open()->Visible());
        EXPECT_TRUE(::Wizard().Visible());
        if (win::QuickBackup2* w = QuickBackup2_if_open()) w->nasList.DeleteAllRows();
    }
}

// A quick backup that an earlier start of the program queued and never ran
// (killed) waits for the next start, whose session has not mounted the
// device's share: its empty mount point is never written. The queue mounts
// the share again, as the quick backup does, at the address discovery
// listed for that MAC, and the run writes into it; while it cannot, the
// task ends with the cause, never "not found" for a share it did not ask.
TEST_F(QuickRun, AQuickBackupKeptForTheNextStartMountsTheShareAgain) {
    REQUIRE_WINDOWS();
    const fs::path src = dir("Documents");
    write(src / "a.txt", "alpha");
    const fs::path mp = dir("Volumes/" + kMac);  // the empty mount point a lost mount leaves
    addTask(1, "2026-01-01 00:00:00", src.string(), mp.string());
    auto runKept = [&] {
        exec("delete from t_log");
        exec("insert into task_queue(t_id,queue_time,mode) values(1,'2000-01-01 00:00:00','RUN')");
        ::main_backup().start_queue_thread();
        waitQueueIdle();
        return scalar("select mesg from t_log where mesg like '%cancel (%'");
    };
    const std::string cancel = "Task: 2026-01-01 00:00:00 cancel (destination folder : [" + mp.string() + "] ";

    // No device with that MAC answered discovery yet: nothing to mount.
    EXPECT_EQ(runKept(), cancel + "connection error, error code=112, the server is down");
    EXPECT_FALSE(mountRan());
    EXPECT_TRUE(fs::is_empty(mp));

    // Listed, but its share does not mount. The default device kept the
    // address it had when it was chosen; the device has another since, and
    // the share is mounted at the one discovery lists now.
    addNas("NAS-A", kIp, kMac);
    App().home().Default_MAC = kMac;
    App().home().Default_IP = "10.213.11.77";
    EXPECT_EQ(runKept(), cancel + "connection error, error code=107, not connected to the server");
    EXPECT_EQ(mountArgs(), (std::vector<std::string>{kIp, "//" + kIp + "/NAS_Public", mp.string()}));
    EXPECT_TRUE(fs::is_empty(mp));

    // It mounts: the run writes into the share.
    fakeMountCommand(true);
    EXPECT_EQ(runKept(), "<none>");
    EXPECT_EQ(readFile(mp / "Documents" / "a.txt"), "alpha");
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
}

TEST_F(QuickTest, ShareGuardWritesOnlyVolumesThatAreMounted) {
    write(mountInfo(), "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "40 22 0:50 / /v/02-00-00-0A-1B-2C rw - fuse.rclone //10.0.0.2/NAS_Public rw\n");
    rb::SetSetting("volumes_folder", "/v");
    struct Case {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/v/02-00-00-0A-1B-2C", true}, {"/v/02-00-00-0A-1B-2C/sub/dir", true}, {"/v/02-00-00-0A-1B-2D", false},
        {"/v/02-00-00-0A-1B-2D/sub", false}, {"/v/x/../02-00-00-0A-1B-2D", false}, {"/v", true},
        {"/home/me/backup", true}, {"/vx/02", true}, {"/v/02-00-00-0A-1B-2C/../other", false},
    };
    for (const Case& c : cases) EXPECT_EQ(backup::DestinationOnMountedVolume(c.path), c.allowed) << c.path;
}

// A volumes folder that is a link: the kernel's mount table names the mount
// point by its real path, so the share is mounted and checked in that form
// (found reachable, no mount left behind unrecognised), and a destination
// written through the link is guarded like one in the real folder.
TEST_F(QuickTest, ALinkedVolumesFolderIsComparedInItsRealForm) {
    // The listing's bound at the real speed: on the fixture's fast clock its
    // ten seconds last half a second, which a busy machine may take to start
    // the listing's thread, and the share would be taken for unreachable.
    rb::Clock::setSpeed(1);
    const fs::path real = appDir / "real-volumes";
    fs::create_directories(real);
    const fs::path link = appDir / "linked";
    fs::create_symlink(real, link);
    rb::SetSetting("volumes_folder", link.string());
    // A mount command that records its mount point as the kernel does.
    const fs::path script = appDir / "kernel-mount.sh";
    write(script, "#!/bin/sh\nmkdir -p \"$3\"\necho \"40 22 0:50 / $(realpath \"$3\") rw,nosuid - cifs $2 rw\" >> '" +
                      mountInfo().string() + "'\necho run >> '" + (appDir / "mount-runs.txt").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    rb::SetSetting("share_mount_command", script.string() + " {ip} {share} {mountpoint}");

    EXPECT_EQ(rb::VolumesFolder(), real.string());
    const auto r = backup::MountDeviceShare(kIp, kMac, "NAS_Public");
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.reachable) << "the share was taken for unreachable";
    EXPECT_EQ(r.mountPoint, (real / kMac).string());
    // Mounted once; a second use finds it and mounts nothing more.
    EXPECT_TRUE(backup::MountDeviceShare(kIp, kMac, "NAS_Public").reachable);
    EXPECT_EQ(readFile(appDir / "mount-runs.txt"), "run\n");

    // The guard: both forms of a path on the mounted share may be written,
    // neither form of one on a share that is not mounted.
    EXPECT_TRUE(backup::DestinationOnMountedVolume((link / kMac / "sub").string()));
    EXPECT_TRUE(backup::DestinationOnMountedVolume((real / kMac / "sub").string()));
    EXPECT_FALSE(backup::DestinationOnMountedVolume((link / "02-00-00-0A-1B-2D" / "sub").string()));
    EXPECT_FALSE(backup::DestinationOnMountedVolume((real / "02-00-00-0A-1B-2D").string()));
    EXPECT_EQ(rb::RealVolumesPath((link / kMac).string()), (real / kMac).string());
    EXPECT_EQ(rb::RealVolumesPath(link.string() + "x/y"), link.string() + "x/y");
}

TEST(DeviceShare, AddressesAndMacsThatValidate) {
    for (const char* ip : {"10.0.0.2", "192.168.1.20", "0.0.0.0", "255.255.255.255"})
        EXPECT_TRUE(backup::ValidIPv4(ip)) << ip;
    for (const char* ip : {"", "10.0.0", "10.0.0.2.3", "10.0.0.256", "010.0.0.2", "10.0.0.2 ", "-1.0.0.2", "a.b.c.d",
                           "10..0.2", "10.0.0.2/24", "1234.0.0.2"})
        EXPECT_FALSE(backup::ValidIPv4(ip)) << ip;
    for (const char* mac : {"02-00-00-0A-1B-2C", "aa-bb-cc-dd-ee-ff"}) EXPECT_TRUE(backup::ValidMac(mac)) << mac;
    for (const char* mac : {"", "02-00-00-0A-1B", "02:00:00:0A:1B:2C", "02-00-00-0A-1B-2G", "02-00-00-0A-1B-2C-",
                            "../../../etc/x", "2-00-00-0A-1B-2C0"})
        EXPECT_FALSE(backup::ValidMac(mac)) << mac;
}

TEST_F(QuickTest, MountCommandIsBuiltPerElementFromTheSetting) {
    rb::SetSetting("volumes_folder", "/home/me/Volumes");
    rb::SetSetting("share_mount_command", "");
    auto argv = backup::MountCommand("192.168.1.20", "02-00-00-0A-1B-2C", "NAS_Public");
    ASSERT_TRUE(argv);
    EXPECT_EQ(*argv, (std::vector<std::string>{"rclone", "mount2", ":smb,host=192.168.1.20,user=guest:NAS_Public",
                                               "/home/me/Volumes/02-00-00-0A-1B-2C", "--devname",
                                               "//192.168.1.20/NAS_Public", "--vfs-cache-mode", "off", "--dir-cache-time",
                                               "1s", "--contimeout", "5s", "--daemon", "--daemon-wait", "10s"}));
    rb::SetSetting("share_mount_command", "mount.cifs {share} \"{mountpoint}\" -o guest,vers=3.0");
    argv = backup::MountCommand("10.0.0.2", "02-00-00-0A-1B-2C", "NAS_Public");
    ASSERT_TRUE(argv);
    EXPECT_EQ(*argv, (std::vector<std::string>{"mount.cifs", "//10.0.0.2/NAS_Public",
                                               "/home/me/Volumes/02-00-00-0A-1B-2C", "-o", "guest,vers=3.0"}));
    EXPECT_FALSE(backup::MountCommand("10.0.0.2 -o x", "02-00-00-0A-1B-2C", "NAS_Public"));
    EXPECT_FALSE(backup::MountCommand("10.0.0.2", "02-00-00-0A-1B-2C", "../x"));
}

// A password in the mount command's setting never reaches its arguments
// (every local user reads them in the process list): it is taken out and
// given in the command's environment, the rest of the command as written.
TEST(DeviceShare, PasswordsOfTheMountCommandGoToItsEnvironment) {
    using V = std::vector<std::string>;
    const struct {
        V argv;
        V kept;
        V env;
    } cases[] = {
        {{"rclone", "mount2", ":smb,host=10.0.0.2,user=me,pass=OBSCURED-x_1:NAS_Public", "/mp"},
         {"rclone", "mount2", ":smb,host=10.0.0.2,user=me:NAS_Public", "/mp"}, {"RCLONE_SMB_PASS=OBSCURED-x_1"}},
        {{"rclone", "mount2", ":smb,hide_special_share,pass=abc,host=h:NAS_Public/sub", "/mp"},
         {"rclone", "mount2", ":smb,hide_special_share,host=h:NAS_Public/sub", "/mp"}, {"RCLONE_SMB_PASS=abc"}},
        {{"rclone", "mount2", ":smb,pass=abc,host=h:NAS_Public/sub", "/mp"},
         {"rclone", "mount2", ":smb,host=h:NAS_Public/sub", "/mp"}, {"RCLONE_SMB_PASS=abc"}},
        {{"rclone", "mount2", ":smb,host=h,pass='a''b,c:d':NAS_Public", "/mp"},
         {"rclone", "mount2", ":smb,host=h:NAS_Public", "/mp"}, {"RCLONE_SMB_PASS=a'b,c:d"}},
        {{"rclone", "mount2", ":smb,host=h,pass=\"x\":S", "--smb-pass", "y"},
         {"rclone", "mount2", ":smb,host=h:S"}, {"RCLONE_SMB_PASS=x", "RCLONE_SMB_PASS=y"}},
        {{"/usr/bin/rclone", "mount2", ":smb,host=h:S", "--smb-pass=z"}, {"/usr/bin/rclone", "mount2", ":smb,host=h:S"},
         {"RCLONE_SMB_PASS=z"}},
        {{"mount.cifs", "//h/S", "/mp", "-o", "username=me,password=p,,q,vers=3.0"},
         {"mount.cifs", "//h/S", "/mp", "-o", "username=me,vers=3.0"}, {"PASSWD=p,q"}},
        {{"mount.cifs", "//h/S", "/mp", "-o", "pass=p"}, {"mount.cifs", "//h/S", "/mp"}, {"PASSWD=p"}},
        // No password: nothing taken, nothing given.
        {{"rclone", "mount2", ":smb,host=h,user=me:S", "/mp"}, {"rclone", "mount2", ":smb,host=h,user=me:S", "/mp"}, {}},
        {{"rclone", "mount2", "remote:S", "/mp", "--passive"}, {"rclone", "mount2", "remote:S", "/mp", "--passive"}, {}},
        {{"mount.cifs", "//h/S", "/mp", "-o", "guest"}, {"mount.cifs", "//h/S", "/mp", "-o", "guest"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[2]);
        V argv = c.argv;
        const V env = backup::TakeMountSecrets(argv);
        EXPECT_EQ(argv, c.kept);
        EXPECT_EQ(env, c.env);
    }
}

// The command the program runs gets the password of the setting in its
// environment and nothing of it in its arguments; the setting keeps it as
// the user wrote it.
TEST_F(QuickTest, TheMountCommandGetsThePasswordInItsEnvironmentOnly) {
    const fs::path script = appDir / "env-mount.sh";
    write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (appDir / "mount-args.txt").string() +
                      "'\nprintf '%s' \"$RCLONE_SMB_PASS\" > '" + (appDir / "mount-pass.txt").string() +
                      "'\necho \"40 22 0:50 / $3 rw,nosuid - fuse.rclone $2 rw\" >> '" + mountInfo().string() + "'\n");
    ::chmod(script.c_str(), 0755);
    const std::string setting =
        script.string() + " {ip} {share} {mountpoint} :smb,host={ip},user=me,pass=c2VjcmV0LW9ic2N1cmVk:NAS_Public";
    rb::SetSetting("share_mount_command", setting);
    EXPECT_TRUE(backup::MountDeviceShare("10.213.11.20", "02-00-00-0A-1B-2C", "NAS_Public").reachable);
    EXPECT_EQ(readFile(appDir / "mount-pass.txt"), "c2VjcmV0LW9ic2N1cmVk");
    const std::vector<std::string> args = mountArgs();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], ":smb,host=10.213.11.20,user=me:NAS_Public");
    EXPECT_EQ(rb::Setting("share_mount_command", ""), setting);
}

}  // namespace
}  // namespace quicktest
