// The FTP client's control connection against a scripted server on
// 127.0.0.1: the reply machine, its status texts, its log lines, its errors.
#include "rbframework/clock.h"
#include "tests/support/harness.h"
#include "tests/transfer/ftp_test_util.h"
#include "tests/transfer/script_server.h"
#include "tests/transfer/vsftpd_server.h"
#include "transfer/ftpuploadsocket.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>

using ftptest::Recorder;

namespace {

// Fixture for the control-connection tests: one client, a Recorder built over it that the tests
// read events, errors and progress from, and a scripted server that a test may replace to get a
// fresh session script.
class FtpClient : public ftptest::TransferTest {
protected:
    void SetUp() override {
        ftptest::TransferTest::SetUp();
        client = std::make_unique<FTPUploadSocket>();
        // The Recorder is built over the client, so it is made after the client here and reset
        // before it in TearDown.
        rec = std::make_unique<Recorder>(*client);
        client->Address = "127.0.0.1";
        client->Username = "tester";
        client->Password = "s3cret";
        client->Directory = "/tmp";
        // Each test gets its own data port; the ASSERT ends SetUp when no port was found, so no
        // test runs with port 0.
        client->DataPort = freeTcpPort(true);
        ASSERT_GT(client->DataPort, 0);
    }
    void TearDown() override {
        // Puts the clock back to real time, so a test that sped it up, and then failed, leaves no
        // fast clock behind for later tests.
        rb::Clock::setSpeed(1);
        rec.reset();
        client.reset();
        server.reset();
        ftptest::TransferTest::TearDown();
    }
    // Writes the file into appDir, so a test can later compare the server's copy with slurp(appDir
    // / name).
    rb::FolderItemPtr file(const std::string& name, std::size_t size, unsigned seed = 1) {
        return ftptest::makeFile(appDir, name, ftptest::randomBytes(size, seed));
    }
    // Runs one upload to the scripted server and waits for its end.
    bool run(int timeoutMs = 10000) {
        // A port of 0 means this server has not been started, so a test that called start() itself
        // keeps its server; a client Port of 0 likewise takes the server's port, while a port set
        // by the test (such as one nobody listens on) is kept.
        if (!server->port()) server->start();
        if (!client->Port) client->Port = server->port();
        client->Start();
        // False when the time-out passes with no Done; callers ASSERT on it.
        const bool ended = rbtest::waitFor([&] { return rec->done > 0; }, timeoutMs);
        // Events raised right after Done, such as Error, which follows it, reach the recorder in
        // these 30 ms before the test reads it.
        rbtest::pump(30);
        return ended;
    }

