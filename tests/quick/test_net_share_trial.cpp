// A user's tree through runs into a real share, as a user meets them: run
// by tests/net/test_share_trial.sh in the computer namespace, with Samba's
// smbd on its defaults serving NAS_Public in a device namespace (counting
// its requests). A few hundred files in nested folders with the names that
// meet on the share (twins in letter case, a user's own 8.3 names, an 8.3
// name the server gives another file; folders whose names differ only in
// letter case, a folder beside a file of its name, twins below twins),
// names the share cannot hold as written, and a user's own files named
// like the program's: a quick backup, three more with files changed,
// added, removed and renamed between them (a twin folder renamed into
// another case, then into a name of its own), then incremental runs (a
// file of one twin changed alone, a twin folder removed). After each run the server's own
// folder holds every file's bytes and date, nothing of the program's, and
// the log says what happened to each file.
#include "tests/quick/net_quick_fixture.h"

#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "tests/support/smbnames.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quicktest {
namespace {

namespace sw = backup::sharewire;

class NetShareTrial : public NetQuick {
protected:
    // The source: path below src -> bytes; and its dates.
    std::map<std::string, std::string> content;
    std::mt19937 rng{20261215};
    fs::path src;

    std::string bytes(std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    }
    // A date with nanoseconds: `ago` seconds before now.
    void date(const std::string& rel, int64_t ago) {
        const struct timespec t[2] = {{std::time(nullptr) - ago, static_cast<long>(rng() % 1000000000)},
                                      {std::time(nullptr) - ago, static_cast<long>(rng() % 1000000000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / rel).c_str(), t, 0), 0) << rel;
    }
    void put(const std::string& rel, std::string data, int64_t ago) {
        write(src / rel, data);
        content[rel] = std::move(data);
        date(rel, ago);
    }
    void drop(const std::string& rel) {
        fs::remove(src / rel);
        content.erase(rel);
    }
    // New bytes of the same size, the file's date kept to the nanosecond:
    // a change neither its size nor its date shows.
    void rewrite(const std::string& rel) {
        struct stat st {};
        ASSERT_EQ(::stat((src / rel).c_str(), &st), 0) << rel;
        write(src / rel, content[rel] = bytes(content[rel].size()));
        const struct timespec t[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / rel).c_str(), t, 0), 0) << rel;
    }
    // rel given the date of `as`, to the nanosecond.
    void dateAs(const std::string& rel, const std::string& as) {
        struct stat st {};
        ASSERT_EQ(::stat((src / as).c_str(), &st), 0) << as;
        const struct timespec t[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / rel).c_str(), t, 0), 0) << rel;
    }
    // A folder of the source renamed: its files' backups stay where they
    // are (kept), and its files go under the new name.
    void renameFolder(const std::string& from, const std::string& to, std::map<std::string, std::string>& kept) {
        fs::rename(src / from, src / to);
        std::map<std::string, std::string> moved;
        for (auto it = content.begin(); it != content.end();) {
            if (it->first.rfind(from + "/", 0) != 0) {
                ++it;
                continue;
            }
            kept[it->first] = it->second;
            moved[to + it->first.substr(from.size())] = std::move(it->second);
            it = content.erase(it);
        }
        content.merge(moved);
    }

    // What the server holds for a path below the source: its share name,
    // each part found as the server's disk holds it (a folder of the
    // source whose name differs only in letter case from one made first
    // is that one there).
    fs::path onServer(const std::string& rel) const {
        auto upper = [](std::string n) {
            for (char& c : n)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            return n;
        };
        fs::path at = shareDir / "Trial";
        for (const auto& part : fs::path(sw::SharePath(rel))) {
            std::error_code ec;
            fs::path next = at / part;
            if (!fs::exists(next, ec))
                for (const auto& d : fs::directory_iterator(at, ec))
                    if (upper(d.path().filename().string()) == upper(part.string())) {
                        next = d.path();
                        break;
                    }
            at = std::move(next);
        }
        return at;
    }

    // After a run: each file expected stored holds its bytes and date on
    // the server, each expected to fail has one row with its code and
    // nothing under its name but what another file put there, the summary
    // counts every file, and nothing of the program's is left.
    struct Expect {
        std::map<std::string, std::string> fails;  // path below src -> what its row holds
        std::map<std::string, std::string> kept;   // backups of files gone from the source -> bytes
    };
    void check(const std::string& what, const Expect& e, uint64_t copied, bool incremental = false) {
        SCOPED_TRACE(what);
        const auto rows = failedRows();
        for (const auto& [rel, data] : content) {
            const std::string shown = "Trial/" + sw::SharePath(rel);
            const auto f = e.fails.find(rel);
            if (f != e.fails.end()) {
                const auto row = rows.find("Trial/" + rel);
                if (row == rows.end()) {
                    ADD_FAILURE() << rel << " did not fail";
                    continue;
                }
                EXPECT_NE(row->second.find(f->second), std::string::npos) << row->second;
                continue;
            }
            if (rows.count("Trial/" + rel)) ADD_FAILURE() << rows.at("Trial/" + rel);
            struct stat local {}, there {};
            ASSERT_EQ(::stat((src / rel).c_str(), &local), 0) << rel;
            if (::stat(onServer(rel).c_str(), &there) != 0) {
                ADD_FAILURE() << shown << " is not on the server";
                continue;
            }
            EXPECT_TRUE(readFile(onServer(rel)) == data) << shown << " does not hold the source's bytes";
            EXPECT_EQ(there.st_mtim.tv_sec, local.st_mtim.tv_sec) << shown << ": the date";
            EXPECT_EQ(there.st_mtim.tv_nsec / 1000, local.st_mtim.tv_nsec / 1000) << shown << ": the date's microseconds";
        }
        for (const auto& [rel, data] : e.kept)
            EXPECT_TRUE(readFile(onServer(rel)) == data) << rel << ": the backup of a file gone from the source";
        EXPECT_EQ(rows.size(), e.fails.size());
        for (const auto& [rel, row] : rows)
            if (!e.fails.count(rel.substr(6))) ADD_FAILURE() << "failed: " << row;
        const auto& c = App().backup_engine().counts();
        EXPECT_EQ(c.failed_count, e.fails.size());
        // An incremental run also copies again, unchanged, the user's 8.3
        // names of a folder where a name of the source is not listed (a
        // twin the server folds onto the other): such a name counts as
        // there only while the server lists all the others.
        if (incremental) {
            EXPECT_GE(c.file_count, copied);
            EXPECT_LE(c.file_count, copied + 2);
        } else {
            EXPECT_EQ(c.file_count, copied);
        }
        // The summary says as much.
        const std::string summary = scalar("select mesg from t_log where mesg like 'Total %' order by rowid desc limit 1");
        EXPECT_NE(summary.find(" " + std::to_string(c.file_count) + " files success, " + std::to_string(c.failed_count) +
                               " files failed"),
                  std::string::npos)
            << summary;
        // Nothing of the program's beside the files; the user's own names
        // of that look stay.
        for (const auto& p : fs::recursive_directory_iterator(shareDir)) {
            const std::string n = p.path().filename().string();
            if (sw::IsTemporaryFileName(n) || sw::AsideTarget(n) || sw::IsAsideFolderName(n) || sw::IsProbeFolderName(n))
                ADD_FAILURE() << "left on the server: " << p.path();
        }
        if (!content.count("Odd/CON")) return;
        for (const auto& n : lookalikes) EXPECT_TRUE(fs::exists(shareDir / "Trial" / "Odd" / n)) << n << " was removed";
        EXPECT_EQ(readFile(shareDir / "Trial" / "Odd" / ".theirs.txt.pellora-old-abcdefghijkl"), "a user's own, on the share");
    }

    // A user's own names that look like the program's temporary and aside
    // names (their checks do not hold).
    std::vector<std::string> lookalikes = {".notes.txt.pellora-abcdef123456", ".notes.txt.pellora-old-abcdefghijkl",
                                           "notes.txt.pellora-x", ".pellora-old-zzzzzzzzzzzz"};

    void runQuick() {
        exec("delete from t_log");
        runQuickBackup(src);
    }
    // The incremental task (7) of src into the share's root, its since time
    // given.
    void runIncremental(int64_t since, bool first) {
        if (first) {
            addTask(7, "incremental", src.string(), (volumes() / deviceMac).string());
            exec("update task set incr='True' where t_id=7");
        }
        exec("update task set last_backup_time=? where t_id=7", {rb::Date::FromUnix(since).SQLDateTime()});
        exec("delete from t_log");
        exec("delete from task_queue");
        exec("insert into task_queue(t_id,queue_time,mode) values(7,'2026-01-01 10:00:00','RUN')");
        ASSERT_TRUE(::main_backup().start_queue_thread(false));
        waitQueueIdle();
    }
};

