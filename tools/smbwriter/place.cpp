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
//
// Where the caller's listing of the folder already answered, the server is
// not asked again: a name the listing showed absent (kNameAbsent, or a
// folder the run made) takes the temporary file by one rename, unasked
// (answeredAbsent, the one place that reads those flags); a name it
// showed exactly as written (kNameListed) is the file's own and is replaced
// (the old file aside, the new one renamed in, the old one removed), with
// no doubt of an 8.3 name (doubted, the one place that reads the flag). A
// file id is asked only for a job that reports one (kReportFileId).
//
// An old file is aside only for the moment of the swap, and the pool is
// told while it is (Job::noteAside): where the swap is cut, the old file
// goes back under its name at once, else the pool has it put back at the
// next request the share answers (SettleAside).
#include "place.h"

#include "sharewriter/share_names.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace smbwriter {

Job::Job(Connection& c, JobChannel& ch, const sw::Record& r) : conn(c), channel(ch), rec(r) {
    const std::size_t slash = r.dest.rfind('/');
    folder = slash == std::string::npos ? std::string() : r.dest.substr(0, slash);
    name = slash == std::string::npos ? r.dest : r.dest.substr(slash + 1);
}

void Job::noteAside(const std::string& path) {
    sw::Record a;
    a.type = sw::Type::Aside;
    a.id = rec.id;
    a.temp = path;
    channel.Send(a);
}

namespace {

// A name of 8.3 form: the server may make such names itself for files of
// other names, and resolves them (see renameOnto).
bool shortForm(const std::string& n) { return sw::MayBeShortName(n); }

// Whether the job's name may be another file's alias, so that only the
// server's answers can decide whether a file under it is the name's own
// (the doubt). A name the caller's listing showed exactly as written
// (kNameListed) is the file's own, whatever its form: this is the one place
// that flag skips the doubt.
bool doubted(const sw::Record& job, const std::string& name) {
    return !(job.flags & sw::kNameListed) && shortForm(name);
}

// Whether the caller's own listing of the job's folder, taken in its run,
// already answered that the name reaches nothing (kNameAbsent: nothing
// listed under any name the server may take for it; kInFolderMade: the run
// made the folder), so that the server is not asked again before the
// rename onto it. The window between that listing and the rename is left
// open: a file another puts under the name meanwhile is replaced, for the
// library's rename removes what the name reaches. An 8.3 name is asked all
// the same (it may reach a file the listing showed under its long name).
// This is the one place those flags are read.
bool answeredAbsent(const sw::Record& job, const std::string& name) {
    return (job.flags & (sw::kInFolderMade | sw::kNameAbsent)) && !shortForm(name);
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

int errnoOr(int fallback = EIO) { return errno ? errno : fallback; }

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
        r.error = errnoOr();
        return r;
    }
    r.id = static_cast<uint64_t>(st.st_ino);
    r.folder = S_ISDIR(st.st_mode);
    return r;
}

Reach reach(const Connection& c, const std::string& path) { return reachUrl(c.Url(path)); }

// The last part of a path in the other letter case (ASCII letters).
std::string swappedCase(const std::string& path) {
    std::string s = path;
    const std::size_t slash = s.rfind('/');
    for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < s.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        s[i] = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
    }
    return s;
}

// The job's temporary file, which the server is asked about: its path and
// the server's id (none before it is written: CheckName).
struct Temp {
    std::string path;
    uint64_t id = 0;
};

// Whether the server folds case, asked of the temporary file (its name in
// the other case reaches it or not).
bool folds(Connection& c, const Temp& tmp) {
    ServerNames& n = c.names;
    if (n.foldsKnown || tmp.path.empty() || !tmp.id) return n.folds;
    const std::string other = swappedCase(tmp.path);
    if (other == tmp.path) return n.folds;
    const Reach r = reach(c, other);
    if (r.error && !r.nothing()) return n.folds;
    n.folds = !r.error && r.id == tmp.id;
    n.foldsKnown = true;
    return n.folds;
}

