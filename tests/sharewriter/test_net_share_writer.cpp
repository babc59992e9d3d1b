// The share writer against Samba in a device namespace: run by
// tests/net/test_share_writer.sh in the computer namespace, which gives the
// device's address (PELLORA_NET_DEVICE), the server's folder of the share
// (PELLORA_NET_SHARE_DIR) and the helper (PELLORA_SMBWRITER). Skipped
// anywhere else.
#include "tests/sharewriter/net_share_fixture.h"

using namespace sharenet;

TEST_F(NetShareWriter, TreeArrivesWholeAsGuestWithDatesAndNoTemporaryFiles) {
    std::mt19937 gen(7);
    std::map<std::string, std::string> files;
    for (int i = 0; i < 120; ++i) {
        std::string data(gen() % 5000, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        files["d" + std::to_string(i % 5) + "/sub " + std::to_string(i % 3) + "/f%" + std::to_string(i) + " #x.bin"] =
            data;
    }
    files["empty"] = "";
    // Written in ranges by every helper, more than one write each; a few
    // bytes past whole MiB, which the last range carries.
    std::string big((72u << 20) + 3, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(gen());
    files["big/large.bin"] = big;
    for (const auto& [rel, data] : files) writeFile(local_ / rel, data);
    ::utimensat(AT_FDCWD, (local_ / "empty").c_str(), std::array<timespec, 2>{timespec{1000000000, 0}, timespec{1000000000, 0}}.data(), 0);

    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    std::vector<uint64_t> progress;
    std::mutex pm;
    for (const auto& [rel, data] : files) {
        auto j = jobFor(local_ / rel, area_ + "/" + rel);
        j.done = results.sink(rel);
        if (rel == "big/large.bin")
            j.progress = [&](uint64_t b) {
                std::lock_guard<std::mutex> lk(pm);
                progress.push_back(b);
            };
        pool.Submit(std::move(j));
    }
    ASSERT_TRUE(results.waitFor(files.size()));
    pool.Shutdown();
    for (const auto& [rel, r] : results.byDest) {
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << rel << " error " << r.error;
        EXPECT_EQ(r.bytes, files[rel].size()) << rel;
    }
    for (const auto& [rel, data] : files) {
        const fs::path server = shareDir_ / area_ / rel;
        ASSERT_TRUE(fs::is_regular_file(server)) << rel;
        EXPECT_TRUE(readFile(server) == data) << rel;
        struct stat a {}, b {};
        ::stat((local_ / rel).c_str(), &a);
        ::stat(server.c_str(), &b);
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    }
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
    std::lock_guard<std::mutex> lk(pm);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), big.size());
}

// The old file is never deleted under its name: it goes aside, the new one
// takes the name, and only then is the aside file removed.
TEST_F(NetShareWriter, ReplacingKeepsTheOldFileUntilTheNewOneIsInPlace) {
    const fs::path serverFolder = shareDir_ / area_;
    writeFile(serverFolder / "doc.txt", "old content");
    writeFile(local_ / "doc.txt", "new content, longer");

    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, serverFolder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE), 0);

    const ShareWriteResult result = writeOne(local_ / "doc.txt", area_ + "/doc.txt");
    EXPECT_EQ(result.outcome, ShareWriteOutcome::Done);
    EXPECT_EQ(readFile(serverFolder / "doc.txt"), "new content, longer");

    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            events.emplace_back(e->mask, e->len ? std::string(e->name) : std::string());
            p += sizeof(inotify_event) + e->len;
        }
    ::close(in);
    int movedAway = -1, movedIn = -1, asideDeleted = -1;
    std::string aside;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [mask, name] = events[i];
        EXPECT_FALSE((mask & IN_DELETE) && name == "doc.txt") << "the old file was deleted under its name";
        if ((mask & IN_MOVED_FROM) && name == "doc.txt") movedAway = static_cast<int>(i);
        if ((mask & IN_MOVED_TO) && name == "doc.txt") movedIn = static_cast<int>(i);
        if ((mask & IN_MOVED_TO) && name.rfind(".doc.txt.pellora-old-", 0) == 0) aside = name;
        if ((mask & IN_DELETE) && !aside.empty() && name == aside) asideDeleted = static_cast<int>(i);
    }
    ASSERT_FALSE(aside.empty()) << "the old file was not moved aside";
    EXPECT_LT(movedAway, movedIn);
    EXPECT_LT(movedIn, asideDeleted);
    EXPECT_EQ(leftovers(serverFolder), std::vector<std::string>{});
}

TEST_F(NetShareWriter, LeftoverRulePutsAnAsideFileBackWhenItsNameIsMissing) {
    const fs::path f = shareDir_ / area_;
    const std::string lost = sw::AsideName("lost.txt", 1), keptAside = sw::AsideName("kept.txt", 2),
                      half = sw::TemporaryName("half.bin", 3);
    writeFile(f / lost, "the only copy");
    writeFile(f / keptAside, "older");
    writeFile(f / "kept.txt", "newer");
    writeFile(f / half, "partial");
    // A name too long for an aside name went into an aside folder.
    const std::string longName = std::string(240, 'L') + ".txt";
    const std::string folder = sw::AsideFolderName(4);
    writeFile(f / folder / longName, "the long one's only copy");
    // Names the program did not make, whatever they look like.
    // (The last two have a suffix of the right length and letters, but no
    // check that holds.)
    const std::vector<std::string> users = {".pellora-old-notours",         ".notes.txt.pellora-2024jan1",
                                            ".plan.pellora-old-draft001",   ".plan.pellora-old-abcd1234",
                                            ".notes.txt.pellora-2024jan01abc", ".plan.pellora-old-draft0001abc"};
    for (const auto& n : users) writeFile(f / n, "someone else's");
    writeFile(f / ".pellora-old-x" / "y.txt", "someone else's folder");

    const auto r = tidy(area_);
    EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << r.error;
    EXPECT_EQ(r.bytes, 2u);  // two files put back
    EXPECT_EQ(readFile(f / "lost.txt"), "the only copy");
    EXPECT_EQ(readFile(f / "kept.txt"), "newer");
    EXPECT_EQ(readFile(f / longName), "the long one's only copy");
    EXPECT_FALSE(fs::exists(f / lost));
    EXPECT_FALSE(fs::exists(f / keptAside));
    EXPECT_FALSE(fs::exists(f / half));
    EXPECT_FALSE(fs::exists(f / folder));
    for (const auto& n : users) EXPECT_EQ(readFile(f / n), "someone else's") << n;
    EXPECT_FALSE(fs::exists(f / "plan"));
    EXPECT_EQ(readFile(f / ".pellora-old-x" / "y.txt"), "someone else's folder");
}