TEST_F(NetShareTrial, AUsersTreeThroughQuickAndIncrementalRunsStaysWholeAndSaid) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    discoverAndChoose(true);
    src = dir("Trial");
    constexpr int64_t kDay = 86400;
    // Some 300 ordinary files in nested folders, dated days ago.
    const std::vector<std::string> folders = {"Projects/2026/Q1", "Projects/2026/Q2", "Projects/Old",
                                              "Photos/Trip 2025", "Photos/Trip 2025/raw", "Docs",
                                              "Docs/Archive/2019", "Music/Live"};
    std::vector<std::string> plain;
    for (std::size_t d = 0; d < folders.size(); ++d)
        for (int i = 0; i < 36; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/file %02d%s", folders[d].c_str(), i, i % 3 ? ".txt" : ".dat");
            const std::size_t size = i % 17 == 16 ? 0 : i % 29 == 28 ? (1 << 20) + rng() % 3000000 : rng() % 40000;
            put(name, bytes(size), 3 * kDay + static_cast<int64_t>(rng() % 10000));
            plain.push_back(name);
        }
    // A large file, copied in ranges.
    put("Photos/Trip 2025/video.mov", bytes((66 << 20) + 12345), 4 * kDay);
    // Names that meet on the share: twins in letter case, a user's own 8.3
    // names (alone, beside a long name), names Windows reserves, names the
    // share cannot hold as written.
    const std::vector<std::string> tricky = {
        "Mixed/Report.txt", "Mixed/report.TXT",  "Mixed/draft~1.txt", "Mixed/X~1.TXT", "Mixed/Xlongname.txt",
        "Mixed/PROGRA~1",   "Mixed/Report of the year.txt", "Odd/CON", "Odd/aux.txt", "Odd/a:b", "Odd/trailing.",
        "Odd/ends in space ", "Odd/why?.txt", "Odd/é and ü.txt"};
    for (const auto& t : tricky) put(t, t + " " + bytes(100 + rng() % 2000), 3 * kDay);
    // Too long for the share once its characters are mapped.
    const std::string tooLong = "Odd/" + std::string(100, ':') + ".txt";
    put(tooLong, "too long", 3 * kDay);
    // A user's own files named like the program's temporary and aside names.
    for (const auto& n : lookalikes)
        if (n != ".pellora-old-zzzzzzzzzzzz") put("Odd/" + n, "mine: " + n, 3 * kDay);
    put("Odd/.pellora-old-zzzzzzzzzzzz/inside.txt", "in a folder of mine", 3 * kDay);
    // Folders whose names differ only in letter case, one folder on the
    // share: twins holding a file of one name, of one size and date and
    // other bytes (and of names in other cases), each holding names the
    // other does not; a folder beside a file of its name; twins below twins.
    auto twins = [&](const std::string& first, const std::string& second) {
        const std::size_t size = 300 + rng() % 3000;
        put(first, bytes(size), 3 * kDay);
        put(second, bytes(size), 3 * kDay);
        dateAs(second, first);
    };
    twins("Twins/Photos/same.jpg", "Twins/photos/same.jpg");
    twins("Twins/Photos/Mixed.txt", "Twins/photos/MIXED.TXT");
    put("Twins/Photos/upper only.jpg", bytes(rng() % 3000), 3 * kDay);
    put("Twins/photos/lower only.jpg", bytes(rng() % 3000), 3 * kDay);
    twins("Twins/Music/song.mp3", "Twins/music/song.mp3");
    put("Twins/music/lower only.mp3", bytes(rng() % 3000), 3 * kDay);
    twins("Twins/A/b/deep.txt", "Twins/a/B/deep.txt");
    put("Twins/A/b/first only.txt", bytes(rng() % 3000), 3 * kDay);
    put("Twins/a/B/second only.txt", bytes(rng() % 3000), 3 * kDay);
    put("Twins/Thing/inside.txt", bytes(rng() % 3000), 3 * kDay);
    put("Twins/thing", bytes(rng() % 3000), 3 * kDay);
    // One the share holds already, not in the source.
    fs::create_directories(shareDir / "Trial" / "Odd");
    write(shareDir / "Trial" / "Odd" / ".theirs.txt.pellora-old-abcdefghijkl", "a user's own, on the share");

    Expect e;
    const std::string eexist = "error code=17, the same name on the share as [";
    e.fails["Mixed/report.TXT"] = eexist + "Report.txt]";
    e.fails[tooLong] = "error code=36";
    // The second of each pair in the walk's order fails naming the first by
    // its path, the file beside the folder of its name naming the folder.
    const std::string twinOf = eexist + "Trial/Twins/";
    e.fails["Twins/photos/same.jpg"] = twinOf + "Photos/same.jpg]";
    e.fails["Twins/photos/MIXED.TXT"] = twinOf + "Photos/Mixed.txt]";
    e.fails["Twins/music/song.mp3"] = twinOf + "Music/song.mp3]";
    e.fails["Twins/a/B/deep.txt"] = twinOf + "A/b/deep.txt]";
    e.fails["Twins/thing"] = eexist + "Thing]";
    std::printf("the tree: %zu files\n", content.size());

    // Run 1: a quick backup of it all.
    uint64_t before = settledRequests()[""];
    runQuick();
    uint64_t cost = settledRequests()[""] - before;
    std::printf("run 1 (quick, all new): %llu requests for %zu files\n", static_cast<unsigned long long>(cost),
                content.size());
    check("run 1", e, content.size() - e.fails.size());

    // The 8.3 name the server gives a long name: a user's file of just that
    // name, added, fails naming the long one, whose backup stays its own.
    const std::string alias = rbtest::ShareAltName(deviceIp, "NAS_Public", "Trial/Mixed/Report of the year.txt");
    ASSERT_NE(alias.find('~'), std::string::npos) << "the server gave no 8.3 name: " << alias;

    // Runs 2-4: quick backups, files changed, added, removed and renamed
    // between them.
    for (int run = 2; run <= 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // What the run before stored: a file changed and then removed or
        // renamed before this run leaves its earlier bytes on the share.
        const auto stored = content;
        for (int k = 0; k < 12; ++k) {  // changed: new bytes, new size, or the same size
            const std::string& rel = plain[rng() % plain.size()];
            if (!content.count(rel)) continue;
            const std::size_t size = k % 3 == 0 ? content[rel].size() : rng() % 60000;
            put(rel, bytes(size), 2 * kDay - run * 3600);
        }
        for (int k = 0; k < 5; ++k)  // added, one in a folder of its own
            put("Projects/2026/Q" + std::to_string(run + 1) + "/new " + std::to_string(k) + ".txt", bytes(rng() % 9000),
                kDay);
        for (int k = 0; k < 4; ++k) {  // removed: the backup stays
            const std::string rel = plain[rng() % plain.size()];
            if (!content.count(rel)) continue;
            e.kept[rel] = stored.at(rel);
            drop(rel);
        }
        for (int k = 0; k < 3; ++k) {  // renamed: under the new name as well
            const std::string rel = plain[rng() % plain.size()];
            if (!content.count(rel)) continue;
            const std::string data = content[rel];
            e.kept[rel] = stored.at(rel);
            const std::string to = rel + " (renamed " + std::to_string(run) + ")";
            fs::rename(src / rel, src / to);
            content.erase(rel);
            content[to] = data;
        }
        // The twins and the user's 8.3 names change every time.
        for (const auto& t : tricky) put(t, t + " run " + std::to_string(run) + " " + bytes(rng() % 500), kDay);
        // Twin folders: files changed in one twin only, of one size and
        // date; one renamed into another letter case, which the walk now
        // meets first, then into a name of its own.
        if (run == 2) {
            rewrite("Twins/photos/same.jpg");
            put("Twins/photos/lower only.jpg", bytes(rng() % 3000), kDay);
            put("Twins/photos/new below.txt", bytes(rng() % 3000), kDay);
            put("Twins/a/B/new below.txt", bytes(rng() % 3000), kDay);
        } else if (run == 3) {
            rewrite("Twins/Photos/same.jpg");
            renameFolder("Twins/music", "Twins/MUSIC", e.kept);
            e.kept.erase("Twins/music/song.mp3");  // never stored
            e.fails.erase("Twins/music/song.mp3");
            e.fails["Twins/MUSIC/song.mp3"] = twinOf + "Music/song.mp3]";
        } else {
            renameFolder("Twins/MUSIC", "Twins/Music live", e.kept);
            e.kept.erase("Twins/MUSIC/song.mp3");
            e.fails.erase("Twins/MUSIC/song.mp3");
        }
        // An 8.3 name of the form the server gives its own, beside names it
        // gives one: stored while it reaches nothing, then left to the doubt.
        e.fails["Mixed/PROGRA~1"] = "error code=17";
        if (run == 2) {
            put("Mixed/" + alias, "named like the server's 8.3 name", kDay);
            e.fails["Mixed/" + alias] = eexist + "Report of the year.txt]";
        }
        before = settledRequests()[""];
        runQuick();
        cost = settledRequests()[""] - before;
        std::printf("run %d (quick): %llu requests for %zu files\n", run, static_cast<unsigned long long>(cost),
                    content.size());
        check("run " + std::to_string(run), e, content.size() - e.fails.size());
    }

    // Run 5: an incremental task; a few files changed since an hour ago,
    // some added with old dates; the failed ones are tried again and fail
    // again.
    std::set<std::string> changedNow;
    for (int k = 0; k < 10; ++k) {
        const std::string& rel = plain[rng() % plain.size()];
        if (!content.count(rel) || changedNow.count(rel)) continue;
        put(rel, bytes(rng() % 50000), 60);
        changedNow.insert(rel);
    }
    for (int k = 0; k < 4; ++k) {
        const std::string rel = "Docs/Archive/2019/added " + std::to_string(k) + ".txt";
        put(rel, bytes(rng() % 5000), 3 * kDay);  // an old date: absent on the share all the same
        changedNow.insert(rel);
    }
    put("Mixed/Report.txt", "the twin, changed for the incremental run", 60);
    changedNow.insert("Mixed/Report.txt");
    // The second of twin folders' files changed alone: it fails again, and
    // the first, unchanged, is not taken for changed by its twin's date.
    put("Twins/photos/same.jpg", bytes(content["Twins/photos/same.jpg"].size()), 60);
    put("Twins/a/B/second only.txt", bytes(rng() % 3000), 60);
    changedNow.insert("Twins/a/B/second only.txt");
    const std::size_t expected = changedNow.size();
    const int64_t since = std::time(nullptr) - 3600;
    before = settledRequests()[""];
    runIncremental(since, true);
    cost = settledRequests()[""] - before;
    std::printf("run 5 (incremental): %llu requests, %zu files changed or added\n", static_cast<unsigned long long>(cost),
                expected);
    check("run 5", e, expected, true);

    // What a replaced and a new file cost: incremental runs with nothing
    // changed, one file changed, one file added, each since the moment
    // before its change (the requests' count waits some seconds).
    struct Round {
        const char* what;
        const char* rel;
        uint64_t copied;
    } rounds[] = {{"nothing changed", nullptr, 0},
                  {"one file replaced", "Docs/file 05.txt", 1},
                  {"one file added", "Docs/one more.txt", 1}};
    uint64_t nothing = 0;
    for (const Round& r : rounds) {
        const int64_t sinceNow = std::time(nullptr) - 1;
        if (r.rel) put(r.rel, bytes(3000), 0);
        before = settledRequests()[""];
        runIncremental(sinceNow, false);
        cost = settledRequests()[""] - before;
        if (!r.rel) nothing = cost;

        std::printf("incremental, %s: %llu requests (%lld beside the run with nothing changed)\n", r.what,
                    static_cast<unsigned long long>(cost), static_cast<long long>(cost - nothing));
        check(r.what, e, r.copied, true);
    }

    // Twin folders in incremental runs: the first twin's file changed
    // alone, of its size; then the first of the nested twins removed, its
    // files' backups kept but the one whose twin's file (failed in the run
    // before, so tried again whatever its date) now takes the name.
    const std::time_t changed = std::time(nullptr);
    put("Twins/Photos/same.jpg", bytes(content["Twins/Photos/same.jpg"].size()), 0);
    runIncremental(changed - 1, false);
    check("incremental, the first twin changed", e, 1, true);
    // The next run's since instant whole seconds after that change.
    while (std::time(nullptr) < changed + 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t sinceRemoved = std::time(nullptr) - 1;
    for (auto it = content.begin(); it != content.end();)
        if (it->first.rfind("Twins/A/", 0) == 0) {
            e.kept.insert(*it);
            it = content.erase(it);
        } else {
            ++it;
        }
    fs::remove_all(src / "Twins" / "A");
    e.kept.erase("Twins/A/b/deep.txt");
    e.fails.erase("Twins/a/B/deep.txt");
    runIncremental(sinceRemoved, false);
    check("incremental, a twin folder removed", e, 1, true);
}