// Whether the server resolves 8.3 names of its own making: the temporary
// file is renamed to a name Windows reserves, and the server asked what it
// lists it under and what that name reaches. tmp.path follows the file;
// the listing is the connection's.
bool resolvesAliases(Connection& c, const std::string& folder, Temp& tmp) {
    ServerNames& n = c.names;
    if (n.aliasesKnown || tmp.path.empty() || !tmp.id) return n.resolvesAliases;
    const std::string reserved = join(folder, sw::ReservedTemporaryName(c.RandomSuffix()));
    if (smbc_rename(c.Url(tmp.path).c_str(), c.Url(reserved).c_str()) != 0) return n.resolvesAliases;
    tmp.path = reserved;
    if (c.Relist(folder) != 0) return n.resolvesAliases;
    const auto& shown = c.listing.namesOf(tmp.id);
    if (shown.size() != 1) return n.resolvesAliases;
    if (shown.front() == reserved.substr(reserved.rfind('/') + 1)) {
        n.resolvesAliases = false;  // it shows such a name as it is
    } else {
        const Reach r = reach(c, join(folder, shown.front()));
        if (r.error && !r.nothing()) return n.resolvesAliases;
        n.resolvesAliases = !r.error && r.id == tmp.id;
    }
    n.aliasesKnown = true;
    return n.resolvesAliases;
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
    if (shortForm(name)) return false;
    const auto& shown = l.namesOf(id);
    return shown.size() == 1 && shortForm(shown.front()) && !equalIgnoringCase(shown.front(), name) &&
           l.under(shown.front()).size() == 1;
}

