#include "engine/share_route.h"

#include "engine/device_address.h"
#include "engine/row_words.h"
#include "engine/run.h"
#include "engine/share_guard.h"
#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "rbframework/application.h"
#include "rbframework/boundedtext.h"
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "rbframework/thread.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace backup {

namespace {

// The engine's stall bound: a helper that makes no progress for as long as
// a call on the mount may hang is killed (the bound of the pools the owner
// of the connections gives out, ShareConnectionOptions).
constexpr int64_t kStallMs = 60000;
constexpr int kHelpers = 8;

// Files the pools have written since start-up, whichever run's (a figure of
// the process, for tests).
std::atomic<uint64_t> g_written{0};

}  // namespace

// A copy of the run that the pool holds: its id once submitted.
struct ShareCopyState {
    uint64_t id = 0;
};

// The route of a run: its pool, and where its destination lies on the share.
// Shared with the callbacks of its copies, which may outlive the run by a
// moment (a cancelled copy ending).
struct ShareRoute : std::enable_shared_from_this<ShareRoute> {
    std::shared_ptr<ShareWriterPool> pool;
    std::string to;     // the run's destination, as the engine names its folders
    std::string relTo;  // the same folder on the share ("" for its root)

    std::mutex m;
    // The pool never opened: the share could not be reached at the run's
    // start (the errno), and every copy and call fails at once with it.
    // Else the share is lost when the pool lost it (ShareWriterPool::Lost).
    int unreachable = 0;

    // Names the server decides (under m). In a folder whose names may meet
    // (watched), the file each name holds as its own on the server (put in
    // place, or left there by a failure) is noted by the server's id with
    // its local name; a file whose name may reach one of those (checked)
    // goes to the helper with their ids, and fails with EEXIST naming the
    // first rather than replace it.
    std::unordered_set<std::string> watched;  // share folders
    std::unordered_set<std::string> checked;  // share paths
    // Keyed by the folder's folded path (metKey): folders whose names meet
    // (Photos and photos) are one folder on a share that folds case, where
    // a name in one reaches a file the run put in the other.
    struct Met {
        std::string folder;  // the share folder as the run named it
        std::string local;   // the file's local name
    };
    std::unordered_map<std::string, std::unordered_map<uint64_t, Met>> met;  // folded share folder -> id -> file
    // Share folders this run made (they were missing): nothing stood in
    // them for a name of the run to reach.
    std::unordered_set<std::string> made;

    // A share folder's key in `met`: each character upper-cased by itself,
    // as names are compared for meeting (walk::ShareNameSet::Key).
    static std::string metKey(const std::string& shareFolder) {
        const QList<uint> ucs4 = QString::fromStdString(shareFolder).toUcs4();
        std::vector<char32_t> upper;
        upper.reserve(static_cast<std::size_t>(ucs4.size()));
        for (uint c : ucs4) upper.push_back(static_cast<char32_t>(QChar::toUpper(static_cast<char32_t>(c))));
        return QString::fromUcs4(upper.data(), static_cast<qsizetype>(upper.size())).toStdString();
    }

    static std::string folderOf(const std::string& dest) {
        const auto slash = dest.rfind('/');
        return slash == std::string::npos ? std::string() : dest.substr(0, slash);
    }

    // The errno the run's share was lost with; 0 while it answers.
    int lost() const { return unreachable ? unreachable : pool->Lost(); }

    // The folder's path on the share; nothing for a folder outside `to`.
    std::optional<std::string> onShare(const std::string& folder) const {
        std::string below;
        if (folder == to)
            below.clear();
        else if (folder.size() > to.size() && folder.compare(0, to.size(), to) == 0 && folder[to.size()] == '/')
            below = folder.substr(to.size() + 1);
        else
            return std::nullopt;
        if (relTo.empty()) return below;
        return below.empty() ? relTo : relTo + "/" + below;
    }
};

namespace {

using Route = ShareRoute;

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// What a copy's answer from the pool means for the file.
CopyOutcome outcomeOf(const ShareWriteResult& res) {
    CopyOutcome r;
    switch (res.outcome) {
    case ShareWriteOutcome::Done:
        r.bytes = res.bytes;
        ++g_written;
        break;
    case ShareWriteOutcome::Stale: r.error = ESTALE; break;
    case ShareWriteOutcome::Stalled: r.error = ETIMEDOUT; break;
    case ShareWriteOutcome::Cancelled: r.error = ECANCELED; break;
    case ShareWriteOutcome::Unavailable: r.error = res.error ? res.error : ENOTCONN; break;
    case ShareWriteOutcome::Failed:
    case ShareWriteOutcome::HelperLost: r.error = res.error ? res.error : EIO; break;
    }
    return r;
}

}  // namespace

