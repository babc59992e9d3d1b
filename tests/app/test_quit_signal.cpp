// A signal to end the program (logout, shutdown, Ctrl-C, a closed terminal)
// ends it as EXIT does: the running copy unwinds and removes its temporary
// file, "App.close" is the last line of log.txt and the locks are free.
#include "backup/engine/file_copy.h"
#include "rbframework/mutex.h"
#include "rbframework/quitsignals.h"
#include "rbframework/thread.h"
#include "tests/app/shell_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using apptest::ShellTest;

namespace {

struct SignalCase {
    int sig;
    const char* name;
};

class QuitSignal : public ShellTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        rb::InstallQuitSignals();
    }
    void TearDown() override {
        rb::RemoveQuitSignals();
        ShellTest::TearDown();
    }
    std::vector<std::string> entries(const std::filesystem::path& dir) {
        std::vector<std::string> v;
        for (auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
        return v;
    }
};

} // namespace

TEST_P(QuitSignal, DuringALargeCopyLeavesNoTemporaryFileAndAppCloseLast) {
    REQUIRE_ISOLATION();
    startUp();
    ASSERT_FALSE(app->HasQuit());

    // A large source (sparse, so making it costs nothing) and an empty destination.
    const auto src = appDir / "big.bin";
    const auto dest = appDir / "dest";
    std::filesystem::create_directory(dest);
    {
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(8) << 30), 0);
        ::close(fd);
    }
    bool finished = false;
    rb::Thread copier;
    copier.RunHandler = [&] {
        rb::RunBlocking([&](const std::atomic<bool>& cancel) {
            backup::CopyFileReplacing(src.string(), dest.string(), "big.bin", cancel);
        });
        finished = true;
    };
    copier.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return !entries(dest).empty(); }, 5000)) << "the copy did not start";

    ASSERT_EQ(::kill(::getpid(), GetParam().sig), 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 5000));

    EXPECT_FALSE(finished);
    EXPECT_EQ(copier.State(), rb::Thread::NotRunning);
    EXPECT_TRUE(entries(dest).empty()) << entries(dest).front();
    EXPECT_TRUE(dialogs.shown().empty());  // no question asked
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
        << lines.back();
    EXPECT_TRUE(rb::Window::OpenWindows().empty());

    // The application object releases the locks.
    app.reset();
    rb::Mutex pellora("Pellora"), wizard("Malvor_Wizard");
    EXPECT_TRUE(pellora.TryEnter());
    EXPECT_TRUE(wizard.TryEnter());
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });
