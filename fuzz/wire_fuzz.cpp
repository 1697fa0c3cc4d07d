// Arbitrary bytes through the framing and every decoder of the wire codec,
// client and server side. The first byte picks the negotiated server version
// (100..200) and the second the size of the reads the stream is cut into.
// The same bytes then describe messages value by value, which go round the
// codec: every request the client encodes (START_API, market depth and its
// cancel, tick-by-tick and its cancel, contract details) is read by the
// server-side decoder into the values it was given, and every message the
// simulator writes (errors, contract data and its end, next id, managed
// accounts, depth, L2 depth, ticks) is read by the client into the same
// values; an encoder refuses exactly the values it cannot frame (a text
// holding a NUL) or the version cannot carry.
// Besides not crashing, a depth or tick-by-tick message that decodes must
// survive an encode/decode round trip unchanged, and an error message's texts
// logged the way the client logs TWS notices must come out as one well-formed
// line each, whatever bytes they hold; the depth stream's in-place decode
// takes exactly the payloads the decoder takes, with the same values, and
// reports the same Error for the rest of MARKET_DEPTH_L2.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/wire.hpp"
#include "fuzz/fuzz_support.hpp"
#include "ibkr/link_state.hpp"
#include "ibkr/server_reply.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using namespace tapewell::ibkr::wire;
using fuzz_support::check;
using fuzz_support::same;
using tapewell::Result;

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
    if (auto rule = decode_market_rule(p)) {
        check(rule->increments.size() <= static_cast<std::size_t>(kMaxPriceIncrements));
    }
    if (auto details = decode_contract_data(p, version)) {
        (void)market_rule_for(*details, "SMART");
    }
    if (auto past = decode_historical_ticks_last(p)) {
        check(past->ticks.size() <= static_cast<std::size_t>(kMaxHistoricalTicks));
        const auto again = encode_historical_ticks_last(*past);
        check(again.ok());
        const auto back = decode_historical_ticks_last(std::string_view(*again).substr(4));
        check(back.ok() && back->req_id == past->req_id && back->done == past->done &&
              back->ticks.size() == past->ticks.size());
    }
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
        // A market maker over its bound is the view's kept bytes, marked.
        const std::string name =
            std::string(v.market_maker) + (v.market_maker_cut ? std::string(kCutMark) : "");
        check(d->texts_cut == (v.market_maker_cut ? 1 : 0));
        check(d->req_id == v.req_id && d->position == v.position && d->market_maker == name &&
              d->operation == v.operation && d->side == v.side && same(d->price, v.price) &&
              same(d->size, v.size) && d->is_smart_depth == v.is_smart_depth);
    } else {
        check(!d.ok());  // another message: handed on
    }
    if (auto t = decode_tick_by_tick(p, version)) round_trip_tick(*t, version);
    if (auto g = decode_display_group_list(p)) {
        // Whatever decodes is a list of ids 1..99 that encodes to the same list.
        check(g->groups.size() <= kMaxDisplayGroups);
        for (const int id : g->groups) check(id >= 1 && id <= 99);
        const auto back = decode_display_group_list(
            std::string_view(*encode_display_group_list(g->req_id, g->groups)).substr(4));
        check(back.ok() && back->groups == g->groups && back->req_id == g->req_id);
    }
    if (auto u = decode_display_group_updated(p)) {
        check(u->contract_info.size() <= kMaxNameText);
        const GroupContract c = parse_group_contract(u->contract_info);
        if (c.kind == GroupContract::Kind::Contract) {
            check(c.con_id > 0 && !c.exchange.empty());
            check(group_contract_info(c.con_id, c.exchange) == u->contract_info);
        }
    }
    (void)decode_client_request(p, version);
    (void)escape_unicode(unescape_unicode(p));
}

