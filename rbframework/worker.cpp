#include "rbframework/worker.h"

#include "rbframework/clock.h"
#include "rbframework/thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>


namespace rb {

namespace {

// In a child forked from the program no worker thread came along: the child
// runs its work on its own thread.
std::atomic<bool> g_forkedChild{false};
const bool g_atFork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forkedChild = true; });
    return true;
}();

struct Lane;

std::atomic<uint64_t> g_workLeft{0};
// How long an idle worker thread stays for the next job (SetWorkerIdleMs).
constexpr int64_t kWorkerIdleMs = 500;
std::atomic<int64_t> g_workerIdleMs{kWorkerIdleMs};
std::atomic<bool> g_stallClockHeld{false};
std::atomic<int64_t> g_stallClockMs{0};
// Waits on answered tasks whose answer has not come (UnansweredWaits); the
// count and WorkerTask::unanswered under the mutex, with the task's answer.
std::mutex g_unansweredMutex;
int g_unanswered = 0;
// The counts of the waits for several tasks at once (Latch).
std::mutex g_latchMutex;

// The time stall times are measured in.
double stallNow() { return g_stallClockHeld ? static_cast<double>(g_stallClockMs.load()) : Clock::programMs(); }

}  // namespace

// A wait for several tasks at once: the tasks that have not ended, the
// last of them to end wakes the waiting thread.
struct Latch {
    std::size_t remaining = 0;  // under g_latchMutex
    WakeUp wake;
};

struct WorkerTask : WorkerJob {
    std::function<void(WorkerJob&)> work;
    std::atomic<bool> done{false};
    std::atomic<bool> callerWaits{false};
    bool waited = false;  // WaitForWorker was called (on the caller's thread only)
    // Given up (on the caller's thread only): from this program time on, the
    // work counts as stalled until it ends.
    double stalledFrom = 0;
    WakeUp wake;
    Lane* lane = nullptr;  // the worker it was given to
    // Answered from elsewhere (AnsweredTask): no lane, no bound of its own.
    bool answered = false;
    std::function<void()> onCancel;  // the caller's thread only
    bool unanswered = false;  // counted in g_unanswered (under g_unansweredMutex)
    std::string stallKey;        // where a stall of it belongs (StallScope)
    // Handed to a group (WorkerGroup): its queue, and the worker that took
    // it while it runs (under the pool's mutex).
    std::shared_ptr<WorkerGroup::Pool> pool;
    struct PoolWorker* worker = nullptr;
    // A wait for several tasks at once (WaitForAllWork) that counts this
    // one: set with latched, the count under g_latchMutex.
    std::atomic<bool> latched{false};
    std::shared_ptr<struct Latch> latch;
    bool latchCounted = false;
};

namespace {

using Job = WorkerTask;

// A task that has ended counts in the wait for several tasks that holds it.
void countInLatch(Job& job) {
    WakeUp wake;
    {
        std::lock_guard<std::mutex> lk(g_latchMutex);
        if (!job.latch || job.latchCounted) return;
        job.latchCounted = true;
        if (--job.latch->remaining > 0) return;
        wake = job.latch->wake;
    }
    wake.Wake();
}

// The job has ended (done is set): whoever waits for it is woken.
void wakeWaiters(Job& job) {
    if (job.callerWaits) job.wake.Wake();
    if (job.latched) countInLatch(job);
}

// One worker thread and its queue. The thread ends after a short idle time;
// the next job starts it again.
struct Lane : std::enable_shared_from_this<Lane> {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> queue;
    std::atomic<int> busy{0};  // jobs given and not ended
    std::atomic<bool> left{false};  // left to a job that stalled (see leaveLane)
    bool running = false;

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard<std::mutex> lock(m);
            job->lane = this;
            queue.push_back(job);
            ++busy;
            if (!running) {
                running = true;
                std::thread([self = shared_from_this()] { self->run(); }).detach();
                return;
            }
        }
        // Woken after the lock is let go: the worker does not wake only to
        // wait for it.
        cv.notify_one();
    }

    void run() {
        using namespace std::chrono;
        for (;;) {
            // The thread sleeps until a job comes (submit wakes it), and
            // ends after half a second without one.
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m);
                if (!cv.wait_for(lock, milliseconds(g_workerIdleMs.load()), [this] { return !queue.empty(); })) {
                    running = false;
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
            }
            job->work(*job);
            job->work = nullptr;  // what it captured goes now, on this thread
            --busy;
            job->done = true;
            wakeWaiters(*job);
        }
    }
};


}  // namespace

