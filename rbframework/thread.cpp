#include "rbframework/thread.h"

#include "rbframework/application.h"
#include "rbframework/clock.h"
#include "rbframework/eventgate.h"
#include "rbframework/eventloop_post.h"
#include "rbframework/worker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <QPointer>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <chrono>
#include <cstdio>
#include <list>
#include <thread>
#include <vector>

// Sanitizer builds are told of every stack switch: AddressSanitizer would
// take a fiber's stack for a buffer overflow of the one it left, and
// ThreadSanitizer keeps one shadow stack per context and cannot follow an
// unannounced switch.
#if defined(__SANITIZE_ADDRESS__)
#define RB_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RB_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RB_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RB_TSAN_FIBERS 1
#endif
#endif
#if RB_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if RB_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context;

namespace rb {

struct Fiber {
    enum St { Ready, Sleeping, Blocked, Done };
    Thread* owner = nullptr;
    ctx::fiber self;      // the fiber while it is suspended
    ctx::fiber back;      // whoever resumed it, while it runs
    St st = Ready;
    double wakeAt = 0;    // real ms (steady clock)
    double resumedAt = 0; // real ms when it last got the processor
    bool wakeEarly = false;
    bool killRequested = false;
    bool unwinding = false;
    bool active = false;
    bool inMainCall = false;  // its CallOnEventLoop is running on the event loop
    void (*beforeYield)(void*) = nullptr;  // see SetBeforeYield
    void* beforeYieldArg = nullptr;
    bool inBeforeYield = false;
    std::function<void()> mainCall;