TEST_F(NetShareWriter, SourceThatChangedSinceItWasCheckedIsNotPutInPlace) {
    writeFile(local_ / "a.txt", "content");
    writeFile(shareDir_ / area_ / "a.txt", "what the share had");
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    auto j = jobFor(local_ / "a.txt", area_ + "/a.txt");
    j.mtime.tv_nsec = (j.mtime.tv_nsec + 1) % 1000000000;  // checked before the last change
    j.done = results.sink("a");
    pool.Submit(std::move(j));
    writeFile(local_ / "big.bin", std::string(65u << 20, 'b'));  // written in ranges
    auto big = jobFor(local_ / "big.bin", area_ + "/big.bin");
    big.size += 1;
    big.done = results.sink("big");
    pool.Submit(std::move(big));
    auto bad = jobFor(local_ / "a.txt", "../outside.txt");
    bad.done = results.sink("bad");
    pool.Submit(std::move(bad));
    ASSERT_TRUE(results.waitFor(3));
    pool.Shutdown();
    EXPECT_EQ(results.byDest["a"].outcome, ShareWriteOutcome::Stale);
    EXPECT_EQ(results.byDest["big"].outcome, ShareWriteOutcome::Stale);
    EXPECT_FALSE(fs::exists(shareDir_ / area_ / "big.bin"));
    EXPECT_EQ(results.byDest["a"].error, ESTALE);
    EXPECT_EQ(results.byDest["bad"].error, EINVAL);
    EXPECT_EQ(readFile(shareDir_ / area_ / "a.txt"), "what the share had");
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}

// A helper that stops answering costs its process: killed by pid after the
// stall bound (program time, raised here), its file fails with 110.
TEST_F(NetShareWriter, StalledHelperIsKilledAfterTheBoundAndItsFileFailsWith110) {
    writeFile(local_ / "s.txt", "stalls");
    backup::ShareWriterPool::Options o;
    o.helpers = 1;  // connected when Open returns
    backup::ShareWriterPool pool(login(), o);
    ASSERT_EQ(pool.Open(), 0);
    const auto pids = pool.HelperPids();
    ASSERT_EQ(pids.size(), 1u);
    for (pid_t p : pids) ::kill(p, SIGSTOP);
    rb::Clock::setSpeed(300);  // 60 s in about 0.2 s
    Results results;
    auto j = jobFor(local_ / "s.txt", area_ + "/s.txt");
    j.done = results.sink("s");
    const double start = rb::Clock::programMs();
    pool.Submit(std::move(j));
    ASSERT_TRUE(results.waitFor(1, 60));
    const double took = rb::Clock::programMs() - start;
    rb::Clock::setSpeed(speed_);
    EXPECT_EQ(results.byDest["s"].outcome, ShareWriteOutcome::Stalled);
    EXPECT_EQ(results.byDest["s"].error, 110);
    EXPECT_GE(took, 60000.0);  // not before the bound
    const auto after = pool.HelperPids();
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(processGone(pids[0]));
    pool.Shutdown();
}

TEST_F(NetShareWriter, ShutdownEndsEveryHelperAtOnce) {
    std::string big(64u << 20, 'x');
    writeFile(local_ / "big.bin", big);
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    auto j = jobFor(local_ / "big.bin", area_ + "/big.bin");
    j.done = results.sink("big");
    pool.Submit(std::move(j));
    for (int i = 0; i < 20; ++i) {
        auto q = jobFor(local_ / "big.bin", area_ + "/q" + std::to_string(i));
        q.done = results.sink("q" + std::to_string(i));
        pool.Submit(std::move(q));
    }
    const auto pids = pool.HelperPids();
    ASSERT_FALSE(pids.empty());
    pool.Shutdown();
    for (pid_t p : pids) EXPECT_TRUE(processGone(p)) << p;
    EXPECT_TRUE(pool.HelperPids().empty());
    ASSERT_TRUE(results.waitFor(21, 5));  // every job answered by the time Shutdown returns
    int cancelled = 0;
    for (const auto& [d, r] : results.byDest) cancelled += r.outcome == ShareWriteOutcome::Cancelled;
    EXPECT_GE(cancelled, 15);
}

TEST_F(NetShareWriter, CredentialsAreNeverOnAHelpersCommandLineOrEnvironment) {
    // Samba maps an unknown user to the guest account ("map to guest").
    const std::string user = "pellora-user-4471", password = "Secret-Pw-9913";
    backup::ShareWriterPool pool(login(user, password), {});
    ASSERT_EQ(pool.Open(), 0);
    const auto pids = pool.HelperPids();
    ASSERT_FALSE(pids.empty());
    for (pid_t p : pids) {
        for (const char* what : {"cmdline", "environ"}) {
            const std::string text = readFile(fs::path("/proc") / std::to_string(p) / what);
            ASSERT_FALSE(text.empty() && std::string(what) == "cmdline") << p;
            EXPECT_EQ(text.find(password), std::string::npos) << what;
            EXPECT_EQ(text.find(user), std::string::npos) << what;
        }
        // Nothing of the program's environment either.
        EXPECT_EQ(readFile(fs::path("/proc") / std::to_string(p) / "environ").find("PELLORA_"), std::string::npos);
    }
    // And the files still arrive with those credentials.
    writeFile(local_ / "c.txt", "with a login");
    Results results;
    auto j = jobFor(local_ / "c.txt", area_ + "/c.txt");
    j.done = results.sink("c");
    pool.Submit(std::move(j));
    ASSERT_TRUE(results.waitFor(1));
    pool.Shutdown();
    EXPECT_EQ(results.byDest["c"].outcome, ShareWriteOutcome::Done);
}

