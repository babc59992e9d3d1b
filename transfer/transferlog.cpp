#include "transfer/transferlog.h"

#include "app/app_quorin.h"

void TransferLog(const std::string& message) { App().logToFile(message); }