    // Made here but not started: tests script its members first, and run() or start() then starts
    // it.
    std::unique_ptr<ScriptServer> server = std::make_unique<ScriptServer>();
    std::unique_ptr<FTPUploadSocket> client;
    std::unique_ptr<Recorder> rec;
};

// ---- helpers of the reply machine -----------------------------------------

TEST(FtpHelpers, PortLineForAKnownAddressAndPort) {
    // 12345 = 48 * 256 + 57, so the high and low byte of the port are 48 and 57; 256 gives 1,0 and
    // 65535 gives 255,255.
    EXPECT_EQ(FTPPortLine("192.168.1.10", 12345), "192,168,1,10,48,57");
    EXPECT_EQ(FTPPortLine("127.0.0.1", 65535), "127,0,0,1,255,255");
    EXPECT_EQ(FTPPortLine("10.0.0.2", 256), "10,0,0,2,1,0");
}

TEST(FtpHelpers, ReplyCodeIsTheNumberAtTheStartOfTheFirstField) {
    // Only digits at the very start count, and parsing stops at the first non-digit ("12.7" gives
    // 12); a leading blank or sign gives 0; values above 999999999 are held at it, while leading
    // zeros do not push a small value there ("0000000000226" gives 226).
    const std::vector<std::pair<std::string, int>> cases = {
        {"220 Ready.", 220}, {"220-Welcome", 220}, {" 220 indented", 0}, {"Second line", 0},
        {"", 0},             {"12.7 x", 12},       {"-5 x", 0},          {"99999999999999999999 x", 999999999},
        {"0000000000226 Transfer complete.", 226}, {"1234567890 x", 999999999},
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(FTPReplyCode(line), code) << line;
}

TEST(FtpHelpers, StoredNameIsTheNameUpToTheFirstUnderscore) {
    // Only the part before the first underscore is kept, but an underscore at the very start
    // splits nothing, so "_lead" stays whole.
    EXPECT_EQ(FTPStoredName("udpr_flash"), "udpr");
    EXPECT_EQ(FTPStoredName("udpr_hdd"), "udpr");
    EXPECT_EQ(FTPStoredName("firmware_NAS-4200_x"), "firmware");
    EXPECT_EQ(FTPStoredName("plain"), "plain");
    EXPECT_EQ(FTPStoredName("_lead"), "_lead");
}

TEST(FtpHelpers, ConstructedIdleWithItsDefaults) {
    FTPUploadSocket c;
    EXPECT_EQ(c.DataPort, 12345);
    EXPECT_EQ(c.CRLF, "\r\n");
    EXPECT_EQ(c.gCurFile, 0);
    // The 50000 ms period is the 50-second time-out that the time-out tests measure; the timer is
    // off until an upload runs.
    EXPECT_EQ(c.timeoutTimer().Period(), 50000);
    EXPECT_EQ(c.timeoutTimer().Mode(), rb::Timer::ModeOff);
    // 65536 is the block size that the progress steps in the data tests follow.
    EXPECT_EQ(c.dataSocket().gBufferSize, 65536);
    // A period of 0 falls back to 10000 ms.
    FTPTimeoutTimer zero(&c, 0);
    EXPECT_EQ(zero.Period(), 10000);
    EXPECT_EQ(zero.Mode(), rb::Timer::ModeOff);
}

// ---- the transcript table ---------------------------------------------------

struct Case {
    const char* name;
    // Gets the server, the client and the file list, and may change any of them before the upload
    // starts.
    std::function<void(ScriptServer&, FTPUploadSocket&, std::vector<rb::FolderItemPtr>&)> setup;
    std::string error;                    // "" = success
    std::vector<std::string> commands;    // what the server receives, PORT arguments as "PORT *"
};

// The PORT argument holds the data port, which differs on each run, so it is replaced by "*";
// rfind at position 0 is a prefix test.
std::vector<std::string> normalise(std::vector<std::string> cmds) {
    for (auto& c : cmds)
        if (c.rfind("PORT ", 0) == 0) c = "PORT *";
    return cmds;
}

// The commands of a successful one-file upload; STOR names "firmware", the stored name of
// "firmware_NAS".
const std::vector<std::string> kFull = {"USER tester", "PASS s3cret", "CWD /tmp", "TYPE I", "PORT *", "STOR firmware",
                                        "QUIT"};

TEST_F(FtpClient, TranscriptTable) {
    // An expected error is the reply line with "Error: " in front, its \r kept and its \n dropped;
    // where more text came in the same read, that text follows it unchanged.
    const std::vector<Case> cases = {
        {"full upload", [](auto&, auto&, auto&) {}, "", kFull},
        {"no directory: no CWD", [](auto&, auto& c, auto&) { c.Directory = ""; }, "",
         {"USER tester", "PASS s3cret", "TYPE I", "PORT *", "STOR firmware", "QUIT"}},
        {"multi-line 220 in pieces",
         [](auto& s, auto&, auto&) {
             // Three reads, 40 ms apart; the middle line begins with blanks, so it is a
             // continuation of the multi-line reply, and USER must wait for "220 Ready.".
             s.greeting = {"220-Welcome to the\r\n220-device\r\n", "   indented line\r\n", "220 Ready.\r\n"};
         },
         "", kFull},
        {"replies split across reads",
         [](auto& s, auto&, auto&) {
             // The code itself is split ("33" then "1 ..."), and so is the line end, between \r
             // and \n, so the client must join reads before it can take either a code or a line.
             s.replies["USER"] = {"33", "1 Please spec", "ify the password.\r", "\n"};
             s.replies["PASS"] = {"230 Login", " successful.\r\n"};
         },
         "", kFull},
        {"two replies in one read",
         [](auto& s, auto&, auto&) {
             // TYPE's reply and PORT's reply arrive together after TYPE, and nothing is sent after
             // PORT, so the client must keep the second line and take it as the answer to PORT.
             s.replies["TYPE"] = {"200 Binary.\r\n200 PORT command successful.\r\n"};
             s.replies["PORT"] = {};
         },
         "", kFull},
        {"530 to PASS", [](auto& s, auto&, auto&) { s.replies["PASS"] = {"530 Login incorrect.\r\n"}; },
         "Error: 530 Login incorrect.\r", {"USER tester", "PASS s3cret"}},
        {"USER answered with 230: PASS is required",
         [](auto& s, auto&, auto&) { s.replies["USER"] = {"230 Already logged in.\r\n"}; },
         "Error: 230 Already logged in.\r", {"USER tester"}},
        {"CWD refused", [](auto& s, auto&, auto&) { s.replies["CWD"] = {"550 Failed to change directory.\r\n"}; },
         "Error: 550 Failed to change directory.\r", {"USER tester", "PASS s3cret", "CWD /tmp"}},
        {"STOR refused", [](auto& s, auto&, auto&) { s.replies["STOR"] = {"553 Could not create file.\r\n"}; },
         "Error: 553 Could not create file.\r", {"USER tester", "PASS s3cret", "CWD /tmp", "TYPE I", "PORT *",
                                                 "STOR firmware"}},
        {"a line in a multi-line reply that is a final reply, with the rest of the buffer",
         [](auto& s, auto&, auto&) { s.greeting = {"220-Hi\r\nSecond line\r\n220 Ready.\r\n"}; },
         "Error: Second line\r220 Ready.\r\n", {}},
        {"server closes the control connection",
         [](auto& s, auto&, auto&) {
             // No reply to USER, then the server closes; the client sees the closed connection,
             // which is reported as error 102.
             s.replies["USER"] = {};
             s.closeAfter = {"USER"};
         },
         "ControlSocket - Internal Error: 102", {"USER tester"}},
        {"connection refused",
         [](auto&, auto& c, auto&) { c.Port = freeTcpPort(); },
         "ControlSocket - Internal Error: 100", {}},
        {"no files", [](auto&, auto&, auto& files) { files.clear(); }, "Error: No files specified", {}},
        {"an entry that holds no item",
         [](auto&, auto&, auto& files) { files = {nullptr}; },
         "Can't find file: ", {"USER tester", "PASS s3cret", "CWD /tmp"}},
        {"a file that is gone by the time it is sent",
         [](auto&, auto&, auto& files) { files[0]->Delete(); },
         "Can't open file: firmware_NAS", {"USER tester", "PASS s3cret", "CWD /tmp", "TYPE I", "PORT *",
                                           "STOR firmware"}},
        {"the data connection closed early by the server",
         [this](auto& s, auto&, auto& files) {
             // The server reads 200000 bytes of the data connection and then closes it, with no
             // 226.
             s.data = ScriptServer::Data::CloseEarly;
             s.closeAfterBytes = 200000;
             // More than the two sockets' buffers can hold, so the client is
             // still sending when the server closes (a small file could be
             // handed to the kernel whole before then, and nothing would fail).
             files = {file("firmware_NAS", 40000000, 7)};
         },
         "Error while receiving the file: 102", {"USER tester", "PASS s3cret", "CWD /tmp", "TYPE I", "PORT *",
                                                  "STOR firmware"}},
    };

    // Each case gets a fresh server, a cleared recorder, Port 0 so that run() starts the new
    // server and connects to it, a fresh data port, and the directory back, since one case clears
    // it.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        server = std::make_unique<ScriptServer>();
        rec->clear();
        client->Port = 0;
        client->DataPort = freeTcpPort(true);
        client->Directory = "/tmp";
        // One 3 MB file by default; setup may replace the list, clear it or delete the file.
        std::vector<rb::FolderItemPtr> files = {file("firmware_NAS", 3000000, 7)};
        tc.setup(*server, *client, files);
        // The list is copied as it stands, so a null entry reaches the client as it is.
        client->ClearFiles();
        for (auto& f : files) client->Files.push_back(f);

        // Error cases must end within the time limit too: an end that never comes fails here.
        ASSERT_TRUE(run());
        EXPECT_EQ(rec->done, 1);
        if (tc.error.empty()) {
            EXPECT_TRUE(rec->errors.empty()) << (rec->errors.empty() ? "" : rec->errors[0]);
            EXPECT_TRUE(client->Succeeded());
            ASSERT_EQ(server->files().size(), 1u);
            EXPECT_EQ(server->files()[0].first, "firmware");
            // The server's copy must match the file on disk byte for byte.
            EXPECT_TRUE(server->files()[0].second == ftptest::slurp(appDir / "firmware_NAS"));
        } else {
            // Exactly one error per failed upload, and no success.
            ASSERT_EQ(rec->errors.size(), 1u);
            EXPECT_EQ(rec->errors[0], tc.error);
            EXPECT_FALSE(client->Succeeded());
            // Done comes first, Error right after it.
            ASSERT_GE(rec->events.size(), 2u);
            EXPECT_EQ(rec->events[rec->events.size() - 2], "done");
        }
        // Waits 100 ms more, so that a late second Done would show in the check below and the
        // server has noted every command.
        rbtest::pump(100);
        EXPECT_EQ(normalise(server->commands()), tc.commands);
        EXPECT_EQ(rec->done, 1) << "a single end";
    }
}

TEST_F(FtpClient, AReplyThatNeverEndsItsLineEndsTheUploadAtOnce) {
    // 70000 bytes with no line end.
    server->greeting = {std::string(70000, 'x')};
    client->Files = {file("firmware_NAS", 100)};
    // A 30 s limit, so only an end that does not wait for the time-out passes.
    ASSERT_TRUE(run(30000));  // long before the 50-second time-out
    ASSERT_EQ(rec->errors.size(), 1u);
    // Only the first 256 characters of the unended line reach the error text.
    EXPECT_EQ(rec->errors[0], "Error: " + std::string(256, 'x'));
    EXPECT_TRUE(server->files().empty());
}

TEST_F(FtpClient, MultiLineGreetingGetsOneUserAfterItsLastLine) {
    // 150 ms between chunks puts each greeting line in a read of its own, so a USER sent too early
    // would be noted before the last line.
    server->chunkDelayMs = 150;
    server->greeting = {"220-Welcome\r\n", " a line that begins with a blank\r\n", "220 Ready.\r\n"};
    client->Files = {file("firmware_NAS", 1000)};
    ASSERT_TRUE(run());
    const auto ev = server->events();
    const auto user = std::find(ev.begin(), ev.end(), "C:USER tester");
    const auto last = std::find(ev.begin(), ev.end(), "S:220 Ready.\r\n");
    ASSERT_NE(user, ev.end());
    // Iterators into one vector: USER must come after the last greeting line was sent, and be sent
    // only once.
    EXPECT_GT(user, last);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "C:USER tester"), 1);
}

