// Quick backups into a real share whose server the script interrupts in the
// middle of a run: run by tests/net/test_quick_backup.sh in the computer
// namespace, with Samba's smbd serving NAS_Public in a device namespace.
#include "tests/quick/net_quick_fixture.h"

#include "windows/devices/browse_window.h"
#include "windows/tray/tray.h"
#include "windows/quick/device_share.h"
#include "windows/setup/main_setup.h"

#include "engine/file_copy.h"
#include "engine/share_route.h"
#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "rbframework/clock.h"
#include "tests/engine/syscall_seam.h"
#include "rbframework/quitsignals.h"
#include "rbframework/timer.h"
#include "rbframework/worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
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

// A run into the share that the script interrupts: when the test asks
// ($PELLORA_NET_FAULT_REQUEST appears) the script stops (SIGSTOP) or kills
// smbd and says so ($PELLORA_NET_FAULT_DONE); once the test is over
// ($PELLORA_NET_FAULT_END, written however it ends) it lets the hung call go
// (the program cannot end while a thread waits on the mount).
class NetQuickFault : public NetQuick {
protected:
    void SetUp() override {
        NetQuick::SetUp();
        if (IsSkipped()) return;
        fault = env("PELLORA_NET_FAULT");
        if (fault.empty()) GTEST_SKIP() << "runs when the script stops or kills the server";
        request = env("PELLORA_NET_FAULT_REQUEST");
        done = env("PELLORA_NET_FAULT_DONE");
        end = env("PELLORA_NET_FAULT_END");
        ASSERT_FALSE(request.empty() || done.empty() || end.empty());
    }
    void TearDown() override {
        if (!end.empty()) write(end, "end");
        NetQuick::TearDown();
    }

    // Starts a quick backup of one flat folder of many files, so that every
    // failure is one file's; returns once 25 files are copied, with the run's
    // thread held, so that the run is still copying when the server goes
    // however fast the files went until then (signalServer lets it go on).
    enum class Tree { Flat, Folders, OneFileFolders };
    void startRun(Tree tree = Tree::Flat) {
        discoverAndChoose(true);
        src = tree == Tree::Flat ? manyFiles(content) : foldersOfFiles(content, tree == Tree::Folders ? 12 : 150,
                                                                       tree == Tree::Folders ? 20 : 1);
        win::QuickBackup& q = openQuickBackup();
        q.Edit_Src.Text(src.string());
        q.But_Run.Push();
        for (const std::string& m : dialogs.messages()) ADD_FAILURE() << "shown: " << m;
        ASSERT_TRUE(rbtest::waitFor([&] { return App().backup_engine().counts().file_count >= 25 || !running(); }, 60000));
        ::main_backup().Exec_thread.Suspend();
        ASSERT_TRUE(running()) << "the run ended before the server could be stopped";
        ASSERT_LT(App().backup_engine().counts().file_count, content.size() - 16) << "too few files left for the server to stop under";
    }
    bool running() { return ::main_backup().Exec_thread.State() != rb::Thread::NotRunning; }

    // The run waits on the server once it copies nothing more for a second.
    void waitUntilTheRunStands() {
        uint64_t seen = App().backup_engine().counts().file_count;
        auto still = std::chrono::steady_clock::now();
        ASSERT_TRUE(rbtest::waitFor(
            [&] {
                if (App().backup_engine().counts().file_count != seen) {
                    seen = App().backup_engine().counts().file_count;
                    still = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - still > std::chrono::seconds(1);
            },
            30000));
    }
    // Has the script signal the server, then lets the held run go on.
    void signalServer() {
        write(request, fault);
        ASSERT_TRUE(rbtest::waitFor([&] { return fs::exists(done); }, 30000)) << "the script did not signal the server";
        ::main_backup().Exec_thread.Resume();
    }

    // The server's folder against the counters: `whole` files are whole there
    // under their own names, every other file is absent or whole (a rename
    // that the server finished late), never partial, and nothing else but
    // the engine's temporary files is there.
    void expectOnlyWholeFiles(const std::set<std::string>& notCounted) {
        const fs::path there = shareDir / src.filename();
        std::size_t whole = 0;
        for (const auto& [name, data] : content) {
            const fs::path p = there / name;
            if (!notCounted.count(name)) {
                EXPECT_EQ(readFile(p), data) << name << " is counted as copied but is not whole on the server";
                ++whole;
            } else if (fs::exists(p)) {
                EXPECT_EQ(readFile(p), data) << name << " was not copied but a partial file carries its name";
            }
        }
        EXPECT_EQ(whole, App().backup_engine().counts().file_count);
        for (const auto& e : fs::directory_iterator(there)) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(content.count(n) || backup::IsTemporaryName(n)) << "unexpected file on the server: " << n;
        }
    }