// ---------------------------------------------------------------------------
// Round trips of messages described value by value

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// A short text: mostly letters, with the bytes that matter to the codec
// (NUL, non-ASCII UTF-8, a backslash, a comma) now and then.
std::string describe_text(FuzzedDataProvider& in, std::size_t max = 12) {
    static constexpr std::string_view kPieces[] = {"A",
                                                   "b",
                                                   "Z9",
                                                   ",",
                                                   " ",
                                                   "\\",
                                                   "\xC3\xA9",
                                                   "\xE2\x82\xAC",
                                                   "\xF0\x9F\x93\x88",
                                                   "\xFF",
                                                   std::string_view("\0", 1)};
    std::string out;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max);
    for (std::size_t i = 0; i < n; ++i) out += in.PickValueInArray(kPieces);
    return out;
}

// A text as the client reads it back: cut to its bound with the mark when
// longer, and from server version 153 (where TWS writes non-ASCII as
// \uXXXX) a text already holding such an escape cannot come back as written;
// everything else must. Counts the cut texts in `cut`.
bool same_text(const std::string& got, const std::string& sent, int version,
               std::size_t bound = kMaxNameText, int* cut = nullptr) {
    if (version >= kVersionEncodeAscii7 && sent.find("\\u") != std::string::npos) {
        if (cut != nullptr && got.ends_with(kCutMark) && got.size() > kCutMark.size()) ++*cut;
        return got.size() <= bound;
    }
    if (sent.size() <= bound) return got == sent;
    if (cut != nullptr) ++*cut;
    const std::size_t kept = got.size() - kCutMark.size();
    return got.size() <= bound && got.ends_with(kCutMark) && kept + 7 >= bound &&
           sent.compare(0, kept, got, 0, kept) == 0;
}

double describe_double(FuzzedDataProvider& in) {
    static constexpr double kValues[] = {0.0, 1.0, 187.25, 0.0001, -2.5, 1e21, 1e-7, 1e300};
    if (in.ConsumeBool()) return in.PickValueInArray(kValues);
    return in.ConsumeFloatingPoint<double>();
}

// A Decimal size as the client reads it back: TWS's "unset" markers
// (Integer.MAX_VALUE, Long.MAX_VALUE and MIN_VALUE, Double.MAX_VALUE) are NaN.
double decimal_back(double v) {
    const bool unset = v == 2147483647.0 || v == 9223372036854775807.0 ||
                       v == -9223372036854775807.0 - 1 || v == std::numeric_limits<double>::max();
    return unset ? std::numeric_limits<double>::quiet_NaN() : v;
}

Contract describe_contract(FuzzedDataProvider& in) {
    Contract c;
    c.symbol = describe_text(in);
    c.sec_type = in.ConsumeBool() ? "STK" : describe_text(in, 4);
    c.exchange = in.ConsumeBool() ? "SMART" : describe_text(in, 4);
    c.currency = in.ConsumeBool() ? "USD" : describe_text(in, 4);
    c.primary_exchange = in.ConsumeBool() ? "" : describe_text(in, 4);
    c.con_id = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>();
    return c;
}

bool contract_has_nul(const Contract& c) {
    return has_nul(c.symbol) || has_nul(c.sec_type) || has_nul(c.exchange) || has_nul(c.currency) ||
           has_nul(c.primary_exchange);
}

void check_contract(const RequestContract& got, const Contract& sent, bool primary) {
    check(got.con_id == sent.con_id && got.symbol == sent.symbol && got.sec_type == sent.sec_type &&
          got.exchange == sent.exchange && got.currency == sent.currency &&
          got.primary_exchange == (primary ? sent.primary_exchange : std::string()));
    check(!got.strike && got.right.empty() && got.multiplier.empty() && got.local_symbol.empty() &&
          got.trading_class.empty() && got.last_trade_date_or_contract_month.empty());
}

// The request the server reads from a client frame; the frame must decode.
template <class Request>
Request server_reads(const Result<std::string>& frame, int version) {
    auto request = decode_client_request(std::string_view(*frame).substr(4), version);
    check(request.ok() && std::holds_alternative<Request>(*request));
    return std::get<Request>(*std::move(request));
}

