#pragma once
// Cooperative threads: Boost.Context fibers, all on the GUI thread.
//
// A thread runs until it yields: Sleep, a loop's YieldPoint(), or a framework
// call that waits (a dialog, a shell command, a blocking job). Only the event
// loop resumes threads, so while event-loop code runs every thread stands at a
// yield point and nothing needs a lock. Kill unwinds the thread's stack (its
// destructors run) by raising ThreadKilled at its yield point; code running in
// a thread must not swallow that exception (catch (...) must rethrow).
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace rb {

struct Fiber;

// Raised inside a killed thread at its yield point. Never catch it for good.
struct ThreadKilled {};

// Raised by Thread::Run when the thread is already running.
class ThreadAlreadyRunningException : public std::exception {
public:
    const char* what() const noexcept override { return "ThreadAlreadyRunningException"; }
};

class Thread {
public:
    enum StateValue { Running = 0, Waiting = 1, Suspended = 2, Sleeping = 3, NotRunning = 4 };

    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The Run event: the thread's body. A subclass may override Event_Run instead.
    std::function<void()> RunHandler;
    virtual void Event_Run() { if (RunHandler) RunHandler(); }

    // Starts the thread; it begins at the event loop's next turn.
    void Run();
    // Ends the thread where it stands; its stack unwinds.
    void Kill();
    // Keeps a thread from being resumed until Resume.
    void Suspend();
    void Resume();
    // 4 not running, 2 suspended, 3 sleeping, 1 waiting, 0 running or ready.
    int State() const;
    // Sleeps this thread (it must be the current thread; otherwise the
    // calling context sleeps). With wakeEarly the thread resumes as soon as
    // nothing else is ready to run.
    void Sleep(int ms, bool wakeEarly = false);

    // Has no effect: the windows set it as they are laid out, but every
    // ready thread is resumed once in each turn of the loop, in the order the
    // threads were started. A thread's share of the processor comes from its
    // yield points (YieldPointIfDue), and nothing in the program needs one
    // thread (the queue thread's 10) to go before the others.
    int Priority = 5;
    // The stack of each fiber in bytes; 0 for the default of 1 MiB.
    int StackSize = 0;

    // The running thread, or nullptr on the event loop.
    static Thread* Current();

private:
    friend struct Fiber;
    std::shared_ptr<Fiber> fiber_;
    bool suspended_ = false;
};

// The yield point that loops call: lets the event loop and other threads run.
void YieldPoint();

// A yield point for tight loops: yields only when the calling thread has
// held the processor for at least `ms` real milliseconds since it last got
// it, so a loop over many small items keeps the windows live without paying
// for a switch per item.
void YieldPointIfDue(int ms = 5);

// Sleeps the calling context: a thread yields; the event loop runs a nested
// loop so timers, sockets and threads keep going.
void SleepCurrent(int ms, bool wakeEarly = false);

// True when the caller runs inside a cooperative thread.
bool InThread();

// Work the calling thread finishes before it lets anything else run: fn(arg)
// is called at the start of each of its waits and yields (a yield point, a
// sleep, a blocking job, a wake-up's wait, a call on the event loop) until it
// is set again; nullptr removes it. Waits inside fn do not call it again, and
// a killed thread does not call it. Outside a thread, does nothing.
void SetBeforeYield(void (*fn)(void*), void* arg);

// Runs fn on the event loop's own stack: directly when the caller is on the
// event loop, else the calling thread yields until fn has run there. Anything
// that runs a nested event loop (modal dialogs) goes through this.
void CallOnEventLoop(const std::function<void()>& fn);

// Runs work that would block (a file copy, a command) on a worker OS thread;
// the calling thread yields (or the event loop keeps turning) until it is
// done. The worker must not touch Qt or program state. When the calling
// thread is killed, `cancel` is set and the worker is joined before the
// thread's stack unwinds, so it may use the caller's locals.
void RunBlocking(const std::function<void(const std::atomic<bool>& cancel)>& work);

// A wake-up from a worker OS thread for a thread that waits on it. Wait
// yields the calling thread (outside a thread: runs a nested event loop)
// until Wake was called, from any OS thread, since the last Wait returned,
// or until timeoutMs of program time passed; true when woken. Copies share
// one wake-up, so a worker keeps a copy that outlives the waiter.
class WakeUp {
public:
    WakeUp();
    bool Wait(int64_t timeoutMs);
    void Wake() const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

// True in a child process forked from the program: Qt's own threads did
// not come along, so the child does not turn the event loop (its paints
// would wait for them for ever) and runs worker jobs on its own thread.
bool InForkedChild();

// Ends every live thread (program shut-down).
void KillAllThreads();

} // namespace rb
