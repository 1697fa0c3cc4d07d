#include "shell/batch_pacer.hpp"

namespace tapewell::gui::shell {

void BatchPacer::held(std::string_view name, TimePoint now) {
    holding_ = true;
    if (name == "trade-update") {
        return;
    }
    urgent_ = true;
    if (name == "depth-update") {
        last_depth_ = now;
    }
}

std::optional<BatchPacer::TimePoint> BatchPacer::due(TimePoint now) const {
    if (!holding_) {
        return std::nullopt;
    }
    if (urgent_) {
        return now;
    }
    if (last_depth_ && now - *last_depth_ < kTick + kTickSlack) {
        return *last_depth_ + kTick + kTickSlack;
    }
    if (last_sent_ && now - *last_sent_ < kTick) {
        return *last_sent_ + kTick;
    }
    return now;
}

void BatchPacer::sent(TimePoint now) {
    holding_ = false;
    urgent_ = false;
    last_sent_ = now;
}

}  // namespace tapewell::gui::shell
