// Benchmarks of the backup engine against the tools a user would pick
// instead, on the same trees, in the same run:
//   1. a full run of a tree of many small files, against `cp -a`;
//   2. a full run of a folder holding one large file, against `cp -a`;
//   3. an incremental run with nothing changed over the small-file tree,
//      against `rsync -a` (its quick check), then one with 1 % of the files
//      changed before each run (new content, same size, a new date);
//   4. the program's resident memory after repeated incremental runs;
//   5. a full run of a tree as deep as the destination's paths allow (one
//      small file in each folder), against `cp -a`: what a level of a deep
//      tree costs.
// The full runs are also timed without the engine's end-of-run syncfs (a
// call that does nothing in its place): what putting a run's files on the
// disk before it reports costs.
// The engine runs as in the program: a queue row, the start rule, the queue
// thread with its database connection, every log row its run writes, the
// run-log list of the task window. Each figure is given as the minimum and
// the median of its runs; the ratio is taken of the medians (and of the
// minimums). Before each timed run the page cache is left to settle: dirty
// pages written back, so that the writeback of an earlier run (or of a large
// deletion) is not charged to the next one.
//
// An incremental figure is refused (exit status 2) when the engine skipped
// fewer files than the tree holds: it would time a copy, not a check. The
// file-info plug-in of the build is found by itself ($PELLORA_PLUGIN_DIR, or
// bin/plugins of the build folder); without it the benchmark refuses to run.
//
// Into the device's share (bench/share_bench.sh sets it up: Samba in a
// network namespace): with BENCH_SHARE_IP and BENCH_SHARE_MAC set, the
// benchmark mounts the share with the program's own mount command (the
// setting, else the default) and writes every copy into the mount; the full
// runs then also time `rclone copy` straight to the share and, when it is
// installed, `smbclient` (put / recursive mput), the tools a user would pick,
// and the share writer (sharewriter_bench: the pool of SMB helpers, straight
// to the share, no mount); the small-file tree also goes through the quick
// backup window, as a user starts it.
//
// Usage: backup_bench [work folder]   (default: a new folder under /tmp,
// removed at the end; a folder given is kept, and its trees are used again)
// Environment: BENCH_FILES (counts of small files, comma-separated;
// "10000,100000"), BENCH_BIG_MB (1024), BENCH_REPEAT (5), BENCH_MEMORY_RUNS
// (5), BENCH_ONLY_INCREMENTAL=1 leaves out the full runs,
// BENCH_ONLY_UNCHANGED=1 the incremental runs with changed files, BENCH_KEEP=1 keeps
// the work folder, BENCH_PERF_CTL (see Profiler) profiles the engine's
// timed runs alone (the full runs with their syncfs, the incremental ones),
// BENCH_SKIP_RAW=1 leaves out the plain copies into the mount,
// BENCH_SKIP_RCLONE=1 rclone copy into the share (its slowest column),
// BENCH_DEEP (the deep tree's levels; 0 leaves it out, the default fills the
// destination's paths up to the system's limit; not into the share),
// BENCH_SMALL_KIB (the small files' sizes, "1-32"; 0.5 to 8 KiB by default).
// Off the share, the full run of the small files is also timed against
// `cp -a` followed by `sync` (the engine puts its files on the disk before it
// reports) and `rsync -a`, and an incremental task's first run (a full copy)
// against `rsync -a`'s first.
#include "app/app_quorin.h"
#include "engine/file_copy.h"
#include "engine/log_module.h"
#include "engine/scheduler.h"
#include "engine/schema.h"
#include "windows/home/wizard.h"
#include "windows/quick/device_share.h"
#include "windows/quick/quickbackup.h"
#include "windows/quick/quickbackup2.h"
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long envLong(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : def;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
double seconds(const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
}

long maxRssKiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

long currentRssKiB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The processor time (user and system) of the last tool run, its own
// processes included; and its context switches, those it asked for
// (a sleep, a wait on another thread) and those the machine forced.
double g_toolCpu = 0;
long g_toolWaits = 0, g_toolForced = 0;

// The processor time this process (every thread of it) has spent so far.
double processCpu() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return seconds(timeval{}, ru.ru_utime) + seconds(timeval{}, ru.ru_stime);
}

// The bytes this process (every thread of it) has written through
// write calls so far (/proc/self/io's wchar; 0 where it cannot be read).
long long processWrittenBytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// The context switches of this process so far (every thread of it): those
// its threads asked for by waiting (first), and those the machine forced.
std::pair<long, long> processSwitches() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_nvcsw, ru.ru_nivcsw};
}

