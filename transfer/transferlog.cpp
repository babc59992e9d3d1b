/*
 * Keeps one process-wide log sink in a function-local static; TransferLog passes each line to it
 * once set.
 */
#include "transfer/transferlog.h"

#include <utility>

namespace {

std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

}  // namespace

void TransferLog(const std::string& message) {
    if (sink()) sink()(message);
}

void SetTransferLogSink(std::function<void(const std::string&)> s) { sink() = std::move(s); }
