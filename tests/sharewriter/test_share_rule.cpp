// The share writer's lost-share rule, against helpers the test speaks for
// (pool_fixture.h) on the stall clock it holds: a stall that a new
// connection answers is one stuck helper; one that nothing answers within
// the probe bound loses the share, and everything fails at once; a
// connection the server broke is tried again on a new one, until the stall
// bound runs out.
#include "tests/sharewriter/pool_fixture.h"
#include "sharewriter/share_names.h"

using namespace pooltest;

namespace {

constexpr int64_t kStall = 60000;
constexpr int64_t kProbe = 10000;  // ShareWriterPool::Options::probeMs

}  // namespace

// A helper's stall clock starts again at each of its answers: the job that
// waited behind an answered one has a whole bound from that answer on, and
// stalls when that bound has passed.
TEST_F(SharePool, AHelpersStallClockStartsAgainAtEachAnswer) {
    Results results;
    auto p = pool(1, kStall);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->Submit(job("a", 10, results.sink("a")));
    p->Submit(job("b", 10, results.sink("b")));
    const sw::Record a = peer->job();
    peer->job();  // b waits behind a in the helper
    advance(50000);
    peer->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("a"));
    settle();
    advance(50000);  // 100 s since b was sent, 50 s since the answer
    EXPECT_FALSE(results.has("b")) << "the job behind an answer stalled a bound after the work began";
    advance(kStall - 50000);
    ASSERT_TRUE(results.waitFor("b"));
    EXPECT_EQ(results.get("b").outcome, ShareWriteOutcome::Stalled);
}

// The server stops answering: every helper stalls, no new connection
// answers, and once the probe bound has passed after the first stall the
// share is lost: the work that waited fails at once with the stall's cause,
// with no further bound, and so does all that is asked later, without a
// helper started for it.
TEST_F(SharePool, AStallThatNoNewConnectionAnswersLosesTheShareAfterTheProbe) {
    Results results;
    auto p = pool(2, kStall);
    auto first = open(*p);
    ASSERT_TRUE(first);
    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, results.sink(n)));
    first->job();
    first->job();  // a and b in the first helper
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    second->job();  // c
    const std::vector<pid_t> helpers = p->HelperPids();
    advance(kStall - 1000);
    for (const char* n : {"a", "b", "c"}) EXPECT_FALSE(results.has(n)) << n << " failed before the stall bound";

    advance(2000);
    for (const char* n : {"a", "c"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Stalled) << n;
    }
    // A new connection tries the share; it does not answer either.
    auto probe = fakes_.accept();
    ASSERT_TRUE(probe) << "no new connection tried the share after the stall";
    sw::Record hello;
    ASSERT_TRUE(probe->next(hello));
    advance(kProbe - 2000);
    EXPECT_FALSE(results.has("b")) << "the waiting work failed before the probe bound";
    EXPECT_EQ(p->Lost(), 0);

    advance(2000);
    ASSERT_TRUE(results.has("b")) << "the waiting work did not fail once the share was lost";
    EXPECT_EQ(results.get("b").outcome, ShareWriteOutcome::Stalled);
    EXPECT_EQ(results.get("b").error, ETIMEDOUT);
    EXPECT_EQ(p->Lost(), ETIMEDOUT);
    for (pid_t pid : helpers) EXPECT_TRUE(processGone(pid)) << "helper " << pid << " outlived the lost share";
    EXPECT_TRUE(p->HelperPids().empty()) << "the probe outlived the lost share";

    // What is asked later fails at once, with no helper tried for it.
    p->Submit(job("later", 10, results.sink("later")));
    ASSERT_TRUE(results.has("later"));
    EXPECT_EQ(results.get("later").error, ETIMEDOUT);
    CallResults calls;
    p->Stat("Backup", calls.sink("stat"));
    ASSERT_TRUE(calls.waitFor("stat", 0));
    EXPECT_EQ(calls.get("stat").error, ETIMEDOUT);
    EXPECT_FALSE(fakes_.accept(1)) << "a helper started for work after the share was lost";
}

