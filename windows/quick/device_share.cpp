#include "windows/quick/device_share.h"

#include "engine/share_route.h"
#include "sharewriter/share_writer.h"

#include "rbframework/application.h"
#include "rbframework/clock.h"
#include "rbframework/settings.h"
#include "rbframework/shell.h"
#include "rbframework/thread.h"
#include "rbframework/worker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace backup {

std::string ShareMountPoint(const std::string& mac) { return rb::VolumesFolder() + "/" + mac; }

std::vector<std::string> SplitCommand(const std::string& text) {
    std::vector<std::string> v;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::string cur;
        bool quoted = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            cur += c;
        }
        v.push_back(cur);
    }
    return v;
}

namespace {

// rclone's connection string ":smb,key=value,...:path": the "pass" value
// taken out (unquoted), the rest of the element left as written. A value
// may be quoted with ' or ", a quote doubled inside it.
std::optional<std::string> takeConnectionStringPass(std::string& element) {
    static const std::string head = ":smb,";
    if (element.compare(0, head.size(), head) != 0) return std::nullopt;
    std::string kept = ":smb";
    std::optional<std::string> pass;
    std::size_t i = head.size() - 1;  // at a ','
    while (i < element.size() && element[i] == ',') {
        const std::size_t start = i++;
        const std::size_t eq = element.find_first_of("=,:", i);
        if (eq == std::string::npos) return std::nullopt;  // no path after the remote
        if (element[eq] != '=') {
            // A key alone (a flag that is true): kept as it is.
            kept += element.substr(start, eq - start);
            i = eq;
            continue;
        }
        const std::string key = element.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        if (i < element.size() && (element[i] == '"' || element[i] == '\'')) {
            const char q = element[i++];
            for (;; ++i) {
                if (i >= element.size()) return std::nullopt;  // an open quote
                if (element[i] == q) {
                    if (i + 1 < element.size() && element[i + 1] == q) {
                        value += q;
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += element[i];
            }
        } else {
            while (i < element.size() && element[i] != ',' && element[i] != ':') value += element[i++];
        }
        if (key == "pass")
            pass = value;
        else
            kept += element.substr(start, i - start);
    }
    if (i >= element.size() || element[i] != ':' || !pass) return std::nullopt;
    element = kept + element.substr(i);
    return pass;
}

// mount.cifs's options ("-o a=b,password=x"): the password taken out, a
// comma in it written as two.
std::optional<std::string> takeCifsPassword(std::string& options) {
    std::vector<std::string> parts;
    std::string cur;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == ',' && i + 1 < options.size() && options[i + 1] == ',') {
            cur += ",,";
            ++i;
        } else if (options[i] == ',') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += options[i];
        }
    }
    parts.push_back(cur);
    std::optional<std::string> pass;
    std::string kept;
    for (const std::string& o : parts) {
        for (const char* key : {"password=", "pass="}) {
            const std::size_t n = std::char_traits<char>::length(key);
            if (o.compare(0, n, key) == 0) {
                std::string v;
                for (std::size_t i = n; i < o.size(); ++i) {
                    v += o[i];
                    if (o[i] == ',' && i + 1 < o.size() && o[i + 1] == ',') ++i;
                }
                pass = v;
                goto next;
            }
        }
        kept += (kept.empty() ? "" : ",") + o;
    next:;
    }
    if (!pass) return std::nullopt;
    options = kept;
    return pass;
}

}  // namespace

std::vector<std::string> TakeMountSecrets(std::vector<std::string>& argv) {
    std::vector<std::string> env;
    if (argv.empty()) return env;
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    std::vector<std::string> kept{argv[0]};
    for (std::size_t k = 1; k < argv.size(); ++k) {
        std::string a = argv[k];
        if (program == "mount.cifs" && a == "-o" && k + 1 < argv.size()) {
            std::string options = argv[k + 1];
            if (auto pass = takeCifsPassword(options)) {
                env.push_back("PASSWD=" + *pass);
                kept.push_back(a);
                if (!options.empty()) kept.push_back(options);
                else kept.pop_back();  // "-o" with nothing left
                ++k;
                continue;
            }
        } else if (a == "--smb-pass" && k + 1 < argv.size()) {
            env.push_back("RCLONE_SMB_PASS=" + argv[++k]);
            continue;
        } else if (a.compare(0, 11, "--smb-pass=") == 0) {
            env.push_back("RCLONE_SMB_PASS=" + a.substr(11));
            continue;
        } else if (auto pass = takeConnectionStringPass(a)) {
            env.push_back("RCLONE_SMB_PASS=" + *pass);
        }
        kept.push_back(std::move(a));
    }
    if (!env.empty()) argv = std::move(kept);
    return env;
}

