#pragma once
// Work that can block for good (a call on a share that stopped answering)
// on a worker OS thread that may outlive its caller.
//
// A call stuck in the kernel cannot be interrupted, so the caller does not
// wait for it for ever: when the work has made no progress for the stall
// time (program time, see Clock), the caller gets Stalled back and goes on,
// and the work is left to end by itself once its call returns. The work must
// therefore own everything it touches (capture by value or shared_ptr), and,
// like all worker code, never touch Qt or the program's state.
//
// Jobs run one after another on a worker thread that stays for a moment
// after each job, so a loop over many small files pays little per job; a
// job that stalls takes its worker with it, and the next job gets a new one.
//
// Why these lanes and not a thread pool (QThreadPool, std::async): a pool
// has a fixed number of threads, and each call stuck on a dead share would
// hold one of them for good until nothing runs; a lane is left to its stuck
// call and replaced. A pool gives no order between tasks, while a caller's
// jobs (a file's open, writes and rename) must run in the order given. And
// a pool is waited for when it goes (QThreadPool's destructor waits for
// every task), so a hung call would hang the quit; a lane's thread is
// detached, and the program waits for abandoned work a second at most
// (SettleAbandonedWork).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rb {

struct WorkerJob {
    std::atomic<bool> cancel{false};    // set when the caller stops waiting
    std::atomic<uint64_t> progress{0};  // moved on by the work as it gets on
};

enum class WorkerResult { Done, Stalled };

// Runs work on a worker while the calling cooperative thread yields (on the
// event loop: a nested loop turns). When the calling thread is killed, the
// job's cancel is set and the work left to end by itself.
WorkerResult RunOnWorker(std::function<void(WorkerJob&)> work, int64_t stallMs);

// Work handed to a worker now and waited for later (or never), so that the
// caller gets on with something else meanwhile: RunOnWorker is the two in
// one. QueueOnWorker hands it to the caller's worker, where tasks run one at
// a time in the order they were handed over; StartOnWorker to a worker of
// its own, so that several run at once (files copied into a share, where
// each file costs round trips to the server rather than work here). At
// most kMaxStartedWork such workers are made; more tasks wait for one.
struct WorkerTask;
constexpr int kMaxStartedWork = 8;
std::shared_ptr<WorkerTask> QueueOnWorker(std::function<void(WorkerJob&)> work);
std::shared_ptr<WorkerTask> StartOnWorker(std::function<void(WorkerJob&)> work);
// A group of workers of a caller's own, for work that runs beside the rest
// of the program's: up to `lanes` tasks of the group run at once. The
// group's tasks wait in one queue, in the order handed over, and each worker
// takes the next as soon as it is free, one after another without a sleep
// in between: a worker sleeps only when the queue is empty, and a task
// never waits behind another worker's call, also not behind one that hangs.
// Its tasks are waited for as any other (WaitForWorker); a worker whose
// task stalled leaves the group (the others, and a new one, take the rest),
// and a task given up before any worker took it leaves the queue and never
// runs. The group going does not wait for its tasks: they run to their end.
class WorkerGroup {
public:
    explicit WorkerGroup(int lanes);
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    // A task that starts as soon as it can: a sleeping worker is woken (or
    // one made) when no awake worker is free to take it.
    std::shared_ptr<WorkerTask> Start(std::function<void(WorkerJob&)> work);
    // A task of a stream of many (the files of a walk), handed over without
    // a wake-up each: a sleeping worker is woken only when no worker is
    // awake, or when kGatheredWork tasks wait for each awake one. Flush
    // wakes workers for every task waiting (the caller goes on to other
    // work); a wait for tasks of the group (WaitForWorker, WaitForAllWork)
    // flushes first.
    std::shared_ptr<WorkerTask> Queue(std::function<void(WorkerJob&)> work);
    void Flush();
    static constexpr std::size_t kGatheredWork = 4;

    struct Pool;

private:
    std::shared_ptr<Pool> pool_;
};

// Waits for every task of tasks, woken once when the last of them ends
// rather than once for each: for a caller that goes on only once all of
// them have ended. True when they have; false as soon as the wait looks
// like a wait for a call that may hang (none of them ended or moved its
// progress for a quarter of stallMs, a second at most): the caller then
// waits for each (WaitForWorker), which holds the stall rule. A kill of the
// calling thread ends the wait as it ends any. Tasks waited for already are
// not waited for.
bool WaitForAllWork(const std::vector<std::shared_ptr<WorkerTask>>& tasks, int64_t stallMs);

