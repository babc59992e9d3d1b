#pragma once
// The program's host of the backup engine: what the engine reports (run-log
// rows, the running task, the file in hand and its progress) goes to the
// observers that have joined, the task window while it exists; no window is
// made to hear it. Notices are shown here, and diagnostic lines go to the
// application log.
#include "engine/engine_host.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a view of the engine's work hears.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // A run-log row: "<date-time>[<t_id>] <message>".
    virtual void RowShown(const std::string& line) = 0;
    // The copy of a task begins; and ends.
    virtual void TaskBegins(const std::string& name, int32_t t_id) = 0;
    virtual void TaskEnds() = 0;
    // The file being copied, its progress starting at 0 of 100.
    virtual void FileShown(const std::string& text) = 0;
    // The percentage of the file or folder in hand; redraw: drawn at once.
    virtual void Progress(int percent, bool redraw) = 0;
};

class EngineReports final : public backup::EngineHost {
public:
    // log: where diagnostic lines go (the application log); mount: how the
    // share of a listed device is mounted again (see MountDeviceShare).
    EngineReports(std::function<void(const std::string&)> log,
                  std::function<int(const std::string& mac)> mount);

    // An observer hears every report from now until it leaves; leaving
    // twice, or without having joined, is harmless.
    void Join(EngineObserver& o);
    void Leave(EngineObserver& o);

    // True from the start of a run to its end; the running task's title
    // ("Task: <name>") while it runs.
    bool task_running() const { return taskRunning_; }
    const std::string& running_task_title() const { return runningTitle_; }

    // backup::EngineHost
    void RowShown(const std::string& line) override;
    void TaskBegins(const std::string& name, int32_t t_id) override;
    void TaskEnds() override;
    void FileShown(const std::string& text) override;
    void Progress(int percent, bool redraw) override;
    // A notice the caller waits for is a message box now; any other is
    // shown by the event loop, the caller going on at once.
    void ShowNotice(const std::string& text, bool callerWaits) override;
    void Diagnostic(const std::string& line) override;
    std::optional<int> MountDeviceShare(const std::string& mac) override;

private:
    template <class F>
    void tell(F f);

    std::function<void(const std::string&)> log_;
    std::function<int(const std::string&)> mount_;
    std::vector<EngineObserver*> observers_;
    bool taskRunning_ = false;
    std::string runningTitle_;
};
