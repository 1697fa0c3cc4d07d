#include "tws-sim/replay_recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "record/reader.hpp"
#include "record/time_of_day.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;

namespace {

bool connectivity_code(int code) {
    return code == 1100 || code == 1101 || code == 1102 || (code >= 2103 && code <= 2110);
}

// Builds a ReplayRecording record by record, so that a file never has to be
// held decoded as a whole.
class Preparer {
  public:
    Preparer() : rec_(std::make_shared<ReplayRecording>()) {}

    Status add(const record::Record& r) {
        ++rec_->records_read;
        if (const auto* h = std::get_if<record::SegmentHeader>(&r)) {
            // The symbol is printed and matched against requests: plain text only.
            const bool plain =
                !h->symbol.empty() && std::all_of(h->symbol.begin(), h->symbol.end(),
                                                  [](char ch) { return ch >= 0x20 && ch < 0x7f; });
            if (!plain) {
                return Error{
                    "segment " + std::to_string(rec_->segments.size() + 1) +
                    " names no symbol of printable ASCII: " + wire::quote_value(h->symbol)};
            }
            add_segment(*h);
            return ok_status();
        }
        // The live session's publish ticks say nothing to a client.
        if (std::holds_alternative<record::PublishTick>(r)) return ok_status();
        return add_frame(std::get<record::Frame>(r));
    }

    bool has_segment() const { return !rec_->segments.empty(); }

    std::shared_ptr<const ReplayRecording> finish() {
        if (rec_->details.empty() && !pending_details_.empty()) {
            // Details that never saw their end (a cut recording): still served.
            rec_->details = std::move(pending_details_);
        }
        return std::move(rec_);
    }

  private:
    void add_segment(const record::SegmentHeader& h) {
        const bool first = rec_->segments.empty();
        if (first) rec_->symbol = h.symbol;
        rec_->segments.push_back(h);
        pending_details_.clear();
        serving_ = h.symbol == rec_->symbol;
        segment_has_frame_ = false;
        if (!first && serving_) {
            // The new connection's book starts empty: the client's must too.
            ReplayFrame f;
            f.kind = ReplayKind::SegmentStart;
            f.segment = static_cast<std::uint32_t>(rec_->segments.size() - 1);
            f.arrival_ns = h.started_ns;
            if (!rec_->timeline.empty()) {
                f.arrival_ns = std::max(f.arrival_ns, rec_->timeline.back().arrival_ns);
            }
            start_index_ = rec_->timeline.size();
            rec_->timeline.push_back(f);
        } else {
            start_index_.reset();
        }
    }

    Status add_frame(const record::Frame& fr) {
        const auto& seg = rec_->segments.back();
        const int v = seg.server_version;
        const std::string_view p = fr.payload;
        std::optional<ReplayKind> kind;
        const auto id = wire::message_id(p);
        if (serving_ && id) {
            switch (*id) {
                case static_cast<int>(wire::InMsg::MarketDepthL2):
                case static_cast<int>(wire::InMsg::MarketDepth): {
                    auto d = *id == static_cast<int>(wire::InMsg::MarketDepthL2)
                                 ? wire::decode_market_depth_l2(p, v)
                                 : wire::decode_market_depth(p, v);
                    if (d && seg.depth_req_id != 0 && d->req_id == seg.depth_req_id)
                        kind = ReplayKind::Depth;
                    break;
                }
                case static_cast<int>(wire::InMsg::TickByTick): {
                    auto t = wire::decode_tick_by_tick(p, v);
                    if (t && t->is_trade() && seg.ticks_req_id != 0 &&
                        t->req_id == seg.ticks_req_id)
                        kind = ReplayKind::Trade;
                    break;
                }
                case static_cast<int>(wire::InMsg::HistoricalTicksLast): {
                    // The trades request's back-fill goes out as its trades do.
                    auto past = wire::decode_historical_ticks_last(p);
                    if (past && seg.ticks_req_id != 0 && past->req_id == seg.ticks_req_id)
                        kind = ReplayKind::Trade;
                    break;
                }
                case static_cast<int>(wire::InMsg::Error): {
                    auto e = wire::decode_error(p, v);
                    if (!e) break;
                    if (e->code == 317 && seg.depth_req_id != 0 && e->id == seg.depth_req_id)
                        kind = ReplayKind::Reset;
                    else if (e->id == -1 && connectivity_code(e->code))
                        kind = ReplayKind::Connectivity;
                    break;
                }
                case static_cast<int>(wire::InMsg::ContractData): {
                    auto d = wire::decode_contract_data(p, v);
                    if (d && rec_->details.empty() && seg.details_req_id != 0 &&
                        d->req_id == seg.details_req_id)
                        kind = ReplayKind::Details;
                    break;
                }
                case static_cast<int>(wire::InMsg::ContractDataEnd): {
                    auto d = wire::decode_contract_data_end(p);
                    if (d && rec_->details.empty() && seg.details_req_id != 0 &&
                        d->req_id == seg.details_req_id)
                        kind = ReplayKind::DetailsEnd;
                    break;
                }
                default:
                    break;
            }
        }
        if (!kind) {
            ++rec_->frames_skipped;
            return ok_status();
        }
        if (rec_->payloads.size() + p.size() > kMaxReplayBytes) {
            return Error{"the recording holds more than " + std::to_string(kMaxReplayBytes >> 20) +
                         " MiB of messages to replay, more than a replay keeps in memory"};
        }
        ReplayFrame f;
        f.arrival_ns = fr.arrival_ns;
        f.segment = static_cast<std::uint32_t>(rec_->segments.size() - 1);
        f.kind = *kind;
        f.offset = rec_->payloads.size();
        f.length = static_cast<std::uint32_t>(p.size());
        rec_->payloads.append(p);
        switch (*kind) {
            case ReplayKind::Details:
                pending_details_.push_back(f);
                break;
            case ReplayKind::DetailsEnd:
                pending_details_.push_back(f);
                rec_->details = std::move(pending_details_);
                pending_details_.clear();
                break;
            default:
                if (!segment_has_frame_ && start_index_) {
                    // The segment start goes out no later than its first frame.
                    auto& start = rec_->timeline[*start_index_];
                    start.arrival_ns = std::min(start.arrival_ns, f.arrival_ns);
                }
                segment_has_frame_ = true;
                rec_->timeline.push_back(f);
                break;
        }
        return ok_status();
    }

