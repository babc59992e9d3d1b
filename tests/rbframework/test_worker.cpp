// Work on a worker that may hang for good: the caller gives up after the
// stall time and the windows keep turning meanwhile.
#include "rbframework/clock.h"
#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/worker.h"
#include "tests/support/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A gate a worker waits at until the test opens it (a call hung on a share).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// Work hung on a call until the gate opens: while the caller still waits
// for it, it moves the held stall clock past the stall time, so the caller
// gives it up however slowly the machine runs either thread.
std::function<void(rb::WorkerJob&)> hungUntilGivenUp(std::shared_ptr<Gate> gate) {
    const uint64_t left = rb::WorkLeftCount();
    return [gate, left](rb::WorkerJob&) {
        std::unique_lock<std::mutex> lock(gate->m);
        while (!gate->open) {
            if (rb::WorkLeftCount() == left) rb::AdvanceStallClock(61000);
            gate->cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    };
}

// The same, moving the clock on by `step` until this work itself is given
// up (cancelled), whatever else is given up meanwhile.
std::function<void(rb::WorkerJob&)> hungUntilCancelled(std::shared_ptr<Gate> gate, int64_t step = 61000) {
    return [gate, step](rb::WorkerJob& job) {
        std::unique_lock<std::mutex> lock(gate->m);
        while (!gate->open) {
            if (!job.cancel) rb::AdvanceStallClock(step);
            gate->cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    };
}

struct HeldStallClock {
    HeldStallClock() { rb::HoldStallClock(); }
    ~HeldStallClock() { rb::ReleaseStallClock(); }
};

struct FastClock {
    double old = rb::Clock::speed();
    explicit FastClock(double f) { rb::Clock::setSpeed(f); }
    ~FastClock() { rb::Clock::setSpeed(old); }
};

TEST(Worker, WorkWithoutProgressIsLeftAfterTheStallTime) {
    // Stall time passes only when the test moves it, so the event loop is
    // seen turning however slowly a busy machine runs it; the sped-up clock
    // makes the waiting caller look at its work every millisecond.
    FastClock fast(1000);
    HeldStallClock held;
    auto gate = std::make_shared<Gate>();
    std::atomic<int> fired{0};
    rb::Timer timer;
    timer.Period(5);
    timer.Action = [&] { ++fired; };
    std::optional<rb::WorkerResult> result;
    double waited = 0;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    rb::Thread t;
    t.RunHandler = [&] {
        const double t0 = rb::StallClockMs();
        result = rb::RunOnWorker(
            [gate, ended](rb::WorkerJob&) {
                gate->wait();
                *ended = true;
            },
            60000);
        waited = rb::StallClockMs() - t0;
    };
    t.Run();
    // The caller waits for the hung work while the event loop keeps turning.
    ASSERT_TRUE(rbtest::waitFor([&] { return fired >= 3; }, 20000));
    rb::AdvanceStallClock(59000);
    rbtest::waitFor([] { return false; }, 100);
    EXPECT_FALSE(result.has_value());  // not before the stall time
    rb::AdvanceStallClock(2000);
    ASSERT_TRUE(rbtest::waitFor([&] { return result.has_value(); }, 20000));
    timer.Mode(0);
    EXPECT_EQ(*result, rb::WorkerResult::Stalled);
    EXPECT_GE(waited, 60000.0);
    EXPECT_TRUE(rb::StalledWorkPending());
    // The next job does not queue behind the hung one.
    bool next = false;
    rb::Thread u;
    u.RunHandler = [&] { next = rb::RunOnWorker([](rb::WorkerJob&) {}, 60000) == rb::WorkerResult::Done; };
    u.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return next; }, 20000));
    gate->release();
    ASSERT_TRUE(rbtest::waitFor([&] { return !rb::StalledWorkPending(); }, 20000));
    EXPECT_TRUE(*ended);
}

