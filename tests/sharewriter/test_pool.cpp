// The share writer's pool against helpers the test speaks for
// (pool_fixture.h): its helpers, its jobs and calls, the stall rule.
#include "tests/sharewriter/pool_fixture.h"

using namespace pooltest;

TEST_F(SharePool, OpensWithOneHelperAndStartsMoreWhileJobsWait) {
    Results results;
    auto p = pool(3);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto first = fakes_.accept();
    ASSERT_TRUE(first);
    sw::Record hello;
    ASSERT_TRUE(first->next(hello));
    ASSERT_EQ(hello.type, sw::Type::Hello);
    EXPECT_EQ(hello.version, sw::kVersion);
    // A request on a slow link is the stall rule's to judge, not the library's.
    EXPECT_GT(hello.timeoutMs, 60000u);
    sw::Record ready;
    ready.type = sw::Type::Ready;
    ASSERT_TRUE(first->send(ready));
    ASSERT_EQ(opened.get(), 0);
    EXPECT_EQ(p->HelperPids().size(), 1u);

    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, results.sink(n)));
    // The first helper holds two; the third job waits, and a helper starts for it.
    const sw::Record a = first->job(), b = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record c = second->job();
    EXPECT_EQ(c.dest, "c");
    first->answer(a, sw::Outcome::Done);
    first->answer(b, sw::Outcome::Done);
    second->answer(c, sw::Outcome::Done);
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    EXPECT_LE(p->HelperPids().size(), 3u);
}

// A sanitizer build checks the helpers as it checks the program: a helper
// runs under the sanitizers' options of the program that started it (their
// suppressions, where their findings go); any other build hands it none.
TEST_F(SharePool, HelperRunsUnderTheSanitizersOptionsInASanitizerBuildOnly) {
    const char* names[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
    std::vector<std::string> set;  // the ones this test gave a value
    for (const char* n : names)
        if (!std::getenv(n)) {
            ::setenv(n, "verbosity=0", 1);
            set.push_back(n);
        }
    struct Unset {
        std::vector<std::string>& names;
        ~Unset() {
            for (const auto& n : names) ::unsetenv(n.c_str());
        }
    } unset{set};
    auto p = pool(1);
    auto helper = open(*p);
    ASSERT_TRUE(helper);
    ASSERT_EQ(p->HelperPids().size(), 1u);
    std::ifstream in("/proc/" + std::to_string(p->HelperPids()[0]) + "/environ", std::ios::binary);
    std::set<std::string> env;
    for (std::string v; std::getline(in, v, '\0');) env.insert(v);
    ASSERT_TRUE(env.count("PATH=/usr/bin:/bin"));
    for (const char* n : names) {
        const std::string entry = std::string(n) + "=" + std::getenv(n);
        EXPECT_EQ(env.count(entry), backup::ShareWriterPool::SanitizerBuild() ? 1u : 0u) << entry;
    }
}

// A helper of another build: the pool does not open, so the run goes
// through the mount, and no helper is left.
TEST_F(SharePool, HelperOfAnotherVersionKeepsThePoolShut) {
    auto p = pool(4);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto peer = fakes_.accept();
    ASSERT_TRUE(peer);
    peer->handshake(sw::kVersion + 1);
    EXPECT_EQ(opened.get(), EPROTO);
    EXPECT_TRUE(p->HelperPids().empty());
}

#ifdef PELLORA_SMBWRITER_BUILT
// And the helper refuses a pool of another version before it connects
// anywhere (port 1 of this machine would refuse it otherwise).
TEST_F(SharePool, HelperRefusesAHelloOfAnotherVersion) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child, 3);
    std::string path = PELLORA_SMBWRITER_BUILT;
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(child);
    ::close(sv[1]);
    Peer peer;
    peer.fd = sv[0];
    sw::Record hello;
    hello.type = sw::Type::Hello;
    hello.version = sw::kVersion + 1;
    hello.server = "127.0.0.1";
    hello.port = 1;
    hello.share = "NAS_Public";
    ASSERT_TRUE(peer.send(hello));
    sw::Record ready;
    ASSERT_TRUE(peer.next(ready));
    EXPECT_EQ(ready.type, sw::Type::Ready);
    EXPECT_EQ(ready.version, sw::kVersion);
    EXPECT_EQ(ready.error, EPROTO);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#endif

