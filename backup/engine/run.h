#pragma once
// One run of the engine: the copy of one task (or one copy asked of the
// engine directly), from its start to its end. The engine makes it, starts
// it whole (Engine::startRun: its texts, the since instant it compares with,
// its stall key and its way into the device's share, all set before the
// first file) and hands it down its walk; it holds what belongs to that run
// alone: the task and its excluded list, those texts, its counters, where
// its rows go, and the walk's state of the file in hand. Two engines, or two
// runs of one, share none of it.
#include "backup/engine/log_module.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rb {
class StallScope;  // rbframework/worker.h
}

namespace backup {

class EngineHost;
class ShareRun;
struct RunTexts;        // backup/engine/copy_engine_parts.h
struct ShareRoute;      // backup/engine/share_route.h
struct FileFacts;       // backup/engine/copy_engine_parts.h
struct CopiesInFlight;  // backup/engine/copy_engine_parts.h
class FailedPaths;      // backup/engine/copy_listing.h

class Run {
public:
    // host: where its rows' lines and notices go; log: the queue run whose
    // thread holds its rows until it lets anything else run (nullptr: each
    // row is written at once).
    Run(EngineHost& host, int32_t t_id, Log_Module::RunLog* log = nullptr);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    EngineHost& host;
    const int32_t t_id;
    Log_Module::RunLog* const log;
    Log_Module::RunCounts counts;

    // Given before it starts: the task's stored since instant, when it still
    // belongs to its stored text, the task's excluded-extension list, and
    // the source paths its last run failed (tried again whatever their date).
    std::optional<std::time_t> taskSinceInstant;
    std::string excludes;
    std::shared_ptr<const FailedPaths> failedBefore;

    // What it failed, for the task's next run: the source path of each
    // failed file, or of a folder whose tree was not copied, in the order
    // met; and whether a failure could not be named so (what it copied may
    // not be on the disk), after which the task keeps its since time.
    std::vector<std::string> failedPaths;
    bool failedUnnamed = false;
    void noteFailed(const std::string& sourcePath) {
        if (sourcePath.empty())
            failedUnnamed = true;
        else if (failedPaths.empty() || failedPaths.back() != sourcePath)
            failedPaths.push_back(sourcePath);
    }

    // Set when it starts, kept to its end:
    // the section-12 texts, read once at the start;
    std::shared_ptr<const RunTexts> texts;
    // the since time as the instant files are compared with (incremental);
    std::optional<std::time_t> sinceInstant;
    // its destination, the key its stalls belong to (see rb::StallScope),
    // which stands on its thread from its start to its end;
    std::string stallKey;
    std::unique_ptr<rb::StallScope> stallScope;
    // its way into the device's share (nullptr: through the file system).
    std::unique_ptr<ShareRun> share;
    bool started() const { return texts != nullptr; }

    // The walk's state, from file to file:
    const FileFacts* walkFacts = nullptr;  // the walk's facts for the file in hand
    // The content date's row of the file about to be copied (incremental
    // runs), written just before that file's outcome.
    std::string copyDateRow;
    // The copies the walk has started and not yet settled, oldest first.
    CopiesInFlight* inFlight = nullptr;
    // When the running-task panel was last redrawn (steady clock, ms), and
    // whether the file in hand is shown in it.
    double panelShownAt = -1e9;
    bool showPanel = true;

    // A row of the run log for t_id (the run's task unless told).
    void row(const std::string& mesg, int32_t err_code, int32_t rowTask) {
        if (log)
            log->add_log(mesg, err_code, rowTask);
        else
            Log_Module::add_log(&host, mesg, err_code, rowTask);
    }
    void row(const std::string& mesg, int32_t err_code) { row(mesg, err_code, t_id); }
    void rowPair(const std::string& first, const std::string& second) {
        if (log)
            log->add_log_pair(first, 0, second, 0, t_id);
        else
            Log_Module::add_log_pair(&host, first, 0, second, 0, t_id);
    }
    // The route of its share run while its pool is open, else nullptr.
    std::shared_ptr<ShareRoute> shareRoute() const;
    // Whether it writes into the device's share (through its pool or the
    // mount): local names that differ only in letter case meet there.
    bool shareNamesMeet() const;
};

}  // namespace backup
