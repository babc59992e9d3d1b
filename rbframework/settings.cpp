#include "rbframework/settings.h"

#include "rbframework/application.h"
#include "rbframework/boundedtext.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace rb {

namespace {

std::string settingsPath() { return AppFolder() + "/settings.ini"; }

// Values may hold any byte: backslash, CR and LF are escaped.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else o.push_back(c);
    }
    return o;
}

std::string unescape(const std::string& s) {
    std::string o;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            o.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
        } else {
            o.push_back(s[i]);
        }
    }
    return o;
}

std::string cleanKey(const std::string& k) {
    std::string o;
    for (char c : k) o.push_back(c == '=' || c == '\n' || c == '\r' ? '_' : c);
    return o;
}

struct Report {
    std::function<void(const std::string&)> handler;
    std::string last;  // the reason told last
};
Report& report() {
    static Report r;
    return r;
}

// Tells the handler why the file is not read, once for each new reason.
void refuse(const std::string& why) {
    Report& r = report();
    if (why == r.last) return;
    r.last = why;
    if (r.handler) r.handler("settings.ini not read (" + why + "), the default settings are used");
}

std::map<std::string, std::string> load() {
    std::map<std::string, std::string> m;
    int fd = ::open(settingsPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) refuse("it is a link");
        return m;
    }
    // Its values run commands and log in to devices: only a file of the
    // user's own that no one else can change is trusted.
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = "it cannot be examined";
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_uid != ::geteuid())
        why = "it belongs to another user";
    else if (st.st_mode & 022)
        why = "other users may write to it";
    if (!why.empty()) {
        ::close(fd);
        refuse(why);
        return m;
    }
    if (st.st_mode & 077) ::fchmod(fd, 0600);  // tighten a file that others could read
    // A settings file is small; one that is not is refused whole rather
    // than cut, since a cut value would still be used.
    BoundedText text = ReadBoundedText(fd, {1u << 20, 64u << 10});
    ::close(fd);
    if (!text.ok()) {
        refuse(text.refusal);
        return m;
    }
    const std::string& data = text.bytes;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t e = data.find('\n', pos);
        if (e == std::string::npos) e = data.size();
        std::string line = data.substr(pos, e - pos);
        pos = e + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        m[line.substr(0, eq)] = unescape(line.substr(eq + 1));
    }
    return m;
}

} // namespace

void SetSettingsReportHandler(std::function<void(const std::string&)> handler) {
    report().handler = std::move(handler);
    report().last.clear();
}

std::string Setting(const std::string& key, const std::string& defaultValue) {
    auto m = load();
    auto it = m.find(cleanKey(key));
    return it == m.end() ? defaultValue : it->second;
}

void SetSetting(const std::string& key, const std::string& value) {
    auto m = load();
    m[cleanKey(key)] = value;
    std::string data;
    for (auto& [k, v] : m) data += k + "=" + escape(v) + "\n";
    std::string path = settingsPath();
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    bool ok = true;
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    // The old file stays until the new one is complete.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

} // namespace rb
