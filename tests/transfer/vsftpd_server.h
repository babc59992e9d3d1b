#pragma once
// A real FTP peer for the transfer tests and the benchmark: Debian's vsftpd,
// started in the foreground with a generated configuration in a temporary
// folder, listening on one address (127.0.0.1, or a device address inside a
// network namespace), active mode allowed, anonymous uploads into
// <root>/tmp. It is killed when the object goes.
#include <string>
#include <sys/types.h>

class VsftpdServer {
public:
    VsftpdServer() = default;
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    // Why vsftpd cannot run here ("" when it can): missing program, not
    // root, or no "ftp" account for anonymous sessions.
    static std::string unavailableReason();

    // Starts the server on address:port (port 0: a free port is chosen).
    // netns: the system name of a network namespace to run it in, or "".
    // dataRoot: the folder under which <root>/tmp receives the uploads
    // ("" = inside the server's temporary folder).
    bool start(const std::string& address = "127.0.0.1", int port = 0, const std::string& netns = "",
               const std::string& dataRoot = "");
    void stop();

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    // The folder the server's "/tmp" maps to.
    std::string uploadDir() const { return root_ + "/tmp"; }
    std::string root() const { return root_; }
    std::string error() const { return error_; }

private:
    bool startOnce(const std::string& address, int port, const std::string& netns, const std::string& dataRoot);
    pid_t pid_ = -1;
    int port_ = 0;
    std::string address_;
    std::string dir_;
    std::string root_;
    std::string error_;
};

// A free TCP port on 127.0.0.1 (and, when pair is true, the next one free too).
int freeTcpPort(bool pair = false);
// Whether address:port accepts connections now.
bool tcpAccepts(const std::string& address, int port);
