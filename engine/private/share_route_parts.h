#pragma once
// The parts of a run's way into the device's share that its files share:
// the route (a run's pool and where its destination lies on the share),
// the calls on the share's folders through it, and the mount's decision
// of the way (share_route.cpp, share_look.cpp, share_way.cpp).
#include "engine/share_route.h"

#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "rbframework/mounttable.h"
#include "rbframework/worker.h"

#include <QList>
#include <QString>

#include <atomic>
#include <vector>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace backup {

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

    // Names the share decides (under m). In a folder whose names may meet
    // (watched), each file of the source claims, in the walk's order, the
    // file its name reaches on the server, noted by the server's id with its
    // local name: the one the folder's listing shows under the name (or the
    // server answers for it), the one put in place, or the one a failure
    // left there. A file whose name reaches a file another one claimed fails
    // with EEXIST naming that one; its job goes to the helper with the
    // claimed ids, which it refuses to replace.
    std::unordered_set<std::string> watched;  // share folders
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

    // How a row names the claimant m to the file `name` of shareFolder: by
    // its name in the same folder, by its path below the run's destination
    // in a folder whose name meets this one's; "" for the file itself.
    std::string claimantText(const std::string& shareFolder, const std::string& name, const Met& m) const {
        if (m.folder == shareFolder) return m.local == name ? std::string() : m.local;
        std::string below = m.folder;
        if (!relTo.empty()) below = below.size() > relTo.size() ? below.substr(relTo.size() + 1) : "";
        return below.empty() ? m.local : below + "/" + m.local;
    }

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

namespace shareroute {

using Route = ShareRoute;

// The helpers of the pools the engine's owner of the connections gives out.
constexpr int kHelpers = 8;

inline std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A route through pool for the destination `to`, which lies at `relTo` on
// the share.
inline std::shared_ptr<Route> makeRoute(std::shared_ptr<ShareWriterPool> pool, const std::string& to,
                                        const std::string& relTo) {
    auto route = std::make_shared<Route>();
    route->pool = std::move(pool);
    route->to = withoutTrailingSlash(to);
    route->relTo = relTo;
    return route;
}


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
inline int errorOf(ShareWriteOutcome outcome, int error) {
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
inline std::optional<std::string> sharePathOf(const std::shared_ptr<Route>& route, const std::string& folder) {
    if (!route) return std::nullopt;
    auto at = route->onShare(folder);
    if (!at) return std::nullopt;
    if (at->empty()) return at;
    std::string mapped = sharewire::SharePath(*at);
    if (!sharewire::ValidSharePath(mapped)) return std::nullopt;
    return mapped;
}

// True when this process's mount table (never a table given in its place)
// has a mount at mountPoint.
bool MountedHere(const std::string& mountPoint);

// Why a pool that did not open sends the run through the mount: the pool
// cannot serve this share, though the mount can (its own login, a helper
// the program can speak with); nothing when the pool's error says the
// server cannot be reached, which the mount would meet as well.
std::optional<std::string> throughMountBecause(int openError);

}  // namespace shareroute

}  // namespace backup
