// Which destinations the engine writes through the share writer: those on
// the device's share mount, as the quick backup mounts it, and no other.
// (The copies themselves run against a real share: tests/net.)
#include "engine/share_route.h"
#include "sharewriter/share_names.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(EngineShareRoute, OnlyTheDevicesShareMountIsWrittenThroughTheShareWriter) {
    const std::string vol = "/home/u/Volumes";
    const std::string mac = "02-00-00-0A-1B-2C";
    const std::vector<rb::MountEntry> table = {
        {"/", "/dev/sda1", "ext4"},
        {vol + "/" + mac, "//10.0.0.2/NAS_Public", "fuse.rclone"},
        {vol + "/" + mac + "/inner", "/dev/sdb1", "ext4"},  // another file system mounted inside the share
        {vol + "/02-00-00-0A-1B-2D", "/dev/sdc1", "ext4"},   // a disk at a device's place
        {vol + "/not-a-mac", "//10.0.0.3/NAS_Public", "cifs"},
        {"/mnt/" + mac, "//10.0.0.4/NAS_Public", "cifs"},  // outside the volumes folder
        {vol + "/02-00-00-0A-1B-2E", "//host.lan/NAS_Public", "cifs"},  // not an address
        {vol + "/02-00-00-0A-1B-2F", "//10.0.0.5/NAS_Public", "cifs"},
        {vol + "/02-00-00-0A-1B-2F", "/dev/sdd1", "ext4"},  // stacked over the share: the disk is what is seen
    };
    struct Case {
        std::string path;
        bool onShare;
        std::string below;
    } cases[] = {
        {vol + "/" + mac, true, ""},
        {vol + "/" + mac + "/", true, ""},
        {vol + "/" + mac + "/My Documents/sub", true, "My Documents/sub"},
        {vol + "/" + mac + "x/a", false, ""},
        {vol + "/" + mac + "/inner/a", false, ""},
        {vol + "/02-00-00-0A-1B-2D/a", false, ""},
        {vol + "/not-a-mac/a", false, ""},
        {"/mnt/" + mac + "/a", false, ""},
        {vol + "/02-00-00-0A-1B-2E", false, ""},
        {vol + "/02-00-00-0A-1B-2F/a", false, ""},
        {"/home/u/backup", false, ""},
        {"relative/" + mac, false, ""},
    };
    for (const auto& c : cases) {
        const auto m = backup::DeviceShareOf(table, c.path, vol);
        ASSERT_EQ(m.has_value(), c.onShare) << c.path;
        if (!m) continue;
        EXPECT_EQ(m->ip, "10.0.0.2");
        EXPECT_EQ(m->mac, mac);
        EXPECT_EQ(m->share, "NAS_Public");
        EXPECT_EQ(m->mountPoint, vol + "/" + mac);
        EXPECT_EQ(m->below, c.below) << c.path;
    }
}

// A name the share cannot hold, by the bytes of its share name: the
// characters the share takes as look-alikes make a name longer there.
TEST(EngineShareRoute, ANameLongerThanTheShareHoldsIsRefusedWith36) {
    std::string sun85;
    for (int i = 0; i < 85; ++i) sun85 += "\u65e5";
    const struct {
        std::string name;
        int error;
    } cases[] = {
        {std::string(255, 'a'), 0},
        {sun85, 0},                                // 255 bytes
        {std::string(252, 'c') + ":", 0},          // 255 on the share
        {std::string(253, 'c') + ":", ENAMETOOLONG},  // 256 on the share
        {std::string(200, 'x') + std::string(20, '\x01'), ENAMETOOLONG},
        {std::string(251, 'x') + "\xff", ENAMETOOLONG},  // not UTF-8: five bytes there, 256
        {std::string(254, 't') + ".", ENAMETOOLONG},  // a trailing period: three bytes there, 257
    };
    for (const auto& c : cases) EXPECT_EQ(backup::ShareNameError(c.name), c.error) << c.name.size();
    EXPECT_TRUE(backup::sharewire::SharePathTooLong("a/" + std::string(256, 'b') + "/c"));
    EXPECT_FALSE(backup::sharewire::SharePathTooLong("a/" + std::string(255, 'b') + "/c"));
}

}  // namespace