// A stall belongs to the key its work was handed over under: the thread
// that works elsewhere (another key, or none) does not see it, and the key
// stays with the work, not with the scope that stood when it stalled.
TEST(Worker, AStallIsSeenOnlyUnderItsOwnKey) {
    HeldStallClock held;
    auto gate = std::make_shared<Gate>();
    std::optional<rb::WorkerResult> result;
    bool seenInScope = false, seenAfterScope = true;
    rb::Thread t;
    t.RunHandler = [&] {
        {
            rb::StallScope scope("/dest/a");
            // The call hangs; the stall clock runs on until the caller gave up.
            result = rb::RunOnWorker(hungUntilGivenUp(gate), 60000);
            seenInScope = rb::StalledWorkPending();
        }
        seenAfterScope = rb::StalledWorkPending();
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return result.has_value(); }, 20000));
    EXPECT_EQ(*result, rb::WorkerResult::Stalled);
    EXPECT_TRUE(seenInScope);
    EXPECT_FALSE(seenAfterScope);
    EXPECT_TRUE(rb::StalledWorkPending("/dest/a"));
    EXPECT_FALSE(rb::StalledWorkPending("/dest/b"));
    EXPECT_FALSE(rb::StalledWorkPending());  // the event loop works under no key
    EXPECT_TRUE(rb::AnyStalledWorkPending());
    {
        // Another thread's scope of another key, and one of the same key.
        rb::StallScope other("/dest/b");
        EXPECT_FALSE(rb::StalledWorkPending());
        EXPECT_EQ(rb::CurrentStallKey(), "/dest/b");
        {
            rb::StallScope same("/dest/a");
            EXPECT_TRUE(rb::StalledWorkPending());
        }
        EXPECT_EQ(rb::CurrentStallKey(), "/dest/b");
    }
    EXPECT_EQ(rb::CurrentStallKey(), "");
    gate->release();
    ASSERT_TRUE(rbtest::waitFor([&] { return !rb::AnyStalledWorkPending(); }, 20000));
}

// Time for stalls is moved by the work itself, 20 s after each step of
// progress: twenty stall times in all, never one without progress, however
// slowly the machine runs either thread. (The fast clock only makes the
// caller look often.)
TEST(Worker, WorkThatMakesProgressRunsPastTheStallTime) {
    FastClock fast(1000);
    HeldStallClock held;
    std::optional<rb::WorkerResult> result;
    rb::Thread t;
    t.RunHandler = [&] {
        result = rb::RunOnWorker(
            [](rb::WorkerJob& job) {
                for (int i = 0; i < 60; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    job.progress++;
                    rb::AdvanceStallClock(20000);
                }
            },
            60000);
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return result.has_value(); }, 20000));
    EXPECT_EQ(*result, rb::WorkerResult::Done);
}

TEST(Worker, KillCancelsTheWorkAndDoesNotWaitForAHungCall) {
    auto gate = std::make_shared<Gate>();
    auto sawCancel = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    rb::Thread t;
    t.RunHandler = [&] {
        rb::RunOnWorker(
            [gate, sawCancel, ended](rb::WorkerJob& job) {
                gate->wait();
                *sawCancel = job.cancel.load();
                *ended = true;
            },
            60000);
    };
    t.Run();
    rbtest::pump(20);
    const auto t0 = std::chrono::steady_clock::now();
    t.Kill();
    EXPECT_EQ(t.State(), 4);
    // Killed at once, though the call still hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    gate->release();
    ASSERT_TRUE(rbtest::waitFor([&] { return *ended && !rb::StalledWorkPending(); }, 20000));
    EXPECT_TRUE(*sawCancel);
}