// Runs whose server the script acts on at the moment a file's earlier
// backup is aside.
class NetShareAside : public NetShareTrial {
protected:
    void SetUp() override {
        NetShareTrial::SetUp();
        if (IsSkipped()) return;
        if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
        request = env("PELLORA_NET_SERVER_REQUEST");
        done = env("PELLORA_NET_SERVER_DONE");
        if (request.empty() || done.empty()) GTEST_SKIP() << "run by tests/net/test_share_trial.sh, which acts on the server";
    }
    // Has the script do `what` to the server, and waits until it did.
    void ask(const std::string& what) {
        fs::remove(done);
        write(request, what);
        ASSERT_TRUE(rbtest::waitFor([&] { return readFile(done) == what + "\n"; }, 60000)) << "the script did not " << what;
    }
    // Forty files backed up, then each changed (their backups in `before`).
    void backedUpThenChanged() {
        discoverAndChoose(true);
        src = dir("Trial");
        for (int i = 0; i < 40; ++i) put("Docs/doc " + std::to_string(i) + ".txt", bytes(2000 + rng() % 9000), 86400);
        runQuick();
        ASSERT_EQ(App().backup_engine().counts().file_count, content.size());
        before = content;
        for (auto& [rel, data] : content) put(rel, bytes(3000 + rng() % 9000), 3600);
    }
    // Starts a quick backup with the server's renames held, and returns once
    // an earlier backup stands aside with its name free (`aside`, `name`).
    void runUntilAside(std::string& aside, std::string& name) {
        ASSERT_NO_FATAL_FAILURE(ask("hold-renames"));
        exec("delete from t_log");
        win::QuickBackup& q = openQuickBackup();
        q.Edit_Src.Text(src.string());
        q.But_Run.Push();
        const fs::path folder = shareDir / "Trial" / "Docs";
        ASSERT_TRUE(rbtest::waitFor(
            [&] {
                std::error_code ec;
                for (const auto& p : fs::directory_iterator(folder, ec)) {
                    const std::string n = p.path().filename().string();
                    const auto target = sw::AsideTarget(n);
                    if (target && !fs::exists(folder / *target)) {
                        aside = n;
                        name = *target;
                        return true;
                    }
                }
                return false;
            },
            120000))
            << "no earlier backup was seen aside";
    }
    fs::path request, done;
    std::map<std::string, std::string> before;
};