// A run's copies into the share, against helpers the test plays: the thread
// that waits on a copy waits on the pool's answer, and the one stall rule is
// the pool's, at the bound the README states (60 s of stall time). The stall
// clock is held: only the test moves it.
#include "sharewriter/share_writer.h"
#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/worker.h"
#include "tests/engine/fake_helpers.h"
#include "tests/support/harness.h"

#include <csignal>
#include <unordered_set>
#include <fstream>
#include <sys/wait.h>

namespace {

namespace sw = backup::sharewire;
using enginetest::FakeHelper;

constexpr int64_t kReadmeStallMs = 60000;
// How long a new connection has to answer after a stall before the share
// counts as lost (ShareWriterPool::Options::probeMs).
constexpr int64_t kProbeMs = 10000;

class ShareRouteCopy : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        ASSERT_TRUE(fakes.ok());
        rb::HoldStallClock();
        source = appDir / "source.bin";
        std::ofstream(source) << std::string(5000, 'x');
        ASSERT_EQ(::stat(source.c_str(), &st), 0);
        // The route opens its pool with one helper, as a run does.
        std::optional<std::shared_ptr<backup::ShareRoute>> opened;
        std::thread open([&] {
            opened = backup::OpenShareRouteForTests({"10.0.0.2", 0, "NAS_Public", "", "", ""}, fakes.path(),
                                                    "/dest", "Backup");
        });
        first = fakes.accept();
        const bool shook = first && first->handshake();
        open.join();
        ASSERT_TRUE(shook);
        ASSERT_TRUE(opened && *opened);
        route = *opened;
    }
    void TearDown() override {
        backup::CloseShareRouteForTests(route);
        rb::ReleaseStallClock();
        rbtest::AppTest::TearDown();
    }

    struct Copy {
        std::shared_ptr<backup::CopyOutcome> outcome = std::make_shared<backup::CopyOutcome>();
        std::shared_ptr<rb::WorkerTask> task;
    };
    Copy start(const std::string& folder, const std::string& name) {
        Copy c;
        c.task = backup::StartShareCopy(route, c.outcome, source.string(), st, folder, name);
        return c;
    }
    // The next record from the helper, the event loop turning meanwhile (the
    // walk's thread makes its next call only when it runs).
    bool next(FakeHelper& h, sw::Record& r) {
        for (int i = 0; i < 2000; ++i) {
            rbtest::pump(5);
            if (h.next(r, 5)) return true;
        }
        return false;
    }
    void answerCall(FakeHelper& h, const sw::Record& call, bool exists, bool folder) {
        sw::Record r;
        r.type = sw::Type::Result;
        r.id = call.id;
        r.outcome = sw::Outcome::Done;
        r.exists = exists;
        r.folder = folder;
        h.send(r);
    }
    sw::Record job(FakeHelper& h) {
        sw::Record r;
        EXPECT_TRUE(h.next(r));
        EXPECT_EQ(r.type, sw::Type::Job);
        return r;
    }

    enginetest::FakeHelpers fakes;
    std::filesystem::path source;
    struct stat st {};
    std::shared_ptr<backup::ShareRoute> route;
    std::unique_ptr<FakeHelper> first;
};

