// A builder of session recordings for the replay tests: AAPL's sessions,
// over the recording builder the replay benchmark uses too
// (support/recording_builder.hpp), the file kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/wire.hpp"
#include "support/recording_builder.hpp"

namespace replay_test {

using namespace tapewell;
namespace wire = ibkr::wire;

constexpr int kVersion = test_support::kRecordedVersion;
constexpr int kDepthId = test_support::kRecordedDepthId;
constexpr int kTicksId = test_support::kRecordedTicksId;
constexpr int kDetailsId = test_support::kRecordedDetailsId;
constexpr std::int64_t kT0 = 1'765'000'000'000'000'000;  // a segment's started_ns
constexpr std::int64_t kMs = test_support::kNsPerMs;

// A recording under construction.
class Recording {
  public:
    // A segment; details_id 0: no company lookup (an automatic reconnect).
    Recording& segment(std::int64_t started, int rows = 10, int details_id = kDetailsId,
                       int depth_id = kDepthId, int ticks_id = kTicksId) {
        add(record::SegmentHeader{kVersion, "AAPL", rows, depth_id, ticks_id, details_id, started,
                                  with_ticks_, with_stops_});
        return *this;
    }
    // Another symbol on the same connection (a symbol change, version 4 on):
    // its segment and its lookup's answer, under new request ids.
    Recording& symbol_change(std::int64_t started, const std::string& symbol, int depth_id,
                             int ticks_id, int details_id) {
        record::SegmentHeader h{kVersion,   symbol,  10,          depth_id,   ticks_id,
                                details_id, started, with_ticks_, with_stops_};
        h.symbol_change = true;
        add(h);
        builder_.lookup(started, test_support::stock_details(details_id, symbol, symbol + " Inc",
                                                             "Technology", "Software"));
        return *this;
    }
    // Segments from here on hold the live session's publish ticks and its
    // streams' stops.
    Recording& with_stops() {
        with_ticks_ = true;
        with_stops_ = true;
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
    // Where the live loop let go of the depth request (a depth change).
    Recording& depth_swap(std::int64_t t, std::uint64_t depth_records,
                          std::vector<std::uint64_t> trade_depths = {}) {
        return tick_of(record::PublishTick::Kind::DepthSwap, t, depth_records,
                       std::move(trade_depths));
    }
    // Where the live loop's streams stopped.
    Recording& stop(std::int64_t t, std::uint64_t depth_records,
                    std::vector<std::uint64_t> trade_depths = {}) {
        return tick_of(record::PublishTick::Kind::Stop, t, depth_records, std::move(trade_depths));
    }
    Recording& frame(std::int64_t t, const Result<std::string>& encoded) {
        builder_.frame(t, encoded);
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
        return frame(t, wire::encode_contract_data(kVersion, aapl(req_id, std::move(long_name))));
    }
    Recording& details_end(std::int64_t t, int req_id = kDetailsId) {
        return frame(t, wire::encode_contract_data_end(req_id));
    }
    // A connect's lookup answered with one record just before the streams start.
    Recording& connect(std::int64_t started, int rows = 10) {
        segment(started, rows);
        builder_.lookup(started, aapl(kDetailsId, "Apple Inc"));
        return *this;
    }

    // The file so far, the open chunk closed.
    std::string bytes() {
        builder_.flush();
        return *file_;
    }

  private:
    Recording& tick_of(record::PublishTick::Kind kind, std::int64_t t, std::uint64_t depth_records,
                       std::vector<std::uint64_t> trade_depths) {
        record::PublishTick tick{t, depth_records, std::move(trade_depths)};
        tick.kind = kind;
        add(tick);
        return *this;
    }
    static wire::FullContractDetails aapl(int req_id, std::string long_name) {
        return test_support::stock_details(req_id, "AAPL", std::move(long_name), "Technology",
                                           "Computers");
    }
    void add(const record::Record& r) { builder_.add(r); }

    // Shared with the builder's sink, so that a Recording can be moved.
    std::shared_ptr<std::string> file_ = std::make_shared<std::string>();
    test_support::RecordingBuilder builder_{
        [file = file_](const std::string& bytes) { *file += bytes; },
        [](const std::string& why) { ADD_FAILURE() << why; }};
    bool with_ticks_ = false;
    bool with_stops_ = false;
};

}  // namespace replay_test