// Started work runs side by side: four jobs that each wait until all four
// have begun meet only if they run at once. Run one after another, the first
// waits in vain and the others then give up at once.
TEST(Worker, StartedWorkRunsSideBySide) {
    struct Meeting {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        int met = 0;
        bool missed = false;
    };
    auto meeting = std::make_shared<Meeting>();
    std::vector<std::shared_ptr<rb::WorkerTask>> works;
    for (int i = 0; i < 4; ++i)
        works.push_back(rb::StartOnWorker([meeting](rb::WorkerJob&) {
            std::unique_lock<std::mutex> lock(meeting->m);
            ++meeting->arrived;
            meeting->cv.notify_all();
            const bool all = meeting->cv.wait_for(lock, std::chrono::seconds(20), [&] {
                return meeting->arrived == 4 || meeting->missed;
            }) && meeting->arrived == 4;
            if (all) {
                ++meeting->met;
            } else {
                meeting->missed = true;
                meeting->cv.notify_all();
            }
        }));
    for (auto& w : works) EXPECT_EQ(rb::WaitForWorker(w, 60000), rb::WorkerResult::Done);
    for (auto& w : works) EXPECT_TRUE(rb::WorkDone(w));
    std::lock_guard<std::mutex> lock(meeting->m);
    EXPECT_EQ(meeting->met, 4) << "the work ran one after another";
}

// A worker of a group whose task stalled on a hung call (a folder listing
// on a share that stopped answering) is handed none of the group's later
// work: the next task gets a worker of its own and ends while the call
// still hangs.
TEST(Worker, AGroupsWorkerLeftToAHungCallIsHandedNoMoreWork) {
    HeldStallClock held;
    rb::WorkerGroup group(1);
    auto gate = std::make_shared<Gate>();
    std::optional<rb::WorkerResult> result;
    rb::Thread t;
    t.RunHandler = [&] { result = rb::WaitForWorker(group.Start(hungUntilGivenUp(gate)), 60000); };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(*result, rb::WorkerResult::Stalled);
    auto next = group.Start([](rb::WorkerJob&) {});
    EXPECT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(next); })) << "the next task waits behind the hung call";
    gate->release();
    ASSERT_TRUE(rbtest::waitFor([&] { return !rb::AnyStalledWorkPending(); }));
}

// The state of a thread of this process ('S': asleep), from /proc.
char threadState(pid_t tid) {
    std::string stat;
    if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r")) {
        char buf[512];
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        stat.assign(buf, n);
    }
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

struct LongIdle {
    LongIdle() { rb::SetWorkerIdleMs(3600 * 1000); }
    ~LongIdle() { rb::SetWorkerIdleMs(0); }
};

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A job handed to a worker that sleeps waiting for work wakes it at once,
// whether it is started or queued as one of a stream (no worker is awake to
// take it). The worker's wait for its next job is raised far past the
// test's length, so a worker not woken would sleep on, the job never run.
TEST(Worker, ASleepingWorkerIsWokenWhenAJobComes) {
    LongIdle idle;
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued" : "started");
        rb::WorkerGroup group(1);
        auto tid = std::make_shared<std::atomic<pid_t>>(0);
        auto first = group.Start([tid](rb::WorkerJob&) { *tid = threadId(); });
        // Once its first job ended, the worker sleeps: its only wait is the
        // one for the next job.
        ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(first) && threadState(*tid) == 'S'; }));
        auto ranOn = std::make_shared<std::atomic<pid_t>>(0);
        auto job = [ranOn](rb::WorkerJob&) { *ranOn = threadId(); };
        auto second = queued ? group.Queue(job) : group.Start(job);
        EXPECT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(second); })) << "the sleeping worker was not woken";
        EXPECT_EQ(ranOn->load(), tid->load()) << "the job went to another worker, not the sleeping one";
    }
}