// A cancelled copy leaves the old file as it was and nothing of the new one.
// The helper is held (SIGSTOP) at its first progress while the cancel goes
// out, so the copy cannot finish first.
TEST_F(NetShareWriter, CancelledCopyLeavesTheOldFileAndNoTemporaryFile) {
    writeFile(shareDir_ / area_ / "big.bin", "old");
    writeFile(local_ / "big.bin", std::string(128u << 20, 'n'));
    backup::ShareWriterPool::Options o;
    o.helpers = 1;
    backup::ShareWriterPool pool(login(), o);
    ASSERT_EQ(pool.Open(), 0);
    const pid_t helper = pool.HelperPids().at(0);
    Results results;
    std::atomic<uint64_t> id{0};
    std::atomic<bool> held{false};
    auto j = jobFor(local_ / "big.bin", area_ + "/big.bin");
    j.done = results.sink("big");
    j.progress = [&](uint64_t) {
        if (held.exchange(true)) return;
        ::kill(helper, SIGSTOP);
        while (id == 0) std::this_thread::yield();
        pool.Cancel(id);
    };
    id = pool.Submit(std::move(j));
    for (int i = 0; i < 1200 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the cancel is in the helper's socket by then
    ::kill(helper, SIGCONT);
    ASSERT_TRUE(results.waitFor(1));
    pool.Shutdown();
    EXPECT_EQ(results.byDest["big"].outcome, ShareWriteOutcome::Cancelled);
    EXPECT_EQ(results.byDest["big"].error, ECANCELED);
    EXPECT_EQ(readFile(shareDir_ / area_ / "big.bin"), "old");
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}

// Every name reaches the share as the mount would store it (ShareName): the
// characters the share refuses, names that are not UTF-8, a trailing space
// or period, long names. The share keeps named streams in extended
// attributes (test_share_writer.sh checks that it does), yet a name with a
// colon is a file of its own, never a stream of another: report.txt keeps
// its bytes and gains no stream.
TEST_F(NetShareWriter, NamesArriveAsTheMountStoresThem) {
    std::string sun;
    for (int i = 0; i < 85; ++i) sun += "\u65e5";  // 255 bytes
    const std::vector<std::string> names = {
        "report.txt:evil", "a*b", "q?", "say \"hi\"", "<in>", "a|b", "lat\xe9n.txt", "trail.", "trail ",
        "look\uff1ax", "ctl\x01", sun, std::string(200, 'x') + "\u00e9" + std::string(53, 'y'),
    };
    writeFile(shareDir_ / area_ / "report.txt", "the first report");
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    for (std::size_t i = 0; i < names.size(); ++i) {
        writeFile(local_ / std::to_string(i), "content of " + names[i]);
        auto j = jobFor(local_ / std::to_string(i), area_ + "/" + sw::ShareName(names[i]));
        j.done = results.sink(names[i]);
        pool.Submit(std::move(j));
    }
    ASSERT_TRUE(results.waitFor(names.size()));
    pool.Shutdown();
    std::set<std::string> want = {"report.txt"};
    for (const auto& n : names) {
        EXPECT_EQ(results.byDest[n].outcome, ShareWriteOutcome::Done) << n << " error " << results.byDest[n].error;
        EXPECT_EQ(readFile(shareDir_ / area_ / sw::ShareName(n)), "content of " + n) << n;
        want.insert(sw::ShareName(n));
    }
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(shareDir_ / area_)) there.insert(e.path().filename().string());
    EXPECT_EQ(there, want);
    EXPECT_EQ(readFile(shareDir_ / area_ / "report.txt"), "the first report");
    EXPECT_EQ(streamsOf(shareDir_ / area_ / "report.txt"), std::vector<std::string>{});
}

// A folder is never replaced by a file: the file fails with EISDIR and the
// folder stays as it was, visible, under its name.
TEST_F(NetShareWriter, AFileNeverReplacesAFolder) {
    writeFile(shareDir_ / area_ / "docs" / "a.txt", "backed up before");
    writeFile(local_ / "docs", "now a file");
    const ShareWriteResult result = writeOne(local_ / "docs", area_ + "/docs");
    EXPECT_EQ(result.outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(result.error, EISDIR);
    EXPECT_EQ(readFile(shareDir_ / area_ / "docs" / "a.txt"), "backed up before");
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(shareDir_ / area_)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"docs"});
}

// A name too long for an aside name is replaced the same way: the old file
// is moved aside (into an aside folder) and removed only once the new one
// is in place; it is never deleted under its own name.
TEST_F(NetShareWriter, ALongNameIsReplacedWithoutEverGoingMissing) {
    const std::string name = std::string(245, 'n') + ".txt";
    const fs::path serverFolder = shareDir_ / area_;
    writeFile(serverFolder / name, "old content");
    writeFile(local_ / "f", "new content");
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, serverFolder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    const ShareWriteResult result = writeOne(local_ / "f", area_ + "/" + name);
    EXPECT_EQ(result.outcome, ShareWriteOutcome::Done) << result.error;
    EXPECT_EQ(readFile(serverFolder / name), "new content");
    alignas(inotify_event) char buf[65536];
    int movedAway = -1, movedIn = -1;
    int i = 0;
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; ++i) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            const std::string en = e->len ? std::string(e->name) : std::string();
            EXPECT_FALSE((e->mask & IN_DELETE) && en == name) << "the old file was deleted under its name";
            if ((e->mask & IN_MOVED_FROM) && en == name) movedAway = i;
            if ((e->mask & IN_MOVED_TO) && en == name) movedIn = i;
            p += sizeof(inotify_event) + e->len;
        }
    ::close(in);
    EXPECT_GE(movedAway, 0) << "the old file was not moved aside";
    EXPECT_LT(movedAway, movedIn);
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(serverFolder)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{name});
}

