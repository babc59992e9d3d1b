// Commands and named locks: real child processes.
#include "rbframework/mutex.h"
#include "rbframework/shell.h"
#include "rbframework/thread.h"
#include "tests/support/harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Shell, ArgumentsPassUnchanged) {
    const std::vector<std::string> args = {"it's", "\"quoted\"", "$(touch /tmp/pellora-shell-injected)",
                                           "a; touch /tmp/pellora-shell-injected", "`id`", "two  blanks",
                                           "*", "$HOME", "x > y | z"};
    rb::Shell sh;
    sh.Execute("/bin/echo", args);
    std::string expected;
    for (const auto& a : args) expected += (expected.empty() ? "" : " ") + a;
    EXPECT_EQ(sh.ErrorCode(), 0);
    EXPECT_EQ(sh.Result(), expected + "\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/pellora-shell-injected"));
}

TEST(Shell, ExitStatusOutputAndFailureToStart) {
    rb::Shell sh;
    sh.Execute("sh", {"-c", "echo out; echo err >&2; exit 3"});  // found on PATH
    EXPECT_EQ(sh.ErrorCode(), 3);
    EXPECT_NE(sh.Result().find("out\n"), std::string::npos);
    EXPECT_NE(sh.Result().find("err\n"), std::string::npos);

    sh.Execute("/nonexistent/program", {"x"});
    EXPECT_EQ(sh.ErrorCode(), -1);
    EXPECT_NE(sh.Result().find("/nonexistent/program"), std::string::npos);

    sh.Execute("true");
    EXPECT_EQ(sh.ErrorCode(), 0);
    EXPECT_EQ(sh.Result(), "");
}

TEST(Shell, TimeOutKillsTheCommand) {
    rb::Shell sh;
    sh.TimeOut = 200;
    auto t0 = std::chrono::steady_clock::now();
    // The background child keeps the output open: the time-out must not wait for it.
    sh.Execute("sh", {"-c", "echo started; sleep 30 & sleep 30"});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 5000);
    EXPECT_NE(sh.ErrorCode(), 0);
    EXPECT_TRUE(sh.TimedOut());
    EXPECT_EQ(sh.Result(), "started\n");
}

TEST(Shell, ThreadYieldsWhileTheCommandRunsAndKillEndsIt) {
    auto pidFile = std::filesystem::temp_directory_path() / ("pellora-shell-pid-" + std::to_string(getpid()));
    std::filesystem::remove(pidFile);
    int ticks = 0;
    bool finished = false;
    rb::Thread ticker, runner;
    ticker.RunHandler = [&] {
        for (;;) {
            ++ticks;
            rb::SleepCurrent(10);
        }
    };
    runner.RunHandler = [&] {
        rb::Shell sh;
        sh.Execute("sh", {"-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"});
        finished = true;
    };
    ticker.Run();
    runner.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; }));
    int before = ticks;
    rbtest::pump(100);
    EXPECT_GT(ticks, before);  // the other thread kept running
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);

    runner.Kill();
    EXPECT_EQ(runner.State(), 4);
    EXPECT_FALSE(finished);
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);  // gone, and reaped
    EXPECT_EQ(errno, ESRCH);
    ticker.Kill();
    std::filesystem::remove(pidFile);
}

class NamedMutex : public rbtest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        lockDir = appDir / "locks";
        setenv("PELLORA_LOCK_DIR", lockDir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PELLORA_LOCK_DIR");
        AppTest::TearDown();
    }

    // A child process that holds (or tries) the lock on path with plain
    // system calls, tells the result on one pipe and waits on another.
    struct Child {
        pid_t pid = -1;
        int toParent = -1, toChild = -1;
        char result = 0;
    };
    static Child startChild(const std::string& path) {
        int up[2], down[2];
        EXPECT_EQ(pipe(up), 0);
        EXPECT_EQ(pipe(down), 0);
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            close(up[0]);
            close(down[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            char r = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'Y' : 'N';
            (void)!write(up[1], &r, 1);
            char x;
            (void)!read(down[0], &x, 1);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        c.toParent = up[0];
        c.toChild = down[1];
        EXPECT_EQ(read(c.toParent, &c.result, 1), 1);
        return c;
    }
    static void endChild(Child& c, bool crash) {
        if (crash) kill(c.pid, SIGKILL);
        else (void)!write(c.toChild, "x", 1);
        int st = 0;
        waitpid(c.pid, &st, 0);
        close(c.toParent);
        close(c.toChild);
    }
    std::filesystem::path lockDir;
};

TEST_F(NamedMutex, AnotherProcessHoldingTheLockKeepsUsOut) {
    rb::Mutex probe("Pellora");
    ASSERT_TRUE(probe.TryEnter());  // makes the folder and the file
    probe.Leave();
    const std::string path = (lockDir / "Pellora.lock").string();
    ASSERT_TRUE(std::filesystem::exists(path));

    for (bool crash : {false, true}) {
        Child c = startChild(path);
        ASSERT_EQ(c.result, 'Y');
        rb::Mutex m("Pellora");
        EXPECT_FALSE(m.TryEnter());
        endChild(c, crash);  // however the holder ends, the lock is free
        EXPECT_TRUE(m.TryEnter());
        m.Leave();
    }

    // And the other way round: while we hold it, another process cannot take it.
    rb::Mutex m("Pellora");
    ASSERT_TRUE(m.TryEnter());
    Child c = startChild(path);
    EXPECT_EQ(c.result, 'N');
    endChild(c, false);
    m.Leave();
    c = startChild(path);
    EXPECT_EQ(c.result, 'Y');
    endChild(c, false);
}

TEST_F(NamedMutex, NamesAreSeparateAndStayInTheLockFolder) {
    rb::Mutex a("Malvor_Wizard"), b("Pellora"), again("Malvor_Wizard"), odd("../escape/x");
    EXPECT_TRUE(a.TryEnter());
    EXPECT_TRUE(b.TryEnter());
    EXPECT_FALSE(again.TryEnter());  // a second holder, even in this process
    a.Leave();
    EXPECT_TRUE(again.TryEnter());
    EXPECT_TRUE(odd.TryEnter());
    EXPECT_FALSE(std::filesystem::exists(appDir / "escape"));
    EXPECT_TRUE(std::filesystem::exists(lockDir / ".._escape_x.lock"));
}

} // namespace
