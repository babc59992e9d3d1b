#pragma once
// Runs a program with an argument vector (never through a command
// interpreter) and collects its output.
#include <string>
#include <vector>

namespace rb {

class Shell {
public:
    int Mode = 0;       // 0 synchronous (the only mode)
    int TimeOut = -1;   // program milliseconds, -1 none
    // "NAME=value" entries the program gets in its environment beside (in
    // place of same-named) the program's own: where a secret reaches a
    // command, since its arguments are readable by every local user and its
    // environment by its owner only.
    std::vector<std::string> Environment;

    // Runs program (a name found on PATH, or a path) with args. The calling
    // thread yields while it runs. ErrorCode is then the exit status
    // (128 + signal when killed by a signal, -1 when it could not start, and
    // Result then says why); Result holds stdout and stderr.
    void Execute(const std::string& program, const std::vector<std::string>& args = {});
    int ErrorCode() const { return errorCode_; }
    std::string Result() const { return result_; }
    void Close() { result_.clear(); errorCode_ = 0; }
    // Whether the last run ended by the time-out.
    bool TimedOut() const { return timedOut_; }

private:
    int errorCode_ = 0;
    bool timedOut_ = false;
    std::string result_;
};

} // namespace rb
