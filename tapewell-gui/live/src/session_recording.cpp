#include "live/session_recording.hpp"

#include "core/wall_clock.hpp"

namespace tapewell::gui {

SegmentTap::SegmentTap(std::shared_ptr<record::FileRecorder> file, std::string symbol,
                       std::int32_t rows)
    : file_(std::move(file)) {
    header_.symbol = std::move(symbol);
    header_.rows = rows;
    header_.publish_ticks = true;  // the publish loop records its ticks (publish_loop.hpp)
    header_.stop_ticks = true;     // and the streams' stops (stop_streams)
}

SegmentTap::~SegmentTap() {
    std::lock_guard lock(mu_);
    take_read_locked();
    if (!header_written_ && !early_.empty()) write_header_locked(early_.front().arrival_ns);
}

void SegmentTap::on_open(int server_version) {
    std::lock_guard lock(mu_);
    header_.server_version = server_version;
}

void SegmentTap::on_frame(std::string_view payload, std::int64_t arrival_ns) {
    std::lock_guard lock(mu_);
    if (!read_.sizes.empty() && read_.arrival_ns != arrival_ns) take_read_locked();
    read_.arrival_ns = arrival_ns;
    read_.bytes.append(payload);
    read_.sizes.push_back(static_cast<std::uint32_t>(payload.size()));
}

void SegmentTap::on_read_done() {
    std::lock_guard lock(mu_);
    take_read_locked();
}

void SegmentTap::take_read_locked() {
    if (read_.sizes.empty()) return;
    if (header_written_) {
        // A stopped recording drops it, as it said. The buffers go with the
        // batch; the next read starts small again.
        (void)file_->add(std::move(read_));
        read_ = record::FrameBatch{};
        return;
    }
    std::size_t at = 0;
    for (const std::uint32_t size : read_.sizes) {
        early_.push_back(record::Frame{read_.arrival_ns, read_.bytes.substr(at, size)});
        at += size;
    }
    read_.bytes.clear();
    read_.sizes.clear();
    // The streams did not start in time: what arrived is written anyway.
    if (early_.size() >= kMaxEarlyFrames) write_header_locked(early_.front().arrival_ns);
}

void SegmentTap::on_request(ibkr::TappedRequest kind, int req_id, int rows,
                            std::string_view symbol) {
    std::lock_guard lock(mu_);
    // Frames read before the request belong before whatever it changes.
    take_read_locked();
    switch (kind) {
        case ibkr::TappedRequest::ContractDetails:
            // A lookup by contract id (the linked group's contract) is not
            // the segment's: its answer is only recorded.
            if (symbol.empty()) return;
            if (symbol != header_.symbol) {
                // Another symbol on this connection: its own segment. The
                // first segment's header may not be written yet (the
                // connect's streams never started): it is then replaced.
                if (header_written_ || header_.symbol_change) header_.symbol_change = true;
                header_written_ = false;
                header_.symbol = std::string(symbol);
                header_.depth_req_id = 0;
                header_.ticks_req_id = 0;
            }
            header_.details_req_id = req_id;
            return;
        case ibkr::TappedRequest::TickByTick:
            if (header_written_ && header_.ticks_req_id != 0) {
                // The streams start again (after 1101): a new segment with a
                // fresh book, written at its depth request.
                header_written_ = false;
                header_.depth_req_id = 0;
                header_.details_req_id = 0;
            }
            header_.ticks_req_id = req_id;
            return;
        case ibkr::TappedRequest::MarketDepth:
            if (header_written_ && header_.depth_req_id != 0) {
                // The depth asked again on the same connection (a depth
                // change): the trade stream goes on under its id.
                header_written_ = false;
                header_.details_req_id = 0;
            }
            header_.depth_req_id = req_id;
            if (rows > 0) header_.rows = rows;
            if (!header_written_ && header_.ticks_req_id != 0) write_header_locked(wall_clock_ns());
            return;
    }
}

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
    if (file) base.frame_tap = std::make_shared<SegmentTap>(file, symbol, rows);
    return base;
}

}  // namespace tapewell::gui
