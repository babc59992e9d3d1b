// Benchmark of the task window with a real task log, against the sqlite3
// command-line tool printing the same rows (what a user would run to read
// the log).
//
// First table, 100,000 and 1,000,000 log rows of the first task:
//   1. opening the task window, as start-up does (its Open fills the task
//      list, selects the first task and lists its log): the program's share
//      of the time to "app.open";
//   2. a click on the task: its details and log shown, Modify usable;
//   3. the resident memory the listed log takes, beside the size of its text.
// Targets: 100,000 rows within 0.5 s and 1,000,000 within 5 s.
//
// Second table, the log of other tasks (none, then 1,000,000 rows of one
// task): 20 tasks without a log are listed first, then a task with two rows,
// then the task that holds the large log.
//   1. opening the task window: every task asked whether it has a log, the
//      first one (no log) shown; target: as fast with the large log as
//      without it;
//   2. a click on the task with two rows, and on the task with the large
//      log; target: proportional to the task's own rows;
//   3. the first open of a file written before the log had its index (the
//      index is made then, once).
//
// Fourth table, Clear Log and Delete of the first task in the task window
// (its log empty, then 1,000,000 rows), while a run writes a row of the same
// task every 50 ms of program time and the user clicks the other task 100 ms
// after the press, the running task's Stop at 150 ms and the task editor's
// Done (a new task) at 200 ms: the time the handler takes, the time until
// the rows are gone, the longest step of the event loop meanwhile (the
// largest gap between two turns of a 1-ms timer), the time each click waits
// until its handler has returned, the rows the run wrote meanwhile (all of
// them kept), and the sqlite3 tool deleting the same rows. Stop's row and
// the saved task are checked once the rows are gone. Target: no step, and
// no click, longer than 100 ms.
//
// Third table, start-up against an empty database: a fresh process (this
// program again) makes the application object and opens the task window as
// start-up does, with 1,000,000 log rows on the first task, then shows the
// window as a user opens it; its time from the process's start, the time
// until the pane's view holds every row (they are counted after it is
// drawn), the processor time the event loop's thread took until the window
// was shown, and the peak memory then, beside the same with no log. The
// cases take turns, run after run, each on a database written before the
// first run, so that a load that changes meanwhile (other programs, the
// writing of the large log) weighs on each alike. Target: shown within 1.5x
// of the empty database, and the memory within 1.5x.
//
// Usage: tasklog_bench [work folder]   (default: a new folder under /tmp,
// removed at the end). Environment: BENCH_ROWS ("100000,1000000"),
// BENCH_OTHER_ROWS ("0,1000000"), BENCH_STARTUP_ROWS ("1000000"),
// BENCH_CLEAR_ROWS ("1000000"), BENCH_REPEAT (3).
#include "app/app_quorin.h"
#include "tests/support/task_store_access.h"
#include "model/app_state.h"
#include "windows/editor/add_modify.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/application.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/thread.h"
#include "rbframework/window.h"
#include "tests/support/windows/user_click.h"

#include <QAbstractItemModel>
#include <QMouseEvent>
#include <QWindow>
#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using rbtest::userClickAt;