std::optional<std::vector<std::string>> MountCommand(const std::string& ip, const std::string& mac,
                                                     const std::string& share) {
    auto line = MountCommandWithLogin(ip, mac, share);
    if (!line) return std::nullopt;
    return std::move(line->argv);
}

std::optional<MountCommandLine> MountCommandWithLogin(const std::string& ip, const std::string& mac,
                                                      const std::string& share) {
    if (!ValidIPv4(ip) || !ValidMac(mac) || !ValidShareName(share)) return std::nullopt;
    std::string text = rb::Setting(kMountCommandSetting, "");
    if (SplitCommand(text).empty()) text = kDefaultMountCommand;
    MountCommandLine line;
    std::vector<std::string>& argv = line.argv;
    argv = SplitCommand(text);
    if (argv.empty() || argv[0].empty()) return std::nullopt;
    // The secrets first, so that nothing of a password is read as {ip}...
    line.environment = TakeMountSecrets(argv);
    const std::string address = ShareAddress(ip, share);
    const std::string mountPoint = ShareMountPoint(mac);
    for (std::string& a : argv) {
        // One pass per element, so a substituted value is never read again.
        std::string out;
        for (std::size_t i = 0; i < a.size();) {
            if (a.compare(i, 4, "{ip}") == 0) {
                out += ip;
                i += 4;
            } else if (a.compare(i, 7, "{share}") == 0) {
                out += address;
                i += 7;
            } else if (a.compare(i, 12, "{mountpoint}") == 0) {
                out += mountPoint;
                i += 12;
            } else {
                out += a[i++];
            }
        }
        a = out;
    }
    return line;
}

bool ShareMounted(const std::vector<rb::MountEntry>& table, const std::string& ip, const std::string& mac,
                  const std::string& share) {
    if (!ValidMac(mac)) return false;
    const auto m = rb::FindMount(table, ShareMountPoint(mac));
    return m && m->source == ShareAddress(ip, share);
}

namespace {

// Once the program quits (its Close event may not have run yet), no mount
// command starts, and no listing is waited for.
bool programEnding() {
    const rb::Application* app = rb::Application::instance();
    return rb::ProgramClosed() || (app && app->HasQuit());
}

}  // namespace

bool ListsWithin(const std::string& folder, int programMs) {
    // 0 listing, 1 listed, 2 failed. Shared with the lister, which may
    // outlive this call when the file system does not answer; it wakes the
    // caller as soon as it has its answer.
    struct Listing {
        std::atomic<int> state{0};
        rb::WakeUp done;
    };
    auto listing = std::make_shared<Listing>();
    std::thread([listing, folder] {
        int state = 2;
        if (DIR* d = ::opendir(folder.c_str())) {
            errno = 0;
            while (::readdir(d) != nullptr) {
            }
            if (errno == 0) state = 1;
            ::closedir(d);
        }
        listing->state = state;
        listing->done.Wake();
    }).detach();
    const double until = rb::Clock::programMs() + programMs;
    while (listing->state == 0) {
        const double left = until - rb::Clock::programMs();
        if (left <= 0 || programEnding()) break;
        listing->done.Wait(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(left))));
    }
    return listing->state == 1;
}