TEST_F(FtpClient, StatusTextsOfAFullUploadInOrder) {
    client->Files = {file("firmware_NAS", 1000)};
    ASSERT_TRUE(run());
    // The PORT status names the client's data port.
    const std::string port = std::to_string(client->DataPort);
    const std::vector<std::string> want = {
        "starting",
        "status:Connecting",
        "status:Connected",
        "status:Sending your name...",
        "status:Sending your password...",
        "status:Changing directory to /tmp",
        "status:Changing type to binary.",
        "status:Setting data port to " + port,
        "status:Sending file: firmware_NAS",
        "progress:100",
        "status:Quitting...",
        "status:Idle",
        "done",
    };
    EXPECT_EQ(rec->events, want);
    // Stage stays "QUIT" after a successful end.
    EXPECT_EQ(client->Stage, "QUIT");
}

TEST_F(FtpClient, PortLineAnnouncesTheLocalAddressAndDataPort) {
    client->DataPort = freeTcpPort();
    // The host is given as a name, yet the PORT line must carry the numeric local address
    // 127.0.0.1.
    client->Address = "localhost";
    client->Files = {file("firmware_NAS", 10)};
    ASSERT_TRUE(run());
    const int p = client->DataPort;
    const auto cmds = server->commands();
    // For example, port 40000 is 156 * 256 + 64, so the line ends in 156,64.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        "PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256)),
              cmds.end());
    EXPECT_EQ(server->dataPorts(), std::vector<int>{p});
}