    std::string fault;
    fs::path request, done, end, src;
    std::map<std::string, std::string> content;
};

// The server stops answering, or dies, in the middle of the run: the windows
// stay live while a call hangs, the file it hung on fails with the
// write-error line, the run ends, and every file the run counts as copied is
// whole on the server under its own name.
TEST_F(NetQuickFault, ShareThatStopsAnsweringMidRun) {
    if (fault == "term" || fault == "restart") GTEST_SKIP() << "the signal and restart cases";
    ASSERT_NO_FATAL_FAILURE(startRun());

    // From here the stall limit passes quickly: a minute is 3 s.
    rb::Clock::setSpeed(20);
    using Steady = std::chrono::steady_clock;
    std::vector<Steady::time_point> ticks;
    rb::Timer tick;
    tick.Period(2000);  // 100 ms real
    tick.Mode(rb::Timer::ModeMultiple);
    tick.Action = [&] { ticks.push_back(Steady::now()); };
    tick.Enabled(true);

    // Timed from the request: a loop that blocks in a call on the server
    // blocks before the script's answer is seen.
    const auto faulted = Steady::now();
    ASSERT_NO_FATAL_FAILURE(signalServer());
    const uint64_t copiedAtFault = App().backup_engine().counts().file_count;
    ASSERT_TRUE(rbtest::waitFor([&] { return App().backup_engine().counts().failed_count > 0 || !running(); }, 60000));
    const auto firstFailure = Steady::now();
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 60000)) << "the run did not end";
    tick.Enabled(false);

    // While the first call on the dead share was outstanding the event loop
    // turned: the timer kept firing (a loop blocked in the call fires a
    // timer once when it comes back, and the script frees a blocked call
    // after a minute and a half).
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(firstFailure - faulted).count();
    std::size_t during = 0;
    for (const auto& t : ticks) during += t >= faulted && t <= firstFailure;
    std::fprintf(stderr,
                 "%s: %llu copied before the fault, first failure after %lld ms, %zu ticks meanwhile; "
                 "at the end %llu copied, %llu failed\n",
                 fault.c_str(), static_cast<unsigned long long>(copiedAtFault), static_cast<long long>(waited), during,
                 static_cast<unsigned long long>(App().backup_engine().counts().file_count),
                 static_cast<unsigned long long>(App().backup_engine().counts().failed_count));
    if (waited >= 1500) {
        EXPECT_GE(during, static_cast<std::size_t>(waited / 100 / 4));
    }
    if (fault == "stop") {
        EXPECT_GE(waited, 1500) << "a call on a stopped server cannot end before the stall limit";
    }

    // The failures, by name, from the run log; every one is a file's write
    // error, and a stopped server's first one is the stall (ETIMEDOUT).
    std::set<std::string> failed;
    const std::string head = "Output file[", tail = "] write error, error code=";
    std::vector<std::string> codes;
    for (const std::string& m : column("select mesg from t_log where err_code=-1 order by rowid")) {
        const auto a = m.find(head), b = m.rfind(tail);
        ASSERT_TRUE(a == 0 && b != std::string::npos) << m;
        failed.insert(fs::path(m.substr(head.size(), b - head.size())).filename().string());
        codes.push_back(m.substr(b + tail.size()));
    }
    std::fprintf(stderr, "%s: %zu failed, first code %s\n", fault.c_str(), failed.size(),
                 codes.empty() ? "-" : codes.front().c_str());
    ASSERT_FALSE(failed.empty()) << "no file failed after the server " << (fault == "stop" ? "stopped" : "died");
    if (fault == "stop") {
        EXPECT_EQ(codes.front(), "110, no answer in time");
        EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%write error, error code=110, no answer in time'"),
                  std::to_string(failed.size()))
            << "after the stall the other files fail at once";
    }
    EXPECT_EQ(App().backup_engine().counts().failed_count, failed.size());
    EXPECT_EQ(App().backup_engine().counts().skipped_count, 0u);
    EXPECT_EQ(App().backup_engine().counts().file_count + App().backup_engine().counts().failed_count, content.size());
    EXPECT_GE(App().backup_engine().counts().file_count, copiedAtFault);
    // The run ended as runs end, with its summary.
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like 'Total %'"), "1");
    EXPECT_NE(scalar("select last_state from task where t_id=1"), "Running");
    expectOnlyWholeFiles(failed);
}