// The copy is the pool's to end: the waiting thread sets it no bound of its
// own (a bound of a millisecond given to the wait changes nothing), the
// windows keep going meanwhile, and a helper that says nothing more is
// given up at the stall bound, not before and not ten bounds later.
TEST_F(ShareRouteCopy, AStoppedHelperEndsItsCopyAtThePoolsBoundAndTheWaitHasNoneOfItsOwn) {
    Copy c = start("/dest/sub", "f.txt");
    ASSERT_TRUE(c.task);
    const sw::Record j = job(*first);
    EXPECT_EQ(j.dest, "Backup/sub/f.txt");
    EXPECT_EQ(j.size, 5000u);
    EXPECT_EQ(j.ino, static_cast<uint64_t>(st.st_ino));

    std::optional<rb::WorkerResult> waited;
    rb::Thread waiter;
    waiter.RunHandler = [&] { waited = rb::WaitForWorker(c.task, 1); };
    waiter.Run();
    int ticks = 0;
    rb::Timer tick;
    tick.Period(20);
    tick.Mode(rb::Timer::ModeMultiple);
    tick.Action = [&] { ++ticks; };
    tick.Enabled(true);

    first->progress(j.id, 1000);
    rbtest::pump(300);
    rb::AdvanceStallClock(kReadmeStallMs - 2000);
    rbtest::pump(500);
    EXPECT_FALSE(waited) << "the copy ended before the stall bound";
    EXPECT_FALSE(rb::WorkDone(c.task));
    EXPECT_GT(ticks, 3) << "the timers stood still while the copy waited";

    rb::AdvanceStallClock(3000);
    ASSERT_TRUE(rbtest::waitFor([&] { return waited.has_value(); }, 20000)) << "the copy outlived the stall bound";
    EXPECT_EQ(*waited, rb::WorkerResult::Done);
    EXPECT_EQ(c.outcome->error, ETIMEDOUT);
    EXPECT_EQ(rb::StalledWorkPending(), false) << "a copy the pool ended counts as work that hangs";
}

// The copies waiting beside one that stalled wait while a new connection
// tries the share: when none answers within the probe bound, they fail at
// once with the stall's code, the walk stops asking (ShareRunLost), and a
// copy started later fails at once too.
TEST_F(ShareRouteCopy, CopiesWaitingBesideOneThatStalledFailOnceNoNewConnectionAnswers) {
    Copy a = start("/dest", "a.txt"), b = start("/dest", "b.txt");
    job(*first);
    job(*first);  // the helper holds the next one too
    rb::AdvanceStallClock(kReadmeStallMs + 1000);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(a.task); }, 20000));
    EXPECT_EQ(a.outcome->error, ETIMEDOUT);
    auto probe = fakes.accept(20000);  // it never answers
    ASSERT_TRUE(probe) << "no new connection tried the share";
    EXPECT_FALSE(rb::WorkDone(b.task)) << "the waiting copy failed before a new connection could answer";
    EXPECT_EQ(backup::ShareRunLost(route), 0);
    rb::AdvanceStallClock(kProbeMs);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(b.task); }, 20000));
    EXPECT_EQ(b.outcome->error, ETIMEDOUT);
    EXPECT_EQ(backup::ShareRunLost(route), ETIMEDOUT);
    Copy c = start("/dest", "c.txt");
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(c.task); }, 20000));
    EXPECT_EQ(c.outcome->error, ETIMEDOUT);
}

// A helper that stood still for less than the bound and answers again: its
// copies are done, the share counts as answering, and the run's next copy
// goes on as before.
TEST_F(ShareRouteCopy, AShortStallOfTheShareFailsNothing) {
    Copy a = start("/dest", "a.txt"), b = start("/dest/sub", "b.txt");
    const sw::Record ja = job(*first), jb = job(*first);
    rb::AdvanceStallClock(kReadmeStallMs / 2);
    rbtest::pump(300);
    first->progress(ja.id, 5000);  // the whole file written: progress that counts
    rbtest::pump(100);
    rb::AdvanceStallClock(kReadmeStallMs / 2 + 5000);  // more than the bound in all, never without progress
    rbtest::pump(300);
    first->answer(ja, sw::Outcome::Done);
    first->answer(jb, sw::Outcome::Done);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(a.task) && rb::WorkDone(b.task); }, 20000));
    EXPECT_EQ(a.outcome->error, 0);
    EXPECT_EQ(a.outcome->bytes, 5000u);
    EXPECT_EQ(b.outcome->error, 0);
    EXPECT_EQ(backup::ShareRunLost(route), 0);
    Copy c = start("/dest", "c.txt");
    const sw::Record jc = job(*first);
    first->answer(jc, sw::Outcome::Done);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(c.task); }, 20000));
    EXPECT_EQ(c.outcome->error, 0);
}