std::shared_ptr<rb::WorkerTask> StartShareCopy(const std::shared_ptr<ShareRoute>& route,
                                               std::shared_ptr<CopyOutcome> outcome, const std::string& source,
                                               const struct stat& st, const std::string& folder,
                                               const std::string& name,
                                               std::shared_ptr<std::atomic<uint64_t>> written, bool nameAbsent) {
    if (!route) return nullptr;
    const auto at = route->onShare(folder);
    if (!at) return nullptr;
    // The name the mount would give the file (and gave its folders).
    std::string dest = sharewire::SharePath(at->empty() ? name : *at + "/" + name);
    if (sharewire::SharePathTooLong(dest)) {
        // Never handed to the share (or its mount): it cannot hold the name.
        outcome->error = ENAMETOOLONG;
        auto task = rb::AnsweredTask(nullptr);
        rb::AnswerTask(task);
        return task;
    }
    if (!sharewire::ValidSharePath(dest)) return nullptr;

    auto state = std::make_shared<ShareCopyState>();
    std::weak_ptr<Route> self = route;
    // Given up by the caller: the pool cancels the file.
    auto task = rb::AnsweredTask([self, state] {
        auto r = self.lock();
        if (!r) return;
        uint64_t id;
        {
            std::lock_guard<std::mutex> lk(r->m);
            id = state->id;
        }
        if (id) r->pool->Cancel(id);
    });
    // The share could not be reached at the run's start: the copy fails at
    // once with that cause, as the folders do. (A share the pool lost later
    // fails it at once in the pool: its rule, see share_writer.h.)
    if (route->unreachable) {
        outcome->error = route->unreachable;
        rb::AnswerTask(task);
        return task;
    }
    // As BlockCopy refuses them: the program's own open database, anything
    // but a regular file.
    if (!S_ISREG(st.st_mode) || rb::IsOpenDatabaseFile(source)) {
        outcome->error = S_ISREG(st.st_mode) ? EBUSY : EINVAL;
        outcome->ownDatabase = S_ISREG(st.st_mode);
        rb::AnswerTask(task);
        return task;
    }
    ShareWriteJob j;
    j.source = source;
    j.dest = std::move(dest);
    j.size = static_cast<uint64_t>(st.st_size);
    j.mtime = st.st_mtim;
    j.dev = static_cast<uint64_t>(st.st_dev);
    j.ino = static_cast<uint64_t>(st.st_ino);
    j.ctime = st.st_ctim;
    j.nameAbsent = nameAbsent;
    const std::string shareFolder = Route::folderOf(j.dest);
    {
        std::lock_guard<std::mutex> lk(route->m);
        j.inFolderMade = route->made.count(shareFolder) && !route->watched.count(shareFolder);
        if (route->watched.count(shareFolder)) {
            j.reportFileId = true;
            if (route->checked.count(j.dest)) {
                // The files met so far in its folder, at most as many as a
                // record carries (a folder of more files is checked against
                // seven hundred of them).
                for (const auto& [fid, met] : route->met[Route::metKey(shareFolder)]) {
                    if (j.avoid.size() >= 700) break;  // 21 bytes each at most: within one string
                    j.avoid.push_back(fid);
                }
            }
        }
    }
    if (written) j.progress = [written](uint64_t bytes) { written->store(bytes); };
    // On the pool's thread: the answer ends the task.
    j.done = [self, outcome, task, shareFolder, name](const ShareWriteResult& res) {
        std::string sameNameAs;
        std::shared_ptr<Route> r = self.lock();
        if (r) {
            std::lock_guard<std::mutex> lk(r->m);
            if (res.outcome == ShareWriteOutcome::Failed && res.error == EEXIST) {
                // The name reaches (or the server lists under it) another
                // file: the one the run met under its own local name, else
                // the name the server lists it under; never this file's own
                // name (the server may show another file under just that).
                // A file met in a folder whose name meets this one's is named
                // by its path below the run's destination.
                if (const auto f = r->met.find(Route::metKey(shareFolder)); res.fileId && f != r->met.end())
                    if (const auto it = f->second.find(res.fileId); it != f->second.end()) {
                        const Route::Met& m = it->second;
                        if (m.folder != shareFolder) {
                            std::string below = m.folder;
                            if (!r->relTo.empty())
                                below = below.size() > r->relTo.size() ? below.substr(r->relTo.size() + 1) : "";
                            sameNameAs = below.empty() ? m.local : below + "/" + m.local;
                        } else if (m.local != name) {
                            sameNameAs = m.local;
                        }
                    }
                if (sameNameAs.empty() && res.otherName != sharewire::ShareName(name)) sameNameAs = res.otherName;
            } else if (res.fileId && r->watched.count(shareFolder)) {
                // The file the name holds as its own on the server.
                r->met[Route::metKey(shareFolder)].emplace(res.fileId, Route::Met{shareFolder, name});
            }
        }
        *outcome = outcomeOf(res);
        if (outcome->error == EEXIST) outcome->sameNameAs = sameNameAs;
        // The earlier backup's hidden name, below the file's folder.
        if (!res.aside.empty())
            outcome->keptAside = shareFolder.empty() || res.aside.rfind(shareFolder + "/", 0) != 0
                                     ? res.aside
                                     : res.aside.substr(shareFolder.size() + 1);
        rb::AnswerTask(task);
    };
    const uint64_t id = route->pool->Submit(std::move(j));
    {
        std::lock_guard<std::mutex> lk(route->m);
        // (A Cancel after its answer does nothing.)
        state->id = id;
    }
    return task;
}


