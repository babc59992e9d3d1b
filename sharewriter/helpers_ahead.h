#pragma once
// Helpers connected ahead of the pools that will take them (the owner of the
// connections keeps them, share_connections.h): each was given its share at
// once and connected while nobody waited; a pool of that very login (server,
// port, share, workgroup, user, stall bound) and helper takes one, and
// finds its Ready on the socket. Internal to the share writer.
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace backup {

struct HelpersAhead {
    struct Ahead {
        pid_t pid = -1;
        int fd = -1;
        std::string path;  // the helper program
        std::string key;   // sharehelper::HelloKey of the Hello it was sent
        double at = 0;     // program ms it was sent its Hello
    };
    // One greeted longer ago than this is ended rather than taken: the
    // server may have dropped a connection that idled so long.
    static constexpr double kGreetedForMs = 5 * 60 * 1000;

    // Takes out a live helper of `path` greeted with `key` (never one of
    // another key); false when there is none.
    bool Take(const std::string& key, const std::string& path, pid_t& pid, int& fd);
    // How many live helpers of `path` greeted with `key` wait to be taken.
    int Count(const std::string& key, const std::string& path);
    // Has `count` helpers of `path` greeted with `key` (Hello is that
    // greeting, encoded): those of another key or path, and any beyond the
    // count, end; more start.
    void Keep(const std::string& key, const std::string& path, const std::string& hello, int count);
    // Ends every one.
    void EndAll();
    std::vector<pid_t> Pids() const;

private:
    // Ends those that died or were greeted too long ago. Under m.
    void prune();

    mutable std::mutex m;
    std::vector<Ahead> helpers;
};

}  // namespace backup
