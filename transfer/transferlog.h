#pragma once
// The application log as the transfer tools write to it.
#include <functional>
#include <string>

// Appends one line to the application log through the sink the application
// installed; until it has installed one (a tool or a test on its own), the
// line is dropped.
void TransferLog(const std::string& message);

// The application gives its log here (the program's "log.txt", dated
// lines), so that the transfer tools need nothing of the program above them;
// an empty function removes it.
void SetTransferLogSink(std::function<void(const std::string&)> sink);