// The server stops answering, or dies, while folders of the run are still
// to come: every file of the run is counted, as copied or failed with the
// true cause (the stall's 110, or the error of the connection, never a
// permission error), a folder not entered counts the files of its tree, and
// a stopped server ends the run within one stall bound and 15 s, not one
// bound a folder or a call.
TEST_F(NetQuickFault, ShareLostBeforeTheLastFoldersCountsEveryFile) {
    if (fault == "term" || fault == "restart") GTEST_SKIP() << "the signal and restart cases";
    ASSERT_NO_FATAL_FAILURE(startRun(Tree::Folders));
    constexpr int64_t kStallMs = 60000, kStepMs = 5000;
    int64_t waited = 0;  // stall time that passed before the run ended
    if (fault == "stop") {
        // The stall clock moves only as this test moves it, a step at a
        // time, and only once the run waits on nothing but an answer of the
        // share writer and its pools went round since (so the work it waits
        // on has its helper and its clock): however busy the machine, the
        // stall time passes exactly while the share writer waits on the
        // stopped server.
        rb::HoldStallClock();
        struct Release {
            ~Release() { rb::ReleaseStallClock(); }
        } release;
        ASSERT_NO_FATAL_FAILURE(signalServer());
        ASSERT_NO_FATAL_FAILURE(waitUntilTheRunStands());
        ASSERT_TRUE(running());
        EXPECT_EQ(App().backup_engine().counts().failed_count, 0u) << "a file failed before the stall bound passed";
        uint64_t from = 0;  // the pools' round when the run was seen waiting on them
        auto waitsOnThePool = [&from] {
            if (rb::UnansweredWaits() == 0) {
                from = 0;
                return false;
            }
            if (from == 0) from = backup::ShareWriterPool::Rounds();
            return backup::ShareWriterPool::Rounds() >= from + 2;
        };
        while (waited < 4 * kStallMs) {
            from = 0;
            ASSERT_TRUE(rbtest::waitFor([&] { return !running() || waitsOnThePool(); }, 60000))
                << "the run waits on something other than the share writer";
            if (!running()) break;
            if (waited < kStallMs)
                EXPECT_EQ(App().backup_engine().counts().failed_count, 0u)
                    << "a file failed " << waited << " ms after the server stopped, before the stall bound";
            rb::AdvanceStallClock(kStepMs);
            waited += kStepMs;
            // Each step is looked at by the pools before the next.
            const uint64_t round = backup::ShareWriterPool::Rounds();
            ASSERT_TRUE(rbtest::waitFor([&] { return !running() || backup::ShareWriterPool::Rounds() >= round + 2; },
                                        60000));
        }
    } else {
        rb::Clock::setSpeed(20);  // the connection's errors end it; a minute is 3 s all the same
        ASSERT_NO_FATAL_FAILURE(signalServer());
        ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 120000)) << "the run did not end";
        rb::Clock::setSpeed(1);
    }

    const std::string fileHead = "Output file[", fileTail = "] write error, error code=";
    const std::string folderHead = "Output folder[", notCopied = " files not copied";
    std::set<std::string> failedFiles, failedFolders;
    uint64_t counted = 0;
    std::set<int> codes;
    for (const std::string& m : column("select mesg from t_log where err_code=-1 order by rowid")) {
        SCOPED_TRACE(m);
        if (m.rfind(fileHead, 0) == 0) {
            const auto b = m.rfind(fileTail);
            ASSERT_NE(b, std::string::npos);
            const fs::path target = m.substr(fileHead.size(), b - fileHead.size());
            failedFiles.insert(target.parent_path().filename().string() + "/" + target.filename().string());
            codes.insert(std::atoi(m.c_str() + b + fileTail.size()));
            ++counted;
            continue;
        }
        ASSERT_EQ(m.rfind(folderHead, 0), 0u);
        ASSERT_TRUE(m.size() > notCopied.size() && m.substr(m.size() - notCopied.size()) == notCopied);
        const auto close = m.find(']');
        failedFolders.insert(fs::path(m.substr(folderHead.size(), close - folderHead.size())).filename().string());
        const auto code = m.find("error code=");
        ASSERT_NE(code, std::string::npos);
        codes.insert(std::atoi(m.c_str() + code + 11));
        counted += std::strtoull(m.c_str() + m.rfind(", ") + 2, nullptr, 10);
    }
    std::string seenCodes;
    for (int code : codes) seenCodes += " " + std::to_string(code);
    std::fprintf(stderr,
                 "%s: %llu copied, %zu files and %zu folders failed (codes%s), after %lld ms of stall time\n",
                 fault.c_str(), static_cast<unsigned long long>(App().backup_engine().counts().file_count), failedFiles.size(),
                 failedFolders.size(), seenCodes.c_str(), static_cast<long long>(waited));
    ASSERT_FALSE(codes.empty()) << "nothing failed after the server " << (fault == "stop" ? "stopped" : "died");
    for (int code : codes) {
        if (fault == "stop")
            EXPECT_EQ(code, ETIMEDOUT);
        else
            EXPECT_TRUE(backup::ShareConnectionError(code)) << "code " << code;
    }
    EXPECT_EQ(App().backup_engine().counts().failed_count, counted);
    EXPECT_EQ(App().backup_engine().counts().skipped_count, 0u);
    EXPECT_EQ(App().backup_engine().counts().file_count + App().backup_engine().counts().failed_count, content.size());
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like 'Total %'"), "1");
    if (fault == "stop") {
        // One bound for the copies that stalled, and the new connection that
        // tries the share once (10 s) before the rest fails at once.
        EXPECT_GE(waited, kStallMs) << "the run ended before a stall bound passed";
        EXPECT_LE(waited, kStallMs + 15000) << "the run waited on the stopped share for more than a stall bound and 15 s";
    }
    // What is counted as copied is whole on the server; nothing failed is
    // partial under its name.
    std::size_t whole = 0;
    for (const auto& [name, data] : content) {
        const fs::path p = shareDir / src.filename() / name;
        const bool failed = failedFiles.count(name) || failedFolders.count(fs::path(name).parent_path().string());
        if (!failed) {
            EXPECT_EQ(readFile(p), data) << name << " is counted as copied but is not whole on the server";
            ++whole;
        } else if (fs::exists(p)) {
            EXPECT_EQ(readFile(p), data) << name << " was not copied but a partial file carries its name";
        }
    }
    EXPECT_EQ(whole, App().backup_engine().counts().file_count);
}