namespace {

// A route through pool for the destination `to`, which lies at `relTo` on
// the share.
std::shared_ptr<Route> makeRoute(std::shared_ptr<ShareWriterPool> pool, const std::string& to,
                                 const std::string& relTo) {
    auto route = std::make_shared<Route>();
    route->pool = std::move(pool);
    route->to = withoutTrailingSlash(to);
    route->relTo = relTo;
    return route;
}

}  // namespace

ShareWriterPool::Options ShareConnectionOptions(const std::string& helperPath) {
    ShareWriterPool::Options options;
    options.helpers = kHelpers;
    options.stallMs = kStallMs;
    options.helperPath = helperPath;
    return options;
}

std::shared_ptr<ShareRoute> OpenShareRouteForTests(ShareLogin login, const std::string& helperPath,
                                                   const std::string& to, const std::string& relTo) {
    auto route =
        makeRoute(std::make_shared<ShareWriterPool>(std::move(login), ShareConnectionOptions(helperPath)), to, relTo);
    if (route->pool->Open() != 0) return nullptr;
    return route;
}

std::vector<pid_t> ShareRouteHelperPidsForTests(const std::shared_ptr<ShareRoute>& route) {
    return route->pool->HelperPids();
}

void CloseShareRouteForTests(const std::shared_ptr<ShareRoute>& route) {
    if (route) route->pool->Shutdown();
}

std::optional<DeviceShareMount> DeviceShareOf(const std::vector<rb::MountEntry>& table, const std::string& path,
                                              const std::string& volumesFolder) {
    const std::string p = withoutTrailingSlash(path);
    if (p.empty() || p.front() != '/') return std::nullopt;
    // The innermost mount the path lies on (the last of those stacked there).
    const rb::MountEntry* inner = nullptr;
    std::size_t innerLength = 0;
    for (const auto& e : table) {
        const std::string mp = withoutTrailingSlash(e.mountPoint);
        const bool on = mp == "/" || p == mp || (p.size() > mp.size() && p.compare(0, mp.size(), mp) == 0 &&
                                                  p[mp.size()] == '/');
        if (on && (!inner || mp.size() >= innerLength)) {
            inner = &e;
            innerLength = mp.size();
        }
    }
    if (!inner || !rb::IsShareMount(*inner)) return std::nullopt;
    DeviceShareMount r;
    r.mountPoint = withoutTrailingSlash(inner->mountPoint);
    const auto slash = r.mountPoint.rfind('/');
    if (r.mountPoint.substr(0, slash) != withoutTrailingSlash(volumesFolder)) return std::nullopt;
    r.mac = r.mountPoint.substr(slash + 1);
    // The source //ip/share.
    const std::string& src = inner->source;
    if (src.compare(0, 2, "//") != 0) return std::nullopt;
    const auto cut = src.find('/', 2);
    if (cut == std::string::npos) return std::nullopt;
    r.ip = src.substr(2, cut - 2);
    r.share = src.substr(cut + 1);
    // As ShareMounted knows the device's mount, against the volumes folder given.
    if (!ValidMac(r.mac) || !ValidIPv4(r.ip) || !ValidShareName(r.share) || ShareAddress(r.ip, r.share) != src)
        return std::nullopt;
    r.below = p.size() > r.mountPoint.size() ? p.substr(r.mountPoint.size() + 1) : std::string();
    return r;
}

namespace {

// True when this process's mount table (never a table given in its place)
// has a mount at mountPoint.
bool MountedHere(const std::string& mountPoint) {
    const rb::BoundedText text = rb::ReadBoundedText("/proc/self/mountinfo", {16u << 20, 64u << 10});
    return text.ok() && rb::FindMount(rb::ParseMountInfo(text.bytes), mountPoint).has_value();
}

}  // namespace

