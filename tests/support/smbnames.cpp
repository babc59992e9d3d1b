/*
 * Tells the tests how the Samba share under test handles names, and asks the server for a file's
 * 8.3 name by running smbclient in a child process and reading its standard output through a pipe.
 */
#include "tests/support/smbnames.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace rbtest {

ShareNames TestShareNames() {
    const char* v = std::getenv("PELLORA_NET_SMB_NAMES");
    const std::string s = v ? v : "";
    // Any other value, or none at all, is taken as the default mangling.
    if (s == "case-sensitive") return ShareNames::CaseSensitive;
    if (s == "no-mangling") return ShareNames::NoMangling;
    return ShareNames::Mangling;
}

const char* ShareNamesLabel(ShareNames names) {
    switch (names) {
    case ShareNames::Mangling: return "Samba's default 8.3 names";
    case ShareNames::CaseSensitive: return "case sensitive = yes";
    case ShareNames::NoMangling: return "mangled names = no";
    }
    return "";
}

std::string ShareAltName(const std::string& server, const std::string& share, const std::string& path) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const std::string service = "//" + server + "/" + share;
    const std::string command = "allinfo \"" + path + "\"";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    // The child's standard output becomes the pipe; if smbclient cannot be started, exit status
    // 127 and no output leave the answer empty.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const char* argv[] = {"smbclient", service.c_str(), "-N", "-c", command.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end first, so read sees end of file once the child ends instead
    // of waiting for more.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only the first altname line counts: "altname: FOO~1.TXT\r\n" gives FOO~1.TXT once the
    // trailing CR and spaces are cut.
    const std::string mark = "altname: ";
    const auto at = text.find(mark);
    if (at == std::string::npos) return {};
    const auto end = text.find('\n', at);
    std::string name = text.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    return name;
}

}  // namespace rbtest