// Work that may take seconds without a call that hangs (a long database
// write): on a worker of its own that no other task shares, so that it
// neither waits behind other work nor holds any up (a copy queued behind it
// would make no progress and be taken for stalled).
std::shared_ptr<WorkerTask> StartOnOwnWorker(std::function<void(WorkerJob&)> work);
// Work no worker of the program runs: answered from elsewhere (a helper
// process of a pool, whose own thread calls AnswerTask). The party that
// answers owns the stall rule and answers every task in the end, so a wait
// on such a task (WaitForWorker) sets it no bound of its own and never
// takes it for stalled, and it never counts in StalledWorkPending. `cancel`
// runs at most once, on the caller's thread, when the caller gives the task
// up (its waiting thread killed, AbandonWork); the answer comes all the same.
std::shared_ptr<WorkerTask> AnsweredTask(std::function<void()> cancel);
// Ends an answered task; from any thread, once. The thread waiting for it
// is woken through the event loop.
void AnswerTask(const std::shared_ptr<WorkerTask>& task);

// Waits for a task as RunOnWorker waits for its work (the stall time
// counted from the call; Stalled leaves the work to end by itself; when the
// calling thread is killed meanwhile, the work is cancelled and abandoned as
// by AbandonWork with a grace of a second); at most once per task. A task never waited for runs to
// its end, and what it captured goes with it.
WorkerResult WaitForWorker(const std::shared_ptr<WorkerTask>& task, int64_t stallMs);
// True once the task's work has ended.
bool WorkDone(const std::shared_ptr<WorkerTask>& task);
// Cancels tasks that will not be waited for and leaves them to end on their
// workers; the caller never waits for them (on the event loop the windows
// would stop meanwhile). A task that has not ended graceMs of program time
// later counts as stalled (StalledWorkPending) until it ends.
void AbandonWork(const std::vector<std::shared_ptr<WorkerTask>>& tasks, int64_t graceMs);

// Where a stall belongs. Work carries the stall key of the place it works on
// (a run's destination): the key of the StallScope that stands on the
// calling cooperative thread (or the event loop) when the work is handed
// over, fixed with the work from then on. A call that hangs on one
// destination says nothing of another: a run elsewhere goes on as if
// nothing stalled. Work handed over outside any scope has the empty key.
class StallScope {
public:
    explicit StallScope(std::string key);
    ~StallScope();
    StallScope(const StallScope&) = delete;
    StallScope& operator=(const StallScope&) = delete;

private:
    const void* owner_;
    std::string outer_;
};
// The key of the scope standing on the calling thread ("" for none).
std::string CurrentStallKey();

// True while work of the calling thread's stall key (see StallScope), or of
// `key`, that stalled has not ended yet: the place it works on (a share
// that stopped answering) is still holding one of its calls.
bool StalledWorkPending();
bool StalledWorkPending(const std::string& key);
// The same for work of any key (program shut-down, tests).
bool AnyStalledWorkPending();

// Tests: stall times measured on a clock the test moves, in place of program
// time. While it is held, no time passes for stalls but what
// AdvanceStallClock adds, so a busy machine never makes work look stalled and
// a test makes a call stall exactly when it means to. Released: program time.
void HoldStallClock();
void AdvanceStallClock(int64_t ms);
void ReleaseStallClock();
// Tests: how long an idle worker thread waits for its next job before it
// ends, from its next wait on (0: half a second, as in the program). A test
// that raises it keeps a worker asleep for as long as no job wakes it.
void SetWorkerIdleMs(int64_t ms);
// Now on the clock stalls are measured on (program ms, or the held clock):
// for other code that bounds work by its progress (the share writer's pool).
double StallClockMs();
// How many jobs have been left to themselves (stalled or abandoned) since
// start-up; any thread may ask. A hung call that a test stages moves the
// stall clock until this moves.
uint64_t WorkLeftCount();
// How many cooperative threads wait now on an answered task that has not
// been answered. A test that holds the stall clock moves it once the run
// waits on nothing but such an answer (a pool's), so that the move passes
// the clock of the work the run waits on.
int UnansweredWaits();

// Program shut-down (the windows are gone): waits on the calling thread, a
// second of real time at most in all, for the work given up to end, so that
// a cancelled copy drops its temporary file before the program ends. Work
// that still hangs then is left.
void SettleAbandonedWork();

}  // namespace rb
