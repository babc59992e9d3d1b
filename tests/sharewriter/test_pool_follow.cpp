// The share writer's pool follows the work (pool_fixture.h: helpers the test
// speaks for): as many helpers as a run's files and bytes need, never eight
// for a handful of files; a large file in ranges that cover it exactly, each
// on a helper of its own at once, those connected ahead first.
#include "tests/sharewriter/pool_fixture.h"

using namespace pooltest;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// The next record a helper holds, without waiting for one that has not come.
bool nextNow(Peer& p, sw::Record& out) {
    for (;;) {
        const auto st = p.reader.Next(out);
        if (st == sw::Reader::Status::Got) return true;
        if (st == sw::Reader::Status::Bad) return false;
        pollfd f{p.fd, POLLIN, 0};
        if (::poll(&f, 1, 0) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        p.reader.Feed(buf, static_cast<std::size_t>(n));
    }
}

// Every helper the pool starts, taken in and connected by the test, and the
// work each was given: answered Done at once, or held until the test says.
struct Farm {
    explicit Farm(Fakes& f) : fakes(f) {}
    Fakes& fakes;
    bool hold = false;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::pair<std::size_t, sw::Record>> held;  // peer, record
    std::vector<sw::Record> seen;
    std::vector<std::size_t> seenOn;  // the helper each came to

    // Takes in the helpers that started, then reads (and answers) what the
    // helpers were given, waiting a moment for something to come.
    void turn() {
        while (auto p = fakes.acceptWithin(std::chrono::milliseconds(0))) {
            p->handshake();
            peers.push_back(std::move(p));
        }
        std::vector<pollfd> fds;
        for (auto& p : peers) fds.push_back({p->fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            sw::Record r;
            while (nextNow(*peers[i], r)) {
                seen.push_back(r);
                seenOn.push_back(i);
                if (hold)
                    held.emplace_back(i, r);
                else
                    peers[i]->answer(r, sw::Outcome::Done);
            }
        }
    }
    void answerHeld() {
        for (auto& [i, r] : held) peers[i]->answer(r, sw::Outcome::Done);
        held.clear();
        hold = false;
    }
    template <class Done>
    bool until(Done done) {
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > by) return false;
            turn();
        }
        return true;
    }
};

}  // namespace

class SharePoolFollows : public SharePool {
protected:
    // The pool as the engine has it: its own sizing, up to eight helpers.
    // fakes: where its helpers come from (a table's case has its own, so
    // that no helper of the case before comes to it).
    std::unique_ptr<backup::ShareWriterPool> runPool(int helpers = 8, Fakes* fakes = nullptr) {
        auto o = options(helpers);
        o.filesPerHelper = backup::ShareWriterPool::kFilesPerHelper;
        if (fakes) o.helperPath = fakes->path();
        return std::make_unique<backup::ShareWriterPool>(guest, o);
    }
    std::unique_ptr<Peer> openWith(backup::ShareWriterPool& p, Fakes& fakes) {
        auto opened = std::async(std::launch::async, [&] { return p.Open(); });
        auto peer = fakes.accept();
        EXPECT_TRUE(peer);
        if (!peer) return nullptr;
        peer->handshake();
        EXPECT_EQ(opened.get(), 0);
        return peer;
    }
    // The pool opened, the farm holding its first helper.
    bool openInto(backup::ShareWriterPool& p, Farm& farm) {
        auto first = openWith(p, farm.fakes);
        if (!first) return false;
        farm.peers.push_back(std::move(first));
        return true;
    }
};