    // For the sanitizers (see switchTo and friends below).
    const void* stackBottom = nullptr;  // its own stack
    std::size_t stackSize = 0;
    const void* fromBottom = nullptr;   // the stack of whoever resumed it
    std::size_t fromSize = 0;
    void* fakeStack = nullptr;          // its ASan fake frames while it is suspended
    void* tsanFiber = nullptr;          // its ThreadSanitizer context
    void* tsanFrom = nullptr;           // the context of whoever resumed it
};

namespace {

// ---- the stack switches, as the sanitizers must see them. Whoever resumes
// a fiber calls switchTo before the switch and switchedBack after it; the
// fiber calls arrived first thing after every switch into it, and leaving
// (or leavingForGood, when its function has returned) before it switches
// back. Without a sanitizer they are empty.

void switchTo(Fiber* f, void** fakeStackSave) {
#if RB_ASAN_FIBERS
    __sanitizer_start_switch_fiber(fakeStackSave, f->stackBottom, f->stackSize);
#else
    (void)fakeStackSave;
#endif
#if RB_TSAN_FIBERS
    if (!f->tsanFiber) f->tsanFiber = __tsan_create_fiber(0);
    f->tsanFrom = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsanFiber, 0);
#else
    (void)f;
#endif
}

void switchedBack(void* fakeStackSave) {
#if RB_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fakeStackSave, nullptr, nullptr);
#else
    (void)fakeStackSave;
#endif
}

void arrived(Fiber* f) {
#if RB_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(f->fakeStack, &f->fromBottom, &f->fromSize);
    f->fakeStack = nullptr;
#else
    (void)f;
#endif
}

void leaving(Fiber* f) {
#if RB_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&f->fakeStack, f->fromBottom, f->fromSize);
#endif
#if RB_TSAN_FIBERS
    __tsan_switch_to_fiber(f->tsanFrom, 0);
#else
    (void)f;
#endif
}

void leavingForGood(Fiber* f) {
#if RB_ASAN_FIBERS
    // Its fake frames go with it.
    __sanitizer_start_switch_fiber(nullptr, f->fromBottom, f->fromSize);
#endif
#if RB_TSAN_FIBERS
    __tsan_switch_to_fiber(f->tsanFrom, 0);
#else
    (void)f;
#endif
}

// Called by whoever resumed a fiber once its function has returned.
void ended(Fiber* f) {
#if RB_TSAN_FIBERS
    if (f->tsanFiber) __tsan_destroy_fiber(f->tsanFiber);
    f->tsanFiber = nullptr;
#else
    (void)f;
#endif
}

// The fibers' stacks, with a guard page below; a fiber learns where its own
// stack lies (for the sanitizers).
class FiberStack {
public:
    FiberStack(std::size_t size, Fiber* f) : inner_(size), f_(f) {}
    ctx::stack_context allocate() {
        ctx::stack_context sc = inner_.allocate();
        f_->stackBottom = static_cast<char*>(sc.sp) - sc.size;
        f_->stackSize = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept {
#if RB_ASAN_FIBERS
        // The frames a fiber never returned from (its entry, the switch it
        // left by) keep their redzones poisoned, and unmapping the stack
        // does not clear them: whatever is mapped there next would inherit
        // them and be reported as overflowing a stack it is not.
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
        inner_.deallocate(sc);
    }

private:
    ctx::protected_fixedsize_stack inner_;
    Fiber* f_;
};

double realNowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class Scheduler {
public:
    std::list<std::shared_ptr<Fiber>> fibers;
    Fiber* current = nullptr;
    QPointer<QTimer> pump;  // a child of the application object

    // Never destroyed: a thread still alive when the program ends is not
    // unwound after main has returned, when the windows and the other
    // statics its stack refers to are gone (the quit sequence kills every
    // thread while they exist).
    static Scheduler& get() {
        static Scheduler* s = new Scheduler;
        return *s;
    }

    void ensurePump() {
        if (pump || !QCoreApplication::instance()) return;
        pump = new QTimer(QCoreApplication::instance());
        pump->setSingleShot(true);
        pump->setTimerType(Qt::PreciseTimer);
        QObject::connect(pump, &QTimer::timeout, [this] { pumpOnce(); });
    }

    void reschedule() {
        ensurePump();
        if (!pump) return;
        bool ready = false, early = false;
        double next = -1;
        for (auto& f : fibers) {
            if (f->st == Fiber::Done || f->active || !f->owner) continue;
            if (f->owner->State() == Thread::Suspended) continue;
            if (f->st == Fiber::Ready) ready = true;
            if (f->st == Fiber::Sleeping) {
                if (f->wakeEarly) early = true;
                if (next < 0 || f->wakeAt < next) next = f->wakeAt;
            }
        }
        if (ready || early) {
            pump->start(0);
        } else if (next >= 0) {
            double d = next - realNowMs();
            pump->start(d <= 0 ? 0 : static_cast<int>(d + 0.999));
        } else {
            pump->stop();
        }
    }

    void resume(const std::shared_ptr<Fiber>& f) {
        if (f->st == Fiber::Done || f->active) return;
        Fiber* prev = current;
        current = f.get();
        f->active = true;
        f->st = Fiber::Ready;
        f->resumedAt = realNowMs();
        void* fakeStack = nullptr;
        switchTo(f.get(), &fakeStack);
        f->self = std::move(f->self).resume();
        switchedBack(fakeStack);
        f->active = false;
        current = prev;
        if (f->st == Fiber::Done) {
            f->self = ctx::fiber();
            ended(f.get());
        } else if (f->mainCall) {
            // Nested event loops never run on a fiber's stack nor inside the
            // pump's own timer event: the call runs as an event of its own.
            auto call = std::move(f->mainCall);
            f->mainCall = nullptr;
            std::weak_ptr<Fiber> wf = f;
            f->inMainCall = true;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, wf, call] {
                    call();
                    auto p = wf.lock();
                    if (p) p->inMainCall = false;
                    if (p && p->st == Fiber::Blocked) {
                        p->st = Fiber::Ready;
                        reschedule();
                    }
                },
                Qt::QueuedConnection);
        }
    }

