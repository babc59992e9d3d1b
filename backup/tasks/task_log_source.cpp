// The details pane's log, read a window at a time.
#include "backup/tasks/task_log_source.h"

#include "backup/engine/schema.h"
#include "rbframework/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace win {

namespace {

struct LogRow {
    std::string time, mesg;
    int64_t rowid = 0;
};

// Runs one reading statement with its values bound; the rows it gives, or
// false on any error (a busy database included). Nothing stays open.
bool readRows(sqlite3* db, const char* sql, const std::vector<int64_t>& values, std::vector<LogRow>& out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return false;
    }
    for (std::size_t i = 0; i < values.size() && static_cast<int>(i) < sqlite3_bind_parameter_count(st); ++i)
        sqlite3_bind_int64(st, static_cast<int>(i) + 1, values[i]);
    auto text = [&](int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
    };
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back({text(0), text(1), sqlite3_column_int64(st, 2)});
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

}  // namespace

TaskLogSource::TaskLogSource(const std::shared_ptr<rb::REALSQLDatabase>& db, int64_t t_id) : db_(db), task_(t_id) {
    if (!db) return;
    // One statement: the last rowid and the task's first row of one moment.
    db->SQLSelectText(kTaskLogSnapshotQuery, {task_}, [&](const std::vector<std::string_view>& r) {
        lastRowid_ = std::strtoll(std::string(r[0]).c_str(), nullptr, 10);
        hasRows_ = lastRowid_ > 0 && r[1] == "1";
    });
    if (!hasRows_) counted_ = true;  // none: nothing to count
}

std::size_t TaskLogSource::Count() const {
    if (counted_) return count_;
    auto db = db_.lock();
    if (!db || !db->Connected()) return 0;  // asked again later
    // Nothing written since the task was chosen: every row of the task is
    // one of its rows. Else only those up to the last rowid then.
    for (const bool quick : {true, false}) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db->handle(), quick ? kTaskLogQuickCountQuery : kTaskLogCountQuery, -1, &st,
                               nullptr) == SQLITE_OK &&
            st) {
            sqlite3_bind_int64(st, 1, task_);
            if (!quick) sqlite3_bind_int64(st, 2, lastRowid_);
            if (sqlite3_step(st) == SQLITE_ROW && (!quick || sqlite3_column_int64(st, 0) == lastRowid_)) {
                const int at = quick ? 1 : 0;
                count_ = static_cast<std::size_t>(std::max<int64_t>(0, sqlite3_column_int64(st, at)));
                untimed_ = std::min(count_,
                                    static_cast<std::size_t>(std::max<int64_t>(0, sqlite3_column_int64(st, at + 1))));
                counted_ = true;
            }
        }
        sqlite3_finalize(st);
        if (counted_) break;
    }
    return count_;
}

bool TaskLogSource::Fetch(std::size_t first, std::size_t n, const RowSink& row) {
    auto db = db_.lock();
    if (!db || !db->Connected() || first >= Count()) return false;
    n = std::min(n, count_ - first);
    const std::size_t end = first + n;

    // The way that skips the fewest index entries.
    From from = From::Start;
    std::size_t skip = first;
    int64_t anchor = 0;
    if (count_ - end < skip) {
        from = From::End;
        skip = count_ - end;
    }
    if (first >= untimed_) {
        auto after = anchors_.lower_bound(first);  // first position at or after `first`
        if (after != anchors_.begin()) {
            auto a = std::prev(after);
            if (first - a->first - 1 < skip) {
                from = From::After;
                skip = first - a->first - 1;
                anchor = a->second;
            }
        }
        auto b = anchors_.lower_bound(end);
        if (b != anchors_.end() && b->first - end < skip) {
            from = From::Before;
            skip = b->first - end;
            anchor = b->second;
        }
    }

    std::vector<LogRow> rows;
    rows.reserve(n);
    auto read = [&](From f) {
        rows.clear();
        const char* sql = f == From::Start    ? kTaskLogPageQuery
                          : f == From::End    ? kTaskLogPageFromEndQuery
                          : f == From::After  ? kTaskLogPageAfterQuery
                                              : kTaskLogPageBeforeQuery;
        const std::vector<int64_t> values{task_, lastRowid_, static_cast<int64_t>(n), static_cast<int64_t>(skip),
                                          anchor};
        if (!readRows(db->handle(), sql, values, rows)) return false;
        if (f == From::End || f == From::Before) std::reverse(rows.begin(), rows.end());
        return true;
    };
    if (!read(from)) return false;
    if (rows.size() < n && (from == From::After || from == From::Before)) {
        // The row it started from is gone: count from the start instead.
        anchors_.clear();
        skip = first;
        if (!read(From::Start)) return false;
    }

    if (rows.size() == n) {
        if (anchors_.size() > 4096) anchors_.clear();
        if (first >= untimed_) anchors_[first] = rows.front().rowid;
        if (first + rows.size() - 1 >= untimed_) anchors_[first + rows.size() - 1] = rows.back().rowid;
    }
    std::vector<std::string_view> cells(2);
    for (const auto& r : rows) {
        cells[0] = r.time;
        cells[1] = r.mesg;
        row(cells);
    }
    return true;
}

}  // namespace win
