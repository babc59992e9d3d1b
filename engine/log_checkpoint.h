#pragma once
// The checkpoints of the task database's write-ahead log that the run log's
// connections make while they write (log_checkpoint.cpp). Private to
// engine's run log.
#include <string>

struct sqlite3;

namespace Log_Module {

// What the WAL hook of one connection of the run log keeps: the file it
// writes and when the checkpoint thread was last asked.
struct WalCheckpoints {
    std::string path;    // the database file of the connection
    int askedAt = 0;     // the log's pages when the checkpoint thread was last asked
    bool inRun = false;  // a run writes: passive checkpoints go to the checkpoint thread
    int pageSize = 4096; // the file's page size (see ReadPageSize)
    // Reads the page size of the file db is open on: the hook counts the
    // log in pages, and its bounds are bytes.
    void ReadPageSize(sqlite3* db);
};

// The WAL hook of a connection of the run log (self: its WalCheckpoints),
// called by SQLite after each commit on the connection's thread: during a run
// the checkpoint thread is asked every 4 MB of log (a thousand pages of
// 4 KiB), and at 16 MB the connection checkpoints the rest itself; outside a
// run, at 4 MB, as SQLite's own rule does with pages of 4 KiB.
int WalCheckpointHook(void* self, sqlite3* db, const char* name, int pages);

// The end of the last run: the checkpoint under way is waited for (two
// seconds at most) and the checkpoint thread let go.
void FinishCheckpoints();

}  // namespace Log_Module
