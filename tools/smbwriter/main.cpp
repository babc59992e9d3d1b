// pellora-smbwriter: one helper process of the share writer's pool. It
// holds one connection to the device's share and writes the files it is
// given there. The pool talks to it over the socket it inherits as fd 3
// (records of sharewriter/wire.h); the credentials come that way too,
// never on the command line or in the environment. Standard output is sent
// to standard error, so nothing the SMB library prints can reach the socket.
//
// A job's file is written under a temporary name beside the target, closed
// (every write has been answered by the server by then), given the source's
// dates, checked against the source once more, and only then renamed into
// place under a name the server holds as the file's own (place.cpp). A new
// file whose name reaches nothing is written under its name straight away
// (writeNew).
//
// Started with the launcher's argument, it forks the pool's helpers
// instead, each with its libraries already loaded (launcher.cpp).
//
// This program links libsmbclient (GPL-3.0-or-later).
#include "sharewriter/share_names.h"
#include "sharewriter/wire.h"
#include "launcher.h"
#include "place.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace sw = backup::sharewire;

namespace smbwriter {

constexpr int kFd = 3;
// One write to the share: small enough that a slow link (a few Mbit/s,
// shared by every helper) answers each well within the library's time-out,
// and progress reaches the pool after each. The pool's stall rule counts
// progress in steps of this size.
constexpr std::size_t kChunk = static_cast<std::size_t>(sw::kProgressStep);

sw::Reader g_reader;
std::deque<sw::Record> g_pending;
bool g_quit = false;
std::set<uint64_t> g_cancelled;  // jobs cancelled before or while they ran
std::string g_user, g_password, g_workgroup;
std::string g_base;  // smb://server[:port]/share/

void drain() {
    sw::Record r;
    sw::Reader::Status s;
    while ((s = g_reader.Next(r)) == sw::Reader::Status::Got) g_pending.push_back(std::move(r));
    if (s == sw::Reader::Status::Bad) g_quit = true;  // a malformed stream: the pool is not ours
}

// One read from the pool's socket; false when it is gone.
bool readOnce() {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(kFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            g_quit = true;
            return false;
        }
        g_reader.Feed(buf, static_cast<std::size_t>(n));
        drain();
        return true;
    }
}

// Reads what the pool sent: with block, until a record is there.
void pump(bool block) {
    drain();
    if (!block) {
        struct pollfd p {kFd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) readOnce();
        return;
    }
    while (g_pending.empty() && !g_quit) readOnce();
}

void send(const sw::Record& r) {
    std::string out;
    if (!sw::Encode(r, out)) return;
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::send(kFd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            g_quit = true;
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

// Takes the cancels out of what waits.
void noteCancels() {
    for (auto it = g_pending.begin(); it != g_pending.end();) {
        if (it->type == sw::Type::Cancel) {
            g_cancelled.insert(it->id);
            it = g_pending.erase(it);
        } else {
            ++it;
        }
    }
}

// True when the pool asked to cancel job id (or to quit).
bool cancelled(uint64_t id) {
    pump(false);
    noteCancels();
    return g_cancelled.erase(id) > 0 || g_quit;
}

constexpr const char* kGuestUser = "guest";
// The NT hash (MD4 of UTF-16LE) of the empty password.
constexpr const char* kEmptyPasswordHash = "31D6CFE0D16AE931B73C59D7E0C089C0";

void authData(SMBCCTX*, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw, int pwlen) {
    auto put = [](char* dst, int len, const std::string& v) {
        if (len <= 0) return;
        const std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(len - 1));
        std::memcpy(dst, v.data(), n);
        dst[n] = '\0';
    };
    if (!g_workgroup.empty()) put(wg, wglen, g_workgroup);
    if (g_user.empty()) {
        // A guest login, as the SMB tools make one: a user the server does
        // not know, with the empty password (given as its NT hash, the only
        // form in which the library sends a user with no password). The
        // server maps it to its guest account, whose files it may write; a
        // login with no user at all is an anonymous one, which a guest
        // share lets make a folder but not write into it. A server that
        // maps no unknown user to guest refuses this login, and the library
        // then logs in anonymously.
        put(un, unlen, kGuestUser);
        put(pw, pwlen, kEmptyPasswordHash);
        return;
    }
    put(un, unlen, g_user);
    put(pw, pwlen, g_password);
}

uint32_t g_timeoutMs = 0, g_port = 0;

}  // namespace smbwriter

