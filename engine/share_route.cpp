// A run's route into the device's share: its copies through the run's pool,
// the calls on its folders, and what the run finds out of its names there.
#include "private/share_route_parts.h"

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

#include <iterator>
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

using namespace shareroute;

namespace {

// Files the pools have written since start-up, whichever run's (a figure of
// the process, for tests).
std::atomic<uint64_t> g_written{0};

}  // namespace

// A copy of the run that the pool holds: its id once submitted.
struct ShareCopyState {
    uint64_t id = 0;
};

namespace {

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
                                               std::shared_ptr<std::atomic<uint64_t>> written, ShareListed listed) {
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
    j.nameAbsent = listed == ShareListed::Absent;
    j.nameListed = listed == ShareListed::Own;
    const std::string shareFolder = Route::folderOf(j.dest);
    {
        std::lock_guard<std::mutex> lk(route->m);
        j.inFolderMade = route->made.count(shareFolder) && !route->watched.count(shareFolder);
        if (route->watched.count(shareFolder)) {
            j.reportFileId = true;
            // The files the folder's other names claimed so far, at most as
            // many as a record carries (a folder of more files is checked
            // against seven hundred of them).
            for (const auto& [fid, met] : route->met[Route::metKey(shareFolder)]) {
                if (j.avoid.size() >= 700) break;  // 21 bytes each at most: within one string
                if (met.folder != shareFolder || met.local != name) j.avoid.push_back(fid);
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
                    if (const auto it = f->second.find(res.fileId); it != f->second.end())
                        sameNameAs = r->claimantText(shareFolder, name, it->second);
                if (sameNameAs.empty() && res.otherName != sharewire::ShareName(name)) sameNameAs = res.otherName;
            } else if (res.fileId && r->watched.count(shareFolder)) {
                // The file the name holds as its own on the server. A file
                // put in place is a new one: the id its name claimed before
                // went with the file it replaced, and the server may give
                // that id to the next file made, of any name.
                auto& claims = r->met[Route::metKey(shareFolder)];
                for (auto it = claims.begin(); it != claims.end();)
                    it = it->first != res.fileId && it->second.folder == shareFolder && it->second.local == name
                             ? claims.erase(it)
                             : std::next(it);
                claims.insert_or_assign(res.fileId, Route::Met{shareFolder, name});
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


ShareWriterPool::Options ShareConnectionOptions(const std::string& helperPath) {
    ShareWriterPool::Options options;
    options.helpers = kHelpers;
    options.stallMs = kShareStallMs;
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

namespace {

// The share folder of a folder of the route, mapped; nothing when it is not
// the route's.
std::optional<std::string> shareFolderOf(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    auto at = route ? route->onShare(folder) : std::nullopt;
    if (!at) return std::nullopt;
    return sharewire::SharePath(*at);
}

std::string joinShare(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

std::optional<std::string> ShareClaim(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                      const std::string& name, uint64_t id) {
    const auto at = shareFolderOf(route, folder);
    if (!at || !id) return std::nullopt;
    std::lock_guard<std::mutex> lk(route->m);
    auto& claims = route->met[Route::metKey(*at)];
    const auto [it, added] = claims.try_emplace(id, Route::Met{*at, name});
    if (added || (it->second.folder == *at && it->second.local == name)) return std::nullopt;
    return route->claimantText(*at, name, it->second);
}

uint64_t ShareClaimedId(const std::shared_ptr<ShareRoute>& route, const std::string& folder, const std::string& name) {
    const auto at = shareFolderOf(route, folder);
    if (!at) return 0;
    std::lock_guard<std::mutex> lk(route->m);
    const auto f = route->met.find(Route::metKey(*at));
    if (f == route->met.end()) return 0;
    for (const auto& [id, m] : f->second)
        if (m.folder == *at && m.local == name) return id;
    return 0;
}

std::string ShareClaimantText(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                              const std::string& name, const std::string& claimantFolder,
                              const std::string& claimant) {
    const auto at = shareFolderOf(route, folder);
    const auto theirs = shareFolderOf(route, claimantFolder);
    if (!at || !theirs) return claimant;
    return route->claimantText(*at, name, Route::Met{*theirs, claimant});
}

int ShareNameError(const std::string& localName) {
    return sharewire::ShareName(localName).size() > sharewire::kMaxShareName ? ENAMETOOLONG : 0;
}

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
            if (!e.folder) r.fileSizes.emplace(e.name, e.size);
            if (!e.folder && e.fileId) r.ids.emplace(e.name, e.fileId);
            r.names.insert(std::move(e.name));
        }
    return r;
}

std::optional<ShareFileLook> ShareLookAtFile(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                             const std::string& name) {
    const auto at = sharePathOf(route, folder);
    if (!at) return std::nullopt;
    const std::string file = joinShare(*at, sharewire::ShareName(name));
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
    r.fileId = r.targetExists ? there.fileId : 0;
    return r;
}

namespace {

// What folder/name reaches now (a Stat through the pool); nothing where the
// folder is not the route's, the name cannot be written there, or the server
// did not say.
std::optional<ShareCallResult> reachedNow(const std::shared_ptr<ShareRoute>& route, const std::string& folder,
                                          const std::string& name) {
    const auto at = sharePathOf(route, folder);
    if (!at) return std::nullopt;
    const std::string file = joinShare(*at, sharewire::ShareName(name));
    if (!sharewire::ValidSharePath(file)) return std::nullopt;
    ShareCallResult there =
        callPool<ShareCallResult>(route, [&](auto done) { return route->pool->Stat(file, std::move(done)); });
    if (errorOf(there.outcome, there.error) || !there.exists) return std::nullopt;
    return there;
}

}  // namespace

uint64_t ShareReachedId(const std::shared_ptr<ShareRoute>& route, const std::string& folder, const std::string& name) {
    const auto there = reachedNow(route, folder, name);
    return there && !there->folder ? there->fileId : 0;
}

bool ShareReachesFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder, const std::string& name) {
    const auto there = reachedNow(route, folder, name);
    return there && there->folder;
}

bool TidyShareFolder(const std::shared_ptr<ShareRoute>& route, const std::string& folder) {
    const auto at = sharePathOf(route, folder);
    if (!at) return false;
    callPool<ShareWriteResult>(route, [&](auto done) { return route->pool->Tidy(*at, std::move(done)); });
    return true;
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
