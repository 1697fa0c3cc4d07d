// A firehose subscription's pre-encoded cycle (SimOptions::firehose): the
// size updates DepthModel::size_updates gives (valid when repeated), encoded
// once at the link's version and held back to back, so that a write is a
// run of copies into one buffer. DepthSub holds one (depth_streams.hpp);
// Firehose (firehose.hpp) writes from it. Depends only on the model, so the
// depth streams can hold it without knowing who writes it. One thread.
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

}  // namespace tapewell::sim
