// How long a share whose server stops answering takes to end a backup,
// against the tools a user would pick instead. bench/share_stop_bench.sh runs
// it (Samba in a device namespace; the script stops and resumes the server
// when this program asks). Each round copies a tree of small files into the
// share, stops the server (SIGSTOP to every smbd) once a fifth of the files
// arrived, and times from the stop to the end of the copy:
//   - the program: a task of the queue into the share's mount, run as a
//     user's run goes (through the share writer), every file counted;
//   - smbclient (prompt off, recursive mput), when it is installed;
//   - rclone copy, straight to the share.
// A tool still running BENCH_CAP_S (240) seconds after the stop is killed and
// its figure shown as that cap, marked ">". The server is resumed after each
// round. Prints each tool's min and median in seconds, and the program's in
// stall bounds (60 s).
//
// Environment: BENCH_SHARE_IP, BENCH_SHARE_MAC, BENCH_SERVER_DIR (the share's
// folder on the server), BENCH_REQUEST and BENCH_DONE (the script's files:
// "stop" or "cont" is written to the first, the second appears once done),
// BENCH_FILES (2000), BENCH_REPEAT (3), BENCH_CAP_S (240).
#include "app/app_quorin.h"
#include "engine/scheduler.h"
#include "engine/schema.h"
#include "windows/quick/device_share.h"
#include "sharewriter/share_writer.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/application.h"
#include "rbframework/database.h"
#include "rbframework/plugin.h"
#include "rbframework/settings.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long envLong(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : def;
}

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Turns the event loop until done() says so or `limit` seconds passed; true
// when done.
bool turnUntil(const std::function<bool()>& done, double limit) {
    const auto t0 = Clock::now();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    bool ok = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            ok = true;
            loop.quit();
        } else if (seconds(t0, Clock::now()) > limit) {
            loop.quit();
        }
    });
    poll.start();
    loop.exec();
    return ok;
}

// Asks the script to stop ("stop") or resume ("cont") the server, and waits
// until it did, the event loop turning.
void askServer(const std::string& what) {
    const fs::path request = envText("BENCH_REQUEST"), done = envText("BENCH_DONE");
    std::error_code ec;
    fs::remove(done, ec);
    std::ofstream(request.string() + ".new") << what;
    fs::rename(request.string() + ".new", request, ec);
    if (!turnUntil([&] { return fs::exists(done); }, 60)) {
        std::fprintf(stderr, "the script did not %s the server\n", what.c_str());
        std::exit(1);
    }
    fs::remove(done, ec);
}

