/*
 * Prepares each quick backup test. A static object isolates the network before any test runs.
 * SetUp points the program at a test mount table through PELLORA_MOUNTINFO, installs a scripted
 * mount command, creates the task database and only then makes the app. The mount scripts append a
 * fuse.rclone line to that same table, so a share counts as mounted only once a script has run.
 * The database helpers share one lazily opened connection, which TearDown drops before the base
 * teardown.
 */
#include "tests/quick/quick_fixture.h"

#include "windows/quick/device_share.h"
#include "rbframework/controls.h"
#include "tests/support/netisolation.h"

#include <cstdlib>
#include <sys/stat.h>

namespace quicktest {

namespace {

rbtest::NetIsolation g_net;

// Built during static initialisation, so the isolation exists before main and every test.
struct Early {
    Early() { g_net = rbtest::isolateNetwork("pq0", "10.213.11.1/24"); }
} early;

}  // namespace

// Windows may open when this process isolated itself, or when PELLORA_NETNS_INNER marks a run
// already inside a namespace.
bool windowsAllowed() { return g_net.isolated || std::getenv("PELLORA_NETNS_INNER") != nullptr; }
std::string isolationProblem() { return g_net.problem; }

void QuickTest::SetUp() {
    rbtest::AppTest::SetUp();
    rb::Date::SetNowForTesting(std::nullopt);
    // Clocks run 20 times faster; NetQuick sets the speed back to 1.
    rb::Clock::setSpeed(20);

    rb::SetSetting("volumes_folder", volumes().string());
    fs::create_directories(volumes());
    // The table starts with only the root file system. addMount and the scripts append to it.
    write(mountInfo(), "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    setenv("PELLORA_MOUNTINFO", mountInfo().c_str(), 1);
    // The default command records its arguments and mounts nothing.
    fakeMountCommand(false);

    rb::REALSQLDatabase d;
    d.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
    ASSERT_TRUE(d.CreateDatabaseFile());
    ASSERT_TRUE(CreateTaskTables(d));
    // The file is closed before the app is made; db() later opens its own connection.
    d.Close();
    app = std::make_unique<App_QUORIN>();
}

void QuickTest::TearDown() {
    // CurrentWindow is cleared before closeAllWindows runs.
    if (app) app->CurrentWindow = nullptr;
    rbtest::closeAllWindows();
    db_.reset();
    unsetenv("PELLORA_MOUNTINFO");
    rb::Clock::setSpeed(1);
    rbtest::AppTest::TearDown();
    app.reset();
}

void QuickTest::addMount(const std::string& mountPoint, const std::string& source, const std::string& fsType) {
    std::ofstream(mountInfo(), std::ios::app) << "40 22 0:50 / " << mountPoint << " rw,nosuid - " << fsType << " "
                                             << source << " rw\n";
}

void QuickTest::fakeMountCommand(bool mounts) {
    const fs::path script = appDir / "fake-mount.sh";
    // Each argument goes on its own line in mount-args.txt, which mountArgs reads back. With {ip}
    // {share} {mountpoint} as the arguments, $2 is the share and $3 the mount point.
    std::string body = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (appDir / "mount-args.txt").string() + "'\n";
    if (mounts)
        body += "echo \"40 22 0:50 / $3 rw,nosuid - fuse.rclone $2 rw\" >> '" + mountInfo().string() + "'\n";
    write(script, body);
    ::chmod(script.c_str(), 0755);
    rb::SetSetting("share_mount_command", script.string() + " {ip} {share} {mountpoint}");
}

void QuickTest::slowMountCommand() {
    const fs::path script = appDir / "slow-mount.sh";
    // Every run appends to mount-runs.txt and sleeps 0.3 s before its mount line appears, so
    // overlapping mounts can be counted.
    write(script, "#!/bin/sh\necho run >> '" + (appDir / "mount-runs.txt").string() + "'\nsleep 0.3\n" +
                      "echo \"40 22 0:50 / $3 rw,nosuid - fuse.rclone $2 rw\" >> '" + mountInfo().string() + "'\n");
    ::chmod(script.c_str(), 0755);
    rb::SetSetting("share_mount_command", script.string() + " {ip} {share} {mountpoint}");
}

void QuickTest::heldMountCommand() {
    const fs::path script = appDir / "held-mount.sh";
    // The script writes its pid, then polls until mount-gate exists. heldMountStarted waits for
    // that pid file.
    write(script, "#!/bin/sh\necho run >> '" + (appDir / "mount-runs.txt").string() + "'\necho $$ > '" +
                      (appDir / "mount-pid.txt").string() + "'\nwhile [ ! -e '" + (appDir / "mount-gate").string() +
                      "' ]; do sleep 0.01; done\n" + "echo \"40 22 0:50 / $3 rw,nosuid - fuse.rclone $2 rw\" >> '" +
                      mountInfo().string() + "'\n");
    ::chmod(script.c_str(), 0755);
    rb::SetSetting("share_mount_command", script.string() + " {ip} {share} {mountpoint}");
}

bool QuickTest::heldMountStarted() {
    return rbtest::waitFor([this] { return !readFile(appDir / "mount-pid.txt").empty(); }, 20000);
}

void QuickTest::settleMount() {
    EXPECT_TRUE(rbtest::waitFor([] { return !backup::DeviceShareMountPending(); }, 20000));
}

std::vector<std::string> QuickTest::mountArgs() const {
    std::vector<std::string> v;
    std::ifstream in(appDir / "mount-args.txt");
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

rb::REALSQLDatabase& QuickTest::db() {
    if (!db_) {
        db_ = std::make_unique<rb::REALSQLDatabase>();
        db_->DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        // Connects on first use only; later calls reuse db_.
        EXPECT_TRUE(db_->Connect());
    }
    return *db_;
}

void QuickTest::exec(const std::string& sql, const rb::SqlParams& p) {
    db().SQLExecute(sql, p);
    // A failed ASSERT here ends only this helper, not the calling test.
    ASSERT_FALSE(db().Error()) << sql << ": " << db().ErrorMessage();
    db().Commit();
}

std::string QuickTest::scalar(const std::string& sql, const rb::SqlParams& p) {
    auto rs = db().SQLSelect(sql, p);
    if (!rs || rs->EOF()) return "<none>";
    return rs->IdxField(1).IsNull() ? "<null>" : rs->IdxField(1).StringValue();
}

std::vector<std::string> QuickTest::column(const std::string& sql, const rb::SqlParams& p) {
    std::vector<std::string> v;
    auto rs = db().SQLSelect(sql, p);
    for (; rs && !rs->EOF(); rs->MoveNext()) v.push_back(rs->IdxField(1).StringValue());
    return v;
}

void QuickTest::addTask(int t_id, const std::string& name, const std::string& src, const std::string& dst, bool qb) {
    exec("insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,incr,QB) "
         "values(?,?,?,?,'2020-01-01 00:00:00','2020-01-01 00:00:00','New','False',?)",
         {t_id, name, src, dst, qb});
}

fs::path QuickTest::dir(const std::string& name) {
    fs::path p = appDir / name;
    fs::create_directories(p);
    return p;
}

void QuickTest::write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // Parent folders are made first; an existing file is overwritten.
    std::ofstream(p, std::ios::binary) << content;
}

void QuickTest::addNas(const std::string& host, const std::string& ip, const std::string& mac, const std::string& model) {
    // As discovery adds a device: the destination list shows it.
    Device d;
    d.HostName = host;
    d.IP = ip;
    d.MAC = mac;
    d.ModelName = model;
    app->devices().Add(d);
}

win::QuickBackup& QuickTest::openQuickBackup() {
    win::QuickBackup& q = ::QuickBackup();
    q.Show();
    // The window is shown and the wizard marked open before its record loads and the app moves to
    // it.
    App().home().wizardOpen = true;
    win::QuickBackup::load_pop_record();
    app->go_to_window(&q);
    return q;
}

void QuickTest::waitQueueIdle() {
    win::main_backup& mb = ::main_backup();
    // Waits until the backup thread is no longer running.
    ASSERT_TRUE(rbtest::waitFor([&] { return mb.Exec_thread.State() == rb::Thread::NotRunning; }, 20000));
}

}  // namespace quicktest