    void pumpOnce() {
        double now = realNowMs();
        std::vector<std::shared_ptr<Fiber>> snapshot(fibers.begin(), fibers.end());
        std::vector<std::shared_ptr<Fiber>> ready;
        for (auto& f : snapshot) {
            if (f->st == Fiber::Sleeping && f->wakeAt <= now) f->st = Fiber::Ready;
        }
        for (auto& f : snapshot) {
            if (f->st == Fiber::Ready && !f->active && f->owner && f->owner->State() != Thread::Suspended)
                ready.push_back(f);
        }
        if (ready.empty()) {
            // Nothing else wants to run: early sleepers may wake now.
            for (auto& f : snapshot) {
                if (f->st == Fiber::Sleeping && f->wakeEarly && !f->active && f->owner &&
                    f->owner->State() != Thread::Suspended)
                    ready.push_back(f);
            }
        }
        for (auto& f : ready) {
            if (f->st == Fiber::Done) continue;
            if (f->st == Fiber::Sleeping && !f->wakeEarly) continue;
            resume(f);
        }
        fibers.remove_if([](const std::shared_ptr<Fiber>& f) { return f->st == Fiber::Done; });
        reschedule();
    }

    // Called by every wait of a fiber before it sets its state: the
    // fiber's own work before anything else runs (see SetBeforeYield).
    static void beforeYield(Fiber* f) {
        if (!f || !f->beforeYield || f->inBeforeYield || f->unwinding || f->killRequested) return;
        struct Flag {
            bool& b;
            ~Flag() { b = false; }
        } flag{f->inBeforeYield};
        f->inBeforeYield = true;
        f->beforeYield(f->beforeYieldArg);
    }

    // Called from inside a fiber: give control back to whoever resumed it.
    void yieldCurrent() {
        Fiber* f = current;
        if (!f) return;
        if (f->unwinding) return;  // destructors of a killed thread run straight through
        if (f->killRequested) {
            f->unwinding = true;
            throw ThreadKilled{};
        }
        leaving(f);
        f->back = std::move(f->back).resume();
        arrived(f);
        // Resumed after the program closed: the thread ends as a killed one,
        // whatever it waited for.
        if (ProgramClosed() && std::uncaught_exceptions() == 0) f->killRequested = true;
        if (f->killRequested) {
            f->unwinding = true;
            throw ThreadKilled{};
        }
    }

    std::shared_ptr<Fiber> find(Fiber* raw) {
        for (auto& f : fibers)
            if (f.get() == raw) return f;
        return nullptr;
    }
};

} // namespace

Thread::Thread() = default;

Thread::~Thread() {
    if (fiber_) {
        auto& s = Scheduler::get();
        if (s.current != fiber_.get()) Kill();
        fiber_->owner = nullptr;
    }
}

Thread* Thread::Current() {
    auto* f = Scheduler::get().current;
    return f ? f->owner : nullptr;
}

bool InThread() { return Scheduler::get().current != nullptr; }

void SetBeforeYield(void (*fn)(void*), void* arg) {
    if (Fiber* f = Scheduler::get().current) {
        f->beforeYield = fn;
        f->beforeYieldArg = arg;
    }
}

void Thread::Run() {
    if (fiber_ && fiber_->st != Fiber::Done) {
        if (suspended_) {
            Resume();
            return;
        }
        throw ThreadAlreadyRunningException();
    }
    auto& s = Scheduler::get();
    auto f = std::make_shared<Fiber>();
    f->owner = this;
    std::size_t size = StackSize > 0 ? static_cast<std::size_t>(StackSize) : 1024 * 1024;
    if (size < 256 * 1024) size = 256 * 1024;
    Fiber* raw = f.get();
    f->self = ctx::fiber(std::allocator_arg, FiberStack(size, raw),
                         [raw](ctx::fiber&& back) {
                             arrived(raw);
                             raw->back = std::move(back);
                             try {
                                 if (!raw->killRequested && raw->owner) raw->owner->Event_Run();
                             } catch (const ThreadKilled&) {
                             } catch (const ctx::detail::forced_unwind&) {
                                 throw;
                             } catch (const std::exception& e) {
                                 std::fprintf(stderr, "rb::Thread: uncaught exception: %s\n", e.what());
                             } catch (...) {
                                 std::fprintf(stderr, "rb::Thread: uncaught exception\n");
                             }
                             raw->st = Fiber::Done;
                             leavingForGood(raw);
                             return std::move(raw->back);
                         });
    suspended_ = false;
    fiber_ = f;
    s.fibers.push_back(f);
    s.reschedule();
}