// A worker of a group (WorkerGroup): it sleeps, when the group's queue is
// empty, until it is woken or its idle time runs out.
struct PoolWorker {
    std::condition_variable cv;
    bool woken = false;  // under the pool's mutex
    bool left = false;   // left to a task given up (under the pool's mutex)
};

// A group's queue and workers. A worker takes the queue's tasks one after
// another, each as soon as it is free; it sleeps only when the queue is
// empty, so a stream of tasks handed over while the workers are busy costs
// no wake-up. The counts say who takes what comes: while a task waits,
// some worker is awake (not asleep) to take it.
struct WorkerGroup::Pool : std::enable_shared_from_this<WorkerGroup::Pool> {
    std::mutex m;
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::shared_ptr<PoolWorker>> sleeping;  // the last to fall asleep is woken first
    std::size_t most = 1;
    std::size_t live = 0;     // workers not left to a task given up
    std::size_t awake = 0;    // of them, those not asleep
    std::size_t running = 0;  // of them, those in a task

    enum class Left { Ended, Dropped, Running };

    // The workers a change under the lock woke or made, told once the lock
    // is let go (a woken worker then finds the lock free).
    struct Wakes {
        std::vector<std::shared_ptr<PoolWorker>> woken;
        std::size_t made = 0;
    };

    // Under m: one more worker awake, the last one asleep or a new one;
    // false when every worker the group may have is awake.
    bool wakeOne(Wakes& w) {
        if (!sleeping.empty()) {
            auto worker = std::move(sleeping.back());
            sleeping.pop_back();
            worker->woken = true;
            ++awake;
            w.woken.push_back(std::move(worker));
            return true;
        }
        if (live >= most) return false;
        ++live;
        ++awake;
        ++w.made;
        return true;
    }

    // Under m: workers woken until `tasks` tasks each find one free.
    void wakeFor(std::size_t tasks, Wakes& w) {
        while (awake - running < tasks && wakeOne(w)) {
        }
    }

    void tell(Wakes& w) {
        for (auto& worker : w.woken) worker->cv.notify_one();
        for (; w.made > 0; --w.made)
            std::thread([self = shared_from_this()] { self->run(std::make_shared<PoolWorker>()); }).detach();
    }

    // Queues job; gathered: see WorkerGroup::Queue.
    void hand(const std::shared_ptr<Job>& job, bool gathered) {
        Wakes w;
        {
            std::lock_guard<std::mutex> lock(m);
            job->pool = shared_from_this();
            queue.push_back(job);
            if (!gathered)
                wakeFor(queue.size(), w);
            else if (awake == 0 || queue.size() >= kGatheredWork * awake)
                wakeOne(w);
        }
        tell(w);
    }

    void flush() {
        Wakes w;
        {
            std::lock_guard<std::mutex> lock(m);
            wakeFor(queue.size(), w);
        }
        tell(w);
    }

    // The caller gives job up: a task no worker took leaves the queue and
    // never runs; the worker of one under way leaves the group with it (it
    // takes nothing more), and what waits is taken by the others.
    Left leave(const std::shared_ptr<Job>& job) {
        Wakes w;
        Left r = Left::Running;
        {
            std::lock_guard<std::mutex> lock(m);
            if (job->done) return Left::Ended;
            if (PoolWorker* worker = job->worker) {
                worker->left = true;
                --live;
                --awake;
                --running;
                wakeFor(queue.size(), w);
            } else {
                queue.erase(std::remove(queue.begin(), queue.end(), job), queue.end());
                job->work = nullptr;
                job->done = true;
                r = Left::Dropped;
            }
        }
        tell(w);
        return r;
    }

