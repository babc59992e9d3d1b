// Outside text files read within limits: what the file reports about its
// size is not trusted, what is read is counted.
#include "rbframework/boundedtext.h"
#include "rbframework/mounttable.h"
#include "rbframework/settings.h"
#include "tests/support/harness.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using BoundedText = rbtest::AppTest;

void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Lines of `width` bytes, LF-ended, `total` bytes in all.
std::string lines(std::size_t total, std::size_t width) {
    std::string s(total, 'x');
    for (std::size_t i = width; i < s.size(); i += width + 1) s[i] = '\n';
    return s;
}

TEST_F(BoundedText, LimitsHoldToTheByte) {
    struct Case {
        const char* what;
        std::string content;
        const char* refusal;  // "" when read
    };
    const rb::TextLimits limits{1000, 20};
    const std::vector<Case> cases = {
        {"at the size limit", lines(1000, 20), ""},
        {"one byte over the size limit", lines(1001, 20), "it is larger than 1000 bytes"},
        {"a line at the line limit, unended", std::string(20, 'y'), ""},
        {"a line one byte over the line limit", std::string(21, 'y'), "a line is longer than 20 bytes"},
        {"CR ends a line", std::string(20, 'y') + "\r" + std::string(20, 'y'), ""},
        {"CR LF ends a line", std::string(20, 'y') + "\r\n" + std::string(20, 'y'), ""},
        {"a long line after short ones", "a\nb\n" + std::string(21, 'y') + "\n", "a line is longer than 20 bytes"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(appDir / "f.txt", c.content);
        const rb::BoundedText r = rb::ReadBoundedText(appFile("f.txt"), limits);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.bytes, r.ok() ? c.content : std::string());
    }
}

TEST_F(BoundedText, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(appFile("fifo").c_str(), 0644), 0);  // no writer: an open that waited would hang
    fs::create_directory(appDir / "folder");
    writeFile(appDir / "real.txt", "text\n");
    fs::create_symlink(appDir / "real.txt", appDir / "link.txt");
    const rb::TextLimits limits{1 << 20, 1 << 10};

    EXPECT_EQ(rb::ReadBoundedText(appFile("fifo"), limits).refusal, "it is a named pipe");
    EXPECT_EQ(rb::ReadBoundedText("/dev/zero", limits).refusal, "it is a device");
    EXPECT_EQ(rb::ReadBoundedText(appFile("folder"), limits).refusal, "it is a folder");
    const rb::BoundedText missing = rb::ReadBoundedText(appFile("missing"), limits);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(rb::ReadBoundedText(appFile("link.txt"), limits).bytes, "text\n");
    EXPECT_EQ(rb::ReadBoundedText(appFile("link.txt"), limits, false).refusal, "it is a link");
}

// A /proc file is a regular file of size 0 whatever it holds. The page map
// never ends in practice (8 bytes for every page of the address space,
// zeros for the unmapped ones: one endless line); the memory map is short
// and is read whole although its size says 0.
TEST_F(BoundedText, AProcFileBehindALinkIsReadByWhatItHolds) {
    fs::create_symlink("/proc/self/pagemap", appDir / "pagemap.txt");
    fs::create_symlink("/proc/self/maps", appDir / "maps.txt");
    const rb::TextLimits limits{1 << 20, 16 << 10};

    const rb::BoundedText endless = rb::ReadBoundedText(appFile("pagemap.txt"), limits);
    EXPECT_EQ(endless.refusal, "a line is longer than 16384 bytes");
    EXPECT_TRUE(endless.bytes.empty());

    const rb::BoundedText maps = rb::ReadBoundedText(appFile("maps.txt"), limits);
    ASSERT_TRUE(maps.ok()) << maps.refusal;
    EXPECT_NE(maps.bytes.find("[stack]"), std::string::npos);
}

// Short lines without end: the reading stops one byte past the size limit,
// however fast the other side writes. The writer gives up after sixteen
// times the limit, so a reader without a bound fails here instead of
// running out of memory.
TEST_F(BoundedText, AnEndlessStreamOfShortLinesStopsPastTheSizeLimit) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::size_t limit = 256 << 10;
    std::atomic<std::size_t> sent{0};
    std::thread writer([&] {
        const std::string chunk = lines(4096, 40);
        while (sent < 16 * limit) {
            const ssize_t n = ::send(sv[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;  // the reader is gone
            sent += static_cast<std::size_t>(n);
        }
        ::close(sv[1]);
    });
    const rb::BoundedText r = rb::ReadBoundedText(sv[0], {limit, 100});
    ::close(sv[0]);
    writer.join();
    EXPECT_EQ(r.refusal, "it is larger than 262144 bytes");
    EXPECT_TRUE(r.bytes.empty());
}

// The readers built on it.
TEST_F(BoundedText, ASettingsFileLargerThanASettingsFileIsNotReadAtAll) {
    std::vector<std::string> reports;
    rb::SetSettingsReportHandler([&](const std::string& l) { reports.push_back(l); });
    rb::SetSetting("share_mount_command", "mine");
    {
        std::ofstream out(appFile("settings.ini"), std::ios::binary | std::ios::app);
        out << lines(1 << 20, 60);
    }
    // Cut at the limit, the file would still give its first lines.
    EXPECT_EQ(rb::Setting("share_mount_command", "default"), "default");
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "settings.ini not read (it is larger than 1048576 bytes), the default settings are used"}));
    rb::SetSettingsReportHandler({});
}

TEST_F(BoundedText, AMountTableThatNeverEndsCountsAsNoTable) {
    fs::create_symlink("/proc/self/pagemap", appDir / "mountinfo");
    ::setenv("PELLORA_MOUNTINFO", appFile("mountinfo").c_str(), 1);
    EXPECT_TRUE(rb::ReadMountTable().empty());
    ::setenv("PELLORA_MOUNTINFO", "/proc/self/mountinfo", 1);
    EXPECT_FALSE(rb::ReadMountTable().empty());
    ::unsetenv("PELLORA_MOUNTINFO");
}

}  // namespace
