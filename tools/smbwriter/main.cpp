// pellora-smbwriter: one helper process of the share writer's pool. It
// holds one connection to the device's share and writes the files it is
// given there. The pool talks to it over the socket it inherits as fd 3
// (records of sharewriter/wire.h); the credentials come that way too,
// never on the command line or in the environment. Standard output is sent
// to standard error, so nothing the SMB library prints can reach the socket.
//
// This file keeps the protocol loop (the pool's records in, the answers
// out) and the calls on the share's folders; a job's file is job.cpp's, the
// decision where it may go place.cpp's, the connection connection.cpp's.
//
// Started with the launcher's argument, it forks the pool's helpers
// instead, each with its libraries already loaded (launcher.cpp).
//
// This program links libsmbclient (GPL-3.0-or-later).
#include "sharewriter/share_names.h"
#include "sharewriter/wire.h"
#include "job.h"
#include "launcher.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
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

// The pool's socket: the records it sent that wait, the jobs it cancelled,
// and whether it is gone (or asked the helper to end).
class PoolChannel : public JobChannel {
public:
    // Reads what the pool sent: with block, until a record is there;
    // without, what has come (one call, whatever the pool sent at once).
    void Pump(bool block) {
        drain();
        if (!block) {
            readOnce(MSG_DONTWAIT);
            return;
        }
        while (pending_.empty() && !quit_) readOnce(0);
    }
    // Takes the cancels out of what waits.
    void NoteCancels() {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->type == sw::Type::Cancel) {
                cancelled_.insert(it->id);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    bool Cancelled(uint64_t id) override {
        Pump(false);
        NoteCancels();
        return cancelled_.erase(id) > 0 || quit_;
    }
    void Send(const sw::Record& r) override {
        std::string out;
        if (!sw::Encode(r, out)) return;
        std::size_t at = 0;
        while (at < out.size()) {
            const ssize_t n = ::send(kFd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                quit_ = true;
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    bool Quit() const { return quit_; }
    bool Empty() const { return pending_.empty(); }
    sw::Record Next() {
        sw::Record r = std::move(pending_.front());
        pending_.pop_front();
        return r;
    }
    const sw::Record& Front() const { return pending_.front(); }

private:
    void drain() {
        sw::Record r;
        sw::Reader::Status s;
        while ((s = reader_.Next(r)) == sw::Reader::Status::Got) pending_.push_back(std::move(r));
        if (s == sw::Reader::Status::Bad) quit_ = true;  // a malformed stream: the pool is not ours
    }
    // One read from the pool's socket (nothing there yet without waiting,
    // with MSG_DONTWAIT); false when it is gone.
    bool readOnce(int flags) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(kFd, buf, sizeof buf, flags);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) {
                quit_ = true;
                return false;
            }
            reader_.Feed(buf, static_cast<std::size_t>(n));
            drain();
            return true;
        }
    }

    sw::Reader reader_;
    std::deque<sw::Record> pending_;
    bool quit_ = false;
    std::set<uint64_t> cancelled_;  // jobs cancelled before or while they ran
};

// What stands at a path of the share ("" for its root): 0 with st, or the
// errno (ENOENT, and ENOTDIR for a path through a file, when nothing does).
int statOnShare(const Connection& c, const std::string& path, struct stat& st) {
    st = {};
    if (smbc_stat(c.Url(path).c_str(), &st) == 0) return 0;
    return errno ? errno : EIO;
}

void answerStat(JobChannel& ch, const sw::Record& call, sw::Outcome o, int err, const struct stat* st, bool made = false) {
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
        r.fileId = static_cast<uint64_t>(st->st_ino);
    }
    ch.Send(r);
}

bool validCallPath(const std::string& path) { return path.empty() || sw::ValidSharePath(path); }

// Makes the folder when it is missing (its parent must stand): Done when a
// folder stands there afterwards (made when this call made it), ENOTDIR
// when a file does, else the errno.
void runMakeFolder(Connection& c, JobChannel& ch, const sw::Record& call) {
    if (ch.Cancelled(call.id)) return answerStat(ch, call, sw::Outcome::Cancelled, ECANCELED, nullptr);
    if (!validCallPath(call.dest)) return answerStat(ch, call, sw::Outcome::Failed, EINVAL, nullptr);
    struct stat st {};
    if (!call.dest.empty() && smbc_mkdir(c.Url(call.dest).c_str(), 0755) != 0) {
        const int made = errno ? errno : EIO;
        // Something may stand there already (EEXIST, or a server that says
        // otherwise for a name it holds): what it is decides.
        const int e = statOnShare(c, call.dest, st);
        if (e) return answerStat(ch, call, sw::Outcome::Failed, made == EEXIST ? e : made, nullptr);
        if (!S_ISDIR(st.st_mode)) return answerStat(ch, call, sw::Outcome::Failed, ENOTDIR, &st);
        return answerStat(ch, call, sw::Outcome::Done, 0, &st);
    }
    if (const int e = statOnShare(c, call.dest, st)) return answerStat(ch, call, sw::Outcome::Failed, e, nullptr);
    if (!S_ISDIR(st.st_mode)) return answerStat(ch, call, sw::Outcome::Failed, ENOTDIR, &st);
    answerStat(ch, call, sw::Outcome::Done, 0, &st, !call.dest.empty());
}

