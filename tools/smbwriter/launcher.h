#pragma once
// The launcher: one helper process started once, with the helper's
// libraries loaded, that forks the helpers of the program's pools. A helper
// so started is up at once, where one started from the program file first
// loads the SMB library's hundred-odd libraries (0.15-0.2 s on a busy
// machine, each time).
#include "sharewriter/wire.h"

namespace smbwriter {

// The launcher's loop, for a helper started with the launcher's argument
// whose first record (`first`) was a Launch. Answers it, then forks a helper
// for each Launch that comes with a socket. Returns only in a forked helper,
// with that socket as its fd 3 and nothing else of the launcher's; the
// launcher itself ends when the program's socket closes or speaks out of
// turn.
void RunLauncher(const backup::sharewire::Record& first);

}  // namespace smbwriter