namespace {

// Why a pool that did not open sends the run through the mount: the pool
// cannot serve this share, though the mount can (its own login, a helper
// the program can speak with); nothing when the pool's error says the
// server cannot be reached, which the mount would meet as well.
std::optional<std::string> throughMountBecause(int openError) {
    switch (openError) {
    case EACCES:
    case EPERM:
        return "the share writer cannot log in to the share as guest (error code=" + std::to_string(openError) + ")";
    case EPROTO:
        return "the share writer's helper is of another version (error code=" + std::to_string(openError) + ")";
    case ENOENT:
        return "the share writer's helper is not there";
    default:
        return std::nullopt;
    }
}

}  // namespace

ShareRun::ShareRun(ShareConnections& shares, bool open, const std::string& destination,
                   const std::function<void(const std::string&)>& note) {
    if (!open) return;
    const std::string to = withoutTrailingSlash(destination);
    const auto mount = DeviceShareOf(rb::ReadMountTable(), rb::RealVolumesPath(to), rb::VolumesFolder());
    if (!mount) return;
    onShare_ = true;
    // The branch the run takes, said once (never a password: the pool's
    // login is the guest's).
    const std::string head = "Run into [" + to + "] on " + ShareAddress(mount->ip, mount->share) + " goes ";
    auto say = [&](const std::string& line) {
        if (note) note(head + line);
    };
    auto throughMount = [&](const std::string& why) { say("through the mount: " + why); };
    if (!ShareWriterPool::Available()) {
        throughMount("the share writer's helper is not built");
        return;
    }
    if (!mount->below.empty() && !sharewire::ValidSharePath(sharewire::SharePath(mount->below))) {
        throughMount("its folder has no name on the share");
        return;
    }
    ShareLogin login;  // the guest login the mount uses
    login.server = mount->ip;
    login.share = mount->share;
    // Only a folder that this process's own mount table holds as a mount
    // point is taken for the share, never one that a table given in its
    // place names (tests); the mount itself is not asked.
    if (!MountedHere(mount->mountPoint)) {
        throughMount("this process's mount table does not hold the mount");
        return;
    }
    // The pool the queue's look at this destination opened a moment ago
    // (open, its helper connected), when there is one; else a new one that
    // takes the helpers connected ahead for this share.
    auto route = makeRoute(shares.Pool(login), to, mount->below);
    // Opening starts the helpers and waits for the first connection: on a
    // worker, so that a share that does not answer holds no window. Given
    // up, the worker's opening is aborted and ends the pool itself.
    auto opened = std::make_shared<int>(EIO);
    const auto r = rb::RunOnWorker(
        [pool = route->pool, opened](rb::WorkerJob& job) {
            *opened = pool->Open();
            if (job.cancel) pool->Shutdown();
        },
        kStallMs + 1000);
    if (r == rb::WorkerResult::Done && *opened == 0) {
        route_ = std::move(route);
        active_ = true;
        say("through the share writer");
        return;
    }
    if (r == rb::WorkerResult::Done)
        route->pool->Shutdown();
    else
        route->pool->Abort();
    const int err = r == rb::WorkerResult::Done && *opened != ECANCELED ? *opened : ETIMEDOUT;
    if (const auto why = throughMountBecause(err)) {
        throughMount(*why);
        return;
    }
    // The server does not answer, or refuses the connection: the mount
    // would meet the same (and a call on it may wait in the kernel for
    // minutes). The run's share is lost from its start: each folder and
    // file fails at once with this cause, and nothing is asked of a pool
    // (the route's is one that never opens: the one given up may still be
    // ending on the worker).
    route_ = makeRoute(std::make_shared<ShareWriterPool>(std::move(login), ShareConnectionOptions()), to, mount->below);
    route_->unreachable = err;
    active_ = true;
    say("nowhere: the share cannot be reached (error code=" + std::to_string(err) + ")");
}

ShareRun::~ShareRun() {
    if (!active_) return;
    // Every helper ends at once; a copy still waiting ends as cancelled.
    if (route_) route_->pool->Shutdown();
}

void ShareExpectFiles(const std::shared_ptr<ShareRoute>& route, uint64_t files, uint64_t bytes) {
    if (route && !route->unreachable && files > 0) route->pool->Expect(files, bytes);
}

void ShareWatchFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (!at) return;
    std::lock_guard<std::mutex> lk(route->m);
    route->watched.insert(sharewire::SharePath(*at));
}