// The server is killed in the middle of the run and started again 5 s
// later, well within the stall bound: the connections it broke are made
// anew, the files that were in flight are copied again whole, and the run
// ends with every file copied (before, the rest failed at once with the
// connection's bare code).
TEST_F(NetQuickFault, ServerKilledAndStartedAgainLetsTheRunGoOn) {
    if (fault != "restart") GTEST_SKIP() << "the restart case";
    ASSERT_NO_FATAL_FAILURE(startRun());
    rb::Clock::setSpeed(1);  // the stall bound is a real minute: the server is back long before
    const uint64_t copiedAtFault = App().backup_engine().counts().file_count;
    ASSERT_NO_FATAL_FAILURE(signalServer());
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 180000)) << "the run did not end";
    const auto failures = column("select mesg from t_log where err_code=-1 order by rowid");
    std::fprintf(stderr, "restart: %llu copied before the kill, %llu at the end, %zu failed\n",
                 static_cast<unsigned long long>(copiedAtFault),
                 static_cast<unsigned long long>(App().backup_engine().counts().file_count), failures.size());
    for (const std::string& m : failures) ADD_FAILURE() << "failed although the server came back: " << m;
    EXPECT_EQ(App().backup_engine().counts().failed_count, 0u);
    EXPECT_EQ(App().backup_engine().counts().file_count, content.size());
    EXPECT_EQ(scalar("select last_state from task where t_id=1"), "Success");
    expectOnlyWholeFiles({});
}