// The helper driven directly: a part's file is one name in the
// destination's folder, a temporary name of the destination's own; any
// other name is refused before anything on the share is touched.
TEST_F(NetShareWriter, APartsFileIsATemporaryNameOfItsDestinationOnly) {
    const fs::path f = shareDir_ / area_;
    writeFile(f / "sub" / "keep.txt", "kept");
    writeFile(shareDir_ / "root-file.txt", "at the share's root");
    writeFile(local_ / "src", "source");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(sv[1], 3);
        const std::string helper = env("PELLORA_SMBWRITER");
        ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(sv[1]);
    auto send = [&](const sw::Record& r) {
        std::string out;
        ASSERT_TRUE(sw::Encode(r, out));
        ASSERT_EQ(::write(sv[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    };
    sw::Reader reader;
    auto next = [&](sw::Record& r) {
        for (;;) {
            if (reader.Next(r) == sw::Reader::Status::Got) return true;
            char buf[4096];
            const ssize_t n = ::read(sv[0], buf, sizeof buf);
            if (n <= 0) return false;
            reader.Feed(buf, static_cast<std::size_t>(n));
        }
    };
    sw::Record hello;
    hello.type = sw::Type::Hello;
    hello.server = env("PELLORA_NET_DEVICE");
    hello.share = "NAS_Public";
    send(hello);
    sw::Record ready;
    ASSERT_TRUE(next(ready));
    ASSERT_EQ(ready.type, sw::Type::Ready);
    ASSERT_EQ(ready.error, 0);
    struct stat st {};
    ASSERT_EQ(::stat((local_ / "src").c_str(), &st), 0);
    const std::string dest = area_ + "/sub/keep.txt";
    const std::string good = sw::TemporaryName("keep.txt", 9);
    const std::vector<std::string> temps = {
        "../../root-file.txt", "/" + good, "x/" + good, "..", "keep.txt", sw::TemporaryName("other.txt", 9),
        "../" + good, "../sub/" + good,
    };
    uint64_t id = 1;
    for (const auto& temp : temps)
        for (sw::Part part : {sw::Part::Drop, sw::Part::Commit, sw::Part::Range}) {
            sw::Record j;
            j.type = sw::Type::Job;
            j.id = id++;
            j.source = (local_ / "src").string();
            j.dest = dest;
            j.part = part;
            j.temp = temp;
            j.size = static_cast<uint64_t>(st.st_size);
            j.length = j.size;
            j.mtimeSec = st.st_mtim.tv_sec;
            j.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
            j.ctimeSec = st.st_ctim.tv_sec;
            j.ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
            send(j);
            sw::Record r;
            ASSERT_TRUE(next(r));
            EXPECT_EQ(r.type, sw::Type::Result);
            EXPECT_EQ(r.error, EINVAL) << temp << " part " << static_cast<int>(part);
        }
    ::close(sv[0]);  // the helper ends with its socket
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(readFile(f / "sub" / "keep.txt"), "kept");
    EXPECT_EQ(readFile(shareDir_ / "root-file.txt"), "at the share's root");
    fs::remove(shareDir_ / "root-file.txt");
    std::vector<std::string> there;
    for (const auto& e : fs::recursive_directory_iterator(shareDir_ / area_))
        there.push_back(fs::relative(e.path(), shareDir_ / area_).string());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"sub", "sub/keep.txt"}));
}

// The source is written to while the helper copies it (held at its first
// progress): the file is not put in place, the share keeps the old one.
TEST_F(NetShareWriter, SourceChangedDuringTheCopyIsNotPutInPlace) {
    writeFile(shareDir_ / area_ / "a.bin", "old");
    writeFile(local_ / "a.bin", std::string(48u << 20, 'a'));  // one helper's file, many writes
    backup::ShareWriterPool::Options o;
    o.helpers = 1;
    backup::ShareWriterPool pool(login(), o);
    ASSERT_EQ(pool.Open(), 0);
    const pid_t helper = pool.HelperPids().at(0);
    Results results;
    std::atomic<bool> changed{false};
    auto j = jobFor(local_ / "a.bin", area_ + "/a.bin");
    j.done = results.sink("a");
    const fs::path source = local_ / "a.bin";
    j.progress = [&](uint64_t) {
        if (changed.exchange(true)) return;
        ::kill(helper, SIGSTOP);
        // Same size, another modification time.
        const std::array<timespec, 2> t{timespec{0, UTIME_OMIT}, timespec{1234567890, 0}};
        ::utimensat(AT_FDCWD, source.c_str(), t.data(), 0);
        ::kill(helper, SIGCONT);
    };
    pool.Submit(std::move(j));
    ASSERT_TRUE(results.waitFor(1));
    pool.Shutdown();
    ASSERT_TRUE(changed);
    EXPECT_EQ(results.byDest["a"].outcome, ShareWriteOutcome::Stale);
    EXPECT_EQ(results.byDest["a"].error, ESTALE);
    EXPECT_EQ(readFile(shareDir_ / area_ / "a.bin"), "old");
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}

#ifdef PELLORA_SMBWRITER_FAILCLOSE
// A close that fails on the server (a test build of the helper fails every
// close): the file is not put in place and nothing of it is left.
TEST_F(NetShareWriter, FailedCloseOnTheServerIsNotPutInPlace) {
    writeFile(shareDir_ / area_ / "c.txt", "old");
    writeFile(local_ / "c.txt", "new content");
    backup::ShareWriterPool::Options o;
    o.helpers = 1;
    o.helperPath = PELLORA_SMBWRITER_FAILCLOSE;
    backup::ShareWriterPool pool(login(), o);
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    auto j = jobFor(local_ / "c.txt", area_ + "/c.txt");
    j.done = results.sink("c");
    pool.Submit(std::move(j));
    ASSERT_TRUE(results.waitFor(1));
    pool.Shutdown();
    EXPECT_EQ(results.byDest["c"].outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.byDest["c"].error, EIO);
    EXPECT_EQ(readFile(shareDir_ / area_ / "c.txt"), "old");
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}
#endif