// A context of the library with the pool's settings, initialised (a
// connection of its own once it is used); nullptr with errno set.
SMBCCTX* smbwriter::NewContext() {
    SMBCCTX* ctx = smbc_new_context();
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    smbc_setDebug(ctx, 0);
    smbc_setOptionDebugToStderr(ctx, 1);
    smbc_setFunctionAuthDataWithContext(ctx, authData);
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    smbc_setOptionUseCCache(ctx, 0);
    smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
    // The guest's password is given as its hash (authData).
    if (g_user.empty()) smbc_setOptionUseNTHash(ctx, 1);
    // Above the pool's stall bound: whether a slow request hangs is for the
    // pool to judge by the progress it sees.
    if (g_timeoutMs) smbc_setTimeout(ctx, static_cast<int>(std::min<uint32_t>(g_timeoutMs, 3600000)));
    if (g_port) smbc_setPort(ctx, static_cast<uint16_t>(g_port));
    if (!smbc_init_context(ctx)) {
        const int e = errno ? errno : EIO;
        smbc_free_context(ctx, 0);
        errno = e;
        return nullptr;
    }
    return ctx;
}

namespace smbwriter {

int connectShare(const sw::Record& hello) {
    if (hello.server.empty() || hello.share.empty() || hello.server.find_first_of("/@:\\ ") != std::string::npos ||
        hello.share.find_first_of("/\\") != std::string::npos)
        return EINVAL;
    g_user = hello.user;
    g_password = hello.password;
    g_workgroup = hello.workgroup;
    g_timeoutMs = hello.timeoutMs;
    g_port = hello.port;
    SMBCCTX* ctx = NewContext();
    if (!ctx) return errno ? errno : EIO;
    smbc_set_context(ctx);
    g_base = "smb://" + hello.server + "/" + sw::UrlEncodePath(hello.share) + "/";
    const int d = smbc_opendir(g_base.c_str());
    if (d < 0) return errno ? errno : EIO;
    smbc_closedir(d);
    return 0;
}

std::string url(const std::string& relative) { return g_base + sw::UrlEncodePath(relative); }

uint64_t randomSuffix() {
    static std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
    return gen();
}

// Makes the folders of `folder` (relative to the share) that are missing.
int makeFolders(const std::string& folder) {
    std::size_t at = 0;
    while (at <= folder.size()) {
        std::size_t end = folder.find('/', at);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(0, end);
        if (smbc_mkdir(url(part).c_str(), 0755) != 0 && errno != EEXIST) {
            struct stat st {};
            if (smbc_stat(url(part).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errno ? errno : EIO;
        }
        at = end + 1;
    }
    return 0;
}

bool sameSource(const struct stat& st, const sw::Record& job) {
    if (job.ino && (static_cast<uint64_t>(st.st_dev) != job.dev || static_cast<uint64_t>(st.st_ino) != job.ino))
        return false;  // another file under the name
    return static_cast<uint64_t>(st.st_size) == job.size && st.st_mtim.tv_sec == job.mtimeSec &&
           st.st_mtim.tv_nsec == static_cast<long>(job.mtimeNsec) && st.st_ctim.tv_sec == job.ctimeSec &&
           st.st_ctim.tv_nsec == static_cast<long>(job.ctimeNsec);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Closes a file on the share; a test build of the helper can be made to
// fail here after the server's close.
int closeOnShare(int fd) {
    const int rc = smbc_close(fd);
#ifdef PELLORA_SMBWRITER_FAIL_CLOSE
    if (rc == 0) {
        errno = EIO;
        return -1;
    }
#endif
    return rc;
}

void result(uint64_t id, sw::Outcome o, int err, uint64_t bytes) {
    sw::Record r;
    r.type = sw::Type::Result;
    r.id = id;
    r.outcome = o;
    r.error = err;
    r.bytes = bytes;
    r.fileId = std::exchange(g_found.fileId, 0);
    r.name = std::exchange(g_found.otherName, {});
    send(r);
}

// Writes bytes [from, to) of the source to the open file `out`, reporting
// progress (bytes written of this job) when the job is more than one
// write. 0, ECANCELED, ESTALE (the source got shorter) or the errno.
int writeRange(const sw::Record& job, int in, int out, uint64_t from, uint64_t to, std::vector<char>& buffer,
               uint64_t& done) {
    done = 0;
    if (from && smbc_lseek(out, static_cast<off_t>(from), SEEK_SET) < 0) return errno ? errno : EIO;
    while (from + done < to) {
        if (cancelled(job.id)) return ECANCELED;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(to - from - done, buffer.size()));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(in, buffer.data() + got, want - got, static_cast<off_t>(from + done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return ESTALE;  // the source got shorter
            got += static_cast<std::size_t>(n);
        }
        std::size_t put = 0;
        while (put < got) {
            const ssize_t n = smbc_write(out, buffer.data() + put, got - put);
            if (n <= 0) return n < 0 && errno ? errno : EIO;
            put += static_cast<std::size_t>(n);
        }
        done += got;
        if (to - from > buffer.size()) {
            sw::Record p;
            p.type = sw::Type::Progress;
            p.id = job.id;
            p.bytes = done;
            send(p);
        }
    }
    return 0;
}

sw::Outcome outcomeFor(int err) {
    return err == ECANCELED ? sw::Outcome::Cancelled : err == ESTALE ? sw::Outcome::Stale : sw::Outcome::Failed;
}

// Opens the file on the share for writing, making the destination's folders
// when they are missing. -1 with errno set on a failure.
int openOnShare(const std::string& fileUrl, const std::string& folder, int flags) {
    int out = smbc_open(fileUrl.c_str(), flags, 0644);
    if (out < 0 && errno == ENOENT && !folder.empty()) {
        if (const int e = makeFolders(folder)) {
            errno = e;
            return -1;
        }
        out = smbc_open(fileUrl.c_str(), flags, 0644);
    }
    if (out < 0 && !errno) errno = EIO;
    return out;
}

// A whole file the caller knows to be new (a name in a folder the run made,
// or one its listing showed nothing under), that no other name of the run
// may meet and that is no 8.3 name: made under its own name only where the
// name reaches nothing (the server's FILE_CREATE fails with EEXIST for a
// name that reaches any file or folder: another case, an 8.3 alias),
// written, closed and given the source's dates. Three requests fewer than
// the careful way, which writes a temporary file and renames it onto the
// name. kNotNew when the name reached something (or the create failed
// otherwise): nothing was made, and the careful way takes the file (it
// finds out what the name holds, and refuses what is another file's).
//
// A failure while the file is open (a write, the source changed, the job
// cancelled) removes the file, once the name is seen to reach the very file
// it made (its id, asked of the open file). A helper killed meanwhile, or
// a close that fails, leaves a short or undated file under the name: the
// run reports the file failed, and a later run copies it again (an
// incremental one as well: it takes a file on the share for the source's
// only when the sizes agree).
constexpr int kNotNew = -1;

bool writesNew(const sw::Record& job, const std::string& name) {
    return job.part == sw::Part::Whole && !(job.flags & sw::kReportFileId) && !sw::MayBeShortName(name) &&
           (job.flags & (sw::kInFolderMade | sw::kNameAbsent));
}

int writeNew(const sw::Record& job, int in, const struct stat& st, const std::string& path, const std::string& folder,
             std::vector<char>& buffer, uint64_t& done) {
    done = 0;
    const std::string fileUrl = url(path);
    const int out = openOnShare(fileUrl, folder, O_WRONLY | O_CREAT | O_EXCL);
    if (out < 0) return kNotNew;
    int e = writeRange(job, in, out, 0, job.size, buffer, done);
    // The source as it was when the copy started: a file written to during
    // the copy does not stay (the next run copies it again).
    if (!e) {
        struct stat now {};
        if (::fstat(in, &now) != 0)
            e = errno;
        else if (!sameSource(now, job))
            e = ESTALE;
    }
    if (!e && cancelled(job.id)) e = ECANCELED;
    if (e) {
        // While it is open nobody else can remove or replace it (the
        // library opens it sharing no delete), so the name reaches it: its
        // id is the one the name must reach for it to go. (The library
        // answers no stat of an open file over SMB2.)
        struct stat mine {};
        const bool known = smbc_stat(fileUrl.c_str(), &mine) == 0;
        smbc_close(out);
        struct stat now {};
        if (known && smbc_stat(fileUrl.c_str(), &now) == 0 && now.st_ino == mine.st_ino) smbc_unlink(fileUrl.c_str());
        return e;
    }
    // Closed: every write has been answered by the server.
    if (closeOnShare(out) != 0) return errno ? errno : EIO;
    SetDates(fileUrl, st);
    return 0;
}

void runJob(sw::Record& job, std::vector<char>& buffer) {
    const uint64_t id = job.id;
    if (cancelled(id)) return result(id, sw::Outcome::Cancelled, ECANCELED, 0);
    if (!sw::ValidSharePath(job.dest))
        return result(id, sw::Outcome::Failed, sw::SharePathTooLong(job.dest) ? ENAMETOOLONG : EINVAL, 0);
    const std::size_t slash = job.dest.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : job.dest.substr(0, slash);
    const std::string name = slash == std::string::npos ? job.dest : job.dest.substr(slash + 1);
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    // A part names its file: one name in the destination's folder, a
    // temporary name of the destination's own.
    if (job.part != sw::Part::Whole && !sw::IsTemporaryNameOf(job.temp, name))
        return result(id, sw::Outcome::Failed, EINVAL, 0);
    const std::string tmpPath = prefix + (job.part == sw::Part::Whole ? sw::TemporaryName(name, randomSuffix()) : job.temp);
    const std::string tmpUrl = url(tmpPath);
    if (job.part == sw::Part::Drop) {
        smbc_unlink(tmpUrl.c_str());
        return result(id, sw::Outcome::Done, 0, 0);
    }

    // Non-blocking, as the engine opens a source: a FIFO put in the file's
    // place since it was checked cannot hold the helper (it fails below).
    Fd in;
    in.fd = ::open(job.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in.fd < 0) return result(id, sw::Outcome::Failed, errno, 0);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return result(id, sw::Outcome::Failed, errno, 0);
    if (!S_ISREG(st.st_mode)) return result(id, sw::Outcome::Failed, EINVAL, 0);
    if (!sameSource(st, job)) return result(id, sw::Outcome::Stale, ESTALE, 0);
    if (writesNew(job, name)) {
        uint64_t done = 0;
        const int e = writeNew(job, in.fd, st, job.dest, folder, buffer, done);
        if (e != kNotNew) return result(id, e ? outcomeFor(e) : sw::Outcome::Done, e, done);
        // The name reaches something after all: what, the careful way asks.
        job.flags &= ~(sw::kInFolderMade | sw::kNameAbsent);
    }
    // A name that is another file's is refused before anything is written.
    if (job.part == sw::Part::Whole)
        if (const int e = CheckName(job, folder, name)) return result(id, outcomeFor(e), e, 0);

    if (job.part == sw::Part::Commit) {
        // Every range written: the file on the share has the whole length.
        struct stat ts {};
        if (smbc_stat(tmpUrl.c_str(), &ts) != 0) return result(id, sw::Outcome::Failed, errno ? errno : EIO, 0);
        if (static_cast<uint64_t>(ts.st_size) != job.size) {
            smbc_unlink(tmpUrl.c_str());
            return result(id, sw::Outcome::Failed, EIO, 0);
        }
        const int e = PlaceFile(job, in.fd, st, tmpPath, folder, name);
        return result(id, e ? outcomeFor(e) : sw::Outcome::Done, e, e ? 0 : job.size);
    }

    const bool range = job.part == sw::Part::Range;
    if (range && (job.offset > job.size || job.length > job.size - job.offset))
        return result(id, sw::Outcome::Failed, EINVAL, 0);
    // A range opens the file the pool named, which another helper may have
    // made already; a whole file makes its own.
    const int out = openOnShare(tmpUrl, folder, range ? O_WRONLY | O_CREAT : O_WRONLY | O_CREAT | O_EXCL);
    if (out < 0) return result(id, sw::Outcome::Failed, errno, 0);
    uint64_t done = 0;
    int e = range ? writeRange(job, in.fd, out, job.offset, job.offset + job.length, buffer, done)
                  : writeRange(job, in.fd, out, 0, job.size, buffer, done);
    // Closed: every write has been answered by the server.
    if (closeOnShare(out) != 0 && !e) e = errno ? errno : EIO;
    if (range) return result(id, e ? outcomeFor(e) : sw::Outcome::Done, e, done);
    if (e) {
        smbc_unlink(tmpUrl.c_str());
        return result(id, outcomeFor(e), e, done);
    }
    e = PlaceFile(job, in.fd, st, tmpPath, folder, name);
    result(id, e ? outcomeFor(e) : sw::Outcome::Done, e, done);
}

// The leftover rule for one folder of the share, for the names only this
// program makes: temporary files go; an aside file goes back under its name
// when nothing answers to that name, goes when the server holds a file of
// the name's own there, and stays while the name reaches another file
// (whose alias it is); so do the files in an aside folder (which goes once
// empty); a probe folder an earlier version's helper left goes with its
// empty files. bytes
// counts the files put back.
void runTidy(const sw::Record& job) {
    if (!job.dest.empty() && !sw::ValidSharePath(job.dest)) return result(job.id, sw::Outcome::Failed, EINVAL, 0);
    const std::string prefix = job.dest.empty() ? std::string() : job.dest + "/";
    const int d = smbc_opendir(url(job.dest).c_str());
    if (d < 0) return result(job.id, sw::Outcome::Failed, errno ? errno : EIO, 0);
    std::vector<std::string> temps, folders, probes;
    std::vector<std::pair<std::string, std::string>> asides;  // aside, target (both in the folder)
    while (struct smbc_dirent* e = smbc_readdir(d)) {
        const std::string n(e->name);
        if (e->smbc_type == SMBC_DIR && sw::IsAsideFolderName(n)) folders.push_back(n);
        if (e->smbc_type == SMBC_DIR && sw::IsProbeFolderName(n)) probes.push_back(n);
        if (e->smbc_type != SMBC_FILE) continue;
        if (sw::IsTemporaryFileName(n))
            temps.push_back(n);
        else if (auto target = sw::AsideTarget(n))
            asides.emplace_back(n, *target);
    }
    smbc_closedir(d);
    for (const auto& f : folders) {
        const int fd = smbc_opendir(url(prefix + f).c_str());
        if (fd < 0) continue;
        while (struct smbc_dirent* e = smbc_readdir(fd)) {
            const std::string n(e->name);
            if (e->smbc_type == SMBC_FILE && sw::ValidSharePath(n)) asides.emplace_back(f + "/" + n, n);
        }
        smbc_closedir(fd);
    }
    uint64_t restored = 0;
    for (const auto& n : temps) smbc_unlink(url(prefix + n).c_str());
    for (const auto& [aside, name] : asides) {
        switch (WhatNameHolds(job.dest, name)) {
        case NameHolds::Own: smbc_unlink(url(prefix + aside).c_str()); break;
        case NameHolds::Missing:
            if (RenameOnto(url(prefix + aside), job.dest, name) == 0) ++restored;
            break;
        case NameHolds::Other: break;
        }
    }
    for (const auto& f : folders) smbc_rmdir(url(prefix + f).c_str());  // only when empty
    for (const auto& p : probes) {
        const int fd = smbc_opendir(url(prefix + p).c_str());
        if (fd < 0) continue;
        std::vector<std::string> empty;
        while (const struct libsmb_file_info* f = smbc_readdirplus(fd))
            if (f->name && !(f->attrs & 0x10) && f->size == 0) empty.emplace_back(f->name);
        smbc_closedir(fd);
        for (const auto& n : empty) smbc_unlink(url(prefix + p + "/" + n).c_str());
        smbc_rmdir(url(prefix + p).c_str());  // only when empty
    }
    result(job.id, sw::Outcome::Done, 0, restored);
}

// What stands at a path of the share ("" for its root): 0 with st, or the
// errno (ENOENT, and ENOTDIR for a path through a file, when nothing does).
int statOnShare(const std::string& path, struct stat& st) {
    st = {};
    if (smbc_stat(url(path).c_str(), &st) == 0) return 0;
    return errno ? errno : EIO;
}

void answerStat(const sw::Record& call, sw::Outcome o, int err, const struct stat* st, bool made = false) {
    sw::Record r;
    r.made = made;
    r.type = sw::Type::Result;
    r.id = call.id;
    r.outcome = o;
    r.error = err;
    if (st) {
        r.exists = true;
        r.folder = S_ISDIR(st->st_mode);
        r.size = r.folder ? 0 : static_cast<uint64_t>(st->st_size);
        r.mtimeSec = st->st_mtim.tv_sec;
        r.mtimeNsec = static_cast<uint32_t>(st->st_mtim.tv_nsec);
    }
    send(r);
}

bool validCallPath(const std::string& path) { return path.empty() || sw::ValidSharePath(path); }

// Makes the folder when it is missing (its parent must stand): Done when a
// folder stands there afterwards (made when this call made it), ENOTDIR
// when a file does, else the errno.
void runMakeFolder(const sw::Record& call) {
    if (cancelled(call.id)) return answerStat(call, sw::Outcome::Cancelled, ECANCELED, nullptr);
    if (!validCallPath(call.dest)) return answerStat(call, sw::Outcome::Failed, EINVAL, nullptr);
    struct stat st {};
    if (!call.dest.empty() && smbc_mkdir(url(call.dest).c_str(), 0755) != 0) {
        const int made = errno ? errno : EIO;
        // Something may stand there already (EEXIST, or a server that says
        // otherwise for a name it holds): what it is decides.
        const int e = statOnShare(call.dest, st);
        if (e) return answerStat(call, sw::Outcome::Failed, made == EEXIST ? e : made, nullptr);
        if (!S_ISDIR(st.st_mode)) return answerStat(call, sw::Outcome::Failed, ENOTDIR, &st);
        return answerStat(call, sw::Outcome::Done, 0, &st);
    }
    if (const int e = statOnShare(call.dest, st)) return answerStat(call, sw::Outcome::Failed, e, nullptr);
    if (!S_ISDIR(st.st_mode)) return answerStat(call, sw::Outcome::Failed, ENOTDIR, &st);
    answerStat(call, sw::Outcome::Done, 0, &st, !call.dest.empty());
}

// What stands at the path: a missing one is Done with nothing there.
void runStat(const sw::Record& call) {
    if (cancelled(call.id)) return answerStat(call, sw::Outcome::Cancelled, ECANCELED, nullptr);
    if (!validCallPath(call.dest)) return answerStat(call, sw::Outcome::Failed, EINVAL, nullptr);
    struct stat st {};
    const int e = statOnShare(call.dest, st);
    if (e == ENOENT || e == ENOTDIR) return answerStat(call, sw::Outcome::Done, 0, nullptr);
    if (e) return answerStat(call, sw::Outcome::Failed, e, nullptr);
    answerStat(call, sw::Outcome::Done, 0, &st);
}

// Every entry of the folder, as the server lists it, in records of at most
// kMaxRecord; the Result counts them, so the pool takes a listing cut short
// (a helper that ended midway) for none.
void runList(const sw::Record& call) {
    if (cancelled(call.id)) return answerStat(call, sw::Outcome::Cancelled, ECANCELED, nullptr);
    if (!validCallPath(call.dest)) return answerStat(call, sw::Outcome::Failed, EINVAL, nullptr);
    const int d = smbc_opendir(url(call.dest).c_str());
    if (d < 0) {
        int e = errno ? errno : EIO;
        // A file there: the server may say ENOENT or EINVAL for it.
        struct stat st {};
        if (e != ENOTDIR && statOnShare(call.dest, st) == 0 && !S_ISDIR(st.st_mode)) e = ENOTDIR;
        return answerStat(call, sw::Outcome::Failed, e, nullptr);
    }
    sw::Record batch;
    batch.type = sw::Type::Entries;
    batch.id = call.id;
    std::size_t batchBytes = sw::kEntriesHead;
    uint64_t sent = 0;
    auto flush = [&] {
        if (batch.entries.empty()) return;
        send(batch);
        sent += batch.entries.size();
        batch.entries.clear();
        batchBytes = sw::kEntriesHead;
    };
    while (const struct libsmb_file_info* f = smbc_readdirplus(d)) {
        if (!f->name) continue;
        sw::Entry e;
        e.name = f->name;
        if (e.name == "." || e.name == ".." || e.name.empty() || e.name.size() > sw::kMaxString ||
            e.name.find('/') != std::string::npos)
            continue;
        e.folder = (f->attrs & 0x10) != 0;  // FILE_ATTRIBUTE_DIRECTORY
        e.size = e.folder ? 0 : f->size;
        e.mtimeSec = f->mtime_ts.tv_sec;
        e.mtimeNsec = static_cast<uint32_t>(f->mtime_ts.tv_nsec);
        if (batchBytes + sw::EncodedSize(e) > sw::kMaxRecord) {
            flush();
            if (cancelled(call.id)) {
                smbc_closedir(d);
                return answerStat(call, sw::Outcome::Cancelled, ECANCELED, nullptr);
            }
        }
        batchBytes += sw::EncodedSize(e);
        batch.entries.push_back(std::move(e));
    }
    smbc_closedir(d);
    flush();
    sw::Record r;
    r.type = sw::Type::Result;
    r.id = call.id;
    r.outcome = sw::Outcome::Done;
    r.bytes = sent;
    r.exists = r.folder = true;
    send(r);
}

}  // namespace smbwriter

int main(int argc, char** argv) {
    using namespace smbwriter;
    // It holds the password: no core file, no other process of the user
    // reading its memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(SIGPIPE, SIG_IGN);
    // The pool's thread ends only after it ended its helpers; a program that
    // dies takes them along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct stat fdst {};
    if (::fstat(kFd, &fdst) != 0 || !S_ISSOCK(fdst.st_mode)) {
        std::fprintf(stderr, "%s: started by the program's share writer only\n", argc ? argv[0] : "pellora-smbwriter");
        return 2;
    }
    // Nothing printed may reach the pool's socket or a terminal's input.
    ::dup2(2, 1);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::close(null);
    }

    pump(true);
    if (argc > 1 && std::strcmp(argv[1], sw::kLauncherArgument) == 0) {
        if (g_quit || g_pending.empty() || g_pending.front().type != sw::Type::Launch) return 1;
        const sw::Record launch = std::move(g_pending.front());
        g_pending.pop_front();
        RunLauncher(launch);  // returns in a helper it forked, whose Hello comes next
        pump(true);
    }
    if (g_quit || g_pending.empty() || g_pending.front().type != sw::Type::Hello) return 1;
    sw::Record hello = std::move(g_pending.front());
    g_pending.pop_front();
    sw::Record ready;
    ready.type = sw::Type::Ready;
    // A pool of another build: its jobs may not read as they were meant.
    ready.error = hello.version == sw::kVersion ? connectShare(hello) : EPROTO;
    std::fill(hello.password.begin(), hello.password.end(), '\0');
    send(ready);
    if (ready.error) return 1;

    std::vector<char> buffer(kChunk);
    while (!g_quit) {
        if (g_pending.empty()) pump(true);
        noteCancels();
        if (g_quit || g_pending.empty()) continue;
        sw::Record r = std::move(g_pending.front());
        g_pending.pop_front();
        switch (r.type) {
        case sw::Type::Job:
            runJob(r, buffer);
            break;
        case sw::Type::Tidy:
            runTidy(r);
            break;
        case sw::Type::MakeFolder:
            runMakeFolder(r);
            break;
        case sw::Type::Stat:
            runStat(r);
            break;
        case sw::Type::List:
            runList(r);
            break;
        default:
            break;  // a cancel for a job already answered
        }
    }
    return 0;
}
