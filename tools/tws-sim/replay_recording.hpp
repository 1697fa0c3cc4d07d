// A session recording made ready to replay: read whole at start-up, every
// frame the replay serves classified once, checked against its segment's
// server version, and the rest dropped.
//
// The replay serves three things of the recording's symbol:
//  - the contract details (CONTRACT_DATA and CONTRACT_DATA_END of the first
//    segment that has them), answered at once to a client's request;
//  - the timeline: depth rows and trades of every segment, 317 resets of the
//    recorded depth request, connectivity errors with id -1, and a marker
//    where each later segment begins (its book starts empty), all in file
//    order with their recorded arrival times;
//  - the segments' headers, whose server versions decode their frames.
// Frames are re-encoded per client (request ids and server version of that
// client) by reencode().
//
// Memory: the payloads kept are held once, back to back, and limited to
// kMaxReplayBytes; a larger recording is refused at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "record/record.hpp"

namespace tapewell::sim {

// Payload bytes a replay keeps in memory at most (1 GiB; a day of one
// symbol's depth is tens of MB).
inline constexpr std::uint64_t kMaxReplayBytes = std::uint64_t{1} << 30;

enum class ReplayKind : std::uint8_t {
    Depth,         // MARKET_DEPTH / MARKET_DEPTH_L2 of the segment's depth request
    Trade,         // TICK_BY_TICK (or its back-fill) of the segment's trades request
    Reset,         // ERR_MSG 317 on the segment's depth request
    Connectivity,  // ERR_MSG id -1: 1100, 1101, 1102, 2103..2110
    SegmentStart,  // a later segment begins: the client's book must be emptied
    Details,       // CONTRACT_DATA
    DetailsEnd,    // CONTRACT_DATA_END
};

struct ReplayFrame {
    std::int64_t arrival_ns = 0;  // wall clock of the recording
    std::uint32_t segment = 0;    // index into ReplayRecording::segments
    ReplayKind kind = ReplayKind::Depth;
    std::uint64_t offset = 0;  // payload bytes in ReplayRecording::payloads
    std::uint32_t length = 0;
};

struct ReplayRecording {
    std::string symbol;  // of the first segment
    std::vector<record::SegmentHeader> segments;
    std::string payloads;               // every kept payload, back to back
    std::vector<ReplayFrame> timeline;  // depth, trades, resets, connectivity, segment starts
    std::vector<ReplayFrame> details;   // CONTRACT_DATA..., CONTRACT_DATA_END
    std::uint64_t records_read = 0;     // segment headers and frames in the file
    std::uint64_t frames_skipped = 0;   // frames of a kind or request the replay does not serve

    std::string_view payload(const ReplayFrame& f) const {
        return std::string_view(payloads).substr(f.offset, f.length);
    }
    int server_version(const ReplayFrame& f) const { return segments[f.segment].server_version; }
};

// What loading found besides the records: damage the replay can live with.
struct LoadReport {
    // The file ends in a cut-short chunk (a crash while recording): the
    // offset where that chunk starts.
    std::optional<std::uint64_t> cut_short_at;
    // A corrupt chunk: the reader's text ("corrupt chunk at offset N: ...");
    // the replay serves the chunks before it.
    std::optional<std::string> corrupt;
};

struct LoadedRecording {
    std::shared_ptr<const ReplayRecording> recording;
    LoadReport report;
};

// Reads and prepares the file. Errors (the text is the reader's where it
// has one): cannot open or read, not a recording, a newer format, an empty
// file, no segment before the end or the damage, more than kMaxReplayBytes
// of payloads. A cut-short file or a corrupt chunk after at least one
// segment header is not an error: see LoadReport.
Result<LoadedRecording> load_recording(const std::string& path);

// The same from bytes already in memory (tests).
Result<LoadedRecording> load_recording_bytes(std::string_view bytes);

// Prepares decoded records (tests, and load_recording).
Result<std::shared_ptr<const ReplayRecording>> prepare_recording(
    const std::vector<record::Record>& records);

// The recording's wall-clock ns of "HH:MM:SS", local time (TZ respected) on
// the day of the recording's first timeline frame, or on a later day the
// recording reaches. Errors: a malformed time, a recording without timeline
// frames, a time after the last frame.
Result<std::int64_t> resolve_from(const ReplayRecording& recording, std::string_view hh_mm_ss);

// The request ids and server version of one client's connection.
struct ClientIds {
    int server_version = 0;
    int depth_req_id = 0;
    int ticks_req_id = 0;
    int details_req_id = 0;
};

// The frame decoded at its segment's version and encoded again for the
// client: its request id, its version. A SegmentStart gives the 317 on the
// client's depth id; `now_ms` is the error time for ERR_MSGs that have none
// recorded. An Error only for a frame that cannot be framed again.
Result<std::string> reencode(const ReplayRecording& recording, const ReplayFrame& frame,
                             const ClientIds& client, std::int64_t now_ms);

// The error texts a simulator gives.
inline constexpr const char* kReplayText317 =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";

}  // namespace tapewell::sim
