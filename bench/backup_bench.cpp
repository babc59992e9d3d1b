// Benchmarks of the backup engine against the tools a user would pick
// instead, on the same trees, in the same run:
//   1. a full run of a tree of many small files, against `cp -a`;
//   2. a full run of a folder holding one large file, against `cp -a`;
//   3. an incremental run with nothing changed over the small-file tree,
//      against `rsync -a` (its quick check).
// The engine runs as in the program: a queue row, the start rule, the queue
// thread with its database connection, every log row its run writes.
//
// Usage: backup_bench [work folder]   (default: a new folder under /tmp)
// Environment: BENCH_FILES (10000), BENCH_BIG_MB (1024), BENCH_REPEAT (3),
// BENCH_KEEP=1 keeps the work folder.
#include "backup/engine/log_module.h"
#include "backup/engine/scheduler.h"
#include "backup/engine/schema.h"
#include "backup/tasks/main_backup.h"
#include "rbframework/application.h"
#include "rbframework/database.h"
#include "rbframework/plugin.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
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

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

int runTool(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timeTool(const std::vector<std::string>& args) {
    auto t0 = Clock::now();
    int rc = runTool(args);
    auto t1 = Clock::now();
    if (rc != 0) std::fprintf(stderr, "%s exited with %d\n", args[0].c_str(), rc);
    return seconds(t0, t1);
}

void makeSmallTree(const fs::path& root, long files) {
    std::mt19937 rng(42);
    const long perFolder = 100;
    std::string buf;
    for (long i = 0; i < files; ++i) {
        fs::path folder = root / ("d" + std::to_string(i / perFolder));
        if (i % perFolder == 0) fs::create_directories(folder);
        std::size_t size = 512 + rng() % 7680;  // 0.5 to 8 KiB
        buf.resize(size);
        for (auto& c : buf) c = static_cast<char>('a' + rng() % 26);
        std::ofstream(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary).write(buf.data(), buf.size());
    }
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
        backup::InsertQueueRow(db, t_id, kPriorityQueueTime);
        auto t0 = Clock::now();
        w.start_queue_thread();
        // The event loop runs as in the program (it blocks while nothing is
        // ready); the end of the run is looked for every 2 ms.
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
    long logRows() {
        auto rs = db.SQLSelect("select count(*) from t_log");
        return rs ? static_cast<long>(rs->IdxField(1).IntegerValue()) : -1;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, double engine, double tool, const char* toolName, double bytes) {
    std::printf("%-44s engine %8.3f s   %-8s %8.3f s   ratio %6.2fx", what, engine, toolName, tool, engine / tool);
    if (bytes > 0)
        std::printf("   throughput %.0f%% of %s (%.0f vs %.0f MiB/s)", 100.0 * tool / engine, toolName,
                    bytes / engine / 1048576, bytes / tool / 1048576);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const long files = envLong("BENCH_FILES", 10000);
    const long bigMiB = envLong("BENCH_BIG_MB", 1024);
    const int repeat = static_cast<int>(std::max(1L, envLong("BENCH_REPEAT", 3)));

    fs::path work;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        char tmpl[] = "/tmp/pellora-bench-XXXXXX";
        work = mkdtemp(tmpl);
    }
    const fs::path appDir = work / "app", small = work / "small", bigDir = work / "big", out = work / "out";
    fs::create_directories(appDir);
    fs::create_directories(out);
    rb::SetAppFolder(appDir.string());
    rb::LoadPlugins();
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        if (!db.CreateDatabaseFile() || !CreateTaskTables(db)) {
            std::fprintf(stderr, "cannot create the task database\n");
            return 1;
        }
    }
    std::printf("work folder %s, %ld small files, %ld MiB large file, %d runs each (median)\n", work.c_str(), files,
                bigMiB, repeat);
    if (!fs::exists(small / "done")) {
        makeSmallTree(small / "tree", files);
        std::ofstream(small / "done") << "1";
    }
    if (!fs::exists(bigDir / "done")) {
        makeBigFile(bigDir / "folder" / "large.bin", bigMiB);
        std::ofstream(bigDir / "done") << "1";
    }
    sync();

    Engine engine;
    engine.open();
    main_backup().check_timer.Enabled(false);
    long rssStart = currentRssKiB();

    auto clean = [&](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::create_directories(p);
        sync();
    };

    // 1. Full run, many small files.
    {
        std::vector<double> te, tc;
        int id = engine.addTask(small / "tree", out / "e", false);
        for (int i = 0; i < repeat; ++i) {
            clean(out / "c");
            tc.push_back(timeTool({"cp", "-a", (small / "tree").string(), (out / "c").string() + "/"}));
            clean(out / "e");
            te.push_back(engine.run(id));
        }
        if (Log_Module::file_count != static_cast<uint64_t>(files))
            std::fprintf(stderr, "engine copied %llu of %ld files\n", (unsigned long long)Log_Module::file_count, files);
        report(("full run, " + std::to_string(files) + " small files").c_str(), median(te), median(tc), "cp -a", 0);
        clean(out / "c");
    }
    long rssAfterFull = currentRssKiB();

    // 2. Full run, one large file in a folder.
    {
        std::vector<double> te, tc;
        int id = engine.addTask(bigDir / "folder", out / "e", false);
        const double bytes = static_cast<double>(bigMiB) * 1048576;
        for (int i = 0; i < repeat; ++i) {
            clean(out / "c");
            tc.push_back(timeTool({"cp", "-a", (bigDir / "folder").string(), (out / "c").string() + "/"}));
            clean(out / "c");
            clean(out / "e");
            te.push_back(engine.run(id));
            clean(out / "e");
        }
        report(("full run, one " + std::to_string(bigMiB) + " MiB file").c_str(), median(te), median(tc), "cp -a",
               bytes);
    }

    // 3. Incremental run, nothing changed.
    {
        clean(out / "e");
        clean(out / "r");
        int id = engine.addTask(small / "tree", out / "e", true);
        engine.run(id);  // never stamped: a full copy, which stamps the since time
        timeTool({"rsync", "-a", (small / "tree").string() + "/", (out / "r" / "tree").string() + "/"});
        // The files' dates must lie before the since time (seconds).
        sleep(1);
        std::vector<double> te, tr;
        long rowsBefore = engine.logRows();
        long rssBefore = currentRssKiB();
        for (int i = 0; i < repeat; ++i) {
            tr.push_back(timeTool({"rsync", "-a", (small / "tree").string() + "/", (out / "r" / "tree").string() + "/"}));
            te.push_back(engine.run(id));
        }
        long rows = (engine.logRows() - rowsBefore) / repeat;
        if (Log_Module::skipped_count != static_cast<uint64_t>(files))
            std::fprintf(stderr, "engine skipped %llu of %ld files\n", (unsigned long long)Log_Module::skipped_count,
                         files);
        report(("incremental, nothing changed, " + std::to_string(files) + " files").c_str(), median(te), median(tr),
               "rsync -a", 0);
        std::printf("  log rows per incremental run: %ld (%.1f per file)\n", rows, double(rows) / files);
        std::printf("  resident memory: start %ld KiB, after full runs %ld KiB, before incremental %ld KiB, after %ld KiB "
                    "(%ld run-log list lines), peak %ld KiB\n",
                    rssStart, rssAfterFull, rssBefore, currentRssKiB(), (long)main_backup().Log_list.ListCount(),
                    maxRssKiB());
    }

    if (!std::getenv("BENCH_KEEP") || std::string(std::getenv("BENCH_KEEP")) != "1") {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    rb::KillAllThreads();
    return 0;
}
