// The share writer against names the server resolves to another file: run
// by tests/net/test_share_writer.sh on a share with Samba's default 8.3
// names, with `case sensitive = yes` and with `mangled names = no`
// (PELLORA_NET_SMB_NAMES). A long name and the 8.3 name the server gives it,
// and names Windows reserves beside the 8.3 names the server shows for them,
// written in both orders, two rounds with new contents: a name that the
// server resolves to its neighbour, or lists its neighbour under, is refused
// with EEXIST naming that one, whatever the order, and nothing is lost.
#include "tests/sharewriter/net_share_fixture.h"
#include "tests/support/smbnames.h"

using namespace sharenet;

namespace {

class NetShareWriterNames : public NetShareWriter {
protected:
    // The 8.3 name the server gives `name`: its altname, else (a server
    // that gives none) an 8.3-looking stand-in of the same extension.
    std::string aliasOf(const std::string& name) {
        const std::string probe = area_ + "-probe";
        writeFile(shareDir_ / probe / name, "probe");
        std::string alias = rbtest::ShareAltName(env("PELLORA_NET_DEVICE"), "NAS_Public", probe + "/" + name);
        fs::remove_all(shareDir_ / probe);
        if (alias.find('~') != std::string::npos) return alias;
        const auto dot = name.rfind('.');
        return "ALIAS0~1" + (dot == std::string::npos ? std::string() : name.substr(dot));
    }
};

uint64_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace

TEST_F(NetShareWriterNames, ANameThatIsItsNeighboursOnTheServerIsRefusedInEitherOrderAndNothingIsLost) {
    const rbtest::ShareNames names = rbtest::TestShareNames();
    SCOPED_TRACE(rbtest::ShareNamesLabel(names));
    // Samba's default resolves an 8.3 name to the long-named file it stands
    // for; only `mangled names = no` shows reserved names as they are.
    const bool resolves = names == rbtest::ShareNames::Mangling;
    const bool showsAliases = names != rbtest::ShareNames::NoMangling;
    struct Pair {
        std::string real, alias;
        bool reserved;
    };
    std::vector<Pair> pairs;
    for (const std::string real : {"Report pfjv.txt", "aux.txt", "CON"})
        pairs.push_back({real, aliasOf(real), real != "Report pfjv.txt"});
    for (const Pair& p : pairs) {
        ASSERT_NE(p.real, p.alias);
        if (showsAliases && p.alias.rfind("ALIAS0~1", 0) == 0)
            GTEST_SKIP() << "smbclient cannot ask the server for its 8.3 names";
    }

    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    const fs::path server = shareDir_ / area_;
    for (std::size_t k = 0; k < pairs.size(); ++k)
        for (const bool aliasFirst : {false, true}) {
            const Pair& p = pairs[k];
            SCOPED_TRACE(p.real + " and " + p.alias + (aliasFirst ? ", the 8.3 name first" : ", the real name first"));
            const std::string folder = "p" + std::to_string(k) + (aliasFirst ? "-alias-first" : "-real-first");
            const std::vector<std::string> order =
                aliasFirst ? std::vector<std::string>{p.alias, p.real} : std::vector<std::string>{p.real, p.alias};
            std::map<std::string, std::string> onServer;  // what each name should hold there
            for (int round = 1; round <= 2; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                // As the run hands them over: the ids each name held as its
                // own, checked for an 8.3 name.
                std::vector<uint64_t> own;
                std::map<std::string, ShareWriteResult> got;
                std::map<std::string, uint64_t> neighbourWas;  // its file's id as the name was written
                for (const std::string& name : order) {
                    neighbourWas[name] = inodeOf(server / folder / (name == p.real ? p.alias : p.real));
                    const std::string content = name + " in round " + std::to_string(round);
                    writeFile(local_ / folder / name, content);
                    auto j = jobFor(local_ / folder / name, area_ + "/" + folder + "/" + name);
                    j.reportFileId = true;
                    if (name.find('~') != std::string::npos) j.avoid = own;
                    got[name] = runJob(pool, std::move(j));
                    if (got[name].outcome == ShareWriteOutcome::Done) onServer[name] = content;
                    if (got[name].error != EEXIST && got[name].fileId) own.push_back(got[name].fileId);
                }
                // Which one the server lets stand beside the other.
                std::set<std::string> refused;
                if (p.reserved && showsAliases) refused.insert(order[1]);  // the name shown for it is taken
                if (!p.reserved && resolves && (!aliasFirst || round == 2)) refused.insert(p.alias);
                // The 8.3 name stored as it is by the first round, on a share
                // that resolves 8.3 names: the server lists the file the name
                // reaches under just that name, as it would list a name it
                // cannot show (CON) there, and cannot tell which it is:
                // refused, naming the name's own file.
                const bool undecidable = resolves && aliasFirst && round == 2;
                if (undecidable) refused.insert(p.alias);
                for (const std::string& name : order) {
                    const auto& r = got[name];
                    if (!refused.count(name)) {
                        EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << name << " error " << r.error;
                        EXPECT_EQ(r.fileId, inodeOf(server / folder / name)) << name << ": not the file put there";
                        continue;
                    }
                    const std::string neighbour = name == p.real ? p.alias : p.real;
                    EXPECT_EQ(r.outcome, ShareWriteOutcome::Failed) << name;
                    EXPECT_EQ(r.error, EEXIST) << name;
                    if (undecidable && name == p.alias) {
                        EXPECT_EQ(r.fileId, inodeOf(server / folder / name)) << name << ": not its own file";
                        EXPECT_EQ(r.otherName, "") << name;
                        continue;
                    }
                    EXPECT_EQ(r.fileId, neighbourWas[name]) << name << ": not its neighbour";
                    EXPECT_NE(r.otherName, name) << "named as its own twin";
                    // The neighbour by its name where the server lists it
                    // under that name.
                    if (!p.reserved) {
                        EXPECT_EQ(r.otherName, neighbour);
                    }
                }
                // Every name holds its own content, the latest the server
                // took; the refused one has no file or keeps the earlier one.
                // Nothing else is there: no folder or file made to ask the
                // server anything.
                std::set<std::string> there;
                for (const auto& e : fs::directory_iterator(server / folder)) there.insert(e.path().filename().string());
                std::set<std::string> want;
                for (const auto& [name, content] : onServer) {
                    want.insert(name);
                    EXPECT_EQ(readFile(server / folder / name), content) << name;
                }
                EXPECT_EQ(there, want);
            }
        }
    pool.Shutdown();
    for (const auto& f : leftovers(server)) ADD_FAILURE() << "left on the server: " << f;
}

// The state a file lost used to start from: a file literally named like the
// 8.3 name the server gives its long-named neighbour, both stored (another
// client, or an older version, wrote the alias first). Replacing the 8.3
// name once moved its file aside and renamed the new copy onto the name,
// which then reached the long-named file: that one was overwritten (or
// removed) while both jobs said done.
TEST_F(NetShareWriterNames, ReplacingAFileNamedLikeItsNeighboursAliasNeverReachesTheNeighbour) {
    if (rbtest::TestShareNames() != rbtest::ShareNames::Mangling) GTEST_SKIP() << "a share that resolves 8.3 names";
    const std::string real = "Report pfjv.txt", alias = aliasOf(real);
    if (alias.rfind("ALIAS0~1", 0) == 0) GTEST_SKIP() << "smbclient cannot ask the server for its 8.3 names";
    const fs::path server = shareDir_ / area_;
    // The alias first (written on the server's disk directly), then the long
    // name beside it: the server now resolves the alias to its literal file.
    writeFile(server / alias, "the file named like the alias");
    writeFile(server / real, "the long-named file");
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    writeFile(local_ / "new", "a new copy of the alias");
    auto j = jobFor(local_ / "new", area_ + "/" + alias);
    j.reportFileId = true;
    const auto r = runJob(pool, std::move(j));
    // The server lists the file the alias reaches under the alias, as it
    // would list a name it cannot show there; once moved aside, the alias
    // would reach the long-named file. It cannot tell: refused, naming the
    // alias's own file.
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.fileId, inodeOf(server / alias));
    EXPECT_EQ(r.otherName, "");
    EXPECT_EQ(readFile(server / real), "the long-named file");
    EXPECT_EQ(readFile(server / alias), "the file named like the alias");
    // The long name is still replaced as its own.
    writeFile(local_ / "long", "a new copy of the long name");
    const auto l = runJob(pool, jobFor(local_ / "long", area_ + "/" + real));
    EXPECT_EQ(l.outcome, ShareWriteOutcome::Done) << l.error;
    // An aside file of the alias found later stays while the alias reaches
    // its neighbour: put back it would take the neighbour's place, removed
    // it would be lost.
    const std::string aside = sw::AsideName(alias, 0x5eed);
    writeFile(server / aside, "the alias set aside");
    fs::remove(server / alias);
    std::promise<ShareWriteResult> tidied;
    pool.Tidy(area_, [&tidied](const ShareWriteResult& r) { tidied.set_value(r); });
    auto t = tidied.get_future();
    ASSERT_EQ(t.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(t.get().outcome, ShareWriteOutcome::Done);
    pool.Shutdown();
    EXPECT_EQ(readFile(server / real), "a new copy of the long name");
    EXPECT_EQ(readFile(server / aside), "the alias set aside");
    EXPECT_FALSE(fs::exists(server / alias));
    fs::remove(server / aside);
    for (const auto& f : leftovers(server)) ADD_FAILURE() << "left on the server: " << f;
}

// A backup of a name Windows reserves (CON, PRN.TXT, aux.c), which the
// server lists under an 8.3 name of its own; the user later has no such
// file but one named like that 8.3 name, which the next run writes. The
// name reaches the backup, listed under just that name, and the server
// cannot tell it from a file so named: the newcomer is refused naming that
// file, and the backup stays whole. On a share that resolves no 8.3 name
// the newcomer reaches nothing and, once put there, is refused beside the
// backup the server lists under the same name.
TEST_F(NetShareWriterNames, ABackupOfAReservedNameIsNeverReplacedByAFileNamedLikeItsAlias) {
    if (rbtest::TestShareNames() == rbtest::ShareNames::NoMangling) GTEST_SKIP() << "a share that shows 8.3 names";
    const fs::path server = shareDir_ / area_;
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    for (const std::string reserved : {"CON", "PRN.TXT", "aux.c"}) {
        SCOPED_TRACE(reserved);
        const std::string alias = aliasOf(reserved);
        if (alias.rfind("ALIAS0~1", 0) == 0) GTEST_SKIP() << "smbclient cannot ask the server for its 8.3 names";
        writeFile(local_ / "first" / reserved, "the backup of " + reserved);
        auto j = jobFor(local_ / "first" / reserved, area_ + "/" + reserved);
        j.reportFileId = true;
        const auto stored = runJob(pool, std::move(j));
        ASSERT_EQ(stored.outcome, ShareWriteOutcome::Done) << stored.error;
        // The next run: the alias-named file alone, in a folder the run did
        // not make, as the run hands over a name that may be an alias.
        writeFile(local_ / "next" / alias, "a file named " + alias);
        j = jobFor(local_ / "next" / alias, area_ + "/" + alias);
        j.reportFileId = true;
        const auto r = runJob(pool, std::move(j));
        EXPECT_EQ(r.outcome, ShareWriteOutcome::Failed);
        EXPECT_EQ(r.error, EEXIST);
        EXPECT_EQ(r.fileId, stored.fileId) << "not the backup's file";
        EXPECT_EQ(readFile(server / reserved), "the backup of " + reserved);
        EXPECT_FALSE(fs::exists(server / alias));
    }
    pool.Shutdown();
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(server)) there.insert(e.path().filename().string());
    EXPECT_EQ(there, (std::set<std::string>{"CON", "PRN.TXT", "aux.c"}));
}

