// The client's log for the FTP fuzz targets: in memory, not the application log.
#include "fuzz/fuzz_transfer.h"
#include "transfer/transferlog.h"

std::vector<std::string>& fuzz::transferLog() {
    static std::vector<std::string> log;
    return log;
}

void TransferLog(const std::string& message) { fuzz::transferLog().push_back(message); }