// The stall rule, on the stall clock the test holds (no time passes for it
// but what the test adds). Progress that grows by a step keeps a job alive
// for as long as it goes on; the same count, a count that creeps up a byte
// at a time, or one past the file's size does not, and the helper is killed
// once the bound has passed since its last step.
TEST_F(SharePool, StallCountsOnlyProgressThatGrowsByAStepWithinTheFile) {
    constexpr int64_t kStall = 60000;
    constexpr uint64_t kStep = sw::kProgressStep;
    struct Case {
        const char* what;
        uint64_t size;
        std::function<uint64_t(int)> bytesAt;  // the count reported at each tick of 10 s
    };
    const std::vector<Case> cases = {
        {"the same count", uint64_t(1) << 30, [](int) { return uint64_t(0); }},
        {"a byte more each time", uint64_t(1) << 30, [](int i) { return 1 + static_cast<uint64_t>(i); }},
        {"steps past the file's size", 2 * kStep, [](int i) { return static_cast<uint64_t>(i + 1) * kStep; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Results results;
        std::atomic<uint64_t> seen{0};
        auto p = pool(1, kStall);
        auto peer = open(*p);
        ASSERT_TRUE(peer);
        const pid_t pid = p->HelperPids().at(0);
        auto j = job("s", c.size, results.sink("s"));
        j.progress = [&](uint64_t b) { seen = b; };
        p->Submit(std::move(j));
        const sw::Record got = peer->job();
        // First it grows by a step every 50 s, for four bounds: it lives.
        sw::Record progress;
        progress.type = sw::Type::Progress;
        progress.id = got.id;
        for (int i = 0; i < 5 && c.size > kStep * 8; ++i) {
            rb::AdvanceStallClock(50000);
            progress.bytes = static_cast<uint64_t>(i + 1) * kStep;
            ASSERT_TRUE(peer->send(progress));
            for (int w = 0; w < 3000 && seen < progress.bytes; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(seen, progress.bytes);
        }
        EXPECT_FALSE(results.has("s")) << "stalled while its progress grew";
        const uint64_t base = progress.bytes;
        // Then ticks of 10 s, each with a count. A count the caller hears of
        // is waited for, so that it counts at its tick (a count the caller
        // does not hear of never starts the clock again, whenever it counts).
        for (int i = 0; i < 12 && !results.has("s"); ++i) {
            rb::AdvanceStallClock(10000);
            progress.bytes = base + c.bytesAt(i);
            ASSERT_TRUE(peer->send(progress));
            const uint64_t heard = std::min(progress.bytes, c.size);
            if (heard > seen)
                for (int w = 0; w < 3000 && seen < heard && !results.has("s"); ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(results.waitFor("s")) << "never stalled";
        EXPECT_EQ(results.get("s").outcome, ShareWriteOutcome::Stalled);
        EXPECT_EQ(results.get("s").error, ETIMEDOUT);
        for (int w = 0; w < 3000 && !processGone(pid); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(processGone(pid));
        EXPECT_LE(seen.load(), c.size) << "progress past the file's size reached the caller";
    }
}

// A helper that idled past the bound is not stalled by its next job: its
// stall clock starts when it is given work.
TEST_F(SharePool, HelperIdlePastTheBoundIsNotKilledOnItsNextJob) {
    constexpr int64_t kStall = 60000;
    Results results;
    auto p = pool(1, kStall);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    rb::AdvanceStallClock(3 * kStall);  // idle for three bounds
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = peer->job();
    // The next job reaches the same helper only after the pool looked at
    // its stall clock with the first one in hand.
    p->Submit(job("b", 10, results.sink("b")));
    sw::Record b;
    ASSERT_TRUE(peer->next(b)) << "the helper was killed on its first job after idling";
    EXPECT_EQ(b.dest, "b");
    EXPECT_FALSE(results.has("a"));
    peer->answer(a, sw::Outcome::Done);
    peer->answer(b, sw::Outcome::Done);
    for (const char* n : {"a", "b"}) {
        ASSERT_TRUE(results.waitFor(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Done) << n;
    }
    // And a job that then makes no progress stalls at the bound.
    p->Submit(job("c", 10, results.sink("c")));
    peer->job();
    rb::AdvanceStallClock(kStall);
    ASSERT_TRUE(results.waitFor("c"));
    EXPECT_EQ(results.get("c").outcome, ShareWriteOutcome::Stalled);
}

// The pool starts a helper for a file that waits, never more helpers than
// files wait: one waiting file behind a busy helper starts one more.
TEST_F(SharePool, StartsNoMoreHelpersThanFilesWait) {
    Results results;
    auto p = pool(4);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = first->job();
    EXPECT_EQ(p->HelperPids().size(), 1u) << "a helper started for a file the first one took";
    p->Submit(job("b", 10, results.sink("b")));
    p->Submit(job("c", 10, results.sink("c")));
    const sw::Record b = first->job();  // it holds two; "c" waits
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record c = second->job();
    EXPECT_EQ(c.dest, "c");
    // The helpers started in the round that started the second are all there now.
    EXPECT_EQ(p->HelperPids().size(), 2u) << "more helpers started than files waited";
    first->answer(a, sw::Outcome::Done);
    first->answer(b, sw::Outcome::Done);
    second->answer(c, sw::Outcome::Done);
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(results.waitFor(n)) << n;
    EXPECT_EQ(p->HelperPids().size(), 2u);

    // A file that comes while the first helper comes up waits for it: no
    // second one starts for it.
    auto q = pool(4);
    auto opened = std::async(std::launch::async, [&] { return q->Open(); });
    auto only = fakes_.accept();
    ASSERT_TRUE(only);
    q->Submit(job("d", 10, results.sink("d")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // rounds of the pool meanwhile
    only->handshake();
    ASSERT_EQ(opened.get(), 0);
    const sw::Record d = only->job();
    EXPECT_EQ(q->HelperPids().size(), 1u) << "a helper started for a file while one came up for it";
    only->answer(d, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("d"));
}

// A helper counts as connected from its Ready until it ends: one still
// coming up is not (the net tests stop only connected helpers).
TEST_F(SharePool, AHelperIsConnectedFromItsReadyUntilItEnds) {
    auto has = [](pid_t pid) {
        const auto c = backup::ShareWriterPool::ConnectedHelperPids();
        return std::find(c.begin(), c.end(), pid) != c.end();
    };
    auto p = pool(1);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto peer = fakes_.accept();
    ASSERT_TRUE(peer);
    sw::Record hello;
    ASSERT_TRUE(peer->next(hello));
    // The pool lists the helper just after its Hello left: the test may read
    // the Hello first.
    const auto listedBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p->HelperPids().empty() && std::chrono::steady_clock::now() < listedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(p->HelperPids().size(), 1u);
    const pid_t pid = p->HelperPids().at(0);
    EXPECT_FALSE(has(pid)) << "a helper that has not said Ready counted as connected";
    sw::Record ready;
    ready.type = sw::Type::Ready;
    ASSERT_TRUE(peer->send(ready));
    ASSERT_EQ(opened.get(), 0);
    EXPECT_TRUE(has(pid));
    peer->close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p->HelperPids().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(p->HelperPids().empty()) << "the pool did not end the helper whose socket closed";
    EXPECT_FALSE(has(pid)) << "a helper that ended still counts as connected";
}

// Every part of a file written in ranges names the source the caller
// checked, so the helper checks each range's source as it checks a whole
// file's.
TEST_F(SharePool, RangesAndTheirCommitCarryTheSourcesIdentity) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    auto big = job("big.bin", kLarge, results.sink("big"));
    big.dev = 0x803;
    big.ino = 123456789;
    big.mtime = {1700000000, 5};
    p->Submit(std::move(big));
    const sw::Record r1 = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record r2 = second->job();
    for (const sw::Record* r : {&r1, &r2}) {
        EXPECT_EQ(r->part, sw::Part::Range);
        EXPECT_EQ(r->dev, 0x803u);
        EXPECT_EQ(r->ino, 123456789u);
        EXPECT_EQ(r->size, kLarge);
        EXPECT_EQ(r->mtimeSec, 1700000000);
    }
    first->answer(r1, sw::Outcome::Done);
    second->answer(r2, sw::Outcome::Done);
    sw::Record commit;
    pollfd fds[2] = {{first->fd, POLLIN, 0}, {second->fd, POLLIN, 0}};
    ASSERT_GT(::poll(fds, 2, 30000), 0);
    Peer& to = (fds[0].revents & POLLIN) ? *first : *second;
    ASSERT_TRUE(to.next(commit));
    EXPECT_EQ(commit.part, sw::Part::Commit);
    EXPECT_EQ(commit.dev, 0x803u);
    EXPECT_EQ(commit.ino, 123456789u);
    to.answer(commit, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("big"));
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Done);
}

// The helper's end of its socket is its descriptor 3 across the exec, also
// when the socket the pool made for it is descriptor 3 of the program (then
// a close-on-exec flag left on it would close it in the helper).
TEST_F(SharePool, HelpersSocketIsItsDescriptor3EvenWhenItWasTheProgramsOwn) {
    // Descriptors 0 and 3 free: the next socket pair is 0 and 3, the
    // helper's end 3.
    const int stdinCopy = ::fcntl(0, F_DUPFD_CLOEXEC, 100);
    const int threeCopy = ::fcntl(3, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(stdinCopy, 0);
    ::close(0);
    ::close(3);
    backup::ShareConnections shares(options(1));
    shares.ConnectAhead(guest, 1);
    int probe[2];
    const bool layout = ::pipe2(probe, O_CLOEXEC) == 0;
    // Put back what was there (the test's listening socket may be 3).
    if (threeCopy >= 0) {
        ::dup3(threeCopy, 3, O_CLOEXEC);
        ::close(threeCopy);
    }
    auto ahead = fakes_.accept();
    ASSERT_TRUE(layout);
    ::close(probe[0]);
    ::close(probe[1]);
    // The pool's end is descriptor 0 now: the helper's end was 3.
    EXPECT_TRUE(probe[0] != 0 && probe[1] != 0) << "the layout this test needs was not made";
    ASSERT_TRUE(ahead) << "the helper had no descriptor 3";
    ahead->handshake();
    Results results;
    auto p = shares.Pool(guest);
    ASSERT_EQ(p->Open(), 0);
    p->Submit(job("a", 10, results.sink("a")));
    const sw::Record a = ahead->job();
    ahead->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Done);
    p->Shutdown();
    ::dup3(stdinCopy, 0, 0);
    ::close(stdinCopy);
}

// A helper that dies (its socket closes: killed by someone else, crashed)
// fails the file it was writing as a lost helper, not as a stall nor with an
// error of the share's; the job it held behind it goes to the helper started
// in its place.
TEST_F(SharePool, HelperThatDiesLeavesNoJobUnanswered) {
    Results results;
    auto p = pool(1);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("a", 10, results.sink("a")));
    p->Submit(job("b", 10, results.sink("b")));
    first->job();
    first->job();
    first->close();
    ASSERT_TRUE(results.waitFor("a"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::HelperLost);
    EXPECT_EQ(results.get("a").error, backup::kHelperEnded);
    auto second = fakes_.accept();
    ASSERT_TRUE(second) << "no helper started for the job left waiting";
    second->handshake();
    const sw::Record b = second->job();
    EXPECT_EQ(b.dest, "b");
    second->answer(b, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("b"));
    EXPECT_EQ(results.get("b").outcome, ShareWriteOutcome::Done);
}

// A helper whose job moved the name's old file aside for the swap and did
// not put its own in place (it died; its connection broke): the old file is
// put back by the next helper that answers, before any other work, and a
// job that fails says where the old file is meanwhile. A job that put the
// old one back itself, or that ended Done, leaves nothing to put back.
TEST_F(SharePool, AnOldFileAJobLeftAsideIsPutBackAtTheNextAnswer) {
    for (const bool dies : {true, false}) {
        SCOPED_TRACE(dies ? "the helper died" : "its connection broke");
        Results results;
        auto p = pool(1);
        auto first = open(*p);
        ASSERT_TRUE(first);
        const sw::Record a = twoJobsWithAnAside(*p, *first, results);
        if (dies) {
            first->close();
            ASSERT_TRUE(results.waitFor("a"));
            EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::HelperLost);
            EXPECT_EQ(results.get("a").aside, "d/.a.pellora-old-x");
        } else {
            first->answer(a, sw::Outcome::Failed, ECONNRESET);
        }
        auto second = fakes_.accept();
        ASSERT_TRUE(second);
        second->handshake();
        const sw::Record restore = second->call(sw::Type::Restore);
        EXPECT_EQ(restore.dest, "d/.a.pellora-old-x");
        second->answerCall(restore, sw::Outcome::Done, 0, false, false, 1);
        // Then the work that waited (the broken job tried again first, then
        // its first try's temporary file removed).
        for (const std::string want : dies ? std::vector<std::string>{"d/b"} : std::vector<std::string>{"d/a", "d/a", "d/b"}) {
            const sw::Record next = second->job();
            EXPECT_EQ(next.dest, want);
            second->answer(next, sw::Outcome::Done);
        }
        ASSERT_TRUE(results.waitFor("b"));
        if (!dies) {
            ASSERT_TRUE(results.waitFor("a"));
            EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Done);
            EXPECT_EQ(results.get("a").aside, "");
        }
        EXPECT_EQ(results.get("b").aside, "");
        p->Shutdown();
    }
}

// A job whose connection broke with its name's old file aside is tried
// again only once that file's putting back has answered. Sent beside it to
// another helper, the try could place its file between the Restore's look
// at the name and its rename, which replaces what it finds: the old file
// would stand under the name the new one was said to be at.
TEST_F(SharePool, ATryAgainAfterABreakWaitsForItsOldFilePutBack) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    const sw::Record a = twoJobsWithAnAside(*p, *first, results);
    first->answer(a, sw::Outcome::Failed, ECONNRESET);
    // The first helper up takes the Restore; a second comes up for the
    // work that waits, and is sent nothing while the Restore is unanswered
    // (the try again waits first in line).
    std::vector<std::unique_ptr<Peer>> peers;
    peers.push_back(fakes_.accept());
    ASSERT_TRUE(peers.back());
    peers.back()->handshake();
    const sw::Record restore = peers.back()->call(sw::Type::Restore);
    EXPECT_EQ(restore.dest, "d/.a.pellora-old-x");
    peers.push_back(fakes_.accept());
    ASSERT_TRUE(peers.back()) << "no second helper came up for the work that waits";
    peers.back()->handshake();
    settle();
    sw::Record early;
    EXPECT_FALSE(peers.back()->next(early, 1)) << "sent before the Restore answered: " << early.dest;
    peers.front()->answerCall(restore, sw::Outcome::Done, 0, false, false, 1);
    // Then the work goes: the try again, its first try's temporary file
    // removed, the other file.
    settle();
    for (auto& peer : peers) {
        sw::Record r;
        while (peer->next(r, 1)) {
            ASSERT_EQ(r.type, sw::Type::Job);
            EXPECT_TRUE(r.dest == "d/a" || r.dest == "d/b") << r.dest;
            peer->answer(r, sw::Outcome::Done);
        }
    }
    ASSERT_TRUE(results.waitFor("a"));
    ASSERT_TRUE(results.waitFor("b"));
    EXPECT_EQ(results.get("a").outcome, ShareWriteOutcome::Done);
    EXPECT_EQ(results.get("b").outcome, ShareWriteOutcome::Done);
    p->Shutdown();
}

// A file written in ranges is put in place only when every range was
// written: one failed range drops the temporary file and fails the file.
TEST_F(SharePool, SplitFileIsNotCommittedWhenARangeFailed) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    p->Submit(job("d/big.bin", kLarge, results.sink("big")));
    const sw::Record r1 = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record r2 = second->job();
    ASSERT_EQ(r1.part, sw::Part::Range);
    ASSERT_EQ(r2.part, sw::Part::Range);
    EXPECT_EQ(r1.length + r2.length, kLarge);
    second->answer(r2, sw::Outcome::Failed, EIO);
    first->answer(r1, sw::Outcome::Done);
    // The next job, to either helper, removes the temporary file.
    sw::Record next;
    pollfd fds[2] = {{first->fd, POLLIN, 0}, {second->fd, POLLIN, 0}};
    ASSERT_GT(::poll(fds, 2, 30000), 0);
    Peer& to = (fds[0].revents & POLLIN) ? *first : *second;
    ASSERT_TRUE(to.next(next));
    EXPECT_EQ(next.part, sw::Part::Drop);
    EXPECT_EQ(next.temp, r1.temp);
    to.answer(next, sw::Outcome::Done);
    ASSERT_TRUE(results.waitFor("big"));
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("big").error, EIO);
}

TEST_F(SharePool, ShutdownCancelsTheJobsInFlight) {
    Results results;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->Submit(job("a", 10, results.sink("a")));
    p->Submit(job("b", 10, results.sink("b")));
    peer->job();
    peer->job();
    p->Shutdown();
    for (const char* n : {"a", "b"}) {
        ASSERT_TRUE(results.has(n)) << n;
        EXPECT_EQ(results.get(n).outcome, ShareWriteOutcome::Cancelled) << n;
        EXPECT_EQ(results.get(n).error, ECANCELED) << n;
    }
}

// The last range of a file answers while the pool shuts down: the file is
// not put in place, so it is not copied.
TEST_F(SharePool, SplitFileWhoseLastRangeEndsAtShutdownIsCancelled) {
    Results results;
    auto p = pool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    std::thread stopper;
    std::atomic<bool> oneRange{false}, stopping{false};
    auto big = job("big.bin", kLarge, results.sink("big"));
    // Each range's progress comes with its result. On the last one the
    // pool is told to shut down, and the callback returns once it is
    // shutting down (a job submitted then is cancelled at once), before
    // the pool takes that range's result in.
    big.progress = [&](uint64_t bytes) {
        if (bytes < kLarge) {
            oneRange = true;
            return;
        }
        if (stopping.exchange(true)) return;
        stopper = std::thread([&] { p->Shutdown(); });
        for (;;) {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            p->Submit(job("probe", 0, [answered](const ShareWriteResult&) { *answered = true; }));
            if (*answered) break;
            std::this_thread::yield();
        }
    };
    p->Submit(std::move(big));
    const sw::Record r1 = first->job();
    auto second = fakes_.accept();
    ASSERT_TRUE(second);
    second->handshake();
    const sw::Record r2 = second->job();
    auto progressAndDone = [](const sw::Record& j) {
        sw::Record progress;
        progress.type = sw::Type::Progress;
        progress.id = j.id;
        progress.bytes = j.length;
        sw::Record done = progress;
        done.type = sw::Type::Result;
        done.outcome = sw::Outcome::Done;
        return std::vector<sw::Record>{progress, done};
    };
    ASSERT_TRUE(sendRecords(second->fd, progressAndDone(r2)));
    for (int i = 0; i < 3000 && !oneRange; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(oneRange);
    ASSERT_TRUE(sendRecords(first->fd, progressAndDone(r1)));
    ASSERT_TRUE(results.waitFor("big"));
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(stopping);
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Cancelled);
}

// Each call on folders reaches the helper as its own record with the path as
// given, and its answer comes back whole: what stands there, and a listing
// that came in several records, in its order.
TEST_F(SharePool, FolderCallsReachTheHelperAndAnswerWhatItSaid) {
    CallResults results;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->MakeFolder("Backup/new", results.sink("make"));
    const sw::Record make = peer->call(sw::Type::MakeFolder);
    EXPECT_EQ(make.dest, "Backup/new");
    peer->answerCall(make, sw::Outcome::Done, 0, true, true);
    ASSERT_TRUE(results.waitFor("make"));
    EXPECT_EQ(results.get("make").outcome, ShareWriteOutcome::Done);
    EXPECT_TRUE(results.get("make").exists && results.get("make").folder);

    p->MakeFolder("Backup/file", results.sink("file"));
    const sw::Record onFile = peer->call(sw::Type::MakeFolder);
    peer->answerCall(onFile, sw::Outcome::Failed, ENOTDIR, true, false);
    ASSERT_TRUE(results.waitFor("file"));
    EXPECT_EQ(results.get("file").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("file").error, ENOTDIR);

    p->Stat("", results.sink("stat"));
    const sw::Record stat = peer->call(sw::Type::Stat);
    EXPECT_EQ(stat.dest, "");
    peer->answerCall(stat, sw::Outcome::Done, 0, true, false, 0, 4097);
    ASSERT_TRUE(results.waitFor("stat"));
    const auto st = results.get("stat");
    EXPECT_EQ(st.outcome, ShareWriteOutcome::Done);
    EXPECT_TRUE(st.exists);
    EXPECT_FALSE(st.folder);
    EXPECT_EQ(st.size, 4097u);
    EXPECT_EQ(st.mtime.tv_sec, 1700000000);
    EXPECT_EQ(st.mtime.tv_nsec, 42);

    p->List("Backup", results.sink("list"));
    const sw::Record list = peer->call(sw::Type::List);
    EXPECT_EQ(list.dest, "Backup");
    peer->entries(list, {{"a.txt", false, 5, 1, 2}, {"Sub", true, 0, 3, 4}});
    peer->entries(list, {{"z", false, 0, 0, 0}});
    peer->answerCall(list, sw::Outcome::Done, 0, true, true, 3);
    ASSERT_TRUE(results.waitFor("list"));
    const auto ls = results.get("list");
    EXPECT_EQ(ls.outcome, ShareWriteOutcome::Done);
    ASSERT_EQ(ls.entries.size(), 3u);
    EXPECT_EQ(ls.entries[0].name, "a.txt");
    EXPECT_EQ(ls.entries[0].size, 5u);
    EXPECT_EQ(ls.entries[0].mtime.tv_sec, 1);
    EXPECT_EQ(ls.entries[0].mtime.tv_nsec, 2);
    EXPECT_TRUE(ls.entries[1].folder);
    EXPECT_EQ(ls.entries[2].name, "z");
}

// A listing is the folder's only when it came whole: one the helper counted
// otherwise, or whose helper ended midway, is no listing at all.
TEST_F(SharePool, ListingCutShortIsNeverTakenForTheFolders) {
    CallResults results;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->List("Backup", results.sink("miscounted"));
    const sw::Record l1 = peer->call(sw::Type::List);
    peer->entries(l1, {{"a", false, 0, 0, 0}});
    peer->answerCall(l1, sw::Outcome::Done, 0, true, true, 2);
    ASSERT_TRUE(results.waitFor("miscounted"));
    EXPECT_EQ(results.get("miscounted").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("miscounted").error, EIO);
    EXPECT_TRUE(results.get("miscounted").entries.empty());

    p->List("Backup", results.sink("cut"));
    const sw::Record l2 = peer->call(sw::Type::List);
    peer->entries(l2, {{"a", false, 0, 0, 0}});
    peer->close();
    ASSERT_TRUE(results.waitFor("cut"));
    EXPECT_EQ(results.get("cut").outcome, ShareWriteOutcome::HelperLost);
    EXPECT_EQ(results.get("cut").error, backup::kHelperEnded);
    EXPECT_TRUE(results.get("cut").entries.empty());
}

// A call waits for no file: the helper that frees first takes it ahead of
// the files still waiting.
TEST_F(SharePool, CallGoesAheadOfTheFilesThatWait) {
    // Declared before the pool, so that they outlive what it answers.
    Results files;
    CallResults calls;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    for (const char* n : {"a", "b", "c"}) p->Submit(job(n, 10, files.sink(n)));
    const sw::Record a = peer->job(), b = peer->job();
    p->Stat("Backup", calls.sink("stat"));
    peer->answer(a, sw::Outcome::Done);
    peer->answer(b, sw::Outcome::Done);
    const sw::Record stat = peer->call(sw::Type::Stat);
    peer->answerCall(stat, sw::Outcome::Done, 0, false, false);
    ASSERT_TRUE(calls.waitFor("stat"));
    EXPECT_EQ(calls.get("stat").outcome, ShareWriteOutcome::Done);
    EXPECT_FALSE(calls.get("stat").exists);
    const sw::Record c = peer->job();
    EXPECT_EQ(c.dest, "c");
    // Every job answered before what its callback touches goes.
    peer->answer(c, sw::Outcome::Done);
    ASSERT_TRUE(files.waitFor("c"));
}

// A call is cancelled as a job is: while it waits, at once; in a helper, by
// a Cancel record the helper answers.
TEST_F(SharePool, CallsAreCancelledWhileTheyWaitAndInTheHelper) {
    Results files;
    CallResults calls;
    auto p = pool(1);
    auto peer = open(*p);
    ASSERT_TRUE(peer);
    p->Submit(job("a", 10, files.sink("a")));
    const sw::Record a = peer->job();
    const uint64_t waiting = p->List("Backup", calls.sink("waiting"));
    p->Cancel(waiting);
    ASSERT_TRUE(calls.waitFor("waiting"));
    EXPECT_EQ(calls.get("waiting").outcome, ShareWriteOutcome::Cancelled);
    EXPECT_EQ(calls.get("waiting").error, ECANCELED);
    peer->answer(a, sw::Outcome::Done);
    ASSERT_TRUE(files.waitFor("a"));

    const uint64_t running = p->List("Backup", calls.sink("running"));
    const sw::Record list = peer->call(sw::Type::List);
    peer->entries(list, {{"a", false, 0, 0, 0}});
    p->Cancel(running);
    sw::Record cancel;
    ASSERT_TRUE(peer->next(cancel));
    EXPECT_EQ(cancel.type, sw::Type::Cancel);
    EXPECT_EQ(cancel.id, list.id);
    peer->answerCall(list, sw::Outcome::Cancelled, ECANCELED, false, false);
    ASSERT_TRUE(calls.waitFor("running"));
    EXPECT_EQ(calls.get("running").outcome, ShareWriteOutcome::Cancelled);
    EXPECT_TRUE(calls.get("running").entries.empty());
}

// A pool whose opening waits on a server that does not answer is aborted
// from another thread (a quit unwinding the thread that waits for it): the
// Open returns at once and no helper outlives the pool's Shutdown.
TEST_F(SharePool, AbortEndsAnOpenThatWaitsForTheServer) {
    auto p = pool(2);
    auto opened = std::async(std::launch::async, [&] { return p->Open(); });
    auto silent = fakes_.accept();
    ASSERT_TRUE(silent);
    sw::Record hello;
    ASSERT_TRUE(silent->next(hello));  // the helper is up; its server never answers
    const std::vector<pid_t> helpers = p->HelperPids();
    ASSERT_EQ(helpers.size(), 1u);
    p->Abort();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the Open went on waiting after the abort";
    EXPECT_EQ(opened.get(), ECANCELED);
    p->Shutdown();
    for (pid_t pid : helpers) EXPECT_NE(::kill(pid, 0), 0) << "helper " << pid << " outlived the pool";
}