// Names Windows reserves in two cases (com3 and Com3). On a case-sensitive
// share the server lists both under one 8.3 name of its own, yet each name
// reaches only its own file: both are stored, and updated by a later round.
// Where the share folds case the second reaches the first one's file: it is
// refused naming that file, a file of the user's.
TEST_F(NetShareWriterNames, ReservedTwinsAreUpdatedEachAsItsOwnOrRefusedNamingTheOther) {
    const bool apart = rbtest::TestShareNames() == rbtest::ShareNames::CaseSensitive;
    const fs::path server = shareDir_ / area_;
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint64_t> own;
        for (const std::string name : {"com3", "Com3"}) {
            writeFile(local_ / name, name + " in round " + std::to_string(round));
            auto j = jobFor(local_ / name, area_ + "/" + name);
            j.reportFileId = true;
            j.avoid = own;  // as the run hands the second twin over
            const auto r = runJob(pool, std::move(j));
            if (apart || name == "com3") {
                EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << name << " error " << r.error << " " << r.otherName;
                EXPECT_EQ(r.fileId, inodeOf(server / name)) << name;
                if (r.fileId) own.push_back(r.fileId);
            } else {
                EXPECT_EQ(r.error, EEXIST) << name;
                EXPECT_EQ(r.fileId, inodeOf(server / "com3")) << name << ": not its twin's file";
            }
        }
        EXPECT_EQ(readFile(server / "com3"), "com3 in round " + std::to_string(round));
        if (apart) {
            EXPECT_EQ(readFile(server / "Com3"), "Com3 in round " + std::to_string(round));
        }
    }
    pool.Shutdown();
    for (const auto& f : leftovers(server)) ADD_FAILURE() << "left on the server: " << f;
}

