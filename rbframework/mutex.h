#pragma once
// A named lock between processes: flock on <lock folder>/<name>.lock. The
// lock folder is PELLORA_LOCK_DIR, else /tmp/pellora-locks. The system drops
// the lock when the process ends, however it ends.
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
    static std::string lockFolder();

private:
    std::string name_;
    int fd_ = -1;
};

} // namespace rb