// The job ends with EEXIST because of the file `id`: noted with a name the
// server lists it under that is not the job's own.
int other(Job& j, uint64_t id) {
    j.fileId = id;
    j.otherName.clear();
    if (j.conn.listing.of(j.folder))
        for (const auto& n : j.conn.listing.namesOf(id))
            if (n != j.name) {
                j.otherName = n;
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
int renameOnto(Connection& c, const std::string& fromUrl, const std::string& folder, const std::string& name) {
    const std::string toUrl = c.Url(join(folder, name));
    if (!shortForm(name)) return smbc_rename(fromUrl.c_str(), toUrl.c_str()) == 0 ? 0 : errnoOr();
    SMBCCTX* ctx = c.NewContext();
    if (!ctx) return errnoOr();
    int e = 0;
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(ctx)(ctx, toUrl.c_str(), &st) == 0)
        e = EEXIST;
    else if (errno != ENOENT && errno != ENOTDIR)
        e = errnoOr();
    else if (smbc_getFunctionRename(ctx)(ctx, fromUrl.c_str(), ctx, toUrl.c_str()) != 0)
        e = errnoOr();
    smbc_free_context(ctx, 1);
    return e;
}

// ---- Deciding, placing, undoing ----

struct Target {
    bool exists = false;  // a file of the name's own stands there
    uint64_t id = 0;
};

// What the job's name holds, and whether the job may put its file there
// (see CheckName). thorough: names of this folder may meet (or this one is
// doubted), so a name that reaches nothing is also checked against what
// the server lists under it. Without a temporary file (asked before it is
// written) only what the server answered of the name decides; the rest is
// decided once it is written.
int decide(Job& j, bool thorough, Temp& tmp, Target& t) {
    Connection& c = j.conn;
    const std::string& folder = j.folder;
    const std::string& name = j.name;
    t = {};
    const bool alias = doubted(j.rec, name);
    const Reach r = reach(c, join(folder, name));
    if (r.error && !r.nothing()) return r.error;
    if (r.nothing()) {
        // An 8.3 name the server shows for another file while the name
        // reaches nothing (a share that keeps 8.3 names apart from the
        // names they stand for).
        if (!thorough || !alias) return 0;
        if (const int e = c.Relist(folder)) return e;
        const auto& at = c.listing.under(name);
        return at.empty() ? 0 : other(j, at.front());
    }
    if (r.folder) return EISDIR;
    if (avoided(j.rec.avoid, r.id)) {
        c.Relist(folder);  // for the name it is listed under
        return other(j, r.id);
    }
    // On a share that keeps cases apart, a name that is not doubted
    // reaches only the file of just that name: its own, however the server
    // lists it (two names Windows reserves in two cases, com3 and Com3,
    // listed under one 8.3 name of the server's).
    const bool asked = !tmp.path.empty();
    if (!alias && (asked ? !folds(c, tmp) : c.names.foldsKnown && !c.names.folds)) {
        j.fileId = t.id = r.id;
        t.exists = true;
        return 0;
    }
    // The kept listing holds for a name the server lists for this file
    // alone; a doubted name is checked against the folder as it stands now.
    const bool kept = c.listing.of(folder) && !alias && c.listing.under(name).size() == 1 &&
                      c.listing.under(name).front() == r.id;
    if (!kept)
        if (const int e = c.Relist(folder)) return e;
    if (!ownAsListed(c.listing, r.id, name)) {
        // Whether the share keeps cases apart is asked of the temporary
        // file: until then, left to that.
        if (!asked && !alias && !c.names.foldsKnown) return 0;
        return other(j, r.id);
    }
    j.fileId = r.id;
    if (!asked) return 0;
    // Moved aside, the name must reach nothing: no other file under a name
    // the server folds to this one.
    for (const auto& [n, ids] : c.listing.byName) {
        if (n == name || !equalIgnoringCase(n, name)) continue;
        for (uint64_t id : ids)
            if (id != r.id && folds(c, tmp)) return other(j, id);
    }
    // A doubted name listed for the file it reaches, on a server that lists
    // files under 8.3 names of its own and resolves them: whether the file
    // is literally so named, or another name's (CON) shown so, and whether
    // the name reaches another file once this one is aside, the server does
    // not answer. Refused, naming the name's file.
    if (alias && resolvesAliases(c, folder, tmp)) return other(j, r.id);
    t.exists = true;
    t.id = r.id;
    return 0;
}

// After the rename: the name must reach the file put there, and with
// `listed` the server must list it as the name's own. 0, else EEXIST naming
// the other file (or the errno).
int confirm(Job& j, uint64_t mine, bool listed) {
    Connection& c = j.conn;
    const Reach r = reach(c, join(j.folder, j.name));
    if (r.error && !r.nothing()) return r.error;
    if (r.nothing() || r.id != mine) {
        c.Relist(j.folder);
        return other(j, r.nothing() ? 0 : r.id);
    }
    if (!listed) return 0;
    if (const int e = c.Relist(j.folder)) return e;
    if (ownAsListed(c.listing, mine, j.name)) return 0;
    // The other: a file under the name, else one under the name the server
    // shows this one under.
    for (uint64_t id : c.listing.under(j.name))
        if (id != mine) return other(j, id);
    for (const auto& n : c.listing.namesOf(mine))
        for (uint64_t id : c.listing.under(n))
            if (id != mine) return other(j, id);
    return other(j, 0);
}

// The file the job put in place (the server's id `mine`) back under its
// temporary name, found under the job's name or under whatever name the
// server lists it; true when it is there.
bool backToTemporary(Job& j, uint64_t mine, const std::string& tmpUrl) {
    Connection& c = j.conn;
    const std::string path = join(j.folder, j.name);
    if (reach(c, path).id == mine) return smbc_rename(c.Url(path).c_str(), tmpUrl.c_str()) == 0;
    Listing l;
    if (ListFolder(c, j.folder, l) != 0) return false;
    for (const auto& n : l.namesOf(mine))
        if (reach(c, join(j.folder, n)).id == mine)
            return smbc_rename(c.Url(join(j.folder, n)).c_str(), tmpUrl.c_str()) == 0;
    return false;
}

// Where a job's old file goes for the moment of the swap: an aside name
// the leftover rule maps back, or for a name too long for one, its own name
// in an aside folder beside it (made here).
struct Aside {
    std::string path;    // of the old file aside
    std::string folder;  // the aside folder, if one was made
};

int makeAside(Job& j, Aside& a) {
    Connection& c = j.conn;
    const std::string prefix = j.folder.empty() ? std::string() : j.folder + "/";
    const std::string aside = sw::AsideName(j.name, c.RandomSuffix());
    if (!aside.empty()) {
        a.path = prefix + aside;
        return 0;
    }
    a.folder = prefix + sw::AsideFolderName(c.RandomSuffix());
    if (smbc_mkdir(c.Url(a.folder).c_str(), 0755) != 0) return errnoOr();
    a.path = a.folder + "/" + j.name;
    return 0;
}

void dropAsideFolder(Connection& c, const Aside& a) {
    if (!a.folder.empty()) smbc_rmdir(c.Url(a.folder).c_str());  // only when empty
}

// The old file aside back under its name, when nothing answers to it; the
// pool is told when it is back.
void putBack(Job& j, const Aside& a) {
    Connection& c = j.conn;
    if (reach(c, join(j.folder, j.name)).nothing() && renameOnto(c, c.Url(a.path), j.folder, j.name) == 0)
        j.noteAside("");
}

// A test build of the helper is cut between the old file's move aside and
// the new one's rename onto the name (the link lost there): it ends.
void cutAfterAside() {
#ifdef PELLORA_SMBWRITER_CUT_REPLACE
    ::_exit(3);
#endif
}

// The swap: the old file of the name's own aside, the temporary file
// renamed onto the name, the old file removed. A name of 8.3 form must
// reach nothing once its own file is aside (it may be another file's
// alias, and the library's rename over a name removes what it reaches);
// where it reaches another, the old file stays aside, for the leftover
// rule keeps it while the name is another's (any other name is asked too,
// unless the caller's listing showed it as the file's own: listedOwn).
// After the rename, a thorough job checks the name (confirm, `listed`),
// else undoes its file.
int swap(Job& j, const std::string& tmpUrl, uint64_t mine, bool thorough, bool listed, bool listedOwn) {
    Connection& c = j.conn;
    const std::string path = join(j.folder, j.name), targetUrl = c.Url(path);
    Aside a;
    if (const int e = makeAside(j, a)) return e;
    const bool moved = smbc_rename(targetUrl.c_str(), c.Url(a.path).c_str()) == 0;
    if (!moved && errno != ENOENT) {
        const int err = errnoOr();
        dropAsideFolder(c, a);
        return err;
    }
    if (moved) {
        j.noteAside(a.path);
        cutAfterAside();
    }
    if (!moved || shortForm(j.name) || !listedOwn) {
        const Reach after = reach(c, path);
        if (!after.nothing()) {
            dropAsideFolder(c, a);
            if (after.error) return after.error;
            c.Relist(j.folder);
            return other(j, after.id);
        }
    }
    if (const int err = renameOnto(c, tmpUrl, j.folder, j.name)) {
        if (moved) putBack(j, a);
        dropAsideFolder(c, a);
        return err == EEXIST ? other(j, 0) : err;
    }
    if (thorough)
        if (const int e = confirm(j, mine, listed)) {
            const uint64_t why = j.fileId;
            const std::string whyName = j.otherName;
            if (backToTemporary(j, mine, tmpUrl) && moved) putBack(j, a);
            dropAsideFolder(c, a);
            smbc_unlink(tmpUrl.c_str());
            j.fileId = why;
            j.otherName = whyName;
            return e;
        }
    if (moved) smbc_unlink(c.Url(a.path).c_str());  // a failure here is left to the leftover rule
    dropAsideFolder(c, a);
    if (j.rec.flags & sw::kReportFileId) j.fileId = mine;
    return 0;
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

int CheckName(Job& j) {
    if (!(j.rec.flags & sw::kReportFileId) && !doubted(j.rec, j.name)) return 0;  // checked when it is put in place
    Target t;
    Temp none;
    return decide(j, true, none, t);
}

int PlaceFile(Job& j, const std::string& tmpPath) {
    Connection& c = j.conn;
    // The temporary file may be renamed while the server is asked about it.
    Temp tmp{tmpPath, 0};
    std::string tmpUrl = c.Url(tmpPath);
    auto drop = [&](int e) {
        smbc_unlink(c.Url(tmp.path).c_str());
        return e;
    };
    if (j.cancelled()) return drop(ECANCELED);
    const uint32_t flags = j.rec.flags;
    const bool alias = doubted(j.rec, j.name);
    const bool thorough = (flags & sw::kReportFileId) || alias;

    // What the caller's listing answered is not asked again: a name it
    // showed as written is the file's own, replaced at once; a name it
    // showed absent takes the file by one rename. (A rename the server
    // refuses, a folder having come under the name, goes the way below,
    // which asks what the name reaches.)
    if (!thorough) {
        if (flags & sw::kNameListed) {
            const int e = swap(j, tmpUrl, 0, false, false, true);
            return e ? drop(e) : 0;
        }
        if (answeredAbsent(j.rec, j.name)) {
            if (smbc_rename(tmpUrl.c_str(), c.Url(join(j.folder, j.name)).c_str()) == 0) return 0;
            if (errno != EEXIST) return drop(errnoOr());
        }
    }

    // The server asked: the file's id on the server, which the rename
    // keeps (only where a name may reach another file), and what the name
    // reaches.
    uint64_t mine = 0;
    if (thorough) {
        struct stat ts {};
        if (smbc_stat(tmpUrl.c_str(), &ts) != 0) return drop(errnoOr());
        mine = static_cast<uint64_t>(ts.st_ino);
    }
    tmp.id = mine;
    Target t;
    const int e = decide(j, thorough, tmp, t);
    tmpUrl = c.Url(tmp.path);
    if (e) return drop(e);
    if (t.exists) {
        const int se = swap(j, tmpUrl, mine, thorough, alias, false);
        return se ? drop(se) : 0;
    }

    // A new name: listed afterwards where an 8.3 name may meet it (this one
    // is such a name, or the folder holds some as the helper last listed
    // it).
    if (thorough && !alias && !c.listing.of(j.folder))
        if (const int le = c.Relist(j.folder)) return drop(le);
    const bool listed = alias || (c.listing.of(j.folder) && c.listing.holdsShortNames());
    if (const int re = renameOnto(c, tmpUrl, j.folder, j.name)) return drop(re == EEXIST ? other(j, 0) : re);
    if (thorough) {
        if (const int ce = confirm(j, mine, listed)) {
            const uint64_t why = j.fileId;
            const std::string whyName = j.otherName;
            if (backToTemporary(j, mine, tmpUrl)) smbc_unlink(tmpUrl.c_str());
            j.fileId = why;
            j.otherName = whyName;
            return ce;
        }
        j.fileId = mine;
    }
    return 0;
}

NameHolds WhatNameHolds(Connection& c, const std::string& folder, const std::string& name) {
    const Reach r = reach(c, join(folder, name));
    if (r.nothing()) return NameHolds::Missing;
    if (r.error || r.folder) return NameHolds::Other;
    if (c.Relist(folder) != 0) return NameHolds::Other;
    if (!ownAsListed(c.listing, r.id, name)) return NameHolds::Other;
    // An 8.3 name listed for the file it reaches may be another name's
    // (see decide) unless the server is known to resolve no such name.
    if (shortForm(name) && !(c.names.aliasesKnown && !c.names.resolvesAliases)) return NameHolds::Other;
    return NameHolds::Own;
}

bool SettleAside(Connection& c, const std::string& folder, const std::string& asidePath, const std::string& name) {
    switch (WhatNameHolds(c, folder, name)) {
    case NameHolds::Own: smbc_unlink(c.Url(asidePath).c_str()); return false;
    case NameHolds::Missing: return renameOnto(c, c.Url(asidePath), folder, name) == 0;
    case NameHolds::Other: return false;
    }
    return false;
}

}  // namespace smbwriter
