// The firehose (SimOptions::firehose): once its book is sent, a depth
// subscription streams a fixed cycle of size updates as fast as the socket
// takes them. The cycle (firehose_cycle.hpp) is encoded once, at the link's
// version; a write is then a run of copies of pre-encoded frames into one
// 64 KiB buffer, stopped exactly where a scenario comes due
// (ScenarioSchedule::records_before_due). This is the hot path of the
// pipeline benchmark.
//
// The firehose sits above the depth streams: it reads their subscriptions
// and hands what it wrote to DepthStreams::records_sent(), like the paced
// stream does; the depth streams know only the cycle, never this writer.
// SimMarket owns it and calls fill() for a link's writes. Everything runs on
// the simulator's thread.
#pragma once

#include <string>

namespace tapewell::sim {

class DepthStreams;
struct SimContext;
struct SimLink;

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
