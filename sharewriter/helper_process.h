#pragma once
// The share writer's helper processes, seen from the program: each started
// with its end of a new socket as its descriptor 3 and an environment of its
// own, given the share by its Hello, and ended by its pid. Used by the pools
// and by the owner of the connections (share_connections.h); nothing here is
// for the rest of the program.
#include "sharewriter/share_writer.h"
#include "sharewriter/wire.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace backup::sharehelper {

constexpr const char* kHelperName = "pellora-smbwriter";

// Starts the helper with its end of a new socket as its fd 3; 0 with its pid
// and the pool's end, or the error. With an argument (the launcher's), the
// helper is started with it.
int Launch(const std::string& helperPath, pid_t& pid, int& fd, const char* argument = nullptr);
// Ends a helper: killed, waited for, its socket closed. One the launcher
// forked (a pidfd given) is killed through its pidfd and waited for until it
// ended (the launcher reaps it); one of the program's own by its pid, and
// reaped.
void End(pid_t pid, int fd, int pidfd = -1);
// Only the kill of End, so that several end side by side before End waits
// for each.
void Kill(pid_t pid, int pidfd = -1);
// True while the helper has not ended (one of the program's own: or ended
// and not reaped yet).
bool Alive(pid_t pid, int pidfd = -1);

// The launcher (tools/smbwriter/launcher.cpp): one helper process, started
// from the helper's program file once, that forks helpers with the SMB
// library's libraries already loaded, so that a pool's helper is up at once.
// Thread-safe.
class Launcher {
public:
    explicit Launcher(std::string helperPath);
    ~Launcher();  // ends the launcher (its helpers end with it)
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    const std::string& Path() const { return path_; }
    // Starts the launcher when it is not up or coming up, and returns at
    // once. One that ended is started again, a few times at most.
    void Start();
    // A helper forked by the launcher, with its end of a new socket as its
    // fd 3: 0 with its pid, the pool's end and a pidfd of it. Else an error,
    // and the caller starts the helper itself: before Start, while the
    // launcher comes up, after it ended, or when it cannot be had (a helper
    // of another build, a kernel without pidfds).
    int Launch(pid_t& pid, int& fd, int& pidfd);
    // True while the launcher comes up, for a few seconds of program time
    // at most since it was started: a helper asked for meanwhile may wait
    // for it (a fork) rather than load the SMB library's libraries itself.
    bool ComingUp();

private:
    enum class State { Idle, Starting, Ready, Failed };
    // Each under m_.
    void start();
    void end(State next);
    // Reads the launcher's answer to Launch `id` into r (the pidfd that came
    // with it into pidfd), waiting for it at most waitMs of program time:
    // NotYet when it has not come by then, Gone when the launcher ended or
    // spoke out of turn.
    enum class Answer { Got, NotYet, Gone };
    Answer answer(uint64_t id, int64_t waitMs, sharewire::Record& r, int& pidfd);

    std::mutex m_;
    const std::string path_;
    State state_ = State::Idle;
    pid_t pid_ = -1;
    int fd_ = -1;
    int starts_ = 0;
    double startedAt_ = 0;  // program ms of the last start
    uint64_t next_ = 1;
    sharewire::Reader reader_;
};
// Writes all of data to the socket; false when it closed.
bool SendAll(int fd, const std::string& data);
// Overwrites a secret before it is let go.
void Wipe(std::string& s);

// The Hello that gives a helper the share, with the SMB library's time-out
// for one request set above the stall bound (its password wiped from the
// record once encoded).
bool EncodeHello(const ShareLogin& login, int64_t stallMs, std::string& out);
// What a Hello for login with that stall bound says, as a key: the server,
// its port, the share, the workgroup and the user, and the bound. "" for a
// login with a password (no helper waits holding one).
std::string HelloKey(const ShareLogin& login, int64_t stallMs);

}  // namespace backup::sharehelper