    std::shared_ptr<ReplayRecording> rec_;
    std::vector<ReplayFrame> pending_details_;  // this segment's, until their end
    bool serving_ = false;                      // the segment is of the recording's symbol
    bool segment_has_frame_ = false;
    std::optional<std::size_t> start_index_;  // this segment's SegmentStart in the timeline
};

// Drains the reader into the preparer. True at the end of the input or a
// corrupt chunk after a segment (noted in `report`); false when more bytes
// are needed.
Result<bool> drain(record::Reader& reader, Preparer& prep, LoadReport& report) {
    for (;;) {
        auto next = reader.next();
        if (!next) {
            const std::string& text = next.error().text;
            if (text.rfind("corrupt chunk", 0) == 0 && prep.has_segment()) {
                report.corrupt = text;
                return true;
            }
            return next.error();
        }
        if (!*next) return false;
        if (auto st = prep.add(**next); !st) return st.error();
    }
}

Result<LoadedRecording> finish_load(record::Reader& reader, Preparer& prep, LoadReport report) {
    if (!report.corrupt && reader.mid_chunk()) report.cut_short_at = reader.offset();
    if (!prep.has_segment()) {
        if (report.cut_short_at) {
            return Error{"the file is cut short at offset " + std::to_string(*report.cut_short_at) +
                         ", before its first whole chunk: nothing to replay"};
        }
        return Error{"the recording holds no segment: nothing to replay"};
    }
    return LoadedRecording{prep.finish(), std::move(report)};
}

}  // namespace

Result<std::shared_ptr<const ReplayRecording>> prepare_recording(
    const std::vector<record::Record>& records) {
    Preparer prep;
    for (const auto& r : records) {
        if (auto st = prep.add(r); !st) return st.error();
    }
    if (!prep.has_segment()) return Error{"the recording holds no segment: nothing to replay"};
    return prep.finish();
}

Result<LoadedRecording> load_recording_bytes(std::string_view bytes) {
    record::Reader reader;
    Preparer prep;
    LoadReport report;
    reader.feed(bytes);
    reader.finish();
    auto done = drain(reader, prep, report);
    if (!done) return done.error();
    return finish_load(reader, prep, std::move(report));
}

Result<LoadedRecording> load_recording(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return Error{"cannot open: " + std::string(std::strerror(errno))};
    record::Reader reader;
    Preparer prep;
    LoadReport report;
    std::string buf(1 << 20, '\0');
    bool stopped = false;
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), file);
        if (n == 0) {
            if (std::ferror(file)) {
                const std::string why = std::strerror(errno);
                std::fclose(file);
                return Error{"cannot read: " + why};
            }
            break;
        }
        reader.feed(std::string_view(buf.data(), n));
        auto done = drain(reader, prep, report);
        if (!done) {
            std::fclose(file);
            return done.error();
        }
        if (*done) {
            stopped = true;
            break;
        }
    }
    std::fclose(file);
    if (!stopped) {
        reader.finish();
        auto done = drain(reader, prep, report);
        if (!done) return done.error();
    }
    return finish_load(reader, prep, std::move(report));
}

