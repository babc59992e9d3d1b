#include "backup/engine/log_writer.h"

#include "rbframework/database.h"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace Log_Module {

// What the run's thread and the writer's share, under m.
struct RowWriter::Shared {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::mutex m;
    std::condition_variable toWriter, toCaller;
    std::vector<StoredRow> incoming;  // handed, not yet taken by the writer
    uint64_t asked = 0, answered = 0;  // commits asked for and answered
    bool giveUp = false;
    bool stop = false;
    Outcome outcome;  // of the last commit answered
    std::thread thread;
};

RowWriter::RowWriter(sqlite3* db, sqlite3_stmt* insert) : shared_(std::make_shared<Shared>()) {
    shared_->db = db;
    shared_->insert = insert;
    shared_->thread = std::thread(&RowWriter::loop, shared_);
}

RowWriter::~RowWriter() {
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->stop = true;
    }
    shared_->toWriter.notify_one();
    shared_->thread.join();
}

void RowWriter::hand(std::vector<StoredRow>& rows) {
    if (rows.empty()) return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        wake = shared_->incoming.empty();
        if (wake)
            shared_->incoming.swap(rows);
        else
            for (auto& r : rows) shared_->incoming.push_back(std::move(r));
    }
    rows.clear();
    // The writer sleeps only when nothing was waiting for it.
    if (wake) shared_->toWriter.notify_one();
}

RowWriter::Outcome RowWriter::commit(bool giveUp) {
    std::unique_lock<std::mutex> lock(shared_->m);
    const uint64_t ticket = ++shared_->asked;
    shared_->giveUp = giveUp;
    shared_->toWriter.notify_one();
    shared_->toCaller.wait(lock, [&] { return shared_->answered >= ticket; });
    return std::move(shared_->outcome);
}

using Outcome = RowWriter::Outcome;

namespace {

// The transaction the writer has in hand: the rows handed since the last
// commit, how many of them are inserted, and whether one was refused.
struct Transaction {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::vector<StoredRow> rows;
    std::size_t inserted = 0;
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

    // Inserts what is not inserted yet; stops at a busy database (the rows
    // wait) or a refusal (the transaction is lost).
    void insertRows() {
        while (!refused && inserted < rows.size()) {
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
            const StoredRow& r = rows[inserted];
            // The texts outlive the step: they are not copied.
            sqlite3_bind_int(insert, 1, r.t_id);
            sqlite3_bind_text(insert, 2, r.when.data(), static_cast<int>(r.when.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, r.mesg.data(), static_cast<int>(r.mesg.size()), SQLITE_STATIC);
            sqlite3_bind_int(insert, 4, r.err_code);
            const int rc = sqlite3_step(insert);
            sqlite3_reset(insert);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
                fail("the row was not written");
                return;
            }
            ++inserted;
        }
    }

    Outcome lose() {
        Outcome o;
        o.kind = Outcome::Lost;
        o.failure = failure.empty() ? std::string("database is locked") : failure;
        o.lost.reserve(rows.size());
        for (auto& r : rows) o.lost.push_back(std::move(r.mesg));
        reset();
        return o;
    }

    void reset() {
        if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        open = refused = busy = false;
        rows.clear();
        inserted = 0;
        failure.clear();
    }

    Outcome commit(bool giveUp) {
        if (!refused && inserted < rows.size() && busy) {
            if (!giveUp) return Outcome{Outcome::Busy, {}, {}};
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
        rows.clear();
        inserted = 0;
        return Outcome{};
    }
};

}  // namespace

void RowWriter::loop(std::shared_ptr<Shared> s) {
    Transaction t;
    t.db = s->db;
    t.insert = s->insert;
    std::unique_lock<std::mutex> lock(s->m);
    for (;;) {
        s->toWriter.wait(lock, [&] { return s->stop || !s->incoming.empty() || s->asked > s->answered; });
        const bool commitAsked = s->asked > s->answered;
        const bool giveUp = s->giveUp;
        const bool stop = s->stop;
        std::vector<StoredRow> taken;
        taken.swap(s->incoming);
        lock.unlock();

        if (t.rows.empty())
            t.rows.swap(taken);
        else
            for (auto& r : taken) t.rows.push_back(std::move(r));
        // A database another writer holds is tried again only when the run
        // asks for a commit: its thread paces the tries.
        if (!t.busy || commitAsked) t.insertRows();
        Outcome outcome;
        if (commitAsked) outcome = t.commit(giveUp);

        lock.lock();
        if (commitAsked) {
            s->outcome = std::move(outcome);
            s->answered = s->asked;
            s->toCaller.notify_all();
        }
        if (stop && s->incoming.empty() && s->asked == s->answered) break;
    }
    lock.unlock();
    t.reset();
    if (t.waitLowered) sqlite3_busy_timeout(s->db, rb::BusyWaiter::kBlockingMs);
}

}  // namespace Log_Module