// A new file in a folder the run made, whose source changes while it is
// written or that is cancelled then, is not left under its name, and
// nothing else of it is left either.
TEST_F(NetShareWriter, ANewFileThatFailsWhileWrittenIsNotLeftUnderItsName) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "source changed");
        const std::string folder = area_ + (cancel ? "/cancelled" : "/changed");
        writeFile(local_ / "a.bin", std::string(48u << 20, 'a'));  // a whole file, many writes
        backup::ShareWriterPool::Options o;
        o.helpers = 1;
        backup::ShareWriterPool pool(login(), o);
        ASSERT_EQ(pool.Open(), 0);
        ASSERT_EQ(call(pool, &backup::ShareWriterPool::MakeFolder, area_).outcome, ShareWriteOutcome::Done);
        ASSERT_TRUE(call(pool, &backup::ShareWriterPool::MakeFolder, folder).made);
        const pid_t helper = pool.HelperPids().at(0);
        Results results;
        std::atomic<uint64_t> id{0};
        std::atomic<bool> held{false};
        const fs::path source = local_ / "a.bin";
        auto j = jobFor(source, folder + "/a.bin");
        j.inFolderMade = true;
        j.done = results.sink("a");
        j.progress = [&](uint64_t) {
            if (held.exchange(true)) return;
            ::kill(helper, SIGSTOP);
            if (cancel) {
                while (id == 0) std::this_thread::yield();
                pool.Cancel(id);
            } else {
                const std::array<timespec, 2> t{timespec{0, UTIME_OMIT}, timespec{1234567890, 0}};
                ::utimensat(AT_FDCWD, source.c_str(), t.data(), 0);
            }
        };
        id = pool.Submit(std::move(j));
        for (int i = 0; i < 1200 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(held);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // a cancel is in the helper's socket by then
        ::kill(helper, SIGCONT);
        ASSERT_TRUE(results.waitFor(1));
        pool.Shutdown();
        EXPECT_EQ(results.byDest["a"].outcome, cancel ? ShareWriteOutcome::Cancelled : ShareWriteOutcome::Stale);
        EXPECT_FALSE(fs::exists(shareDir_ / folder / "a.bin"));
        EXPECT_EQ(leftovers(shareDir_ / folder), std::vector<std::string>{});
    }
}

// A name the run has no listing of (a file tried again, a single file) is
// asked the careful way: one that reaches a file another put there (in
// another letter case) or a folder never takes the new file, and nothing
// of the other is overwritten. (Where the run's listing answered that the
// name reaches nothing, it is not asked: see docs/share.md.)
TEST_F(NetShareWriter, ANewNameThatReachesAFileAfterAllIsNeverWrittenOver) {
    writeFile(local_ / "readme.txt", "ours");
    writeFile(local_ / "x.txt", "ours");
    backup::ShareWriterPool::Options o;
    o.helpers = 1;
    backup::ShareWriterPool pool(login(), o);
    ASSERT_EQ(pool.Open(), 0);
    ASSERT_TRUE(call(pool, &backup::ShareWriterPool::MakeFolder, area_).made);
    writeFile(shareDir_ / area_ / "Readme.TXT", "theirs");
    fs::create_directories(shareDir_ / area_ / "x.txt");
    Results results;
    for (const char* n : {"readme.txt", "x.txt"}) {
        auto j = jobFor(local_ / n, area_ + "/" + n);
        j.done = results.sink(n);
        pool.Submit(std::move(j));
    }
    ASSERT_TRUE(results.waitFor(2));
    pool.Shutdown();
    EXPECT_EQ(readFile(shareDir_ / area_ / "Readme.TXT"), "theirs");
    if (!fs::exists(shareDir_ / area_ / "readme.txt"))  // the share folds case
        EXPECT_EQ(results.byDest["readme.txt"].error, EEXIST);
    EXPECT_EQ(results.byDest["x.txt"].error, EISDIR);
    EXPECT_TRUE(fs::is_directory(shareDir_ / area_ / "x.txt"));
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}

// A FIFO put in the place of a file after it was checked fails that file at
// once, and holds no other copy up.
TEST_F(NetShareWriter, FifoInThePlaceOfACheckedFileFailsAtOnce) {
    writeFile(local_ / "f.txt", "a file");
    writeFile(local_ / "g.txt", "another");
    auto f = jobFor(local_ / "f.txt", area_ + "/f.txt");
    auto g = jobFor(local_ / "g.txt", area_ + "/g.txt");
    fs::remove(local_ / "f.txt");
    ASSERT_EQ(::mkfifo((local_ / "f.txt").c_str(), 0644), 0);
    backup::ShareWriterPool::Options o;
    o.helpers = 1;  // g waits behind f in the same helper
    backup::ShareWriterPool pool(login(), o);
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    f.done = results.sink("f");
    g.done = results.sink("g");
    pool.Submit(std::move(f));
    pool.Submit(std::move(g));
    ASSERT_TRUE(results.waitFor(2));
    pool.Shutdown();
    EXPECT_EQ(results.byDest["f"].outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(results.byDest["f"].error, EINVAL);
    EXPECT_EQ(results.byDest["g"].outcome, ShareWriteOutcome::Done);
    EXPECT_FALSE(fs::exists(shareDir_ / area_ / "f.txt"));
}

// A slow link (the script limits the computer's side to 1 Mbit/s): every
// helper shares it, so one write of a file takes far longer than a request
// of the SMB library may by its own default; the files arrive whole all the
// same, their progress seen by the pool.
class NetShareWriterSlowLink : public NetShareWriter {
protected:
    void SetUp() override {
        if (env("PELLORA_NET_SLOW").empty()) GTEST_SKIP() << "runs only on the limited link of test_share_writer.sh";
        NetShareWriter::SetUp();
    }
};

TEST_F(NetShareWriterSlowLink, FilesOfSomeMiBArriveWhole) {
    std::mt19937 gen(11);
    std::map<std::string, std::string> files;
    // Five files: four helpers share the link, one write each at a time.
    const std::size_t sizes[] = {2u << 20, 768u << 10, 768u << 10, 768u << 10, 768u << 10};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string data(sizes[i], '\0');
        for (std::size_t k = 0; k < data.size(); k += 512) data[k] = static_cast<char>(gen());
        files["f" + std::to_string(i) + ".bin"] = data;
    }
    for (const auto& [rel, data] : files) writeFile(local_ / rel, data);
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    std::atomic<uint64_t> partial{0};  // progress of the largest file before its end
    for (const auto& [rel, data] : files) {
        auto j = jobFor(local_ / rel, area_ + "/" + rel);
        j.done = results.sink(rel);
        if (rel == "f0.bin")
            j.progress = [&partial, size = data.size()](uint64_t b) {
                if (b < size) partial = b;
            };
        pool.Submit(std::move(j));
    }
    ASSERT_TRUE(results.waitFor(files.size(), 240));
    EXPECT_GT(partial.load(), 0u) << "no progress within the file";
    pool.Shutdown();
    for (const auto& [rel, data] : files) {
        EXPECT_EQ(results.byDest[rel].outcome, ShareWriteOutcome::Done) << rel << " error " << results.byDest[rel].error;
        EXPECT_TRUE(readFile(shareDir_ / area_ / rel) == data) << rel;
    }
}

