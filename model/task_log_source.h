#pragma once
// The rows of the details pane's log: one task's run-log rows as they were
// on the file when the task was chosen, oldest first, read from the task
// database a window at a time as the pane shows them.
#include "rbframework/textlistbox.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace rb {
class BackgroundSelect;
class REALSQLDatabase;
}


class TaskLogSource : public rb::RowSource {
public:
    // Takes the task's rows on `db` now (an error takes none): which rows
    // they are, and whether there are any. They are counted and read later
    // through the same connection, each time with statements that end
    // before the call returns; a connection closed by then reads nothing.
    TaskLogSource(const std::shared_ptr<rb::REALSQLDatabase>& db, int64_t t_id);
    bool HasRows() const { return hasRows_; }
    std::size_t Count() const override;
    // The pane is drawn with the first rows at once: they are counted on a
    // worker, on a connection of its own, while the windows go on.
    bool Counted() const override { return counted_; }
    void CountLater(std::function<void()> done) override;
    // Cells: log_time and mesg as text (NULL as the empty text).
    bool Fetch(std::size_t first, std::size_t n, const RowSink& row) override;

private:
    enum class From { Start, End, After, Before };
    // Counts on a worker, then runs `done` here (quick: the whole task's
    // entries, taken only while nothing was written since it was chosen).
    void countOnWorker(rb::REALSQLDatabase& db, bool quick, std::function<void()> done);
    // Takes a count: the rows, and those without a time among them.
    void counted(int64_t total, int64_t untimed) const;
    std::weak_ptr<rb::REALSQLDatabase> db_;
    int64_t task_ = -1, lastRowid_ = 0;
    bool hasRows_ = false;
    mutable bool counted_ = false;
    mutable std::size_t count_ = 0, untimed_ = 0;
    std::shared_ptr<rb::BackgroundSelect> counting_;  // the count on a worker
    std::shared_ptr<char> alive_ = std::make_shared<char>();  // gone with the source
    // Rows already read, by position: their rowids, which let a window next
    // to them start there rather than be counted from either end. Only rows
    // with a time (positions from untimed_ on) are kept.
    std::map<std::size_t, int64_t> anchors_;
};

