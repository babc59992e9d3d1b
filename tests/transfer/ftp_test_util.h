#pragma once
// What the FTP tests share: a fixture whose transfer log goes to the
// application log, an event recorder for the client and file fixtures in
// the test's application folder.
#include "tests/support/windows/program_test.h"
#include "rbframework/clock.h"
#include "rbframework/folderitem.h"
#include "tests/support/harness.h"
#include "transfer/ftpuploadsocket.h"
#include "transfer/transferlog.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace ftptest {

// The transfer tools' lines go to log.txt in the test's application folder,
// where the program's application object (one for each case) sends them.
class TransferTest : public rbtest::ProgramTest {};

// Records every event of a client, in order: "starting", "status:<text>",
// "progress:<n>", "done", "error:<message>".
struct Recorder {
    explicit Recorder(FTPUploadSocket& c) : client(c) {
        c.Starting = [this] { events.push_back("starting"); };
        c.StatusChange = [this](const std::string& s) {
            events.push_back("status:" + s);
            if (onStatus) onStatus(s);
        };
        c.Progress = [this](int p) {
            events.push_back("progress:" + std::to_string(p));
            progress.push_back(p);
        };
        c.Done = [this] {
            events.push_back("done");
            ++done;
            succeededAtDone.push_back(client.Succeeded());
            doneAtMs = rb::Clock::programMs();
        };
        c.Error = [this](const std::string& m) {
            events.push_back("error:" + m);
            errors.push_back(m);
        };
    }
    void clear() {
        events.clear();
        progress.clear();
        errors.clear();
        succeededAtDone.clear();
        done = 0;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("status:", 0) == 0) out.push_back(e.substr(7));
        return out;
    }

    FTPUploadSocket& client;
    std::vector<std::string> events;
    std::vector<int> progress;
    std::vector<std::string> errors;
    std::vector<bool> succeededAtDone;
    int done = 0;
    double doneAtMs = 0;
    std::function<void(const std::string&)> onStatus;
};

inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

inline rb::FolderItemPtr makeFile(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return std::make_shared<rb::FolderItem>(p);
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The lines of log.txt in dir, without their date and time.
inline std::vector<std::string> logLines(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::ifstream in(dir / "log.txt");
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
}

} // namespace ftptest
