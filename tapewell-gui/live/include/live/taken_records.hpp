// What a publish loop has taken in of its connection's streams, as the
// recording's publish ticks say it (record::PublishTick): the depth items
// (rows and 317 resets) of the current depth request, and for each trade
// taken since the last tick how many depth items had been taken before it.
//
// The loop writes it while it runs; the session's owner reads it only after
// the loop has ended, for the stop's tick. Not thread-safe otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/record.hpp"

namespace tapewell::gui {

class TakenRecords {
  public:
    void took_depth_item() { ++depth_items_; }
    void took_trade() { trade_depths_.push_back(depth_items_); }
    std::size_t trades_since_tick() const { return trade_depths_.size(); }

    // The tick of `kind` at `now_ns` with what was taken since the last one;
    // the trades' list starts again, and after a depth swap the depth count
    // too (the next request's records count from 0).
    record::PublishTick tick(std::int64_t now_ns, record::PublishTick::Kind kind) {
        record::PublishTick t{now_ns, depth_items_, std::move(trade_depths_), kind};
        trade_depths_.clear();
        if (kind == record::PublishTick::Kind::DepthSwap) depth_items_ = 0;
        return t;
    }

  private:
    std::uint64_t depth_items_ = 0;
    std::vector<std::uint64_t> trade_depths_;
};

}  // namespace tapewell::gui