// A stream of tasks queued while a worker of the group is awake wakes no
// other for each task: the awake worker takes them one after another. Only
// once kGatheredWork tasks wait for it is a second worker woken, and it
// takes what waits while the first is still held.
TEST(Worker, QueuedTasksWakeAnotherWorkerOnlyOnceSeveralHaveGathered) {
    LongIdle idle;
    rb::WorkerGroup group(4);
    auto gate = std::make_shared<Gate>();
    auto heldOn = std::make_shared<std::atomic<pid_t>>(0);
    auto held = group.Queue([gate, heldOn](rb::WorkerJob&) {
        *heldOn = threadId();
        gate->wait();
    });
    ASSERT_TRUE(rbtest::waitFor([&] { return heldOn->load() != 0; }));
    struct Ran {
        std::mutex m;
        std::vector<pid_t> threads;
    };
    auto ran = std::make_shared<Ran>();
    auto note = [ran](rb::WorkerJob&) {
        std::lock_guard<std::mutex> lock(ran->m);
        ran->threads.push_back(threadId());
    };
    auto ranCount = [&] {
        std::lock_guard<std::mutex> lock(ran->m);
        return ran->threads.size();
    };
    std::vector<std::shared_ptr<rb::WorkerTask>> tasks;
    for (std::size_t i = 0; i + 1 < rb::WorkerGroup::kGatheredWork; ++i) tasks.push_back(group.Queue(note));
    // No worker was woken for them: nothing runs them while the first is held.
    rbtest::pump(200);
    EXPECT_EQ(ranCount(), 0u) << "a worker was woken for a task while another was awake";
    // One more, and a second worker takes what has gathered.
    tasks.push_back(group.Queue(note));
    EXPECT_TRUE(rbtest::waitFor([&] { return ranCount() == tasks.size(); })) << "no worker was woken for the gathered tasks";
    gate->release();
    for (auto& t : tasks) EXPECT_EQ(rb::WaitForWorker(t, 60000), rb::WorkerResult::Done);
    EXPECT_EQ(rb::WaitForWorker(held, 60000), rb::WorkerResult::Done);
    std::lock_guard<std::mutex> lock(ran->m);
    for (pid_t t : ran->threads) EXPECT_NE(t, heldOn->load());
}

// A task that hangs holds only its own worker: the tasks queued after it
// are taken by another once the hung one is given up (and by the group's
// other workers before), and end while the call still hangs. A task given
// up before any worker took it never runs.
TEST(Worker, TasksQueuedBehindAHungCallGoOnWithoutIt) {
    HeldStallClock held;
    rb::WorkerGroup group(1);
    auto gate = std::make_shared<Gate>();
    auto ranDropped = std::make_shared<std::atomic<bool>>(false);
    auto hung = group.Queue(hungUntilCancelled(gate));
    auto dropped = group.Queue([ranDropped](rb::WorkerJob&) { *ranDropped = true; });
    std::vector<std::shared_ptr<rb::WorkerTask>> after;
    for (int i = 0; i < 3; ++i) after.push_back(group.Queue([](rb::WorkerJob&) {}));
    rb::AbandonWork({dropped}, 0);
    EXPECT_TRUE(rb::WorkDone(dropped)) << "a task no worker took is still waiting";
    std::optional<rb::WorkerResult> result;
    rb::Thread t;
    t.RunHandler = [&] { result = rb::WaitForWorker(hung, 60000); };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(*result, rb::WorkerResult::Stalled);
    for (auto& a : after)
        EXPECT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(a); })) << "a task waits behind the hung call";
    gate->release();
    ASSERT_TRUE(rbtest::waitFor([&] { return !rb::AnyStalledWorkPending(); }));
    EXPECT_FALSE(*ranDropped);
}

