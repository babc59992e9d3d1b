#pragma once
// The scheduler's rules and the queue row that every writer of a run uses.
#include "rbframework/database.h"
#include "rbframework/date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace backup {

// The time part of the due rule: a task whose schedule matches the tick's
// hour and day is queued when it has no stamp, when its stamp lies more than
// 3600 seconds before the tick, or when the stamp's clock hour differs from
// the tick's. Times are compared as local wall-clock seconds.
bool DueAgain(const rb::Date& tick, const std::optional<rb::Date>& lastStamp);

// Writes one 'RUN' row for t_id with the given queue time (the tick time, or
// kPriorityQueueTime for a run a user asks for) and commits it. On an error
// the statement is rolled back, *error gets the database's text and the
// result is false. The caller applies the start rule
// (main_backup().start_queue_thread()) after a true result.
bool InsertQueueRow(rb::REALSQLDatabase& db, int64_t t_id, const std::string& queueTime,
                    std::string* error = nullptr);

}  // namespace backup