long filesUnder(const fs::path& p) {
    long n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

void makeTree(const fs::path& root, long files) {
    std::mt19937 rng(42);
    std::string buf;
    for (long i = 0; i < files; ++i) {
        const fs::path folder = root / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        buf.resize(2048 + rng() % 30000);
        for (auto& c : buf) c = static_cast<char>(rng());
        std::ofstream(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary).write(buf.data(), buf.size());
    }
}

// What one timed copy gave: seconds from the stop to its end, and whether it
// was still running at the cap.
struct Timed {
    double s = 0;
    bool capped = false;
};

// A tool started as a process: the server is stopped once `arrived` files
// are on the server, and the tool timed from then to its end.
Timed timeToolStopped(const std::vector<std::string>& args, const fs::path& landing, long arrived, double cap) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (int null = open("/dev/null", O_WRONLY); null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    auto ended = [pid] { return waitpid(pid, nullptr, WNOHANG) == pid; };
    if (turnUntil([&] { return filesUnder(landing) >= arrived; }, 120) == false) {
        std::fprintf(stderr, "%s wrote too few files before the stop\n", args[0].c_str());
    }
    askServer("stop");
    const auto t0 = Clock::now();
    Timed t;
    t.capped = !turnUntil(ended, cap);
    t.s = seconds(t0, Clock::now());
    if (t.capped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    askServer("cont");
    return t;
}

void report(const char* what, const std::vector<Timed>& runs) {
    if (runs.empty()) {
        std::printf("%-26s not installed\n", what);
        return;
    }
    std::vector<double> v;
    bool capped = false;
    for (const auto& r : runs) {
        v.push_back(r.s);
        capped = capped || r.capped;
    }
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("%-26s min %s%7.1f s  median %s%7.1f s  (%.2f stall bounds)\n", what, capped ? ">" : " ", v.front(),
                capped ? ">" : " ", median, median / 60.0);
    std::fflush(stdout);
}

bool haveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    const std::string ip = envText("BENCH_SHARE_IP"), mac = envText("BENCH_SHARE_MAC");
    const fs::path serverDir = envText("BENCH_SERVER_DIR");
    if (ip.empty() || mac.empty() || serverDir.empty() || envText("BENCH_REQUEST").empty()) {
        std::fprintf(stderr, "run by bench/share_stop_bench.sh\n");
        return 2;
    }
    const long files = std::max(100L, envLong("BENCH_FILES", 2000));
    const int repeat = static_cast<int>(std::max(1L, envLong("BENCH_REPEAT", 3)));
    const double cap = static_cast<double>(envLong("BENCH_CAP_S", 240));
    const long arrived = files / 5;

    char tmpl[] = "/tmp/pellora-stop-bench-XXXXXX";
    const fs::path work = mkdtemp(tmpl);
    const fs::path appDir = work / "app", tree = work / "tree";
    fs::create_directories(appDir);
    rb::SetAppFolder(appDir.string());
    rb::SetSetting("volumes_folder", (work / "volumes").string());
    makeTree(tree, files);
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        if (!db.CreateDatabaseFile() || !CreateTaskTables(db)) {
            std::fprintf(stderr, "cannot create the task database\n");
            return 1;
        }
    }
    auto quorin = std::make_unique<App_QUORIN>();
    main_backup().check_timer.Enabled(false);
    const auto mounted = backup::MountDeviceShare(ip, mac, "NAS_Public");
    if (!mounted.reachable) {
        std::fprintf(stderr, "the share //%s/NAS_Public could not be mounted\n", ip.c_str());
        return 1;
    }
    if (!backup::ShareWriterPool::Available()) std::printf("the share writer is not built: the program copies through the mount\n");
    rb::REALSQLDatabase db;
    db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
    if (!db.Connect()) return 1;
    std::printf("%ld files of 2 to 32 KiB; the server stopped once %ld arrived; %d rounds\n", files, arrived, repeat);

    std::vector<Timed> program, smb, rc;
    int status = 0;
    for (int i = 0; i < repeat; ++i) {
        const std::string round = std::to_string(i);
        // The program: a queue task into the share's mount.
        {
            const int id = 10 + i;
            const fs::path dest = fs::path(mounted.mountPoint) / ("p" + round);
            fs::create_directories(dest);
            db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,Last_state,incr,QB) values(?,?,?,?,'New',0,'False')",
                          {id, "stop " + round, tree.string(), dest.string()});
            db.Commit();
            if (backup::AddQueueRow(db, id, kPriorityQueueTime)) db.Commit();
            main_backup().start_queue_thread();
            auto counts = [] { return App().backup_engine().counts(); };
            auto running = [] { return main_backup().Exec_thread.State() != rb::Thread::NotRunning; };
            // (Until the run has begun, the counts are the last run's.)
            turnUntil([&] {
                return (App().task_running() && counts().file_count >= static_cast<uint64_t>(arrived)) || !running();
            }, 120);
            askServer("stop");
            const auto t0 = Clock::now();
            Timed t;
            t.capped = !turnUntil([&] { return !running(); }, cap);
            t.s = seconds(t0, Clock::now());
            program.push_back(t);
            askServer("cont");
            if (t.capped) turnUntil([&] { return !running(); }, 600);
            const uint64_t counted = counts().file_count + counts().failed_count;
            std::printf("  program round %d: %.1f s, %llu copied, %llu failed\n", i, t.s,
                        static_cast<unsigned long long>(counts().file_count),
                        static_cast<unsigned long long>(counts().failed_count));
            if (counted != static_cast<uint64_t>(files)) {
                std::fprintf(stderr, "the run counted %llu of %ld files\n", static_cast<unsigned long long>(counted), files);
                status = 2;
            }
        }
        if (haveProgram("smbclient"))
            smb.push_back(timeToolStopped({"smbclient", "//" + ip + "/NAS_Public", "-N", "-c",
                                           "mkdir s" + round + "; cd s" + round + "; lcd " + tree.string() +
                                               "; prompt off; recurse on; mput *"},
                                          serverDir / ("s" + round), arrived, cap));
        rc.push_back(timeToolStopped({"rclone", "copy", tree.string(), ":smb,host=" + ip + ":NAS_Public/r" + round},
                                     serverDir / ("r" + round), arrived, cap));
    }
    std::printf("seconds from the server's stop to the end of the copy:\n");
    report("the program", program);
    report("smbclient", smb);
    report("rclone copy", rc);
    quorin.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