// A folder of a thousand files written twice, as a run and the next one
// hand them over (the second time into the folder as it stands), with
// names of one kind (PELLORA_NET_NAMES_KIND): "plain", or "tilde", names
// holding '~' as editors leave them and 8.3 names. tests/net/test_share_writer.sh
// counts the server's requests for each kind (Samba's own counters): names
// holding '~' cost what other names cost. Nothing but the files is left.
class NetShareWriterRequests : public NetShareWriter {};

TEST_F(NetShareWriterRequests, AFolderOfAThousandNamesWrittenTwice) {
    const std::string kind = env("PELLORA_NET_NAMES_KIND");
    if (kind.empty()) GTEST_SKIP() << "run by tests/net/test_share_writer.sh for its request counts";
    const fs::path server = shareDir_ / area_ / kind;
    Results results[2];  // outlive the pool: its answers may come after a failed round
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        char n[32];
        if (kind != "tilde")
            std::snprintf(n, sizeof n, "notes%04d.txt", i);
        else if (i % 10 == 0)
            std::snprintf(n, sizeof n, "N%04d~1.TXT", i);  // an 8.3 name
        else
            std::snprintf(n, sizeof n, "notes%04d.txt~", i);
        names.insert(n);
    }
    ASSERT_EQ(call(pool, &backup::ShareWriterPool::MakeFolder, area_).outcome, ShareWriteOutcome::Done);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto made = call(pool, &backup::ShareWriterPool::MakeFolder, area_ + "/" + kind);
        ASSERT_EQ(made.outcome, ShareWriteOutcome::Done);
        Results& got = results[round - 1];
        for (const auto& n : names) {
            writeFile(local_ / n, n + " in round " + std::to_string(round));
            auto j = jobFor(local_ / n, area_ + "/" + kind + "/" + n);
            j.inFolderMade = made.made;
            j.done = got.sink(n);
            pool.Submit(std::move(j));
        }
        ASSERT_TRUE(got.waitFor(names.size()));
        for (const auto& [n, r] : got.byDest) {
            // An 8.3 name stored as it is, on a share that resolves 8.3
            // names, is refused the second time (see place.cpp).
            if (round == 2 && sw::MayBeShortName(n) && rbtest::TestShareNames() == rbtest::ShareNames::Mangling) {
                EXPECT_EQ(r.error, EEXIST) << n;
                continue;
            }
            EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << n << " " << r.error;
        }
    }
    pool.Shutdown();
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(server)) there.insert(e.path().filename().string());
    EXPECT_EQ(there, names);
    for (const auto& n : names)
        EXPECT_EQ(readFile(server / n), n + (sw::MayBeShortName(n) && rbtest::TestShareNames() == rbtest::ShareNames::Mangling
                                                 ? " in round 1"
                                                 : " in round 2"))
            << n;
}

