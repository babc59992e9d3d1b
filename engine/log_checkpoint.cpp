#include "engine/log_checkpoint.h"

#include "engine/log_module.h"
#include "rbframework/thread.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Log_Module {

namespace {

// Checkpoints of the task database's write-ahead log during a run, on an OS
// thread of their own. A checkpoint copies the log back into the database
// and syncs both files to the disk: milliseconds of waiting on the disk that
// the run, which commits its rows file by file, would otherwise wait out once
// every thousand pages of log. The log is checkpointed as often as SQLite's
// own rule has it (at a thousand pages), and what a commit guarantees is
// unchanged: a committed row is in the log when its commit returns.
//
// The thread touches nothing but a connection of its own and the state it
// shares with the program, which it holds itself: a thread let go while a
// checkpoint hangs (a disk that stopped answering) ends on its own whenever
// that call returns, and nothing it touches is gone by then.
class Checkpointer {
public:
    // How long the end of a run waits for the checkpoint under way before it
    // lets the thread go: the event loop's thread must not hang on a disk.
    static constexpr auto kFinishLimit = std::chrono::seconds(2);

    ~Checkpointer() { finish(); }

    // A checkpoint of the database at path, unless one is under way.
    void request(const std::string& path) {
        if (rb::InForkedChild()) return;  // a child forked from the program has no thread of this
        std::shared_ptr<State> s;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!state_) {
                state_ = std::make_shared<State>();
                std::thread(&Checkpointer::loop, state_).detach();
            }
            s = state_;
        }
        {
            std::lock_guard<std::mutex> lock(s->m);
            if (s->busy || s->pending) return;
            s->pending = true;
            s->path = path;
        }
        s->cv.notify_one();
    }
    // Waits until no checkpoint is under way or asked for, at most limit (a
    // disk that stopped answering holds a checkpoint's sync for good).
    void waitIdle(std::chrono::milliseconds limit) {
        if (rb::InForkedChild()) return;
        const auto s = current();
        if (!s) return;
        std::unique_lock<std::mutex> lock(s->m);
        s->idle.wait_for(lock, limit, [&] { return !s->busy && !s->pending; });
    }
    // Waits for the checkpoint under way, at most kFinishLimit, and lets the
    // thread go: it ends after that checkpoint.
    void finish() {
        if (rb::InForkedChild()) return;
        std::shared_ptr<State> s;
        {
            std::lock_guard<std::mutex> guard(lock_);
            s = std::move(state_);
        }
        if (!s) return;
        std::unique_lock<std::mutex> lock(s->m);
        s->stop = true;
        s->pending = false;
        s->cv.notify_one();
        s->idle.wait_for(lock, kFinishLimit, [&] { return s->ended; });
    }

    // The checkpoint the thread makes, replaceable by tests.
    static inline std::atomic<Log_Module::CheckpointCall> call{nullptr};

private:
    struct State {
        std::mutex m;
        std::condition_variable cv, idle;
        std::string path;
        bool pending = false, busy = false, stop = false, ended = false;
    };

    std::shared_ptr<State> current() {
        std::lock_guard<std::mutex> guard(lock_);
        return state_;
    }

    static void loop(std::shared_ptr<State> s) {
        sqlite3* db = nullptr;
        std::string open;  // the path db was opened on
        std::unique_lock<std::mutex> lock(s->m);
        for (;;) {
            s->cv.wait(lock, [&] { return s->stop || s->pending; });
            if (s->stop) break;
            s->pending = false;
            s->busy = true;
            const std::string path = s->path;
            lock.unlock();
            if (db && open != path) {
                sqlite3_close_v2(db);
                db = nullptr;
            }
            // An existing database only: a file that went is not made anew.
            if (!db && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(db);
                db = nullptr;
            }
            // A connection meets the log at its first read; before that a
            // checkpoint finds nothing to do.
            if (db && open != path && sqlite3_exec(db, "pragma schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(db);
                db = nullptr;
            }
            if (db) {
                open = path;
                // Passive: it never waits on the run's commits nor holds them
                // up; what it cannot copy now the next one copies.
                if (auto replaced = call.load())
                    replaced(db);
                else
                    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
            lock.lock();
            s->busy = false;
            s->idle.notify_all();
        }
        lock.unlock();
        if (db) sqlite3_close_v2(db);
        lock.lock();
        s->ended = true;
        s->idle.notify_all();
    }

    std::mutex lock_;
    std::shared_ptr<State> state_;  // the thread's, while one runs
};

Checkpointer& checkpointer() {
    static Checkpointer c;
    return c;
}

// The log's size at which the write-ahead log is checkpointed (SQLite's own
// default of a thousand pages, with pages of 4 KiB), and during a run how
// often: every 4 MB of new log on the checkpoint thread. A checkpoint there
// runs beside the run's commits, so it never catches the log up whole, and
// only a whole log is started afresh: at 16 MB the run checkpoints the rest
// itself (a few pages and the two syncs), so the log stays within 16 MB,
// whatever the file's page size.
constexpr long long kCheckpointBytes = 1000LL * 4096;
constexpr long long kRestartBytes = 4000LL * 4096;

}  // namespace

void WalCheckpoints::ReadPageSize(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    if (db && sqlite3_prepare_v2(db, "pragma page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const int size = sqlite3_column_int(st, 0);
        if (size >= 512) pageSize = size;
    }
    sqlite3_finalize(st);
}

int WalCheckpointHook(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<WalCheckpoints*>(self);
    const int checkpointPages = static_cast<int>(std::max<long long>(1, kCheckpointBytes / c->pageSize));
    const int restartPages = static_cast<int>(std::max<long long>(1, kRestartBytes / c->pageSize));
    if (pages < c->askedAt) c->askedAt = 0;  // the log was started afresh
    if (pages < checkpointPages) return SQLITE_OK;
    if (!c->inRun || pages >= restartPages) {
        // SQLite's own rule. In a run the checkpoint under way on the
        // thread is waited for first: this one would be busy, and on a
        // busy machine, where the thread is slow, the log would grow
        // commit after commit. With nobody reading an older state, this
        // one copies the whole log, which the next commit starts afresh.
        if (c->inRun) checkpointer().waitIdle(std::chrono::seconds(2));
        sqlite3_wal_checkpoint(db, name);
    } else if (pages >= c->askedAt + checkpointPages) {
        checkpointer().request(c->path);
        c->askedAt = pages;
    }
    return SQLITE_OK;
}

void FinishCheckpoints() { checkpointer().finish(); }

void SetCheckpointCall(CheckpointCall call) { Checkpointer::call.store(call); }

}  // namespace Log_Module
