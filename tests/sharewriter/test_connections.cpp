// The owner of the connections to the device's shares (ShareConnections):
// the helpers it connects ahead, the pool it keeps from the queue's look for
// the run, and the pools it gives out, against helpers the test speaks for
// (pool_fixture.h).
#include "tests/sharewriter/pool_fixture.h"

using namespace pooltest;

// Helpers connected ahead for a share are given it at once, so they connect
// while nobody waits; a pool of that very share opens with one and takes the
// next as files wait, with no second Hello and no helper of its own. A pool
// of another share of the same server never takes them: it starts its own.
// A login with a password gets none (a waiting helper never holds one), and
// End ends those left.
TEST_F(SharePool, HelpersConnectedAheadServeOnlyAPoolOfTheirOwnShare) {
    backup::ShareConnections shares(options(2));
    const backup::ShareLogin withPassword{"10.0.0.2", 0, "NAS_Public", "", "admin", "secret"};
    shares.ConnectAhead(withPassword, 2);
    EXPECT_FALSE(fakes_.accept(1)) << "a helper was connected ahead with a password";

    shares.ConnectAhead(guest, 2);
    std::vector<std::unique_ptr<Peer>> ahead;
    for (int i = 0; i < 2; ++i) {
        ahead.push_back(fakes_.accept());
        ASSERT_TRUE(ahead.back());
        sw::Record hello;
        ASSERT_TRUE(ahead.back()->next(hello));  // its Hello came with no pool open
        EXPECT_EQ(hello.share, "NAS_Public");
        sw::Record ready;
        ready.type = sw::Type::Ready;
        ASSERT_TRUE(ahead.back()->send(ready));
    }
    // Asked again for the same share, nothing more starts.
    shares.ConnectAhead(guest, 2);
    EXPECT_FALSE(fakes_.accept(1));

    // Another share of the same server: a helper of its own.
    const backup::ShareLogin other{"10.0.0.2", 0, "Other", "", "", ""};
    auto otherPool = shares.Pool(other);
    auto opening = std::async(std::launch::async, [&] { return otherPool->Open(); });
    auto own = fakes_.accept(20);
    ASSERT_TRUE(own) << "a pool of another share took a helper connected to this one";
    sw::Record hello;
    ASSERT_TRUE(own->next(hello));
    EXPECT_EQ(hello.share, "Other");
    sw::Record ready;
    ready.type = sw::Type::Ready;
    ASSERT_TRUE(own->send(ready));
    ASSERT_EQ(opening.get(), 0);
    otherPool->Shutdown();
    EXPECT_EQ(shares.AheadPids().size(), 2u);

    Results results;
    auto p = shares.Pool(guest);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    if (auto extra = fakes_.accept(1)) {
        ADD_FAILURE() << "the pool opened with a helper of its own";
        extra->handshake();
    }
    ASSERT_EQ(opened.get(), 0);
    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, results.sink(n)));
    // Three jobs for two helpers: every record either helper gets is a job.
    // None is answered before each helper holds one, so the third waits
    // however the threads run, and the pool takes the second from ahead.
    std::vector<std::pair<int, sw::Record>> held;
    bool both = false;
    int got = 0;
    for (int round = 0; round < 100 && got < 3; ++round) {
        pollfd fds[2] = {{ahead[0]->fd, POLLIN, 0}, {ahead[1]->fd, POLLIN, 0}};
        if (::poll(fds, 2, 300) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sw::Record r;
            for (bool more = ahead[i]->next(r, 1); more; more = ahead[i]->next(r, 0)) {
                EXPECT_EQ(r.type, sw::Type::Job) << "a helper taken from ahead heard from the pool again";
                held.emplace_back(i, r);
                ++got;
            }
        }
        both = std::any_of(held.begin(), held.end(), [](const auto& j) { return j.first == 0; }) &&
               std::any_of(held.begin(), held.end(), [](const auto& j) { return j.first == 1; });
        if (both) {
            for (const auto& [i, r] : held) ahead[i]->answer(r, sw::Outcome::Done);
            held.clear();
        }
    }
    EXPECT_TRUE(both) << "the pool left work waiting and took no helper connected ahead";
    for (const auto& [i, r] : held) ahead[i]->answer(r, sw::Outcome::Done);
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    EXPECT_EQ(p->HelperPids().size(), 2u);
    EXPECT_TRUE(shares.AheadPids().empty());
    EXPECT_FALSE(fakes_.accept(1)) << "the pool started a helper of its own";
    p->Shutdown();

    // One waits for the share again; End ends it.
    shares.ConnectAhead(guest, 1);
    auto waiting = fakes_.accept();
    ASSERT_TRUE(waiting);
    waiting->handshake();
    const std::vector<pid_t> left = shares.AheadPids();
    ASSERT_EQ(left.size(), 1u);
    shares.End();
    EXPECT_TRUE(processGone(left[0])) << "the helper connected ahead outlived End";
}

// Asked for helpers of another share, those connected ahead for the first
// end: what waits is only ever for the share the user is about to use.
TEST_F(SharePool, HelpersConnectedAheadForAnotherShareEnd) {
    backup::ShareConnections shares(options(2));
    shares.ConnectAhead(guest, 1);
    auto first = fakes_.accept();
    ASSERT_TRUE(first);
    const std::vector<pid_t> before = shares.AheadPids();
    ASSERT_EQ(before.size(), 1u);
    shares.ConnectAhead(backup::ShareLogin{"10.0.0.3", 0, "NAS_Public", "", "", ""}, 1);
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    sw::Record hello;
    ASSERT_TRUE(second->next(hello));
    EXPECT_EQ(hello.server, "10.0.0.3");
    EXPECT_TRUE(processGone(before[0]));
    EXPECT_EQ(shares.AheadPids().size(), 1u);
}

// The pool a look kept is the next pool of its very login, within seconds
// and while its share is not lost; a pool for another share ends it.
TEST_F(SharePool, AKeptPoolServesTheNextPoolOfItsLoginOnly) {
    backup::ShareConnections shares(options(1));
    auto look = shares.Pool(guest);
    auto peer = open(*look);
    ASSERT_TRUE(peer);
    const std::vector<pid_t> helpers = look->HelperPids();
    shares.Keep(guest, look);
    EXPECT_EQ(shares.Pool(guest), look) << "the run did not take the look's pool";

    shares.Keep(guest, look);
    auto other = shares.Pool(backup::ShareLogin{"10.0.0.2", 0, "Other", "", "", ""});
    EXPECT_NE(other, look);
    for (pid_t pid : helpers) EXPECT_TRUE(processGone(pid)) << "the kept pool outlived a pool of another share";

    // Kept too long: a new pool.
    auto again = shares.Pool(guest);
    auto peer2 = open(*again);
    ASSERT_TRUE(peer2);
    shares.Keep(guest, again);
    rb::Clock::setSpeed(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 50 s of program time at the least
    EXPECT_NE(shares.Pool(guest), again) << "a pool kept past its time was taken";
}