    void run(const std::shared_ptr<PoolWorker>& me) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            if (me->left) return;  // (the counts left with it)
            if (queue.empty()) {
                // Asleep until a task wakes it; it ends after its idle time
                // without one.
                --awake;
                me->woken = false;
                sleeping.push_back(me);
                const bool woken = me->cv.wait_for(lock, std::chrono::milliseconds(g_workerIdleMs.load()),
                                                   [&] { return me->woken; });
                if (!woken) {
                    sleeping.erase(std::find(sleeping.begin(), sleeping.end(), me));
                    if (queue.empty()) {
                        --live;
                        return;
                    }
                    ++awake;
                }
                continue;
            }
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            job->worker = me.get();
            ++running;
            lock.unlock();
            job->work(*job);
            job->work = nullptr;  // what it captured goes now, on this thread
            lock.lock();
            job->worker = nullptr;
            if (!me->left) --running;
            job->done = true;
            lock.unlock();
            wakeWaiters(*job);
            job.reset();
            lock.lock();
        }
    }
};

namespace {

std::shared_ptr<Lane>& currentLane() {
    static std::shared_ptr<Lane> lane;
    return lane;
}

// The workers of StartOnWorker, one task each at a time.
std::vector<std::shared_ptr<Lane>>& startedLanes() {
    static std::vector<std::shared_ptr<Lane>> lanes;
    return lanes;
}

std::vector<std::shared_ptr<Job>>& stalledJobs() {
    static std::vector<std::shared_ptr<Job>> jobs;
    return jobs;
}

// The time a job given up while it was waited for (its thread was killed)
// has to end once cancelled before it counts as stalled.
constexpr int64_t kKilledGraceMs = 1000;

// The job is cancelled and its lane left to it: the next job gets a new one,
// and nobody waits for this one. It counts as stalled once graceMs of
// program time have passed without its end (StalledWorkPending).
void leaveLane(const std::shared_ptr<Job>& job, int64_t graceMs) {
    job->cancel = true;
    job->callerWaits = false;
    if (job->pool && job->pool->leave(job) == WorkerGroup::Pool::Left::Dropped) {
        ++g_workLeft;  // (it never ran: nothing of it can hang)
        return;
    }
    job->stalledFrom = Clock::programMs() + static_cast<double>(std::max<int64_t>(0, graceMs));
    if (job->lane) job->lane->left = true;
    if (currentLane().get() == job->lane) currentLane().reset();
    auto& lanes = startedLanes();
    lanes.erase(std::remove_if(lanes.begin(), lanes.end(),
                               [&](const std::shared_ptr<Lane>& l) { return l.get() == job->lane; }),
                lanes.end());
    stalledJobs().push_back(job);
    ++g_workLeft;
}

// The caller gives an answered task up: its answerer is told, and answers
// in its own time (nothing waits for it, nothing counts it as stalled).
void giveUpAnswered(const std::shared_ptr<Job>& job) {
    job->cancel = true;
    job->callerWaits = false;
    if (auto cancel = std::exchange(job->onCancel, nullptr)) cancel();
}

// A wait on an answered task: until its answer, however long; a kill of
// the waiting thread gives it up.
WorkerResult waitAnswered(const std::shared_ptr<Job>& job) {
    struct Leave {
        const std::shared_ptr<Job>& job;
        bool armed = true;
        ~Leave() {
            {
                std::lock_guard<std::mutex> lk(g_unansweredMutex);
                if (std::exchange(job->unanswered, false)) --g_unanswered;
            }
            if (armed && !job->done) giveUpAnswered(job);
        }
    } leave{job};
    job->callerWaits = true;
    {
        std::lock_guard<std::mutex> lk(g_unansweredMutex);
        if (!job->done) {
            job->unanswered = true;
            ++g_unanswered;
        }
    }
    // The answer wakes this thread; the period only keeps a lost wake-up
    // (an application object not there yet) from holding it for good.
    while (!job->done) job->wake.Wait(1000);
    leave.armed = false;
    job->onCancel = nullptr;
    return WorkerResult::Done;
}

WorkerResult waitJob(const std::shared_ptr<Job>& job, int64_t stallMs) {
    if (job->done) return WorkerResult::Done;
    if (job->answered) return waitAnswered(job);
    struct Leave {
        const std::shared_ptr<Job>& job;
        bool armed = true;
        ~Leave() {
            if (!armed || job->done) return;
            // The calling thread was killed while it waited: the work is
            // cancelled and ends on its worker (a copy then drops its
            // temporary file). Nothing waits for it here, on the event
            // loop's thread, where the windows would stop meanwhile.
            leaveLane(job, kKilledGraceMs);
        }
    } leave{job};
    job->callerWaits = true;
    uint64_t seen = job->progress;
    double lastMove = stallNow();
    const int64_t check = std::max<int64_t>(1, std::min<int64_t>(stallMs / 4, 1000));
    while (!job->done) {
        job->wake.Wait(check);
        if (job->done) break;
        // The time is read on both sides of the progress: a move of the
        // progress counts from after it was seen, and a stall is measured
        // up to before the progress was read, so time that passed while
        // this thread was held up between the two reads is never taken for
        // time without progress.
        const double before = stallNow();
        const uint64_t now = job->progress;
        const double after = stallNow();
        if (now != seen) {
            seen = now;
            lastMove = after;
        } else if (before - lastMove >= static_cast<double>(stallMs)) {
            leave.armed = false;
            leaveLane(job, 0);
            return WorkerResult::Stalled;
        }
    }
    leave.armed = false;
    return WorkerResult::Done;
}

}  // namespace