// A Stop (the waiting thread killed) cancels the file in the pool, which
// tells its helper.
TEST_F(ShareRouteCopy, AKilledWaitCancelsTheCopyInThePool) {
    Copy c = start("/dest", "a.txt");
    const sw::Record j = job(*first);
    rb::Thread waiter;
    bool reached = false;
    waiter.RunHandler = [&] {
        reached = true;
        rb::WaitForWorker(c.task, 0);
    };
    waiter.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return reached; }));
    rbtest::pump(50);
    waiter.Kill();
    sw::Record cancel;
    ASSERT_TRUE(first->next(cancel, 20000));
    EXPECT_EQ(cancel.type, sw::Type::Cancel);
    EXPECT_EQ(cancel.id, j.id);
    first->answer(j, sw::Outcome::Cancelled, ECANCELED);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(c.task); }, 20000));
    EXPECT_EQ(c.outcome->error, ECANCELED);
}

// A folder outside the run's destination, or a name the share cannot hold,
// is not the pool's: the caller copies through the file system.
TEST_F(ShareRouteCopy, OnlyFoldersOfTheDestinationGoThroughThePool) {
    EXPECT_FALSE(start("/elsewhere", "a.txt").task);
    EXPECT_FALSE(start("/destination", "a.txt").task);
    EXPECT_TRUE(start("/dest/x", "a.txt").task);
}

// A folder of the walk on the share goes through the pool, its thread
// waiting on the answers: made, tidied and listed there (under its share
// name), never asked of the mount.
TEST_F(ShareRouteCopy, TheWalksTargetFolderIsMadeTidiedAndListedThroughThePool) {
    std::optional<backup::ShareFolder> got;
    rb::Thread walk;
    walk.RunHandler = [&] { got = backup::ShareTargetFolder(route, "/dest/a:b", true, true); };
    walk.Run();
    sw::Record r;
    ASSERT_TRUE(next(*first, r));
    EXPECT_EQ(r.type, sw::Type::MakeFolder);
    EXPECT_EQ(r.dest, "Backup/a\uff1ab");
    answerCall(*first, r, true, true);
    ASSERT_TRUE(next(*first, r));
    EXPECT_EQ(r.type, sw::Type::Tidy);
    EXPECT_EQ(r.dest, "Backup/a\uff1ab");
    answerCall(*first, r, false, false);
    ASSERT_TRUE(next(*first, r));
    EXPECT_EQ(r.type, sw::Type::List);
    sw::Record entries;
    entries.type = sw::Type::Entries;
    entries.id = r.id;
    entries.entries = {{"x.txt", false, 3, 0, 0}, {"q\uff1f.txt", false, 3, 0, 0}};
    first->send(entries);
    sw::Record done;
    done.type = sw::Type::Result;
    done.id = r.id;
    done.bytes = 2;
    first->send(done);
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    EXPECT_EQ(got->error, 0);
    EXPECT_EQ(got->names, (std::unordered_set<std::string>{"x.txt", "q\uff1f.txt"}));
}

// A helper that ended under a folder's call (killed by someone else, or
// crashed) is no time-out and no lost share: the folder fails with EIO and
// the walk goes on asking.
TEST_F(ShareRouteCopy, AHelperThatEndedUnderAFoldersCallIsNotATimeOut) {
    std::optional<backup::ShareFolder> got;
    rb::Thread walk;
    walk.RunHandler = [&] { got = backup::ShareTargetFolder(route, "/dest/sub", true, false); };
    walk.Run();
    sw::Record r;
    ASSERT_TRUE(next(*first, r));
    ASSERT_EQ(r.type, sw::Type::MakeFolder);
    const auto pids = route ? backup::ShareRouteHelperPidsForTests(route) : std::vector<pid_t>{};
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    first.reset();  // its socket closes with it
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    EXPECT_NE(got->error, ETIMEDOUT);
    EXPECT_EQ(got->error, backup::kHelperEnded);
    EXPECT_EQ(backup::ShareRunLost(route), 0);
}

