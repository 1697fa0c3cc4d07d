// What a session recording holds: segment headers and the raw TWS API frames
// that arrived after them. docs/recording-format.md describes the bytes on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tapewell::record {

// The format version this program writes and the newest it reads. Version 2
// added the publish tick record; version 1 files hold none. Version 3 added
// the tick's kind and the segment's stops; version 4 the segment that
// follows the previous one on the same connection (a symbol change).
inline constexpr std::uint16_t kFormatVersion = 4;
inline constexpr std::uint16_t kFirstVersionWithTicks = 2;
// Publish ticks have a kind (PublishTick::kind), and segment headers say
// whether the loop's stops are recorded, from version 3.
inline constexpr std::uint16_t kFirstVersionWithTickKinds = 3;
// Segment headers may say that they follow the previous segment's
// connection (SegmentHeader::symbol_change), from version 4.
inline constexpr std::uint16_t kFirstVersionWithSymbolChanges = 4;

// Largest frame payload (the TWS API's own frame limit: a 3-byte length).
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;
// Longest symbol kept in a segment header; symbols are a few characters.
inline constexpr std::size_t kMaxSymbol = 255;

// Starts a segment: one TWS connection of one program run. Every frame
// belongs to the segment header before it.
struct SegmentHeader {
    int server_version = 0;  // negotiated in the handshake
    std::string symbol;
    int rows = 0;  // depth rows requested
    int depth_req_id = 0;
    int ticks_req_id = 0;
    int details_req_id = 0;
    std::int64_t started_ns = 0;  // wall clock, ns since the Unix epoch
    // The segment's publish ticks follow in the recording (PublishTick), so
    // a replay publishes there instead of on its clock (version 2 on).
    bool publish_ticks = false;
    // Each stop of the segment's streams is recorded too (a tick of kind
    // Stop), so a replay knows what the loop had taken when they stopped
    // (version 3 on).
    bool stop_ticks = false;
    // The segment is another symbol on the connection of the segment before
    // it (looked up and streamed there, no new handshake), not a new
    // connection (version 4 on).
    bool symbol_change = false;

    bool operator==(const SegmentHeader&) const = default;
};

// One TWS API message as received: the payload after the 4-byte length
// prefix, byte for byte (NULs included), and when it arrived.
struct Frame {
    std::int64_t arrival_ns = 0;  // wall clock, ns since the Unix epoch
    std::string payload;          // at most kMaxPayload bytes

    bool operator==(const Frame&) const = default;
};

// One publish tick of the live session (a tick that published something):
// when it ran, and how much of its segment's streams had been taken in by
// then. `trade_depths` holds, for each trade taken since the segment's
// previous tick, how many depth records had been taken when it was (so a
// replay classifies it against the same book); trades taken = the sum of the
// list lengths of the segment's ticks so far.
struct PublishTick {
    std::int64_t tick_ns = 0;                 // wall clock, ns since the Unix epoch
    std::uint64_t depth_records = 0;          // depth rows and resets taken in this segment
    std::vector<std::uint64_t> trade_depths;  // non-decreasing, each <= depth_records
    // What the loop did at this tick (version 3 on; earlier ticks publish).
    //   Publish    it published what it had taken in
    //   DepthSwap  it let go of the segment's depth request instead (a depth
    //              change): it had taken in what the fields say, dropped the
    //              request's rows it had not taken, and counts depth records
    //              from 0 again; the trades go on
    //   Stop       the segment's streams stopped (a resubscribe, the end of
    //              the session or of the connection): the records not taken
    //              by then were dropped
    enum class Kind : std::uint8_t { Publish = 0, DepthSwap = 1, Stop = 2 };
    Kind kind = Kind::Publish;

    bool operator==(const PublishTick&) const = default;
};

// Most trades one tick record lists (a reader refuses more).
inline constexpr std::size_t kMaxTickTrades = 1U << 16;

using Record = std::variant<SegmentHeader, Frame, PublishTick>;

// A frame whose payload is a view into bytes someone else holds (a reader's
// decoded chunk): the same fields as Frame, with no copy of the payload.
struct FrameView {
    std::int64_t arrival_ns = 0;
    std::string_view payload;
};

// A record with its frame payload as a view (Reader::next_view).
using RecordView = std::variant<SegmentHeader, FrameView, PublishTick>;

// The record a view stands for, its payload copied.
Record to_record(RecordView view);

}  // namespace tapewell::record
