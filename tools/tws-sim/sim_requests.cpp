// The simulated market's answers to requests: every request is recorded
// (SimState::requests, cancels also in SimState::cancels), then answered as
// TWS answers it, or refused with TWS's error, or handed to the depth or
// trade streams; and TWS's display groups, with the scripted changes of
// group-changes.
#include <algorithm>

#include "tws-sim/sim_asio.hpp"
#include "tws-sim/sim_market.hpp"
#include "tws-sim/symbols.hpp"
#include "tws-sim/tws_texts.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;

namespace {

// The table's contracts for a stock request; none for another security type.
std::vector<const SymbolInfo*> stock_contracts(const wire::RequestContract& k) {
    if (!k.sec_type.empty() && k.sec_type != "STK") return {};
    if (k.symbol.empty() && k.con_id > 0) {
        // By contract id alone (a linked group's contract).
        for (const SymbolInfo& s : symbol_table()) {
            if (s.con_id == k.con_id) return {&s};
        }
        return {};
    }
    return find_contracts(k.symbol);
}

RequestRecord record(int conn, RequestKind kind, wire::OutMsg id, int req_id = 0,
                     std::string symbol = {}) {
    RequestRecord r;
    r.connection = conn;
    r.kind = kind;
    r.msg_id = msg_id(id);
    r.req_id = req_id;
    r.symbol = std::move(symbol);
    return r;
}

RequestRecord record_of(int conn, const wire::StartApiRequest& q) {
    return record(conn, RequestKind::StartApi, wire::OutMsg::StartApi, q.client_id);
}
RequestRecord record_of(int conn, const wire::ContractDetailsRequest& q) {
    return record(conn, RequestKind::ContractDetails, wire::OutMsg::ReqContractData, q.req_id,
                  q.contract.symbol);
}
RequestRecord record_of(int conn, const wire::MktDepthRequest& q) {
    RequestRecord r =
        record(conn, RequestKind::MktDepth, wire::OutMsg::ReqMktDepth, q.req_id, q.contract.symbol);
    r.rows = q.num_rows;
    r.smart_depth = q.smart_depth;
    return r;
}
RequestRecord record_of(int conn, const wire::CancelMktDepthRequest& q) {
    RequestRecord r =
        record(conn, RequestKind::CancelMktDepth, wire::OutMsg::CancelMktDepth, q.req_id);
    r.smart_depth = q.smart_depth;
    return r;
}
RequestRecord record_of(int conn, const wire::TickByTickRequest& q) {
    RequestRecord r = record(conn, RequestKind::TickByTick, wire::OutMsg::ReqTickByTickData,
                             q.req_id, q.contract.symbol);
    r.tick_type = q.tick_type;
    return r;
}
RequestRecord record_of(int conn, const wire::CancelTickByTickRequest& q) {
    return record(conn, RequestKind::CancelTickByTick, wire::OutMsg::CancelTickByTickData,
                  q.req_id);
}
RequestRecord record_of(int conn, const wire::AccountRequest& q) {
    RequestRecord r;
    r.connection = conn;
    r.kind = RequestKind::Other;
    r.msg_id = q.msg_id;
    r.req_id = q.req_id;
    return r;
}
RequestRecord record_of(int conn, const wire::DisplayGroupRequest& q) {
    RequestRecord r;
    r.connection = conn;
    r.kind = RequestKind::DisplayGroup;
    r.msg_id = msg_id(q.kind);
    r.req_id = q.req_id;
    r.rows = q.group_id;         // the group of a subscription
    r.symbol = q.contract_info;  // the contract of an update
    return r;
}
RequestRecord record_of(int conn, const wire::MarketRuleRequest& q) {
    RequestRecord r;
    r.connection = conn;
    r.kind = RequestKind::Other;
    r.msg_id = msg_id(wire::OutMsg::ReqMarketRule);
    r.req_id = q.market_rule_id;
    return r;
}
RequestRecord record_of(int conn, const wire::HistoricalTicksRequest& q) {
    RequestRecord r;
    r.connection = conn;
    r.kind = RequestKind::HistoricalTicks;
    r.msg_id = msg_id(wire::OutMsg::ReqHistoricalTicks);
    r.req_id = q.req_id;
    r.symbol = q.contract.symbol;
    r.end = q.end;
    return r;
}
RequestRecord record_of(int conn, const wire::UnknownRequest& q) {
    RequestRecord r;
    r.connection = conn;
    r.kind = RequestKind::Other;
    r.msg_id = q.msg_id;
    return r;
}

// A trading day's length: the oldest print is this long before the first
// request of the run.
constexpr std::int64_t kDaySeconds = 6 * 3600 + 1800;

// TWS's UTC form "yyyymmdd-hh:mm:ss" as Unix seconds; nullopt when not that.
std::optional<std::int64_t> parse_utc_time(std::string_view text) {
    if (text.size() != 17 || text[8] != '-' || text[11] != ':' || text[14] != ':') {
        return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
        std::int64_t v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const auto y = num(0, 4), m = num(4, 2), d = num(6, 2);
    const auto hh = num(9, 2), mm = num(12, 2), ss = num(15, 2);
    if (!y || !m || !d || !hh || !mm || !ss || *m < 1 || *m > 12 || *d < 1 || *d > 31 || *hh > 23 ||
        *mm > 59 || *ss > 59) {
        return std::nullopt;
    }
    // Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
    const std::int64_t yy = *y - (*m <= 2 ? 1 : 0);
    const std::int64_t era = yy / 400;
    const std::int64_t yoe = yy - era * 400;
    const std::int64_t doy = (153 * (*m + (*m > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146'097 + doe - 719'468;
    return days * 86'400 + *hh * 3600 + *mm * 60 + *ss;
}

// Whether a *-refused scenario with `code` and `count` refuses this request
// (counting it in `refused` when it does).
bool refuses(int code, std::uint64_t count, std::uint64_t& refused) {
    if (code == 0 || (count != 0 && refused >= count)) return false;
    ++refused;
    return true;
}

// The wire's tick type for its name; 0 for a name TWS does not know.
int tick_type_of(std::string_view name) {
    if (name == "Last") return 1;
    if (name == "AllLast") return 2;
    if (name == "BidAsk") return 3;
    if (name == "MidPoint") return 4;
    return 0;
}

}  // namespace

void SimMarket::on_received(Link& link, const wire::ClientRequest& request) {
    RequestRecord r = std::visit([&](const auto& q) { return record_of(link.id(), q); }, request);
    const bool cancel =
        r.kind == RequestKind::CancelMktDepth || r.kind == RequestKind::CancelTickByTick;
    board_.publish([&](SimState& s) { s.requests.push_back(r); });
    if (cancel) board_.publish([&](SimState& s) { s.cancels.push_back(r); });
}

void SimMarket::on_request(Link& link, const wire::ContractDetailsRequest& r) {
    const Scenarios& sc = opt_.scenarios;
    if (sc.details_silent) return;
    if (refuses(sc.details_refused, sc.details_refused_count, details_refusals_)) {
        send_error(link, r.req_id, sc.details_refused, error_text(sc.details_refused));
        return;
    }
    const auto found = stock_contracts(r.contract);
    if (found.empty()) {
        send_error(link, r.req_id, 200, kText200);
        return;
    }
    if (!opt_.scenarios.empty_details) {
        const std::string today = utc_date();
        for (const auto* info : found) {
            link.send(
                wire::encode_contract_data(link.version, contract_details(*info, r.req_id, today)));
        }
    }
    link.send(wire::encode_contract_data_end(r.req_id));
}

void SimMarket::on_request(Link& link, const wire::MktDepthRequest& r) {
    SimLink& c = sim_link(link);
    const int limit = opt_.limits.max_depth_subscriptions;
    const Scenarios& sc = opt_.scenarios;
    if (refuses(sc.depth_refused, sc.depth_refused_count, depth_refusals_)) {
        send_error(link, r.req_id, sc.depth_refused,
                   error_text(sc.depth_refused, limit > 0 ? limit : 3));
        return;
    }
    const auto found = stock_contracts(r.contract);
    if (found.empty()) {
        send_error(link, r.req_id, 200, kText200);
        return;
    }
    if (DepthStreams::find(c, r.req_id)) {
        send_error(link, r.req_id, 322, kText322);
        return;
    }
    if (limit > 0 && DepthStreams::active(links()) >= static_cast<std::size_t>(limit)) {
        send_error(link, r.req_id, 309, text_309(limit));
        return;
    }
    if (sc.depth_notice != 0)
        send_error(link, r.req_id, sc.depth_notice, error_text(sc.depth_notice));
    depth_.subscribe(c, r, found.front()->start_price_cents, found.front()->price_units_per_dollar,
                     std::clamp(r.num_rows, 1, 50));
    group_stock_requested(found.front()->symbol);
}

void SimMarket::on_request(Link& link, const wire::CancelMktDepthRequest& r) {
    SimLink& c = sim_link(link);
    // An unknown id is ignored silently, as TWS does.
    if (auto s = DepthStreams::find(c, r.req_id)) depth_.cancel(c, *s);
}

void SimMarket::on_request(Link& link, const wire::TickByTickRequest& r) {
    SimLink& c = sim_link(link);
    const Scenarios& sc = opt_.scenarios;
    if (!day_start_s_) day_start_s_ = unix_ms() / 1000 - kDaySeconds;
    if (refuses(sc.trades_refused, sc.trades_refused_count, trades_refusals_)) {
        send_error(link, r.req_id, sc.trades_refused, error_text(sc.trades_refused));
        return;
    }
    const int type = tick_type_of(r.tick_type);
    if (type == 0) {
        send_error(link, r.req_id, 10189,
                   "Failed to request tick-by-tick data.Invalid tick type: " + r.tick_type);
        return;
    }
    const auto found = stock_contracts(r.contract);
    if (found.empty()) {
        send_error(link, r.req_id, 200, kText200);
        return;
    }
    if (TradeTicks::find(c, r.req_id)) {
        send_error(link, r.req_id, 322, kText322);
        return;
    }
    const int limit = opt_.limits.max_tbt_subscriptions;
    if (limit > 0 && TradeTicks::active(links()) >= static_cast<std::size_t>(limit)) {
        send_error(link, r.req_id, 10190, kText10190);
        return;
    }
    if (sc.trades_notice != 0)
        send_error(link, r.req_id, sc.trades_notice, error_text(sc.trades_notice));
    trades_.subscribe(c, r, type, found.front()->start_price_cents,
                      found.front()->price_units_per_dollar);
}

void SimMarket::on_request(Link& link, const wire::CancelTickByTickRequest& r) {
    SimLink& c = sim_link(link);
    if (auto t = TradeTicks::find(c, r.req_id)) trades_.cancel(c, *t);
}

void SimMarket::on_request(Link& link, const wire::DisplayGroupRequest& r) {
    SimLink& c = sim_link(link);
    auto& subs = c.group_subs;
    const auto sub_of = [&](int req_id) {
        return std::find_if(subs.begin(), subs.end(),
                            [&](const auto& s) { return s.first == req_id; });
    };
    switch (r.kind) {
        case wire::OutMsg::QueryDisplayGroups:
            link.send(wire::encode_display_group_list(r.req_id, {4, 1, 2, 5, 3, 6, 7}));
            return;
        case wire::OutMsg::SubscribeToGroupEvents:
            if (r.group_id < 1 || r.group_id > 7) {
                send_error(link, r.req_id, 321,
                           "Error validating request:-'bI' : cause - Invalid group id");
                return;
            }
            if (sub_of(r.req_id) == subs.end()) subs.emplace_back(r.req_id, r.group_id);
            link.send(wire::encode_display_group_updated(
                r.req_id, groups_[static_cast<std::size_t>(r.group_id)]));
            start_group_changes();
            return;
        case wire::OutMsg::UpdateDisplayGroup: {
            const auto it = sub_of(r.req_id);
            if (it == subs.end()) return;  // not a subscription of this link: TWS ignores it
            log()->info("connection {}: group {} set to {}", link.id(), it->second,
                        r.contract_info);
            set_group(it->second, r.contract_info, &link);
            return;
        }
        case wire::OutMsg::UnsubscribeFromGroupEvents: {
            const auto it = sub_of(r.req_id);
            if (it != subs.end()) subs.erase(it);
            return;
        }
        default:
            return;
    }
}

void SimMarket::set_group(int group, const std::string& contract_info, const Link* except) {
    if (group < 1 || group > 7) return;
    groups_[static_cast<std::size_t>(group)] = contract_info;
    for (const auto& l : links()) {
        if (l.get() == except) continue;
        for (const auto& [req_id, g] : sim_link(*l).group_subs) {
            if (g == group) l->send(wire::encode_display_group_updated(req_id, contract_info));
        }
    }
}

void SimMarket::start_group_changes() {
    if (group_changes_started_ || opt_.scenarios.group_changes.empty()) return;
    group_changes_started_ = true;
    next_group_change();
}

void SimMarket::next_group_change() {
    const auto& steps = opt_.scenarios.group_changes;
    if (group_step_ >= steps.size()) return;
    group_step_due_ = false;
    group_timer_.expires_after(steps[group_step_].after);
    group_timer_.async_wait([this](asio::error_code e) {
        if (e) return;  // stopping
        group_step_due_ = true;
        group_change_due();
    });
}

void SimMarket::group_change_due() {
    const auto& steps = opt_.scenarios.group_changes;
    if (!group_step_due_ || !group_awaits_.empty() || group_step_ >= steps.size()) return;
    const GroupChangeStep& step = steps[group_step_];
    ++group_step_;
    log()->info("group-changes: group {} shows {} (step {} of {})", step.group, step.contract_info,
                group_step_, steps.size());
    // The next step waits for the client to ask for this one's stock.
    const wire::GroupContract named = wire::parse_group_contract(step.contract_info);
    group_awaits_.clear();
    if (named.kind == wire::GroupContract::Kind::Contract) {
        for (const SymbolInfo& s : symbol_table()) {
            if (s.con_id == named.con_id) group_awaits_ = s.symbol;
        }
    }
    set_group(step.group, step.contract_info, nullptr);
    next_group_change();
}

void SimMarket::group_stock_requested(std::string_view symbol) {
    if (group_awaits_.empty() || symbol != group_awaits_) return;
    group_awaits_.clear();
    group_change_due();
}

void SimMarket::on_request(Link& link, const wire::MarketRuleRequest& r) {
    // The rules the simulated contracts list; TWS sends nothing for an id it
    // does not know.
    const Scenarios& sc = opt_.scenarios;
    if (sc.rule_silent) return;
    auto rule = market_rule(r.market_rule_id);
    if (!rule) return;
    if (sc.rule_malformed) {
        rule->increments.assign({{1, 0.01}, {0, 0.0001}});  // the second band starts lower
    }
    link.send(wire::encode_market_rule(*rule));
}

void SimMarket::on_request(Link& link, const wire::HistoricalTicksRequest& r) {
    const Scenarios& sc = opt_.scenarios;
    if (refuses(sc.history_refused, sc.history_refused_count, history_refusals_)) {
        send_error(link, r.req_id, sc.history_refused, error_text(sc.history_refused));
        return;
    }
    const auto found = stock_contracts(r.contract);
    if (found.empty()) {
        send_error(link, r.req_id, 200, kText200);
        return;
    }
    const std::int64_t now_s = unix_ms() / 1000;
    std::optional<std::int64_t> end_s =
        r.end.empty() ? std::optional(now_s) : parse_utc_time(r.end);
    if (!end_s || r.what_to_show != "TRADES" || r.number_of_ticks <= 0) {
        send_error(link, r.req_id, 321,
                   "Error validating request.-'bX' : cause - only TRADES with an end time "
                   "yyyymmdd-hh:mm:ss and a number of ticks are served here");
        return;
    }
    if (!day_start_s_) day_start_s_ = now_s - kDaySeconds;
    trades_.send_history(sim_link(link), r, std::min(*end_s, now_s), *day_start_s_,
                         found.front()->start_price_cents, found.front()->price_units_per_dollar);
}

void SimMarket::on_request(Link& link, const wire::UnknownRequest& r) {
    if (r.msg_id == msg_id(wire::OutMsg::ReqIds)) {  // NEXT_VALID_ID again
        link.send(wire::encode_next_valid_id(1));
        return;
    }
    if (r.msg_id == msg_id(wire::OutMsg::ReqCurrentTime)) {
        wire::FrameWriter w("CURRENT_TIME");
        w.put(msg_id(wire::InMsg::CurrentTime))
            .put(1)
            .put(static_cast<std::int64_t>(unix_ms() / 1000));
        link.send(std::move(w).finish());
        return;
    }
    auto& ignored = sim_link(link).ignored_ids;
    if (std::find(ignored.begin(), ignored.end(), r.msg_id) == ignored.end()) {
        ignored.push_back(r.msg_id);
        log()->info("connection {}: message id {} is not simulated; ignored", link.id(), r.msg_id);
    }
}

}  // namespace tapewell::sim