namespace {

// The program's own mount, one at a time. Read and written on the event
// loop's thread only (the cooperative threads and the handlers), so no lock.
bool g_mountRunning = false;  // a mount command runs

// The background mount's cooperative thread. Never destroyed: it may still
// be unwinding when the statics of the program go.
rb::Thread& mountThread() {
    static rb::Thread* t = new rb::Thread;
    return *t;
}

// The mount command of the program under way, for a quit to end it and
// what it started (EndDeviceShareMountUnderWay).
struct UnderWay {
    std::vector<std::string> argv;
    std::string ip, mac, share;
};
std::optional<UnderWay> g_underWay;

// The processes of this user (but this one) whose command line is `argv`
// (the program named by its file name, as a daemon that started itself
// again names it by its path; a script run by its interpreter stands
// second, after it), or a tail of it that still names the mount point: a
// wrapper (setsid, nohup, env) runs its command after its own options, and
// that command may leave the wrapper's process group and session, so that
// ending the group does not end it.
std::vector<pid_t> processesRunning(const std::vector<std::string>& argv, const std::string& mountPoint) {
    std::vector<pid_t> pids;
    if (argv.empty()) return pids;
    std::size_t lastStart = 0;  // the tails that may stand alone start at or before the mount point
    for (std::size_t i = 0; i < argv.size(); ++i)
        if (!mountPoint.empty() && argv[i].find(mountPoint) != std::string::npos) {
            lastStart = i;
            break;
        }
    auto runs = [&argv](std::vector<std::string> args, std::size_t from) {
        const std::size_t n = argv.size() - from;
        if (args.size() == n + 1 && args[1] == argv[from]) args.erase(args.begin());
        if (args.size() != n || std::filesystem::path(args[0]).filename() != std::filesystem::path(argv[from]).filename())
            return false;
        return std::equal(args.begin() + 1, args.end(), argv.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    };
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == ::getpid()) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::ifstream in(dir + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
        if (args.empty()) continue;
        for (std::size_t from = 0; from <= lastStart; ++from)
            if (runs(args, from)) {
                pids.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    ::closedir(d);
    return pids;
}

// Runs a program and waits for it, at most `ms` (real time); nothing of the
// event loop turns meanwhile.
void runAndWait(const std::vector<std::string>& argv, int ms) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Ends a mount command of the program and what it started, and takes down
// a mount it made (see EndDeviceShareMountUnderWay). Touches nothing of the
// program's state, so a worker may run it; running it twice does no harm.
void endCommand(const UnderWay& u) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count(); };
    // Asked to end first (rclone unmounts what it mounted), killed after
    // two seconds. The daemon may still be starting: the search goes on
    // until none was seen for a moment.
    auto lastSeen = start;
    while (since() < 4000) {
        const auto pids = processesRunning(u.argv, ShareMountPoint(u.mac));
        if (!pids.empty()) lastSeen = clock::now();
        else if (clock::now() - lastSeen >= std::chrono::milliseconds(400)) break;
        for (pid_t pid : pids) ::kill(pid, since() < 2000 ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A mount it made and left (killed before it could unmount): unmounted
    // where it stands, also while something still holds it.
    if (ShareMounted(rb::ReadMountTable(), u.ip, u.mac, u.share)) {
        const std::string mountPoint = ShareMountPoint(u.mac);
        if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0) {
            runAndWait({"fusermount3", "-u", "-z", mountPoint}, 3000);
            if (ShareMounted(rb::ReadMountTable(), u.ip, u.mac, u.share))
                runAndWait({"fusermount", "-u", "-z", mountPoint}, 3000);
        }
    }
}

// Ends the mount command under way and what it started; once.
void endUnderWay() {
    if (!g_underWay) return;
    const UnderWay u = std::move(*g_underWay);
    g_underWay.reset();
    endCommand(u);
}

// How long a mount of the share has to list its root before the share
// counts as out of reach (program time).
constexpr int kShareListingMs = 10000;

// What a look for the program's mount came to.
enum class Mount {
    None,     // not mounted: the command failed, or none ran
    Refused,  // the command mounted the share, which did not list: taken down again
    Listed,   // the command mounted the share, and it listed
    Found,    // the share stood mounted at its mount point already (not listed here)
};
// What the last mount command of the program came to (event loop only).
Mount g_lastCommand = Mount::None;

// Runs the mount command unless the mount table already holds the share at
// its mount point. One command at a time: with `wait`, a caller that finds
// one under way yields until it has ended and reads the table again (a
// command that just mounted the share and could not list it is not run
// again at once: its answer stands); without, it gives up at once.
//
// A mount that stands is not yet a share reached: rclone mounts a share
// whose server refuses its login, or does not run, and asks the server only
// when the mount is read. So the command's work ends only once its mount
// lists; until then a quit ends the command, what it started and its mount
// (also when the quit unwinds this thread). A mount that does not list, or
// a command that failed, leaves nothing behind: what it started is ended
// and its mount taken down, on a worker while the caller yields.
Mount mountUnlessMounted(const MountCommandLine& command, const std::string& ip, const std::string& mac,
                         const std::string& share, bool wait) {
    const std::vector<std::string>& argv = command.argv;
    bool waited = false;
    while (g_mountRunning) {
        if (!wait || programEnding()) return Mount::None;
        waited = true;
        rb::SleepCurrent(20);
    }
    // Nothing yields between this look at the table and the flag below, so
    // no second command can start in between.
    if (ShareMounted(rb::ReadMountTable(), ip, mac, share)) return Mount::Found;
    if (waited && g_lastCommand == Mount::Refused) return Mount::Refused;
    if (programEnding()) return Mount::None;
    g_mountRunning = true;
    g_underWay = UnderWay{argv, ip, mac, share};
    struct Reset {
        ~Reset() {
            g_mountRunning = false;
            if (programEnding())
                endUnderWay();
            else
                g_underWay.reset();
        }
    } reset;
    std::error_code ec;
    std::filesystem::create_directories(ShareMountPoint(mac), ec);
    rb::Shell sh;
    sh.TimeOut = 60000;
    sh.Environment = command.environment;
    sh.Execute(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    Mount outcome = Mount::None;
    if (ShareMounted(rb::ReadMountTable(), ip, mac, share))
        outcome = ListsWithin(ShareMountPoint(mac), kShareListingMs) ? Mount::Listed : Mount::Refused;
    if (outcome != Mount::Listed && !programEnding() && g_underWay) {
        // Still under way meanwhile: a quit ends it from here as well.
        const UnderWay u = *g_underWay;
        rb::RunOnWorker([u](rb::WorkerJob&) { endCommand(u); }, 60000);
    }
    g_lastCommand = outcome;
    return outcome;
}

}  // namespace

void ConnectShareWritersAhead(ShareConnections& shares, const std::string& ip, const std::string& share, int count) {
    if (programEnding() || !ValidIPv4(ip) || !ValidShareName(share)) return;
    ShareLogin login;  // the guest login the mount uses
    login.server = ip;
    login.share = share;
    shares.ConnectAhead(login, std::clamp(count, 1, std::min(kHelpersAhead, ShareConnectionOptions().helpers)));
}

int ShareWritersFor(const std::string& source) {
    const int most = std::min(kHelpersAhead, ShareConnectionOptions().helpers);
    const std::size_t enough = static_cast<std::size_t>(most) * ShareWriterPool::kFilesPerHelper;
    struct Count {
        std::size_t files = 0;
        uint64_t bytes = 0;
    };
    auto count = std::make_shared<Count>();
    count->files = enough;
    const auto r = rb::RunOnWorker(
        [source, enough, count](rb::WorkerJob&) {
            std::error_code ec;
            Count c;
            auto add = [&c](const std::filesystem::directory_entry& e) {
                ++c.files;
                std::error_code sizeError;
                const auto size = e.file_size(sizeError);
                if (!sizeError) c.bytes += size;
            };
            if (std::filesystem::is_regular_file(source, ec)) {
                add(std::filesystem::directory_entry(source, ec));
            } else {
                for (std::filesystem::recursive_directory_iterator it(source, ec), end; !ec && it != end && c.files < enough;
                     it.increment(ec))
                    if (it->is_regular_file(ec)) add(*it);
            }
            *count = c;
        },
        2000);
    if (r != rb::WorkerResult::Done) return 1;
    return ShareWriterPool::HelpersFor(count->files, count->bytes, most);
}

ShareMountResult MountDeviceShare(const std::string& ip, const std::string& mac, const std::string& share) {
    ShareMountResult r;
    if (ValidMac(mac)) r.mountPoint = ShareMountPoint(mac);
    const auto command = MountCommandWithLogin(ip, mac, share);
    if (!command) return r;
    r.valid = true;
    switch (mountUnlessMounted(*command, ip, mac, share, true)) {
    case Mount::None:
        return r;
    case Mount::Refused:
        break;
    case Mount::Listed:
        r.reachable = true;
        break;
    case Mount::Found:
        r.reachable = ListsWithin(r.mountPoint, kShareListingMs);
        break;
    }
    // The mount cannot read the share (rclone tries a refused login again
    // for longer than the listing's bound): asked of the server whether it
    // refuses logins it is not given; a server that does not answer is no
    // refused login.
    if (!r.reachable && !programEnding()) r.loginRefused = ShareRefusesGuest(ip, share);
    return r;
}

void StartDeviceShareMount(const std::string& ip, const std::string& mac, const std::string& share) {
    if (programEnding() || DeviceShareMountPending()) return;
    const auto command = MountCommandWithLogin(ip, mac, share);
    if (!command) return;
    rb::Thread& t = mountThread();
    // A mount that is up is used as it is (Run's check lists it, with its
    // bound); one this command makes is listed once, and taken down again
    // when it does not list.
    t.RunHandler = [command = *command, ip, mac, share] { mountUnlessMounted(command, ip, mac, share, false); };
    t.Run();
}

bool DeviceShareMountPending() { return g_mountRunning || mountThread().State() != rb::Thread::NotRunning; }

void EndDeviceShareMountUnderWay() { endUnderWay(); }

}  // namespace backup
