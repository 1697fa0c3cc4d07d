// The firehose (SimOptions::firehose): once its book is sent, a depth
// subscription streams a fixed cycle of size updates as fast as the socket
// takes them. The cycle (DepthModel::size_updates, valid when repeated) is
// encoded once, at the link's version; a write is then a run of copies of
// pre-encoded frames into one 64 KiB buffer, stopped exactly where a
// scenario comes due (ScenarioSchedule::records_before_due). This is the
// hot path of the pipeline benchmark.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tws-sim/depth_model.hpp"

namespace tapewell::sim {

class DepthStreams;
struct SimContext;
struct SimLink;

// One subscription's pre-encoded cycle; empty until built.
class FirehoseCycle {
  public:
    // Records in a cycle.
    static constexpr std::size_t kRecords = 4096;

    // Takes kRecords size updates from `model` and encodes each with
    // `encode`; a record that cannot be encoded is logged and left out.
    void build(DepthModel& model, const std::function<Result<std::string>(const Change&)>& encode,
               spdlog::logger& log);
    bool empty() const { return ops_.empty(); }
    // The next record's place in the cycle.
    std::size_t position() const { return next_; }

    // Appends whole records from position() on, at most `limit` of them and
    // as long as `out` stays within `max_bytes`; how many.
    std::uint64_t append(std::string& out, std::uint64_t limit, std::size_t max_bytes) {
        std::uint64_t count = 0;
        while (count < limit) {
            const Op& op = ops_[next_];
            if (out.size() + op.length > max_bytes) break;
            out.append(bytes_, op.offset, op.length);
            next_ = next_ + 1 == ops_.size() ? 0 : next_ + 1;
            ++count;
        }
        return count;
    }

    // Calls fn(change) for the `n` records from `first` on, in order.
    template <class F>
    void for_each(std::size_t first, std::uint64_t n, F&& fn) const {
        std::size_t i = first;
        for (std::uint64_t j = 0; j < n; ++j) {
            fn(ops_[i].change);
            i = i + 1 == ops_.size() ? 0 : i + 1;
        }
    }

  private:
    struct Op {
        std::uint32_t offset;
        std::uint32_t length;
        Change change;
    };
    std::string bytes_;     // every record's frame, back to back
    std::vector<Op> ops_;   // in cycle order
    std::size_t next_ = 0;  // the next record to send
};

// Fills the writes of links with firehose subscriptions.
class Firehose {
  public:
    Firehose(SimContext& ctx, DepthStreams& depth) : ctx_(ctx), depth_(depth) {}

    // Appends one write's worth of one firehose subscription of the link
    // (round robin over them) and accounts for it; false when none of the
    // link's subscriptions streams (none, paused, ended, or market data stopped).
    bool fill(SimLink& link, std::string& out);

  private:
    SimContext& ctx_;
    DepthStreams& depth_;
};

}  // namespace tapewell::sim