// The link to the server is cut while a file's earlier backup is aside
// (the server's renames are held a moment by the script, so that the
// moment can be met: the old file aside, its name not yet taken by the new
// one), and the server dies with it. The run ends within its stall bound;
// no file is short or missing under its name but the one whose row says
// where its earlier backup is kept; every other file holds its old or its
// new bytes, and the run counts every file. Once the server is back, the
// next run puts the earlier backup back before anything else, replaces it,
// and leaves nothing of its own.
TEST_F(NetShareAside, ALinkCutWhileAFileIsAsideLosesNoBackup) {
    ASSERT_NO_FATAL_FAILURE(backedUpThenChanged());
    const auto old = before;

    std::string aside, name;
    ASSERT_NO_FATAL_FAILURE(runUntilAside(aside, name));
    const fs::path folder = shareDir / "Trial" / "Docs";
    ASSERT_NO_FATAL_FAILURE(ask("cut"));
    EXPECT_TRUE(fs::exists(folder / aside)) << aside;
    EXPECT_FALSE(fs::exists(folder / name)) << name;
    // The stall bound, a minute, passes in 3 s from here.
    rb::Clock::setSpeed(20);
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 180000)) << "the run did not end";
    rb::Clock::setSpeed(1);

    const auto rows = failedRows();
    const auto& c = App().backup_engine().counts();
    std::printf("cut while [%s] was aside: %llu copied, %llu failed\n", aside.c_str(),
                static_cast<unsigned long long>(c.file_count), static_cast<unsigned long long>(c.failed_count));
    for (const auto& [r, row] : rows)
        if (row.find("kept as") != std::string::npos) std::printf("  %s\n", row.c_str());
    EXPECT_EQ(c.file_count + c.failed_count, content.size());
    EXPECT_EQ(rows.size(), c.failed_count);
    const std::string rel = "Docs/" + name;
    ASSERT_TRUE(rows.count("Trial/" + rel)) << rel << " did not fail";
    EXPECT_NE(rows.at("Trial/" + rel).find(", the earlier backup is kept as [" + aside + "] until the share answers again"),
              std::string::npos)
        << rows.at("Trial/" + rel);
    EXPECT_EQ(readFile(folder / aside), old.at(rel)) << "the earlier backup aside";
    // Every other file holds its old or its new bytes under its name, or,
    // cut aside as well, its row says where its earlier backup is.
    const std::string kept = ", the earlier backup is kept as [";
    for (const auto& [r, data] : content) {
        if (r == rel) continue;
        const auto row = rows.find("Trial/" + r);
        if (row == rows.end()) {
            EXPECT_TRUE(readFile(onServer(r)) == data) << r << " is counted as copied but does not hold its new bytes";
            continue;
        }
        if (fs::exists(onServer(r))) {
            const std::string there = readFile(onServer(r));
            EXPECT_TRUE(there == old.at(r) || there == data) << r << " holds neither its old nor its new bytes";
            continue;
        }
        const auto at = row->second.find(kept);
        ASSERT_NE(at, std::string::npos) << r << " is gone, and its row says nothing of its earlier backup: " << row->second;
        const std::string where = row->second.substr(at + kept.size(), row->second.find(']', at) - at - kept.size());
        EXPECT_EQ(readFile(folder / where), old.at(r)) << r << ": its earlier backup, aside";
    }

    // The server back: the next run mends it all.
    ASSERT_NO_FATAL_FAILURE(ask("mend"));
    runQuick();
    Expect e;
    check("the run after the cut", e, content.size());
}