int runTool(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        // What a tool tells of each file (smbclient's "putting file") is
        // not timed: its output goes nowhere.
        if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    g_toolCpu = seconds(timeval{}, ru.ru_utime) + seconds(timeval{}, ru.ru_stime);
    g_toolWaits = ru.ru_nvcsw;
    g_toolForced = ru.ru_nivcsw;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timeTool(const std::vector<std::string>& args) {
    auto t0 = Clock::now();
    int rc = runTool(args);
    auto t1 = Clock::now();
    if (rc != 0) std::fprintf(stderr, "%s exited with %d\n", args[0].c_str(), rc);
    return seconds(t0, t1);
}

// The small files' sizes in bytes, from the smallest up to below the
// largest: BENCH_SMALL_KIB ("1-32": 1 to 32 KiB), 0.5 to 8 KiB by default.
std::size_t g_smallFrom = 512, g_smallSpan = 7680;

std::size_t smallSize(std::mt19937& rng) { return g_smallFrom + rng() % g_smallSpan; }

void makeSmallTree(const fs::path& root, long files) {
    std::mt19937 rng(42);
    const long perFolder = 100;
    std::string buf;
    for (long i = 0; i < files; ++i) {
        fs::path folder = root / ("d" + std::to_string(i / perFolder));
        if (i % perFolder == 0) fs::create_directories(folder);
        std::size_t size = smallSize(rng);
        buf.resize(size);
        for (auto& c : buf) c = static_cast<char>('a' + rng() % 26);
        std::ofstream(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary).write(buf.data(), buf.size());
    }
}

// Gives every `every`-th file of a tree made by makeSmallTree new content of
// the same size (version 0: its content as made) and the date of now.
// Returns how many files it changed, -1 on a failure.
long changedTree(const fs::path& root, long files, long every, int version) {
    std::mt19937 rng(42);
    const long perFolder = 100;
    std::string buf;
    long n = 0;
    for (long i = 0; i < files; ++i) {
        // The same draws as makeSmallTree, so version 0 is the made content.
        std::size_t size = smallSize(rng);
        buf.resize(size);
        for (auto& c : buf) c = static_cast<char>('a' + rng() % 26);
        if (i % every != every / 2) continue;
        if (version) buf[0] = static_cast<char>('A' + version % 26);
        std::ofstream f(root / ("d" + std::to_string(i / perFolder)) / ("f" + std::to_string(i) + ".dat"),
                        std::ios::binary | std::ios::trunc);
        if (!f.write(buf.data(), static_cast<std::streamsize>(buf.size()))) return -1;
        ++n;
    }
    return n;
}

void makeBigFile(const fs::path& file, long mib) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (long i = 0; i < mib; ++i) {
        for (auto& v : block) v = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// Turns the event loop until the queue thread's run has ended; the seconds
// since t0. The loop runs as in the program (it blocks while nothing is
// ready); the end of the run is looked for every 2 ms.
double secondsToRunEnd(Clock::time_point t0) {
    auto& w = main_backup();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (w.Exec_thread.State() == rb::Thread::NotRunning) loop.quit();
    });
    poll.start();
    loop.exec();
    return seconds(t0, Clock::now());
}

struct Engine {
    rb::REALSQLDatabase db;
    int nextId = 4;

    void open() {
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        if (!db.Connect()) {
            std::fprintf(stderr, "cannot open the task database\n");
            std::exit(1);
        }
    }
    int addTask(const fs::path& src, const fs::path& dst, bool incr) {
        int id = nextId++;
        db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,Last_state,incr,QB) values(?,?,?,?,'New',?,'False')",
                      {id, "bench " + std::to_string(id), src.string(), dst.string(), incr});
        db.Commit();
        return id;
    }
    // One run of the task through the queue thread; seconds.
    double run(int t_id) {
        auto& w = main_backup();
        if (backup::AddQueueRow(db, t_id, kPriorityQueueTime)) db.Commit();
        auto t0 = Clock::now();
        w.start_queue_thread();
        return secondsToRunEnd(t0);
    }
    long logRows() {
        auto rs = db.SQLSelect("select count(*) from t_log");
        return rs ? static_cast<long>(rs->IdxField(1).IntegerValue()) : -1;
    }
};

// Profiling of the engine's timed runs alone (not the set-up around them,
// nor the other tools): BENCH_PERF_CTL names the control fifo of `perf
// record --control fifo:<path> -D -1`, which is told to enable and disable around each run;
// under callgrind (`--instr-atstart=no`) the instrumentation is switched on
// for each run.
struct Profiler {
    FILE* ctl = nullptr;
    Profiler() {
        if (const char* p = std::getenv("BENCH_PERF_CTL"); p && *p) ctl = std::fopen(p, "w");
    }
    void start() {
        if (ctl) std::fputs("enable\n", ctl), std::fflush(ctl);
#ifdef BENCH_HAVE_CALLGRIND
        CALLGRIND_START_INSTRUMENTATION;
#endif
    }
    void stop() {
#ifdef BENCH_HAVE_CALLGRIND
        CALLGRIND_STOP_INSTRUMENTATION;
#endif
        if (ctl) std::fputs("disable\n", ctl), std::fflush(ctl);
    }
};

// One run of the task with the end-of-run syncfs left out.
double runWithoutSync(Engine& engine, int t_id) {
    backup::SetBlockCopySystemCall("syncfs", reinterpret_cast<backup::SystemCall>(+[](int) { return 0; }));
    const double t = engine.run(t_id);
    backup::SetBlockCopySystemCall("syncfs", nullptr);
    return t;
}

struct Figure {
    double min = 0, median = 0;
};

Figure figure(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2};
}

void report(const std::string& what, const std::vector<double>& engineRuns, const std::vector<double>& toolRuns,
            const char* toolName, double bytes) {
    const Figure e = figure(engineRuns), t = figure(toolRuns);
    std::printf("%-44s engine min %7.3f s median %7.3f s | %-8s min %7.3f s median %7.3f s | ratio %5.2fx (min %5.2fx)",
                what.c_str(), e.min, e.median, toolName, t.min, t.median, e.median / t.median, e.min / t.min);
    if (bytes > 0)
        std::printf(" | %.0f vs %.0f MiB/s", bytes / e.median / 1048576, bytes / t.median / 1048576);
    std::printf("\n");
    std::fflush(stdout);
}

