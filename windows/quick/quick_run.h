#pragma once
// The steps every quick backup run shares: the slot rotation, the run
// confirmation, the run stored and queued by the task store (with the
// engine's queue log line) and the task window shown.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace backup::quick {

// One quick run at a time. The event loop turns while a run mounts the
// device's share and between the multi-task run's queue rows, so the second
// click of a double click on Run or OK would start a second run inside the
// first (a second mount, a second slot, every flagged task queued twice, a
// window closed under its own handler). A handler takes this first and
// ignores the press when it is not granted.
class RunInProgress {
public:
    RunInProgress() : granted_(!busy_) { busy_ = true; }
    ~RunInProgress() {
        if (granted_) busy_ = false;
    }
    RunInProgress(const RunInProgress&) = delete;
    RunInProgress& operator=(const RunInProgress&) = delete;
    explicit operator bool() const { return granted_; }
    // The run stays in progress after the handler returns, until the token
    // goes: a run stored once a deletion has ended.
    std::shared_ptr<void> KeepUntilStored() {
        if (!granted_) return nullptr;
        granted_ = false;
        return std::shared_ptr<void>(nullptr, [](void*) { busy_ = false; });
    }
    // True while a quick run is under way.
    static bool Active() { return busy_; }

private:
    static inline bool busy_ = false;
    bool granted_;
};

// The task store has its connection (opened when none was tried yet).
bool HasDatabase();

// The rotation 1, 2, 3, 1...: one more than counter, 1 past 3 or below 1.
int NextSlot(int counter);

// The message shown when all three slots wait.
extern const char* const kAllSlotsWaiting;

// The run confirmation, asked only while the task window's running-task
// panel is shown. True to go on.
bool ConfirmRun();

// After the commit: the task window on its Log tab as the current window,
// and the queue thread started by the start rule.
void ShowRun();

// How a single-task run's queueing ended.
enum class Queued { No, DbError, Yes };

// The end of a single-task run, once its source and destination are known:
// a free slot taken from counter by the task store (the full rotation's
// message when there is none), the run confirmation, the run stored by the
// task store (its "DB Error:" message on a failure) and shown. The caller
// hides its windows as the outcome asks, in `then`: at once, or, while a
// deletion holds the database, once the run has been stored after it (the
// handler does not wait for it; at the program's close a run still waiting
// is stored all the same, and `then` is not called).
void QueueSingleRun(int& counter, const std::string& stamp, const std::string& src, const std::string& dst,
                    std::function<void(Queued)> then);

// The two messages of an unreachable default device; where the share
// refused the login (share.loginRefused), the first one says so after its
// own text, in the language in force, and log.txt has a line of it.
void ShowUnreachable(const std::string& hostName, const std::string& ip, bool loginRefused = false);

// Mounts again the share of the device with that MAC, at its mount point
// <volumes folder>/<mac>, as a quick backup mounts the default device's
// share: for a queued run whose destination lies there, kept from an
// earlier start of the program (the mount went with that session). The
// device's address is the one discovery listed for that MAC (else the
// default device's, when it is that MAC). 0 when the share is mounted and
// lists; EHOSTDOWN when no listed device has that MAC, ENOTCONN when its
// share did not mount or list, ECANCELED when the program quit meanwhile.
int RemountDeviceShare(const std::string& mac);

}  // namespace backup::quick
