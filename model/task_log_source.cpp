// The details pane's log, read a window at a time.
#include "model/task_log_source.h"

#include "engine/schema.h"
#include "rbframework/database.h"
#include "rbframework/eventloop_post.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>


namespace {

struct LogRow {
    std::string time, mesg;
    int64_t rowid = 0;
};

int64_t toInt(std::string_view t) { return std::strtoll(std::string(t).c_str(), nullptr, 10); }

}  // namespace

TaskLogSource::TaskLogSource(const std::shared_ptr<rb::REALSQLDatabase>& db, int64_t t_id) : db_(db), task_(t_id) {
    if (!db) return;
    // One statement: the last rowid and the task's first row of one moment.
    db->SQLSelectText(kTaskLogSnapshotQuery, {task_}, [&](const std::vector<std::string_view>& r) {
        lastRowid_ = toInt(r[0]);
        hasRows_ = lastRowid_ > 0 && r[1] == "1";
    });
    if (!hasRows_) counted_ = true;  // none: nothing to count
}

void TaskLogSource::counted(int64_t total, int64_t untimed) const {
    count_ = static_cast<std::size_t>(std::max<int64_t>(0, total));
    untimed_ = std::min(count_, static_cast<std::size_t>(std::max<int64_t>(0, untimed)));
    counted_ = true;
}

void TaskLogSource::CountLater(std::function<void()> done) {
    auto db = db_.lock();
    if (counted_ || counting_ || !db || !db->Connected()) {
        // Nothing to count elsewhere: Count() answers when asked.
        rb::PostToEventLoop([alive = std::weak_ptr<char>(alive_), done = std::move(done)] {
            if (alive.lock()) done();
        });
        return;
    }
    countOnWorker(*db, true, std::move(done));
}

void TaskLogSource::countOnWorker(rb::REALSQLDatabase& db, bool quick, std::function<void()> done) {
    // As Count(): nothing written since the task was chosen, every entry of
    // the task is one of its rows, which spares reading each entry's rowid
    // (half the work); else a second pass counts those up to the last rowid.
    const rb::SqlParams values = quick ? rb::SqlParams{task_} : rb::SqlParams{task_, lastRowid_};
    counting_ = db.SelectOnWorker(
        quick ? kTaskLogQuickCountQuery : kTaskLogCountQuery, values,
        [this, quick, done = std::move(done)](const rb::REALSQLDatabase::FirstRow& r) mutable {
            const std::size_t at = quick ? 1 : 0;
            if (!counted_ && r && r->size() >= at + 2) {
                if (!quick || toInt((*r)[0]) == lastRowid_) {
                    counted(toInt((*r)[at]), toInt((*r)[at + 1]));
                } else if (auto conn = db_.lock(); conn && conn->Connected()) {
                    // Written since: the rows up to the last rowid then.
                    countOnWorker(*conn, false, std::move(done));
                    return;
                }
            }
            // (Not counted there: Count() counts here when asked.)
            const auto then = std::move(done);
            counting_.reset();
            then();
        });
}

std::size_t TaskLogSource::Count() const {
    if (counted_) return count_;
    auto db = db_.lock();
    if (!db || !db->Connected()) return 0;  // asked again later
    // Nothing written since the task was chosen: every row of the task is
    // one of its rows. Else only those up to the last rowid then.
    for (const bool quick : {true, false}) {
        const rb::SqlParams values = quick ? rb::SqlParams{task_} : rb::SqlParams{task_, lastRowid_};
        int64_t total = -1, untimed = 0;
        const bool ok = db->SQLSelectText(quick ? kTaskLogQuickCountQuery : kTaskLogCountQuery, values,
                                          [&](const std::vector<std::string_view>& r) {
                                              const std::size_t at = quick ? 1 : 0;
                                              if (quick && toInt(r[0]) != lastRowid_) return;
                                              total = toInt(r[at]);
                                              untimed = toInt(r[at + 1]);
                                          });
        if (ok && total >= 0) {
            counted(total, untimed);
            break;
        }
    }
    return count_;
}

bool TaskLogSource::Fetch(std::size_t first, std::size_t n, const RowSink& row) {
    auto db = db_.lock();
    if (!db || !db->Connected()) return false;
    // The first window is read from the start without the count (the rows
    // may end within it); any other needs it.
    const bool known = counted_ || first > 0;
    if (known) {
        if (first >= Count()) return false;
        n = std::min(n, count_ - first);
    }
    const std::size_t end = first + n;

    // The way that skips the fewest index entries.
    From from = From::Start;
    std::size_t skip = first;
    int64_t anchor = 0;
    if (known && count_ - end < skip) {
        from = From::End;
        skip = count_ - end;
    }
    if (known && first >= untimed_) {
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
        rb::SqlParams values{task_, lastRowid_, n, skip};
        if (f == From::After || f == From::Before) values.emplace_back(anchor);
        if (!db->SQLSelectText(sql, values, [&](const std::vector<std::string_view>& r) {
                rows.push_back({std::string(r[0]), std::string(r[1]), toInt(r[2])});
            }))
            return false;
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

    if (known && rows.size() == n) {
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

