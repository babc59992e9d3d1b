#pragma once
// The run log's writer: an OS thread of one run that stores the rows the
// run's thread hands it, beside the walk, in one transaction per stretch of
// the run between two commits (log_writer.cpp). Private to engine's
// run log.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Log_Module {

// Rows of t_log as they are stored (each its task, its own time and its
// event), a few dozen to a chunk: their texts stand one after another in
// one buffer, so a row costs no allocation of its own.
class RowChunk {
public:
    void add(int32_t t_id, std::string_view when, std::string_view mesg, int32_t err_code);
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void reserve(std::size_t rows, std::size_t textBytes);
    int32_t t_id(std::size_t i) const { return rows_[i].t_id; }
    int32_t err_code(std::size_t i) const { return rows_[i].err_code; }
    std::string_view when(std::size_t i) const { return {text_.data() + rows_[i].when, rows_[i].whenSize}; }
    std::string_view mesg(std::size_t i) const { return {text_.data() + rows_[i].mesg, rows_[i].mesgSize}; }

private:
    struct Row {
        int32_t t_id, err_code;
        std::size_t when, whenSize, mesg, mesgSize;  // in text_
    };
    std::string text_;
    std::vector<Row> rows_;
};

// The writer of one run. The connection is used by one thread at a time:
// the writer's, which inserts the rows handed over a few dozen at a time as
// they come, or the caller's, which inserts what is left and commits (the
// run's thread opened the connection and closes it after the writer has
// gone). The writer touches nothing else of the program.
//
// Rows are inserted in the order handed, into a transaction that only
// commit() ends: until then no other connection sees any of them, and the
// run's thread commits before it lets anything else run (and before a write
// of its own elsewhere in the database), so the write lock is never held
// while anything else runs. A transaction is all or nothing: when one of its
// rows is refused, every row handed since the last commit is lost, and
// commit() names them.
class RowWriter {
public:
    // The rows of its inserts, largest first: the rows waiting go in the
    // largest statement they fill, and the last few one at a time. A row
    // costs SQLite less the more rows a statement holds (the statement's own
    // steps are shared), up to a few dozen.
    static constexpr std::array<int, 3> kRowsPerInsert = {64, 16, 1};
    using Inserts = std::array<sqlite3_stmt*, kRowsPerInsert.size()>;
    // db, inserts: the connection and its inserts of kRowsPerInsert[i] rows
    // each (each row t_id, log_time, mesg, err_code), opened and prepared by
    // the caller, which keeps them until the writer has gone.
    RowWriter(sqlite3* db, const Inserts& inserts);
    // Ends the thread, after the call in hand. Rows handed and not committed
    // are rolled back (the caller commits first).
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Hands rows over (moved out of rows, which is left empty).
    void hand(RowChunk& rows);

    struct Outcome {
        enum Kind {
            Committed,  // every row handed is on the file (or none was handed)
            Busy,       // another connection holds the database: the rows are kept for another try
            Lost,       // the rows in `lost` were not written, for `failure`
        };
        Kind kind = Committed;
        std::string failure;
        std::vector<std::string> lost;  // their messages, in the order handed
    };
    // Commits every row handed so far, on the calling thread: it waits for
    // the writer's turn under way (never for a thread to wake), inserts what
    // the writer has not, and commits (SQLite's own wait for another writer
    // included). With giveUp, rows that a busy database kept out are lost
    // rather than kept for another try.
    Outcome commit(bool giveUp);

private:
    struct Shared;
    static void loop(std::shared_ptr<Shared> s);
    std::shared_ptr<Shared> shared_;
};

}  // namespace Log_Module
