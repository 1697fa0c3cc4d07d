// Recording a session (--record FILE): each TWS connection of the session
// becomes one or more segments of the recording (docs/recording-format.md).
//
// A SegmentTap is handed to a connect (ibkr::ConnectOptions::frame_tap) and
// turns what the connection tells it into records:
//  - the segment header carries the negotiated version, the symbol, the rows
//    and the ids of the connection's depth, trade and contract-details
//    requests. The session asks for the trades, then the depth: the header
//    is written at the depth request, with that moment as the segment's
//    start (the streams and the publish loop start then); frames that
//    arrived before it (the contract details, TWS's notices) are kept, at
//    most kMaxEarlyFrames, and written right after it;
//  - every frame after the handshake follows, with its arrival time; the
//    frames of one socket read are handed to the recorder together, once
//    the read is done (one hand-over per read, not per frame);
//  - a second trade request on the same connection (the streams
//    resubscribed after TWS lost its data) starts a new segment, written at
//    the depth request after it: the book starts empty again there, as in
//    the session. A depth request alone (a depth change on the same
//    connection) starts one at once, under the trade stream's id, with the
//    new rows;
//  - a lookup of another symbol on the same connection (a symbol change)
//    starts a new segment of that symbol, marked as following this
//    connection (SegmentHeader::symbol_change), written at its depth
//    request like a connect's; a newer change before it replaces it.
// A connection that ends before its streams started still writes what it
// got, under a header with the ids it knows (0 for the others).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/frame_tap.hpp"
#include "record/file_recorder.hpp"

namespace tapewell::gui {

class SegmentTap final : public ibkr::FrameTap {
  public:
    static constexpr std::size_t kMaxEarlyFrames = 4096;

    SegmentTap(std::shared_ptr<record::FileRecorder> file, std::string symbol, std::int32_t rows);
    ~SegmentTap() override;

    void on_open(int server_version) override;
    void on_frame(std::string_view payload, std::int64_t arrival_ns) override;
    void on_read_done() override;
    void on_request(ibkr::TappedRequest kind, int req_id, int rows,
                    std::string_view symbol) override;

  private:
    void write_header_locked(std::int64_t started_ns);
    void take_read_locked();

    const std::shared_ptr<record::FileRecorder> file_;
    std::mutex mu_;
    record::SegmentHeader header_;  // the segment being filled in
    bool header_written_ = false;
    std::vector<record::Frame> early_;  // frames waiting for the header
    record::FrameBatch read_;           // the current read's frames
};

// The connect options of a session connect: `base`, with a fresh SegmentTap
// when the session records (`file` set).
ibkr::ConnectOptions recording_connect_options(ibkr::ConnectOptions base,
                                               const std::shared_ptr<record::FileRecorder>& file,
                                               const std::string& symbol, std::int32_t rows);

}  // namespace tapewell::gui