// A replace whose helper ended after it set the name's old file aside: the
// copy fails as the helper's end (not as the disk's or the share's), says
// which hidden name below its folder the earlier backup is kept under, and
// the next helper puts that file back before it takes other work.
TEST_F(ShareRouteCopy, AReplaceCutAfterItsOldFileWentAsideSaysWhereTheBackupIs) {
    Copy c = start("/dest/sub", "f.txt");
    ASSERT_TRUE(c.task);
    const sw::Record j = job(*first);
    sw::Record aside;
    aside.type = sw::Type::Aside;
    aside.id = j.id;
    aside.temp = "Backup/sub/.f.txt.pellora-old-x";
    ASSERT_TRUE(first->send(aside));
    first.reset();  // its socket closes: the helper ended
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(c.task); }, 20000));
    EXPECT_EQ(c.outcome->error, backup::kHelperEnded);
    EXPECT_EQ(c.outcome->keptAside, ".f.txt.pellora-old-x");
    auto second = fakes.accept(20000);
    ASSERT_TRUE(second && second->handshake());
    sw::Record r;
    ASSERT_TRUE(next(*second, r));
    EXPECT_EQ(r.type, sw::Type::Restore);
    EXPECT_EQ(r.dest, "Backup/sub/.f.txt.pellora-old-x");
}

// After a copy stalled, the share may be answering (a helper stuck on its
// own): the next folder is asked of it on a new connection, and one that
// connects clears the stall; only when no new connection answers within the
// probe bound does the walk stop asking (each later folder then fails at
// once).
TEST_F(ShareRouteCopy, AfterAStallTheNextFolderIsAskedAndAShareThatIsBackGoesOn) {
    Copy a = start("/dest", "a.txt");
    job(*first);
    rb::AdvanceStallClock(kReadmeStallMs + 1000);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(a.task); }, 20000));
    ASSERT_EQ(a.outcome->error, ETIMEDOUT);
    EXPECT_EQ(backup::ShareRunLost(route), 0) << "the walk stops asking before it asked once more";

    std::optional<backup::ShareFolder> got;
    rb::Thread walk;
    walk.RunHandler = [&] { got = backup::ShareTargetFolder(route, "/dest/sub", true, false); };
    walk.Run();
    rbtest::pump(50);
    auto back = fakes.accept(20000);  // a new helper for the call
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->handshake());
    sw::Record r;
    ASSERT_TRUE(next(*back, r));
    ASSERT_EQ(r.type, sw::Type::MakeFolder);
    answerCall(*back, r, true, true);
    ASSERT_TRUE(next(*back, r));
    ASSERT_EQ(r.type, sw::Type::Tidy);
    answerCall(*back, r, false, false);
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    EXPECT_EQ(got->error, 0);
    EXPECT_EQ(backup::ShareRunLost(route), 0);

    // Stalled again, and the helper started for the next folder's call does
    // not connect within the probe bound: now it is lost.
    Copy b = start("/dest", "b.txt");
    job(*back);
    rb::AdvanceStallClock(kReadmeStallMs + 1000);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(b.task); }, 20000));
    got.reset();
    rb::Thread walk2;
    walk2.RunHandler = [&] { got = backup::ShareTargetFolder(route, "/dest/sub2", true, false); };
    walk2.Run();
    rbtest::pump(50);
    auto silent = fakes.accept(20000);  // never says Ready
    ASSERT_TRUE(silent);
    rb::AdvanceStallClock(kProbeMs);
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    EXPECT_EQ(got->error, ETIMEDOUT);
    EXPECT_EQ(backup::ShareRunLost(route), ETIMEDOUT);
}

}  // namespace

