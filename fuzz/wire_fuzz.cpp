// Arbitrary bytes through the framing and every decoder of the wire codec,
// client and server side. The first byte picks the negotiated server version
// (100..200) and the second the size of the reads the stream is cut into.
// Besides not crashing, a depth or tick-by-tick message that decodes must
// survive an encode/decode round trip unchanged, and an error message's texts
// logged the way the client logs TWS notices must come out as one well-formed
// line each, whatever bytes they hold; the depth stream's in-place decode
// takes exactly the payloads the decoder takes, with the same values, and
// reports the same Error for the rest of MARKET_DEPTH_L2.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ibkr/link_state.hpp"
#include "ibkr/server_reply.hpp"
#include "ibkr/wire.hpp"
#include "ibkr/wire_server.hpp"
#include "log.hpp"

namespace {

using namespace tapewell::ibkr::wire;
using fuzz_support::check;
using fuzz_support::same;

void round_trip_depth(const DepthRecord& d, int version, bool l2) {
    auto frame = l2 ? encode_market_depth_l2(version, d) : encode_market_depth(d);
    check(frame.ok());
    const auto payload = std::string_view(*frame).substr(4);
    auto back =
        l2 ? decode_market_depth_l2(payload, version) : decode_market_depth(payload, version);
    check(back.ok());
    check(back->req_id == d.req_id && back->position == d.position &&
          back->operation == d.operation && back->side == d.side && same(back->price, d.price) &&
          same(back->size, d.size) && back->market_maker == d.market_maker &&
          back->is_smart_depth == d.is_smart_depth);
}

void round_trip_tick(const TickByTick& t, int version) {
    auto frame = encode_tick_by_tick(t);
    check(frame.ok());
    auto back = decode_tick_by_tick(std::string_view(*frame).substr(4), version);
    check(back.ok());
    check(back->req_id == t.req_id && back->tick_type == t.tick_type && back->time == t.time &&
          same(back->price, t.price) && same(back->size, t.size) &&
          back->attr_mask == t.attr_mask && back->exchange == t.exchange &&
          back->special_conditions == t.special_conditions && same(back->bid_price, t.bid_price) &&
          same(back->ask_price, t.ask_price) && same(back->bid_size, t.bid_size) &&
          same(back->ask_size, t.ask_size) && same(back->mid_point, t.mid_point));
}

std::size_t logged_lines = 0;

void decode_all(std::string_view p, int version) {
    (void)message_id(p);
    (void)decode_server_hello(p);
    if (auto e = decode_error(p, version)) {
        tapewell::log::ibkr()->warn("TWS message {} (id {}): {} {}", e->code, e->id, e->message,
                                    e->advanced_order_reject_json);
        ++logged_lines;
    }
    (void)decode_next_valid_id(p);
    (void)decode_managed_accounts(p);
    (void)decode_contract_data(p, version);
    (void)decode_contract_data_end(p);
    if (auto d = decode_market_depth(p, version)) round_trip_depth(*d, version, false);
    const auto d = decode_market_depth_l2(p, version);
    if (d) round_trip_depth(*d, version, true);
    // The depth stream's in-place decode takes what the decoder takes.
    DepthRecordView v;
    const auto in_place = decode_market_depth_l2_in_place(p, version, v);
    if (!in_place.ok()) {
        check(!d.ok() && d.error().text == in_place.error().text);
    } else if (*in_place) {
        check(d.ok());
        check(d->req_id == v.req_id && d->position == v.position &&
              d->market_maker == v.market_maker && d->operation == v.operation &&
              d->side == v.side && same(d->price, v.price) && same(d->size, v.size) &&
              d->is_smart_depth == v.is_smart_depth);
    } else {
        check(!d.ok());  // another message: handed on
    }
    if (auto t = decode_tick_by_tick(p, version)) round_trip_tick(*t, version);
    (void)decode_client_request(p, version);
    (void)escape_unicode(unescape_unicode(p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static tapewell::log::Capture log_lines(false);
    log_lines.clear();
    logged_lines = 0;
    const int version = 100 + data[0] % 101;
    const std::size_t chunk = 1 + data[1];
    const auto* bytes = reinterpret_cast<const char*>(data + 2);
    const std::size_t n = size - 2;

    (void)parse_client_hello(std::string_view(bytes, n));

    // What the handshake reads from a peer before any frame is trusted: the
    // first frame, a text answer (a peer that is not TWS), and connectivity
    // notices, whatever their text.
    const std::string_view raw(bytes, n);
    (void)tapewell::ibkr::classify_first_frame(raw);
    if (auto line = tapewell::ibkr::text_answer_line(raw)) {
        check(line->size() <= 4 * tapewell::ibkr::kAnswerLineMax);
    }
    (void)tapewell::ibkr::answer_line_complete(raw);
    (void)tapewell::ibkr::printable(raw, 80);
    tapewell::ibkr::LinkState link;
    for (const int code : {1100, 1101, 1102, 1300, 2103, 2104, 2105, 2106, 2108, 2110}) {
        tapewell::ibkr::apply_tws_message(link, code, raw);
    }
    check(link.data_lost == 1 && !link.ib_connection_lost);

    FrameReader reader;
    for (std::size_t off = 0; off < n; off += chunk) {
        reader.feed(bytes + off, std::min(chunk, n - off));
        for (;;) {
            auto next = reader.next();
            if (!next || !*next) break;
            decode_all(**next, version);
        }
        if (reader.failed()) break;
    }
    // The bytes as one payload too, so that decoders see input that is not
    // first shaped into frames.
    decode_all(std::string_view(bytes, n), version);

    const std::string text = log_lines.text();
    check(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == logged_lines);
    fuzz_support::check_log_text(text);
    return 0;
}
