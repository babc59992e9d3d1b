#pragma once
// The fixture of the quick backups into a real share, run by the scripts in
// tests/net in the computer namespace, with Samba's smbd serving NAS_Public
// and the test device answering discovery in a device namespace. The
// program mounts the share itself with its mount command.
#include "tests/quick/quick_fixture.h"

#include "windows/devices/browse_window.h"
#include "windows/tray/tray.h"
#include "windows/setup/main_setup.h"

#include "rbframework/quitsignals.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace quicktest {

using rbtest::env;

class NetQuick : public QuickTest {
protected:
    void SetUp() override {
        QuickTest::SetUp();
        if (env("PELLORA_NET_SHARE_DIR").empty()) GTEST_SKIP() << "runs only inside the quick backup scripts of tests/net";
        rb::Clock::setSpeed(1);
        unsetenv("PELLORA_MOUNTINFO");  // the real mount table
        rb::SetSetting("share_mount_command", "");  // the default command
        shareDir = env("PELLORA_NET_SHARE_DIR");
        deviceIp = env("PELLORA_NET_DEVICE");
        deviceMac = env("PELLORA_NET_DEVICE_MAC");
    }

    void TearDown() override {
        // The share's mount goes first, so removing the test's folders never
        // waits on a server that is gone.
        if (!deviceMac.empty()) ::umount2((volumes() / deviceMac).c_str(), MNT_DETACH);
        QuickTest::TearDown();
    }

    // A real scan: the test device answers and its row is clicked and chosen
    // in the device list, as a user does.
    void discoverAndChoose(bool chooseInDeviceList) {
        app->OEM = "Malvor";
        if (!app->trayicon) app->trayicon = std::make_unique<myTrayIcon>();
        win::main_setup& ms = ::main_setup();
        ms.Discovery();
        rb::Listbox& nas = ::QuickBackup2().nasList;
        ASSERT_TRUE(rbtest::waitFor([&] { return nas.ListCount() >= 1; })) << "no device answered";
        ASSERT_EQ(nas.Cell(0, 3), deviceMac);
        if (chooseInDeviceList) {
            ::Browse_Window().ListBox1_CellClick(0, 1, 5, 5);
            ::Browse_Window().select_cell(0);
        }
    }

    fs::path sourceTree() {
        const fs::path src = dir("My Documents");
        write(src / "notes.txt", "it's a note\n");
        std::string big(3 << 20, '\0');
        std::mt19937 rng(7);
        for (char& c : big) c = static_cast<char>(rng());
        write(src / "sub dir" / "big.bin", big);
        return src;
    }

    void expectArrivedWhole(const fs::path& src) {
        const fs::path there = shareDir / src.filename();
        EXPECT_EQ(readFile(there / "notes.txt"), readFile(src / "notes.txt"));
        EXPECT_EQ(readFile(there / "sub dir" / "big.bin"), readFile(src / "sub dir" / "big.bin"));
    }

    // The user's view of the share, its mount, shows what the run wrote
    // past it: the folder it made and each file as it now is on the server
    // (a mount that keeps its listings for minutes shows none of it, or a
    // replaced file cut to its old size).
    void expectTheMountShows(const fs::path& src) {
        const fs::path view = volumes() / deviceMac / src.filename();
        for (const fs::path& rel : {fs::path("notes.txt"), fs::path("sub dir") / "big.bin"}) {
            const std::string want = readFile(src / rel);
            EXPECT_TRUE(rbtest::waitFor([&] { return readFile(view / rel) == want; }, 20000))
                << rel << " is not shown through the mount as the run wrote it";
        }
    }

    // One quick backup of src, from the window, to its end.
    void runQuickBackup(const fs::path& src) {
        const std::size_t seen = dialogs.messages().size();
        win::QuickBackup& q = openQuickBackup();
        q.Edit_Src.Text(src.string());
        q.But_Run.Push();
        const auto shown = dialogs.messages();
        for (std::size_t i = seen; i < shown.size(); ++i) ADD_FAILURE() << "shown: " << shown[i];
        waitQueueIdle();
    }

