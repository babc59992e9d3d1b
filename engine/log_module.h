#pragma once
// The run log: a task-log row and a line of the task window's run log list
// per event, and the counters of a run with their summary.
#include "engine/language.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
namespace backup {
class EngineHost;
}

namespace Log_Module {

// The counters of one run (zero at its start).
struct RunCounts {
    uint64_t file_count = 0;     // files copied
    double copy_size = 0;        // bytes copied
    uint64_t skipped_count = 0;  // files skipped
    uint64_t failed_count = 0;   // files that failed

    // Counts one file: a success adds one copied file of `size` bytes;
    // otherwise `skipped` tells a skipped file from a failed one.
    void add_count(bool success, double size, bool skipped);
};

// Writes one t_log row (its own connection, committed before it returns;
// during a run, on the queue thread, see RunLog) and shows
// "<date-time>[<t_id>] <mesg>" in the run log list of `host` (nullptr: no
// line, and a notice is a plain message box). When the database file is not
// there: a beep and "DB file [malvor_backup.db] not found!", and the event is
// dropped. When it does not open or the insert fails: the database's error
// text in a message box (and log.txt), nothing is kept, and the line is still
// added. During a run, on the queue thread, neither is a box the run waits
// for (see RunLog::report_run_write_failure).
void add_log(backup::EngineHost* host, const std::string& mesg, int32_t err_code, int32_t t_id);
// Two events of one moment, as add_log writes them one after the other, in
// one commit: both rows are on the file, or neither is.
void add_log_pair(backup::EngineHost* host, std::string_view first, int32_t first_code, std::string_view second,
                  int32_t second_code, int32_t t_id);

// One run of a queue thread, from its start to its end, as the run log sees
// it: its rows' lines, notices and log.txt lines go to its host, and within
// it the database file is resolved and checked once, at the run's first
// row, rather than per row. Made by the engine on the thread that runs it.
class RunLog {
public:
    explicit RunLog(backup::EngineHost* host);
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    backup::EngineHost* host() const { return host_; }

    // add_log and add_log_pair for a row of this run, each row with the time
    // it was added at. On the run's thread the rows go to the run's writer
    // (an OS thread that inserts them beside the run), and are committed
    // together when the thread is about to let anything else run (a yield, a
    // wait, a box), every sixteen thousand rows or so, at commit_rows and at
    // the end of the run; until then they are shown but not committed.
    void add_log(const std::string& mesg, int32_t err_code, int32_t t_id);
    void add_log_pair(std::string_view first, int32_t first_code, std::string_view second, int32_t second_code,
                      int32_t t_id);
    // Commits the rows held now. The run's thread calls it before a write
    // of its own elsewhere in the database: until then the run's writer
    // holds the database's write lock.
    void commit_rows();

    // A write of the run that failed for good (after waiting on a busy
    // database): written to log.txt, and the first one of the run is shown
    // in a message box that the run does not wait for, so an unattended run
    // goes on. The notice adds that rows of the run were lost.
    void report_run_write_failure(const std::string& what, const std::string& error);

    // The rows the run's thread holds until it lets anything else run, its
    // writer, and the time text of the run's last second (the run log's own).
    struct Held;
    Held& heldRows();

private:
    backup::EngineHost* host_;
    bool failureShown_ = false;  // a lost write of this run was shown
    std::unique_ptr<Held> held_;
};

// The checkpoint that the run log's checkpoint thread makes of the task
// database's write-ahead log (a passive one), replaceable so that tests can
// put a hanging one in its place; nullptr puts the usual one back. The end
// of a run waits for a checkpoint under way for two seconds at most.
using CheckpointCall = void (*)(sqlite3* db);
void SetCheckpointCall(CheckpointCall call);

// The queue stopped because a queue row cannot be removed: written to
// log.txt and shown in a message box (host's), unless the run log has just
// shown the same refusal for a row of its own.
void report_queue_stop(backup::EngineHost* host, const std::string& error);

// The run summary of `counts`: "Total <size> transfered, <n> files success,
// <n> files failed, <n> files skipped", or the words of section 11 of the
// language `lang`.
std::string read_count(const RunCounts& counts, const backup::LanguageChoice& lang);

// A byte count in Bytes, KB, MB or GB (powers of 1024, two decimals).
std::string double_to_str(double bytes);

}  // namespace Log_Module

namespace backup {
// The system beep.
void Beep();
}  // namespace backup
