#pragma once
// The scheduler's rules and the queue row that every writer of a run uses.
#include "engine/language.h"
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

// Adds one 'RUN' row for t_id with the given queue time (the tick time, or
// kPriorityQueueTime for a run a user asks for) inside the caller's
// transaction: every writer of a run goes through here, commits with its
// own statements (or rolls back) and then applies the start rule
// (Engine::StartQueue). False when the database refused the
// row; its error is on db.
[[nodiscard]] bool AddQueueRow(rb::REALSQLDatabase& db, int64_t t_id, const std::string& queueTime);

// The run log line of a run a user asked for: "Task: <name> priority queued
// at <when>", with the phrase of section 8 of the language `lang` when it
// has a file. (Reading the phrase yields: not inside a transaction.)
std::string PriorityQueuedLine(const std::string& name, const std::string& when, const LanguageChoice& lang);

}  // namespace backup
