// A TCP proxy that holds every byte for a fixed time in each direction: the
// benchmark's stand-in for a slower network between the computer and the
// share (this kernel has no netem). Run it inside a namespace of
// tests/net/netns.sh:
//
//   delay_proxy LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_US
//
// DELAY_US is added to each direction, so the round trip grows by twice it.
// Order is kept; a direction holds at most 64 MiB in flight.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::chrono::microseconds g_delay{0};
constexpr std::size_t kMaxInFlight = 64u << 20;

struct Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;
    std::size_t bytes = 0;
    bool closed = false;
};

// Each direction runs as two threads sharing one Pipe: this thread receives and stamps every chunk
// with its release time (now plus g_delay), and the writer thread sleeps until that time and sends
// it. Stamps grow with arrival, so chunks leave in the order they came.
void pump(int from, int to) {
    // A shared_ptr, so the writer lambda keeps the Pipe alive for as long as it runs.
    auto p = std::make_shared<Pipe>();
    std::thread writer([p, to] {
        for (;;) {
            std::pair<Clock::time_point, std::string> item;
            {
                std::unique_lock<std::mutex> lk(p->m);
                // The writer leaves only once the queue is empty and closed is set, so chunks
                // still queued at end of input are sent before the shutdown.
                p->cv.wait(lk, [&] { return !p->q.empty() || p->closed; });
                if (p->q.empty()) break;
                item = std::move(p->q.front());
                p->q.pop_front();
            }
            // Each chunk waits only for what is left of its own delay; a chunk that already waited
            // behind an earlier one is not held longer.
            std::this_thread::sleep_until(item.first);
            std::size_t at = 0;
            bool ok = true;
            while (at < item.second.size()) {
                const ssize_t n = ::send(to, item.second.data() + at, item.second.size() - at, MSG_NOSIGNAL);
                // A failed or zero-length send ends this direction: later chunks are dropped and
                // the write side is shut down.
                if (n <= 0) {
                    ok = false;
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
            {
                std::lock_guard<std::mutex> lk(p->m);
                // The count is lowered even after a failed send, and the notify wakes a reader
                // blocked at the cap.
                p->bytes -= item.second.size();
            }
            p->cv.notify_all();
            if (!ok) break;
        }
        ::shutdown(to, SHUT_WR);
    });
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::unique_lock<std::mutex> lk(p->m);
        // Backpressure: a read is queued only while the queued total is below kMaxInFlight, so
        // recv stops and TCP flow control slows the sender.
        p->cv.wait(lk, [&] { return p->bytes < kMaxInFlight; });
        p->q.emplace_back(Clock::now() + g_delay, std::string(buf.data(), static_cast<std::size_t>(n)));
        p->bytes += static_cast<std::size_t>(n);
        p->cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(p->m);
        // Set once recv returns 0 or an error, under the lock, so the writer's wait sees it.
        p->closed = true;
    }
    p->cv.notify_all();
    // Joining makes pump return only after every queued chunk is sent, so the caller can then
    // close both sockets.
    writer.join();
}

sockaddr_in address(const char* ip, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", ip);
        std::exit(2);
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_US\n", argv[0]);
        return 2;
    }
    // With SIGPIPE ignored, a write to a closed peer fails with an error instead of ending the
    // process; the sends also pass MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    g_delay = std::chrono::microseconds(std::atol(argv[5]));
    const sockaddr_in listenAt = address(argv[1], argv[2]);
    const sockaddr_in target = address(argv[3], argv[4]);
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(ls, reinterpret_cast<const sockaddr*>(&listenAt), sizeof listenAt) != 0 || ::listen(ls, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    for (;;) {
        const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // One detached thread per accepted connection; it owns both descriptors and closes them
        // itself.
        std::thread([c, target] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                ::close(c);
                ::close(s);
                return;
            }
            // Target-to-client runs on its own thread while this thread carries client-to-target;
            // each shuts down the write side of its destination, so a half-close passes through.
            std::thread back([c, s] { pump(s, c); });
            pump(c, s);
            back.join();
            ::close(c);
            ::close(s);
        }).detach();
    }
}
