// The launcher against Samba in a device namespace (run by
// tests/net/test_share_writer.sh, as the other NetShareWriter cases): the
// helpers it forks connect, write whole files and end with their pool, and
// it ends with the owner of the connections.
#include "tests/sharewriter/net_share_fixture.h"
#include "sharewriter/share_connections.h"

#include <fstream>
#include <sstream>

using namespace sharenet;

namespace {

// The parent's pid of a process, from /proc (-1 when it is gone).
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// Gone, eventually: a helper the launcher reaps may be seen a moment after
// its end was.
bool goneSoon(pid_t pid) {
    for (int i = 0; i < 1000 && !processGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return processGone(pid);
}

// 40 small files in `folders` folders, by their path below the tree.
std::map<std::string, std::string> smallTree(int folders, std::size_t step) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i)
        files["d" + std::to_string(i % folders) + "/f" + std::to_string(i)] = std::string(i * step, 'a' + i % 26);
    return files;
}

// A pool of four helpers at most, one for each four files.
backup::ShareWriterPool::Options optionsOfFour() {
    backup::ShareWriterPool::Options options;
    options.helpers = 4;
    options.filesPerHelper = 4;
    options.helperPath = env("PELLORA_SMBWRITER");
    return options;
}

}  // namespace

// The first helpers start from the program file, the second starting the
// launcher beside it; a later pool's helpers are forked by it (their parent is the launcher, not
// the program). They write a tree whole, and end when their pool ends; the
// launcher ends with the owner of the connections.
TEST_F(NetShareWriter, HelpersTheLauncherForksWriteWholeFilesAndEndWithTheirPool) {
    const auto files = smallTree(3, 97);
    for (const auto& [rel, data] : files) writeFile(local_ / rel, data);
    auto shares = std::make_unique<backup::ShareConnections>(optionsOfFour());

    // Pools one after another, until one's helper comes from the launcher
    // (it comes up beside the second, which never waits for it).
    std::shared_ptr<backup::ShareWriterPool> pool;
    pid_t launcher = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (launcher < 0 && std::chrono::steady_clock::now() < until) {
        pool = shares->Pool(login());
        ASSERT_EQ(pool->Open(), 0);
        const auto pids = pool->HelperPids();
        ASSERT_EQ(pids.size(), 1u);
        if (const pid_t parent = parentOf(pids[0]); parent != ::getpid()) {
            launcher = parent;
            break;
        }
        pool->Shutdown();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(launcher, 0) << "no helper was forked by the launcher";
    EXPECT_EQ(parentOf(launcher), ::getpid());

    ASSERT_NO_FATAL_FAILURE(writeTree(*pool, files));
    const auto pids = pool->HelperPids();
    EXPECT_GT(pids.size(), 1u) << "the work started no more helpers";
    for (pid_t p : pids) EXPECT_EQ(parentOf(p), launcher) << p;

    // Shutdown ends every helper, though the launcher (not the program)
    // reaps them.
    pool->Shutdown();
    for (pid_t p : pids) EXPECT_TRUE(goneSoon(p)) << p;
    EXPECT_FALSE(processGone(launcher));

    // A helper killed by someone else is seen to end as one the program
    // started is, and the next one the launcher forks takes the work.
    pool = shares->Pool(login());
    ASSERT_EQ(pool->Open(), 0);
    const pid_t first = pool->HelperPids().at(0);
    ASSERT_EQ(parentOf(first), launcher);
    ::kill(first, SIGKILL);
    for (int i = 0; i < 1000 && !pool->HelperPids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(pool->HelperPids().empty()) << "the pool never saw its helper end";
    Results after;
    auto j = jobFor(local_ / "d0/f3", area_ + "/again");
    j.done = after.sink("again");
    pool->Submit(std::move(j));
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_EQ(after.byDest["again"].outcome, ShareWriteOutcome::Done) << after.byDest["again"].error;
    EXPECT_TRUE(readFile(shareDir_ / area_ / "again") == files.at("d0/f3"));
    pool->Shutdown();
    pool.reset();

    shares->End();
    EXPECT_TRUE(goneSoon(launcher));
}

// A first pool that wants several helpers at once loads the SMB library's
// libraries only where it must: the helper it opens with and the second,
// which starts the launcher beside it, come from the program file; the
// others wait for the launcher (a round or a few) and are forked by it,
// rather than each loading 113 libraries beside it. They write the files
// whole all the same.
TEST_F(NetShareWriter, AFirstPoolsLaterHelpersWaitForTheLauncherInsteadOfLoadingTheLibraries) {
    const auto files = smallTree(2, 89);
    for (const auto& [rel, data] : files) writeFile(local_ / rel, data);
    auto shares = std::make_unique<backup::ShareConnections>(optionsOfFour());
    auto pool = shares->Pool(login());
    ASSERT_EQ(pool->Open(), 0);
    pool->Expect(files.size(), 0);
    ASSERT_NO_FATAL_FAILURE(writeTree(*pool, files));

    const auto pids = pool->HelperPids();
    ASSERT_EQ(pids.size(), 4u) << "the work did not start the pool's helpers";
    int fromFile = 0;
    pid_t launcher = -1;
    for (pid_t p : pids) {
        const pid_t parent = parentOf(p);
        if (parent == ::getpid())
            ++fromFile;
        else
            launcher = parent;
    }
    EXPECT_LE(fromFile, 2) << "helpers loaded the libraries themselves while the launcher came up";
    ASSERT_GT(launcher, 0) << "no helper was forked by the launcher";
    EXPECT_EQ(parentOf(launcher), ::getpid());
    pool->Shutdown();
    pool.reset();
    shares->End();
    EXPECT_TRUE(goneSoon(launcher));
}