// New small files (PELLORA_NET_NEW_FILES of them): half into a folder the
// pool made, half into one that stood there already, whose listing showed
// nothing under their names. tests/net/test_share_writer.sh counts what they
// cost the server: each goes by its temporary name straight onto its own
// (nothing to set aside, nothing asked), at most nine requests.
// They arrive whole, with the source's dates, and nothing else is left.
TEST_F(NetShareWriterRequests, NewSmallFilesGoStraightUnderTheirNames) {
    const int count = std::atoi(env("PELLORA_NET_NEW_FILES").c_str());
    if (count <= 0) GTEST_SKIP() << "run by tests/net/test_share_writer.sh for its request counts";
    fs::create_directories(shareDir_ / area_ / "listed");
    std::mt19937 gen(11);
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string data(512 + gen() % 7680, '\0');
        for (char& c : data) c = static_cast<char>('a' + gen() % 26);
        char n[32];
        std::snprintf(n, sizeof n, "f%04d.dat", i);
        files[(i % 2 ? "listed/" : "made/") + std::string(n)] = data;
    }
    for (const auto& [rel, data] : files) writeFile(local_ / rel, data);
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    ASSERT_TRUE(call(pool, &backup::ShareWriterPool::MakeFolder, area_ + "/made").made);
    Results results;
    for (const auto& [rel, data] : files) {
        auto j = jobFor(local_ / rel, area_ + "/" + rel);
        (rel.rfind("made/", 0) == 0 ? j.inFolderMade : j.nameAbsent) = true;
        j.done = results.sink(rel);
        pool.Submit(std::move(j));
    }
    ASSERT_TRUE(results.waitFor(files.size()));
    pool.Shutdown();
    for (const auto& [rel, r] : results.byDest) EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << rel << " " << r.error;
    for (const auto& [rel, data] : files) {
        const fs::path server = shareDir_ / area_ / rel;
        EXPECT_TRUE(readFile(server) == data) << rel;
        struct stat a {}, b {};
        ::stat((local_ / rel).c_str(), &a);
        ::stat(server.c_str(), &b);
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    }
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}