// A run's files go through the pool sixteen at a time, as the engine hands
// them over; the helpers that started are counted once every file is done
// (a helper starts only while work waits). A run of 50 files starts a few,
// never the pool's eight; 2,000 start all eight at once when the walk tells
// the pool of them; files of some MiB start one for each handful of MiB.
TEST_F(SharePoolFollows, HelpersFollowTheRunsFilesAndBytes) {
    const struct {
        const char* what;
        uint64_t files, size;
        bool expect;      // the walk tells the pool of the files first
        int helpers;      // started, exactly
    } cases[] = {
        {"a handful", 5, 4096, true, 1},
        {"50 small files", 50, 5000, true, 4},
        {"50 small files, told of none", 50, 5000, false, -4},  // -n: at most n
        {"2,000 small files", 2000, 5000, true, 8},
        {"3 files of 40 MiB", 3, 40 * kMiB, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fakes fakes;
        auto p = runPool(8, &fakes);
        Farm farm(fakes);
        ASSERT_TRUE(openInto(*p, farm));
        if (c.expect) p->Expect(c.files, c.files * c.size);
        std::atomic<uint64_t> answered{0};
        uint64_t submitted = 0;
        auto feed = [&] {
            while (submitted < c.files && submitted - answered.load() < 16) {
                p->Submit(job("f" + std::to_string(submitted), c.size, [&](const ShareWriteResult& r) {
                    EXPECT_EQ(r.outcome, ShareWriteOutcome::Done);
                    ++answered;
                }));
                ++submitted;
            }
        };
        const bool large = c.size > 16 * kMiB;
        if (large) {
            // Each large file on a helper of its own at once, none behind another.
            farm.hold = true;
            feed();
            ASSERT_TRUE(farm.until([&] { return farm.held.size() >= c.files; }))
                << farm.held.size() << " of " << c.files << " large files given out at once";
            std::set<std::size_t> on;
            for (const auto& [i, r] : farm.held) on.insert(i);
            EXPECT_EQ(on.size(), c.files);
            farm.answerHeld();
        }
        ASSERT_TRUE(farm.until([&] {
            feed();
            return answered.load() == c.files;
        })) << answered.load() << " of " << c.files << " files answered";
        // (A helper starts only while work waits: none starts after the last file.)
        const int started = static_cast<int>(p->HelperPids().size());
        if (c.helpers > 0) {
            EXPECT_EQ(started, c.helpers);
        } else {
            EXPECT_LE(started, -c.helpers);
        }
        if (c.files <= 50) {
            EXPECT_LT(started, 8) << "a small run started every helper of the pool";
        }
        p->Shutdown();
    }
}

// The files a full run's walk announces as it enters a folder count at
// once: with 2,000 small files announced and the first sixteen handed over
// (none answered yet), the pool starts all eight helpers, not the one that
// sixteen files need.
TEST_F(SharePoolFollows, TheFilesAWalkAnnouncesStartHelpersBeforeTheyArrive) {
    Fakes fakes;
    auto p = runPool(8, &fakes);
    Farm farm(fakes);
    farm.hold = true;
    ASSERT_TRUE(openInto(*p, farm));
    p->Expect(2000, 2000 * 5000);
    Results results;
    for (int i = 0; i < 16; ++i) p->Submit(job("f" + std::to_string(i), 5000, results.sink("f" + std::to_string(i))));
    EXPECT_TRUE(farm.until([&] { return farm.peers.size() >= 8; }))
        << farm.peers.size() << " helpers started for 2,000 files announced";
    farm.answerHeld();
    ASSERT_TRUE(farm.until([&] { return results.has("f15"); }));
    p->Shutdown();
}

// A file written in ranges: as many as its bytes need helpers, every one
// given out before any is answered (side by side, each on a helper of its
// own), and together they cover the file exactly, its last bytes included,
// whatever the file's size past whole MiB; the commit follows the last.
TEST_F(SharePoolFollows, ALargeFilesRangesCoverItWholeOnSeveralHelpersAtOnce) {
    const uint64_t sizes[] = {
        8 * 16 * kMiB + 1, 8 * 16 * kMiB + 3, 8 * 16 * kMiB + 7, 8 * 64 * kMiB + 5,  // eight ranges
        kLarge, kLarge + 5, 100 * kMiB + 3, 8 * 16 * kMiB - 1,
    };
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::size_t ranges = static_cast<std::size_t>(backup::ShareWriterPool::HelpersFor(1, size, 8));
        Results results;
        Fakes fakes;
        auto p = runPool(8, &fakes);
        Farm farm(fakes);
        farm.hold = true;
        ASSERT_TRUE(openInto(*p, farm));
        p->Submit(job("d/big.bin", size, results.sink("big")));
        ASSERT_TRUE(farm.until([&] { return farm.held.size() >= ranges; }))
            << farm.held.size() << " of " << ranges << " ranges given out at once";
        EXPECT_GT(ranges, 1u);
        std::set<std::size_t> on;
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const auto& [i, r] : farm.held) {
            EXPECT_EQ(r.part, sw::Part::Range);
            EXPECT_EQ(r.size, size);
            on.insert(i);
            spans.emplace_back(r.offset, r.length);
        }
        EXPECT_EQ(on.size(), ranges) << "ranges waited behind each other";
        std::sort(spans.begin(), spans.end());
        uint64_t at = 0;
        for (const auto& [offset, length] : spans) {
            EXPECT_EQ(offset, at) << "a gap or an overlap between ranges";
            EXPECT_GT(length, 0u);
            EXPECT_EQ(offset % kMiB, 0u) << "a range that does not start on a whole MiB";
            at = offset + length;
        }
        EXPECT_EQ(at, size) << "the ranges leave out the file's last bytes";
        farm.answerHeld();
        ASSERT_TRUE(farm.until([&] { return results.has("big"); }));
        EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Done);
        EXPECT_EQ(farm.seen.back().part, sw::Part::Commit);
        EXPECT_EQ(farm.seen.size(), ranges + 1);
        p->Shutdown();
    }
}

