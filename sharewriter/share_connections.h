#pragma once
// The one owner of the program's connections to the device's shares. The
// helpers the quick backup window connects ahead, the pool of the queue's
// look at a destination and the pool of a run are all asked of it, so that
// a run finds a connection made already where there is one, and nothing of
// it is kept anywhere else. The program holds one (the backup engine owns
// it); every method is for the thread that holds it, except that the pools
// it gives out take its helpers from their own threads.
//
// Helpers connected ahead are kept by their login (server, port, share,
// workgroup, user; only a login without a password: a waiting helper never
// holds one): a pool takes only those of its very login.
//
// The first helper it or its pools start also starts the launcher
// (helper_process.h), which forks every later one with its libraries
// loaded; the helpers it forked end with it, so it lasts until End, or
// until the owner and every pool it gave out are gone.
#include "sharewriter/share_writer.h"

#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace backup {

class ShareConnections {
public:
    // The options of every pool it gives out (their helpers, stall bound
    // and helper program).
    explicit ShareConnections(ShareWriterPool::Options options = {});
    // Ends every helper it holds (End).
    ~ShareConnections();
    ShareConnections(const ShareConnections&) = delete;
    ShareConnections& operator=(const ShareConnections&) = delete;

    // Has `count` helpers connected to login's share ahead of the pools
    // that will write there (started now and given the share at once, so
    // that they connect while the user is still choosing): those connected
    // ahead for another login end. Nothing for a login with a password.
    void ConnectAhead(const ShareLogin& login, int count);
    // A pool of login's share: the one kept for that very login (Keep) a
    // moment ago, open, when there is one; else a new one, not open yet,
    // that takes the helpers connected ahead for that login first.
    std::shared_ptr<ShareWriterPool> Pool(const ShareLogin& login);
    // Keeps an open pool whose user is done with it for the next Pool of
    // that login within kKeptForMs (the queue's look keeps its pool for the
    // run that follows); the pool kept before ends.
    void Keep(const ShareLogin& login, std::shared_ptr<ShareWriterPool> pool);
    // Ends the kept pool (the queue has run its tasks).
    void EndKept();
    // Ends the helpers connected ahead (nothing is about to write to the
    // share any more).
    void EndAhead();
    // Ends the helpers connected ahead before `ms` (program ms): the queue,
    // at its end, lets go those its runs did not take (a run that went
    // through the mount), and keeps those a window connected meanwhile.
    void EndAheadGreetedBefore(double ms);
    // Ends the helpers connected ahead, the kept pool and the launcher (the
    // program ends).
    void End();

    // The helpers connected ahead, waiting for a pool (tests).
    std::vector<pid_t> AheadPids() const;

    // A pool is kept for its next user this long (program ms): its helper has
    // not idled long enough for the server to have dropped its connection.
    static constexpr double kKeptForMs = 10000;

private:
    struct Kept {
        ShareLogin login;
        std::shared_ptr<ShareWriterPool> pool;
        double at = 0;
    };
    std::optional<Kept> releaseKept();

    ShareWriterPool::Options options_;
    std::shared_ptr<HelpersAhead> ahead_;
    std::mutex m_;
    std::optional<Kept> kept_;
};

}  // namespace backup
