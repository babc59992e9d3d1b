// How a helper puts a file in place under its name on the share.
//
// The server decides which file a name is. Samba, as devices run it, may
// resolve a name to a file it does not list under that name: an 8.3 name
// reaches the long-named file whose alias it is (when no file is literally
// named so), a name in another letter case reaches the file (unless the
// share is case-sensitive), and a name Windows reserves (CON, aux.txt) is
// listed under an 8.3 name of the server's making, which reaches it. And the
// SMB library's rename onto a name that reaches a file removes that file
// first. So, deciding only from what the server answers as the file is put
// in place (what the name reaches, the folder's listing, the file ids):
// - a name takes a file only while it reaches nothing, or reaches a file
//   the server lists as that name's own (under the name and no other file
//   there, or for a name it cannot show, under the one 8.3 name it shows
//   for it); anything else is another file's, and the job fails with EEXIST
//   before anything is written or renamed there;
// - an 8.3 name (MayBeShortName) that reaches a file the server lists under
//   just that name, on a server that shows files under 8.3 names of its own
//   making and resolves them: that file may be literally so named, or be a
//   file of another name the server cannot show (CON), and once moved aside
//   the name may reach the long-named file whose alias it is. The server's
//   answers cannot tell which, so the job fails with EEXIST naming that
//   file: nothing is ever written over a file that may be another name's;
// - whether the server folds case, and whether it shows and resolves 8.3
//   names of its own, it answers about the job's own temporary file (its
//   name in another case; under a name Windows reserves, what it lists the
//   file under), once per connection and only when a decision needs it;
// - the new file is renamed onto the name only when the name reaches
//   nothing (an 8.3 name on a connection of its own, see renameOnto), and
//   afterwards the name must reach it and, where names may meet, the server
//   must list it as the name's own; else what the job made is undone (the
//   old file back under its name) and the job fails with EEXIST naming the
//   other file.
// The run tells the helper which files its other names hold (the job's
// avoid ids): a name that reaches one of those is refused.
#include "place.h"

#include "sharewriter/share_names.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace smbwriter {

Found g_found;

namespace {

// Only an 8.3 name can be another file's alias, and a file the server lists
// under one may be a name it cannot show (see ownAsListed).
bool mayBeAlias(const std::string& n) { return sw::MayBeShortName(n); }

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// A name the program gives its own files and folders beside the targets.
bool ours(const std::string& n) {
    return sw::IsTemporaryFileName(n) || sw::AsideTarget(n) || sw::IsAsideFolderName(n) || sw::IsProbeFolderName(n);
}

// What a path of the share reaches.
struct Reach {
    int error = 0;
    uint64_t id = 0;
    bool folder = false;
    bool nothing() const { return error == ENOENT || error == ENOTDIR; }
};

Reach reachUrl(const std::string& u) {
    Reach r;
    struct stat st {};
    errno = 0;
    if (smbc_stat(u.c_str(), &st) != 0) {
        r.error = errno ? errno : EIO;
        return r;
    }
    r.id = static_cast<uint64_t>(st.st_ino);
    r.folder = S_ISDIR(st.st_mode);
    return r;
}

Reach reach(const std::string& path) { return reachUrl(url(path)); }

// One folder as the server lists it, by file id and by name.
struct Listing {
    std::string folder;
    bool valid = false;
    std::unordered_map<uint64_t, std::vector<std::string>> byId;
    std::unordered_map<std::string, std::vector<uint64_t>> byName;