// A signal to end the program while a call on a stopped server hangs ends it
// at once and in order (not after the stall limit, which stays a real
// minute here), with nothing counted that is not whole on the server.
TEST_F(NetQuickFault, SigtermWhileTheShareHangsEndsTheProgramInOrder) {
    if (fault != "term") GTEST_SKIP() << "the stop and kill cases";
    rb::InstallQuitSignals();
    struct Remove {
        ~Remove() { rb::RemoveQuitSignals(); }
    } remove;
    ASSERT_NO_FATAL_FAILURE(startRun());
    rb::Clock::setSpeed(1);
    ASSERT_NO_FATAL_FAILURE(signalServer());
    ASSERT_NO_FATAL_FAILURE(waitUntilTheRunStands());
    ASSERT_TRUE(running());
    EXPECT_EQ(App().backup_engine().counts().failed_count, 0u);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Well below the stall limit of a minute that it tells apart.
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 20000)) << "the signal waited for the share";
    std::fprintf(stderr, "term: %llu copied, quit %lld ms after the signal\n",
                 static_cast<unsigned long long>(App().backup_engine().counts().file_count),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - signalled)
                                            .count()));
    EXPECT_FALSE(running());
    // The share writer's helpers ended with the run, at once.
    for (pid_t pid : helperPids()) ADD_FAILURE() << "helper " << pid << " outlived the quit";
    ASSERT_NO_FATAL_FAILURE(expectLogEndsWithClose());
    std::set<std::string> notCounted;
    for (const auto& kv : content) notCounted.insert(kv.first);
    std::size_t counted = 0;
    for (const auto& kv : content) {
        if (counted == App().backup_engine().counts().file_count) break;
        notCounted.erase(kv.first);  // the run copies in name order
        ++counted;
    }
    expectOnlyWholeFiles(notCounted);
}

// A signal to end the program while the walk makes a folder through the
// mount of a stopped server (a call that hangs in the kernel): the program
// ends at once and in order; that it also ends as a process while the
// server stays stopped, the script checks.
TEST_F(NetQuickFault, SigtermWhileAFolderIsMadeOnTheHungShareEndsTheProgram) {
    if (fault != "term") GTEST_SKIP() << "the stop and kill cases";
    rb::InstallQuitSignals();
    struct Remove {
        ~Remove() { rb::RemoveQuitSignals(); }
    } remove;
    ASSERT_NO_FATAL_FAILURE(startRun(Tree::OneFileFolders));
    rb::Clock::setSpeed(1);
    ASSERT_NO_FATAL_FAILURE(signalServer());
    ASSERT_NO_FATAL_FAILURE(waitUntilTheRunStands());
    ASSERT_TRUE(running());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 20000)) << "the signal waited for the share";
    EXPECT_FALSE(running());
    for (pid_t pid : helperPids()) ADD_FAILURE() << "helper " << pid << " outlived the quit";
    ASSERT_NO_FATAL_FAILURE(expectLogEndsWithClose());
}