// What stands at the path: a missing one is Done with nothing there.
void runStat(Connection& c, JobChannel& ch, const sw::Record& call) {
    if (ch.Cancelled(call.id)) return answerStat(ch, call, sw::Outcome::Cancelled, ECANCELED, nullptr);
    if (!validCallPath(call.dest)) return answerStat(ch, call, sw::Outcome::Failed, EINVAL, nullptr);
    struct stat st {};
    const int e = statOnShare(c, call.dest, st);
    if (e == ENOENT || e == ENOTDIR) return answerStat(ch, call, sw::Outcome::Done, 0, nullptr);
    if (e) return answerStat(ch, call, sw::Outcome::Failed, e, nullptr);
    answerStat(ch, call, sw::Outcome::Done, 0, &st);
}

// Every entry of the folder, as the server lists it, in records of at most
// kMaxRecord; the Result counts them, so the pool takes a listing cut short
// (a helper that ended midway) for none.
void runList(Connection& c, JobChannel& ch, const sw::Record& call) {
    if (ch.Cancelled(call.id)) return answerStat(ch, call, sw::Outcome::Cancelled, ECANCELED, nullptr);
    if (!validCallPath(call.dest)) return answerStat(ch, call, sw::Outcome::Failed, EINVAL, nullptr);
    const int d = smbc_opendir(c.Url(call.dest).c_str());
    if (d < 0) {
        int e = errno ? errno : EIO;
        // A file there: the server may say ENOENT or EINVAL for it.
        struct stat st {};
        if (e != ENOTDIR && statOnShare(c, call.dest, st) == 0 && !S_ISDIR(st.st_mode)) e = ENOTDIR;
        return answerStat(ch, call, sw::Outcome::Failed, e, nullptr);
    }
    sw::Record batch;
    batch.type = sw::Type::Entries;
    batch.id = call.id;
    std::size_t batchBytes = sw::kEntriesHead;
    uint64_t sent = 0;
    auto flush = [&] {
        if (batch.entries.empty()) return;
        ch.Send(batch);
        sent += batch.entries.size();
        batch.entries.clear();
        batchBytes = sw::kEntriesHead;
    };
    struct stat st {};
    while (const struct libsmb_file_info* f = smbc_readdirplus2(d, &st)) {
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
        e.fileId = static_cast<uint64_t>(st.st_ino);
        if (batchBytes + sw::EncodedSize(e) > sw::kMaxRecord) {
            flush();
            if (ch.Cancelled(call.id)) {
                smbc_closedir(d);
                return answerStat(ch, call, sw::Outcome::Cancelled, ECANCELED, nullptr);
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
    ch.Send(r);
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

    if (argc > 1 && std::strcmp(argv[1], sw::kLauncherArgument) == 0) {
        PoolChannel first;
        first.Pump(true);
        if (first.Quit() || first.Empty() || first.Front().type != sw::Type::Launch) return 1;
        const sw::Record launch = first.Next();
        RunLauncher(launch);  // returns in a helper it forked, whose Hello comes next on its own socket
    }
    PoolChannel ch;
    Connection conn;
    ch.Pump(true);
    if (ch.Quit() || ch.Empty() || ch.Front().type != sw::Type::Hello) return 1;
    sw::Record hello = ch.Next();
    sw::Record ready;
    ready.type = sw::Type::Ready;
    // A pool of another build: its jobs may not read as they were meant.
    ready.error = hello.version == sw::kVersion ? conn.Connect(hello) : EPROTO;
    std::fill(hello.password.begin(), hello.password.end(), '\0');
    ch.Send(ready);
    if (ready.error) return 1;

    std::vector<char> buffer(kChunk);
    while (!ch.Quit()) {
        if (ch.Empty()) ch.Pump(true);
        ch.NoteCancels();
        if (ch.Quit() || ch.Empty()) continue;
        const sw::Record r = ch.Next();
        switch (r.type) {
        case sw::Type::Job:
            RunJob(conn, ch, r, buffer);
            break;
        case sw::Type::Tidy:
            RunTidy(conn, ch, r);
            break;
        case sw::Type::Restore:
            RunRestore(conn, ch, r);
            break;
        case sw::Type::MakeFolder:
            runMakeFolder(conn, ch, r);
            break;
        case sw::Type::Stat:
            runStat(conn, ch, r);
            break;
        case sw::Type::List:
            runList(conn, ch, r);
            break;
        default:
            break;  // a cancel for a job already answered
        }
    }
    return 0;
}