namespace {

// The stall key standing on each cooperative thread (nullptr: the event
// loop), as its StallScope set it. Only the event loop's OS thread touches it.
std::map<const void*, std::string>& stallKeys() {
    static std::map<const void*, std::string> keys;
    return keys;
}

const void* currentOwner() { return InThread() ? static_cast<const void*>(Thread::Current()) : nullptr; }

}  // namespace

StallScope::StallScope(std::string key) : owner_(currentOwner()) {
    auto& keys = stallKeys();
    auto it = keys.find(owner_);
    outer_ = it != keys.end() ? it->second : std::string();
    keys[owner_] = std::move(key);
}

StallScope::~StallScope() {
    if (outer_.empty())
        stallKeys().erase(owner_);
    else
        stallKeys()[owner_] = outer_;
}

std::string CurrentStallKey() {
    const auto& keys = stallKeys();
    const auto it = keys.find(currentOwner());
    return it != keys.end() ? it->second : std::string();
}

// A job holding work; in a child forked from the program, which has no
// workers, the work is done here and the job comes back done.
std::shared_ptr<Job> makeJob(std::function<void(WorkerJob&)>& work) {
    auto job = std::make_shared<Job>();
    job->stallKey = CurrentStallKey();
    if (InForkedChild()) {
        work(*job);
        job->done = true;
    } else {
        job->work = std::move(work);
    }
    return job;
}

std::shared_ptr<WorkerTask> QueueOnWorker(std::function<void(WorkerJob&)> work) {
    auto job = makeJob(work);
    if (job->done) return job;
    auto& lane = currentLane();
    if (!lane) lane = std::make_shared<Lane>();
    lane->submit(job);
    return job;
}

WorkerResult RunOnWorker(std::function<void(WorkerJob&)> work, int64_t stallMs) {
    return WaitForWorker(QueueOnWorker(std::move(work)), stallMs);
}