void ShareCheckAgainstRun(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                          const std::string& name) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (!at) return;
    std::lock_guard<std::mutex> lk(route->m);
    route->checked.insert(sharewire::SharePath(at->empty() ? name : *at + "/" + name));
}

int ShareNameError(const std::string& localName) {
    return sharewire::ShareName(localName).size() > sharewire::kMaxShareName ? ENAMETOOLONG : 0;
}

namespace {

// One call on the share's folders through the route's pool, the calling
// thread waiting on its answer (a Stop cancels it in the pool). start is
// given the callback and returns the call's id.
template <class Result, class Start>
Result callPool(const std::shared_ptr<Route>& route, Start start) {
    auto out = std::make_shared<Result>();
    if (route->unreachable) {
        out->outcome = ShareWriteOutcome::Failed;
        out->error = route->unreachable;
        return *out;
    }
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    auto task = rb::AnsweredTask([pool = route->pool, id] {
        if (const uint64_t n = id->load()) pool->Cancel(n);
    });
    *id = start([out, task](const Result& r) {
        *out = r;
        rb::AnswerTask(task);
    });
    rb::WaitForWorker(task, 0);
    return *out;
}

// The errno a call's answer stands for (0 when done).
int errorOf(ShareWriteOutcome outcome, int error) {
    switch (outcome) {
    case ShareWriteOutcome::Done: return 0;
    case ShareWriteOutcome::Stalled: return ETIMEDOUT;
    case ShareWriteOutcome::Cancelled: return ECANCELED;
    case ShareWriteOutcome::Unavailable: return error ? error : ENOTCONN;
    case ShareWriteOutcome::HelperLost: return error && error != ETIMEDOUT ? error : EIO;
    default: return error ? error : EIO;
    }
}

// The folder's path on the share, mapped; nothing when it is not the route's.
std::optional<std::string> sharePathOf(const std::shared_ptr<Route>& route, const std::string& folder) {
    if (!route) return std::nullopt;
    auto at = route->onShare(folder);
    if (!at) return std::nullopt;
    if (at->empty()) return at;
    std::string mapped = sharewire::SharePath(*at);
    if (!sharewire::ValidSharePath(mapped)) return std::nullopt;
    return mapped;
}

}  // namespace

std::optional<ShareFolder> ShareTargetFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                             bool make, bool wantNames) {
    const auto at = sharePathOf(route, folder);
    if (!at) return std::nullopt;
    ShareFolder r;
    const ShareCallResult made = callPool<ShareCallResult>(route, [&](auto done) {
        return make ? route->pool->MakeFolder(*at, std::move(done)) : route->pool->Stat(*at, std::move(done));
    });
    r.error = errorOf(made.outcome, made.error);
    if (!r.error && !made.exists) r.error = ENOENT;
    if (!r.error && !made.folder) r.error = ENOTDIR;
    if (r.error) return r;
    if (made.made) {
        // Made just now: nothing to tidy or list there.
        std::lock_guard<std::mutex> lk(route->m);
        route->made.insert(*at);
        return r;
    }
    const ShareWriteResult tidied = callPool<ShareWriteResult>(
        route, [&](auto done) { return route->pool->Tidy(*at, std::move(done)); });
    r.error = errorOf(tidied.outcome, tidied.error);
    if (r.error || !wantNames) return r;
    ShareCallResult listed = callPool<ShareCallResult>(
        route, [&](auto done) { return route->pool->List(*at, std::move(done)); });
    r.error = errorOf(listed.outcome, listed.error);
    if (!r.error)
        for (auto& e : listed.entries) {
            if (!e.folder && sharewire::MayBeShortName(e.name)) r.shortNamed[e.name] = {e.size, e.mtime};
            if (!e.folder) r.fileSizes.emplace(e.name, e.size);
            r.names.insert(std::move(e.name));
        }
    return r;
}

std::optional<ShareFileLook> ShareLookAtFile(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                             const std::string& name) {
    const auto at = sharePathOf(route, folder);
    if (!at) return std::nullopt;
    const std::string file = sharewire::SharePath(at->empty() ? name : *at + "/" + name);
    ShareFileLook r;
    const ShareCallResult dir =
        callPool<ShareCallResult>(route, [&](auto done) { return route->pool->Stat(*at, std::move(done)); });
    r.error = errorOf(dir.outcome, dir.error);
    if (r.error) return r;
    r.folderThere = dir.exists && dir.folder;
    if (!r.folderThere || !sharewire::ValidSharePath(file)) return r;
    const ShareCallResult there =
        callPool<ShareCallResult>(route, [&](auto done) { return route->pool->Stat(file, std::move(done)); });
    r.error = errorOf(there.outcome, there.error);
    r.targetExists = !r.error && there.exists;
    r.targetIsFile = r.targetExists && !there.folder;
    r.size = there.size;
    r.mtime = there.mtime;
    return r;
}

