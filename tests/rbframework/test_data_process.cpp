// Commands and named locks: real child processes.
#include "rbframework/mutex.h"
#include "rbframework/shell.h"
#include "rbframework/thread.h"
#include "tests/support/harness.h"
#include <sys/stat.h>
#include <pwd.h>
#include <optional>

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
    // Long enough for a busy machine to start the shell and let it print.
    sh.TimeOut = 2000;
    auto t0 = std::chrono::steady_clock::now();
    // The background child keeps the output open: the time-out must not wait for it.
    sh.Execute("sh", {"-c", "echo started; sleep 120 & sleep 120"});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2000 - 5) << "not before the time-out";
    EXPECT_LT(ms, 60000) << "not when the command ends";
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
    EXPECT_TRUE(rbtest::waitFor([&] { return ticks > before; }));  // the other thread kept running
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


// The lock folder is the user's own, wherever it comes from.
class LockFolder : public rbtest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const char* v : {"PELLORA_LOCK_DIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
            const char* e = std::getenv(v);
            saved_.emplace_back(v, e ? std::optional<std::string>(e) : std::nullopt);
            unsetenv(v);
        }
        std::filesystem::create_directories(appDir / "home");
        setenv("HOME", (appDir / "home").c_str(), 1);
    }
    void TearDown() override {
        for (auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        AppTest::TearDown();
    }
    static unsigned modeOf(const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LockFolder, IsMadeInTheRuntimeFolderOrTheCacheFolderWithOwnerOnlyAccess) {
    struct Case {
        const char* name;
        bool runtime, cache;
        std::filesystem::path want;
    } cases[] = {
        {"runtime folder", true, false, appDir / "run" / "pellora"},
        {"runtime folder wins over the cache", true, true, appDir / "run" / "pellora"},
        {"XDG cache folder", false, true, appDir / "cache" / "pellora" / "locks"},
        {"home cache folder", false, false, appDir / "home" / ".cache" / "pellora" / "locks"},
    };
    for (const auto& c : cases) {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_CACHE_HOME");
        std::filesystem::create_directories(appDir / "run");
        if (c.runtime) setenv("XDG_RUNTIME_DIR", (appDir / "run").c_str(), 1);
        if (c.cache) setenv("XDG_CACHE_HOME", (appDir / "cache").c_str(), 1);
        EXPECT_EQ(rb::Mutex::lockFolder(), c.want.string()) << c.name;
        rb::Mutex m("Pellora");
        ASSERT_TRUE(m.TryEnter()) << c.name << ": " << m.LastError();
        EXPECT_EQ(modeOf(c.want), 0700u) << c.name;
        EXPECT_EQ(modeOf(c.want / "Pellora.lock"), 0600u) << c.name;
        rb::Mutex again("Pellora");
        EXPECT_FALSE(again.TryEnter()) << c.name;
        EXPECT_EQ(again.LastError(), "") << c.name;  // held, not broken
    }
    // The test's own folder still works.
    setenv("PELLORA_LOCK_DIR", (appDir / "locks").c_str(), 1);
    EXPECT_EQ(rb::Mutex::lockFolder(), (appDir / "locks").string());
    rb::Mutex t("Pellora");
    EXPECT_TRUE(t.TryEnter());
}

// After su the environment may still name the first user's folders: the
// program then neither plants a folder of its own there (which would lock
// that user out later) nor refuses to start, it takes a folder of its own.
TEST_F(LockFolder, RuntimeAndCacheFoldersOfAnotherUserAreNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const auto theirRun = appDir / "their-run", theirCache = appDir / "their-cache", theirHome = appDir / "their-home";
    for (const auto& d : {theirRun, theirCache, theirHome}) {
        std::filesystem::create_directory(d);
        ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
        ::chmod(d.c_str(), 0777);  // even where they let others write
    }
    setenv("XDG_RUNTIME_DIR", theirRun.c_str(), 1);
    setenv("XDG_CACHE_HOME", theirCache.c_str(), 1);
    const auto want = appDir / "home" / ".cache" / "pellora" / "locks";
    EXPECT_EQ(rb::Mutex::lockFolder(), want.string());
    rb::Mutex m("Pellora");
    ASSERT_TRUE(m.TryEnter()) << m.LastError();
    EXPECT_TRUE(std::filesystem::exists(want / "Pellora.lock"));
    EXPECT_TRUE(std::filesystem::is_empty(theirRun));
    EXPECT_TRUE(std::filesystem::is_empty(theirCache));

    // A HOME of theirs: the home folder of the user's own account.
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", theirHome.c_str(), 1);
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    EXPECT_EQ(rb::Mutex::lockFolder(), std::string(pw->pw_dir) + "/.cache/pellora/locks");
}

// A lock file that cannot be opened is not taken for another copy running.
TEST_F(LockFolder, ALockFileThatIsAFolderSaysSo) {
    setenv("XDG_RUNTIME_DIR", appDir.c_str(), 1);
    ASSERT_EQ(rb::Mutex::CheckLockFolder(), "");
    std::filesystem::create_directory(appDir / "pellora" / "Pellora.lock");
    rb::Mutex m("Pellora");
    EXPECT_FALSE(m.TryEnter());
    EXPECT_EQ(m.LastError(),
              "The lock file " + (appDir / "pellora" / "Pellora.lock").string() + " cannot be opened: Is a directory.");
}

TEST_F(LockFolder, AnotherUsersFolderALinkOrALinkedLockFileIsRefusedWithTheReason) {
    setenv("XDG_RUNTIME_DIR", appDir.c_str(), 1);
    const auto dir = appDir / "pellora";
    // Another user made the folder first.
    std::filesystem::create_directory(dir);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        rb::Mutex m("Pellora");
        EXPECT_FALSE(m.TryEnter());
        EXPECT_EQ(m.LastError(), "The lock folder " + dir.string() + " belongs to another user.");
        EXPECT_EQ(rb::Mutex::CheckLockFolder(), m.LastError());
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    std::filesystem::remove(dir);

    // A link to a folder somewhere else.
    std::filesystem::create_directory(appDir / "elsewhere");
    std::filesystem::create_directory_symlink(appDir / "elsewhere", dir);
    rb::Mutex viaLink("Pellora");
    EXPECT_FALSE(viaLink.TryEnter());
    EXPECT_EQ(viaLink.LastError(), "The lock folder " + dir.string() + " is a link or not a folder.");
    EXPECT_FALSE(std::filesystem::exists(appDir / "elsewhere" / "Pellora.lock"));
    std::filesystem::remove(dir);

    // Our own folder, open to others: closed to them.
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    EXPECT_EQ(rb::Mutex::CheckLockFolder(), "");
    EXPECT_EQ(modeOf(dir), 0700u);

    // A lock file that is a link is not followed.
    std::filesystem::create_symlink(appDir / "target", dir / "Pellora.lock");
    rb::Mutex linkedFile("Pellora");
    EXPECT_FALSE(linkedFile.TryEnter());
    EXPECT_EQ(linkedFile.LastError(), "The lock file " + (dir / "Pellora.lock").string() + " is a link.");
    EXPECT_FALSE(std::filesystem::exists(appDir / "target"));
}


} // namespace
