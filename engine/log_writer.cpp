#include "engine/log_writer.h"

#include "rbframework/database.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace Log_Module {

using Outcome = RowWriter::Outcome;

namespace {

// The rows one turn of the writer inserts at most: a commit asked for
// meanwhile waits for no more than these.
constexpr std::size_t kRowsPerTurn = 64;

// Rows as they were handed over, a few dozen to a chunk: no buffer grows
// with the rows of a transaction.
using Chunks = std::vector<RowChunk>;

void append(Chunks& to, Chunks& from) {
    if (to.empty())
        to.swap(from);
    else
        for (auto& c : from) to.push_back(std::move(c));
    from.clear();
}

// The transaction in hand on the connection: the rows handed since the last
// commit, how many of them are inserted, and whether one was refused. Used
// by whichever thread holds the connection (see Shared::claimed).
struct Transaction {
    sqlite3* db = nullptr;
    RowWriter::Inserts inserts{};
    Chunks rows;
    std::size_t chunk = 0, row = 0;  // the next row to insert
    bool open = false;     // BEGIN was taken
    bool refused = false;  // a row (or the BEGIN) was refused: every row of it is lost
    bool busy = false;     // the last BEGIN met another writer
    bool waitLowered = false;  // SQLite's own wait shortened after a busy answer
    std::string failure;

    void fail(const char* fallback) {
        const char* text = sqlite3_errmsg(db);
        failure = text && *text ? text : fallback;
        if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        open = false;
        refused = true;
    }

    // Inserts up to `most` rows of what is not inserted yet, until *enough
    // (when given) is set; stops at a busy database (the rows wait) or a
    // refusal (the transaction is lost).
    bool allInserted() {
        while (chunk < rows.size() && row >= rows[chunk].size()) {
            ++chunk;
            row = 0;
        }
        return chunk >= rows.size();
    }

    void insertRows(std::size_t most, const std::atomic<bool>* enough = nullptr) {
        for (std::size_t n = 0; n < most && !refused && !allInserted(); ++n) {
            if (enough && enough->load(std::memory_order_relaxed)) return;
            if (!open) {
                const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                if (rb::IsBusyResult(rc)) {
                    busy = true;
                    // SQLite blocked for its whole wait once: later tries ask
                    // once more and no longer (the run's thread paces them).
                    if (!waitLowered) sqlite3_busy_timeout(db, 5);
                    waitLowered = true;
                    return;
                }
                busy = false;
                if (waitLowered) sqlite3_busy_timeout(db, rb::BusyWaiter::kBlockingMs);
                waitLowered = false;
                if (rc != SQLITE_OK) {
                    fail("database is locked");
                    return;
                }
                open = true;
            }
            // The largest statement the rows left in the chunk fill inserts
            // them. The texts outlive the step: they are not copied.
            const RowChunk& c = rows[chunk];
            std::size_t which = 0;
            while (c.size() - row < static_cast<std::size_t>(RowWriter::kRowsPerInsert[which])) ++which;
            sqlite3_stmt* st = inserts[which];
            const std::size_t count = static_cast<std::size_t>(RowWriter::kRowsPerInsert[which]);
            int k = 0;
            for (std::size_t i = row; i < row + count; ++i) {
                const std::string_view when = c.when(i), mesg = c.mesg(i);
                sqlite3_bind_int(st, ++k, c.t_id(i));
                sqlite3_bind_text(st, ++k, when.data(), static_cast<int>(when.size()), SQLITE_STATIC);
                sqlite3_bind_text(st, ++k, mesg.data(), static_cast<int>(mesg.size()), SQLITE_STATIC);
                sqlite3_bind_int(st, ++k, c.err_code(i));
            }
            const int rc = sqlite3_step(st);
            sqlite3_reset(st);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
                fail("the row was not written");
                return;
            }
            row += count;
            n += count - 1;
        }
    }

    Outcome lose() {
        Outcome o;
        o.kind = Outcome::Lost;
        o.failure = failure.empty() ? std::string("database is locked") : failure;
        for (const auto& c : rows)
            for (std::size_t i = 0; i < c.size(); ++i) o.lost.emplace_back(c.mesg(i));
        reset();
        return o;
    }