// A wait for several tasks ends once the last of them has ended, not
// before; it gives up (false) on tasks of which none moves for a while,
// leaving them to the caller's own wait for each; and a kill of the
// waiting thread ends it at once, the tasks ending later by themselves.
TEST(Worker, AWaitForSeveralTasksEndsWithTheLastOrWhenNoneMoves) {
    HeldStallClock held;
    rb::WorkerGroup group(3);
    {
        SCOPED_TRACE("the last ends");
        std::vector<std::shared_ptr<Gate>> gates;
        std::vector<std::shared_ptr<rb::WorkerTask>> tasks;
        for (int i = 0; i < 3; ++i) {
            gates.push_back(std::make_shared<Gate>());
            tasks.push_back(group.Queue([gate = gates.back()](rb::WorkerJob&) { gate->wait(); }));
        }
        std::optional<bool> all;
        bool allEnded = false;
        rb::Thread t;
        t.RunHandler = [&] {
            all = rb::WaitForAllWork(tasks, 60000);
            allEnded = std::all_of(tasks.begin(), tasks.end(), [](const auto& k) { return rb::WorkDone(k); });
        };
        t.Run();
        gates[2]->release();
        gates[0]->release();
        ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(tasks[0]) && rb::WorkDone(tasks[2]); }));
        rbtest::pump(100);
        EXPECT_FALSE(all.has_value()) << "the wait ended before its last task";
        gates[1]->release();
        ASSERT_TRUE(rbtest::waitFor([&] { return all.has_value(); }));
        EXPECT_TRUE(*all);
        EXPECT_TRUE(allEnded);
    }
    {
        SCOPED_TRACE("one hangs");
        auto gate = std::make_shared<Gate>();
        auto hung = group.Queue(hungUntilCancelled(gate, 1000));
        auto quick = group.Queue([](rb::WorkerJob&) {});
        std::optional<bool> all;
        std::optional<rb::WorkerResult> each;
        rb::Thread t;
        t.RunHandler = [&] {
            all = rb::WaitForAllWork({hung, quick}, 60000);
            each = rb::WaitForWorker(hung, 60000);
        };
        t.Run();
        ASSERT_TRUE(rbtest::waitFor([&] { return each.has_value(); }));
        EXPECT_FALSE(*all);
        EXPECT_EQ(*each, rb::WorkerResult::Stalled);
        EXPECT_TRUE(rb::WorkDone(quick));
        gate->release();
        ASSERT_TRUE(rbtest::waitFor([&] { return !rb::AnyStalledWorkPending(); }));
    }
    {
        SCOPED_TRACE("killed while it waits");
        auto gate = std::make_shared<Gate>();
        std::vector<std::shared_ptr<rb::WorkerTask>> tasks;
        for (int i = 0; i < 2; ++i) tasks.push_back(group.Queue([gate](rb::WorkerJob&) { gate->wait(); }));
        bool returned = false;
        rb::Thread t;
        t.RunHandler = [&] {
            rb::WaitForAllWork(tasks, 60000);
            returned = true;
        };
        t.Run();
        ASSERT_TRUE(rbtest::waitFor([&] { return t.State() == rb::Thread::Sleeping; }));
        t.Kill();
        EXPECT_EQ(t.State(), rb::Thread::NotRunning);
        EXPECT_FALSE(returned);
        gate->release();
        for (auto& k : tasks) EXPECT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(k); }));
    }
}

// Work given up is cancelled; what still hangs is left to end by itself.
TEST(Worker, AbandonedWorkIsCancelledAndLeftWhenItHangs) {
    auto gate = std::make_shared<Gate>();
    auto sawCancel = std::make_shared<std::atomic<int>>(0);
    auto quick = rb::StartOnWorker([sawCancel](rb::WorkerJob& job) {
        while (!job.cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++*sawCancel;
    });
    auto hung = rb::StartOnWorker([gate, sawCancel](rb::WorkerJob& job) {
        gate->wait();
        if (job.cancel) ++*sawCancel;
    });
    rb::AbandonWork({quick, hung}, 200);
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::WorkDone(quick); }, 20000));
    // Once its grace has passed, what still hangs counts as stalled.
    ASSERT_TRUE(rbtest::waitFor([&] { return rb::StalledWorkPending(); }, 20000));
    EXPECT_FALSE(rb::WorkDone(hung));
    gate->release();
    ASSERT_TRUE(rbtest::waitFor([&] { return !rb::StalledWorkPending(); }, 20000));
    EXPECT_EQ(sawCancel->load(), 2);
}