// The program is sent SIGTERM while the server hangs (stopped) with a
// file's earlier backup aside: it ends at once and in order, and nothing
// stands half-written under a name (each holds its old or its new bytes,
// or is free with its old bytes aside, for the next run to put back).
TEST_F(NetShareAside, SigtermWhileTheShareHangsWithAFileAsideEndsAtOnce) {
    QuitSignals quitSignals;
    ASSERT_NO_FATAL_FAILURE(backedUpThenChanged());
    std::string aside, name;
    ASSERT_NO_FATAL_FAILURE(runUntilAside(aside, name));
    ASSERT_NO_FATAL_FAILURE(ask("stop"));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(quitBySignal());
    std::printf("term with [%s] aside: quit %lld ms after the signal\n", aside.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    EXPECT_FALSE(running());
    for (pid_t pid : helperPids()) ADD_FAILURE() << "helper " << pid << " outlived the quit";
    ASSERT_NO_FATAL_FAILURE(expectLogEndsWithClose());
    const fs::path folder = shareDir / "Trial" / "Docs";
    std::set<std::string> asideOf;
    for (const auto& p : fs::directory_iterator(folder))
        if (const auto target = sw::AsideTarget(p.path().filename().string())) {
            asideOf.insert(*target);
            EXPECT_EQ(readFile(p.path()), before.at("Docs/" + *target)) << p.path() << " is not the earlier backup";
        }
    for (const auto& [r, data] : content) {
        const fs::path there = onServer(r);
        if (!fs::exists(there)) {
            EXPECT_TRUE(asideOf.count(there.filename().string())) << r << " is gone, its earlier backup nowhere";
            continue;
        }
        const std::string bytes = readFile(there);
        EXPECT_TRUE(bytes == before.at(r) || bytes == data) << r << " holds neither its old nor its new bytes";
    }
    ask("cont");
}

// The server is killed while files' earlier backups are aside and started
// again at once: the connections it broke are made anew, the earlier
// backups are put back before anything else, the files are copied again
// whole, and the run ends with every file copied and nothing aside.
TEST_F(NetShareAside, AServerRestartedWhileAFileIsAsideLetsTheRunGoOn) {
    ASSERT_NO_FATAL_FAILURE(backedUpThenChanged());
    std::string aside, name;
    ASSERT_NO_FATAL_FAILURE(runUntilAside(aside, name));
    ASSERT_NO_FATAL_FAILURE(ask("restart"));
    ASSERT_TRUE(rbtest::waitFor([&] { return !running(); }, 180000)) << "the run did not end";
    std::printf("restart with [%s] aside: %llu copied, %llu failed\n", aside.c_str(),
                static_cast<unsigned long long>(App().backup_engine().counts().file_count),
                static_cast<unsigned long long>(App().backup_engine().counts().failed_count));
    Expect e;
    check("the run the server was restarted under", e, content.size());
}

}  // namespace
}  // namespace quicktest
