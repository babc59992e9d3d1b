#pragma once
// Shared fixture of the quick backup tests: an application folder with a
// task database, a volumes folder of its own, a mount table fixture, a mount
// command that the test writes, and the application object the windows
// navigate through.
#include "app/app_quorin.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "windows/home/wizard.h"
#include "windows/quick/ql.h"
#include "windows/quick/quickbackup.h"
#include "windows/quick/quickbackup2.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/settings.h"
#include "rbframework/thread.h"
#include "tests/support/harness.h"
#include "tests/support/textfit.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quicktest {

namespace fs = std::filesystem;

// True when the test program may open the program's windows (its own
// network namespace, or inside a namespace script).
bool windowsAllowed();
std::string isolationProblem();

#define REQUIRE_WINDOWS()                                                                           \
    do {                                                                                            \
        if (!quicktest::windowsAllowed())                                                           \
            GTEST_SKIP() << "needs its own network namespace: " << quicktest::isolationProblem(); \
    } while (0)


class QuickTest : public rbtest::AppTest {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path volumes() const { return appDir / "Volumes"; }
    fs::path mountInfo() const { return appDir / "mountinfo"; }
    // A mount table line for a share mounted at a mount point.
    void addMount(const std::string& mountPoint, const std::string& source, const std::string& fsType = "fuse.rclone");
    // Installs a mount command: a script that records its arguments in
    // mount-args.txt and, when `mounts`, adds {share} at {mountpoint} to the
    // mount table fixture.
    void fakeMountCommand(bool mounts);
    // A mount command that takes a moment (the window keeps turning), counts
    // its runs in mount-runs.txt and then mounts.
    void slowMountCommand();
    // A mount command held until the test lets it go: it writes "run" to
    // mount-runs.txt, then its process id to mount-pid.txt, waits for the
    // file mount-gate, then mounts. heldMountStarted() waits for its id.
    void heldMountCommand();
    bool heldMountStarted();
    void releaseMount() { write(appDir / "mount-gate", ""); }
    // Turns the event loop until no mount of the program is under way (the
    // one the quick backup window starts as it opens).
    void settleMount();
    std::vector<std::string> mountArgs() const;
    bool mountRan() const { return fs::exists(appDir / "mount-args.txt"); }

    // A connection of the test's own.
    rb::REALSQLDatabase& db();
    void exec(const std::string& sql, const rb::SqlParams& p = {});
    std::string scalar(const std::string& sql, const rb::SqlParams& p = {});
    std::vector<std::string> column(const std::string& sql, const rb::SqlParams& p = {});
    void addTask(int t_id, const std::string& name, const std::string& src, const std::string& dst,
                 bool qb = false);

    fs::path dir(const std::string& name);
    static void write(const fs::path& p, const std::string& content);

    // A device row in the destination window's list, as the discovery adds it.
    void addNas(const std::string& host, const std::string& ip, const std::string& mac,
                const std::string& model = "R7315");
    // The home window's quick backup button, as far as this window needs it.
    win::QuickBackup& openQuickBackup();
    // Runs the queue thread until it stops.
    void waitQueueIdle();

    std::unique_ptr<App_QUORIN> app;

private:
    std::unique_ptr<rb::REALSQLDatabase> db_;
};

}  // namespace quicktest
