// The pause before each automatic reconnect attempt: `initial` before the
// first, doubling up to `max`, each spread by +-20 % so that several programs
// that lost the same TWS do not come back in step. Pure: the caller draws
// `unit_random` (uniform in [0, 1)) so tests can pin it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tapewell::gui {

struct BackoffPolicy {
    std::chrono::milliseconds initial{1'000};
    std::chrono::milliseconds max{30'000};
};

// Pause before attempt `attempt` (1, 2, ...): min(initial * 2^(attempt-1), max),
// times a factor in [0.8, 1.2) taken from `unit_random`, and never above max.
std::chrono::milliseconds reconnect_delay(const BackoffPolicy& policy, std::uint32_t attempt,
                                          double unit_random);

}  // namespace tapewell::gui
