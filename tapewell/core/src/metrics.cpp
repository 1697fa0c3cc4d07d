#include "core/metrics.hpp"

#include <cmath>

namespace tapewell {
namespace {

std::int64_t total_size(std::span<const AggregatedLevel> levels) noexcept {
    std::int64_t total = 0;
    for (const auto& level : levels) {
        total = saturating_add(total, level.total_size);
    }
    return total;
}

// The imbalance is the integer difference over the integer sum, each turned
// into a double. Only totals near the int64 limits can overflow; then the
// arithmetic falls back to doubles rather than wrapping into a wrong sign.
double as_double_difference(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) {
        return static_cast<double>(r);
    }
    return static_cast<double>(a) - static_cast<double>(b);
}

double as_double_sum(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) {
        return static_cast<double>(r);
    }
    return static_cast<double>(a) + static_cast<double>(b);
}

}  // namespace

FlowMetrics MetricsTracker::update(std::span<const AggregatedLevel> bids,
                                   std::span<const AggregatedLevel> asks,
                                   std::optional<double> best_bid) noexcept {
    const std::int64_t bid_total = total_size(bids);
    const std::int64_t ask_total = total_size(asks);

    FlowMetrics out;
    out.pressure =
        ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;

    pressure_history_.push(out.pressure);
    const std::size_t n = pressure_history_.size();
    if (n >= kMinForZ) {
        // Summed oldest first, so the figures do not depend on the ring's
        // internal rotation.
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += pressure_history_[i];
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = pressure_history_[i] - mean;
            squares += d * d;
        }
        const double std_dev = std::sqrt(squares / static_cast<double>(n));
        // A flat history has no spread to measure against; report "usual".
        out.pressure_z = std_dev > kMinStdDev ? (out.pressure - mean) / std_dev : 0.0;
    }

    const double size_sum = as_double_sum(bid_total, ask_total);
    if (size_sum > 0.0) {
        cumulative_delta_ += as_double_difference(bid_total, ask_total) / size_sum;
    }
    out.cumulative_delta = cumulative_delta_;

    // A publish without a best bid leaves the reference alone, so the next
    // best bid is compared with the last one actually seen.
    if (best_bid) {
        if (last_best_bid_) {
            if (*best_bid > *last_best_bid_ + kTickBand) {
                tick_history_.push(1);
            } else if (*best_bid < *last_best_bid_ - kTickBand) {
                tick_history_.push(-1);
            }
        }
        last_best_bid_ = best_bid;
    }

    for (std::size_t i = 0; i < tick_history_.size(); ++i) {
        if (tick_history_[i] > 0) {
            ++out.upticks;
        } else {
            ++out.downticks;
        }
    }
    return out;
}

}  // namespace tapewell