Result<std::int64_t> resolve_from(const ReplayRecording& recording, std::string_view text) {
    auto time = record::parse_time_of_day("--from", text);
    if (!time) return time.error();
    if (recording.timeline.empty()) {
        return Error{"--from " + std::string(text) + ": the recording holds no depth or trades"};
    }
    const std::int64_t first = recording.timeline.front().arrival_ns;
    std::int64_t last = first;
    for (const auto& f : recording.timeline) last = std::max(last, f.arrival_ns);
    auto placed = record::place_time_of_day(*time, first, last);
    if (!placed) return Error{"--from " + std::string(text) + ": " + placed.error().text};
    // Before the recording starts: all of it plays.
    if (placed->where != record::PlacedTime::Where::After) return placed->ns;
    return Error{"--from " + std::string(text) + " is after the recording's end (" +
                 record::local_hms(last) + " local time)"};
}

namespace {

wire::FullContractDetails full_details(const wire::ContractDetails& d, int req_id) {
    wire::FullContractDetails f;
    f.req_id = req_id;
    f.symbol = d.symbol;
    f.sec_type = d.sec_type;
    f.exchange = d.exchange;
    f.currency = d.currency;
    f.local_symbol = d.local_symbol;
    f.market_name = d.market_name;
    f.trading_class = d.trading_class;
    f.con_id = d.con_id;
    f.min_tick = d.min_tick;
    f.long_name = d.long_name;
    f.primary_exchange = d.primary_exchange;
    f.industry = d.industry;
    f.category = d.category;
    f.subcategory = d.subcategory;
    f.time_zone_id = d.time_zone_id;
    f.stock_type = d.stock_type;
    f.min_size = d.min_size;
    f.size_increment = d.size_increment;
    f.suggested_size_increment = d.suggested_size_increment;
    return f;
}

}  // namespace

Result<std::string> reencode(const ReplayRecording& recording, const ReplayFrame& frame,
                             const ClientIds& client, std::int64_t now_ms) {
    const std::string_view p = recording.payload(frame);
    const int v = recording.server_version(frame);
    switch (frame.kind) {
        case ReplayKind::Depth: {
            const auto id = wire::message_id(p);
            const bool l2 = id && *id == static_cast<int>(wire::InMsg::MarketDepthL2);
            auto d = l2 ? wire::decode_market_depth_l2(p, v) : wire::decode_market_depth(p, v);
            if (!d) return d.error();
            d->req_id = client.depth_req_id;
            return l2 ? wire::encode_market_depth_l2(client.server_version, *d)
                      : wire::encode_market_depth(*d);
        }
        case ReplayKind::Trade: {
            const auto id = wire::message_id(p);
            if (id && *id == static_cast<int>(wire::InMsg::HistoricalTicksLast)) {
                auto past = wire::decode_historical_ticks_last(p);
                if (!past) return past.error();
                past->req_id = client.ticks_req_id;
                return wire::encode_historical_ticks_last(*past);
            }
            auto t = wire::decode_tick_by_tick(p, v);
            if (!t) return t.error();
            t->req_id = client.ticks_req_id;
            return wire::encode_tick_by_tick(*t);
        }
        case ReplayKind::Reset:
        case ReplayKind::Connectivity: {
            auto e = wire::decode_error(p, v);
            if (!e) return e.error();
            if (frame.kind == ReplayKind::Reset) e->id = client.depth_req_id;
            if (e->error_time_ms == 0) e->error_time_ms = now_ms;
            return wire::encode_error_msg(client.server_version, *e);
        }
        case ReplayKind::SegmentStart: {
            wire::ErrorMsg e;
            e.id = client.depth_req_id;
            e.code = 317;
            e.message = kReplayText317;
            e.error_time_ms = now_ms;
            return wire::encode_error_msg(client.server_version, e);
        }
        case ReplayKind::Details: {
            auto d = wire::decode_contract_data(p, v);
            if (!d) return d.error();
            return wire::encode_contract_data(client.server_version,
                                              full_details(*d, client.details_req_id));
        }
        case ReplayKind::DetailsEnd:
            return wire::encode_contract_data_end(client.details_req_id);
    }
    return Error{"unknown replay frame kind"};
}

}  // namespace tapewell::sim