WorkerResult WaitForWorker(const std::shared_ptr<WorkerTask>& task, int64_t stallMs) {
    const std::shared_ptr<Job>& job = task;
    if (!job || job->waited) return WorkerResult::Done;
    job->waited = true;
    // A task of a group that waits in its queue has a worker woken for it.
    if (job->pool && !job->done) job->pool->flush();
    // The calling thread sleeps until the worker wakes it (the work's end
    // comes through the event loop): it never spins on the processor.
    return waitJob(job, stallMs);
}

bool WaitForAllWork(const std::vector<std::shared_ptr<WorkerTask>>& tasks, int64_t stallMs) {
    auto latch = std::make_shared<Latch>();
    std::vector<std::shared_ptr<Job>> counted;
    // Each task holds the latch before it is asked whether it ended: a
    // worker that ends it after the question sees the latch and counts it.
    struct Leave {
        std::vector<std::shared_ptr<Job>>& jobs;
        const std::shared_ptr<Latch>& latch;
        ~Leave() {
            std::lock_guard<std::mutex> lk(g_latchMutex);
            for (const auto& j : jobs)
                if (j->latch == latch) {
                    j->latched = false;
                    j->latch.reset();
                }
        }
    } leave{counted, latch};
    {
        std::lock_guard<std::mutex> lk(g_latchMutex);
        for (const auto& t : tasks) {
            if (!t || t->done || t->waited) continue;
            t->latch = latch;
            t->latchCounted = false;
            ++latch->remaining;
            t->latched = true;
            counted.push_back(t);
        }
        for (const auto& j : counted)
            if (j->done && !j->latchCounted) {
                j->latchCounted = true;
                --latch->remaining;
            }
        if (latch->remaining == 0) return true;
    }
    // What waits in a group's queue has its workers woken.
    std::vector<WorkerGroup::Pool*> flushed;
    for (const auto& j : counted)
        if (j->pool && std::find(flushed.begin(), flushed.end(), j->pool.get()) == flushed.end()) {
            flushed.push_back(j->pool.get());
            j->pool->flush();
        }
    // As waitJob measures a stall: the time read on both sides of the
    // tasks' progress (their ends counted in it).
    const int64_t check = std::max<int64_t>(1, std::min<int64_t>(stallMs / 4, 1000));
    auto moved = [&] {
        uint64_t n = 0;
        for (const auto& j : counted) n += j->progress.load() + (j->done ? 1 : 0);
        return n;
    };
    uint64_t seen = moved();
    double lastMove = stallNow();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g_latchMutex);
            if (latch->remaining == 0) return true;
        }
        latch->wake.Wait(check);
        const double before = stallNow();
        const uint64_t now = moved();
        const double after = stallNow();
        if (now != seen) {
            seen = now;
            lastMove = after;
        } else if (before - lastMove >= static_cast<double>(check)) {
            return false;
        }
    }
}

namespace {

// Hands job to a worker of lanes: an idle one, else a new one (up to
// most), else the least busy. Workers left to a stalled job leave first.
void startOnLanes(std::vector<std::shared_ptr<Lane>>& lanes, std::size_t most, const std::shared_ptr<Job>& job) {
    lanes.erase(std::remove_if(lanes.begin(), lanes.end(), [](const std::shared_ptr<Lane>& l) { return l->left.load(); }),
                lanes.end());
    std::shared_ptr<Lane> lane;
    for (const auto& l : lanes)
        if (l->busy == 0) {
            lane = l;
            break;
        }
    if (!lane && lanes.size() < most) {
        lane = std::make_shared<Lane>();
        lanes.push_back(lane);
    }
    if (!lane)
        lane = *std::min_element(lanes.begin(), lanes.end(), [](const auto& a, const auto& b) {
            return a->busy.load() < b->busy.load();
        });
    lane->submit(job);
}

}  // namespace

