#pragma once
// The task database connection of the event loop, shared by the backup
// windows: the scheduler's tick, a run the user asks for and Stop go through
// it. It lives here, below the windows, so that what uses it needs no window:
// the task window connects it (main_backup::Load_DB) and knows it as
// main_backup::target_db, and the application object hands it to the other
// windows.
#include <memory>

namespace rb {
class REALSQLDatabase;
}

namespace backup {

// nullptr until the task window connected it.
inline std::shared_ptr<rb::REALSQLDatabase> sharedTaskDatabase;

}  // namespace backup