// Folders made, checked and listed on the server itself: what the server
// answers is what the calls say, with the server's own errors.
TEST_F(NetShareWriter, FolderCallsAnswerWhatStandsOnTheServer) {
    const fs::path server = shareDir_ / area_;
    writeFile(server / "file.txt", "twelve bytes");
    ::utimensat(AT_FDCWD, (server / "file.txt").c_str(),
                std::array<timespec, 2>{timespec{1500000000, 0}, timespec{1500000000, 0}}.data(), 0);
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    using P = backup::ShareWriterPool;

    // Made: the call made the folder, nothing stood there before (what a
    // run takes for a folder with nothing in it).
    struct MakeCase {
        std::string path;
        ShareWriteOutcome outcome;
        int error;
        bool made;
    };
    for (const MakeCase& c : std::vector<MakeCase>{
             {area_ + "/new folder", ShareWriteOutcome::Done, 0, true},
             {area_ + "/new folder", ShareWriteOutcome::Done, 0, false},  // there already
             {area_ + "/NEW FOLDER", ShareWriteOutcome::Done, 0, false},  // the same, as the server folds it
             {area_ + "/new folder/sub", ShareWriteOutcome::Done, 0, true},
             {area_ + "/file.txt", ShareWriteOutcome::Failed, ENOTDIR, false},
             {area_ + "/missing/sub", ShareWriteOutcome::Failed, ENOENT, false},
             {"", ShareWriteOutcome::Done, 0, false},  // the share's root stands
         }) {
        const auto r = call(pool, &P::MakeFolder, c.path);
        EXPECT_EQ(r.outcome, c.outcome) << c.path << " error " << r.error;
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.made, c.made) << c.path;
        if (c.outcome == ShareWriteOutcome::Done) {
            EXPECT_TRUE(r.exists && r.folder) << c.path;
        }
    }
    EXPECT_TRUE(fs::is_directory(server / "new folder" / "sub"));
    EXPECT_TRUE(fs::is_regular_file(server / "file.txt"));
    EXPECT_FALSE(fs::exists(server / "missing"));

    const auto root = call(pool, &P::Stat, "");
    EXPECT_EQ(root.outcome, ShareWriteOutcome::Done);
    EXPECT_TRUE(root.exists && root.folder);
    const auto file = call(pool, &P::Stat, area_ + "/file.txt");
    EXPECT_EQ(file.outcome, ShareWriteOutcome::Done);
    EXPECT_TRUE(file.exists);
    EXPECT_FALSE(file.folder);
    EXPECT_EQ(file.size, 12u);
    EXPECT_EQ(file.mtime.tv_sec, 1500000000);
    const auto folder = call(pool, &P::Stat, area_ + "/new folder");
    EXPECT_TRUE(folder.exists && folder.folder);
    for (const std::string& missing : {area_ + "/nothing", area_ + "/missing/sub", area_ + "/file.txt/below"}) {
        const auto r = call(pool, &P::Stat, missing);
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << missing << " error " << r.error;
        EXPECT_FALSE(r.exists) << missing;
    }

    const auto gone = call(pool, &P::List, area_ + "/nothing");
    EXPECT_EQ(gone.outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(gone.error, ENOENT);
    const auto onFile = call(pool, &P::List, area_ + "/file.txt");
    EXPECT_EQ(onFile.outcome, ShareWriteOutcome::Failed);
    EXPECT_EQ(onFile.error, ENOTDIR);
    const auto small = call(pool, &P::List, area_);
    EXPECT_EQ(small.outcome, ShareWriteOutcome::Done);
    std::map<std::string, bool> names;
    for (const auto& e : small.entries) names[e.name] = e.folder;
    EXPECT_EQ(names, (std::map<std::string, bool>{{"file.txt", false}, {"new folder", true}}));
    pool.Shutdown();
}