TEST_F(FtpClient, TwoFilesAreStoredUnderOneNameThroughConsecutivePorts) {
    const int first = client->DataPort;
    // 70000 bytes is more than one 65536-byte block, so the first file takes two blocks.
    client->Files = {file("udpr_flash", 70000, 1), file("udpr_hdd", 5000, 2)};
    ASSERT_TRUE(run());
    EXPECT_TRUE(rec->errors.empty());
    // The second file uses the next data port, and the client keeps that incremented value
    // afterwards.
    EXPECT_EQ(server->dataPorts(), (std::vector<int>{first, first + 1}));
    EXPECT_EQ(client->DataPort, first + 1);
    const auto files = server->files();
    ASSERT_EQ(files.size(), 2u);
    // Both names lose their part from the underscore, so both are stored as "udpr"; the scripted
    // server keeps each one.
    EXPECT_EQ(files[0].first, "udpr");
    EXPECT_EQ(files[1].first, "udpr");
    EXPECT_TRUE(files[0].second == ftptest::slurp(appDir / "udpr_flash"));
    EXPECT_TRUE(files[1].second == ftptest::slurp(appDir / "udpr_hdd"));
    EXPECT_EQ(server->commands().back(), "QUIT");
}

TEST_F(FtpClient, FolderItemsOnlyCreateFolders) {
    const auto dir = appDir / "images";
    std::filesystem::create_directories(dir);
    // Whatever CWD answers, a folder leads to MKD; after the last one the
    // client waits for the reply to QUIT.
    server->replies["CWD"] = {"550 Failed to change directory.\r\n"};
    client->Files = {std::make_shared<rb::FolderItem>(dir), file("firmware_NAS", 100)};
    const int first = client->DataPort;
    ASSERT_TRUE(run());
    EXPECT_TRUE(rec->errors.empty());
    // A folder leads to MKD, and this run sends no TYPE I.
    EXPECT_EQ(normalise(server->commands()),
              (std::vector<std::string>{"USER tester", "PASS s3cret", "CWD /tmp", "MKD images", "PORT *",
                                        "STOR firmware", "QUIT"}));
    // The folder still uses up one data port number: only the next one is announced with PORT.
    EXPECT_EQ(server->dataPorts(), std::vector<int>{first + 1});

    // A folder as the last item: QUIT is answered before the end.
    rec->clear();
    // Fresh server and Port 0, so run() starts and connects to the new server.
    server = std::make_unique<ScriptServer>();
    client->Port = 0;
    client->Files = {std::make_shared<rb::FolderItem>(dir)};
    ASSERT_TRUE(run());
    EXPECT_TRUE(rec->errors.empty());
    EXPECT_TRUE(client->Succeeded());
    const auto st = rec->statuses();
    ASSERT_GE(st.size(), 3u);
    // The saved message comes between Quitting and Idle, after the reply to QUIT.
    EXPECT_EQ(st[st.size() - 3], "Quitting...");
    EXPECT_EQ(st[st.size() - 2], "The file has been saved.");
    EXPECT_EQ(st.back(), "Idle");
}

