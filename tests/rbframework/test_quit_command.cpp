// A quit while a handler on the event loop waits for a command: the command
// and everything it started (its process group) end, the wait returns
// without spinning, and the handler, still unwinding after the Close event,
// logs, sends and starts nothing more.
#include "rbframework/application.h"
#include "rbframework/shell.h"
#include "rbframework/udpsocket.h"
#include "tests/support/harness.h"

#include <QTimer>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The program's log stand-in: nothing is kept after the Close event.
class QuitApp : public rb::Application {
public:
    std::vector<std::string> lines;
    void note(const std::string& l) {
        if (!Closed()) lines.push_back(l);
    }
    void Event_Close() override { note("App.close"); }
};

int readPid(const fs::path& p) {
    std::ifstream in(p);
    int pid = 0;
    in >> pid;
    return pid;
}

// A process that is gone or only waits to be reaped.
bool ended(int pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const auto paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class QuitDuringCommand : public rbtest::AppTest {};

TEST_F(QuitDuringCommand, EndsTheCommandsProcessGroupAndNothingFollowsTheClose) {
    // A receiver on the loopback address stands for a device.
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    const fs::path shellPid = appDir / "shell.pid", childPid = appDir / "child.pid";
    const std::string script = "echo $$ > '" + shellPid.string() + "'; sleep 20 & echo $! > '" + childPid.string() +
                               "'; wait";
    QuitApp app;
    rb::UDPSocket sock;
    sock.Port(0);
    int code = 0, secondCode = 0;
    bool returned = false;
    double cpuAtQuit = -1, cpuAfterReturn = -1;
    // The handler: a slow command, then what it does once the command is over.
    QTimer::singleShot(0, [&] {
        app.note("command starts");
        rb::Shell sh;
        sh.Execute("sh", {"-c", script});
        code = sh.ErrorCode();
        cpuAfterReturn = cpuSeconds();
        returned = true;
        app.note("command done");
        sock.Write(rb::Datagram{"127.0.0.1", port, "login"});
        rb::Shell again;
        again.Execute("sh", {"-c", "touch '" + (appDir / "second-ran").string() + "'"});
        secondCode = again.ErrorCode();
    });
    // The quit (a signal, or EXIT), once the command's child runs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (readPid(childPid) > 0 && !app.HasQuit()) {
            cpuAtQuit = cpuSeconds();
            app.QuitNow(0);
        }
    });
    poll.start(20);
    app.Run();
    poll.stop();

    ASSERT_TRUE(returned);
    const int shPid = readPid(shellPid), child = readPid(childPid);
    ASSERT_GT(shPid, 0);
    ASSERT_GT(child, 0);
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(rbtest::waitFor([&] { return ended(child); }, 5000)) << "the command's child still runs";
    EXPECT_TRUE(ended(shPid));
    // The wait did not spin while the command was being ended.
    EXPECT_LT(cpuAfterReturn - cpuAtQuit, 2.0);
    EXPECT_EQ(app.lines, (std::vector<std::string>{"command starts", "App.close"}));
    EXPECT_NE(secondCode, 0);
    EXPECT_FALSE(fs::exists(appDir / "second-ran"));
    char buf[64];
    EXPECT_LT(::recv(rx, buf, sizeof buf, 0), 0) << "a datagram was sent after the Close event";
    ::close(rx);
}

} // namespace