// A folder of a few thousand entries comes whole, every name once, in
// several records (more than one record's worth of names).
TEST_F(NetShareWriter, LargeFolderIsListedWhole) {
    const fs::path server = shareDir_ / area_ / "many";
    fs::create_directories(server);
    std::map<std::string, uint64_t> want;
    std::size_t nameBytes = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "entry " + std::to_string(i) + std::string(40, 'x') + (i % 7 ? ".bin" : "");
        nameBytes += name.size();
        if (i % 7 == 0) {
            fs::create_directory(server / name);
            want[name] = ~uint64_t(0);
        } else {
            writeFile(server / name, std::string(static_cast<std::size_t>(i % 13), 'd'));
            want[name] = static_cast<uint64_t>(i % 13);
        }
    }
    ASSERT_GT(nameBytes, 2 * backup::sharewire::kMaxRecord);
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    const auto r = call(pool, &backup::ShareWriterPool::List, area_ + "/many");
    pool.Shutdown();
    ASSERT_EQ(r.outcome, ShareWriteOutcome::Done) << r.error;
    std::map<std::string, uint64_t> got;
    for (const auto& e : r.entries) {
        EXPECT_TRUE(got.emplace(e.name, e.folder ? ~uint64_t(0) : e.size).second) << "listed twice: " << e.name;
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// Before a file replaces what its name reaches, the helper checks that the
// server lists that file under the name asked for: a case the server folds
// or an 8.3 alias fails with EEXIST naming the file the server holds, and
// nothing is overwritten. Samba (default mangling) lists CON under an 8.3
// name of its own and resolves that name to CON; the alias is read here from
// the server's listing. A name the server keeps apart (dotless i and I) is
// a file of its own. Several rounds: the fault was intermittent.
TEST_F(NetShareWriter, AReplaceFollowsTheNameTheServerHolds) {
    const fs::path server = shareDir_ / area_;
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    writeFile(local_ / "new", "the new content");
    auto run = [&](backup::ShareWriteJob j) { return runJob(pool, std::move(j)); };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        fs::remove_all(server);
        writeFile(server / "README.txt", "the server's readme");
        writeFile(server / "CON", "the reserved name's");
        writeFile(server / "aux.txt", "another reserved name's");
        writeFile(server / "\u0131", "dotless i");
        const auto listed = call(pool, &backup::ShareWriterPool::List, area_);
        ASSERT_EQ(listed.outcome, ShareWriteOutcome::Done);
        std::string alias;  // the name the server lists CON under
        for (const auto& e : listed.entries)
            if (e.name != "README.txt" && e.name != "\u0131" && !e.name.ends_with(".TXT")) alias = e.name;
        ASSERT_NE(alias, "");
        ASSERT_NE(alias, "CON");
        ASSERT_NE(alias.find('~'), std::string::npos);

        // A case the server folds.
        auto r = run(jobFor(local_ / "new", area_ + "/readme.TXT"));
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Failed);
        EXPECT_EQ(r.error, EEXIST);
        EXPECT_EQ(r.otherName, "README.txt");
        // The reserved names themselves: listed under the server's 8.3
        // aliases, yet the files the names reach; replaced as any other.
        writeFile(local_ / "con", "CON, round " + std::to_string(round + 1));
        auto j = jobFor(local_ / "con", area_ + "/CON");
        j.reportFileId = true;
        r = run(j);
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << r.error << " " << r.otherName;
        const uint64_t conId = r.fileId;
        EXPECT_NE(conId, 0u);
        writeFile(local_ / "aux", "aux.txt, round " + std::to_string(round + 1));
        r = run(jobFor(local_ / "aux", area_ + "/aux.txt"));
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << r.error << " " << r.otherName;
        // Its alias, checked against the file met under CON: refused.
        j = jobFor(local_ / "new", area_ + "/" + alias);
        j.avoid = {conId};
        r = run(j);
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Failed);
        EXPECT_EQ(r.error, EEXIST);
        EXPECT_EQ(r.fileId, conId);
        // A pair the server keeps apart: both stand.
        j = jobFor(local_ / "new", area_ + "/I");
        j.reportFileId = true;
        r = run(j);
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << r.error;
        EXPECT_NE(r.fileId, 0u);
        // The file just written, reached again under a name checked against it.
        j = jobFor(local_ / "new", area_ + "/i");
        j.avoid = {r.fileId};
        const auto again = run(j);
        EXPECT_EQ(again.error, EEXIST);
        EXPECT_EQ(again.fileId, r.fileId);
        // A name that is the server's own is replaced as ever.
        r = run(jobFor(local_ / "new", area_ + "/README.txt"));
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << r.error;

        EXPECT_EQ(readFile(server / "README.txt"), "the new content");
        // A file named like the alias beside CON: the alias names two files,
        // and CON is left to the server's choice: refused.
        writeFile(server / alias, "the 8.3-looking file");
        r = run(jobFor(local_ / "new", area_ + "/CON"));
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Failed);
        EXPECT_EQ(r.error, EEXIST);
        EXPECT_EQ(readFile(server / alias), "the 8.3-looking file");
        fs::remove(server / alias);

        EXPECT_EQ(readFile(server / "CON"), "CON, round " + std::to_string(round + 1));
        EXPECT_EQ(readFile(server / "aux.txt"), "aux.txt, round " + std::to_string(round + 1));
        EXPECT_EQ(readFile(server / "\u0131"), "dotless i");
        EXPECT_EQ(readFile(server / "I"), "the new content");
        std::set<std::string> there;
        for (const auto& e : fs::directory_iterator(server)) there.insert(e.path().filename().string());
        EXPECT_EQ(there, (std::set<std::string>{"README.txt", "CON", "aux.txt", "\u0131", "I"}));
    }
    pool.Shutdown();
}

// A plain guest share (guests welcome, no forced user): the server lets its
// guest account write there, and an anonymous login only make folders. The
// helpers log in as its guest: a tree arrives, the server's files are the
// guest account's, and a file is replaced in a folder the guest made.
// On a device with an account named like the guest login, with the empty
// password (PELLORA_NET_GUEST_ACCOUNT names the local user the server maps
// it to), the login is that account's: the empty password must reach the
// server as what it is (its hash), or the account is refused.
TEST_F(NetShareWriter, APlainGuestShareTakesATreeFromItsGuest) {
    const fs::path guestDir = env("PELLORA_NET_GUEST_DIR");
    if (guestDir.empty()) GTEST_SKIP() << "the script gives no plain guest share";
    fs::remove_all(guestDir / area_);
    const std::vector<std::string> rels = {"a.txt", "d/b.bin", "d/e/c.dat"};
    for (const auto& rel : rels) writeFile(local_ / rel, rel + " first");
    backup::ShareWriterPool pool(login("", "", "NAS_Guest"), {});
    ASSERT_EQ(pool.Open(), 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 2) writeFile(local_ / "d/b.bin", "d/b.bin second");
        ASSERT_EQ(call(pool, &backup::ShareWriterPool::MakeFolder, area_).outcome, ShareWriteOutcome::Done);
        for (const auto& rel : rels) {
            const auto r = runJob(pool, jobFor(local_ / rel, area_ + "/" + rel));
            EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << rel << " error " << r.error;
        }
    }
    pool.Shutdown();
    const std::string account = env("PELLORA_NET_GUEST_ACCOUNT").empty() ? "nobody" : env("PELLORA_NET_GUEST_ACCOUNT");
    struct passwd* guest = ::getpwnam(account.c_str());
    for (const auto& rel : rels) {
        EXPECT_EQ(readFile(guestDir / area_ / rel), rel + (rel == "d/b.bin" ? " second" : " first")) << rel;
        struct stat st {};
        ASSERT_EQ(::stat((guestDir / area_ / rel).c_str(), &st), 0) << rel;
        if (guest) {
            EXPECT_EQ(st.st_uid, guest->pw_uid) << rel << ": not the account " << account << "'s";
        }
    }
    EXPECT_EQ(leftovers(guestDir / area_), std::vector<std::string>{});
    fs::remove_all(guestDir / area_);
}