namespace {

long envLong(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : def;
}

std::vector<long> rowCounts(const char* variable, const char* def) {
    std::vector<long> v;
    std::string s = std::getenv(variable) ? std::getenv(variable) : def;
    std::size_t at = 0;
    while (at < s.size()) {
        const auto comma = s.find(',', at);
        v.push_back(std::strtol(s.substr(at, comma - at).c_str(), nullptr, 10));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return v;
}

long currentRssKiB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct BenchTask {
    int id;
    std::string name;
    long rows;
};

// Writes the task database with the tasks and their log rows (in the order
// of the list). Returns the bytes of the log's texts.
long long makeDatabase(const fs::path& file, const std::vector<BenchTask>& tasks) {
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(file.string() + "-wal", ec);
    fs::remove(file.string() + "-shm", ec);
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(file.string());
        if (!db.CreateDatabaseFile() || !CreateTaskTables(db)) return -1;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "insert into task(t_id,t_name,t_src,t_dst,incr,QB) values(?,?,'/src/a','/dst/a','True','False')",
                       -1, &st, nullptr);
    for (const auto& t : tasks) {
        sqlite3_bind_int(st, 1, t.id);
        sqlite3_bind_text(st, 2, t.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,0)", -1, &st, nullptr);
    long long bytes = 0;
    for (const auto& t : tasks) {
        for (long i = 0; i < t.rows; ++i) {
            char when[32];
            std::snprintf(when, sizeof when, "2024-%02ld-%02ld %02ld:%02ld:%02ld", 1 + i / 2419200 % 12,
                          1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60);
            const std::string mesg = "Copy file /Users/me/Pictures/2019/holiday/IMG_" + std::to_string(i) + ".JPG";
            bytes += static_cast<long long>(std::string(when).size() + mesg.size());
            sqlite3_bind_int(st, 1, t.id);
            sqlite3_bind_text(st, 2, when, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, mesg.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return bytes;
}

// Takes the log's index out of the file, as a file written before it had
// one.
bool dropIndex(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    const bool ok = sqlite3_exec(db, "drop index if exists t_log_by_task", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The program's application object (its task store, engine and windows),
// made anew for each opening, as each opening stands for a start of the
// program on the database as it now is.
std::unique_ptr<App_QUORIN> g_program;

win::main_backup& openWindow() {
    g_program.reset();
    g_program = std::make_unique<App_QUORIN>();
    win::main_backup& w = main_backup();
    w.check_timer.Enabled(false);
    return w;
}

void closeWindow(win::main_backup& w) {
    w.Close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The second table: start-up and clicks beside other tasks' logs.
int otherTasks(const fs::path& dbFile, int repeat) {
    std::printf("\n20 tasks without a log, then a task with 2 rows, then one with the rows below\n");
    std::printf("%10s %12s %14s %14s %16s\n", "rows", "open window", "click 2 rows", "click its rows",
                "first open, old");
    for (long rows : rowCounts("BENCH_OTHER_ROWS", "0,1000000")) {
        std::vector<BenchTask> tasks;
        for (int i = 1; i <= 20; ++i) tasks.push_back({10 + i, "A task " + std::to_string(100 + i), 0});
        tasks.push_back({40, "B two rows", 2});
        tasks.push_back({50, "C large log", rows});
        if (makeDatabase(dbFile, tasks) < 0) {
            std::fprintf(stderr, "cannot write the task database\n");
            return 1;
        }
        std::vector<double> open, clickTwo, clickLarge;
        for (int r = 0; r < repeat; ++r) {
            auto t = Clock::now();
            win::main_backup& w = openWindow();
            open.push_back(seconds(t));
            if (w.task_list.ListCount() != 22 || w.log_histry.ListCount() != 0) {
                std::fprintf(stderr, "the window lists %d tasks, %d log rows\n", w.task_list.ListCount(),
                             w.log_histry.ListCount());
                return 2;
            }
            t = Clock::now();
            w.select_row(20);
            clickTwo.push_back(seconds(t));
            if (w.log_histry.ListCount() != 2) return 2;
            t = Clock::now();
            w.select_row(21);
            clickLarge.push_back(seconds(t));
            if (w.log_histry.ListCount() != rows) return 2;
            closeWindow(w);
        }
        // Once: the first open of the same file without the index.
        if (!dropIndex(dbFile)) return 1;
        auto t = Clock::now();
        closeWindow(openWindow());
        const double first = seconds(t);
        std::printf("%10ld %12.3f %14.4f %14.3f %16.3f\n", rows, median(open), median(clickTwo), median(clickLarge),
                    first);
    }
    return 0;
}

// The sqlite3 tool deleting the task's rows; -1 when it fails.
double sqliteToolDelete(const fs::path& file) {
    std::fflush(stdout);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sqlite3", "sqlite3", file.c_str(), "delete from t_log where t_id=4;", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds(start);
}

long long countRows(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}


// The fourth table: Clear Log and Delete while a run writes rows.
int clearLogTable(const fs::path& dbFile, int repeat) {
    std::printf("\nClear Log, then Delete, of the first task, a run writing a row of the task every 50 ms meanwhile;\n"
                "a click on the other task 100 ms after the press, Stop of the running task at 150 ms, the editor's Done at 200 ms\n");
    std::printf("%10s %8s %10s %10s %14s %12s %12s %12s %10s %12s %14s %10s\n", "rows", "command", "handler",
                "rows gone", "longest step", "click waits", "Stop waits", "Save waits", "run's rows", "task kept",
                "sqlite3 tool", "x sqlite3");
    rb::Dialogs::setResponder([](const rb::DialogRecord& r) {
        if (r.kind == "MessageDialog") return rb::DialogAnswer{"OK", ""};
        std::fprintf(stderr, "message: %s\n", r.message.c_str());
        return rb::DialogAnswer{};
    });
    std::vector<long> cases{0};
    for (long r : rowCounts("BENCH_CLEAR_ROWS", "1000000")) cases.push_back(r);
    for (long rows : cases) {
        for (const bool wholeTask : {false, true}) {
            std::vector<double> handler, gone, longest, click, stopWait, saveWait, tool;
            long long written = 0;
            bool kept = true;
            for (int r = 0; r < repeat; ++r) {
                const std::vector<BenchTask> tasks{{4, "Alpha", rows}, {5, "Beta", 3}};
                if (makeDatabase(dbFile, tasks) < 0) return 1;
                win::main_backup& w = openWindow();
                w.Show();
                QCoreApplication::processEvents();
                if (w.Current_task_id != 4) return 2;
                // (An empty log leaves the button disabled; the command is the same.)
                w.clear_btn.Enabled(true);
                // A task running, as its panel shows it (the queue thread
                // sleeps), with a run queued behind it.
                {
                    rb::REALSQLDatabase& db = *rbtest::storeDb(App().tasks());
                    db.SQLExecute("insert into task_queue(t_id,queue_time,mode) values(5,'2024-01-01 00:00:00','RUN')");
                    db.Commit();
                }
                w.Exec_thread.RunHandler = [] {
                    for (;;) rb::Thread::Current()->Sleep(10);
                };
                w.State_task_name.Text("Task: Beta");
                w.hidden_tid.Text("5");
                w.State_group.Visible(true);
                w.Exec_thread.Run();
                // The task editor on a new task, at its summary page.
                win::Add_Modify& editor = Add_Modify();
                editor.task_name_field.Text("Night copy");
                editor.src_field.Text("/src/night");
                editor.dst_field.Text("/dst/night");
                for (int page = 1; page <= 4; ++page) editor.Next_BTN.Push();
                editor.Show();
                if (editor.current_page != 4) {
                    std::fprintf(stderr, "the editor did not reach its summary page\n");
                    return 2;
                }
                // The time from each click until its handler has returned.
                Clock::time_point stopClicked, saveClicked;
                double stopWaits = -1, saveWaits = -1;
                w.Stop_now_BTN.Action = [&w, &stopClicked, &stopWaits, act = w.Stop_now_BTN.Action] {
                    act();
                    stopWaits = seconds(stopClicked);
                    (void)w;
                };
                editor.Done_BTN.Action = [&saveClicked, &saveWaits, act = editor.Done_BTN.Action] {
                    act();
                    saveWaits = seconds(saveClicked);
                };
                // The run: a row of the task every 50 ms.
                rb::Thread run;
                long long runRows = 0;
                bool stop = false;
                run.RunHandler = [&] {
                    while (!stop) {
                        Log_Module::add_log(nullptr, "Copy file during the clear", 0, 4);
                        ++runRows;
                        rb::Thread::Current()->Sleep(50);
                    }
                };
                // The event loop's steps, from a timer that fires at every turn.
                double worst = 0;
                auto last = Clock::now();
                QTimer tick;
                tick.setTimerType(Qt::PreciseTimer);
                QObject::connect(&tick, &QTimer::timeout, [&] {
                    const auto now = Clock::now();
                    worst = std::max(worst, std::chrono::duration<double>(now - last).count());
                    last = now;
                });
                run.Run();
                rb::SleepCurrent(100);
                const long long before = runRows;
                // The user's click on the other task, 100 ms after the press:
                // the time until its handler has shown that task.
                double clickWait = -1;
                Clock::time_point clicked;
                bool sent = false;
                QTimer user;
                user.setSingleShot(true);
                QObject::connect(&user, &QTimer::timeout, [&] {
                    clicked = Clock::now();
                    sent = true;
                    userClickAt(w.task_list.view()->viewport(), w.task_list.cellRect(1, 0).center());
                    if (w.Current_task_id == 5) clickWait = seconds(clicked);
                });
                QTimer stopUser, saveUser;
                stopUser.setSingleShot(true);
                saveUser.setSingleShot(true);
                QObject::connect(&stopUser, &QTimer::timeout, [&] {
                    // The user turns to the tab that shows the panel first.
                    for (int page = 0; page < 3 && !w.Stop_now_BTN.widget()->isVisible(); ++page) w.MainTab.Value(page);
                    stopClicked = Clock::now();
                    userClickAt(w.Stop_now_BTN.widget(), w.Stop_now_BTN.widget()->rect().center());
                });
                QObject::connect(&saveUser, &QTimer::timeout, [&] {
                    saveClicked = Clock::now();
                    userClickAt(editor.Done_BTN.widget(), editor.Done_BTN.widget()->rect().center());
                });
                QTimer watch;
                QObject::connect(&watch, &QTimer::timeout, [&] {
                    if (sent && clickWait < 0 && w.Current_task_id == 5) clickWait = seconds(clicked);
                });
                tick.start(1);
                watch.start(1);
                last = Clock::now();
                const auto t = Clock::now();
                user.start(100);
                stopUser.start(150);
                saveUser.start(200);
                if (wholeTask)
                    w.Del_BTN.Push();
                else
                    w.clear_btn.Push();
                handler.push_back(seconds(t));
                // Until the rows are gone, and the click has been answered.
                while (App().tasks().Deleting() || (sent && clickWait < 0) || user.isActive() ||
                       stopUser.isActive() || saveUser.isActive() || stopWaits < 0 || saveWaits < 0) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                }
                gone.push_back(seconds(t));
                tick.stop();
                watch.stop();
                longest.push_back(std::max(worst, seconds(last)));
                click.push_back(clickWait);
                stopWait.push_back(stopWaits);
                saveWait.push_back(saveWaits);
                stop = true;
                while (run.State() != rb::Thread::NotRunning) rb::SleepCurrent(10);
                written += runRows - before;
                closeWindow(w);
                const long long left = countRows(dbFile, "select count(*) from t_log where t_id=4");
                const long long other = countRows(dbFile, "select count(*) from t_log where t_id=5");
                const long long task = countRows(dbFile, "select count(*) from task where t_id=4");
                kept = kept && task == (wholeTask ? 0 : 1);
                // What Stop and the save wrote, once the rows were gone.
                const long long saved = countRows(dbFile, "select count(*) from task where t_name='Night copy'");
                const long long stopped = countRows(
                    dbFile, "select count(*) from t_log where t_id=5 and err_code=-1 and mesg like 'Task: Beta terminated%'");
                const long long queued = countRows(dbFile, "select count(*) from task_queue");
                if (saved != 1 || stopped != 1 || queued != 0) {
                    std::fprintf(stderr, "after Stop and Done: %lld tasks saved, %lld Stop rows, %lld queued\n", saved,
                                 stopped, queued);
                    return 2;
                }
                // Every row of the run is kept: those written before the
                // command are gone with the log, the others stay.
                // (The other task's rows: its three and Stop's.)
                if (left < 0 || left > runRows - before + 1 || other != 4) {
                    std::fprintf(stderr, "after the command: %lld rows of the task, %lld of the other\n", left, other);
                    return 2;
                }
                if (makeDatabase(dbFile, tasks) < 0) return 1;
                tool.push_back(sqliteToolDelete(dbFile));
            }
            std::printf("%10ld %8s %10.4f %10.3f %11.1f ms %9.1f ms %9.1f ms %9.1f ms %10lld %12s %14.3f %10.2f\n",
                        rows, wholeTask ? "Delete" : "Clear", median(handler), median(gone), median(longest) * 1000,
                        median(click) * 1000, median(stopWait) * 1000, median(saveWait) * 1000, written / repeat,
                        wholeTask ? (kept ? "deleted" : "KEPT") : "yes", median(tool), median(gone) / median(tool));
        }
    }
    rb::Dialogs::setResponder({});
    return 0;
}

// The sqlite3 tool printing the rows the pane lists; -1 when it is missing.
double sqliteTool(const fs::path& file) {
    std::fflush(stdout);  // else the child's stdout would write the buffer again
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        execlp("sqlite3", "sqlite3", file.c_str(),
               "select log_time,mesg,err_code from t_log where t_id=4 order by log_time asc, rowid asc;",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds(start);
}

// The processor time the calling thread has taken, in seconds.
double threadCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The child of the start-up table: "--startup <folder> <rows>". Prints the
// seconds to the window opened, to the window shown and drawn, and to every
// row of the log in the pane's view (it may count them after it is drawn),
// the processor time the event loop's thread took until the window was
// shown, the peak resident memory in KiB then, and the rows the pane lists.
int startupChild(const Clock::time_point processStart, int argc, char** argv) {
    QApplication app(argc, argv);
    rb::SetAppFolder(argv[2]);
    const long rows = std::strtol(argv[3], nullptr, 10);
    win::main_backup& w = openWindow();
    const double opened = seconds(processStart);
    QCoreApplication::processEvents();
    w.Show();
    (void)w.log_histry.widget()->window()->grab();  // drawn once, as on the screen
    QCoreApplication::processEvents();
    const double shown = seconds(processStart);
    const double shownCpu = threadCpuSeconds();
    const QAbstractItemModel* view = w.log_histry.view()->model();
    while (view->rowCount() < rows && seconds(processStart) < 60) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        usleep(200);
    }
    (void)w.log_histry.widget()->window()->grab();
    const double listed = seconds(processStart);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.6f %.6f %.6f %.6f %ld %d\n", opened, shown, listed, shownCpu, ru.ru_maxrss,
                view->rowCount() == w.log_histry.ListCount() ? view->rowCount() : -1);
    std::fflush(stdout);
    _exit(0);
}

struct Startup {
    double opened = -1, shown = -1, listed = -1, shownCpu = -1;
    long peakKiB = -1;
    long rows = -1;
};

Startup runStartupChild(const char* self, const fs::path& work, long rows) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl(self, self, "--startup", work.c_str(), std::to_string(rows).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Startup s;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %ld %ld", &s.opened, &s.shown, &s.listed, &s.shownCpu, &s.peakKiB,
                    &s.rows) != 6)
        return {};
    return s;
}

// The third table. Each case has its own folder, written before any run,
// and the runs take turns (empty, then each log, then empty again...), so
// that a load that changes while the table runs weighs on every case alike
// rather than on the case that happened to run then.
int startupTable(const char* self, const fs::path& work, int repeat) {
    std::printf("\nstart-up in a new process (application object, task window opened, then shown), the log on the first task;\n"
                "the cases take turns; cpu: the event loop's thread until shown\n");
    std::printf("%10s %12s %12s %12s %10s %12s %8s %8s %8s\n", "rows", "opened", "shown", "all rows", "cpu",
                "peak memory", "x time", "x cpu", "x memory");
    struct Case {
        long rows;
        fs::path folder;
        std::vector<double> opened, shown, listed, cpu, peak;
    };
    std::vector<Case> cases;
    cases.push_back({0, work / "startup-empty", {}, {}, {}, {}, {}});
    for (long r : rowCounts("BENCH_STARTUP_ROWS", "1000000"))
        cases.push_back({r, work / ("startup-" + std::to_string(r)), {}, {}, {}, {}, {}});
    for (Case& c : cases) {
        fs::create_directories(c.folder);
        if (makeDatabase(c.folder / kTaskDatabaseName, {{4, "Alpha", c.rows}, {5, "Beta", 0}, {6, "Gamma", 0}}) < 0)
            return 1;
    }
    for (int r = 0; r < repeat; ++r) {
        for (Case& c : cases) {
            const Startup s = runStartupChild(self, c.folder, c.rows);
            if (s.opened < 0 || s.rows != c.rows) {
                std::fprintf(stderr, "the start-up child failed (rows %ld of %ld)\n", s.rows, c.rows);
                return 2;
            }
            c.opened.push_back(s.opened);
            c.shown.push_back(s.shown);
            c.listed.push_back(s.listed);
            c.cpu.push_back(s.shownCpu);
            c.peak.push_back(static_cast<double>(s.peakKiB));
        }
    }
    const Case& base = cases.front();
    for (const Case& c : cases)
        std::printf("%10ld %12.3f %12.3f %12.3f %10.3f %8.0f KiB %8.2f %8.2f %8.2f\n", c.rows, median(c.opened),
                    median(c.shown), median(c.listed), median(c.cpu), median(c.peak),
                    median(c.shown) / median(base.shown), median(c.cpu) / median(base.cpu),
                    median(c.peak) / median(base.peak));
    std::error_code ec;
    for (const Case& c : cases) fs::remove_all(c.folder, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const auto processStart = Clock::now();
    if (argc > 3 && std::string(argv[1]) == "--startup") {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return startupChild(processStart, argc, argv);
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int repeat = static_cast<int>(std::max(1L, envLong("BENCH_REPEAT", 3)));
    fs::path work;
    const bool ownWork = argc <= 1;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        char tmpl[] = "/tmp/pellora-logbench-XXXXXX";
        work = mkdtemp(tmpl);
    }
    rb::SetAppFolder(work.string());
    const fs::path dbFile = work / kTaskDatabaseName;
    std::printf("work folder %s, %d runs each; times in seconds (median)\n", work.c_str(), repeat);
    std::printf("%10s %12s %12s %12s %14s %14s\n", "rows", "open window", "click task", "sqlite3 tool",
                "list memory", "text of log");
    for (long rows : rowCounts("BENCH_ROWS", "100000,1000000")) {
        // Ids 1 to 3 are the quick-backup slots, so 4 to 6; the log is the
        // first task's by name.
        const long long textBytes =
            makeDatabase(dbFile, {{4, "Alpha", rows}, {5, "Beta", 0}, {6, "Gamma", 0}});
        if (textBytes < 0) {
            std::fprintf(stderr, "cannot write the task database\n");
            return 1;
        }
        std::vector<double> open, click, tool;
        long memory = 0;
        for (int r = 0; r < repeat; ++r) {
            const long before = currentRssKiB();
            auto t = Clock::now();
            win::main_backup& w = openWindow();
            open.push_back(seconds(t));
            if (w.log_histry.ListCount() != rows) {
                std::fprintf(stderr, "the pane lists %d rows of %ld (tasks %d, task %d)\n", w.log_histry.ListCount(), rows, w.task_list.ListCount(), w.Current_task_id);
                return 2;
            }
            memory = std::max(memory, currentRssKiB() - before);
            t = Clock::now();
            w.select_row(0);
            click.push_back(seconds(t));
            if (!w.Edit_BTN.Enabled()) return 2;
            w.Close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            tool.push_back(sqliteTool(dbFile));
        }
        std::printf("%10ld %12.3f %12.3f %12.3f %11ld KiB %11lld KiB\n", rows, median(open), median(click),
                    median(tool), memory, textBytes / 1024);
    }
    if (const int status = otherTasks(dbFile, repeat); status != 0) return status;
    if (const int status = clearLogTable(dbFile, repeat); status != 0) return status;
    if (const int status = startupTable("/proc/self/exe", work, repeat); status != 0) return status;
    g_program.reset();
    if (ownWork) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
