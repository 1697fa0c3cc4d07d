/*
 * Records the raw frames of a connection as segments, each a header followed by its frames. The
 * header needs the request ids of both streams, so frames that arrive earlier wait in early_ until
 * on_request has seen both. After that on_frame passes frames straight to the file. The callbacks
 * share header_, early_ and header_written_ under mu_.
 */
#include "session_recording.hpp"

#include <chrono>

namespace tapewell::gui {

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SegmentTap::SegmentTap(std::shared_ptr<record::FileRecorder> file, std::string symbol,
                       std::int32_t rows)
    : file_(std::move(file)) {
    header_.symbol = std::move(symbol);
    header_.rows = rows;
}

// A connection that ends before both streams start still gets its waiting frames written; with
// none waiting, no header is added.
SegmentTap::~SegmentTap() {
    std::lock_guard lock(mu_);
    if (!header_written_ && !early_.empty()) write_header_locked(early_.front().arrival_ns);
}

void SegmentTap::on_open(int server_version) {
    std::lock_guard lock(mu_);
    // Not cleared when a new segment starts, so later headers carry it too.
    header_.server_version = server_version;
}

void SegmentTap::on_frame(std::string_view payload, std::int64_t arrival_ns) {
    std::lock_guard lock(mu_);
    record::Frame frame{arrival_ns, std::string(payload)};
    if (header_written_) {
        (void)file_->add(std::move(frame));  // a stopped recording drops it, as it said
        return;
    }
    early_.push_back(std::move(frame));
    // The streams did not start in time: what arrived is written anyway.
    if (early_.size() >= kMaxEarlyFrames) write_header_locked(early_.front().arrival_ns);
}

void SegmentTap::on_request(ibkr::TappedRequest kind, int req_id) {
    std::lock_guard lock(mu_);
    int* slot = nullptr;
    switch (kind) {
        case ibkr::TappedRequest::MarketDepth: slot = &header_.depth_req_id; break;
        case ibkr::TappedRequest::TickByTick: slot = &header_.ticks_req_id; break;
        case ibkr::TappedRequest::ContractDetails: slot = &header_.details_req_id; break;
    }
    // A slot of 0 means this kind was not yet requested in the segment. With ids 5 and 6 written,
    // a new depth request 9 clears both; frames then wait until the next tick request completes
    // the header.
    if (header_written_ && kind != ibkr::TappedRequest::ContractDetails && *slot != 0) {
        // The streams subscribed again: a new segment with a fresh book.
        header_written_ = false;
        header_.depth_req_id = 0;
        header_.ticks_req_id = 0;
        header_.details_req_id = 0;
    }
    *slot = req_id;
    if (!header_written_ && header_.depth_req_id != 0 && header_.ticks_req_id != 0) {
        write_header_locked(now_ns());
    }
}

// The caller holds mu_. The header goes in ahead of the waiting frames, which keep their arrival
// order.
void SegmentTap::write_header_locked(std::int64_t started_ns) {
    header_.started_ns = started_ns;
    header_written_ = true;
    (void)file_->add(header_);
    for (auto& frame : early_) (void)file_->add(std::move(frame));
    early_.clear();
}

ibkr::ConnectOptions recording_connect_options(ibkr::ConnectOptions base,
                                               const std::shared_ptr<record::FileRecorder>& file,
                                               const std::string& symbol, std::int32_t rows) {
    // Replaces any tap already in `base`; without a file the options come back unchanged.
    if (file) base.frame_tap = std::make_shared<SegmentTap>(file, symbol, rows);
    return base;
}

}  // namespace tapewell::gui
