// What one publish tick shows of the book: the ladder cut to the depth shown,
// the top of the book and the flow figures. The Publisher fills it; the page's
// depth-update event is its JSON form (page/payloads.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/book.hpp"

namespace tapewell::gui {

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    std::int64_t vol_delta = 0;  // buy minus sell volume of the session, in shares
};

}  // namespace tapewell::gui
