#include "shell/batch_pacer.hpp"

#include <algorithm>

#include "page/payloads.hpp"

namespace tapewell::gui::shell {

void BatchPacer::held(std::string_view name, TimePoint now) {
    if (!holding_) {
        holding_ = true;
        first_held_ = now;
    }
    if (name != kEventTradeUpdate) {
        urgent_ = true;
    }
}

std::optional<BatchPacer::TimePoint> BatchPacer::due(TimePoint now) const {
    if (!holding_) {
        return std::nullopt;
    }
    // No two batches within one display frame.
    const TimePoint frame_free = last_sent_ ? *last_sent_ + kFrame : now;
    if (urgent_) {
        return std::max(now, frame_free);
    }
    // Trades alone: at once on a quiet stream, else when the oldest has
    // waited kTradeWait (a depth tick before then takes them along).
    const bool quiet = !last_sent_ || first_held_ - *last_sent_ >= kTradeWait;
    if (quiet) {
        return std::max(now, frame_free);
    }
    return std::max(first_held_ + kTradeWait, frame_free);
}

void BatchPacer::sent(TimePoint now) {
    holding_ = false;
    urgent_ = false;
    last_sent_ = now;
}

}  // namespace tapewell::gui::shell
