// A language file that is not a regular file of a sane size (a FIFO, a
// device, a huge file) is not read: start-up goes on with the built-in
// English texts and says why in log.txt.
#include "tests/home/home_fixture.h"

#include "engine/language.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hometest {
namespace {

enum class Kind { Fifo, DevZero, HugeLine, ProcLink };

struct GuardCase {
    Kind kind;
    const char* name;
    const char* why;  // in the log line
};

class LanguageGuard : public HomeTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(LanguageGuard, StartUpUsesTheBuiltInTextsAndLogsWhy) {
    makeDatabase(0);
    fs::create_directories(appDir / "language");
    const fs::path en = appDir / "language" / "en.txt";
    switch (GetParam().kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(en.c_str(), 0644), 0); break;
    case Kind::DevZero: fs::create_symlink("/dev/zero", en); break;
    // A regular file of size 0 that never ends: read without a bound, it
    // kept the start-up busy for good and took more than a gigabyte.
    case Kind::ProcLink: fs::create_symlink("/proc/self/pagemap", en); break;
    case Kind::HugeLine: {
        // 100 MB without a line break (sparse: no disk space used).
        const int fd = ::open(en.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 100'000'000), 0);
        ::close(fd);
        break;
    }
    }
    // A reader that waits on the FIFO would wait for ever: a writer end
    // opened after a while lets it go, so the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread unblock;
    if (GetParam().kind == Kind::Fifo) {
        unblock = std::thread([&] {
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            while (!done) {
                const int fd = ::open(en.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    win::Wizard& w = Wizard();
    done = true;
    if (unblock.joinable()) unblock.join();

    EXPECT_EQ(App().tasks().Language().file, nullptr);
    EXPECT_EQ(w.ComboBox1.ListIndex(), 0);
    EXPECT_TRUE(dialogs.shown().empty()) << dialogs.messages().front();
    // The task window's texts are the built-in ones.
    EXPECT_EQ(Log_Module::read_count({}, App().tasks().Language()), "Total 0.00 Bytes transfered, 0 files success, 0 files failed, 0 files skipped");
    const std::string log = readFile(appDir / "log.txt");
    EXPECT_NE(log.find("language file " + en.string() + " not used (" + GetParam().why), std::string::npos) << log;
    EXPECT_NE(log.find("the built-in English texts are used"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Files, LanguageGuard,
                         ::testing::Values(GuardCase{Kind::Fifo, "Fifo", "it is a named pipe"},
                                           GuardCase{Kind::DevZero, "DevZero", "it is a device"},
                                           GuardCase{Kind::HugeLine, "HugeLine", "it is larger than 1048576 bytes"},
                                           GuardCase{Kind::ProcLink, "ProcLink", "a line is longer than 16384 bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that turns into a FIFO after it was chosen is still never waited
// on: every reader opens it without blocking and takes the built-in texts.
TEST_F(HomeTest, AFileReplacedByAFifoAfterTheChoiceIsNotWaitedOn) {
    makeDatabase(0);
    withLanguageFiles(true, false);
    Wizard();
    ASSERT_NE(App().tasks().Language().file, nullptr);
    const fs::path en = appDir / "language" / "en.txt";
    fs::remove(en);
    ASSERT_EQ(::mkfifo(en.c_str(), 0644), 0);
    EXPECT_EQ(backup::OpenLanguageFile(App().tasks().Language().file), nullptr);
    const backup::LanguageChoice lang = App().tasks().Language();
    EXPECT_FALSE(backup::ReadLanguageSection(lang, "10"));
    EXPECT_FALSE(backup::ReadUncountedSection(lang, 11, 1));
    EXPECT_FALSE(backup::ReadCountedSection(lang, 7, 16, 14, ""));
    EXPECT_EQ(Log_Module::read_count({}, lang), "Total 0.00 Bytes transfered, 0 files success, 0 files failed, 0 files skipped");
}

// Up to 1 MiB with lines of up to 16 KiB is read; one byte more of either
// and the whole file is refused, also where the excess lies after the
// section that is read.
TEST(LanguageFileSize, UpToOneMebibyteAndLinesOfSixteenKibibytesAreRead) {
    const auto size = static_cast<std::size_t>(backup::kMaxLanguageFileBytes);
    const auto width = static_cast<std::size_t>(backup::kMaxLanguageLineBytes);
    // The section, then short lines up to `bytes` in all.
    auto ofSize = [](std::size_t bytes) {
        std::string s = "10\nphrase\n" + std::string(bytes - 10, 'x');
        for (std::size_t i = 10 + 63; i < s.size(); i += 64) s[i] = '\n';
        return s;
    };
    // The section, then one line of `w` bytes.
    auto withLine = [](std::size_t w) { return "10\nphrase\n11\n" + std::string(w, 'x') + "\r\n"; };
    struct Case {
        const char* what;
        std::string content;
        bool read;
    };
    const Case cases[] = {
        {"1 MiB", ofSize(size), true},
        {"1 MiB and a byte", ofSize(size + 1), false},
        {"a line of 16 KiB", withLine(width), true},
        {"a line of 16 KiB and a byte", withLine(width + 1), false},
    };
    const fs::path dir = fs::temp_directory_path() / ("pellora-lang-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path f = dir / "en.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(f, std::ios::binary | std::ios::trunc) << c.content;
        auto item = rb::GetFolderItem(f.string());
        EXPECT_EQ(backup::UsableLanguageFile(item), c.read);
        EXPECT_EQ(backup::ReadLanguageSection(item, 0, "10"), c.read ? std::optional<std::string>("phrase") : std::nullopt);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace hometest