TEST_F(FtpClient, LogGetsEveryCommandButNoPassword) {
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    const auto lines = ftptest::logLines(appDir);
    const std::vector<std::string> want = {"USER tester", "PASS ****", "CWD /tmp", "TYPE I",
                                           "PORT " + FTPPortLine("127.0.0.1", client->DataPort), "STOR firmware",
                                           "QUIT"};
    EXPECT_EQ(lines, want);
    // The raw log must hold the password nowhere, not only on the PASS line.
    EXPECT_EQ(rbtest::AppTest::readFile(appDir / "log.txt").find("s3cret"), std::string::npos);
}

TEST_F(FtpClient, ACredentialUsedAsBothNameAndPasswordIsMaskedEverywhere) {
    // The setup wizard gives one word as user name and password.
    client->Username = client->Password = "vym";
    // The refusal repeats the shared word, so the error text must mask it too.
    server->replies["PASS"] = {"530 Login incorrect for vym.\r\n"};
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    EXPECT_EQ(ftptest::logLines(appDir), (std::vector<std::string>{"USER ****", "PASS ****"}));
    ASSERT_EQ(rec->errors.size(), 1u);
    EXPECT_EQ(rec->errors[0], "Error: 530 Login incorrect for ****.\r");
    // The text kept for LastErrorMessage is the masked one.
    EXPECT_EQ(client->LastErrorMessage(), rec->errors[0]);
}

