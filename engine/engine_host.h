#pragma once
// What the backup engine tells the windows, and all it asks of them: the
// engine (a copy run, the queue runner, the scheduler's decision) is given
// a host and speaks to the user only through it. The program's host is the
// application object: it passes the rows, the running-task panel and the
// progress on to the task window, and decides how a notice is shown. Tests
// give a fake one.
#include <cstdint>
#include <optional>
#include <string>

namespace backup {

class EngineHost {
public:
    virtual ~EngineHost() = default;

    // A run-log row was written (or tried): its line for the run log list,
    // "<date-time>[<t_id>] <message>".
    virtual void RowShown(const std::string& line) = 0;
    // The copy of a task begins: the running-task panel shows it; and ends.
    virtual void TaskBegins(const std::string& name, int32_t t_id) = 0;
    virtual void TaskEnds() = 0;
    // The file being copied ("<path>    Last modified:<date-time>"), its
    // progress starting at 0 of 100.
    virtual void FileShown(const std::string& text) = 0;
    // The percentage of the file or folder in hand; redraw: drawn at once.
    virtual void Progress(int percent, bool redraw) = 0;
    // A message for the user. callerWaits: the caller goes on only once it
    // was dismissed (a message box); otherwise it is shown later, by the
    // event loop, and the caller goes on at once (a run is never held up).
    virtual void ShowNotice(const std::string& text, bool callerWaits) = 0;
    // A line for the application log file.
    virtual void Diagnostic(const std::string& line) = 0;
    // A task's destination lies on the mount point of a device's share,
    // <volumes folder>/<mac>, and nothing is mounted there (the mount an
    // earlier start of the program made went with its session): the share
    // of the device with that MAC mounted again, as the quick backup mounts
    // it, the caller waiting meanwhile (on the queue thread). 0 when it is
    // mounted now, else the errno of why not (EHOSTDOWN: no such device
    // answered discovery); nothing when this host mounts no share.
    virtual std::optional<int> MountDeviceShare(const std::string& mac) {
        (void)mac;
        return std::nullopt;
    }
};

}  // namespace backup