// One row of the share table: each tool's min and median.
void reportRow(const std::string& what, const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
    std::printf("%-34s", what.c_str());
    const Figure base = figure(columns.front().second);
    for (const auto& [name, runs] : columns) {
        if (runs.empty()) {
            std::printf(" | %s: not installed", name.c_str());
            continue;
        }
        const Figure f = figure(runs);
        std::printf(" | %s min %.3f med %.3f (%.2fx)", name.c_str(), f.min, f.median, base.median / f.median);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// What the mount itself allows for the small-file workload, with no engine
// and no database: `writers` threads take the tree's files in walk order (so
// they work in one folder at a time, as the engine does) and write each one
// whole with its modification time, either under a temporary name renamed to
// its own name when whole (what keeps a half-written file from ever standing
// under its own name), or straight under its own name. The gap between the
// two is what the renames cost on this mount; it is a limit of the mount,
// which serves each rename while the kernel holds the folder's lock.
double rawCopyTree(const fs::path& from, const fs::path& to, int writers, bool rename) {
    std::vector<std::pair<fs::path, fs::path>> files;
    const auto t0 = Clock::now();
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory())
            fs::create_directories(target);
        else
            files.emplace_back(it->path(), target);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<long> failed{0};
    auto writer = [&] {
        std::string buf;
        for (std::size_t i; (i = next++) < files.size();) {
            const auto& [src, dst] = files[i];
            struct stat st {};
            int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0 || fstat(in, &st) != 0) { ++failed; if (in >= 0) close(in); continue; }
            buf.resize(static_cast<std::size_t>(st.st_size));
            const bool readOk = read(in, buf.data(), buf.size()) == st.st_size;
            close(in);
            const fs::path written = rename ? dst.parent_path() / ("." + dst.filename().string() + ".part") : dst;
            int out = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (!readOk || out < 0) { ++failed; if (out >= 0) close(out); continue; }
            const timespec times[2] = {st.st_atim, st.st_mtim};
            bool ok = write(out, buf.data(), buf.size()) == st.st_size && futimens(out, times) == 0;
            ok = close(out) == 0 && ok;
            if (ok && rename) ok = ::rename(written.c_str(), dst.c_str()) == 0;
            if (!ok) ++failed;
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) threads.emplace_back(writer);
    for (auto& t : threads) t.join();
    const auto t1 = Clock::now();
    if (failed) std::fprintf(stderr, "raw writers: %ld of %zu files failed\n", failed.load(), files.size());
    return seconds(t0, t1);
}

// Unmounts the share (the mount point stays), so that the next quick backup
// window opens with no mount up. True when the mount table no longer holds it.
bool unmountShare(const std::string& mountPoint, const std::string& ip, const std::string& mac) {
    for (int i = 0; i < 100; ++i) {
        if (!backup::ShareMounted(rb::ReadMountTable(), ip, mac, "NAS_Public")) return true;
        if (runTool({"fusermount3", "-u", mountPoint}) != 0) runTool({"fusermount", "-u", mountPoint});
        usleep(50000);
    }
    return false;
}

// Turns the event loop for ms of real time.
void turnLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Seconds from the quick backup window's opening until its mount of the
// share was up and listed, per run (see quickBackupRun).
std::vector<double> g_windowMount;
// Seconds from the push on Run until its handler returned (the run queued
// and the queue thread started), per run.
std::vector<double> g_runHandler;

// The quick backup as a user starts it: the share not mounted, the window
// opened as the home window's button opens it, the source given (which starts
// the mount of the default device's share and connects the helpers its files
// need), then Run pushed; timed from the push to the end of the run (the
// window's checks of the device and its mount, the stored task, the queue and
// the copy). Between the source and the push the user looks the window over:
// BENCH_QUICK_PAUSE_MS of real time when set (0: Run pushed at once, so the
// mount's time counts in the run), else until the window's mount is up and
// its helpers connected. The copy lands in <mount>/<source's name>.
double quickBackupRun(const fs::path& src, const std::string& ip, const std::string& mac) {
    if (!unmountShare(backup::ShareMountPoint(mac), ip, mac)) {
        std::fprintf(stderr, "the share could not be unmounted before the quick backup window\n");
        std::exit(1);
    }
    App().home().Default_IP = ip;
    App().home().Default_MAC = mac;
    App().home().Default_Host_Name = "bench";
    // The device as discovery lists it, highlighted in the destination
    // list as a click there highlights it: the window's default device.
    DeviceListModel& devices = App().devices();
    if (!devices.Listed(mac)) {
        Device d;
        d.HostName = "bench";
        d.IP = ip;
        d.MAC = mac;
        d.ModelName = "R7315";
        devices.Add(d);
    }
    DeviceSelection& destination = App().destination_selection();
    destination.Select(destination.DeviceAt(0));
    win::QuickBackup2& chooser = ::QuickBackup2();
    // The home window's quick backup button.
    const auto opened = Clock::now();
    chooser.Show();
    chooser.Visible(false);
    win::QuickBackup& q = ::QuickBackup();
    q.Show();
    App().home().wizardOpen = true;
    win::QuickBackup::load_pop_record();
    App().go_to_window(&q);
    q.Edit_Src.Text(src.string());
    const long pause = envLong("BENCH_QUICK_PAUSE_MS", -1);
    if (pause >= 0) {
        turnLoop(static_cast<int>(pause));
    } else {
        while (backup::DeviceShareMountPending() || q.Preparing()) turnLoop(2);
        g_windowMount.push_back(seconds(opened, Clock::now()));
    }
    const auto t0 = Clock::now();
    q.But_Run.Push();
    g_runHandler.push_back(seconds(t0, Clock::now()));
    // Run's handler starts the queue before it returns: a window that
    // refused (a message in place of the run) copied nothing to time.
    if (main_backup().Exec_thread.State() == rb::Thread::NotRunning) {
        std::fprintf(stderr, "the quick backup window did not start a run\n");
        std::exit(1);
    }
    return secondsToRunEnd(t0);
}

bool haveProgram(const char* name) {
    return runTool({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

// Writes back what the page cache holds dirty and waits until writeback has
// ended (or 30 s passed), then a little longer for the disk to go idle.
void settle() {
    sync();
    auto t0 = Clock::now();
    for (;;) {
        std::ifstream in("/proc/meminfo");
        std::string key;
        long value = 0, dirty = 0, writeback = 0;
        std::string unit;
        while (in >> key >> value) {
            if (key == "Dirty:") dirty = value;
            if (key == "Writeback:") writeback = value;
            std::getline(in, unit);
        }
        if (dirty + writeback < 4096 || seconds(t0, Clock::now()) > 30) break;
        usleep(50000);
        sync();
    }
    usleep(200000);
}

// Reads every file under path once, so that the next tool timed finds the
// source in the page cache as the others did: rclone copy reads with
// POSIX_FADV_DONTNEED and drops what it read, which left the column after it
// reading a large file from the disk.
void warm(const fs::path& path) {
    std::error_code ec;
    std::vector<char> buf(1 << 20);
    auto readAll = [&](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    };
    if (fs::is_regular_file(path, ec)) {
        readAll(path);
        return;
    }
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) readAll(it->path());
}

// The plug-in of this build, found without help: $PELLORA_PLUGIN_DIR, or
// bin/plugins of the build folder (this program's folder's parent).
bool findPlugin() {
    if (!std::getenv("PELLORA_PLUGIN_DIR")) {
        std::vector<fs::path> candidates;
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) candidates.push_back(fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path().parent_path() / "bin" / "plugins");
#ifdef PELLORA_BUILD_DIR
        candidates.push_back(fs::path(PELLORA_BUILD_DIR) / "bin" / "plugins");
#endif
        for (auto& c : candidates) {
            std::error_code ec;
            if (fs::is_regular_file(c / "fileinfo.so", ec)) {
                setenv("PELLORA_PLUGIN_DIR", c.c_str(), 1);
                break;
            }
        }
    }
    return rb::LoadPlugins();
}

std::vector<long> fileCounts() {
    std::vector<long> v;
    const char* e = std::getenv("BENCH_FILES");
    std::string text = e && *e ? e : "10000,100000";
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        long n = std::strtol(text.substr(start, comma - start).c_str(), nullptr, 10);
        if (n > 0) v.push_back(n);
        start = comma + 1;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const std::vector<long> counts = fileCounts();
    const long bigMiB = envLong("BENCH_BIG_MB", 1024);
    const int repeat = static_cast<int>(std::max(1L, envLong("BENCH_REPEAT", 5)));
    const int memoryRuns = static_cast<int>(std::max(2L, envLong("BENCH_MEMORY_RUNS", 5)));
    std::string sizeTag;
    if (const char* k = std::getenv("BENCH_SMALL_KIB"); k && *k) {
        char* end = nullptr;
        const double lo = std::strtod(k, &end);
        const double hi = end && *end == '-' ? std::strtod(end + 1, nullptr) : 0;
        if (lo <= 0 || hi <= lo) {
            std::fprintf(stderr, "BENCH_SMALL_KIB: give the sizes as \"1-32\" (KiB)\n");
            return 1;
        }
        g_smallFrom = static_cast<std::size_t>(lo * 1024);
        g_smallSpan = static_cast<std::size_t>(hi * 1024) - g_smallFrom;
        sizeTag = std::string("-") + k + "k";
    }

    fs::path work;
    const bool ownWork = argc <= 1;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        char tmpl[] = "/tmp/pellora-bench-XXXXXX";
        work = mkdtemp(tmpl);
    }
    const fs::path appDir = work / "app", bigDir = work / "big";
    fs::path out = work / "out";
    fs::create_directories(appDir);
    rb::SetAppFolder(appDir.string());
    // Into the device's share, mounted with the program's own command.
    const char* shareIp = std::getenv("BENCH_SHARE_IP");
    const char* shareMac = std::getenv("BENCH_SHARE_MAC");
    const bool share = shareIp && *shareIp && shareMac && *shareMac;
    std::string shareRemote;  // rclone's name of the share
    std::string shareMount;
    if (share) {
        rb::SetSetting("volumes_folder", (work / "volumes").string());
        if (const char* cmd = std::getenv("BENCH_MOUNT_COMMAND"); cmd && *cmd)
            rb::SetSetting(backup::kMountCommandSetting, cmd);
        const auto mounted = backup::MountDeviceShare(shareIp, shareMac, "NAS_Public");
        if (!mounted.reachable) {
            std::fprintf(stderr, "the share //%s/NAS_Public could not be mounted at %s\n", shareIp,
                         mounted.mountPoint.c_str());
            return 1;
        }
        const auto argv = backup::MountCommand(shareIp, shareMac, "NAS_Public");
        std::printf("share mounted at %s with:", mounted.mountPoint.c_str());
        for (const auto& a : *argv) std::printf(" %s", a.c_str());
        std::printf("\n");
        shareMount = mounted.mountPoint;
        out = fs::path(mounted.mountPoint) / "bench-out";
        shareRemote = std::string(":smb,host=") + shareIp + ":NAS_Public";
    }
    fs::create_directories(out);
    // The share writer's tree copy, straight to the share over SMB.
    const std::string writerBench = std::string(PELLORA_BUILD_DIR) + "/bench/sharewriter_bench";
    const bool writer = share && fs::exists(writerBench) &&
                        backup::ShareWriterPool::Available(std::string(PELLORA_BUILD_DIR) + "/bin/pellora-smbwriter");
    if (share && !writer) std::printf("the share writer is not built: its column stays empty\n");
    if (!findPlugin()) {
        std::fprintf(stderr, "the file-info plug-in of the build was not found (set PELLORA_PLUGIN_DIR): "
                             "an incremental run would copy every file\n");
        return 2;
    }
    {
        std::error_code ec;
        fs::remove(appDir / kTaskDatabaseName, ec);
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        if (!db.CreateDatabaseFile() || !CreateTaskTables(db)) {
            std::fprintf(stderr, "cannot create the task database\n");
            return 1;
        }
    }
    // The program's application object: its engine, task store and windows.
    const auto quorin = std::make_unique<App_QUORIN>();
    std::printf("work folder %s, %d runs each; times in seconds\n", work.c_str(), repeat);

    Engine engine;
    engine.open();
    Profiler profiler;
    main_backup().check_timer.Enabled(false);
    const long rssStart = currentRssKiB();

    // Empties a folder (keep) or removes it. A folder on the share is
    // removed on the server, through rclone's own client: the runs write it
    // past the mount, whose listings may not show all of it yet.
    auto clean = [&](const fs::path& p, bool keep = true) {
        const std::string rel = shareMount.empty() ? std::string() : p.lexically_relative(shareMount).string();
        if (!rel.empty() && rel != "." && rel.rfind("..", 0) != 0) {
            runTool({"rclone", "purge", shareRemote + "/" + rel});
            if (keep) runTool({"rclone", "mkdir", shareRemote + "/" + rel});
            return;
        }
        std::error_code ec;
        fs::remove_all(p, ec);
        if (keep) fs::create_directories(p);
    };
    int status = 0;
    // Into the share, BENCH_SKIP_CP=1 leaves out cp -a through the mount (the
    // slowest column by far) and the run without the sync, which a run into
    // the share no longer makes.
    const char* skipCp = std::getenv("BENCH_SKIP_CP");
    const bool withCp = !(share && skipCp && *skipCp && std::string(skipCp) != "0");

    for (long files : counts) {
        const fs::path small = work / ("small-" + std::to_string(files) + sizeTag);
        if (!fs::exists(small / "done")) {
            std::error_code ec;
            fs::remove_all(small, ec);
            makeSmallTree(small / "tree", files);
            std::ofstream(small / "done") << "1";
        }

        // 1. Full run, many small files.
        if (!std::getenv("BENCH_ONLY_INCREMENTAL")) {
            std::vector<double> te, tc, trc, tsmb, tsw, trawRen, trawOwn, teNoSync, tqb, tcSync, trs, ceCpu, crsCpu;
            std::vector<double> ceWaits, ceForced, crsWaits, crsForced;
            const bool smb = share && haveProgram("smbclient");
            int id = engine.addTask(small / "tree", out / "e", false);
            for (int i = 0; i < repeat; ++i) {
                if (withCp) {
                    clean(out / "c");
                    settle();
                    tc.push_back(timeTool({"cp", "-a", (small / "tree").string(), (out / "c").string() + "/"}));
                    clean(out / "c");
                }
                if (!share) {
                    // cp -a with its files put on the disk, as the engine's
                    // are before it reports; and rsync -a.
                    settle();
                    tcSync.push_back(timeTool({"sh", "-c", "cp -a \"$0\" \"$1\" && sync", (small / "tree").string(),
                                               (out / "c").string() + "/"}));
                    clean(out / "c");
                    settle();
                    trs.push_back(timeTool({"rsync", "-a", (small / "tree").string(), (out / "c").string() + "/"}));
                    crsCpu.push_back(g_toolCpu);
                    crsWaits.push_back(static_cast<double>(g_toolWaits));
                    crsForced.push_back(static_cast<double>(g_toolForced));
                    clean(out / "c");
                }
                clean(out / "e");
                settle();
                const double cpu0 = processCpu();
                const auto sw0 = processSwitches();
                profiler.start();
                te.push_back(engine.run(id));
                profiler.stop();
                ceCpu.push_back(processCpu() - cpu0);
                const auto sw1 = processSwitches();
                ceWaits.push_back(static_cast<double>(sw1.first - sw0.first));
                ceForced.push_back(static_cast<double>(sw1.second - sw0.second));
                if (App().backup_engine().counts().file_count != static_cast<uint64_t>(files)) {
                    std::fprintf(stderr, "engine copied %llu of %ld files\n",
                                 (unsigned long long)App().backup_engine().counts().file_count, files);
                    status = 2;
                }
                clean(out / "e");
                if (withCp) {
                    settle();
                    teNoSync.push_back(runWithoutSync(engine, id));
                    clean(out / "e");
                }
                if (share) {
                    if (!std::getenv("BENCH_SKIP_RCLONE")) {
                        clean(out / "r");
                        settle();
                        trc.push_back(timeTool({"rclone", "copy", (small / "tree").string(),
                                                shareRemote + "/bench-out/r/tree"}));
                        clean(out / "r");
                    }
                    if (!std::getenv("BENCH_SKIP_RAW")) {
                        settle();
                        trawRen.push_back(rawCopyTree(small / "tree", out / "w", 4, true));
                        clean(out / "w");
                        settle();
                        trawOwn.push_back(rawCopyTree(small / "tree", out / "w", 4, false));
                        clean(out / "w");
                    }
                    {
                        const fs::path landed = fs::path(shareMount) / "tree";
                        clean(landed, false);
                        settle();
                        warm(small / "tree");
                        tqb.push_back(quickBackupRun(small / "tree", shareIp, shareMac));
                        if (App().backup_engine().counts().file_count != static_cast<uint64_t>(files)) {
                            std::fprintf(stderr, "the quick backup copied %llu of %ld files\n",
                                         (unsigned long long)App().backup_engine().counts().file_count, files);
                            status = 2;
                        }
                        clean(landed, false);
                    }
                    if (writer) {
                        settle();
                        tsw.push_back(timeTool({writerBench, shareIp, "NAS_Public", (small / "tree").string(),
                                                "bench-out/w/tree"}));
                        clean(out / "w");
                    }
                    if (smb) {
                        settle();
                        tsmb.push_back(timeTool({"smbclient", std::string("//") + shareIp + "/NAS_Public", "-N", "-c",
                                                 "mkdir bench-out/s; cd bench-out/s; lcd " + (small / "tree").string() +
                                                     "; prompt off; recurse on; mput *"}));
                        clean(out / "s");
                    }
                }
            }
            if (withCp) {
                report("full run, " + std::to_string(files) + " small files", te, tc, "cp -a", 0);
                reportRow("  the engine with and without syncfs", {{"with", te}, {"without", teNoSync}});
            }
            if (!share) {
                report("full run, " + std::to_string(files) + " small files", te, tcSync, "cp+sync", 0);
                report("full run, " + std::to_string(files) + " small files", te, trs, "rsync -a", 0);
                std::printf("  processor time a file, median: engine %.1f us (every thread), rsync -a %.1f us\n",
                            figure(ceCpu).median / files * 1e6, figure(crsCpu).median / files * 1e6);
                std::printf("  context switches a file, median: engine %.2f waited + %.2f forced, rsync -a %.2f + %.2f\n",
                            figure(ceWaits).median / files, figure(ceForced).median / files,
                            figure(crsWaits).median / files, figure(crsForced).median / files);
                std::fflush(stdout);
            }
            if (share)
                reportRow(std::to_string(files) + " small files into the share",
                          {{"engine", te},
                           {"cp -a", tc},
                           {"rclone copy", trc},
                           {"smbclient", tsmb},
                           {"share writer", tsw},
                           {"quick backup window", tqb}});
            if (share && !g_windowMount.empty()) {
                reportRow("  the window's mount, opening to up", {{"mount", g_windowMount}});
                reportRow("  Run's handler, push to queued", {{"handler", g_runHandler}});
                g_windowMount.clear();
                g_runHandler.clear();
            }
            if (share && !std::getenv("BENCH_SKIP_RAW"))
                reportRow("  the mount alone, 4 writers",
                          {{"temporary name and rename", trawRen}, {"own name", trawOwn}, {"rclone copy", trc}});
            clean(out / "c");
            clean(out / "e");
        }

        // 3. Incremental runs, nothing changed, then 1 % of the files
        // changed before each run.
        if (!std::getenv("BENCH_ONLY_FULL")) {
            clean(out / "r");
            clean(out / "e");
            int id = engine.addTask(small / "tree", out / "e", true);
            // The files' dates must lie before the since time, which is
            // kept in whole seconds: a file of that second counts as changed.
            sleep(1);
            // Never stamped: a full copy, which stamps the since time; and
            // rsync's first copy.
            settle();
            const double firstCpu0 = processCpu();
            const auto firstSw0 = processSwitches();
            const double firstEngine = engine.run(id);
            const double firstCpu = processCpu() - firstCpu0;
            const auto firstSw1 = processSwitches();
            settle();
            const double firstRsync =
                timeTool({"rsync", "-a", (small / "tree").string() + "/", (out / "r" / "tree").string() + "/"});
            report("incremental task's first run, " + std::to_string(files) + " files", {firstEngine}, {firstRsync},
                   "rsync -a", 0);
            std::printf("  processor time a file: engine %.1f us, rsync -a %.1f us; context switches a file: engine "
                        "%.2f waited + %.2f forced, rsync -a %.2f + %.2f\n",
                        firstCpu / files * 1e6, g_toolCpu / files * 1e6,
                        static_cast<double>(firstSw1.first - firstSw0.first) / files,
                        static_cast<double>(firstSw1.second - firstSw0.second) / files,
                        static_cast<double>(g_toolWaits) / files, static_cast<double>(g_toolForced) / files);
            std::fflush(stdout);
            for (const long changedEvery : {0L, 100L}) {
                if (changedEvery && std::getenv("BENCH_ONLY_UNCHANGED")) continue;
                long changed = 0;
                for (long k = 0; changedEvery && k < files; ++k) changed += k % changedEvery == changedEvery / 2;
                std::vector<double> te, tr, tu, ts, ce, cr, we;
                long rowsBefore = engine.logRows();
                bool refused = false;
                for (int i = 0; i < repeat; ++i) {
                    if (changedEvery) {
                        // New content and a new date for the same files
                        // each time, after the since time of the last run.
                        if (changedTree(small / "tree", files, changedEvery, i + 1) != changed) {
                            std::fprintf(stderr, "cannot change the files of %s\n", small.c_str());
                            return 1;
                        }
                        sleep(1);
                    }
                    settle();
                    tr.push_back(timeTool(
                        {"rsync", "-a", (small / "tree").string() + "/", (out / "r" / "tree").string() + "/"}));
                    cr.push_back(g_toolCpu);
                    settle();
                    profiler.start();
                    struct rusage r0 {}, r1 {};
                    const double cpu0 = processCpu();
                    const long long written0 = processWrittenBytes();
                    getrusage(RUSAGE_THREAD, &r0);
                    te.push_back(engine.run(id));
                    getrusage(RUSAGE_THREAD, &r1);
                    ce.push_back(processCpu() - cpu0);
                    we.push_back(static_cast<double>(processWrittenBytes() - written0));
                    profiler.stop();
                    tu.push_back(seconds(r0.ru_utime, r1.ru_utime));
                    ts.push_back(seconds(r0.ru_stime, r1.ru_stime));
                    if (App().backup_engine().counts().skipped_count != static_cast<uint64_t>(files - changed) ||
                        App().backup_engine().counts().file_count != static_cast<uint64_t>(changed)) {
                        std::fprintf(stderr, "engine skipped %llu of %ld files and copied %llu of %ld (failed %llu)\n",
                                     (unsigned long long)App().backup_engine().counts().skipped_count, files - changed,
                                     (unsigned long long)App().backup_engine().counts().file_count, changed,
                                     (unsigned long long)App().backup_engine().counts().failed_count);
                        refused = true;
                    }
                }
                const std::string what = (changedEvery ? "incremental, 1 % changed, " : "incremental, nothing changed, ") +
                                         std::to_string(files) + " files";
                if (refused) {
                    std::printf("%-44s REFUSED: the engine did not copy exactly the changed files\n", what.c_str());
                    status = 2;
                } else {
                    report(what, te, tr, "rsync -a", 0);
                }
                long rows = (engine.logRows() - rowsBefore) / repeat;
                std::printf("  log rows per incremental run: %ld (%.1f per file); the engine wrote %.0f bytes a file "
                            "(median)\n",
                            rows, double(rows) / files, figure(we).median / files);
                // Where the engine's time goes: its own thread (the event
                // loop's, which runs the queue thread) on the processor,
                // user and system, against the wall clock.
                const double u = figure(tu).median, sy = figure(ts).median, w = figure(te).median;
                std::printf("  engine thread, median: user %.3f s + system %.3f s of %.3f s; %.1f us a file on the "
                            "processor, %.1f us waiting\n",
                            u, sy, w, (u + sy) / files * 1e6, std::max(0.0, w - u - sy) / files * 1e6);
                std::printf("  processor time a file, median: engine %.1f us (every thread), rsync -a %.1f us (%.2fx)\n",
                            figure(ce).median / files * 1e6, figure(cr).median / files * 1e6,
                            figure(ce).median / figure(cr).median);
                std::fflush(stdout);
            }
            // The tree as it was made, for the next use of the work folder.
            if (changedTree(small / "tree", files, 100, 0) < 0) status = 1;
        }

        // 4. Resident memory after repeated incremental runs (nothing changed).
        if (files == counts.front() && !share) {
            int id = engine.addTask(small / "tree", out / "m", true);
            clean(out / "m");
            engine.run(id);
            std::vector<long> rss;
            for (int i = 0; i < memoryRuns; ++i) {
                engine.run(id);
                rss.push_back(currentRssKiB());
            }
            std::printf("resident memory: at start %ld KiB; after incremental run 1 of %ld files %ld KiB, after run %d "
                        "%ld KiB (%+.1f MB); run-log list %d lines; peak %ld KiB\n",
                        rssStart, files, rss.front(), memoryRuns, rss.back(),
                        (rss.back() - rss.front()) / 1024.0, main_backup().Log_list.ListCount(), maxRssKiB());
            clean(out / "m");
        }
        clean(out / "e");
        clean(out / "r");
    }

    // 5. Full run, a deep tree: one folder "d" in each, and a small file.
    // Its depth keeps the deepest target's path under the system's limit,
    // so that every file is copied (the engine and cp alike).
    if (const long deep = envLong("BENCH_DEEP", (PATH_MAX - 64 - static_cast<long>((out / "e").string().size())) / 2);
        deep > 0 && !share) {
        const fs::path deepDir = work / ("deep-" + std::to_string(deep));
        if (!fs::exists(deepDir / "done")) {
            std::error_code ec;
            fs::remove_all(deepDir, ec);
            fs::create_directories(deepDir / "tree");
            // Made folder by folder from the one above, held open.
            int at = ::open((deepDir / "tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            for (long k = 0; at >= 0 && k < deep; ++k) {
                const int file = ::openat(at, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (file >= 0) ::close(file);
                const int next = ::mkdirat(at, "d", 0755) == 0 ? ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
                ::close(at);
                at = next;
            }
            if (at < 0) {
                std::fprintf(stderr, "the deep tree could not be made\n");
                return 1;
            }
            ::close(at);
            std::ofstream(deepDir / "done") << "1";
        }
        std::vector<double> te, tc;
        int id = engine.addTask(deepDir / "tree", out / "e", false);
        for (int i = 0; i < repeat; ++i) {
            if (withCp) {
                clean(out / "c");
                settle();
                tc.push_back(timeTool({"cp", "-a", (deepDir / "tree").string(), (out / "c").string() + "/"}));
                clean(out / "c");
            }
            clean(out / "e");
            settle();
            te.push_back(engine.run(id));
            if (App().backup_engine().counts().file_count != static_cast<uint64_t>(deep) ||
                App().backup_engine().counts().failed_count != 0) {
                std::fprintf(stderr, "engine copied %llu of %ld files (%llu failed)\n",
                             (unsigned long long)App().backup_engine().counts().file_count, deep,
                             (unsigned long long)App().backup_engine().counts().failed_count);
                status = 2;
            }
            clean(out / "e");
        }
        if (withCp) report("full, " + std::to_string(deep) + "-deep tree", te, tc, "cp -a", 0);
    }

    // 2. Full run, one large file in a folder.
    if (bigMiB > 0) {
        if (!fs::exists(bigDir / "done")) {
            makeBigFile(bigDir / "folder" / "large.bin", bigMiB);
            std::ofstream(bigDir / "done") << "1";
        }
        std::vector<double> te, tc, trc, tsmb, tsw, teNoSync, tqb;
        const bool smb = share && haveProgram("smbclient");
        int id = engine.addTask(bigDir / "folder", out / "e", false);
        const double bytes = static_cast<double>(bigMiB) * 1048576;
        for (int i = 0; i < repeat; ++i) {
            if (withCp) {
                clean(out / "c");
                settle();
                tc.push_back(timeTool({"cp", "-a", (bigDir / "folder").string(), (out / "c").string() + "/"}));
                clean(out / "c");
            }
            clean(out / "e");
            settle();  // the deletion of the large copies, written back before the next run
            te.push_back(engine.run(id));
            clean(out / "e");
            if (withCp) {
                settle();
                teNoSync.push_back(runWithoutSync(engine, id));
                clean(out / "e");
            }
            if (share) {
                clean(out / "r");
                settle();
                trc.push_back(timeTool({"rclone", "copy", (bigDir / "folder").string(), shareRemote + "/bench-out/r"}));
                clean(out / "r");
                {
                    const fs::path landed = fs::path(shareMount) / "folder";
                    clean(landed, false);
                    settle();
                    warm(bigDir / "folder");
                    tqb.push_back(quickBackupRun(bigDir / "folder", shareIp, shareMac));
                    if (App().backup_engine().counts().file_count != 1) {
                        std::fprintf(stderr, "the quick backup copied %llu of 1 file\n",
                                     (unsigned long long)App().backup_engine().counts().file_count);
                        status = 2;
                    }
                    clean(landed, false);
                }
                if (smb) {
                    settle();
                    tsmb.push_back(timeTool({"smbclient", std::string("//") + shareIp + "/NAS_Public", "-N", "-c",
                                             "put " + (bigDir / "folder" / "large.bin").string() +
                                                 " bench-out/large.bin"}));
                    std::error_code ec;
                    fs::remove(out / "large.bin", ec);
                }
                if (writer) {
                    settle();
                    tsw.push_back(timeTool({writerBench, shareIp, "NAS_Public", (bigDir / "folder").string(),
                                            "bench-out/w"}));
                    clean(out / "w");
                }
            }
        }
        if (withCp) {
            report("full run, one " + std::to_string(bigMiB) + " MiB file", te, tc, "cp -a", bytes);
            reportRow("  the engine with and without syncfs", {{"with", te}, {"without", teNoSync}});
        }
        if (share) {
            reportRow("one " + std::to_string(bigMiB) + " MiB file into the share",
                      {{"engine", te},
                       {"cp -a", tc},
                       {"rclone copy", trc},
                       {"smbclient", tsmb},
                       {"share writer", tsw},
                       {"quick backup window", tqb}});
            if (!g_windowMount.empty()) {
                reportRow("  the window's mount, opening to up", {{"mount", g_windowMount}});
                reportRow("  Run's handler, push to queued", {{"handler", g_runHandler}});
            }
            g_windowMount.clear();
            g_runHandler.clear();
        }
    }

    if (share) {
        std::error_code ec;
        fs::remove_all(out, ec);
        // Unmounted before the work folder, which holds the mount point, goes.
        if (runTool({"fusermount3", "-u", shareMount}) != 0) runTool({"fusermount", "-u", shareMount});
    }
    if (ownWork && (!std::getenv("BENCH_KEEP") || std::string(std::getenv("BENCH_KEEP")) != "1")) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    rb::KillAllThreads();
    return status;
}