void round_trip_request(FuzzedDataProvider& in, int version) {
    const int req_id = in.ConsumeIntegral<int>();
    switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: {
            const int client_id = in.ConsumeIntegral<int>();
            const std::string caps = describe_text(in);
            const auto frame = encode_start_api(client_id, caps);
            check(frame.ok() == !has_nul(caps));
            if (!frame) return;
            const auto got = server_reads<StartApiRequest>(frame, version);
            check(got.client_id == client_id && got.optional_capabilities == caps);
            break;
        }
        case 1: {
            const Contract c = describe_contract(in);
            const int rows = in.ConsumeIntegral<int>();
            const bool smart = in.ConsumeBool();
            const auto frame = encode_req_mkt_depth(version, req_id, c, rows, smart);
            const bool carried = (version >= kVersionSmartDepth || !smart) &&
                                 (version >= 149 || c.primary_exchange.empty());
            check(frame.ok() == (carried && !contract_has_nul(c)));
            if (!frame) return;
            const auto got = server_reads<MktDepthRequest>(frame, version);
            check(got.req_id == req_id && got.num_rows == rows && got.smart_depth == smart &&
                  got.options.empty());
            check_contract(got.contract, c, true);
            break;
        }
        case 2: {
            const bool smart = in.ConsumeBool();
            const auto frame = encode_cancel_mkt_depth(version, req_id, smart);
            check(frame.ok() == (version >= kVersionSmartDepth || !smart));
            if (!frame) return;
            const auto got = server_reads<CancelMktDepthRequest>(frame, version);
            check(got.req_id == req_id && got.smart_depth == smart);
            break;
        }
        case 3: {
            const Contract c = describe_contract(in);
            const std::string tick_type = in.ConsumeBool() ? "AllLast" : describe_text(in, 4);
            const int ticks = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>();
            const bool ignore_size = in.ConsumeBool();
            const auto frame =
                encode_req_tick_by_tick(version, req_id, c, tick_type, ticks, ignore_size);
            const bool carried =
                version >= kVersionTickByTick &&
                (version >= kVersionTickByTickIgnoreSize || (ticks == 0 && !ignore_size));
            check(frame.ok() == (carried && !contract_has_nul(c) && !has_nul(tick_type)));
            if (!frame) return;
            const auto got = server_reads<TickByTickRequest>(frame, version);
            check(got.req_id == req_id && got.tick_type == tick_type &&
                  got.number_of_ticks == ticks && got.ignore_size == ignore_size);
            check_contract(got.contract, c, true);
            break;
        }
        case 4: {
            const auto frame = encode_cancel_tick_by_tick(req_id);
            check(frame.ok());
            check(server_reads<CancelTickByTickRequest>(frame, version).req_id == req_id);
            break;
        }
        case 5: {
            const Contract c = describe_contract(in);
            const std::int64_t end_s = in.ConsumeIntegralInRange<std::int64_t>(0, 4'102'444'799);
            const int count = in.ConsumeIntegral<int>();
            const auto frame = encode_req_historical_ticks(version, req_id, c, end_s, count);
            check(frame.ok() == (version >= kVersionHistoricalTicks && !contract_has_nul(c)));
            if (!frame) return;
            const auto got = server_reads<HistoricalTicksRequest>(frame, version);
            check(got.req_id == req_id && got.end == utc_date_time(end_s) &&
                  got.number_of_ticks == count && got.what_to_show == "TRADES" &&
                  got.start.empty() && !got.use_rth && !got.ignore_size);
            check_contract(got.contract, c, true);
            break;
        }
        default: {
            const Contract c = describe_contract(in);
            const auto frame = encode_req_contract_details(version, req_id, c);
            check(frame.ok() == !contract_has_nul(c));
            if (!frame) return;
            const auto got = server_reads<ContractDetailsRequest>(frame, version);
            check(got.req_id == req_id && !got.include_expired && got.sec_id_type.empty() &&
                  got.sec_id.empty() && got.issuer_id.empty());
            check_contract(got.contract, c, true);
            break;
        }
    }
}

// The payload of a server frame, which must have been encoded.
std::string_view payload_of(const Result<std::string>& frame) {
    check(frame.ok());
    return std::string_view(*frame).substr(4);
}

