#include "backup/quick/device_share.h"

#include "backup/engine/share_route.h"
#include "backup/sharewriter/share_writer.h"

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
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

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

std::optional<std::vector<std::string>> MountCommand(const std::string& ip, const std::string& mac,
                                                     const std::string& share) {
    if (!ValidIPv4(ip) || !ValidMac(mac) || !ValidShareName(share)) return std::nullopt;
    std::string text = rb::Setting(kMountCommandSetting, "");
    if (SplitCommand(text).empty()) text = kDefaultMountCommand;
    std::vector<std::string> argv = SplitCommand(text);
    if (argv.empty() || argv[0].empty()) return std::nullopt;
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
    return argv;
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

// Runs the mount command unless the mount table already holds the share at
// its mount point; true when it holds it afterwards. One command at a time:
// with `wait`, a caller that finds one under way yields until it has ended
// and reads the table again; without, it gives up at once.
bool mountUnlessMounted(const std::vector<std::string>& argv, const std::string& ip, const std::string& mac,
                        const std::string& share, bool wait) {
    while (g_mountRunning) {
        if (!wait || programEnding()) return false;
        rb::SleepCurrent(20);
    }
    // Nothing yields between this look at the table and the flag below, so
    // no second command can start in between.
    if (ShareMounted(rb::ReadMountTable(), ip, mac, share)) return true;
    if (programEnding()) return false;
    g_mountRunning = true;
    struct Reset {
        ~Reset() { g_mountRunning = false; }
    } reset;
    std::error_code ec;
    std::filesystem::create_directories(ShareMountPoint(mac), ec);
    rb::Shell sh;
    sh.TimeOut = 60000;
    sh.Execute(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    return ShareMounted(rb::ReadMountTable(), ip, mac, share);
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
    const auto argv = MountCommand(ip, mac, share);
    if (!argv) return r;
    r.valid = true;
    if (!mountUnlessMounted(*argv, ip, mac, share, true)) return r;
    r.reachable = ListsWithin(r.mountPoint, 10000);
    return r;
}

void StartDeviceShareMount(const std::string& ip, const std::string& mac, const std::string& share) {
    if (programEnding() || DeviceShareMountPending()) return;
    const auto argv = MountCommand(ip, mac, share);
    if (!argv) return;
    rb::Thread& t = mountThread();
    // A mount that is up is used as it is. The share is not listed here:
    // Run's check lists it (with its bound), and no thread of the program
    // touches the mount before the user asks for a run.
    t.RunHandler = [argv = *argv, ip, mac, share] { mountUnlessMounted(argv, ip, mac, share, false); };
    t.Run();
}

bool DeviceShareMountPending() { return g_mountRunning || mountThread().State() != rb::Thread::NotRunning; }

}  // namespace backup
