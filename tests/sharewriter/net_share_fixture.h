#pragma once
// The fixture of the share writer's tests against Samba in a device
// namespace: run by tests/net/test_share_writer.sh in the computer namespace,
// which gives the device's address (PELLORA_NET_DEVICE), the server's folder
// of the share (PELLORA_NET_SHARE_DIR) and the helper (PELLORA_SMBWRITER).
// Skipped anywhere else.

#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "sharewriter/wire.h"
#include "rbframework/clock.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <array>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/inotify.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sharenet {

namespace fs = std::filesystem;
namespace sw = backup::sharewire;
using backup::ShareWriteOutcome;
using backup::ShareWriteResult;

inline std::string env(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "";
}

// Results of many jobs, waited for from the test's thread.
struct Results {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, ShareWriteResult> byDest;

    std::function<void(const ShareWriteResult&)> sink(const std::string& dest) {
        return [this, dest](const ShareWriteResult& r) {
            std::lock_guard<std::mutex> lk(m);
            byDest[dest] = r;
            cv.notify_all();
        };
    }
    // Generous: a busy machine is slow, never wrong.
    bool waitFor(std::size_t n, int seconds = 120) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return byDest.size() >= n; });
    }
};

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

inline backup::ShareWriteJob jobFor(const fs::path& source, const std::string& dest) {
    struct stat st {};
    EXPECT_EQ(::stat(source.c_str(), &st), 0) << source;
    backup::ShareWriteJob j;
    j.source = source.string();
    j.dest = dest;
    j.size = static_cast<uint64_t>(st.st_size);
    j.mtime = st.st_mtim;
    j.ctime = st.st_ctim;
    j.dev = static_cast<uint64_t>(st.st_dev);
    j.ino = static_cast<uint64_t>(st.st_ino);
    return j;
}

// The named streams Samba keeps for a file of the server's folder (one
// extended attribute each).
inline std::vector<std::string> streamsOf(const fs::path& p) {
    std::vector<char> buf(65536);
    const ssize_t n = ::listxattr(p.c_str(), buf.data(), buf.size());
    EXPECT_GE(n, 0) << p << " errno " << errno;
    std::vector<std::string> out;
    for (ssize_t i = 0; i < n;) {
        const std::string name(buf.data() + i);
        if (name.rfind("user.DosStream.", 0) == 0) out.push_back(name);
        i += static_cast<ssize_t>(name.size()) + 1;
    }
    return out;
}

inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class NetShareWriter : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("PELLORA_NET_SHARE_DIR").empty()) GTEST_SKIP() << "runs only inside tests/net/test_share_writer.sh";
        shareDir_ = env("PELLORA_NET_SHARE_DIR");
        local_ = fs::temp_directory_path() / ("sharewriter-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(local_);
        fs::create_directories(local_);
        area_ = std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(shareDir_ / area_);
        speed_ = rb::Clock::speed();
    }
    void TearDown() override {
        rb::Clock::setSpeed(speed_);
        if (!local_.empty()) fs::remove_all(local_);
    }
    backup::ShareLogin login(const std::string& user = "", const std::string& password = "",
                             const std::string& share = "NAS_Public") const {
        return backup::ShareLogin{env("PELLORA_NET_DEVICE"), 0, share, "", user, password};
    }
    std::vector<std::string> leftovers(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().find(".pellora-") != std::string::npos) out.push_back(e.path().string());
        return out;
    }

    // One file written through a pool of its own, to its end.
    ShareWriteResult writeOne(const fs::path& source, const std::string& dest) {
        backup::ShareWriterPool pool(login(), {});
        EXPECT_EQ(pool.Open(), 0);
        Results results;
        auto j = jobFor(source, dest);
        j.done = results.sink(dest);
        pool.Submit(std::move(j));
        EXPECT_TRUE(results.waitFor(1));
        pool.Shutdown();
        return results.byDest[dest];
    }

    // Files of local_ (by their path below it) written through the pool
    // into the test's area: each done, whole on the server, nothing left.
    void writeTree(backup::ShareWriterPool& pool, const std::map<std::string, std::string>& files) {
        Results results;
        for (const auto& [rel, data] : files) {
            auto j = jobFor(local_ / rel, area_ + "/" + rel);
            j.done = results.sink(rel);
            pool.Submit(std::move(j));
        }
        ASSERT_TRUE(results.waitFor(files.size()));
        for (const auto& [rel, r] : results.byDest)
            EXPECT_EQ(r.outcome, ShareWriteOutcome::Done) << rel << " error " << r.error;
        for (const auto& [rel, data] : files) EXPECT_TRUE(readFile(shareDir_ / area_ / rel) == data) << rel;
        EXPECT_EQ(leftovers(shareDir_ / area_), std::vector<std::string>{});
    }

    // The leftover rule for one folder, through a pool of its own.
    ShareWriteResult tidy(const std::string& folder) {
        backup::ShareWriterPool pool(login(), {});
        EXPECT_EQ(pool.Open(), 0);
        Results results;
        pool.Tidy(folder, results.sink("tidy"));
        EXPECT_TRUE(results.waitFor(1));
        pool.Shutdown();
        return results.byDest["tidy"];
    }

    // One job through the pool, to its end.
    static ShareWriteResult runJob(backup::ShareWriterPool& pool, backup::ShareWriteJob j) {
        std::promise<ShareWriteResult> got;
        j.done = [&got](const ShareWriteResult& r) { got.set_value(r); };
        pool.Submit(std::move(j));
        auto f = got.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return f.get();
    }

    // One call on folders through the pool, to its answer.
    using Call = uint64_t (backup::ShareWriterPool::*)(const std::string&,
                                                        std::function<void(const backup::ShareCallResult&)>);
    static backup::ShareCallResult call(backup::ShareWriterPool& pool, Call which, const std::string& path) {
        auto got = std::make_shared<std::promise<backup::ShareCallResult>>();
        (pool.*which)(path, [got](const backup::ShareCallResult& r) { got->set_value(r); });
        auto f = got->get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready) << path;
        return f.valid() ? f.get() : backup::ShareCallResult{};
    }

    fs::path shareDir_, local_;
    std::string area_;
    double speed_ = 1;
};


}  // namespace sharenet