bool TidyShareFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    const auto at = sharePathOf(route, folder);
    if (!at) return false;
    callPool<ShareWriteResult>(route, [&](auto done) { return route->pool->Tidy(*at, std::move(done)); });
    return true;
}

namespace {

// What the share answered of a folder it was asked for (its Stat's
// outcome): there, missing (no such folder, or a file in its place), or why
// it could not say.
FolderAnswer answerOf(const ShareCallResult& st) {
    const int err = errorOf(st.outcome, st.error);
    if (err == ETIMEDOUT || err == ECANCELED) return {FolderLook::Unanswered, ETIMEDOUT};
    if (err == ENOENT || err == ENOTDIR) return {FolderLook::Missing, 0};
    if (err) return {FolderLook::Failed, err};
    if (!st.exists || !st.folder) return {FolderLook::Missing, 0};
    return {FolderLook::Found, 0};
}

// The look at the folder `at` of the route's share through its pool (not
// open yet): opened on a worker (it waits for its first helper's connection,
// at most the pool's stall bound), then a Stat, this thread waiting on the
// answer. Nothing when the pool cannot serve the share where the mount can
// (see throughMountBecause): the caller looks through the mount. `found`
// is called with the opened pool when the folder is there (it keeps it).
std::optional<FolderAnswer> lookThroughPool(const std::shared_ptr<Route>& route, const std::string& at,
                                            const std::function<void(std::shared_ptr<ShareWriterPool>)>& found,
                                            int* openError = nullptr) {
    // The pool is shut down here once its opening has returned; a look
    // given up meanwhile (a quit, a stall) aborts it, so that the worker's
    // Open returns at once and ends its helpers (never two threads in Open
    // and Shutdown).
    struct Close {
        std::shared_ptr<Route> route;
        bool opened = false, kept = false;
        ~Close() {
            if (kept) return;
            if (opened)
                route->pool->Shutdown();
            else
                route->pool->Abort();
        }
    } close{route};
    auto opened = std::make_shared<int>(EIO);
    if (rb::RunOnWorker(
            [pool = route->pool, opened](rb::WorkerJob& job) {
                *opened = pool->Open();
                if (job.cancel) pool->Shutdown();
            },
            kStallMs + 1000) == rb::WorkerResult::Stalled)
        return FolderAnswer{FolderLook::Unanswered, ETIMEDOUT};
    close.opened = true;
    if (openError) *openError = *opened;
    if (*opened == ETIMEDOUT || *opened == ECANCELED) return FolderAnswer{FolderLook::Unanswered, ETIMEDOUT};
    if (throughMountBecause(*opened)) return std::nullopt;
    // The server could not be reached (it refused the connection, the
    // device is off): that, not a folder that is missing.
    if (*opened != 0) return FolderAnswer{FolderLook::Failed, *opened};
    const FolderAnswer r = answerOf(
        callPool<ShareCallResult>(route, [&](auto done) { return route->pool->Stat(at, std::move(done)); }));
    if (r.look == FolderLook::Found && found) {
        found(route->pool);
        close.kept = true;
    }
    return r;
}

bool programEnding() {
    const rb::Application* app = rb::Application::instance();
    return rb::ProgramClosed() || (app && app->HasQuit());
}

// A connection the server refused or broke (not one that had no answer in
// time: that has its own bound).
bool triedAgainAtTheLook(int err) { return err != ETIMEDOUT && ShareConnectionBroken(err); }

// The pause before the look's next try after `tries` tries, as the pool
// pauses between connections after a refusal (pool_rules.cpp).
double lookPauseMs(int tries) {
    constexpr double kPauses[] = {500, 1000, 2000, 4000};
    return kPauses[std::min<std::size_t>(static_cast<std::size_t>(std::max(tries, 0)), std::size(kPauses) - 1)];
}

// The look at `at` through pools that newPool gives, one a try: a
// connection the server refused or broke is tried again on a new pool (the
// pauses of the pool's own rule between), until one stall bound on the
// stall clock has passed since the first try; then, or on any other
// answer, that answer. `openError` is the last pool's Open's.
std::optional<FolderAnswer> lookTryingAgain(const std::function<std::shared_ptr<ShareWriterPool>()>& newPool,
                                            const std::string& mountPoint, const std::string& at,
                                            const std::function<void(std::shared_ptr<ShareWriterPool>)>& found,
                                            int& openError) {
    const double from = rb::StallClockMs();
    std::optional<FolderAnswer> refused;  // the last refusal, with its Open's error
    int refusedOpen = 0;
    for (int tries = 0;; ++tries) {
        openError = 0;
        const std::optional<FolderAnswer> r = lookThroughPool(makeRoute(newPool(), mountPoint, {}), at, found, &openError);
        // A try after a refusal that the bound cut short while it was still
        // under way (a helper slow to start on a busy machine) had no bound
        // of its own: the refusal stays the cause.
        if (refused && r && r->look == FolderLook::Unanswered &&
            rb::StallClockMs() - from >= static_cast<double>(kStallMs)) {
            openError = refusedOpen;
            return refused;
        }
        if (!r || r->look != FolderLook::Failed || !triedAgainAtTheLook(r->error)) return r;
        refused = r;
        refusedOpen = openError;
        if (rb::StallClockMs() - from >= static_cast<double>(kStallMs) || programEnding()) return r;
        const double until = rb::Clock::programMs() + lookPauseMs(tries);
        while (rb::Clock::programMs() < until && rb::StallClockMs() - from < static_cast<double>(kStallMs)) {
            rb::SleepCurrent(20);
            if (programEnding()) return r;
        }
    }
}

// The destination on the device's share asked of the share itself, through
// a pool of the run's kind opened for the look. Nothing when the helper is
// not there or cannot serve the share, for the caller to look through the
// mount (as the run will write); `guestRefused` then says whether that was
// because the share refused the guest login. A connection refused or
// broken is tried again within the stall bound (see LookAtTaskFolders).
std::optional<FolderAnswer> lookOnShare(ShareConnections& shares, const DeviceShareMount& mount, bool& guestRefused) {
    guestRefused = false;
    if (!ShareWriterPool::Available() || !MountedHere(mount.mountPoint)) return std::nullopt;
    const std::string at = mount.below.empty() ? std::string() : sharewire::SharePath(mount.below);
    if (!at.empty() && !sharewire::ValidSharePath(at)) return FolderAnswer{FolderLook::Missing, 0};
    ShareLogin login;  // the guest login the mount uses
    login.server = mount.ip;
    login.share = mount.share;
    int opened = 0;
    // Its run follows at once: it takes this pool rather than start a
    // helper of its own.
    const std::optional<FolderAnswer> r = lookTryingAgain(
        [&shares, &login] { return shares.Pool(login); }, mount.mountPoint, at,
        [&shares, login](std::shared_ptr<ShareWriterPool> pool) { shares.Keep(login, std::move(pool)); }, opened);
    if (!r) guestRefused = opened == EACCES || opened == EPERM;
    return r;
}

// What the file system answered of a path (stat, links followed for a
// folder): the errno that says nothing stands there is Missing; another is
// the look's failure (a mount whose server is lost, a folder it may not
// read).
FolderAnswer answerOfStat(int err, bool wantFolder, const struct stat& st) {
    if (err == ENOENT || err == ENOTDIR) return {FolderLook::Missing, 0};
    if (err) return {err == ETIMEDOUT ? FolderLook::Unanswered : FolderLook::Failed, err};
    if (wantFolder && !S_ISDIR(st.st_mode)) return {FolderLook::Missing, 0};
    return {FolderLook::Found, 0};
}

}  // namespace

