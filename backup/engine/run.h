#pragma once
// One run of the engine: the copy of one task (or one copy asked of the
// engine directly), from its start to its end. The engine makes it and hands
// it down its walk; it holds what belongs to that run alone: the task, the
// texts and the since instant it compares with, its counters, where its rows
// go and its way into the device's share. Two engines, or two runs of one,
// share none of it.
#include "backup/engine/log_module.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace backup {

class EngineHost;
class ShareRun;
struct RunTexts;    // backup/engine/copy_engine.cpp
struct ShareRoute;  // backup/engine/share_route.h

class Run {
public:
    // host: where its rows' lines and notices go; log: the queue run whose
    // thread holds its rows until it lets anything else run (nullptr: each
    // row is written at once).
    Run(EngineHost& host, int32_t t_id, Log_Module::RunLog* log = nullptr) : host(host), t_id(t_id), log(log) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    EngineHost& host;
    const int32_t t_id;
    Log_Module::RunLog* const log;
    Log_Module::RunCounts counts;

    // The task's stored since instant, when it still belongs to its stored
    // text (set before the copy starts).
    std::optional<std::time_t> taskSinceInstant;

    // Set while its copy is in hand, from its start to its end:
    // the section-12 texts, read once at the start (nullptr: no copy in hand);
    std::shared_ptr<const RunTexts> texts;
    // the since time as the instant files are compared with (incremental);
    std::optional<std::time_t> sinceInstant;
    // its way into the device's share (nullptr: through the file system).
    const ShareRun* share = nullptr;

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
