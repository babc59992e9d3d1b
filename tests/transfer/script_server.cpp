/*
 * A scripted FTP server for tests: it listens on a loopback port, serves control connections one
 * after another on its own thread, and records every line received ("C:") and sent ("S:"). start
 * binds the socket and launches run, which accepts each connection and hands it to session;
 * session splits commands at CRLF and answers each verb from scripted replies, from the
 * first-session overrides or from a built-in table. For STOR it connects back to the address the
 * last PORT gave and stores the body. Events, files, data ports and replies are shared with the
 * test thread under m_.
 */
#include "tests/transfer/script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

bool isLoopback(const std::string& host) {
    in_addr a {};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Connects to a loopback address within a bounded time (the client's
// listener may not be up the very moment PORT is answered, and a busy machine
// may take seconds to put it up); -1 when that fails. Every wait is bounded, so a wrong address fails the test at once
// instead of hanging it, and nothing is sent beyond this machine.
constexpr int kConnectWaitMs = 10000;
int connectTo(const std::string& host, int port, const std::string& from = "") {
    // A non-empty from must also be loopback; it is bound as the source address of every attempt.
    if (!isLoopback(host) || port <= 0 || port > 65535 || (!from.empty() && !isLoopback(from))) return -1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt opens a new socket, so a refused attempt leaves nothing behind for the next
        // one.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0) return -1;
        if (!from.empty()) {
            sockaddr_in b {};
            b.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &b.sin_addr);
            if (::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
                ::close(s);
                return -1;
            }
        }
        int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A non-blocking connect reports EINPROGRESS; poll waits for writability for the time
        // left, but at least 1 ms, and SO_ERROR then tells success; a poll time-out leaves err at
        // ETIMEDOUT, so the attempt fails.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p {s, POLLOUT, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) == 1)
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
        if (rc == 0) {
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
            return s;
        }
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Reads what is there within the time-out: 1 read something, 0 nothing
// came, -1 the peer closed (or the connection failed).
int readSome(int fd, std::string& out, int timeoutMs) {
    // A poll time-out and a poll error both return 0, so both count as "nothing came".
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A recv of 0 is the peer's orderly close.
    if (n <= 0) return -1;
    out.append(buf, static_cast<size_t>(n));
    return 1;
}

std::string upper(std::string s) {
    // Each char goes through unsigned char, so bytes above 127 never reach toupper as negative
    // values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

} // namespace

ScriptServer::ScriptServer() = default;

ScriptServer::~ScriptServer() { stop(); }

// Port 0 lets the system pick a free port, read back with getsockname; the thread starts only
// after port_ is set, so callers may connect as soon as start returns.
int ScriptServer::start() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return port_;
}

// run and session notice stopping_ within their 50 ms waits, so the join ends soon; the listening
// socket is closed only after the join, and a second call finds nothing to join and listenFd_ at
// -1.
void ScriptServer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// Replaces the whole chunk list for the verb; the key must be upper case, since session
// upper-cases each verb before the lookup.
void ScriptServer::setReply(const std::string& verb, std::vector<std::string> chunks) {
    std::lock_guard<std::mutex> l(m_);
    replies[verb] = std::move(chunks);
}

void ScriptServer::eraseReply(const std::string& verb) {
    std::lock_guard<std::mutex> l(m_);
    replies.erase(verb);
}

void ScriptServer::note(const std::string& e) {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(e);
}

std::vector<std::string> ScriptServer::events() const {
    std::lock_guard<std::mutex> l(m_);
    return events_;
}

std::vector<std::string> ScriptServer::commands() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.rfind("C:", 0) == 0) out.push_back(e.substr(2));
    return out;
}

std::vector<std::pair<std::string, std::string>> ScriptServer::files() const {
    std::lock_guard<std::mutex> l(m_);
    return files_;
}

std::vector<int> ScriptServer::dataPorts() const {
    std::lock_guard<std::mutex> l(m_);
    return dataPorts_;
}

// One session runs at a time, so a second client waits in the backlog until the current one
// returns; sessions_ counts accepted connections so session can tell the first one.
void ScriptServer::run() {
    while (!stopping_) {
        pollfd p {listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++sessions_;
        session(fd);
        ::close(fd);
    }
}

// The chunks go out one by one with chunkDelayMs between them but not before the first, so a test
// can split one reply across several reads; each chunk is noted before it is sent, and
// MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
void ScriptServer::send(int fd, const std::vector<std::string>& chunks) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0 && chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chunkDelayMs));
        note("S:" + chunks[i]);
        ::send(fd, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL);
    }
}