// One helper that stands still while the server answers: it stalls and its
// file fails, a new connection answers, and the work that waited goes on.
TEST_F(SharePool, AStuckHelperWhoseServerAnswersIsNoLostShare) {
    Results results;
    auto p = pool(1, kStall);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("a", 10, results.sink("a")));
    p->Submit(job("b", 10, results.sink("b")));
    first->job();
    first->job();
    advance(kStall + 1000);
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Stalled);
    auto probe = fakes_.accept();
    ASSERT_TRUE(probe);
    probe->handshake();
    const sw::Record b = probe->job();
    EXPECT_EQ(b.dest, "b");
    advance(kProbe + 1000);  // past the probe bound: the connection answered in time
    probe->answer(b, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("b"));
    EXPECT_EQ(results.get("b").outcome, ShareWriteOutcome::Done);
    EXPECT_EQ(p->Lost(), 0);
}

// The server broke the connection under a file (it was killed): the helper
// ends, the file waits with the one behind it, and new connections try the
// server, again after a pause while it refuses them. Once one is made, the
// file is written again whole (the same job, from its first byte) and
// nothing failed. Its name, which a first try in a folder the run made goes
// to without asking, is asked on the new connection: the first try may
// have put the file there. The first try's temporary file is removed, and
// the second writes under a name of its own (the first one's may still be
// open on the server's side of the broken connection).
TEST_F(SharePool, ABrokenConnectionIsTriedAgainOnANewOne) {
    Results results;
    auto p = pool(1, kStall);
    auto first = open(*p);
    ASSERT_TRUE(first);
    const pid_t firstPid = p->HelperPids().at(0);
    auto a0 = job("a", 3 << 20, results.sink("a"));
    a0.inFolderMade = true;
    p->Submit(std::move(a0));
    p->Submit(job("b", 10, results.sink("b")));
    const sw::Record a = first->job();
    EXPECT_TRUE(a.flags & sw::kInFolderMade) << "the first try asks its name all the same";
    EXPECT_TRUE(sw::IsTemporaryNameOf(a.temp, "a")) << a.temp;
    first->job();
    sw::Record progress;
    progress.type = sw::Type::Progress;
    progress.id = a.id;
    progress.bytes = 2 << 20;
    ASSERT_TRUE(first->send(progress));
    first->answer(a, sw::Outcome::Failed, ECONNRESET);
    auto refused = fakes_.accept();
    ASSERT_TRUE(refused) << "no new connection for the work whose connection broke";
    for (int i = 0; i < 3000 && !processGone(firstPid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(processGone(firstPid)) << "the helper whose connection broke was not ended";
    refused->refuse(ECONNREFUSED);
    EXPECT_FALSE(fakes_.accept(1)) << "the next connection came without a pause";
    advance(1000);
    auto back = fakes_.accept();
    ASSERT_TRUE(back) << "no connection tried once the pause was over";
    back->handshake();
    const sw::Record again = back->job();
    EXPECT_EQ(again.dest, "a");
    EXPECT_EQ(again.size, uint64_t(3) << 20);
    EXPECT_FALSE(again.flags & sw::kInFolderMade) << "the file tried again goes to its name without asking it";
    EXPECT_TRUE(sw::IsTemporaryNameOf(again.temp, "a")) << again.temp;
    EXPECT_NE(again.temp, a.temp) << "the file tried again writes under its first try's temporary name";
    EXPECT_FALSE(results.has("a")) << "the file whose connection broke was answered before it was written";
    back->answer(again, sw::Outcome::Done);
    const sw::Record drop = back->job();
    EXPECT_EQ(drop.part, sw::Part::Drop);
    EXPECT_EQ(drop.dest, "a");
    EXPECT_EQ(drop.temp, a.temp) << "the first try's temporary file is not the one removed";
    back->answer(drop, sw::Outcome::Done);
    const sw::Record b = back->job();
    EXPECT_EQ(b.dest, "b");
    back->answer(b, sw::Outcome::Done);
    for (const char* n : {"a", "b"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    EXPECT_EQ(p->Lost(), 0);
}

// A server that stays gone: every new connection is refused, and when the
// stall bound has passed since the connection broke, the work fails with
// the refusal (never before), and the share is lost with it.
TEST_F(SharePool, AServerThatStaysGoneFailsTheWorkWithinTheStallBound) {
    Results results;
    auto p = pool(2, kStall);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = first->job();
    first->answer(a, sw::Outcome::Failed, ENOTCONN);
    // The first new connection comes once the pool read the break (the
    // clock stands still until then).
    auto firstTry = fakes_.accept();
    ASSERT_TRUE(firstTry);
    firstTry->refuse(ECONNREFUSED);
    int tries = 1;
    for (int64_t passed = 0; passed < kStall - 2000; passed += 2000) {
        if (auto next = fakes_.accept(0)) {
            next->refuse(ECONNREFUSED);
            ++tries;
        }
        advance(2000);
        ASSERT_FALSE(results.has("a")) << "the work failed " << (passed + 2000) / 1000 << " s after the connection broke";
    }
    EXPECT_GE(tries, 3) << "the server was not tried again while it stayed gone";
    advance(2000);
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("a").error, ECONNREFUSED);
    EXPECT_EQ(p->Lost(), ECONNREFUSED);
    p->Submit(job("later", 10, results.sink("later")));
    ASSERT_TRUE(results.has("later"));
    EXPECT_EQ(results.get("later").error, ECONNREFUSED);
}

// A job whose connection breaks every time is tried a bounded number of
// times, then fails with the connection's error (a server that drops every
// connection on that one file never holds the run).
TEST_F(SharePool, WorkWhoseConnectionBreaksEachTimeFailsAfterAFewTries) {
    Results results;
    auto p = pool(1, kStall);
    auto helper = open(*p);
    ASSERT_TRUE(helper);
    p->Submit(job("a", 10, results.sink("a")));
    int tries = 0;
    while (!results.has("a") && tries < 10) {
        const sw::Record a = helper->job();
        ++tries;
        helper->answer(a, sw::Outcome::Failed, ECONNRESET);
        if (results.waitFor("a", 1)) break;
        helper = fakes_.accept();
        ASSERT_TRUE(helper);
        helper->handshake();
    }
    ASSERT_TRUE(results.has("a"));
    EXPECT_EQ(results.get("a").error, ECONNRESET);
    EXPECT_EQ(tries, 4) << "tried again too often, or not at all";
    EXPECT_EQ(p->Lost(), 0) << "the server answers: the share is not lost";
}

// A pool that never connected (the queue's look at a server that is gone or
// refuses the login) tries no second connection: Open answers the first
// one's error as it is, at once, or ETIMEDOUT once the stall bound passed
// without an answer, and leaves no helper.
TEST_F(SharePool, OpenAnswersTheFirstConnectionsErrorAndTriesNoOther) {
    struct Case {
        const char* what;
        int error;  // the helper's Ready; 0: it never answers
        int opened;
    };
    const Case cases[] = {
        {"refused", ECONNREFUSED, ECONNREFUSED},
        {"unreachable", EHOSTUNREACH, EHOSTUNREACH},
        {"login refused", EACCES, EACCES},
        {"no answer", 0, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = pool(2, kStall);
        auto opened = std::async(std::launch::async, [&] { return p->Open(); });
        auto helper = fakes_.accept();
        ASSERT_TRUE(helper);
        if (c.error) {
            helper->refuse(c.error);
        } else {
            sw::Record hello;
            ASSERT_TRUE(helper->next(hello));
            // Moved without waiting for the pool's rounds: the bound ends
            // the pool's thread, so there may be no rounds to wait for.
            // Open's answer is the event this case waits on.
            rb::AdvanceStallClock(kStall);
        }
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(opened.get(), c.opened);
        EXPECT_TRUE(p->HelperPids().empty());
        EXPECT_FALSE(fakes_.accept(0)) << "a second connection was tried";
    }
}

// New connections refused while a helper still writes (the server takes no
// more connections): the pool tries no more of them than its size, however
// often the writing helper answers, and the work goes on with that helper.
TEST_F(SharePool, RefusedConnectionsWhileAHelperWritesAreNotTriedWithoutEnd) {
    Results results;
    auto p = pool(2, kStall);
    auto first = open(*p);
    ASSERT_TRUE(first);
    std::vector<std::string> names;
    for (char n = 'a'; n <= 'l'; ++n) names.push_back(std::string(1, n));
    for (const auto& n : names) p->Submit(job(n, 10, results.sink(n)));
    int refused = 0;
    for (const auto& n : names) {
        // Each answer of the writing helper says the server answers: one
        // more connection is tried, until the pool's size were refused.
        if (auto more = fakes_.acceptWithin(std::chrono::milliseconds(300))) {
            more->refuse(ECONNREFUSED);
            ++refused;
        }
        const sw::Record j = first->job();
        EXPECT_EQ(j.dest, n);
        first->answer(j, sw::Outcome::Done);
        ASSERT_TRUE(results.waitFor(n));
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    EXPECT_LE(refused, 2) << "connections tried without end while the server refused them";
    EXPECT_EQ(p->Lost(), 0);
}