TEST_F(FtpClient, OutcomeIsSettledBeforeDone) {
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    // Succeeded() is read inside Done, so the outcome must be set before Done is raised.
    EXPECT_EQ(rec->succeededAtDone, std::vector<bool>{true});

    rec->clear();
    // setReply, since this server is already running from the first upload.
    server->setReply("PASS", {"530 Login incorrect.\r\n"});
    ASSERT_TRUE(run());
    EXPECT_EQ(rec->succeededAtDone, std::vector<bool>{false});
    // A Stop after the end raises Done again but changes no outcome.
    client->Stop();
    EXPECT_EQ(rec->succeededAtDone, (std::vector<bool>{false, false}));
}

TEST_F(FtpClient, StopDuringAndAfterAnUpload) {
    // An empty list: the server stays silent after PASS, so the client waits in stage PASS.
    server->replies["PASS"] = {};  // the server never answers PASS
    client->Files = {file("firmware_NAS", 100)};
    server->start();
    client->Port = server->port();
    client->Start();
    // Only once PASS is sent is the recorder cleared, so just the events of Stop are left to
    // check.
    ASSERT_TRUE(rbtest::waitFor([&] { return client->Stage == "PASS"; }));
    rec->clear();
    client->Stop();
    // A cancel raises no error: only these three events.
    EXPECT_EQ(rec->events, (std::vector<std::string>{"status:User cancelled", "status:Idle", "done"}));
    EXPECT_FALSE(client->Succeeded()) << "a cancelled upload is no success";
    EXPECT_FALSE(client->Running());
    EXPECT_EQ(client->timeoutTimer().Mode(), rb::Timer::ModeOff);

    rec->clear();
    // A second Stop while idle raises the same three events again.
    client->Stop();
    EXPECT_EQ(rec->events, (std::vector<std::string>{"status:User cancelled", "status:Idle", "done"}));
    rbtest::pump(100);
    // Nothing ends later, from the closed connection or the timer, so done stays 1.
    EXPECT_EQ(rec->done, 1);
}

TEST_F(FtpClient, AfterAFailedLoginTheNextStartRunsAWholeUpload) {
    server->replies["PASS"] = {"530 Login incorrect.\r\n"};
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    ASSERT_EQ(rec->errors.size(), 1u);

    // eraseReply, since this server is still running.
    server->eraseReply("PASS");
    rec->clear();
    ASSERT_TRUE(run());
    EXPECT_TRUE(rec->errors.empty());
    ASSERT_GE(rec->events.size(), 2u);
    // The second run opens a new connection: its first status after "starting" is Connecting.
    EXPECT_EQ(rec->events[1], "status:Connecting");
    EXPECT_EQ(server->files().size(), 1u);
}

TEST_F(FtpClient, LinesLeftFromAnEndedUploadNeverEndTheNextOne) {
    // The refusal comes with a further line in the same read.
    server->replies["PASS"] = {"530 Login incorrect.\r\n220 leftover\r\n"};
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    ASSERT_EQ(rec->errors.size(), 1u);
    // The rest of the read follows the refused line in the error text.
    EXPECT_EQ(rec->errors[0], "Error: 530 Login incorrect.\r220 leftover\r\n");
    rbtest::pump(100);
    EXPECT_EQ(rec->done, 1) << "the leftover line ends nothing";

    server->eraseReply("PASS");
    rec->clear();
    ASSERT_TRUE(run());
    EXPECT_TRUE(rec->errors.empty());
    EXPECT_EQ(rec->done, 1);
    EXPECT_EQ(server->files().size(), 1u);
}

TEST_F(FtpClient, AStaleQuitStageDoesNotHideAFailedConnection) {
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    // A successful end leaves the stage at QUIT.
    ASSERT_EQ(client->Stage, "QUIT");

    rec->clear();
    // Called without an argument here, for a port nobody listens on.
    client->Port = freeTcpPort();  // nobody listens there
    client->Start();
    ASSERT_TRUE(rbtest::waitFor([&] { return rec->done > 0; })) << "reported at once, not after the time-out";
    ASSERT_EQ(rec->errors.size(), 1u);
    // The same error 100 as a refused connection, even though the stage still reads QUIT from the
    // last run.
    EXPECT_EQ(rec->errors[0], "ControlSocket - Internal Error: 100");
}

