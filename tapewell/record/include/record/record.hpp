// What a session recording holds: segment headers and the raw TWS API frames
// that arrived after them. docs/recording-format.md describes the bytes on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace tapewell::record {

// The format version this program writes and the newest it reads.
inline constexpr std::uint16_t kFormatVersion = 1;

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

    bool operator==(const SegmentHeader&) const = default;
};

// One TWS API message as received: the payload after the 4-byte length
// prefix, byte for byte (NULs included), and when it arrived.
struct Frame {
    std::int64_t arrival_ns = 0;  // wall clock, ns since the Unix epoch
    std::string payload;          // at most kMaxPayload bytes

    bool operator==(const Frame&) const = default;
};

using Record = std::variant<SegmentHeader, Frame>;

}  // namespace tapewell::record
