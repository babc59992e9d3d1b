#pragma once
// What the database class's two files share (not for the program).
#include "rbframework/database.h"

#include <cstddef>

struct sqlite3_stmt;

namespace rb::detail {

// Binds the statement's placeholders to params from params[next] on; next
// moves past the values used. SQLITE_RANGE when fewer values than
// placeholders are left.
int BindAll(sqlite3_stmt* st, const SqlParams& params, std::size_t& next);

}  // namespace rb::detail
