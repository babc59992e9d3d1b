// The FTP data connection: blocks, progress, the end of a file, a file that
// changes while it is sent; and real uploads to vsftpd.
#include "rbframework/clock.h"
#include "tests/support/harness.h"
#include "tests/transfer/ftp_test_util.h"
#include "tests/transfer/script_server.h"
#include "tests/transfer/vsftpd_server.h"
#include "transfer/ftpuploadsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using ftptest::Recorder;

namespace {

// Anonymous credentials, as the vsftpd tests need them.
class FtpData : public ftptest::TransferTest {
protected:
    void SetUp() override {
        ftptest::TransferTest::SetUp();
        client = std::make_unique<FTPUploadSocket>();
        rec = std::make_unique<Recorder>(*client);
        client->Address = "127.0.0.1";
        client->Username = "anonymous";
        client->Password = "anonymous";
        client->Directory = "/tmp";
        client->DataPort = freeTcpPort(true);
    }
    void TearDown() override {
        // Puts the clock back to real time after tests that speed it up.
        rb::Clock::setSpeed(1);
        rec.reset();
        client.reset();
        ftptest::TransferTest::TearDown();
    }
    // Clears the recorder first, so each upload's progress and errors stand alone.
    bool upload(int port, const std::vector<rb::FolderItemPtr>& files, int timeoutMs = 30000) {
        rec->clear();
        client->Port = port;
        client->Files = files;
        client->Start();
        const bool ended = rbtest::waitFor([&] { return rec->done > 0; }, timeoutMs);
        rbtest::pump(20);
        return ended;
    }
    std::unique_ptr<FTPUploadSocket> client;
    std::unique_ptr<Recorder> rec;
};

TEST_F(FtpData, ProgressByFileSize) {
    struct P {
        std::size_t size;
        std::vector<int> progress;
    };
    // One step per 65536-byte block, the sent share cut down to a whole percent: 150000 gives
    // 65536/150000 = 43, 131072/150000 = 87, then 100; 65537 gives 99, then 100; 0 and 65536 give
    // 100 alone.
    const std::vector<P> cases = {
        {0, {100}},
        {65536, {100}},
        {150000, {43, 87, 100}},
        {65537, {99, 100}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        // A new server per size, stopped when the iteration ends.
        ScriptServer server;
        server.start();
        // A fresh data port for each upload.
        client->DataPort = freeTcpPort(true);
        const auto f = ftptest::makeFile(appDir, "firmware_NAS", ftptest::randomBytes(tc.size, 3));
        ASSERT_TRUE(upload(server.port(), {f}));
        EXPECT_TRUE(rec->errors.empty()) << (rec->errors.empty() ? "" : rec->errors[0]);
        EXPECT_EQ(rec->progress, tc.progress);
        ASSERT_EQ(server.files().size(), 1u);
        EXPECT_EQ(server.files()[0].second.size(), tc.size);
        EXPECT_TRUE(server.files()[0].second == ftptest::slurp(appDir / "firmware_NAS"));
    }
}

TEST_F(FtpData, ThirtyMegabytesProgressOnlyRisesAndEndsAt100) {
    ScriptServer server;
    server.start();
    const std::size_t size = 30000000;
    const auto f = ftptest::makeFile(appDir, "firmware_NAS", ftptest::randomBytes(size, 9));
    ASSERT_TRUE(upload(server.port(), {f}, 60000));
    EXPECT_TRUE(rec->errors.empty());
    // 30000000 / 65536 is 457.8, so there are 458 steps.
    ASSERT_EQ(rec->progress.size(), (size + 65535) / 65536);
    // Steps only rise or stay the same.
    EXPECT_TRUE(std::is_sorted(rec->progress.begin(), rec->progress.end()));
    EXPECT_GE(rec->progress.front(), 0);
    EXPECT_EQ(rec->progress.back(), 100);
    ASSERT_EQ(server.files().size(), 1u);
    EXPECT_TRUE(server.files()[0].second == ftptest::slurp(appDir / "firmware_NAS"));
}

TEST_F(FtpData, AFileThatGrowsWhileSentShowsTheMessageAndEndsByTheTimeOut) {
    // The time-out (50 program seconds) stays seconds of real time, so a
    // busy machine reaches the growth before it.
    rb::Clock::setSpeed(20);
    ScriptServer server;
    server.start();
    const auto f = ftptest::makeFile(appDir, "firmware_NAS", ftptest::randomBytes(150000, 4));
    bool grown = false;
    // Replaces the recorder's progress hook; at the first block it appends 100000 bytes to the
    // file on disk while it is being sent.
    client->Progress = [&](int) {
        if (grown) return;
        grown = true;
        std::ofstream(appDir / "firmware_NAS", std::ios::binary | std::ios::app) << std::string(100000, 'x');
    };
    ASSERT_TRUE(upload(server.port(), {f}));
    // The message appears, and the upload then ends only by the time-out.
    EXPECT_TRUE(dialogs.saw("error ?"));
    ASSERT_EQ(rec->errors.size(), 1u);
    EXPECT_EQ(rec->errors[0], "Connection Timeout");
}

// ---- vsftpd -------------------------------------------------------------------

class FtpVsftpd : public FtpData {
protected:
    void SetUp() override {
        // The base SetUp runs first, so the client and recorder exist; when vsftpd cannot run, the
        // test is skipped.
        FtpData::SetUp();
        const std::string why = VsftpdServer::unavailableReason();
        if (!why.empty()) GTEST_SKIP() << why;
        // Reports the server's own error if it fails to start.
        ASSERT_TRUE(server.start()) << server.error();
    }
    void TearDown() override {
        server.stop();
        FtpData::TearDown();
    }
    VsftpdServer server;
};

TEST_F(FtpVsftpd, TheTwoImagesArriveWholeUnderTheirStoredNames) {
    const auto agent = ftptest::makeFile(appDir, "udpr_flash", ftptest::randomBytes(1000000, 11));
    // Stored as "firmware"; 3000001 bytes ends partway into a block.
    const auto fw = ftptest::makeFile(appDir, "firmware_NAS-4200", ftptest::randomBytes(3000001, 12));
    ASSERT_TRUE(upload(server.port(), {agent, fw}));
    EXPECT_TRUE(rec->errors.empty()) << (rec->errors.empty() ? "" : rec->errors[0]);
    EXPECT_TRUE(client->Succeeded());
    EXPECT_TRUE(ftptest::slurp(server.uploadDir() + "/udpr") == ftptest::slurp(appDir / "udpr_flash"));
    EXPECT_TRUE(ftptest::slurp(server.uploadDir() + "/firmware") == ftptest::slurp(appDir / "firmware_NAS-4200"));
}

TEST_F(FtpVsftpd, SizesFromEmptyToThirtyMegabytesArriveByteForByte) {
    // Empty, exactly one block, part of a third block, and many blocks.
    for (std::size_t size : {std::size_t(0), std::size_t(65536), std::size_t(150000), std::size_t(30000000)}) {
        SCOPED_TRACE(size);
        client->DataPort = freeTcpPort(true);
        // The size itself is the seed, so each upload's content differs.
        const auto f = ftptest::makeFile(appDir, "firmware_X", ftptest::randomBytes(size, static_cast<unsigned>(size)));
        ASSERT_TRUE(upload(server.port(), {f}, 60000));
        EXPECT_TRUE(rec->errors.empty()) << (rec->errors.empty() ? "" : rec->errors[0]);
        // Every size is stored under the same name, so the file holds the latest upload.
        const std::string got = ftptest::slurp(server.uploadDir() + "/firmware");
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == ftptest::slurp(appDir / "firmware_X"));
        ASSERT_FALSE(rec->progress.empty());
        EXPECT_EQ(rec->progress.back(), 100);
    }
}

TEST_F(FtpVsftpd, ARefusedLoginEndsInTheServersReply) {
    client->Username = client->Password = "vym";  // vsftpd here takes anonymous sessions only
    const auto f = ftptest::makeFile(appDir, "firmware_X", "data");
    ASSERT_TRUE(upload(server.port(), {f}));
    ASSERT_EQ(rec->errors.size(), 1u);
    // The error holds vsftpd's own refusal text.
    EXPECT_EQ(rec->errors[0], "Error: 530 This FTP server is anonymous only.\r");
    // Nothing is stored after a refused login.
    EXPECT_FALSE(std::filesystem::exists(server.uploadDir() + "/firmware"));
}

TEST_F(FtpVsftpd, AFolderItemMakesAFolderAndTheUploadEndsAfterQuit) {
    std::filesystem::create_directories(appDir / "images");
    // A folder item alone: the upload must still end, after QUIT.
    ASSERT_TRUE(upload(server.port(), {std::make_shared<rb::FolderItem>(appDir / "images")}));
    EXPECT_TRUE(rec->errors.empty()) << (rec->errors.empty() ? "" : rec->errors[0]);
    EXPECT_TRUE(std::filesystem::is_directory(server.uploadDir() + "/images"));
    const auto st = rec->statuses();
    // The saved message is raised even with no file sent.
    EXPECT_NE(std::find(st.begin(), st.end(), "The file has been saved."), st.end());
}

} // namespace

// The scripted server itself: a PORT line that names no address of this
// machine is answered at once with 425, with no connection tried and no wait.
TEST(ScriptServerTest, AWrongPortLineFailsAtOnce) {
    ScriptServer server;
    // No pause between chunks, so any delay measured comes from the data connection.
    server.chunkDelayMs = 0;
    const int port = server.start();
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* line : {"USER a\r\n", "PASS b\r\n", "PORT 192,0,2,1,4,1\r\n", "STOR f.bin\r\n"})
        ASSERT_GT(::send(s, line, std::strlen(line), MSG_NOSIGNAL), 0);
    std::string got;
    char buf[512];
    timeval tv {30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads until 425 is seen, or the socket closes or times out.
    while (got.find("425") == std::string::npos) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    // 425 must begin a line that follows the earlier replies.
    EXPECT_NE(got.find("\r\n425 "), std::string::npos) << got;
    // Not after the ten seconds that a loopback data connection may take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    server.stop();
    const auto events = server.events();
    // The server notes the address and port it did not try, as an "X:" event.
    EXPECT_NE(std::find(events.begin(), events.end(), "X:no data connection to 192.0.2.1:1025"), events.end());
}