    void reset() {
        if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        open = refused = busy = false;
        rows.clear();
        chunk = row = 0;
        failure.clear();
    }

    // Everything inserted and committed (done: the rows, freed after the
    // connection is let go).
    Outcome commit(bool giveUp, Chunks& done) {
        insertRows(static_cast<std::size_t>(-1));
        if (!refused && !allInserted() && busy) {
            if (!giveUp) {
                Outcome o;
                o.kind = Outcome::Busy;
                return o;
            }
            failure = "database is locked";
            return lose();
        }
        if (refused) return lose();
        if (open) {
            const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                fail("the rows were not committed");
                return lose();
            }
            open = false;
        }
        done.swap(rows);
        rows.clear();
        chunk = row = 0;
        return Outcome{};
    }
};

}  // namespace

// What the run's thread and the writer share, under m. The connection (the
// transaction in hand) belongs to whichever of them has claimed it: the
// writer for a turn of inserts, the run's thread for a commit.
struct RowWriter::Shared {
    std::mutex m;
    std::condition_variable cv;
    Chunks incoming;  // handed, not yet taken over by the connection
    bool claimed = false;
    // A commit waits for the connection: the writer's turn ends at the next
    // row, and the writer takes no other turn before the commit.
    std::atomic<bool> wanted{false};
    bool stop = false;
    Transaction t;
    std::thread thread;

    // Claims the connection (m held by lock), takes the rows handed so far.
    void claim(std::unique_lock<std::mutex>& lock) {
        cv.wait(lock, [&] { return !claimed; });
        claimed = true;
        append(t.rows, incoming);
    }
    void release(std::unique_lock<std::mutex>& lock) {
        claimed = false;
        cv.notify_all();
    }
};

RowWriter::RowWriter(sqlite3* db, const Inserts& inserts) : shared_(std::make_shared<Shared>()) {
    static_assert(kRowsPerInsert.back() == 1, "the last rows go one at a time");
    shared_->t.db = db;
    shared_->t.inserts = inserts;
    shared_->thread = std::thread(&RowWriter::loop, shared_);
}

RowWriter::~RowWriter() {
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->stop = true;
    }
    shared_->cv.notify_all();
    shared_->thread.join();
    // What was not committed goes.
    shared_->t.reset();
    if (shared_->t.waitLowered) sqlite3_busy_timeout(shared_->t.db, rb::BusyWaiter::kBlockingMs);
}

void RowChunk::add(int32_t t_id, std::string_view when, std::string_view mesg, int32_t err_code) {
    Row r{t_id, err_code, text_.size(), when.size(), text_.size() + when.size(), mesg.size()};
    text_.append(when).append(mesg);
    rows_.push_back(r);
}

void RowChunk::reserve(std::size_t rows, std::size_t textBytes) {
    rows_.reserve(rows);
    text_.reserve(textBytes);
}

void RowWriter::hand(RowChunk& rows) {
    if (rows.empty()) return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        wake = shared_->incoming.empty();
        shared_->incoming.push_back(std::move(rows));
    }
    rows = {};
    // The writer sleeps only when nothing was waiting for it.
    if (wake) shared_->cv.notify_all();
}

RowWriter::Outcome RowWriter::commit(bool giveUp) {
    // The calling thread inserts what the writer has not yet and commits,
    // itself: it waits only for a turn of the writer under way, never for a
    // thread to be woken.
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.m);
    s.wanted = true;
    s.claim(lock);
    s.wanted = false;
    lock.unlock();
    Chunks done;
    Outcome out = s.t.commit(giveUp, done);
    lock.lock();
    s.release(lock);
    return out;
}

void RowWriter::loop(std::shared_ptr<Shared> sp) {
    Shared& s = *sp;
    std::unique_lock<std::mutex> lock(s.m);
    for (;;) {
        // Rows to insert (unless a busy database waits for the next commit
        // to be tried again).
        s.cv.wait(lock, [&] {
            return s.stop || (!s.claimed && !s.wanted && !s.t.busy && (!s.incoming.empty() || !s.t.allInserted()));
        });
        if (s.stop) break;
        s.claim(lock);
        lock.unlock();
        s.t.insertRows(kRowsPerTurn, &s.wanted);
        lock.lock();
        s.release(lock);
    }
}

}  // namespace Log_Module
