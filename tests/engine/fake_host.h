#pragma once
// A host of the test's own for the backup engine: it keeps what the engine
// reports, so that engine tests need no window.
#include "engine/engine_host.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {

class FakeHost : public backup::EngineHost {
public:
    std::vector<std::string> rows, files, notices, diagnostics;
    std::vector<std::string> panel;  // "begins <name> <id>", "ends"
    int progressCalls = 0;
    int lastProgress = -1;
    std::string throwOnFile;  // the next FileShown throws this (once) when not empty

    std::function<void(const std::string&)> onRow;  // called with each row's line (tests' hook)
    void RowShown(const std::string& line) override {
        rows.push_back(line);
        if (onRow) onRow(line);
    }
    void TaskBegins(const std::string& name, int32_t t_id) override {
        panel.push_back("begins " + name + " " + std::to_string(t_id));
    }
    void TaskEnds() override { panel.push_back("ends"); }
    void FileShown(const std::string& text) override {
        files.push_back(text);
        lastProgress = 0;
        if (!throwOnFile.empty()) throw std::runtime_error(std::exchange(throwOnFile, {}));
    }
    void Progress(int percent, bool) override {
        ++progressCalls;
        lastProgress = percent;
    }
    std::vector<bool> noticeWaits;  // per notice: the caller waited until it was dismissed
    void ShowNotice(const std::string& text, bool callerWaits) override {
        notices.push_back(text);
        noticeWaits.push_back(callerWaits);
    }
    void Diagnostic(const std::string& line) override { diagnostics.push_back(line); }
};

}  // namespace enginetest
