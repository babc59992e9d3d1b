#pragma once
// The bounds of work on the device's share, named once for the engine and
// the share writer's pool (the helper process is sent its request time-out
// at its handshake).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace backup {

// The stall bound: work that made no progress for this long (a helper's job,
// a call on the share or on a mount that may hang) has failed.
inline constexpr int64_t kShareStallMs = 60000;

// The doubt after a stall: how long a new connection may take to answer
// once a helper stalled, before the share counts as lost.
inline constexpr int64_t kShareDoubtMs = 10000;

// The pauses between tries of a server that refused or broke the
// connection: after the first refusal, the second, the third, then each
// later one.
inline constexpr double kShareRetryPausesMs[] = {500, 1000, 2000, 4000};

// The pause before the next try after `refused` refusals.
inline double ShareRetryPauseMs(int refused) {
    return kShareRetryPausesMs[std::min<std::size_t>(static_cast<std::size_t>(std::max(refused, 0)),
                                                     std::size(kShareRetryPausesMs) - 1)];
}

}  // namespace backup
