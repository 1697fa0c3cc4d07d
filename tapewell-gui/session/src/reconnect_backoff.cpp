#include "session/reconnect_backoff.hpp"

#include <algorithm>

namespace tapewell::gui {

std::chrono::milliseconds reconnect_delay(const BackoffPolicy& policy, std::uint32_t attempt,
                                          double unit_random) {
    const auto max = std::max(policy.max.count(), std::int64_t{0});
    auto base = std::clamp<std::int64_t>(policy.initial.count(), 0, max);
    // Doubling stops at max: no overflow however many attempts came before.
    for (std::uint32_t n = 1; n < attempt && base > 0 && base < max; ++n)
        base = std::min(base * 2, max);
    const double factor = 0.8 + 0.4 * std::clamp(unit_random, 0.0, 1.0);
    const auto jittered = static_cast<std::int64_t>(static_cast<double>(base) * factor);
    return std::chrono::milliseconds(std::min(jittered, max));
}

}  // namespace tapewell::gui