namespace {

// The processes the server (PELLORA_NET_SMBD_PID) forked for its clients'
// connections.
std::vector<pid_t> serverConnections() {
    const pid_t server = static_cast<pid_t>(std::atoi(env("PELLORA_NET_SMBD_PID").c_str()));
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string st = readFile(e.path() / "stat");
        const std::size_t close = st.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(st.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == server)
            out.push_back(static_cast<pid_t>(std::stoi(n)));
    }
    return out;
}

}  // namespace

// A file takes its name only once whole, whatever ends its copy midway: a
// quit (the pool shut down, its helper killed) or the server's end of the
// connection (its process killed, as a server that stops and comes back).
// Meanwhile, and after a quit, nothing stands under its name, not even
// empty (only a temporary file the leftover rule removes); the next run (or
// the connection made again) stores it whole.
TEST_F(NetShareWriter, AFileTakesItsNameOnlyOnceWholeWhateverEndsItsCopy) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "a quit mid-file" : "the server's connection ended mid-file");
        if (!quit && env("PELLORA_NET_SMBD_PID").empty()) FAIL() << "the script gives no server's pid";
        const std::string folder = area_ + (quit ? "/quit" : "/server");
        const std::string data(48u << 20, quit ? 'q' : 's');  // a whole file, many writes
        writeFile(local_ / "a.bin", data);
        backup::ShareWriterPool::Options o;
        o.helpers = 1;
        auto pool = std::make_unique<backup::ShareWriterPool>(login(), o);
        ASSERT_EQ(pool->Open(), 0);
        ASSERT_EQ(call(*pool, &backup::ShareWriterPool::MakeFolder, area_).outcome, ShareWriteOutcome::Done);
        ASSERT_TRUE(call(*pool, &backup::ShareWriterPool::MakeFolder, folder).made);
        const pid_t helper = pool->HelperPids().at(0);
        Results results;
        std::atomic<bool> held{false};
        auto j = jobFor(local_ / "a.bin", folder + "/a.bin");
        j.inFolderMade = true;
        j.done = results.sink("a");
        j.progress = [&](uint64_t) {
            if (!held.exchange(true)) ::kill(helper, SIGSTOP);
        };
        pool->Submit(std::move(j));
        for (int i = 0; i < 1200 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(held);
        EXPECT_FALSE(fs::exists(shareDir_ / folder / "a.bin")) << "written under its name before it was whole";
        if (quit) {
            pool->Shutdown();
            pool.reset();
            EXPECT_FALSE(fs::exists(shareDir_ / folder / "a.bin")) << "left under its name by a quit";
            // The next run: the leftover rule, then the file.
            backup::ShareWriterPool next(login(), o);
            ASSERT_EQ(next.Open(), 0);
            Results tidy;
            next.Tidy(folder, tidy.sink("tidy"));
            ASSERT_TRUE(tidy.waitFor(1));
            auto again = jobFor(local_ / "a.bin", folder + "/a.bin");
            again.nameAbsent = true;
            EXPECT_EQ(runJob(next, std::move(again)).outcome, ShareWriteOutcome::Done);
            next.Shutdown();
        } else {
            const auto connections = serverConnections();
            ASSERT_FALSE(connections.empty());
            for (pid_t p : connections) ::kill(p, SIGKILL);
            for (pid_t p : connections)
                for (int i = 0; i < 200 && !processGone(p); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(fs::exists(shareDir_ / folder / "a.bin")) << "left under its name by the server";
            ::kill(helper, SIGCONT);
            // Its connection broke: the file is copied again whole on a new one.
            ASSERT_TRUE(results.waitFor(1));
            EXPECT_EQ(results.byDest["a"].outcome, ShareWriteOutcome::Done) << results.byDest["a"].error;
            pool->Shutdown();
        }
        EXPECT_TRUE(readFile(shareDir_ / folder / "a.bin") == data);
        EXPECT_EQ(leftovers(shareDir_ / folder), std::vector<std::string>{});
    }
}

#ifdef PELLORA_SMBWRITER_CUTREPLACE
// A replace cut after the old file went aside and before the new one took
// its name (a test build of the helper ends there, as a link lost then):
// the file fails as its helper's end, its result says where the old file
// is meanwhile, and the next request the share answers puts the old file
// back under its name. Whether the run's listing showed the name or the
// helper asked the server, the same.
TEST_F(NetShareWriter, ACutReplacePutsTheOldFileBackAtTheNextAnswer) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "the name listed" : "the server asked");
        const std::string folder = area_ + (listed ? "/listed" : "/asked");
        writeFile(shareDir_ / folder / "doc.txt", "the earlier backup");
        writeFile(local_ / "doc.txt", "the new bytes");
        backup::ShareWriterPool::Options o;
        o.helpers = 1;
        o.helperPath = PELLORA_SMBWRITER_CUTREPLACE;
        backup::ShareWriterPool pool(login(), o);
        ASSERT_EQ(pool.Open(), 0);
        auto j = jobFor(local_ / "doc.txt", folder + "/doc.txt");
        j.nameListed = listed;
        const ShareWriteResult r = runJob(pool, std::move(j));
        EXPECT_EQ(r.outcome, ShareWriteOutcome::HelperLost);
        EXPECT_EQ(r.error, backup::kHelperEnded);
        EXPECT_EQ(r.aside.rfind(folder + "/.doc.txt.pellora-old-", 0), 0u) << r.aside;
        // The next answer of the share: a call the pool's next helper takes
        // after the old file is back.
        EXPECT_EQ(call(pool, &backup::ShareWriterPool::Stat, folder + "/doc.txt").exists, true);
        EXPECT_EQ(readFile(shareDir_ / folder / "doc.txt"), "the earlier backup");
        EXPECT_FALSE(fs::exists(shareDir_ / r.aside));
        pool.Shutdown();
    }
}
#endif
