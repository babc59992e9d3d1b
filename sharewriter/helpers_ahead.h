#pragma once
// Helpers connected ahead of the pools that will take them (the owner of the
// connections keeps them, share_connections.h): each was given its share at
// once and connected while nobody waited; a pool of that very login (server,
// port, share, workgroup, user, stall bound) and helper takes one, and
// finds its Ready on the socket. Internal to the share writer.
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace backup {

namespace sharehelper {
class Launcher;
}

struct HelpersAhead {
    struct Ahead {
        pid_t pid = -1;
        int fd = -1;
        int pidfd = -1;    // forked by the launcher: its pidfd
        std::string path;  // the helper program
        std::string key;   // sharehelper::HelloKey of the Hello it was sent
        double at = 0;     // program ms it was sent its Hello
    };
    // One greeted longer ago than this is ended rather than taken: the
    // server may have dropped a connection that idled so long.
    static constexpr double kGreetedForMs = 5 * 60 * 1000;

    // Takes out a live helper of `path` greeted with `key` (never one of
    // another key); false when there is none.
    bool Take(const std::string& key, const std::string& path, pid_t& pid, int& fd, int& pidfd);
    // Starts a helper of `path`, not greeted yet: forked by the owner's
    // launcher when it is up (pidfd then set, else -1), else from its
    // program file, which from the second on starts the launcher beside
    // it. 0, or the error. With mayWait (a pool that has a helper already
    // and wants more), EAGAIN starts nothing while the launcher comes up:
    // the pool asks again in a later round and gets a fork, where each
    // helper started from its file would load the SMB library's 113
    // libraries beside the launcher loading them.
    int Start(const std::string& path, pid_t& pid, int& fd, int& pidfd, bool mayWait = false);
    // How many live helpers of `path` greeted with `key` wait to be taken.
    int Count(const std::string& key, const std::string& path);
    // Has `count` helpers of `path` greeted with `key` (Hello is that
    // greeting, encoded): those of another key or path, and any beyond the
    // count, end; more start.
    void Keep(const std::string& key, const std::string& path, const std::string& hello, int count);
    // Ends every one.
    void EndAll();
    // Ends those greeted before `ms` (program ms).
    void EndGreetedBefore(double ms);
    std::vector<pid_t> Pids() const;

private:
    // Ends those that died or were greeted too long ago. Under m.
    void prune();

    mutable std::mutex m;
    std::vector<Ahead> helpers;
    // The launcher, of the first helper program started: the helpers it
    // forked die with it, so it lasts as long as this object, which every
    // pool holding such a helper holds.
    std::mutex launcherMutex;
    std::unique_ptr<sharehelper::Launcher> launcher;
    int started = 0;  // helpers started from their program file

public:
    HelpersAhead();
    ~HelpersAhead();
    // Ends the launcher, and with it the helpers it forked (the program ends).
    void EndLauncher();
};

}  // namespace backup