bool ScriptServer::receiveData(const std::string& name) {
    std::string host;
    int port = 0;
    {
        // The host and port are copied under the lock because the session thread's PORT handling
        // and the test thread both touch the shared state.
        std::lock_guard<std::mutex> l(m_);
        host = dataHost_;
        port = dataPort_;
    }
    // With strangerFrom set, a first connection comes from another loopback address; it reads
    // until something arrives, the client closes it, or 3 s pass with nothing, and it counts as
    // turned away only when closed with nothing sent.
    if (!strangerFrom.empty()) {
        const int s = connectTo(host, port, strangerFrom);
        if (s >= 0) {
            std::string got;
            int r = 1;
            while (r > 0 && got.empty()) r = readSome(s, got, 3000);
            // Turned away: closed by the client with nothing sent.
            strangerTurnedAway_ = got.empty() && r < 0;
            ::close(s);
        }
    }
    const int d = connectTo(host, port);
    if (d < 0) {
        note("X:no data connection to " + host + ":" + std::to_string(port));
        return false;
    }
    std::string body;
    while (true) {
        // Checked before each read, so a closeAfterBytes of 0 closes before anything is read; a
        // body cut short this way is not stored.
        if (data == Data::CloseEarly && static_cast<int>(body.size()) >= closeAfterBytes) {
            ::close(d);
            return false;
        }
        // The body ends when the client closes the data connection, or after 10 s with nothing
        // new.
        if (readSome(d, body, 10000) <= 0) break;
    }
    ::close(d);
    std::lock_guard<std::mutex> l(m_);
    files_.emplace_back(name, body);
    return true;
}

void ScriptServer::session(int fd) {
    send(fd, greeting);
    std::string in;
    while (!stopping_) {
        // Bytes of a partial line stay in `in` until their CRLF arrives; several lines read at
        // once are handled one per loop turn.
        auto eol = in.find("\r\n");
        if (eol == std::string::npos) {
            if (readSome(fd, in, 50) < 0) return;  // the client closed
            continue;
        }
        const std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        note("C:" + line);
        const auto sp = line.find(' ');
        const std::string verb = upper(line.substr(0, sp));
        // A line without a space has an empty argument; only the verb is upper-cased.
        const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);

        if (verb == "PORT") {
            int h[6] = {0};
            if (std::sscanf(arg.c_str(), "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) == 6) {
                std::lock_guard<std::mutex> l(m_);
                dataHost_ = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                            std::to_string(h[3]);
                dataPort_ = h[4] * 256 + h[5];
                dataPorts_.push_back(dataPort_);
            }
        }
        std::vector<std::string> scripted;
        bool isScripted = false;
        {
            std::lock_guard<std::mutex> l(m_);
            auto it = replies.find(verb);
            // In the first session a verb listed in firstSessionReplies takes precedence over
            // replies.
            if (sessions_ == 1 && firstSessionReplies.count(verb)) it = firstSessionReplies.find(verb);
            // The iterator may come from either map, so it is checked against both ends.
            if (it != replies.end() && it != firstSessionReplies.end()) {
                scripted = it->second;
                isScripted = true;
            }
        }
        // A scripted reply replaces all built-in handling of the verb, including STOR's data
        // transfer.
        if (isScripted) {
            send(fd, scripted);
        } else if (verb == "STOR") {
            // Silent answers nothing and never connects back; NoConnect sends 150 but never
            // connects back.
            if (data == Data::Silent) continue;
            send(fd, {"150 Ok to send data.\r\n"});
            if (data == Data::NoConnect) continue;
            if (receiveData(arg)) send(fd, {"226 Transfer complete.\r\n"});
            else if (data != Data::CloseEarly) send(fd, {"425 Can't open data connection.\r\n"});
        } else {
            static const std::map<std::string, std::string> usual = {
                {"USER", "331 Please specify the password.\r\n"},
                {"PASS", "230 Login successful.\r\n"},
                {"CWD", "250 Directory successfully changed.\r\n"},
                {"TYPE", "200 Switching to Binary mode.\r\n"},
                {"PORT", "200 PORT command successful.\r\n"},
                {"MKD", "257 created\r\n"},
                {"QUIT", "221 Goodbye.\r\n"},
            };
            auto u = usual.find(verb);
            send(fd, {u != usual.end() ? u->second : "500 Unknown command.\r\n"});
        }
        // The session ends after the reply to QUIT or to any verb in closeAfter, and run then
        // closes the control connection.
        if (verb == "QUIT" || std::find(closeAfter.begin(), closeAfter.end(), verb) != closeAfter.end()) return;
    }
}
