#include "shell/batch_pacer.hpp"

#include "page/payloads.hpp"

namespace tapewell::gui::shell {

void BatchPacer::held(std::string_view name) {
    holding_ = true;
    if (name != kEventTradeUpdate) {
        urgent_ = true;
    }
}

std::optional<BatchPacer::TimePoint> BatchPacer::due(TimePoint now) const {
    if (!holding_) {
        return std::nullopt;
    }
    if (urgent_) {
        return now;
    }
    if (last_sent_ && now - *last_sent_ < kTradeSpacing) {
        return *last_sent_ + kTradeSpacing;
    }
    return now;
}

void BatchPacer::sent(TimePoint now) {
    holding_ = false;
    urgent_ = false;
    last_sent_ = now;
}

}  // namespace tapewell::gui::shell
