// The walk's side of a target folder on the device's share: the target
// made, tidied and listed through the run's pool, and the name each file of
// it takes there, decided from what the share holds.
#include "private/run_parts.h"

#include "engine/copy_rules.h"
#include "engine/share_route.h"
#include "sharewriter/share_names.h"

#include <algorithm>
#include <cerrno>

namespace backup {

using walk::Entry;
using walk::EntryKind;

bool WalkShareSide::holds(const rb::FolderItemPtr& target) const {
    const auto route = run_.shareRoute();
    return route && ShareRouteHolds(route, target->path());
}

namespace {

// Whether a name of the folder (listed, or of the source) is one the
// server gives an 8.3 name of its own.
bool holdsNamesTheServerShortens(const std::vector<Entry>& entries,
                                 const std::unordered_map<std::string, uint64_t>& ids) {
    for (const auto& [n, id] : ids)
        if (sharewire::NeedsShortName(n)) return true;
    for (const Entry& e : entries) {
        if (e.kind == EntryKind::FolderLink) continue;
        if (sharewire::NeedsShortName(
                sharewire::ShareName(e.kind == EntryKind::Folder ? TargetFolderName(e.name) : e.name)))
            return true;
    }
    return false;
}

// Whether the share name, listed just as it is written, may still be an
// 8.3 name the server made for another file of the folder: it has the
// form of the server's own 8.3 names, and another name of the folder is
// one the server gives such a name (shortened: that answer, -1 until
// asked). Once the file under it were moved away it might reach that
// one, and the server's answers cannot tell (a name of that form is never
// one the server shortens itself).
bool mayBeTheServersAlias(const std::string& shareName, const std::vector<Entry>& entries,
                          const std::unordered_map<std::string, uint64_t>& ids, int8_t& shortened) {
    if (!sharewire::MayBeMadeShortName(shareName)) return false;
    if (shortened < 0) shortened = holdsNamesTheServerShortens(entries, ids) ? 1 : 0;
    return shortened != 0;
}

// What the target holds, by the names the server lists there: a local name
// counts as there when its share name is, or (a name Windows reserves,
// which a server lists under an 8.3 name of its own) when it reaches a
// file there. A regular file counts as there only as a file of its size:
// one a helper ended while writing it left short under its name is copied
// again. The name the server lists a reserved name's file under (the same
// file id) is not taken for a file of that name. A name the listing shows
// nothing under is absent only where nothing listed has a name the server
// may fold onto it (another letter case): such a name is asked of the
// server as it is put in place. A file's name listed just as it is
// written, with no other listed name folding onto it and no doubt of an
// 8.3 name, is the file's own (targetOwn; in a folder whose names may
// meet, the claims decide instead, WalkShareSide::claim).
void sortListedNames(const std::shared_ptr<ShareRoute>& route, const std::string& to, const ShareFolder& share,
                     FolderFacts& facts) {
    std::unordered_map<std::string, unsigned> folded;  // a listed name's key -> names listed with it
    for (const auto& n : share.names) ++folded[walk::ShareNameSet::KeyOfShareName(n)];
    int8_t shortened = -1;
    std::vector<uint64_t> reserved;
    for (const Entry& e : facts.entries) {
        const std::string n = sharewire::ShareName(e.name);
        const bool regular = e.kind == EntryKind::File && e.statted && S_ISREG(e.st.st_mode);
        auto sameSize = [&](bool isFile, uint64_t size) {
            return !regular || (isFile && size == static_cast<uint64_t>(e.st.st_size));
        };
        if (share.names.count(n)) {
            const auto file = share.fileSizes.find(n);
            if (sameSize(file != share.fileSizes.end(), file == share.fileSizes.end() ? 0 : file->second))
                facts.targetNames.insert(e.name);
            else
                facts.targetOther.insert(e.name);
            if (e.kind == EntryKind::File && share.ids.count(n) &&
                folded[walk::ShareNameSet::KeyOfShareName(n)] == 1 &&
                !mayBeTheServersAlias(n, facts.entries, share.ids, shortened))
                facts.targetOwn.insert(e.name);
        } else if (e.kind == EntryKind::File && sharewire::IsReservedName(n)) {
            const auto look = ShareLookAtFile(route, to, e.name);
            if (look && !look->error && look->targetIsFile) {
                if (sameSize(true, look->size))
                    facts.targetNames.insert(e.name);
                else
                    facts.targetOther.insert(e.name);
                if (look->fileId) reserved.push_back(look->fileId);
            } else if (!look || look->error || look->targetExists) {
                facts.targetOther.insert(e.name);
            }
        } else if (e.kind == EntryKind::File && !folded.empty() &&
                   folded.count(walk::ShareNameSet::KeyOfShareName(n))) {
            facts.targetOther.insert(e.name);
        }
    }
    for (const auto& [name, id] : share.ids)
        if (std::find(reserved.begin(), reserved.end(), id) != reserved.end())
            for (const Entry& e : facts.entries)
                if (sharewire::ShareName(e.name) == name) {
                    facts.targetNames.erase(e.name);
                    facts.targetOwn.erase(e.name);
                }
}

}  // namespace

bool WalkShareSide::enter(const rb::FolderItemPtr& source, const rb::FolderItemPtr& target,
                          const walk::FolderWay& fromWay, std::shared_ptr<FolderFacts>& facts) {
    const auto route = run_.shareRoute();
    const bool incremental = run_.sinceInstant().has_value();
    // The target made, tidied and listed through the run's pool, in every
    // kind of run (each folder once: what its files' names reach decides
    // how each is put in place, and for an incremental run which are
    // there), this thread waiting on its answers; then the source listed on
    // the worker, unless it was. Nothing of it calls into the mount.
    const bool listed = facts != nullptr;
    const std::string& to = target->path();
    const auto share = ShareTargetFolder(route, to, true, true);
    FolderFacts r;
    r.listError = facts ? facts->listError : 0;
    r.targetError = share->error;
    r.usable = share->error == 0;
    std::optional<FolderFacts> found = std::move(r);
    if (found->usable && !listed) {
        const rb::FolderItemPtr datesOf = incremental ? source : nullptr;
        found = OnWorker([fromWay, datesOf, r = std::move(*found)](rb::WorkerJob& job) mutable {
            listSource(fromWay, r, datesOf, &job.progress);
            return std::move(r);
        });
    }
    if (!found) return false;
    if (!facts) {
        facts = std::make_shared<FolderFacts>(std::move(*found));
    } else {
        facts->usable = found->usable;
        facts->targetError = found->targetError;
    }
    if (facts->usable) {
        facts->targetListed = true;
        facts->targetIds = share->ids;
        sortListedNames(route, to, *share, *facts);
        walk::ListedFirst(facts->entries, share->names, share->fileSizes);
    }
    facts->complete = facts->usable;
    if (facts->usable && incremental && !facts->listError) {
        const rb::FolderItemPtr datesOf = source;
        auto settled = OnWorker([datesOf, rule = run_.unchangedRule(), r = std::move(*facts)](rb::WorkerJob&) mutable {
            settleUnchanged(r, datesOf, rule);
            return std::move(r);
        });
        if (!settled) return false;
        *facts = std::move(*settled);
    }
    return true;
}

std::optional<std::string> WalkShareSide::claim(const rb::FolderItemPtr& target, const std::string& name,
                                                const std::optional<walk::ShareNameSet::Claimant>& first,
                                                const std::vector<Entry>& entries,
                                                const std::unordered_map<std::string, uint64_t>& ids, bool listed,
                                                int8_t& shortened, std::unordered_set<std::string>& own) {
    const auto route = run_.shareRoute();
    const std::string& folder = target->path();
    const std::string shareName = sharewire::ShareName(name);
    // A folder of the source took the name first (Thing beside the file
    // thing): where the name reaches a folder on the share, that one's (the
    // share folds case), the file fails with 17 naming it, in every run, as
    // the second of two files does; on a share that keeps cases apart it
    // reaches nothing, and the file goes as any other.
    if (first && first->isFolder && ShareReachesFolder(route, folder, name))
        return ShareClaimantText(route, folder, name, first->folder, first->local);
    const auto firstFile = first && !first->isFolder ? first : std::nullopt;
    // What the name reaches: the file the listing shows under it, else
    // (a name that folds onto another's, or one Windows reserves, which the
    // server lists under an 8.3 name) what the server answers for it now.
    // A name that meets one taken in another folder is asked now, once the
    // copies before it settled: the folder's listing may have been taken
    // while the other one's file was being replaced, under a name it had
    // left or under an id the run has since freed.
    // So is a name that may be an 8.3 name: it is claimed after the
    // folder's other files were put in place, which gave them new ids.
    const bool metElsewhere = firstFile && !firstFile->folder.empty();
    const bool askNow = metElsewhere || walk::ShareNameSet::MayBeAlias(name);
    uint64_t id = 0;
    const auto shown = listed && !metElsewhere ? ids.find(shareName) : ids.end();
    const bool listedAsWritten = shown != ids.end();
    if (listedAsWritten && !askNow)
        id = shown->second;
    else if (askNow || sharewire::IsReservedName(shareName))
        id = ShareReachedId(route, folder, name);
    // A name that folds onto one another file took before: they meet where
    // the server takes both to one file (the claim below), and where
    // neither reaches a file the server cannot tell them apart. (A folder
    // of the name is the helper's to find: the file fails with 21.)
    if (metElsewhere && !id && !ShareClaimedId(route, firstFile->folder, firstFile->local) &&
        !ShareReachedId(route, firstFile->folder, firstFile->local))
        return ShareClaimantText(route, folder, name, firstFile->folder, firstFile->local);
    if (id)
        if (auto other = ShareClaim(route, folder, name, id)) return other;
    // The name listed as written is the file's own, unless it may be an
    // 8.3 name the server made for another of the folder's files.
    if (listedAsWritten && !mayBeTheServersAlias(shareName, entries, ids, shortened)) own.insert(name);
    return std::nullopt;
}

}  // namespace backup
