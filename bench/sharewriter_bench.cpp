// Copies a folder tree to the device's share with the share writer's pool,
// as the copy engine does: the folders made first (a file in a folder made
// so goes to its name unasked), then every regular file one job, the pool's
// helpers taking them as they get free. backup_bench times it beside the other
// tools; it can also be run by hand (in a computer namespace of
// tests/net/netns.sh only):
//
//   sharewriter_bench SERVER SHARE SOURCE DEST [HELPERS]
//
// DEST is a folder on the share ("bench-out/w"). Exit 0 when every file
// arrived, 1 otherwise (the failures on stderr).
#include "sharewriter/share_writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <sys/stat.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SERVER SHARE SOURCE DEST [HELPERS]\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    backup::ShareWriterPool::Options o;
    if (argc > 5) o.helpers = std::atoi(argv[5]);
    backup::ShareWriterPool pool(backup::ShareLogin{argv[1], 0, argv[2], "", "", ""}, o);
    if (const int e = pool.Open()) {
        std::fprintf(stderr, "the share writer could not connect: error %d\n", e);
        return 1;
    }
    const fs::path source = argv[3];
    const std::string dest = argv[4];
    std::mutex m;
    std::condition_variable cv;
    std::size_t submitted = 0, answered = 0, failed = 0;
    // A folder made, as the engine makes it: true when the call made it.
    auto makeFolder = [&pool](const std::string& path) {
        auto got = std::make_shared<std::promise<bool>>();
        pool.MakeFolder(path, [got](const backup::ShareCallResult& r) {
            got->set_value(r.outcome == backup::ShareWriteOutcome::Done && r.made);
        });
        return got->get_future().get();
    };
    std::unordered_set<std::string> made;
    for (std::string at; const auto& part : fs::path(dest)) {
        at += (at.empty() ? "" : "/") + part.string();
        if (makeFolder(at)) made.insert(at);
    }
    // Every folder before the files, parents first.
    for (const auto& e : fs::recursive_directory_iterator(source)) {
        if (!e.is_directory()) continue;
        const std::string at = dest + "/" + fs::relative(e.path(), source).string();
        if (makeFolder(at)) made.insert(at);
    }
    // A folder that stood there already is listed, as the engine lists it:
    // a name it shows as written is replaced, one it does not show is new.
    std::unordered_map<std::string, std::unordered_set<std::string>> listed;
    auto listedIn = [&](const std::string& folder) -> const std::unordered_set<std::string>& {
        auto it = listed.find(folder);
        if (it != listed.end()) return it->second;
        auto got = std::make_shared<std::promise<std::unordered_set<std::string>>>();
        pool.List(folder, [got](const backup::ShareCallResult& r) {
            std::unordered_set<std::string> names;
            for (const auto& e : r.entries) names.insert(e.name);
            got->set_value(std::move(names));
        });
        return listed.emplace(folder, got->get_future().get()).first->second;
    };
    for (const auto& e : fs::recursive_directory_iterator(source)) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0) continue;
        backup::ShareWriteJob j;
        j.source = e.path().string();
        j.dest = dest + "/" + fs::relative(e.path(), source).string();
        j.size = static_cast<uint64_t>(st.st_size);
        j.mtime = st.st_mtim;
        j.dev = static_cast<uint64_t>(st.st_dev);
        j.ino = static_cast<uint64_t>(st.st_ino);
        j.ctime = st.st_ctim;
        j.inFolderMade = made.count(fs::path(j.dest).parent_path().string()) > 0;
        if (!j.inFolderMade) {
            const fs::path at(j.dest);
            const bool there = listedIn(at.parent_path().string()).count(at.filename().string()) > 0;
            j.nameListed = there;
            j.nameAbsent = !there;
        }
        j.done = [&, name = j.dest](const backup::ShareWriteResult& r) {
            std::lock_guard<std::mutex> lk(m);
            ++answered;
            if (r.outcome != backup::ShareWriteOutcome::Done) {
                ++failed;
                std::fprintf(stderr, "%s: error %d\n", name.c_str(), r.error);
            }
            cv.notify_all();
        };
        {
            std::lock_guard<std::mutex> lk(m);
            ++submitted;
        }
        pool.Submit(std::move(j));
    }
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return answered == submitted; });
    }
    pool.Shutdown();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%zu files in %.3f s\n", submitted, s);
    return failed ? 1 : 0;
}