// The queue's look at a destination on the device's share, against a helper
// the test plays: what the share answers is what the task's cancel line
// says. "not found" only when the server said no folder stands there (a
// file in its place included); a server that refuses the connection or
// cannot be reached gives its connection error; a share the helper cannot
// log in to (where the mount's own login can) sends the look, and the run,
// through the mount.
namespace {

class ShareLook : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        ASSERT_TRUE(fakes.ok());
        rb::HoldStallClock();
    }
    void TearDown() override {
        rb::ReleaseStallClock();
        rbtest::AppTest::TearDown();
    }
    // The helper the look's pool starts, the event loop turning meanwhile
    // (the look's thread runs only when it turns).
    std::unique_ptr<FakeHelper> helper() {
        for (int i = 0; i < 4000; ++i) {
            rbtest::pump(5);
            if (auto h = fakes.accept(5)) return h;
        }
        return nullptr;
    }
    enginetest::FakeHelpers fakes;
};

TEST_F(ShareLook, TheShareAnswersTheLookAndOnlyWhatItSaidMissingIsNotFound) {
    using backup::FolderAnswer;
    using backup::FolderLook;
    struct Stat {
        sw::Outcome outcome;
        int error;
        bool exists, folder;
    };
    const struct {
        const char* what;
        int ready;                // the helper's answer to its login
        std::optional<Stat> stat; // its answer to the Stat of the folder
        std::optional<FolderAnswer> want;
        const char* words;
    } cases[] = {
        {"a folder there", 0, Stat{sw::Outcome::Done, 0, true, true}, FolderAnswer{FolderLook::Found, 0}, "found"},
        {"a file in its place", 0, Stat{sw::Outcome::Done, 0, true, false}, FolderAnswer{FolderLook::Missing, 0},
         "not found"},
        {"nothing there", 0, Stat{sw::Outcome::Done, 0, false, false}, FolderAnswer{FolderLook::Missing, 0},
         "not found"},
        {"a folder on its way missing", 0, Stat{sw::Outcome::Failed, ENOENT, false, false},
         FolderAnswer{FolderLook::Missing, 0}, "not found"},
        {"the folder refused", 0, Stat{sw::Outcome::Failed, EACCES, false, false},
         FolderAnswer{FolderLook::Failed, EACCES}, "error, error code=13, access denied"},
        {"a server that is not running", ECONNREFUSED, std::nullopt, FolderAnswer{FolderLook::Failed, ECONNREFUSED},
         "connection error, error code=111, the server refused the connection"},
        {"a device that is off", EHOSTUNREACH, std::nullopt, FolderAnswer{FolderLook::Failed, EHOSTUNREACH},
         "connection error, error code=113, the server cannot be reached"},
        {"a share that needs a password", EACCES, std::nullopt, std::nullopt, ""},
        {"a helper of another version", EPROTO, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::optional<FolderAnswer>> got;
        rb::Thread look;
        look.RunHandler = [&] {
            got = backup::LookAtShareFolderForTests({"10.0.0.2", 0, "NAS_Public", "", "", ""}, fakes.path(),
                                                    "Backup/a:b");
        };
        look.Run();
        auto h = helper();
        ASSERT_TRUE(h);
        sw::Record hello, ready;
        ASSERT_TRUE(h->next(hello));
        ASSERT_EQ(hello.type, sw::Type::Hello);
        ready.type = sw::Type::Ready;
        if (c.ready == EPROTO)
            ready.version = sw::kVersion + 1;
        else
            ready.error = c.ready;
        h->send(ready);
        // A helper that could not log in says why and ends.
        if (c.ready) h.reset();
        if (c.stat) {
            sw::Record call;
            for (int i = 0; i < 2000 && !h->next(call, 5); ++i) rbtest::pump(5);
            ASSERT_EQ(call.type, sw::Type::Stat);
            EXPECT_EQ(call.dest, "Backup/a\uff1ab");
            sw::Record r;
            r.type = sw::Type::Result;
            r.id = call.id;
            r.outcome = c.stat->outcome;
            r.error = c.stat->error;
            r.exists = c.stat->exists;
            r.folder = c.stat->folder;
            h->send(r);
        }
        ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
        EXPECT_EQ(*got, c.want);
        if (*got) {
            EXPECT_EQ(backup::FolderAnswerText(**got, {}), c.words);
        }
    }
}

// The server breaks the connection under the look's call (it was started
// again): the call is asked again on a new connection, and what that one
// answers is the look's answer.
TEST_F(ShareLook, AConnectionBrokenUnderTheLookIsAskedAgainOnANewOne) {
    std::optional<std::optional<backup::FolderAnswer>> got;
    rb::Thread look;
    look.RunHandler = [&] {
        got = backup::LookAtShareFolderForTests({"10.0.0.2", 0, "NAS_Public", "", "", ""}, fakes.path(), "Backup");
    };
    look.Run();
    auto answerStat = [&](FakeHelper& h, sw::Outcome outcome, int error, bool folder) {
        sw::Record call;
        for (int i = 0; i < 2000 && !h.next(call, 5); ++i) rbtest::pump(5);
        ASSERT_EQ(call.type, sw::Type::Stat);
        EXPECT_EQ(call.dest, "Backup");
        sw::Record r;
        r.type = sw::Type::Result;
        r.id = call.id;
        r.outcome = outcome;
        r.error = error;
        r.exists = r.folder = folder;
        h.send(r);
    };
    auto first = helper();
    ASSERT_TRUE(first && first->handshake());
    ASSERT_NO_FATAL_FAILURE(answerStat(*first, sw::Outcome::Failed, ECONNRESET, false));
    auto second = helper();
    ASSERT_TRUE(second) << "no new connection for the call whose connection broke";
    ASSERT_TRUE(second->handshake());
    ASSERT_NO_FATAL_FAILURE(answerStat(*second, sw::Outcome::Done, 0, true));
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    EXPECT_EQ(*got, (backup::FolderAnswer{backup::FolderLook::Found, 0}));
}

// The server refuses the look's connection (it is starting again): the look
// tries a new one after a pause, as a run's pool does, and takes what that
// one answers; a server that refuses every try ends the look with the
// refusal once the stall bound has passed since the first, and not before.
TEST_F(ShareLook, ARefusedConnectionAtTheLookIsTriedAgainWithinTheStallBound) {
    auto refuse = [&](std::unique_ptr<FakeHelper> h) {
        ASSERT_TRUE(h) << "no new connection after a refusal";
        sw::Record hello, ready;
        ASSERT_TRUE(h->next(hello));
        ASSERT_EQ(hello.type, sw::Type::Hello);
        ready.type = sw::Type::Ready;
        ready.error = ECONNREFUSED;
        h->send(ready);
    };
    auto startLook = [&](rb::Thread& look, std::optional<std::optional<backup::FolderAnswer>>& got) {
        look.RunHandler = [&] {
            got = backup::LookAtShareFolderForTests({"10.0.0.2", 0, "NAS_Public", "", "", ""}, fakes.path(), "Backup",
                                                    true);
        };
        look.Run();
    };
    {
        std::optional<std::optional<backup::FolderAnswer>> got;
        rb::Thread look;
        startLook(look, got);
        ASSERT_NO_FATAL_FAILURE(refuse(helper()));
        auto second = helper();
        ASSERT_TRUE(second) << "the look gave up at the first refusal";
        EXPECT_FALSE(got.has_value());
        ASSERT_TRUE(second->handshake());
        sw::Record call;
        for (int i = 0; i < 2000 && !second->next(call, 5); ++i) rbtest::pump(5);
        ASSERT_EQ(call.type, sw::Type::Stat);
        sw::Record r;
        r.type = sw::Type::Result;
        r.id = call.id;
        r.outcome = sw::Outcome::Done;
        r.exists = r.folder = true;
        second->send(r);
        ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
        EXPECT_EQ(*got, (backup::FolderAnswer{backup::FolderLook::Found, 0}));
    }
    {
        std::optional<std::optional<backup::FolderAnswer>> got;
        rb::Thread look;
        startLook(look, got);
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(refuse(helper()));
        // The fourth try's connection: the look has taken the third refusal
        // in before the bound passes, however slowly the machine runs it.
        auto fourth = helper();
        ASSERT_TRUE(fourth) << "the look gave up before the stall bound";
        EXPECT_FALSE(got.has_value()) << "the look ended before the stall bound";
        rb::AdvanceStallClock(kReadmeStallMs);
        ASSERT_NO_FATAL_FAILURE(refuse(std::move(fourth)));
        ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, (backup::FolderAnswer{backup::FolderLook::Failed, ECONNREFUSED}));
    }
    {
        // The bound passes while a try after a refusal is still under way
        // (its helper slow to start on a busy machine): the refusal is the
        // cause, not that try's missing answer.
        std::optional<std::optional<backup::FolderAnswer>> got;
        rb::Thread look;
        startLook(look, got);
        ASSERT_NO_FATAL_FAILURE(refuse(helper()));
        auto slow = helper();
        ASSERT_TRUE(slow) << "the look gave up at the first refusal";
        rbtest::pump(100);
        EXPECT_FALSE(got.has_value());
        rb::AdvanceStallClock(kReadmeStallMs + 2000);
        ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, (backup::FolderAnswer{backup::FolderLook::Failed, ECONNREFUSED}));
    }
}

