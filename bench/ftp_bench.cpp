// Upload throughput of the program's FTP client against curl, both in active
// mode to the same vsftpd on 127.0.0.1, in the same run.
//
//   ftp_bench [MiB] [rounds]      (default 256 MiB, 3 rounds)
//
// Each round uploads the same file once with each tool (alternating which
// goes first); the best time of each tool is compared. Needs root and
// vsftpd (the FTP server of the transfer tests). Prints the figures and the
// ratio client / curl.
#include "rbframework/application.h"
#include "tests/transfer/vsftpd_server.h"
#include "transfer/ftpuploadsocket.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::file_size(a, ec) == fs::file_size(b, ec) && !ec;
}

// Seconds for one upload with the program's client; -1 on failure.
double clientUpload(const std::string& src, int port, int& dataPort) {
    FTPUploadSocket c;
    c.Address = "127.0.0.1";
    c.Port = port;
    c.Username = c.Password = "anonymous";
    c.Directory = "/tmp";
    c.DataPort = dataPort;
    c.Files = {std::make_shared<rb::FolderItem>(src)};
    bool done = false;
    std::string error;
    c.Done = [&] { done = true; };
    c.Error = [&](const std::string& m) { error = m; };
    const double t0 = now();
    c.Start();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double t = now() - t0;
    dataPort = c.DataPort;
    if (!error.empty()) {
        std::fprintf(stderr, "client upload failed: %s\n", error.c_str());
        return -1;
    }
    return t;
}

// Seconds for one upload with curl in active mode; -1 on failure.
double curlUpload(const std::string& src, int port) {
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/tmp/firmware";
    std::vector<std::string> args = {"curl", "-sS", "--ftp-port", "127.0.0.1", "--user", "anonymous:anonymous",
                                     "-T", src, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const double t0 = now();
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        return -1;
    }
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    const std::string why = VsftpdServer::unavailableReason();
    if (!why.empty()) {
        std::printf("ftp_bench: skipped: %s\n", why.c_str());
        return 77;
    }
    if (std::system("command -v curl >/dev/null 2>&1") != 0) {
        std::printf("ftp_bench: skipped: curl is not installed\n");
        return 77;
    }

    // Everything on tmpfs when there is room, so the disk is not measured.
    const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "%s/pellora-ftpbench-XXXXXX", base.c_str());
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    rb::SetAppFolder(dir);  // the client's log lines go there
    const std::string src = dir + "/firmware_BENCH";
    {
        std::ofstream out(src, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 17);  // 1 MiB
        for (long i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    fs::create_directories(dir + "/root");
    VsftpdServer server;
    if (!server.start("127.0.0.1", 0, "", dir + "/root")) {
        std::fprintf(stderr, "ftp_bench: vsftpd did not start: %s\n", server.error().c_str());
        return 1;
    }
    const std::string dest = server.uploadDir() + "/firmware";
    int dataPort = freeTcpPort(true);

    double bestClient = 1e9, bestCurl = 1e9;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        for (int k = 0; k < 2 && ok; ++k) {
            const bool clientTurn = (r + k) % 2 == 0;
            std::error_code ec;
            fs::remove(dest, ec);
            const double t = clientTurn ? clientUpload(src, server.port(), dataPort) : curlUpload(src, server.port());
            if (t < 0 || !sameFile(src, dest)) {
                std::fprintf(stderr, "ftp_bench: %s upload failed or incomplete\n", clientTurn ? "client" : "curl");
                ok = false;
                break;
            }
            std::printf("round %d %-6s %7.3f s  %8.1f MiB/s\n", r + 1, clientTurn ? "client" : "curl", t,
                        static_cast<double>(mib) / t);
            (clientTurn ? bestClient : bestCurl) = std::min(clientTurn ? bestClient : bestCurl, t);
            if (clientTurn) ++dataPort;  // a fresh data port, not one in TIME_WAIT
        }
    }
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ok) return 1;
    const double client = static_cast<double>(mib) / bestClient, curl = static_cast<double>(mib) / bestCurl;
    std::printf("file %ld MiB, best of %d: client %.1f MiB/s, curl %.1f MiB/s, ratio client/curl %.2f\n", mib,
                rounds, client, curl, client / curl);
    return 0;
}