// A range that says it is done with fewer bytes than it was given leaves the
// file short: it is never put in place as a success, and its temporary file
// goes.
TEST_F(SharePoolFollows, AFileWhoseRangesWroteLessThanItIsNotCommitted) {
    Results results;
    auto p = runPool(2);
    auto first = open(*p);
    ASSERT_TRUE(first);
    Farm farm(fakes_);
    farm.hold = true;
    farm.peers.push_back(std::move(first));
    p->Submit(job("big.bin", kLarge + 3, results.sink("big")));
    ASSERT_TRUE(farm.until([&] { return farm.held.size() >= 2; }));
    for (auto& [i, r] : farm.held) {
        sw::Record res;
        res.type = sw::Type::Result;
        res.id = r.id;
        res.outcome = sw::Outcome::Done;
        res.bytes = r.offset + r.length == kLarge + 3 ? r.length - 3 : r.length;
        ASSERT_TRUE(farm.peers[i]->send(res));
    }
    farm.held.clear();
    farm.hold = false;
    ASSERT_TRUE(farm.until([&] { return results.has("big"); }));
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.get("big").error, EIO);
    ASSERT_TRUE(farm.until([&] { return farm.seen.size() >= 3; }));
    EXPECT_EQ(farm.seen.back().part, sw::Part::Drop) << "a file short of its last bytes was committed";
    p->Shutdown();
}