// A server that takes the connection and then says nothing (stopped): the
// look ends at the stall bound as a time-out, never as a folder not found.
TEST_F(ShareLook, AServerThatNeverAnswersIsATimeOut) {
    std::optional<std::optional<backup::FolderAnswer>> got;
    rb::Thread look;
    look.RunHandler = [&] {
        got = backup::LookAtShareFolderForTests({"10.0.0.2", 0, "NAS_Public", "", "", ""}, fakes.path(), "");
    };
    look.Run();
    auto h = helper();
    ASSERT_TRUE(h);
    rbtest::pump(200);
    EXPECT_FALSE(got.has_value()) << "the look ended before the stall bound";
    rb::AdvanceStallClock(kReadmeStallMs + 2000);
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (backup::FolderAnswer{backup::FolderLook::Unanswered, ETIMEDOUT}));
    EXPECT_EQ(backup::FolderAnswerText(**got, {}), "time-out, error code=110, no answer in time");
}

}  // namespace

namespace {

// A single file's look (a task whose source is one file) asks its own
// folder of the share and the file in that folder, each under its share
// name: a file that stands there counts as there, and an incremental run
// leaves it alone.
TEST_F(ShareRouteCopy, ASingleFilesLookAsksItsFolderAndTheFileInIt) {
    std::optional<std::optional<backup::ShareFileLook>> got;
    rb::Thread look;
    look.RunHandler = [&] { got = backup::ShareLookAtFile(route, "/dest/sub dir", "f:1.txt"); };
    look.Run();
    sw::Record r;
    ASSERT_TRUE(next(*first, r));
    ASSERT_EQ(r.type, sw::Type::Stat);
    EXPECT_EQ(r.dest, "Backup/sub dir");
    answerCall(*first, r, true, true);
    ASSERT_TRUE(next(*first, r));
    ASSERT_EQ(r.type, sw::Type::Stat);
    EXPECT_EQ(r.dest, "Backup/sub dir/f\uff1a" "1.txt");
    answerCall(*first, r, true, false);
    ASSERT_TRUE(rbtest::waitFor([&] { return got.has_value(); }, 20000));
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->error, 0);
    EXPECT_TRUE((*got)->folderThere);
    EXPECT_TRUE((*got)->targetExists);
}

}  // namespace