// The leftover rule beside a name Windows reserves: an aside file whose name
// is the 8.3 name the server shows for the reserved name's file (CON) was
// left by a replace of a file named so. The name reaches CON's file, listed
// under just that name, which the server cannot tell from a file so named:
// the aside file is that name's only copy and stays; CON's file is not
// touched either.
TEST_F(NetShareWriterNames, TheLeftoverRuleKeepsAnAsideFileWhoseNameTheServerShowsForAReservedName) {
    if (rbtest::TestShareNames() != rbtest::ShareNames::Mangling) GTEST_SKIP() << "a share that resolves 8.3 names";
    const fs::path server = shareDir_ / area_;
    const std::string alias = aliasOf("CON");
    if (alias.rfind("ALIAS0~1", 0) == 0) GTEST_SKIP() << "smbclient cannot ask the server for its 8.3 names";
    writeFile(server / "CON", "the backup of CON");
    const std::string aside = sw::AsideName(alias, 7);
    writeFile(server / aside, "the only copy of " + alias);
    EXPECT_EQ(tidy(area_).outcome, ShareWriteOutcome::Done);
    EXPECT_EQ(readFile(server / aside), "the only copy of " + alias);
    EXPECT_EQ(readFile(server / "CON"), "the backup of CON");
}

// Small files replaced (PELLORA_NET_REPLACED_FILES of them) where the run's
// listing showed each name as written: tests/net/test_share_writer.sh counts
// what they cost the server, at most fifteen requests each (the new file
// under a temporary name, its dates, the old one aside, the new one renamed
// in, the old one removed). The new bytes stand under every name, with the
// source's dates, and nothing else is left.
TEST_F(NetShareWriterRequests, ReplacedSmallFilesSwapWithTheirOldOnes) {
    const int count = std::atoi(env("PELLORA_NET_REPLACED_FILES").c_str());
    if (count <= 0) GTEST_SKIP() << "run by tests/net/test_share_writer.sh for its request counts";
    std::mt19937 gen(12);
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string data(512 + gen() % 7680, '\0');
        for (char& c : data) c = static_cast<char>('a' + gen() % 26);
        char n[32];
        std::snprintf(n, sizeof n, "r%04d.dat", i);
        files[n] = data;
        writeFile(shareDir_ / area_ / n, "the earlier backup of " + std::string(n));
        writeFile(local_ / n, data);
    }
    backup::ShareWriterPool pool(login(), {});
    ASSERT_EQ(pool.Open(), 0);
    Results results;
    for (const auto& [n, data] : files) {
        auto j = jobFor(local_ / n, area_ + "/" + n);
        j.nameListed = true;
        j.done = results.sink(n);
        pool.Submit(std::move(j));
    }
    ASSERT_TRUE(results.waitFor(files.size()));
    pool.Shutdown();
    for (const auto& [n, r] : results.byDest) EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << n << " " << r.error;
    for (const auto& [n, data] : files) {
        EXPECT_TRUE(readFile(shareDir_ / area_ / n) == data) << n;
        struct stat a {}, b {};
        ::stat((local_ / n).c_str(), &a);
        ::stat((shareDir_ / area_ / n).c_str(), &b);
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << n;
    }
    EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
}