std::string FolderAnswerText(const FolderAnswer& answer) {
    const RowWords words = RowWords::InForce();
    switch (answer.look) {
    case FolderLook::Found: return "found";
    case FolderLook::Missing: return "not found";
    case FolderLook::Unanswered: return words[RowWords::kLookTimeOut] + words.Code(ETIMEDOUT);
    case FolderLook::Failed: break;
    }
    if (answer.loginRefused) return words[RowWords::kLookConnectionError] + words.LoginRefusedCode();
    // (An I/O error may be a disk's as well as a connection's.)
    const bool connection = ShareConnectionError(answer.error) && answer.error != EIO;
    return words[connection ? RowWords::kLookConnectionError : RowWords::kLookError] + words.Code(answer.error);
}

bool ShareRefusesGuest(const std::string& ip, const std::string& share) {
    if (!ShareWriterPool::Available() || !ValidIPv4(ip) || !ValidShareName(share)) return false;
    ShareLogin login;
    login.server = ip;
    login.share = share;
    auto pool = std::make_shared<ShareWriterPool>(std::move(login), ShareConnectionOptions());
    auto opened = std::make_shared<int>(EIO);
    struct End {
        std::shared_ptr<ShareWriterPool> pool;
        ~End() { pool->Abort(); }
    } end{pool};
    if (rb::RunOnWorker(
            [pool, opened](rb::WorkerJob&) {
                *opened = pool->Open();
                pool->Shutdown();
            },
            5000) != rb::WorkerResult::Done)
        return false;
    return *opened == EACCES || *opened == EPERM;
}

