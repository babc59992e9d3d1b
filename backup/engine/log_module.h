#pragma once
// The run log: a task-log row and a line of the task window's run log list
// per event, and the counters of the run in progress with their summary.
#include <cstdint>
#include <string>

struct sqlite3;
namespace backup {
class EngineHost;
}

namespace Log_Module {

// Counters of the current run (zero at start).
inline uint64_t file_count = 0;     // files copied
inline double copy_size = 0;        // bytes copied
inline uint64_t skipped_count = 0;  // files skipped
inline uint64_t failed_count = 0;   // files that failed

// Writes one t_log row (its own connection, committed before it returns;
// during a run, on the queue thread, see commit_rows) and shows
// "<date-time>[<t_id>] <mesg>" in the run log list (the host's). When the
// database file is not there: a beep and "DB file [malvor_backup.db] not
// found!", and the event is dropped. When it does not open or the insert
// fails: the database's error text in a message box (and log.txt), nothing
// is kept, and the line is still added. During a run, on the queue thread,
// neither is a box the run waits for (see report_run_write_failure).
void add_log(const std::string& mesg, int32_t err_code, int32_t t_id);
// Two events of one moment, as add_log writes them one after the other, in
// one commit: both rows are on the file, or neither is.
void add_log_pair(const std::string& first, int32_t first_code, const std::string& second, int32_t second_code,
                  int32_t t_id);

// Where the rows' lines, the notices and the log.txt lines go (the task
// window, through the engine it holds; nullptr: nowhere, and a notice is a
// plain message box). The line of a row is shown only where a host is.
void SetHost(backup::EngineHost* host);
backup::EngineHost* Host();

// A run of the queue thread begins or ends: within a run the database file
// is resolved and checked once, at the run's first row, rather than per row.
void begin_run();
void end_run();
// Within a run, the rows of the queue thread are committed together when the
// thread is about to let anything else run (a yield, a wait, a box), every
// thousand rows or so, and at the end of the run; until then add_log has
// shown them but not written them. This commits them now.
void commit_rows();

// The checkpoint that the run log's checkpoint thread makes of the task
// database's write-ahead log (a passive one), replaceable so that tests can
// put a hanging one in its place; nullptr puts the usual one back. The end
// of a run waits for a checkpoint under way for two seconds at most.
using CheckpointCall = void (*)(sqlite3* db);
void SetCheckpointCall(CheckpointCall call);

// A write of a queue run that failed for good (after waiting on a busy
// database): written to log.txt, and the first one of a run is shown in a
// message box that the run does not wait for, so an unattended run goes on.
// The notice adds that rows of the run were lost.
void report_run_write_failure(const std::string& what, const std::string& error);

// The queue stopped because a queue row cannot be removed: written to
// log.txt and shown in a message box, unless the run log has just shown the
// same refusal for a row of its own.
void report_queue_stop(const std::string& error);

// Counts one file: a success adds one copied file of `size` bytes; otherwise
// `skipped` tells a skipped file from a failed one.
void add_count(bool success, double size, bool skipped);

// Sets the four counters to zero.
void init();

// The run summary: "Total <size> transfered, <n> files success, <n> files
// failed, <n> files skipped", or the words of language section 11.
std::string read_count();

// A byte count in Bytes, KB, MB or GB (powers of 1024, two decimals).
std::string double_to_str(double bytes);

}  // namespace Log_Module

namespace backup {
// The system beep.
void Beep();
}  // namespace backup
