// A builder of session recordings for the replay tests: frames made with the
// simulator's encoders, written with the recording Writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/wire.hpp"
#include "record/writer.hpp"
#include "wire_server/wire_server.hpp"

namespace replay_test {

using namespace tapewell;
namespace wire = ibkr::wire;

constexpr int kVersion = 176;
constexpr int kDepthId = 1001;
constexpr int kTicksId = 1002;
constexpr int kDetailsId = 1003;
constexpr std::int64_t kT0 = 1'765'000'000'000'000'000;  // a segment's started_ns
constexpr std::int64_t kMs = 1'000'000;

inline std::string payload_of(Result<std::string> frame) {
    EXPECT_TRUE(frame.ok());
    return frame.ok() ? frame->substr(4) : std::string();
}

// A recording under construction.
class Recording {
  public:
    // A segment; details_id 0: no company lookup (an automatic reconnect).
    Recording& segment(std::int64_t started, int rows = 10, int details_id = kDetailsId,
                       int depth_id = kDepthId, int ticks_id = kTicksId) {
        add(record::SegmentHeader{kVersion, "AAPL", rows, depth_id, ticks_id, details_id, started,
                                  with_ticks_});
        return *this;
    }
    // Segments from here on hold the live session's publish ticks.
    Recording& with_ticks() {
        with_ticks_ = true;
        return *this;
    }
    Recording& tick(std::int64_t t, std::uint64_t depth_records,
                    std::vector<std::uint64_t> trade_depths = {}) {
        add(record::PublishTick{t, depth_records, std::move(trade_depths)});
        return *this;
    }
    Recording& frame(std::int64_t t, Result<std::string> encoded) {
        add(record::Frame{t, payload_of(std::move(encoded))});
        return *this;
    }
    Recording& depth(std::int64_t t, int position, double price = 100.0, int side = 1,
                     int operation = 0, double size = 100, int req_id = kDepthId) {
        wire::DepthRecord d;
        d.req_id = req_id;
        d.position = position;
        d.market_maker = "NSDQ";
        d.operation = operation;
        d.side = side;
        d.price = price;
        d.size = size;
        d.is_smart_depth = true;
        return frame(t, wire::encode_market_depth_l2(kVersion, d));
    }
    Recording& error(std::int64_t t, int id, int code, std::string text = "message") {
        return frame(
            t, wire::encode_error_msg(kVersion, wire::ErrorMsg{id, code, std::move(text), {}, 0}));
    }
    Recording& trade(std::int64_t t, double price = 100.5, int req_id = kTicksId,
                     double size = 200) {
        wire::TickByTick tick;
        tick.req_id = req_id;
        tick.tick_type = 2;
        tick.time = 1'765'000'000;
        tick.price = price;
        tick.size = size;
        tick.exchange = "ARCA";
        return frame(t, wire::encode_tick_by_tick(tick));
    }
    Recording& details(std::int64_t t, std::string long_name, int req_id = kDetailsId) {
        wire::FullContractDetails d;
        d.req_id = req_id;
        d.symbol = "AAPL";
        d.sec_type = "STK";
        d.long_name = std::move(long_name);
        d.industry = "Technology";
        d.category = "Computers";
        return frame(t, wire::encode_contract_data(kVersion, d));
    }
    Recording& details_end(std::int64_t t, int req_id = kDetailsId) {
        return frame(t, wire::encode_contract_data_end(req_id));
    }
    // A connect's lookup answered with one record just before the streams start.
    Recording& connect(std::int64_t started, int rows = 10) {
        segment(started, rows);
        details(started - 2 * kMs, "Apple Inc");
        return details_end(started - kMs);
    }

    // The file so far, the open chunk closed.
    std::string bytes() {
        writer_.flush();
        file_ += writer_.take_bytes();
        return file_;
    }

  private:
    void add(const record::Record& r) {
        ASSERT_TRUE(writer_.add(r).ok());
        file_ += writer_.take_bytes();
    }
    record::Writer writer_;
    std::string file_;
    bool with_ticks_ = false;
};

}  // namespace replay_test