TEST_F(FtpClient, ControlEventsWhileIdleAreIgnored) {
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    rec->clear();
    // Calling the control events directly while idle must raise nothing.
    client->Event_Error();
    client->Event_Connected();
    EXPECT_TRUE(rec->events.empty());
}

TEST_F(FtpClient, ALineInNoKnownStageEndsTheUpload) {
    server->chunkDelayMs = 300;
    // The empty first chunk and the 300 ms pause hold back the 220 line until onStatus has set the
    // stage to "XYZ" at "Connected".
    server->greeting = {"", "220 Ready.\r\n"};
    rec->onStatus = [&](const std::string& s) {
        if (s == "Connected") client->Stage = "XYZ";
    };
    client->Files = {file("firmware_NAS", 100)};
    ASSERT_TRUE(run());
    ASSERT_EQ(rec->errors.size(), 1u);
    // The error text names the unknown stage.
    EXPECT_EQ(rec->errors[0], "I have no idea what happened (XYZ).");
}

TEST_F(FtpClient, TheDataPortTurnsAwayAStranger) {
    // Before the real data connection, the server connects from a second loopback address.
    server->strangerFrom = "127.0.0.2";
    client->Files = {file("firmware_NAS", 200000)};
    ASSERT_TRUE(run());
    EXPECT_TRUE(rec->errors.empty()) << (rec->errors.empty() ? "" : rec->errors[0]);
    EXPECT_TRUE(server->strangerTurnedAway());
    ASSERT_EQ(server->files().size(), 1u);
    EXPECT_TRUE(server->files()[0].second == ftptest::slurp(appDir / "firmware_NAS"));
    // The client logs the address it turned away.
    EXPECT_NE(rbtest::AppTest::readFile(appDir / "log.txt").find("FTP data connection refused from 127.0.0.2"),
              std::string::npos);
}

// ---- the time-out, with the clock sped up -----------------------------------

TEST_F(FtpClient, TimeOutTable) {
    struct T {
        const char* name;
        std::function<void(ScriptServer&)> setup;
        // Null where no status marks the start of the wait; the case then only checks the error.
        const char* lastStatusBeforeWait;  // the status raised right after the last reply line
    };
    const std::vector<T> cases = {
        {"no data connection and no reply after STOR", [](ScriptServer& s) { s.data = ScriptServer::Data::Silent; },
         "Sending file: firmware_NAS"},
        {"150 and then nothing", [](ScriptServer& s) { s.data = ScriptServer::Data::NoConnect; }, nullptr},
        {"a server that ends lines with LF alone is never answered",
         [](ScriptServer& s) { s.greeting = {"220 Ready.\n"}; }, "Connecting"},
    };
    // 50 program seconds are 2.5 real ones: a busy machine's late timer stays
    // far below the ceiling that a doubled wait would pass.
    rb::Clock::setSpeed(20);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        server = std::make_unique<ScriptServer>();
        tc.setup(*server);
        rec->clear();
        double markMs = 0;
        rec->onStatus = [&](const std::string& s) {
            // The time of the last status seen before the wait, in program time.
            if (tc.lastStatusBeforeWait && s == tc.lastStatusBeforeWait) markMs = rb::Clock::programMs();
        };
        client->Port = 0;
        client->DataPort = freeTcpPort(true);
        client->Files = {file("firmware_NAS", 100)};
        // 30 s of real time is far more than the 2.5 s that the time-out takes at speed 20.
        ASSERT_TRUE(run(30000));
        ASSERT_EQ(rec->errors.size(), 1u);
        EXPECT_EQ(rec->errors[0], "Connection Timeout");
        if (tc.lastStatusBeforeWait) {
            // 50 s of program time after the last sign of progress.
            // (the timer may fire up to 5% early, as coarse system timers do)
            EXPECT_GE(rec->doneAtMs - markMs, 45000);
            // Up to 90 program seconds, so a wait that started over would fail.
            EXPECT_LE(rec->doneAtMs - markMs, 90000);
        }
    }
}

} // namespace