void Thread::Kill() {
    if (!fiber_ || fiber_->st == Fiber::Done) return;
    auto& s = Scheduler::get();
    auto f = fiber_;
    f->killRequested = true;
    suspended_ = false;
    if (s.current == f.get()) {
        f->unwinding = true;
        throw ThreadKilled{};
    }
    // Deeper in the stack, or waiting for a dialog whose call still uses its
    // stack: it ends at its next yield point.
    if (f->active || f->inMainCall) return;
    s.resume(f);
    s.fibers.remove_if([](const std::shared_ptr<Fiber>& x) { return x->st == Fiber::Done; });
    s.reschedule();
}

void Thread::Suspend() {
    suspended_ = true;
    if (fiber_ && Scheduler::get().current == fiber_.get()) {
        Scheduler::beforeYield(fiber_.get());
        while (suspended_) {
            fiber_->st = Fiber::Ready;
            Scheduler::get().yieldCurrent();
        }
    }
}

void Thread::Resume() {
    suspended_ = false;
    Scheduler::get().reschedule();
}

int Thread::State() const {
    if (!fiber_ || fiber_->st == Fiber::Done) return NotRunning;
    if (suspended_) return Suspended;
    switch (fiber_->st) {
    case Fiber::Sleeping: return Sleeping;
    case Fiber::Blocked: return Waiting;
    default: return Running;
    }
}

void Thread::Sleep(int ms, bool wakeEarly) {
    SleepCurrent(ms, wakeEarly);
}

