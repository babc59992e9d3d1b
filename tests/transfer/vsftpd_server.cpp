#include "tests/transfer/vsftpd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kVsftpd = "/usr/sbin/vsftpd";

bool portFree(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The first port the system hands out to outgoing connections by itself.
int firstEphemeralPort() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 0 ? low : 32768;
}

} // namespace

int freeTcpPort(bool pair) {
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Below the ports the system gives outgoing connections: a port free
    // when it is chosen is taken later only by a program that asks for it,
    // never by a connection (this test's own control connection to its FTP
    // server, or any on a busy machine) that the system placed there.
    const int low = 10000, high = std::max(low + 2000, firstEphemeralPort() - 2);
    std::uniform_int_distribution<int> d(low, high);
    for (int i = 0; i < 500; ++i) {
        const int p = d(rng);
        if (portFree(p) && (!pair || portFree(p + 1))) return p;
    }
    return 0;
}

bool tcpAccepts(const std::string& address, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

std::string VsftpdServer::unavailableReason() {
    if (::access(kVsftpd, X_OK) != 0) return "vsftpd is not installed (apt-get install vsftpd)";
    if (::geteuid() != 0) return "vsftpd needs root to run";
    if (!::getpwnam("ftp")) return "there is no \"ftp\" account for anonymous sessions";
    return "";
}

VsftpdServer::~VsftpdServer() { stop(); }

bool VsftpdServer::start(const std::string& address, int port, const std::string& netns, const std::string& dataRoot) {
    // The server of the case before may still hold the port for a moment
    // while its last session process ends (longer on a busy machine): a
    // server that could not bind is started again until the port is free.
    for (int attempt = 0;; ++attempt) {
        if (startOnce(address, port, netns, dataRoot)) return true;
        if (attempt >= 100 || error_.find("bind") == std::string::npos) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool VsftpdServer::startOnce(const std::string& address, int port, const std::string& netns,
                             const std::string& dataRoot) {
    stop();
    error_ = unavailableReason();
    if (!error_.empty()) return false;
    char tmpl[] = "/tmp/pellora-vsftpd-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error_ = "cannot make a temporary folder";
        return false;
    }
    dir_ = tmpl;
    root_ = dataRoot.empty() ? dir_ + "/root" : dataRoot;
    std::error_code ec;
    fs::create_directories(root_ + "/tmp", ec);
    fs::create_directories(dir_ + "/empty", ec);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    ::chmod((dir_ + "/empty").c_str(), 0755);
    ::chmod((root_ + "/tmp").c_str(), 0777);
    address_ = address;
    port_ = port ? port : freeTcpPort();

    const std::string conf = dir_ + "/vsftpd.conf";
    {
        std::ofstream c(conf);
        c << "listen=YES\nlisten_ipv6=NO\n"
          << "listen_address=" << address_ << "\n"
          << "listen_port=" << port_ << "\n"
          << "background=NO\n"
          // Anonymous sessions only: nothing of the machine's accounts is used.
          << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\nftp_username=ftp\n"
          << "anon_root=" << root_ << "\n"
          << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
          << "allow_writeable_chroot=YES\n"
          << "secure_chroot_dir=" << dir_ << "/empty\n"
          // Active mode, the data connection from any local port.
          << "port_enable=YES\nconnect_from_port_20=NO\npasv_enable=NO\n"
          << "seccomp_sandbox=NO\nxferlog_enable=NO\ndirmessage_enable=NO\nuse_localtime=YES\n"
          << "pam_service_name=vsftpd\n"
          << "vsftpd_log_file=" << dir_ << "/vsftpd.log\n";
    }

    std::vector<std::string> args;
    if (!netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", netns};
    args.push_back(kVsftpd);
    args.push_back(conf);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);  // its session processes go with it
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Nothing of the test's own output streams stays open in the server.
        // vsftpd says why it ends on its standard output.
        const std::string out = dir_ + "/stderr.txt";
        if (FILE* f = std::freopen(out.c_str(), "w", stderr)) (void)f;
        if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::_exit(126);
        if (FILE* f = std::freopen("/dev/null", "r", stdin)) (void)f;
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    // Ready once it accepts a connection (only checkable from here when it
    // runs in this namespace).
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream e(dir_ + "/stderr.txt");
            std::string why((std::istreambuf_iterator<char>(e)), {});
            error_ = "vsftpd ended at once: " + why;
            return false;
        }
        if (netns.empty() ? tcpAccepts(address_, port_) : i >= 5) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "vsftpd does not accept connections";
    stop();
    return false;
}

void VsftpdServer::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 40 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}