// The helpers connected ahead for a large file (the window counted its
// bytes) take its ranges at once, all of them: the pool starts none of its
// own and no range waits for a helper to come up after Run.
TEST_F(SharePoolFollows, ALargeFilesRangesGoOntoTheHelpersConnectedAhead) {
    const uint64_t size = 512 * kMiB;
    auto o = options(8);
    o.filesPerHelper = backup::ShareWriterPool::kFilesPerHelper;
    backup::ShareConnections shares(o);
    const int count = backup::ShareWriterPool::HelpersFor(1, size, 8);
    ASSERT_EQ(count, 8);
    shares.ConnectAhead(guest, count);
    Farm farm(fakes_);
    for (int i = 0; i < count; ++i) {
        auto peer = fakes_.accept();
        ASSERT_TRUE(peer);
        peer->handshake();
        farm.peers.push_back(std::move(peer));
    }
    std::vector<pid_t> ahead = shares.AheadPids();
    ASSERT_EQ(ahead.size(), 8u);
    Results results;
    auto p = shares.Pool(guest);
    ASSERT_EQ(p->Open(), 0);
    p->Submit(job("big.bin", size, results.sink("big")));
    farm.hold = true;
    ASSERT_TRUE(farm.until([&] { return farm.held.size() >= 8; }))
        << farm.held.size() << " of 8 ranges on the helpers connected ahead";
    std::set<std::size_t> on;
    for (const auto& [i, r] : farm.held) on.insert(i);
    EXPECT_EQ(on.size(), 8u);
    std::vector<pid_t> pids = p->HelperPids();
    std::sort(pids.begin(), pids.end());
    std::sort(ahead.begin(), ahead.end());
    EXPECT_EQ(pids, ahead) << "the pool started helpers of its own";
    EXPECT_TRUE(shares.AheadPids().empty());
    farm.answerHeld();
    ASSERT_TRUE(farm.until([&] { return results.has("big"); }));
    EXPECT_EQ(results.get("big").outcome, ShareWriteOutcome::Done);
    EXPECT_FALSE(fakes_.acceptWithin(std::chrono::milliseconds(0)));
    p->Shutdown();
}

// The window counted its source and connected as many helpers as that
// needs: the run's pool takes every one of them as its first files wait,
// before the walk has told it of more than those files.
TEST_F(SharePoolFollows, ThePoolTakesEveryHelperTheWindowConnectedAhead) {
    auto o = options(8);
    o.filesPerHelper = backup::ShareWriterPool::kFilesPerHelper;
    backup::ShareConnections shares(o);
    shares.ConnectAhead(guest, 4);
    Farm farm(fakes_);
    for (int i = 0; i < 4; ++i) {
        auto peer = fakes_.accept();
        ASSERT_TRUE(peer);
        peer->handshake();
        farm.peers.push_back(std::move(peer));
    }
    std::vector<pid_t> ahead = shares.AheadPids();
    Results results;
    auto p = shares.Pool(guest);
    ASSERT_EQ(p->Open(), 0);
    farm.hold = true;
    for (int i = 0; i < 16; ++i) p->Submit(job("f" + std::to_string(i), 4096, results.sink("f" + std::to_string(i))));
    std::set<std::size_t> on;
    ASSERT_TRUE(farm.until([&] {
        for (const auto& [i, r] : farm.held) on.insert(i);
        return on.size() == 4;
    })) << on.size() << " of the 4 helpers connected ahead given files";
    std::vector<pid_t> pids = p->HelperPids();
    std::sort(pids.begin(), pids.end());
    std::sort(ahead.begin(), ahead.end());
    EXPECT_EQ(pids, ahead);
    farm.answerHeld();
    ASSERT_TRUE(farm.until([&] {
        for (int i = 0; i < 16; ++i)
            if (!results.has("f" + std::to_string(i))) return false;
        return true;
    }));
    EXPECT_EQ(p->HelperPids().size(), 4u) << "sixteen small files started helpers of the pool's own";
    p->Shutdown();
}

// The number the window and the pool size themselves by.
TEST(ShareHelpersFor, OneForEachHandfulOfFilesOrOfBytesWithinTheBounds) {
    using backup::ShareWriterPool;
    const struct {
        uint64_t files, bytes;
        int most, helpers;
    } cases[] = {
        {0, 0, 8, 1},          {1, 10, 8, 1},        {16, 16 * 4096, 8, 1}, {17, 17 * 4096, 8, 2},
        {50, 50 * 5000, 8, 4}, {2000, 10 * kMiB, 8, 8}, {1, 512 * kMiB, 8, 8}, {1, 64 * kMiB, 8, 4},
        {1, 64 * kMiB + 1, 8, 5}, {1, 512 * kMiB, 4, 4}, {0, 0, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShareWriterPool::HelpersFor(c.files, c.bytes, c.most), c.helpers)
            << c.files << " files, " << c.bytes << " bytes, at most " << c.most;
}
