// What a run's files cost the device's server, counted by Samba's own
// counters (`smbd profiling level = count`, read with smbstatus): run by
// tests/net/test_share_requests.sh, which names the server's configuration.
// Full runs list each folder they write into once, and what the listing
// answered is not asked again: a new small file costs at most nine requests
// (under a temporary name, its dates, the rename), a replaced one at most
// fifteen (the old file aside, the new one renamed in, the old one removed),
// in a folder the run made, one it listed, and in an incremental run.
#include "tests/quick/net_quick_fixture.h"

#include "sharewriter/share_writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace quicktest {
namespace {

class NetShareRequests : public NetQuick {
protected:
    // Each file of the tree written anew (a size of 0.5-8 KiB, as a user's
    // small files), or only every other one (`every` 2).
    void change(const fs::path& src, std::map<std::string, std::string>& content, int round, int every = 1) {
        std::mt19937 rng(static_cast<unsigned>(round));
        int k = 0;
        for (auto& [rel, data] : content) {
            if (k++ % every) {
                fs::last_write_time(src / rel, fs::file_time_type::clock::now() - std::chrono::hours(48));
                continue;
            }
            data.assign(512 + rng() % 7680, '\0');
            for (char& c : data) c = static_cast<char>('a' + rng() % 26);
            write(src / rel, data);
        }
    }

    // The run stored every file whole under its name, failed none, and left
    // nothing of its own beside them.
    void expectStored(const std::map<std::string, std::string>& content) {
        for (const auto& [rel, row] : failedRows()) ADD_FAILURE() << row;
        for (const auto& [rel, data] : content)
            EXPECT_TRUE(readFile(shareDir / "Tree" / rel) == data) << rel << " is not the run's";
        for (const auto& f : leftoversOnServer()) ADD_FAILURE() << "left on the server: " << f;
    }
};

// A tree of 1,200 small files in eight folders: four the share holds
// already (empty: the run lists them) and four the run makes. A quick
// backup stores them new, the next (every file changed) replaces them all,
// a full task replaces them all again (a third changed: a full run copies
// every file), an incremental task replaces the half that changed. Each
// run costs its files no more than nine requests each for a new one and
// fifteen for a replaced one, beside a few dozen for each folder (made or
// looked at, tidied, listed) and the run's connections.
TEST_F(NetShareRequests, AFullRunsFilesCostNoMoreThanTheListingLeavesToAsk) {
    if (!backup::ShareWriterPool::Available()) GTEST_SKIP() << "the share writer's helper is not built";
    if (env("PELLORA_NET_SMB_CONF").empty()) GTEST_SKIP() << "run by tests/net/test_share_requests.sh";
    constexpr int kFolders = 8, kFilesEach = 150;
    constexpr uint64_t kFiles = kFolders * kFilesEach;
    discoverAndChoose(true);
    const fs::path src = dir("Tree");
    std::map<std::string, std::string> content;
    for (int d = 0; d < kFolders; ++d)
        for (int i = 0; i < kFilesEach; ++i) {
            char rel[32];
            std::snprintf(rel, sizeof rel, "d%d/f%03d.dat", d, i);
            content[rel];
        }
    for (int d = kFolders / 2; d < kFolders; ++d) fs::create_directories(shareDir / "Tree" / ("d" + std::to_string(d)));
    // What the run's folders cost beside their files: the tree's root and
    // its eight folders, and the run's own connections.
    const uint64_t besides = 30 * (kFolders + 1) + 100;
    enum class Way { Quick, FullTask, Incremental };
    struct Round {
        const char* what;
        Way way;
        int every;         // every how many files changed
        uint64_t copied;   // the files the run copies
        uint64_t perFile;  // requests each copied file may cost at most
    } rounds[] = {
        {"a quick backup of new files", Way::Quick, 1, kFiles, 9},
        {"a quick backup, every file changed", Way::Quick, 1, kFiles, 15},
        {"a full task, a third of the files changed", Way::FullTask, 3, kFiles, 15},
        {"an incremental task, half the files changed", Way::Incremental, 2, kFiles / 2, 15},
    };
    for (int round = 0; round < static_cast<int>(std::size(rounds)); ++round) {
        const Round& r = rounds[round];
        SCOPED_TRACE(r.what);
        change(src, content, round + 1, r.every);
        exec("delete from t_log");
        const uint64_t changed = r.copied;
        Counts before = settledRequests();
        if (r.way == Way::Incremental) {
            runIncremental(src, true);
        } else if (r.way == Way::FullTask) {
            addTask(8, "full", src.string(), (volumes() / deviceMac).string());
            exec("insert into task_queue(t_id,queue_time,mode) values(8,'2026-01-01 10:00:00','RUN')");
            ASSERT_TRUE(::main_backup().start_queue_thread(false));
            waitQueueIdle();
        } else {
            runQuickBackup(src);
        }
        const Counts after = settledRequests();
        const uint64_t cost = after.at("") - before[""];
        ASSERT_GT(cost, changed) << "the server counted next to nothing: are its counters on?";
        std::printf("%s: %llu requests for %llu files (%.2f each:", r.what, static_cast<unsigned long long>(cost),
                    static_cast<unsigned long long>(changed), static_cast<double>(cost) / static_cast<double>(changed));
        for (const auto& [kind, n] : after)
            if (!kind.empty() && n > before[kind])
                std::printf(" %s %.2f", kind.c_str(), static_cast<double>(n - before[kind]) / static_cast<double>(changed));
        std::printf(")\n");
        EXPECT_LE(cost, changed * r.perFile + besides) << "more than " << r.perFile << " requests a file";
        expectStored(content);
        EXPECT_EQ(App().backup_engine().counts().file_count, changed);
    }
}

}  // namespace
}  // namespace quicktest