    // Folders of small files, so that the share goes while folders are
    // still to come; the contents by path below the folder.
    fs::path foldersOfFiles(std::map<std::string, std::string>& content, int folders, int files) {
        const fs::path src = dir("Albums");
        std::mt19937 rng(13);
        for (int d = 0; d < folders; ++d)
            for (int i = 0; i < files; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "d%02d/f%03d.bin", d, i);
                std::string data(2048 + static_cast<std::size_t>(rng() % 30000), '\0');
                for (char& c : data) c = static_cast<char>(rng());
                write(src / name, data);
                content[name] = std::move(data);
            }
        return src;
    }

    // A flat folder of many files, so that a run is still copying while the
    // test acts; the contents by name.
    fs::path manyFiles(std::map<std::string, std::string>& content) {
        const fs::path src = dir("Photos");
        std::mt19937 rng(11);
        for (int i = 0; i < 240; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.bin", i);
            std::string data(i % 40 == 39 ? (1 << 20) + 4321 : 2048 + static_cast<std::size_t>(rng() % 60000), '\0');
            for (char& c : data) c = static_cast<char>(rng());
            write(src / name, data);
            content[name] = std::move(data);
        }
        return src;
    }

    // While it stands, the share writer's helper is not there and runs go
    // through the mount.
    struct ThroughTheMount {
        std::string had = rbtest::env("PELLORA_SMBWRITER");
        explicit ThroughTheMount(const fs::path& appDir) {
            setenv("PELLORA_SMBWRITER", (appDir / "no-such-helper").c_str(), 1);
        }
        ~ThroughTheMount() {
            if (had.empty())
                unsetenv("PELLORA_SMBWRITER");
            else
                setenv("PELLORA_SMBWRITER", had.c_str(), 1);
        }
        ThroughTheMount(const ThroughTheMount&) = delete;
        ThroughTheMount& operator=(const ThroughTheMount&) = delete;
    };

    // The names on the server that the share writer or the engine give
    // files in the making or set aside.
    std::vector<std::string> leftoversOnServer() {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(shareDir))
            if (e.path().filename().string().find(".pellora-") != std::string::npos) found.push_back(e.path().string());
        return found;
    }

    // The share writer's helpers: this process's children of that name.
    static std::vector<pid_t> helperPids() {
        std::vector<pid_t> pids;
        DIR* d = ::opendir("/proc");
        if (!d) return pids;
        while (const dirent* e = ::readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            // A process that ends between the listing and the read fails the
            // read (ESRCH), which the stream reports by throwing.
            std::string stat;
            try {
                std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
                stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::exception&) {
                continue;
            }
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
            if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == "pellora-smbwrit") pids.push_back(pid);
        }
        ::closedir(d);
        return pids;
    }

    bool running() { return ::main_backup().Exec_thread.State() != rb::Thread::NotRunning; }

    // A quick backup of manyFiles pushed in the window, once 25 of its
    // files are copied (or the run ended); the run goes on.
    void startManyFilesRun(std::map<std::string, std::string>& content, fs::path& src) {
        discoverAndChoose(true);
        src = manyFiles(content);
        win::QuickBackup& q = openQuickBackup();
        q.Edit_Src.Text(src.string());
        q.But_Run.Push();
        ASSERT_TRUE(rbtest::waitFor([&] { return App().backup_engine().counts().file_count >= 25 || !running(); }, 60000));
    }

    // Every SMB2 request the server counted so far, by its kind
    // (smb2_create_count: create), and all of them (""): the server's
    // configuration in PELLORA_NET_SMB_CONF, its counters on (`smbd
    // profiling level = count`).
    using Counts = std::map<std::string, uint64_t>;
    static Counts requests() {
        const std::string command = "smbstatus -P -s '" + env("PELLORA_NET_SMB_CONF") + "' 2>/dev/null";
        Counts counts;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return counts;
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            const std::string l = line;
            const std::size_t colon = l.find(':');
            if (l.rfind("smb2_", 0) != 0 || colon == std::string::npos || colon < 11 ||
                l.compare(colon - 6, 6, "_count") != 0)
                continue;
            const uint64_t n = std::strtoull(l.c_str() + colon + 1, nullptr, 10);
            counts[l.substr(5, colon - 11)] += n;
            counts[""] += n;
        }
        ::pclose(p);
        return counts;
    }
    // The counts once the server's connections have added theirs (they do
    // within a second or so, and as they end): the same for three seconds
    // in a row, within a minute.
    static Counts settledRequests() {
        Counts last = requests();
        int same = 0;
        for (int i = 0; i < 120 && same < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Counts now = requests();
            same = now == last ? same + 1 : 0;
            last = std::move(now);
        }
        return last;
    }


    // The rows of failed files: path below the mount -> the row.
    std::map<std::string, std::string> failedRows() {
        std::map<std::string, std::string> rows;
        const std::string head = "Output file[" + (volumes() / deviceMac).string() + "/";
        for (const auto& m : column("select mesg from t_log where err_code=-1")) {
            EXPECT_EQ(m.rfind(head, 0), 0u) << m;
            if (m.rfind(head, 0) != 0) continue;
            rows[m.substr(head.size(), m.find(']') - head.size())] = m;
        }
        return rows;
    }
    // An incremental task (7) of src into the share's root, queued and run
    // to its end; its since instant an hour ago.
    void runIncremental(const fs::path& src, bool first) {
        if (first) {
            addTask(7, "incremental", src.string(), (volumes() / deviceMac).string());
            exec("update task set incr='True' where t_id=7");
        }
        exec("update task set last_backup_time=? where t_id=7",
             {rb::Date::FromUnix(std::time(nullptr) - 3600).SQLDateTime()});
        exec("delete from t_log");
        exec("insert into task_queue(t_id,queue_time,mode) values(7,'2026-01-01 10:00:00','RUN')");
        ASSERT_TRUE(::main_backup().start_queue_thread(false));
        waitQueueIdle();
    }

    // The quit signals of the program, for a case that quits by SIGTERM.
    struct QuitSignals {
        QuitSignals() { rb::InstallQuitSignals(); }
        ~QuitSignals() { rb::RemoveQuitSignals(); }
    };
    // The default device chosen and the quick backup window open, the
    // scheduler's timer stopped: the window mounts once given a source.
    win::QuickBackup& quickBackupToQuit() {
        discoverAndChoose(true);
        ::main_backup().check_timer.Enabled(false);
        return openQuickBackup();
    }
    // SIGTERM to the program, as a logout sends it; returns once it quit.
    void quitBySignal() {
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(rbtest::waitFor([&] { return app->HasQuit(); }, 20000));
        rbtest::pump(200);
    }
    // log.txt ends with the program's close: nothing was written after it.
    void expectLogEndsWithClose() {
        std::vector<std::string> lines;
        {
            std::ifstream in(appDir / "log.txt", std::ios::binary);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().size() > 10 && lines.back().substr(lines.back().size() - 10) == " App.close")
            << lines.back();
    }

    // A process of a mount command: its process group, the parent of that
    // group's leader, its name.
    struct MountProcess {
        pid_t pid = 0, pgid = 0, groupLeadersParent = 0;
        std::string comm;
    };
    // The processes whose command line holds `program` and names the mount
    // point as one of its elements (rclone, also through a wrapper).
    static std::vector<MountProcess> mountProcesses(const std::string& mountPoint, const std::string& program = "rclone") {
        std::vector<MountProcess> found;
        auto statOf = [](pid_t p, std::string& comm, pid_t& ppid, pid_t& pgid) {
            const std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) return false;
            comm = stat.substr(open + 1, close - open - 1);
            char state = 0;
            int pp = 0, pg = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &pp, &pg) != 3) return false;
            ppid = pp;
            pgid = pg;
            return true;
        };
        DIR* d = ::opendir("/proc");
        while (const dirent* e = d ? ::readdir(d) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0 || pid == ::getpid()) continue;
            std::string line = readFile(std::string("/proc/") + e->d_name + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (line.find(program) == std::string::npos || line.find(" " + mountPoint + " ") == std::string::npos) continue;
            MountProcess p;
            p.pid = pid;
            pid_t ppid = 0, leaderPgid = 0;
            if (!statOf(pid, p.comm, ppid, p.pgid)) continue;
            std::string leaderComm;
            if (!statOf(p.pgid, leaderComm, p.groupLeadersParent, leaderPgid)) p.groupLeadersParent = 0;
            found.push_back(p);
        }
        if (d) ::closedir(d);
        return found;
    }
    int rclonesOf(const std::string& mountPoint) { return static_cast<int>(mountProcesses(mountPoint).size()); }

    fs::path shareDir;
    std::string deviceIp, deviceMac;
};

}  // namespace quicktest
