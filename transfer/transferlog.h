#pragma once
// The application log as the transfer tools write to it.
#include <string>

// Appends one dated line to the application log ("log.txt") through the
// application object.
void TransferLog(const std::string& message);