// Work given up while it hangs (a thread killed while it waits for it, as
// Stop does, or work abandoned) is left to its worker at once: the event
// loop's thread never waits for it, also not for its grace. Program time
// barely moves here, so the grace lasts far longer than the test; a hang
// that outlasts a waiting caller ends after a while all the same, and the
// check then tells that the caller waited.
TEST(Worker, StuckWorkGivenUpIsLeftToItsWorkerAtOnce) {
    struct Case {
        const char* name;
        std::function<void(std::function<void(rb::WorkerJob&)>)> startAndGiveUp;
    };
    const std::vector<Case> cases = {
        {"thread killed while it waits",
         [](std::function<void(rb::WorkerJob&)> work) {
             rb::Thread t;
             t.RunHandler = [&] { rb::RunOnWorker(work, 60000); };
             t.Run();
             ASSERT_TRUE(rbtest::waitFor([&] { return t.State() == rb::Thread::Sleeping; }, 20000));
             t.Kill();
             EXPECT_EQ(t.State(), rb::Thread::NotRunning);
         }},
        {"abandoned", [](std::function<void(rb::WorkerJob&)> work) {
             auto task = rb::StartOnWorker(std::move(work));
             rb::AbandonWork({task}, 1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto sawCancel = std::make_shared<std::atomic<bool>>(false);
        std::thread unstick;
        {
            FastClock slow(0.0001);  // a second of program time lasts hours
            // Only for a caller that waits after all: the hang ends by itself.
            unstick = std::thread([gate] {
                {
                    std::unique_lock<std::mutex> lock(gate->m);
                    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
                }
                gate->release();
            });
            c.startAndGiveUp([gate, ended, sawCancel](rb::WorkerJob& job) {
                gate->wait();
                *sawCancel = job.cancel.load();
                *ended = true;
            });
            EXPECT_FALSE(*ended) << "the caller waited for the stuck work";
            EXPECT_FALSE(rb::StalledWorkPending()) << "stalled before its grace has passed";
        }
        // At the real speed again the grace passes: the hung work counts as
        // stalled until it ends.
        FastClock fast(1000);
        ASSERT_TRUE(rbtest::waitFor([&] { return *ended || rb::StalledWorkPending(); }, 20000));
        gate->release();
        unstick.join();
        ASSERT_TRUE(rbtest::waitFor([&] { return !rb::StalledWorkPending(); }, 20000));
        EXPECT_TRUE(*ended);
        EXPECT_TRUE(*sawCancel);
    }
}

TEST(Worker, OnTheEventLoopANestedLoopTurns) {
    int fired = 0;
    rb::Timer timer;
    timer.Period(5);
    timer.Action = [&] { ++fired; };
    const auto r = rb::RunOnWorker(
        [](rb::WorkerJob&) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }, 60000);
    timer.Mode(0);
    EXPECT_EQ(r, rb::WorkerResult::Done);
    EXPECT_GE(fired, 3);
}

// Work handed over ahead runs in order with the work after it, while the
// caller goes on; a task nobody waits for still runs to its end.
TEST(Worker, StartedWorkRunsInOrderAndIsWaitedForLater) {
    auto gate = std::make_shared<Gate>();
    auto order = std::make_shared<std::vector<int>>();
    auto m = std::make_shared<std::mutex>();
    auto note = [order, m](int i) {
        std::lock_guard<std::mutex> lock(*m);
        order->push_back(i);
    };
    auto first = rb::QueueOnWorker([gate, note](rb::WorkerJob&) {
        gate->wait();
        note(1);
    });
    auto dropped = rb::QueueOnWorker([note](rb::WorkerJob&) { note(2); });
    note(0);  // the caller is not held up by either
    gate->release();
    EXPECT_EQ(rb::WaitForWorker(first, 60000), rb::WorkerResult::Done);
    EXPECT_EQ(rb::RunOnWorker([note](rb::WorkerJob&) { note(3); }, 60000), rb::WorkerResult::Done);
    EXPECT_EQ(rb::WaitForWorker(first, 60000), rb::WorkerResult::Done);  // a second wait returns at once
    std::lock_guard<std::mutex> lock(*m);
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