void SleepCurrent(int ms, bool wakeEarly) {
    auto& s = Scheduler::get();
    if (Fiber* f = s.current) {
        Scheduler::beforeYield(f);
        f->st = Fiber::Sleeping;
        f->wakeAt = realNowMs() + static_cast<double>(Clock::realMs(ms));
        f->wakeEarly = wakeEarly;
        s.yieldCurrent();
        f->wakeEarly = false;
        return;
    }
    if (!QCoreApplication::instance() || InForkedChild()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Clock::realMs(ms)));
        return;
    }
    // The handler that waits here keeps the user's input for after it.
    EventLoopWait waiting;
    // The program has ended: nothing more runs, the wait returns at once.
    if (ProgramClosed()) return;
    if (wakeEarly) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(Clock::realMs(ms)), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void YieldPoint() {
    auto& s = Scheduler::get();
    if (Fiber* f = s.current) {
        Scheduler::beforeYield(f);
        f->st = Fiber::Ready;
        s.yieldCurrent();
        return;
    }
    if (QCoreApplication::instance() && !InForkedChild()) {
        EventLoopWait waiting;
        if (!ProgramClosed()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void YieldPointIfDue(int ms) {
    auto& s = Scheduler::get();
    if (Fiber* f = s.current) {
        if (realNowMs() - f->resumedAt < static_cast<double>(ms)) return;
        YieldPoint();
        return;
    }
    // The event loop's own context: it keeps its turns by itself.
    static double last = 0;
    const double now = realNowMs();
    if (now - last < static_cast<double>(ms)) return;
    last = now;
    YieldPoint();
}

void CallOnEventLoop(const std::function<void()>& fn) {
    auto& s = Scheduler::get();
    Fiber* f = s.current;
    if (!f) {
        fn();
        return;
    }
    Scheduler::beforeYield(f);
    f->mainCall = fn;
    f->st = Fiber::Blocked;
    s.yieldCurrent();
}

void RunBlocking(const std::function<void(const std::atomic<bool>&)>& work) {
    // After the program closed, a handler starts no new work: it unwinds.
    EndHandlerIfProgramClosed();
    struct State {
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
    };
    auto st = std::make_shared<State>();
    auto& s = Scheduler::get();
    Fiber* f = s.current;
    Scheduler::beforeYield(f);
    std::weak_ptr<Fiber> wf;
    if (f) wf = s.find(f);
    QObject* app = QCoreApplication::instance();
    std::shared_ptr<QEventLoop> loop;
    if (!f && app) loop = std::make_shared<QEventLoop>();
    std::weak_ptr<QEventLoop> wloop = loop;

    std::thread worker([st, &work, wf, app, wloop] {
        work(st->cancel);
        st->done = true;
        if (app) {
            PostToEventLoop([wf, wloop] {
                if (auto l = wloop.lock()) l->quit();
                if (auto p = wf.lock(); p && p->st == Fiber::Blocked) {
                    p->st = Fiber::Ready;
                    Scheduler::get().reschedule();
                }
            });
        }
    });
    // Joined on every way out, also when the thread is killed while it waits.
    struct Joiner {
        std::thread& t;
        State& s;
        ~Joiner() {
            s.cancel = true;
            if (t.joinable()) t.join();
        }
    } joiner{worker, *st};

    if (f) {
        while (!st->done) {
            f->st = Fiber::Blocked;
            s.yieldCurrent();
        }
    } else if (loop) {
        EventLoopWait waiting;
        while (!st->done) {
            loop->exec();
            // Only the worker's end quits this loop; anything else is the
            // program ending (exec then returns at once, every time): end
            // the work (a command's process group) and wait for it here.
            if (!st->done) {
                st->cancel = true;
                break;
            }
        }
    }
    if (st->done) st->cancel = false;  // finished normally: nothing to cancel
    worker.join();
}

struct WakeUp::State {
    std::atomic<bool> signalled{false};
    // Touched on the event loop's thread only.
    bool waiting = false;
    std::weak_ptr<Fiber> fiber;
    QEventLoop* loop = nullptr;
};

WakeUp::WakeUp() : st_(std::make_shared<State>()) {}

void WakeUp::Wake() const {
    st_->signalled = true;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    std::shared_ptr<State> st = st_;
    PostToEventLoop([st] {
        if (!st->waiting) return;
        if (st->loop) st->loop->quit();
        if (auto f = st->fiber.lock(); f && f->st == Fiber::Sleeping) {
            f->st = Fiber::Ready;
            Scheduler::get().reschedule();
        }
    });
}

bool WakeUp::Wait(int64_t timeoutMs) {
    auto& s = Scheduler::get();
    Scheduler::beforeYield(s.current);
    if (st_->signalled.exchange(false)) return true;
    struct Waiting {
        State& st;
        explicit Waiting(State& x) : st(x) { st.waiting = true; }
        ~Waiting() {
            st.waiting = false;
            st.fiber.reset();
            st.loop = nullptr;
        }
    };
    if (Fiber* f = s.current) {
        Waiting w(*st_);
        st_->fiber = s.find(f);
        f->st = Fiber::Sleeping;
        f->wakeAt = realNowMs() + static_cast<double>(Clock::realMs(timeoutMs));
        f->wakeEarly = false;
        s.yieldCurrent();
    } else if (QCoreApplication::instance()) {
        // The handler that waits here keeps the user's input for after it.
        EventLoopWait waiting;
        QEventLoop loop;
        Waiting w(*st_);
        st_->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(static_cast<int>(Clock::realMs(timeoutMs)));
        if (!st_->signalled) loop.exec();
    } else {
        const double until = realNowMs() + static_cast<double>(Clock::realMs(timeoutMs));
        while (!st_->signalled && realNowMs() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return st_->signalled.exchange(false);
}

void KillAllThreads() {
    auto& s = Scheduler::get();
    std::vector<std::shared_ptr<Fiber>> snapshot(s.fibers.begin(), s.fibers.end());
    for (auto& f : snapshot)
        if (f->owner && f->st != Fiber::Done && !f->active) f->owner->Kill();
    // What the killed threads left on workers (a cancelled copy) ends
    // before the program does.
    SettleAbandonedWork();
}

} // namespace rb
