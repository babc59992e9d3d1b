#include "model/engine_reports.h"

#include "rbframework/dialogs.h"

#include <QCoreApplication>

#include <algorithm>

EngineReports::EngineReports(std::function<void(const std::string&)> log,
                             std::function<int(const std::string& mac)> mount)
    : log_(std::move(log)), mount_(std::move(mount)) {}

void EngineReports::Join(EngineObserver& o) {
    if (std::find(observers_.begin(), observers_.end(), &o) == observers_.end()) observers_.push_back(&o);
}

void EngineReports::Leave(EngineObserver& o) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &o), observers_.end());
}

template <class F>
void EngineReports::tell(F f) {
    // An observer that leaves while it hears a report is not told again.
    // A run reports two rows a file, most often to one observer: the list
    // is copied only where more than one hears it.
    if (observers_.size() == 1) {
        f(*observers_.front());
        return;
    }
    const std::vector<EngineObserver*> now = observers_;
    for (EngineObserver* o : now)
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) f(*o);
}

void EngineReports::RowShown(const std::string& line) {
    tell([&](EngineObserver& o) { o.RowShown(line); });
}

void EngineReports::TaskBegins(const std::string& name, int32_t t_id) {
    taskRunning_ = true;
    runningTitle_ = "Task: " + name;
    tell([&](EngineObserver& o) { o.TaskBegins(name, t_id); });
}

void EngineReports::TaskEnds() {
    taskRunning_ = false;
    tell([](EngineObserver& o) { o.TaskEnds(); });
}

void EngineReports::FileShown(const std::string& text) {
    tell([&](EngineObserver& o) { o.FileShown(text); });
}

void EngineReports::Progress(int percent, bool redraw) {
    tell([&](EngineObserver& o) { o.Progress(percent, redraw); });
}

void EngineReports::ShowNotice(const std::string& text, bool callerWaits) {
    if (callerWaits) {
        rb::MsgBox(text);
        return;
    }
    // Shown by the event loop: the caller (a run) does not wait for it.
    if (auto* qapp = QCoreApplication::instance())
        QMetaObject::invokeMethod(qapp, [text] { rb::MsgBox(text); }, Qt::QueuedConnection);
}

void EngineReports::Diagnostic(const std::string& line) {
    if (log_) log_(line);
}

std::optional<int> EngineReports::MountDeviceShare(const std::string& mac) {
    if (!mount_) return std::nullopt;
    return mount_(mac);
}