// Threads of this process, and its children, in state D (a call waiting in
// the kernel that not even SIGKILL ends): their ids.
std::vector<std::string> inStateD() {
    std::vector<std::string> found;
    auto stateOf = [](const std::string& statPath) {
        std::ifstream in(statPath);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    for (const auto& e : fs::directory_iterator("/proc/self/task"))
        if (stateOf(e.path().string() + "/stat") == 'D') found.push_back("thread " + e.path().filename().string());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == ::getpid() && state == 'D') found.push_back("child " + std::to_string(pid));
    }
    return found;
}

// The server stopped, and a task queued into a folder of the share that
// the mount never listed: the queue's look at it is the share's (through a
// helper), never the mount's, so the windows keep answering while it waits
// (a timer keeps firing), SIGTERM ends the
// program at once and in order, and nothing of ours is left waiting in the
// kernel; that it also ends as a process, the script checks.
TEST_F(NetQuickFault, SigtermWhileATaskIntoAnUnlistedFolderWaitsOnTheStoppedShare) {
    if (fault != "term") GTEST_SKIP() << "the stop and kill cases";
    rb::InstallQuitSignals();
    struct Remove {
        ~Remove() { rb::RemoveQuitSignals(); }
    } remove;
    discoverAndChoose(true);
    const fs::path src = sourceTree();
    runQuickBackup(src);  // the share mounted, task 1 run
    // Made on the server's side: the mount has never listed it.
    fs::create_directories(shareDir / "Never" / "Listed");
    const std::string dst = (volumes() / deviceMac / "Never" / "Listed").string();
    rb::Clock::setSpeed(1);
    write(request, fault);
    ASSERT_TRUE(rbtest::waitFor([&] { return fs::exists(done); }, 30000)) << "the script did not signal the server";
    addTask(5, "into the stopped share", src.string(), dst);
    exec("insert into task_queue(t_id,queue_time,mode) values(5,'2026-01-01 10:00:00','RUN')");
    int ticks = 0;
    rb::Timer tick;
    tick.Period(50);
    tick.Mode(rb::Timer::ModeMultiple);
    tick.Action = [&] { ++ticks; };
    tick.Enabled(true);
    ASSERT_TRUE(::main_backup().start_queue_thread(false));
    // The queue waits on the share meanwhile (its stall bound is a real
    // minute here).
    rbtest::pump(3000);
    EXPECT_TRUE(running()) << "the task ended while the share was stopped";
    EXPECT_GT(ticks, 20) << "the timers stood still while the queue looked at the destination";
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%destination folder%not found%'"), "0");
    for (const auto& d : inStateD()) ADD_FAILURE() << d << " waits in the kernel before the quit";

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 20000)) << "the signal waited for the share";
    std::fprintf(stderr, "term: quit %lld ms after the signal, %d ticks while the queue waited\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - signalled)
                                            .count()),
                 ticks);
    tick.Enabled(false);
    EXPECT_FALSE(running());
    for (pid_t pid : helperPids()) ADD_FAILURE() << "helper " << pid << " outlived the quit";
    rbtest::pump(200);
    for (const auto& d : inStateD()) ADD_FAILURE() << d << " waits in the kernel after the quit";
    EXPECT_EQ(scalar("select count(*) from t_log where mesg like '%destination folder%not found%'"), "0");
}

}  // namespace
}  // namespace quicktest
