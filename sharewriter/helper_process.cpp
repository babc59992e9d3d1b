#include "sharewriter/helper_process.h"

#include "sharewriter/wire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace backup::sharehelper {

namespace sw = sharewire;

namespace {

// The SMB library's time-out for one request, above the stall bound: a
// request that takes long on a slow link is the stall rule's to judge, by
// the progress the helper reports.
uint32_t requestTimeoutMs(int64_t stallMs) {
    return static_cast<uint32_t>(std::clamp<int64_t>(2 * stallMs, 30000, 3600000));
}

// The helper's whole environment: it needs nothing of the program's. A
// sanitizer build (the helper is built with the same sanitizers) hands on
// the sanitizers' options too, so that the helper is checked as the program
// is: the same suppressions, its findings reported where the program's go.
std::vector<std::string> helperEnvironment() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"})
        if (const char* v = std::getenv(name); v && *v && std::strlen(v) < 256) env.push_back(std::string(name) + "=" + v);
    if (ShareWriterPool::SanitizerBuild())
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
    return env;
}

}  // namespace

int Launch(const std::string& helperPath, pid_t& pid, int& fd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    // The helper's end becomes its fd 3; dup2 onto the same number would
    // keep close-on-exec, so it is never 3 here.
    int child = sv[1];
    if (child <= 3) {
        child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        ::close(sv[1]);
        if (child < 0) {
            const int e = errno;
            ::close(sv[0]);
            return e;
        }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child, 3);
    std::string path = helperPath;
    char* argv[] = {path.data(), nullptr};
    std::vector<std::string> env = helperEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(child);
    if (rc != 0) {
        ::close(sv[0]);
        return rc;
    }
    fd = sv[0];
    return 0;
}

void End(pid_t pid, int fd) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd >= 0) ::close(fd);
}

bool SendAll(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

bool EncodeHello(const ShareLogin& login, int64_t stallMs, std::string& out) {
    sw::Record hello;
    hello.type = sw::Type::Hello;
    hello.server = login.server;
    hello.port = login.port;
    hello.share = login.share;
    hello.workgroup = login.workgroup;
    hello.user = login.user;
    hello.password = login.password;
    hello.timeoutMs = requestTimeoutMs(stallMs);
    const bool encoded = sw::Encode(hello, out);
    Wipe(hello.password);
    return encoded;
}

std::string HelloKey(const ShareLogin& login, int64_t stallMs) {
    if (!login.password.empty()) return {};
    return login.server + '\n' + std::to_string(login.port) + '\n' + login.share + '\n' + login.workgroup + '\n' +
           login.user + '\n' + std::to_string(stallMs);
}

}  // namespace backup::sharehelper
