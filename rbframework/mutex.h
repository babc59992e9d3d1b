#pragma once
// A named lock between processes: flock on <lock folder>/<name>.lock. The
// system drops the lock when the process ends, however it ends.
//
// The lock folder is the user's own: PELLORA_LOCK_DIR when set, else
// $XDG_RUNTIME_DIR/pellora, else pellora/locks in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), each used only when it is the user's
// own (after su they may name another user's). It is created with mode 0700 when
// missing; it must be a folder (not a link) owned by the user, so that no
// other local user can hold, plant or redirect the locks. Lock files are
// opened inside it without following links.
#include <string>

namespace rb {

class Mutex {
public:
    explicit Mutex(const std::string& name);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Takes the lock without waiting; true when this object holds it.
    bool TryEnter();
    void Leave();
    // Why the last TryEnter failed for another reason than a holder:
    // the lock folder's problem; "" when another process holds the lock.
    std::string LastError() const { return error_; }

    static std::string lockFolder();
    // Makes the lock folder when it is missing and checks it: "" when it can
    // be used, else a sentence that says why not.
    static std::string CheckLockFolder();

private:
    std::string name_;
    int fd_ = -1;
    std::string error_;
};

} // namespace rb