std::optional<FolderAnswer> LookAtShareFolderForTests(ShareLogin login, const std::string& helperPath,
                                                      const std::string& below, bool tryAgain) {
    const std::string at = below.empty() ? std::string() : sharewire::SharePath(below);
    auto newPool = [&] { return std::make_shared<ShareWriterPool>(login, ShareConnectionOptions(helperPath)); };
    if (!tryAgain) return lookThroughPool(makeRoute(newPool(), "/", {}), at, {});
    int opened = 0;
    return lookTryingAgain(newPool, "/", at, {}, opened);
}

TaskFolders LookAtTaskFolders(ShareConnections& shares, const std::string& source, const std::string& destination,
                              const std::function<std::optional<int>(const std::string& mac)>& mountShare) {
    TaskFolders r;
    auto look = [](const std::string& path, bool folder) {
        if (path.empty()) return FolderAnswer{FolderLook::Missing, 0};
        auto found = std::make_shared<FolderAnswer>();
        auto work = [path, folder, found](rb::WorkerJob&) {
            struct stat st {};
            const int err =
                StatAtForCopy(AT_FDCWD, path.c_str(), &st, folder ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
            *found = answerOfStat(err, folder, st);
        };
        if (rb::RunOnWorker(std::move(work), kStallMs) == rb::WorkerResult::Stalled)
            return FolderAnswer{FolderLook::Unanswered, ETIMEDOUT};
        return *found;
    };
    r.source = look(source, false);
    if (r.source.look != FolderLook::Found) return r;
    // Whether it is a mount, and of which share, comes from the mount table.
    if (!DestinationOnMountedVolume(destination)) {
        // The mount point of a device's share that is not mounted (the
        // share an earlier start of the program mounted, gone with the
        // session): mounted again, as the quick backup mounts it. A volume
        // of another kind is not there.
        const std::string volume = VolumeNameOf(destination);
        if (!mountShare || !ValidMac(volume)) return r;
        const std::optional<int> mounted = mountShare(volume);
        if (mounted && *mounted) r.destination = {FolderLook::Failed, *mounted, *mounted == EACCES};
        if (!mounted || *mounted || !DestinationOnMountedVolume(destination)) return r;
    }
    const auto mount =
        DeviceShareOf(rb::ReadMountTable(), rb::RealVolumesPath(withoutTrailingSlash(destination)), rb::VolumesFolder());
    std::optional<FolderAnswer> onShare;
    bool guestRefused = false;
    if (mount) onShare = lookOnShare(shares, *mount, guestRefused);
    r.destination = onShare ? *onShare : look(destination, true);
    if (!guestRefused) return r;
    // The share refuses its guest, and the mount, with the login the user
    // gave it, cannot read the folder either (rclone's FUSE answers the
    // mount point's own stat without the server, and EIO once it asks the
    // server): the login was refused.
    if (r.destination.look == FolderLook::Found) {
        auto listed = std::make_shared<int>(0);
        const auto w = rb::RunOnWorker(
            [path = destination, listed](rb::WorkerJob&) {
                DIR* d = ::opendir(path.c_str());
                if (!d) {
                    *listed = errno;
                    return;
                }
                errno = 0;
                while (::readdir(d) != nullptr) {
                }
                *listed = errno;
                ::closedir(d);
            },
            kStallMs);
        if (w == rb::WorkerResult::Stalled) return r;
        if (*listed) r.destination = {FolderLook::Failed, *listed};
    }
    if (r.destination.look == FolderLook::Failed && ShareConnectionError(r.destination.error))
        r.destination = {FolderLook::Failed, EACCES, true};
    return r;
}

std::shared_ptr<ShareRoute> Run::shareRoute() const { return share_ ? share_->route() : nullptr; }

bool Run::shareNamesMeet() const { return share_ && share_->onShare(); }

namespace {
std::function<int()> g_lostForTests;
}

int ShareRunLost(const std::shared_ptr<ShareRoute>& route) {
    if (g_lostForTests) return g_lostForTests();
    return route ? route->lost() : 0;
}

bool ShareRouteHolds(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    return sharePathOf(route, folder).has_value();
}

void SetShareRunLostForTests(std::function<int()> lost) { g_lostForTests = std::move(lost); }

bool ShareConnectionError(int err) { return err == EIO || ShareConnectionBroken(err); }

uint64_t ShareFilesWritten() { return g_written.load(); }

}  // namespace backup