void round_trip_server_message(FuzzedDataProvider& in, int version) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            ErrorMsg e;
            e.id = in.ConsumeIntegral<int>();
            e.code = in.ConsumeIntegral<int>();
            e.message = describe_text(in, 24);
            if (in.ConsumeBool())
                e.message.append(in.ConsumeIntegralInRange<std::size_t>(4090, 4100), 'x');
            e.advanced_order_reject_json = describe_text(in);
            e.error_time_ms = in.ConsumeIntegral<std::int64_t>();
            const auto frame = encode_error_msg(version, e);
            const bool json_sent = version >= kVersionAdvancedReject;
            check(frame.ok() ==
                  (!has_nul(e.message) && !(json_sent && has_nul(e.advanced_order_reject_json))));
            if (!frame) return;
            const auto got = decode_error(payload_of(frame), version);
            int cut = 0;
            check(got.ok() && got->id == e.id && got->code == e.code &&
                  same_text(got->message, e.message, version, kMaxMessageText, &cut));
            check(json_sent
                      ? same_text(got->advanced_order_reject_json, e.advanced_order_reject_json,
                                  version, kMaxMessageText, &cut)
                      : got->advanced_order_reject_json.empty());
            check(got->texts_cut == cut);
            check(got->error_time_ms == (version >= kVersionErrorTime ? e.error_time_ms : 0));
            break;
        }
        case 1: {
            const auto id = in.ConsumeIntegral<std::int64_t>();
            const auto got = decode_next_valid_id(payload_of(encode_next_valid_id(id)));
            check(got.ok() && got->order_id == id);
            break;
        }
        case 2: {
            std::vector<std::string> accounts;
            const int n = in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < n; ++i) accounts.push_back(describe_text(in, 20));
            const auto frame = encode_managed_accounts(accounts);
            check(frame.ok() == std::none_of(accounts.begin(), accounts.end(),
                                             [](const std::string& a) { return has_nul(a); }));
            if (!frame) return;
            // The list is joined by commas: what comes back is its items, empty ones dropped.
            std::string joined;
            for (const auto& a : accounts) joined += a + ",";
            std::vector<std::string> want;
            std::string item;
            for (const char c : joined) {
                if (c != ',') {
                    item.push_back(c);
                } else if (!item.empty()) {
                    want.push_back(std::move(item));
                    item.clear();
                }
            }
            const auto got = decode_managed_accounts(payload_of(frame));
            check(got.ok() && got->accounts.size() == want.size());
            int cut = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                check(same_text(got->accounts[i], want[i], 0, kMaxNameText, &cut));
            }
            check(got->texts_cut == cut);
            break;
        }
        case 3: {
            const int req_id = in.ConsumeIntegral<int>();
            const auto got = decode_contract_data_end(payload_of(encode_contract_data_end(req_id)));
            check(got.ok() && got->req_id == req_id);
            // A market rule reads back as written (finite increments: the
            // codec writes a double's shortest text).
            MarketRule rule;
            rule.market_rule_id = in.ConsumeIntegral<int>();
            const int n = in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < n; ++i) {
                rule.increments.push_back({in.ConsumeFloatingPointInRange(0.0, 1e6),
                                           in.ConsumeFloatingPointInRange(0.0, 1.0)});
            }
            const auto back = decode_market_rule(payload_of(encode_market_rule(rule)));
            check(back.ok() && back->market_rule_id == rule.market_rule_id &&
                  back->increments == rule.increments);
            // A back-fill reads back value for value.
            HistoricalTicksLast past;
            past.req_id = in.ConsumeIntegral<int>();
            past.done = in.ConsumeBool();
            const int ticks = in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < ticks; ++i) {
                past.ticks.push_back({in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<int>(),
                                      in.ConsumeFloatingPointInRange(0.0, 1e6),
                                      static_cast<double>(in.ConsumeIntegralInRange(0, 1'000'000)),
                                      describe_text(in, 4), describe_text(in, 4)});
            }
            const auto past_frame = encode_historical_ticks_last(past);
            if (past_frame) {
                const auto got = decode_historical_ticks_last(payload_of(past_frame));
                check(got.ok() && got->req_id == past.req_id && got->done == past.done &&
                      got->ticks == past.ticks);
            }
            break;
        }
        default: {
            FullContractDetails d;
            d.req_id = in.ConsumeIntegral<int>();
            d.symbol = describe_text(in, 20);
            d.sec_type = in.ConsumeBool()   ? "STK"
                         : in.ConsumeBool() ? "FUND"
                                            : describe_text(in, 4);
            d.exchange = describe_text(in, 4);
            d.currency = describe_text(in, 4);
            d.local_symbol = describe_text(in, 4);
            d.market_name = describe_text(in, 4);
            d.trading_class = describe_text(in, 4);
            d.con_id = in.ConsumeIntegral<std::int64_t>();
            d.min_tick = describe_double(in);
            d.long_name = describe_text(in, 16);
            if (in.ConsumeBool())
                d.long_name.append(in.ConsumeIntegralInRange<std::size_t>(250, 260), 'n');
            d.primary_exchange = describe_text(in, 4);
            d.industry = describe_text(in, 8);
            d.category = describe_text(in, 8);
            d.subcategory = describe_text(in, 8);
            d.time_zone_id = describe_text(in, 4);
            d.stock_type = describe_text(in, 4);
            d.min_size = describe_double(in);
            d.size_increment = describe_double(in);
            d.suggested_size_increment = describe_double(in);
            if (in.ConsumeBool()) d.sec_ids.emplace_back("ISIN", describe_text(in, 4));
            if (in.ConsumeBool()) d.ineligibility_reasons.emplace_back("1", describe_text(in, 4));
            d.fund.fund_name = describe_text(in, 4);
            d.fund.fund_closed = in.ConsumeBool();
            const auto frame = encode_contract_data(version, d);
            if (!frame) return;  // a text with a NUL
            const auto got = decode_contract_data(payload_of(frame), version);
            check(got.ok());
            int cut = 0;
            const auto name = [&](const std::string& g, const std::string& sent) {
                return same_text(g, sent, 0, kMaxNameText, &cut);
            };
            const auto long_text = [&](const std::string& g, const std::string& sent) {
                return same_text(g, sent, 0, kMaxLongText, &cut);
            };
            check(got->req_id == d.req_id && name(got->symbol, d.symbol) &&
                  name(got->sec_type, d.sec_type) && name(got->exchange, d.exchange) &&
                  name(got->currency, d.currency) && name(got->local_symbol, d.local_symbol) &&
                  name(got->market_name, d.market_name) &&
                  name(got->trading_class, d.trading_class) && got->con_id == d.con_id &&
                  same(got->min_tick, d.min_tick) &&
                  same_text(got->long_name, d.long_name, version, kMaxLongText, &cut) &&
                  name(got->primary_exchange, d.primary_exchange) &&
                  long_text(got->industry, d.industry) && long_text(got->category, d.category) &&
                  long_text(got->subcategory, d.subcategory) &&
                  name(got->time_zone_id, d.time_zone_id));
            check(version >= 152 ? name(got->stock_type, d.stock_type) : got->stock_type.empty());
            check(got->texts_cut == cut);
            const bool sizes = version >= kVersionSizeRules;
            check(same(got->min_size, sizes ? decimal_back(d.min_size) : 0.0) &&
                  same(got->size_increment, sizes ? decimal_back(d.size_increment) : 0.0) &&
                  same(got->suggested_size_increment,
                       sizes ? decimal_back(d.suggested_size_increment) : 0.0));
            break;
        }
    }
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

    // The same bytes as a list of messages described value by value.
    FuzzedDataProvider described(data + 2, n);
    while (described.remaining_bytes() > 0) {
        if (described.ConsumeBool()) {
            round_trip_request(described, version);
        } else {
            round_trip_server_message(described, version);
        }
    }

    const std::string text = log_lines.text();
    check(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == logged_lines);
    fuzz_support::check_log_text(text);
    return 0;
}
