#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/dialogs.h"
#include "tests/support/harness.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

struct Tracer {
    std::vector<std::string>* log;
    std::string name;
    ~Tracer() { log->push_back(name + " unwound"); }
};

// The thread started first but due later sleeps on while the other wakes.
// Its sleep begins after the other's and lasts longer, so its wake time is
// the later one however the machine delays either; and it lasts for the
// test's whole "eventually", so that no turn of the loop, however late, can
// find both due at once (threads due together resume in the order they were
// started).
TEST(Thread, SleepOrderFollowsWakeTimes) {
    std::vector<std::string> log;
    rb::Thread a, b;
    a.RunHandler = [&] {
        while (b.State() != rb::Thread::Sleeping) rb::YieldPoint();
        rb::SleepCurrent(rbtest::eventuallyMs());
        log.push_back("a");
    };
    b.RunHandler = [&] { rb::SleepCurrent(10); log.push_back("b"); };
    a.Run();
    b.Run();
    EXPECT_EQ(a.State(), rb::Thread::Running);
    ASSERT_TRUE(rbtest::waitFor([&] { return b.State() == 4; }));
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
    EXPECT_EQ(a.State(), rb::Thread::Sleeping);
    a.Kill();
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
}

TEST(Thread, YieldInterleavesLoops) {
    std::vector<int> log;
    rb::Thread a, b;
    a.RunHandler = [&] { for (int i = 0; i < 3; ++i) { log.push_back(i); rb::YieldPoint(); } };
    b.RunHandler = [&] { for (int i = 10; i < 13; ++i) { log.push_back(i); rb::YieldPoint(); } };
    a.Run();
    b.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return a.State() == 4 && b.State() == 4; }));
    EXPECT_EQ(log, (std::vector<int>{0, 10, 1, 11, 2, 12}));
}

TEST(Thread, KillRunsDestructorsAndEndsTheThread) {
    std::vector<std::string> log;
    rb::Thread t;
    t.RunHandler = [&] {
        Tracer tr{&log, "t"};
        for (;;) rb::SleepCurrent(10);
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return t.State() == rb::Thread::Sleeping; }));
    t.Kill();
    EXPECT_EQ(t.State(), 4);
    EXPECT_EQ(log, (std::vector<std::string>{"t unwound"}));
    // It can run again afterwards.
    t.RunHandler = [&] { log.push_back("again"); };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return t.State() == 4; }));
    EXPECT_EQ(log.back(), "again");
}

TEST(Thread, RunWhileRunningThrows) {
    rb::Thread t;
    t.RunHandler = [] { rb::SleepCurrent(50); };
    t.Run();
    EXPECT_THROW(t.Run(), rb::ThreadAlreadyRunningException);
    t.Kill();
}

TEST(Thread, TimerFiresWhileThreadWaits) {
    int fired = 0;
    rb::Timer timer;
    timer.Period(10);
    timer.Mode(rb::Timer::ModeMultiple);
    timer.Action = [&] { ++fired; };
    bool done = false;
    rb::Thread t;
    t.RunHandler = [&] {
        while (fired < 3) rb::SleepCurrent(5);
        done = true;
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
    timer.Mode(0);
}

TEST(Thread, ModalDialogWhileAnotherThreadSleeps) {
    rbtest::Responder responder;
    int ticks = 0;
    rb::Thread sleeper;
    sleeper.RunHandler = [&] { for (int i = 0; i < 5; ++i) { rb::SleepCurrent(5); ++ticks; } };
    // The dialog stays up until the sleeper has made progress.
    responder.hook = [&](const rb::DialogRecord&, rb::DialogAnswer& a) {
        rbtest::waitFor([&] { return ticks == 5; });
        a.button = "OK";
        return true;
    };
    std::string answered;
    rb::Thread asker;
    asker.RunHandler = [&] { rb::MsgBox("hello"); answered = "yes"; };
    sleeper.Run();
    asker.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return answered == "yes"; }));
    EXPECT_EQ(ticks, 5);
    EXPECT_TRUE(responder.saw("hello"));
}

TEST(Thread, EarlyWakeResumesWhenNothingElseIsReady) {
    rb::Thread t;
    bool done = false;
    t.RunHandler = [&] { rb::SleepCurrent(60000, true); done = true; };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
}

TEST(Thread, RunBlockingKeepsTheLoopTurning) {
    std::atomic<int> fired{0};
    rb::Timer timer;
    timer.Period(5);
    timer.Action = [&] { ++fired; };
    bool done = false;
    rb::Thread t;
    t.RunHandler = [&] {
        // The work lasts until the timer has fired three times meanwhile (or
        // gives up after long enough for any machine).
        rb::RunBlocking([&](const std::atomic<bool>&) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (fired < 3 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        done = true;
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return done; }));
    EXPECT_GE(fired, 3);
    timer.Mode(0);
}

TEST(Thread, KillDuringBlockingJobCancelsAndJoins) {
    std::atomic<bool> sawCancel{false}, working{false};
    rb::Thread t;
    t.RunHandler = [&] {
        rb::RunBlocking([&](const std::atomic<bool>& cancel) {
            working = true;
            while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawCancel = true;
        });
    };
    t.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return working.load(); }));
    t.Kill();
    EXPECT_EQ(t.State(), 4);
    EXPECT_TRUE(sawCancel);
}

#if defined(__SANITIZE_ADDRESS__)
// A thread's stack goes back to the system without the poison of the frames
// it never returned from (its entry, and the switch a killed one left by):
// memory mapped there next is clean.
TEST(Thread, AnEndedThreadLeavesNoPoisonWhereItsStackWas) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed while it slept" : "ended by itself");
        char* where = nullptr;
        rb::Thread t;
        t.StackSize = 256 * 1024;
        t.RunHandler = [&] {
            volatile char local[64] = {};
            where = const_cast<char*>(local);
            if (kill)
                for (;;) rb::SleepCurrent(10);
        };
        t.Run();
        if (kill) {
            ASSERT_TRUE(rbtest::waitFor([&] { return t.State() == rb::Thread::Sleeping; }));
            t.Kill();
        }
        ASSERT_TRUE(rbtest::waitFor([&] { return t.State() == 4; }));
        ASSERT_NE(where, nullptr);
        // Page by page from the thread's frame up to its stack's top, as far
        // as nothing else holds the place.
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        char* first = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(where) & ~(page - 1));
        int mapped = 0;
        for (; mapped < 64; ++mapped) {
            char* at = first + mapped * page;
            void* m = mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (m == MAP_FAILED) break;
            if (m != at) {
                munmap(m, page);
                break;
            }
            EXPECT_EQ(__asan_region_is_poisoned(at, page), nullptr) << "page " << mapped;
            munmap(at, page);
        }
        EXPECT_GT(mapped, 0);
    }
}
#endif

} // namespace
