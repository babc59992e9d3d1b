// A job's file: written under a temporary name beside the target, closed
// (every write has been answered by the server by then), given the source's
// dates, checked against the source once more, and only then put in place
// under its name (place.cpp). So a file takes its name only once whole,
// whatever stops the helper or the server meanwhile: what is left then is a
// temporary file, which the leftover rule removes.
#include "job.h"

#include "sharewriter/share_names.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace smbwriter {

namespace {

int errnoOr(int fallback = EIO) { return errno ? errno : fallback; }

// Makes the folders of `folder` (relative to the share) that are missing.
int makeFolders(const Connection& c, const std::string& folder) {
    std::size_t at = 0;
    while (at <= folder.size()) {
        std::size_t end = folder.find('/', at);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(0, end);
        if (smbc_mkdir(c.Url(part).c_str(), 0755) != 0 && errno != EEXIST) {
            struct stat st {};
            if (smbc_stat(c.Url(part).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errnoOr();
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

void result(JobChannel& ch, uint64_t id, sw::Outcome o, int err, uint64_t bytes, const Job* j = nullptr) {
    sw::Record r;
    r.type = sw::Type::Result;
    r.id = id;
    r.outcome = o;
    r.error = err;
    r.bytes = bytes;
    if (j) {
        r.fileId = j->fileId;
        r.name = j->otherName;
    }
    ch.Send(r);
}

sw::Outcome outcomeFor(int err) {
    if (!err) return sw::Outcome::Done;
    return err == ECANCELED ? sw::Outcome::Cancelled : err == ESTALE ? sw::Outcome::Stale : sw::Outcome::Failed;
}

// Writes bytes [from, to) of the source to the open file `out`, reporting
// progress (bytes written of this job) when the job is more than one
// write. 0, ECANCELED, ESTALE (the source got shorter) or the errno.
int writeRange(Job& j, int in, int out, uint64_t from, uint64_t to, std::vector<char>& buffer, uint64_t& done) {
    done = 0;
    if (from && smbc_lseek(out, static_cast<off_t>(from), SEEK_SET) < 0) return errnoOr();
    while (from + done < to) {
        if (j.cancelled()) return ECANCELED;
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
            p.id = j.rec.id;
            p.bytes = done;
            j.channel.Send(p);
        }
    }
    return 0;
}

// Opens the file on the share for writing, making the destination's folders
// when they are missing. -1 with errno set on a failure.
int openOnShare(const Connection& c, const std::string& fileUrl, const std::string& folder, int flags) {
    int out = smbc_open(fileUrl.c_str(), flags, 0644);
    if (out < 0 && errno == ENOENT && !folder.empty()) {
        if (const int e = makeFolders(c, folder)) {
            errno = e;
            return -1;
        }
        out = smbc_open(fileUrl.c_str(), flags, 0644);
    }
    if (out < 0 && !errno) errno = EIO;
    return out;
}

// The whole temporary file put in place: the source's dates, the source as
// it was when the copy started (a file written to during the copy is not
// put in place: the next run copies it again), then the name (PlaceFile).
int finish(Job& j, int in, const struct stat& st, const std::string& tmpPath) {
    const std::string tmpUrl = j.conn.Url(tmpPath);
    SetDates(tmpUrl, st);
    struct stat now {};
    int e = ::fstat(in, &now) != 0 ? errno : sameSource(now, j.rec) ? 0 : ESTALE;
    if (e) {
        smbc_unlink(tmpUrl.c_str());
        return e;
    }
    return PlaceFile(j, tmpPath);
}

}  // namespace

void RunJob(Connection& c, JobChannel& ch, const sw::Record& rec, std::vector<char>& buffer) {
    const uint64_t id = rec.id;
    if (ch.Cancelled(id)) return result(ch, id, sw::Outcome::Cancelled, ECANCELED, 0);
    if (!sw::ValidSharePath(rec.dest))
        return result(ch, id, sw::Outcome::Failed, sw::SharePathTooLong(rec.dest) ? ENAMETOOLONG : EINVAL, 0);
    Job j(c, ch, rec);
    const std::string prefix = j.folder.empty() ? std::string() : j.folder + "/";
    // A job names its file (a whole file's may be left to the helper): one
    // name in the destination's folder, a temporary name of the
    // destination's own.
    const bool named = rec.part != sw::Part::Whole || !rec.temp.empty();
    if (named && !sw::IsTemporaryNameOf(rec.temp, j.name)) return result(ch, id, sw::Outcome::Failed, EINVAL, 0);
    const std::string tmpPath = prefix + (named ? rec.temp : sw::TemporaryName(j.name, c.RandomSuffix()));
    const std::string tmpUrl = c.Url(tmpPath);
    if (rec.part == sw::Part::Drop) {
        smbc_unlink(tmpUrl.c_str());
        return result(ch, id, sw::Outcome::Done, 0, 0);
    }

    // Non-blocking, as the engine opens a source: a FIFO put in the file's
    // place since it was checked cannot hold the helper (it fails below).
    Fd in;
    in.fd = ::open(rec.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in.fd < 0) return result(ch, id, sw::Outcome::Failed, errno, 0);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return result(ch, id, sw::Outcome::Failed, errno, 0);
    if (!S_ISREG(st.st_mode)) return result(ch, id, sw::Outcome::Failed, EINVAL, 0);
    if (!sameSource(st, rec)) return result(ch, id, sw::Outcome::Stale, ESTALE, 0);
    // A name that is another file's is refused before anything is written.
    if (rec.part == sw::Part::Whole)
        if (const int e = CheckName(j)) return result(ch, id, outcomeFor(e), e, 0, &j);

    if (rec.part == sw::Part::Commit) {
        // Every range written: the file on the share has the whole length.
        struct stat ts {};
        if (smbc_stat(tmpUrl.c_str(), &ts) != 0) return result(ch, id, sw::Outcome::Failed, errnoOr(), 0);
        if (static_cast<uint64_t>(ts.st_size) != rec.size) {
            smbc_unlink(tmpUrl.c_str());
            return result(ch, id, sw::Outcome::Failed, EIO, 0);
        }
        const int e = finish(j, in.fd, st, tmpPath);
        return result(ch, id, outcomeFor(e), e, e ? 0 : rec.size, &j);
    }

    const bool range = rec.part == sw::Part::Range;
    if (range && (rec.offset > rec.size || rec.length > rec.size - rec.offset))
        return result(ch, id, sw::Outcome::Failed, EINVAL, 0);
    // A range opens the file the pool named, which another helper may have
    // made already; a whole file makes its own.
    const int out = openOnShare(c, tmpUrl, j.folder, range ? O_WRONLY | O_CREAT : O_WRONLY | O_CREAT | O_EXCL);
    if (out < 0) return result(ch, id, sw::Outcome::Failed, errno, 0);
    uint64_t done = 0;
    int e = range ? writeRange(j, in.fd, out, rec.offset, rec.offset + rec.length, buffer, done)
                  : writeRange(j, in.fd, out, 0, rec.size, buffer, done);
    // Closed: every write has been answered by the server.
    if (closeOnShare(out) != 0 && !e) e = errnoOr();
    if (range) return result(ch, id, outcomeFor(e), e, done);
    if (e) {
        smbc_unlink(tmpUrl.c_str());
        return result(ch, id, outcomeFor(e), e, done);
    }
    e = finish(j, in.fd, st, tmpPath);
    result(ch, id, outcomeFor(e), e, done, &j);
}

// The leftover rule for one folder of the share, for the names only this
// program makes: temporary files go; each aside file is settled
// (SettleAside: back under its name when nothing answers to it, gone when
// the server holds a file of the name's own there, kept while the name
// reaches another file, whose alias it is); so are the files in an aside
// folder (which goes once empty); a probe folder an earlier version's
// helper left goes with its empty files. bytes counts the files put back.
void RunTidy(Connection& c, JobChannel& ch, const sw::Record& call) {
    if (!call.dest.empty() && !sw::ValidSharePath(call.dest))
        return result(ch, call.id, sw::Outcome::Failed, EINVAL, 0);
    const std::string prefix = call.dest.empty() ? std::string() : call.dest + "/";
    const int d = smbc_opendir(c.Url(call.dest).c_str());
    if (d < 0) return result(ch, call.id, sw::Outcome::Failed, errnoOr(), 0);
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
        const int fd = smbc_opendir(c.Url(prefix + f).c_str());
        if (fd < 0) continue;
        while (struct smbc_dirent* e = smbc_readdir(fd)) {
            const std::string n(e->name);
            if (e->smbc_type == SMBC_FILE && sw::ValidSharePath(n)) asides.emplace_back(f + "/" + n, n);
        }
        smbc_closedir(fd);
    }
    uint64_t restored = 0;
    for (const auto& n : temps) smbc_unlink(c.Url(prefix + n).c_str());
    for (const auto& [aside, name] : asides)
        if (SettleAside(c, call.dest, prefix + aside, name)) ++restored;
    for (const auto& f : folders) smbc_rmdir(c.Url(prefix + f).c_str());  // only when empty
    for (const auto& p : probes) {
        const int fd = smbc_opendir(c.Url(prefix + p).c_str());
        if (fd < 0) continue;
        std::vector<std::string> empty;
        while (const struct libsmb_file_info* f = smbc_readdirplus(fd))
            if (f->name && !(f->attrs & 0x10) && f->size == 0) empty.emplace_back(f->name);
        smbc_closedir(fd);
        for (const auto& n : empty) smbc_unlink(c.Url(prefix + p + "/" + n).c_str());
        smbc_rmdir(c.Url(prefix + p).c_str());  // only when empty
    }
    result(ch, call.id, sw::Outcome::Done, 0, restored);
}

// One aside file a job left (call.dest, a path of the share: an aside name,
// or a name in an aside folder) settled as the leftover rule settles it,
// and nothing else of its folder touched (other jobs may be writing there).
// bytes is 1 when it went back under its name.
void RunRestore(Connection& c, JobChannel& ch, const sw::Record& call) {
    if (!sw::ValidSharePath(call.dest)) return result(ch, call.id, sw::Outcome::Failed, EINVAL, 0);
    const std::size_t slash = call.dest.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : call.dest.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? call.dest : call.dest.substr(slash + 1);
    std::string name;
    std::string asideFolder;
    if (auto target = sw::AsideTarget(leaf)) {
        name = *target;
    } else {
        // A name in an aside folder beside its own.
        const std::size_t up = folder.rfind('/');
        const std::string folderLeaf = up == std::string::npos ? folder : folder.substr(up + 1);
        if (!sw::IsAsideFolderName(folderLeaf)) return result(ch, call.id, sw::Outcome::Failed, EINVAL, 0);
        asideFolder = folder;
        folder = up == std::string::npos ? std::string() : folder.substr(0, up);
        name = leaf;
    }
    struct stat st {};
    if (smbc_stat(c.Url(call.dest).c_str(), &st) != 0) {
        const int e = errnoOr();
        // Gone already (put back or settled): nothing is left to do.
        if (e == ENOENT || e == ENOTDIR) return result(ch, call.id, sw::Outcome::Done, 0, 0);
        return result(ch, call.id, sw::Outcome::Failed, e, 0);
    }
    const bool back = SettleAside(c, folder, call.dest, name);
    if (!asideFolder.empty()) smbc_rmdir(c.Url(asideFolder).c_str());  // only when empty
    result(ch, call.id, sw::Outcome::Done, 0, back ? 1 : 0);
}

}  // namespace smbwriter