std::shared_ptr<WorkerTask> StartOnWorker(std::function<void(WorkerJob&)> work) {
    auto job = makeJob(work);
    if (job->done) return job;
    startOnLanes(startedLanes(), static_cast<std::size_t>(kMaxStartedWork), job);
    return job;
}

WorkerGroup::WorkerGroup(int lanes) : pool_(std::make_shared<Pool>()) {
    pool_->most = static_cast<std::size_t>(std::max(1, lanes));
}

// Each worker ends by itself once it has been idle for a moment.
WorkerGroup::~WorkerGroup() = default;

std::shared_ptr<WorkerTask> WorkerGroup::Start(std::function<void(WorkerJob&)> work) {
    auto job = makeJob(work);
    if (!job->done) pool_->hand(job, false);
    return job;
}

std::shared_ptr<WorkerTask> WorkerGroup::Queue(std::function<void(WorkerJob&)> work) {
    auto job = makeJob(work);
    if (!job->done) pool_->hand(job, true);
    return job;
}

void WorkerGroup::Flush() { pool_->flush(); }

std::shared_ptr<WorkerTask> StartOnOwnWorker(std::function<void(WorkerJob&)> work) {
    auto job = makeJob(work);
    if (!job->done) std::make_shared<Lane>()->submit(job);  // its thread keeps the lane
    return job;
}

bool WorkDone(const std::shared_ptr<WorkerTask>& task) { return task->done; }

void AbandonWork(const std::vector<std::shared_ptr<WorkerTask>>& tasks, int64_t graceMs) {
    for (const auto& t : tasks) {
        if (!t || t->done) continue;
        if (t->answered)
            giveUpAnswered(t);
        else
            leaveLane(t, graceMs);
    }
}

std::shared_ptr<WorkerTask> AnsweredTask(std::function<void()> cancel) {
    auto job = std::make_shared<Job>();
    job->answered = true;
    job->onCancel = std::move(cancel);
    return job;
}

void AnswerTask(const std::shared_ptr<WorkerTask>& task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lk(g_unansweredMutex);
        if (task->done.exchange(true)) return;
        if (std::exchange(task->unanswered, false)) --g_unanswered;
    }
    wakeWaiters(*task);
}

bool InForkedChild() { return g_forkedChild; }

void HoldStallClock() {
    g_stallClockMs = static_cast<int64_t>(Clock::programMs());
    g_stallClockHeld = true;
}
void AdvanceStallClock(int64_t ms) { g_stallClockMs += ms; }
void ReleaseStallClock() { g_stallClockHeld = false; }
void SetWorkerIdleMs(int64_t ms) { g_workerIdleMs = ms > 0 ? ms : kWorkerIdleMs; }
double StallClockMs() { return stallNow(); }
uint64_t WorkLeftCount() { return g_workLeft; }
int UnansweredWaits() {
    std::lock_guard<std::mutex> lk(g_unansweredMutex);
    return g_unanswered;
}

void SettleAbandonedWork() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const auto& j : stalledJobs())
        while (!j->done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    AnyStalledWorkPending();  // drops what ended
}

namespace {

// Work given up that has not ended, and whose grace has passed, of `key`
// (nullptr: any key); what ended is dropped.
bool stalledPending(const std::string* key) {
    auto& jobs = stalledJobs();
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const std::shared_ptr<Job>& j) { return j->done.load(); }),
               jobs.end());
    const double now = Clock::programMs();
    return std::any_of(jobs.begin(), jobs.end(), [now, key](const std::shared_ptr<Job>& j) {
        return j->stalledFrom <= now && (!key || j->stallKey == *key);
    });
}

}  // namespace

bool StalledWorkPending() {
    const std::string key = CurrentStallKey();
    return stalledPending(&key);
}
bool StalledWorkPending(const std::string& key) { return stalledPending(&key); }
bool AnyStalledWorkPending() { return stalledPending(nullptr); }

}  // namespace rb