    const std::vector<uint64_t>& under(const std::string& n) const {
        static const std::vector<uint64_t> none;
        const auto it = byName.find(n);
        return it == byName.end() ? none : it->second;
    }
    const std::vector<std::string>& namesOf(uint64_t id) const {
        static const std::vector<std::string> none;
        const auto it = byId.find(id);
        return it == byId.end() ? none : it->second;
    }
    // Whether the server lists an 8.3 name holding '~' here, other than
    // the program's own.
    bool holdsShortNames() const {
        return std::any_of(byName.begin(), byName.end(),
                           [](const auto& e) { return mayBeAlias(e.first) && !ours(e.first); });
    }
};

int listFolder(const std::string& folder, Listing& l) {
    l.valid = false;
    l.folder = folder;
    l.byId.clear();
    l.byName.clear();
    const int d = smbc_opendir(url(folder).c_str());
    if (d < 0) {
        const int e = errno ? errno : EIO;
        l.valid = e == ENOENT;  // a folder not made yet holds nothing
        return l.valid ? 0 : e;
    }
    struct stat st {};
    errno = 0;
    while (const struct libsmb_file_info* f = smbc_readdirplus2(d, &st)) {
        if (f->name) {
            const std::string n(f->name);
            if (n != "." && n != "..") {
                l.byId[static_cast<uint64_t>(st.st_ino)].push_back(n);
                l.byName[n].push_back(static_cast<uint64_t>(st.st_ino));
            }
        }
        errno = 0;
    }
    const int err = errno;
    smbc_closedir(d);
    if (err && err != ENOENT) return err;
    l.valid = true;
    return 0;
}

// The helper's last listing, kept between its jobs: the targets of a run
// were mostly there before it.
Listing g_listing;

int relist(const std::string& folder) { return listFolder(folder, g_listing); }

// How the server treats names, answered about the job's own temporary file
// once per connection: whether a name in another letter case reaches a file
// (it folds case), and whether it lists a file whose name it cannot show
// under an 8.3 name of its own that reaches the file (it resolves 8.3
// names). Until it answered, both are assumed.
struct ServerNames {
    bool foldsKnown = false;
    bool folds = true;
    bool aliasesKnown = false;
    bool resolvesAliases = true;
};
ServerNames g_names;

// The last part of a path in the other letter case (ASCII letters).
std::string swappedCase(const std::string& path) {
    std::string s = path;
    const std::size_t slash = s.rfind('/');
    for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        s[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    }
    return s;
}

// Whether the server folds case, asked of the temporary file at tmpPath
// (the server's id `mine`): its name in the other case reaches it or not.
bool folds(const std::string& tmpPath, uint64_t mine) {
    if (g_names.foldsKnown || tmpPath.empty() || !mine) return g_names.folds;
    const std::string other = swappedCase(tmpPath);
    if (other == tmpPath) return g_names.folds;
    const Reach r = reach(other);
    if (r.error && !r.nothing()) return g_names.folds;
    g_names.folds = !r.error && r.id == mine;
    g_names.foldsKnown = true;
    return g_names.folds;
}

// Whether the server resolves 8.3 names of its own making: the temporary
// file (tmpPath in `folder`, the server's id `mine`) is renamed to a name
// Windows reserves, and the server asked what it lists it under and what
// that name reaches. tmpPath follows the file; the listing is g_listing.
bool resolvesAliases(const std::string& folder, std::string& tmpPath, uint64_t mine) {
    if (g_names.aliasesKnown || tmpPath.empty() || !mine) return g_names.resolvesAliases;
    const std::string reserved = join(folder, sw::ReservedTemporaryName(randomSuffix()));
    if (smbc_rename(url(tmpPath).c_str(), url(reserved).c_str()) != 0) return g_names.resolvesAliases;
    tmpPath = reserved;
    if (relist(folder) != 0) return g_names.resolvesAliases;
    const auto& shown = g_listing.namesOf(mine);
    if (shown.size() != 1) return g_names.resolvesAliases;
    if (shown.front() == reserved.substr(reserved.rfind('/') + 1)) {
        g_names.resolvesAliases = false;  // it shows such a name as it is
    } else {
        const Reach r = reach(join(folder, shown.front()));
        if (r.error && !r.nothing()) return g_names.resolvesAliases;
        g_names.resolvesAliases = !r.error && r.id == mine;
    }
    g_names.aliasesKnown = true;
    return g_names.resolvesAliases;
}

// True when the server lists the file `id` as the name's own: under the
// name, with no other file under it; or, for a name it cannot show (CON,
// aux.txt), under the one 8.3 name it shows instead, with nothing under the
// name itself and no other file under that one. An 8.3 name must be
// listed as it is: the file the server shows under another name is not an
// 8.3 name's own but the one it is an alias of. A name in another case is a
// case the server folds, not the name's own.
bool ownAsListed(const Listing& l, uint64_t id, const std::string& name) {
    const auto& at = l.under(name);
    if (!at.empty()) return at.size() == 1 && at.front() == id;
    if (mayBeAlias(name)) return false;
    const auto& shown = l.namesOf(id);
    return shown.size() == 1 && mayBeAlias(shown.front()) && !equalIgnoringCase(shown.front(), name) &&
           l.under(shown.front()).size() == 1;
}

// The job ends with EEXIST because of the file `id`: noted with a name the
// server lists it under that is not the job's own.
int other(const std::string& folder, uint64_t id, const std::string& name) {
    g_found.fileId = id;
    g_found.otherName.clear();
    if (g_listing.valid && g_listing.folder == folder)
        for (const auto& n : g_listing.namesOf(id))
            if (n != name) {
                g_found.otherName = n;
                break;
            }
    return EEXIST;
}

bool avoided(const std::string& avoid, uint64_t id) {
    std::size_t at = 0;
    const std::string want = std::to_string(id);
    while (at < avoid.size()) {
        std::size_t end = avoid.find(',', at);
        if (end == std::string::npos) end = avoid.size();
        if (avoid.compare(at, end - at, want) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Renames fromUrl onto folder/name, which must reach nothing: 0 or the
// errno (EEXIST when the name reaches a file). An 8.3 name is renamed onto
// on a connection of its own: the server keeps, per connection, the long
// names whose 8.3 names it has made, and creates a file asked for under one
// of those (reaching nothing) under that long name instead; a new
// connection's server knows only the names of the folder it looks in.
int renameOnto(const std::string& fromUrl, const std::string& folder, const std::string& name) {
    const std::string toUrl = url(join(folder, name));
    if (!mayBeAlias(name)) return smbc_rename(fromUrl.c_str(), toUrl.c_str()) == 0 ? 0 : errno ? errno : EIO;
    SMBCCTX* ctx = NewContext();
    if (!ctx) return errno ? errno : EIO;
    int e = 0;
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(ctx)(ctx, toUrl.c_str(), &st) == 0)
        e = EEXIST;
    else if (errno != ENOENT && errno != ENOTDIR)
        e = errno ? errno : EIO;
    else if (smbc_getFunctionRename(ctx)(ctx, fromUrl.c_str(), ctx, toUrl.c_str()) != 0)
        e = errno ? errno : EIO;
    smbc_free_context(ctx, 1);
    return e;
}

// ---- Deciding, placing, undoing ----

struct Target {
    bool exists = false;  // a file of the name's own stands there
    uint64_t id = 0;
};

// The job's temporary file, which the server is asked about: its path and
// the server's id (none before it is written: CheckName).
struct Temp {
    std::string path;
    uint64_t id = 0;
};

// What folder/name holds, and whether the job may put its file there (see
// CheckName). thorough: names of this folder may meet (or this one is an
// 8.3 name), so a name that reaches nothing is also checked against what
// the server lists under it. Without a temporary file (asked before it is
// written) only what the server answered of the name decides; the rest is
// decided once it is written.
int decide(const sw::Record& job, const std::string& folder, const std::string& name, bool thorough, Temp& tmp,
           Target& t) {
    t = {};
    const bool alias = mayBeAlias(name);
    const Reach r = reach(join(folder, name));
    if (r.error && !r.nothing()) return r.error;
    if (r.nothing()) {
        // An 8.3 name the server shows for another file while the name
        // reaches nothing (a share that keeps 8.3 names apart from the
        // names they stand for).
        if (!thorough || !alias) return 0;
        if (const int e = relist(folder)) return e;
        const auto& at = g_listing.under(name);
        return at.empty() ? 0 : other(folder, at.front(), name);
    }
    if (r.folder) return EISDIR;
    if (avoided(job.avoid, r.id)) {
        relist(folder);  // for the name it is listed under
        return other(folder, r.id, name);
    }
    // On a share that keeps cases apart, a name that is no 8.3 name
    // reaches only the file of just that name: its own, however the server
    // lists it (two names Windows reserves in two cases, com3 and Com3,
    // listed under one 8.3 name of the server's).
    const bool asked = !tmp.path.empty();
    if (!alias && (asked ? !folds(tmp.path, tmp.id) : g_names.foldsKnown && !g_names.folds)) {
        g_found.fileId = t.id = r.id;
        t.exists = true;
        return 0;
    }
    // The kept listing holds for a name the server lists for this file
    // alone; an 8.3 name is checked against the folder as it stands now.
    const bool kept = g_listing.valid && g_listing.folder == folder && !alias &&
                      g_listing.under(name).size() == 1 && g_listing.under(name).front() == r.id;
    if (!kept)
        if (const int e = relist(folder)) return e;
    if (!ownAsListed(g_listing, r.id, name)) {
        // Whether the share keeps cases apart is asked of the temporary
        // file: until then, left to that.
        if (!asked && !alias && !g_names.foldsKnown) return 0;
        return other(folder, r.id, name);
    }
    g_found.fileId = r.id;
    if (!asked) return 0;
    // Moved aside, the name must reach nothing: no other file under a name
    // the server folds to this one.
    for (const auto& [n, ids] : g_listing.byName) {
        if (n == name || !equalIgnoringCase(n, name)) continue;
        for (uint64_t id : ids)
            if (id != r.id && folds(tmp.path, tmp.id)) return other(folder, id, name);
    }
    // An 8.3 name listed for the file it reaches, on a server that lists
    // files under 8.3 names of its own and resolves them: whether the file
    // is literally so named, or another name's (CON) shown so, and whether
    // the name reaches another file once this one is aside, the server does
    // not answer. Refused, naming the name's file, unless the run's listing
    // showed the name just as it is written and the run found that no
    // other name of its own claims the file (kNameListed): the user's own
    // 8.3-form name, replaced as any other.
    const bool listedAsOwn = (job.flags & sw::kNameListed) != 0;
    if (alias && !listedAsOwn && resolvesAliases(folder, tmp.path, tmp.id)) return other(folder, r.id, name);
    t.exists = true;
    t.id = r.id;
    return 0;
}

// After the rename: the name must reach the file put there, and with
// `listed` the server must list it as the name's own. 0, else EEXIST naming
// the other file (or the errno).
int confirm(const std::string& folder, const std::string& name, uint64_t mine, bool listed) {
    const Reach r = reach(join(folder, name));
    if (r.error && !r.nothing()) return r.error;
    if (r.nothing() || r.id != mine) {
        relist(folder);
        return other(folder, r.nothing() ? 0 : r.id, name);
    }
    if (!listed) return 0;
    if (const int e = relist(folder)) return e;
    if (ownAsListed(g_listing, mine, name)) return 0;
    // The other: a file under the name, else one under the name the server
    // shows this one under.
    for (uint64_t id : g_listing.under(name))
        if (id != mine) return other(folder, id, name);
    for (const auto& n : g_listing.namesOf(mine))
        for (uint64_t id : g_listing.under(n))
            if (id != mine) return other(folder, id, name);
    return other(folder, 0, name);
}

// The file the job put in place (the server's id `mine`) back under its
// temporary name, found under `name` or under whatever name the server
// lists it; true when it is there.
bool backToTemporary(const std::string& folder, const std::string& name, uint64_t mine, const std::string& tmpUrl) {
    if (reach(join(folder, name)).id == mine) return smbc_rename(url(join(folder, name)).c_str(), tmpUrl.c_str()) == 0;
    Listing l;
    if (listFolder(folder, l) != 0) return false;
    for (const auto& n : l.namesOf(mine))
        if (reach(join(folder, n)).id == mine) return smbc_rename(url(join(folder, n)).c_str(), tmpUrl.c_str()) == 0;
    return false;
}

}  // namespace

void SetDates(const std::string& fileUrl, const struct stat& st) {
    struct timeval tv[2];
    tv[0].tv_sec = st.st_atim.tv_sec;
    tv[0].tv_usec = st.st_atim.tv_nsec / 1000;
    tv[1].tv_sec = st.st_mtim.tv_sec;
    tv[1].tv_usec = st.st_mtim.tv_nsec / 1000;
    smbc_utimes(fileUrl.c_str(), tv);
}

int CheckName(const sw::Record& job, const std::string& folder, const std::string& name) {
    if (!(job.flags & sw::kReportFileId) && !mayBeAlias(name)) return 0;  // checked when it is put in place
    Target t;
    Temp none;
    return decide(job, folder, name, true, none, t);
}

int PlaceFile(const sw::Record& job, int in, const struct stat& st, const std::string& tmpPath,
              const std::string& folder, const std::string& name) {
    // The temporary file may be renamed while the server is asked about it.
    std::string tmpUrl = url(tmpPath);
    Temp tmp;
    auto drop = [&](int e) {
        smbc_unlink(tmpUrl.c_str());
        return e;
    };
    SetDates(tmpUrl, st);
    // The source as it was when the copy started: a file written to during
    // the copy is not put in place (the next run copies it again).
    struct stat now {};
    if (::fstat(in, &now) != 0) return drop(errno);
    if (!sameSource(now, job)) return drop(ESTALE);
    if (cancelled(job.id)) return drop(ECANCELED);

    const bool alias = mayBeAlias(name);
    const bool thorough = (job.flags & sw::kReportFileId) || alias;
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    Target t;
    uint64_t mine = 0;
    {
        // The file's id on the server, which the rename keeps (asked only
        // where a name may reach another file).
        if (thorough) {
            struct stat ts {};
            if (smbc_stat(tmpUrl.c_str(), &ts) != 0) return drop(errno ? errno : EIO);
            mine = static_cast<uint64_t>(ts.st_ino);
        }
        tmp.path = tmpPath;
        tmp.id = mine;
        const int e = decide(job, folder, name, thorough, tmp, t);
        tmpUrl = url(tmp.path);
        if (e) return drop(e);
        if (t.exists && !mine) {
            struct stat ts {};
            if (smbc_stat(tmpUrl.c_str(), &ts) != 0) return drop(errno ? errno : EIO);
            mine = static_cast<uint64_t>(ts.st_ino);
        }
    }
    const std::string path = join(folder, name), targetUrl = url(path);

    if (!t.exists) {
        // A new name: listed afterwards where an 8.3 name may meet it (this
        // one is such a name, or the folder holds some as the helper last
        // listed it).
        if (thorough && !alias && !(g_listing.valid && g_listing.folder == folder))
            if (const int e = relist(folder)) return drop(e);
        const bool listed = alias || (g_listing.valid && g_listing.folder == folder && g_listing.holdsShortNames());
        if (const int e = renameOnto(tmpUrl, folder, name)) return drop(e == EEXIST ? other(folder, 0, name) : e);
        if (thorough) {
            if (const int e = confirm(folder, name, mine, listed)) {
                const Found why = g_found;
                if (backToTemporary(folder, name, mine, tmpUrl)) smbc_unlink(tmpUrl.c_str());
                g_found = why;
                return e;
            }
            g_found.fileId = mine;
        }
        return 0;
    }

    // The old file goes aside under a name the leftover rule maps back: an
    // aside name, or for a name too long for one, its own name in an aside
    // folder beside it.
    std::string asideUrl, folderUrl;
    const std::string aside = sw::AsideName(name, randomSuffix());
    if (!aside.empty()) {
        asideUrl = url(prefix + aside);
    } else {
        const std::string asideFolder = prefix + sw::AsideFolderName(randomSuffix());
        if (smbc_mkdir(url(asideFolder).c_str(), 0755) != 0) return drop(errno ? errno : EIO);
        folderUrl = url(asideFolder);
        asideUrl = url(asideFolder + "/" + name);
    }
    auto dropFolder = [&] {
        if (!folderUrl.empty()) smbc_rmdir(folderUrl.c_str());  // only when empty
    };
    const bool moved = smbc_rename(targetUrl.c_str(), asideUrl.c_str()) == 0;
    if (!moved && errno != ENOENT) {
        const int err = errno ? errno : EIO;
        dropFolder();
        return drop(err);
    }
    // With its own file aside the name must reach nothing. Where it reaches
    // another file (whose alias it is), the old file cannot go back under
    // it without removing that one: it stays aside, and the leftover rule
    // keeps it while the name is another's.
    const Reach after = reach(path);
    if (!after.nothing()) {
        dropFolder();
        if (after.error) return drop(after.error);
        relist(folder);
        return drop(other(folder, after.id, name));
    }
    if (const int err = renameOnto(tmpUrl, folder, name)) {
        if (moved && reach(path).nothing()) renameOnto(asideUrl, folder, name);
        dropFolder();
        return drop(err == EEXIST ? other(folder, 0, name) : err);
    }
    if (thorough) {
        // An 8.3 name is listed again; any other name must reach the file.
        if (const int e = confirm(folder, name, mine, alias)) {
            const Found why = g_found;
            if (backToTemporary(folder, name, mine, tmpUrl) && moved && reach(path).nothing())
                renameOnto(asideUrl, folder, name);
            dropFolder();
            smbc_unlink(tmpUrl.c_str());
            g_found = why;
            return e;
        }
    }
    if (moved) smbc_unlink(asideUrl.c_str());  // a failure here is left to the leftover rule
    dropFolder();
    g_found.fileId = mine;
    return 0;
}

NameHolds WhatNameHolds(const std::string& folder, const std::string& name) {
    const Reach r = reach(join(folder, name));
    if (r.nothing()) return NameHolds::Missing;
    if (r.error || r.folder) return NameHolds::Other;
    if (relist(folder) != 0) return NameHolds::Other;
    if (!ownAsListed(g_listing, r.id, name)) return NameHolds::Other;
    // An 8.3 name listed for the file it reaches may be another name's
    // (see decide) unless the server is known to resolve no such name.
    if (mayBeAlias(name) && !(g_names.aliasesKnown && !g_names.resolvesAliases)) return NameHolds::Other;
    return NameHolds::Own;
}

int RenameOnto(const std::string& fromUrl, const std::string& folder, const std::string& name) {
    return renameOnto(fromUrl, folder, name);
}

}  // namespace smbwriter