TEST_F(FtpClient, PasswordIsMaskedInAnErrorTextOnlyWhereItStandsAsAWord) {
    struct Case {
        // The password set, the PASS reply sent, and the error text expected.
        const char* password;
        const char* reply;
        const char* shown;
    } cases[] = {
        // A short password inside the reply's words leaves the words alone.
        {"e", "550 file not found here", "Error: 550 file not found here\r"},
        {"ound", "550 file not found here", "Error: 550 file not found here\r"},
        // As a word of its own, between blanks or punctuation, it is masked.
        {"here", "550 file not found here", "Error: 550 file not found ****\r"},
        {"vym", "530 Login incorrect for vym.", "Error: 530 Login incorrect for ****.\r"},
        {"vym", "530 vym:vymx (vym)", "Error: 530 ****:vymx (****)\r"},
        {"p@ss!", "530 bad p@ss!", "Error: 530 bad ****\r"},
        // Words of UTF-8 text: letters of any script continue a word,
        // quotes, dashes and other punctuation end it.
        {"caf", "550 café closed", "Error: 550 café closed\r"},
        {"cafe", "550 cafe\u0301 closed", "Error: 550 cafe\u0301 closed\r"},
        {"été", "530 user été refused", "Error: 530 user **** refused\r"},
        {"secret", "530 bad password \u201csecret\u201d", "Error: 530 bad password \u201c****\u201d\r"},
        {"secret", "530 \u00absecret\u00bb\u00a0refused", "Error: 530 \u00ab****\u00bb\u00a0refused\r"},
        {"secret", "530 user\u2014secret\u2014refused", "Error: 530 user\u2014****\u2014refused\r"},
    };
    // One file for all cases; each run uploads it again.
    client->Files = {file("firmware_NAS", 100)};
    for (const auto& c : cases) {
        rec->clear();
        // Fresh server and Port 0, so run() starts and connects to it.
        server = std::make_unique<ScriptServer>();
        client->Port = 0;
        // The user name is set back each time, so only the password can be masked.
        client->Username = "tester";
        client->Password = c.password;
        server->replies["PASS"] = {std::string(c.reply) + "\r\n"};
        ASSERT_TRUE(run()) << c.reply;
        ASSERT_EQ(rec->errors.size(), 1u) << c.reply;
        EXPECT_EQ(rec->errors[0], c.shown) << c.password;
    }
    // The log keeps the PASS line masked whatever the password.
    for (const auto& line : ftptest::logLines(appDir))
        if (line.rfind("PASS", 0) == 0) EXPECT_EQ(line, "PASS ****");
}

// The setup wizard shows a refused login's message from inside the Error
// event and retries with its other credential meanwhile: the retry must run
// to its end while the message is still open (a modal dialog's loop).
TEST_F(FtpClient, ARetryStartedWhileTheErrorMessageIsOpenCompletes) {
    // Only the first session refuses PASS; the retry's session gets the usual reply.
    server->firstSessionReplies["PASS"] = {"530 Login incorrect.\r\n"};
    server->start();
    client->Port = server->port();
    client->Files = {file("firmware_NAS", 200000)};
    bool retried = false, retryEndedWhileOpen = false;
    // Replaces the recorder's Done hook, so this handler keeps the counts and outcomes that the
    // checks below read.
    client->Done = [&] {
        rec->events.push_back("done");
        ++rec->done;
        rec->succeededAtDone.push_back(client->Succeeded());
        // Only the first Done starts a retry.
        if (retried) return;
        retried = true;
        // The waiting thread sees the end and starts the retry on its own.
        QTimer::singleShot(0, [&] {
            client->Password = "other";
            client->Start();
        });
    };
    client->Error = [&](const std::string& m) {
        rec->errors.push_back(m);
        // The message stays open until the retry has ended (at most 20 s).
        QEventLoop loop;
        // The loop is polled every 10 ms for the second Done, with a 20 s cap.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (rec->done >= 2) loop.quit();
        });
        poll.start(10);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        // True only if the retry ended before the loop gave up.
        retryEndedWhileOpen = rec->done >= 2;
    };
    client->Start();
    // 25 s covers the 20 s cap of the nested loop.
    ASSERT_TRUE(rbtest::waitFor([&] { return rec->done >= 2; }, 25000));
    EXPECT_TRUE(retryEndedWhileOpen);
    ASSERT_EQ(rec->succeededAtDone.size(), 2u);
    EXPECT_FALSE(rec->succeededAtDone[0]);
    EXPECT_TRUE(rec->succeededAtDone[1]);
    ASSERT_EQ(server->files().size(), 1u);
    EXPECT_EQ(server->files()[0].second.size(), 200000u);
}
