// Order-flow figures computed from the published depth ladder: book pressure,
// its z-score over the last publishes, a running sum of the normalised
// imbalance and the recent up-ticks and down-ticks of the best bid.
//
// Pure data: no threads, no I/O, no clock, no internal locking; the owner
// serialises access. update() never fails and never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/book.hpp"

namespace tapewell {

// The last N values pushed, oldest first. Storage is fixed at construction;
// a push onto a full history drops the oldest value.
template <class T, std::size_t N>
class History {
  public:
    static constexpr std::size_t kCapacity = N;

    void push(T value) noexcept {
        if (size_ < N) {
            values_[(start_ + size_) % N] = value;
            ++size_;
        } else {
            values_[start_] = value;
            start_ = (start_ + 1) % N;
        }
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // i = 0 is the oldest value held; i < size().
    T operator[](std::size_t i) const noexcept { return values_[(start_ + i) % N]; }

  private:
    std::array<T, N> values_{};
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

struct FlowMetrics {
    double pressure = 1.0;             // bid size over ask size of the published levels
    std::optional<double> pressure_z;  // absent until 5 pressures are held
    double cumulative_delta = 0.0;     // the tracker's running sum after this update
    std::uint32_t upticks = 0;         // +1 moves among the last 20 best-bid moves
    std::uint32_t downticks = 0;       // -1 moves among the last 20 best-bid moves

    bool operator==(const FlowMetrics&) const = default;
};

class MetricsTracker {
  public:
    static constexpr std::size_t kHistory = 20;
    static constexpr std::size_t kMinForZ = 5;
    // Best-bid changes of this much or less either way are not a move.
    static constexpr double kTickBand = 0.00001;
    static constexpr double kMinStdDev = 1e-9;

    MetricsTracker() = default;

    // One publish: `bids` and `asks` are the levels as published (already cut
    // to the display depth), `best_bid` the book's best bid over all rows.
    // Level totals are summed with saturation.
    FlowMetrics update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                       std::optional<double> best_bid) noexcept;

    std::optional<double> last_best_bid() const noexcept { return last_best_bid_; }
    const History<double, kHistory>& pressure_history() const noexcept { return pressure_history_; }
    const History<std::int8_t, kHistory>& tick_history() const noexcept { return tick_history_; }
    double cumulative_delta() const noexcept { return cumulative_delta_; }

  private:
    std::optional<double> last_best_bid_;
    History<double, kHistory> pressure_history_;
    History<std::int8_t, kHistory> tick_history_;
    double cumulative_delta_ = 0.0;
};

}  // namespace tapewell
