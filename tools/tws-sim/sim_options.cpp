#include "tws-sim/sim_options.hpp"

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tapewell::sim {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t v = 0;
    const auto* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, v);
    if (text.empty() || res.ec != std::errc() || res.ptr != end) return std::nullopt;
    return v;
}

struct Item {
    std::string_view name;
    std::optional<std::string_view> value;
};

Item split_item(std::string_view item) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return {trim(item), std::nullopt};
    return {trim(item.substr(0, eq)), trim(item.substr(eq + 1))};
}

Error bad(std::string_view item, std::string_view why) {
    return Error{"scenario \"" + std::string(item) + "\": " + std::string(why)};
}

// The longest staged outage or restart, so that a typo cannot park a run
// for ever (and milliseconds never overflow a timer).
constexpr std::uint64_t kMaxDownMs = 86'400'000;

// group-changes' steps, "MS:GROUP:CONTRACT/...": CONTRACT is a conId (shown
// as "<conId>@SMART"), "<conId>@<exchange>", "none" or "combo".
Result<std::vector<GroupChangeStep>> group_steps(std::string_view raw, std::string_view list) {
    const std::string usage =
        "takes MS:GROUP:CONTRACT[/MS:GROUP:CONTRACT...], CONTRACT a conId, none or combo, "
        "e.g. group-changes=500:1:272093/2000:1:none";
    std::vector<GroupChangeStep> steps;
    for (;;) {
        const auto slash = list.find('/');
        const std::string_view step = trim(list.substr(0, slash));
        const auto c1 = step.find(':');
        const auto c2 = c1 == std::string_view::npos ? c1 : step.find(':', c1 + 1);
        if (c2 == std::string_view::npos) return bad(raw, usage);
        const auto ms = parse_count(trim(step.substr(0, c1)));
        const auto group = parse_count(trim(step.substr(c1 + 1, c2 - c1 - 1)));
        const std::string_view contract = trim(step.substr(c2 + 1));
        if (!ms) return bad(raw, "MS of \"" + std::string(step) + "\" is not a whole number");
        if (*ms > kMaxDownMs)
            return bad(raw, "MS must be at most " + std::to_string(kMaxDownMs) + " (one day)");
        if (!group || *group < 1 || *group > 7) return bad(raw, "GROUP must be 1..7");
        GroupChangeStep s;
        s.after = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
        s.group = static_cast<int>(*group);
        const auto at = contract.find('@');
        const auto con_id = parse_count(contract.substr(0, at));
        if (contract == "none" || contract == "combo") {
            s.contract_info = std::string(contract);
        } else if (con_id && *con_id > 0 && *con_id <= 2'147'483'647 &&
                   (at == std::string_view::npos || at + 1 < contract.size())) {
            s.contract_info = at == std::string_view::npos ? std::string(contract) + "@SMART"
                                                           : std::string(contract);
        } else {
            return bad(raw,
                       "CONTRACT \"" + std::string(contract) + "\" is not a conId, none or combo");
        }
        if (s.contract_info.find_first_of(" \t\r\n") != std::string::npos)
            return bad(raw, "CONTRACT has a space");
        steps.push_back(std::move(s));
        if (slash == std::string_view::npos) break;
        list.remove_prefix(slash + 1);
    }
    return steps;
}

// Applies one item to `o`; the caller works on a copy so that a bad list
// leaves the real options untouched.
Status apply_one(std::string_view raw, SimOptions& o) {
    const Item it = split_item(raw);
    auto& s = o.scenarios;

    // Reads the item's number; `required` items must have one, the others
    // fall back to `fallback`. Zero is refused where it would mean "never".
    const auto number = [&](bool required, std::uint64_t fallback,
                            bool allow_zero) -> Result<std::uint64_t> {
        if (!it.value) {
            if (required) return bad(raw, "needs a count, e.g. " + std::string(it.name) + "=10");
            return fallback;
        }
        const auto v = parse_count(*it.value);
        if (!v) return bad(raw, "\"" + std::string(*it.value) + "\" is not a whole number");
        if (*v == 0 && !allow_zero) return bad(raw, "the count must be at least 1");
        return *v;
    };
    const auto no_value = [&]() -> Status {
        if (it.value) return bad(raw, "takes no value");
        return ok_status();
    };
    // The ':'-separated whole numbers of a counted item ("N:MS:CODE"),
    // exactly one per name; a mistake names the parameter. The first one,
    // N, is a count of depth records and must be at least 1.
    const auto params = [&](std::initializer_list<std::string_view> names,
                            std::string_view example) -> Result<std::vector<std::uint64_t>> {
        std::string form;
        for (const auto n : names) form += (form.empty() ? "" : ":") + std::string(n);
        const std::string usage =
            "takes " + form + ", e.g. " + std::string(it.name) + "=" + std::string(example);
        if (!it.value) return bad(raw, usage);
        std::vector<std::string_view> parts;
        std::string_view rest = *it.value;
        for (;;) {
            const auto colon = rest.find(':');
            parts.push_back(trim(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (parts.size() != names.size()) return bad(raw, usage);
        std::vector<std::uint64_t> out;
        auto name = names.begin();
        for (const auto part : parts) {
            const auto v = parse_count(part);
            if (!v) {
                return bad(raw, std::string(*name) + " \"" + std::string(part) +
                                    "\" is not a whole number");
            }
            out.push_back(*v);
            ++name;
        }
        if (out.front() == 0) return bad(raw, std::string(*names.begin()) + " must be at least 1");
        return out;
    };
    const auto down_ms = [&](std::uint64_t ms) -> Result<std::chrono::milliseconds> {
        if (ms > kMaxDownMs)
            return bad(raw, "MS must be at most " + std::to_string(kMaxDownMs) + " (one day)");
        return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    };

    if (it.name == "refuse-ids") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        if (*n > 1'000'000) return bad(raw, "the count is too large");
        s.refuse_ids = static_cast<int>(*n);
    } else if (it.name == "empty-details") {
        if (auto st = no_value(); !st) return st;
        s.empty_details = true;
    } else if (it.name == "details-silent") {
        if (auto st = no_value(); !st) return st;
        s.details_silent = true;
    } else if (it.name == "rule-silent") {
        if (auto st = no_value(); !st) return st;
        s.rule_silent = true;
    } else if (it.name == "rule-malformed") {
        if (auto st = no_value(); !st) return st;
        s.rule_malformed = true;
    } else if (it.name == "details-refused" || it.name == "depth-refused" ||
               it.name == "trades-refused" || it.name == "history-refused") {
        // CODE[:N]: the code and how many requests (0 or absent: all).
        const std::uint64_t fallback = it.name == "details-refused"   ? 200
                                       : it.name == "depth-refused"   ? 10092
                                       : it.name == "history-refused" ? 162
                                                                      : 10189;
        std::uint64_t code = fallback;
        std::uint64_t count = 0;
        if (it.value) {
            const std::string_view v = *it.value;
            const auto colon = v.find(':');
            const auto c = parse_count(trim(v.substr(0, colon)));
            if (!c || *c == 0 || *c > 99999) return bad(raw, "CODE must be a TWS error code");
            code = *c;
            if (colon != std::string_view::npos) {
                const auto n = parse_count(trim(v.substr(colon + 1)));
                if (!n) return bad(raw, "N must be a whole number");
                count = *n;
            }
        }
        const int as_int = static_cast<int>(code);
        if (it.name == "details-refused") {
            s.details_refused = as_int;
            s.details_refused_count = count;
        } else if (it.name == "depth-refused") {
            s.depth_refused = as_int;
            s.depth_refused_count = count;
        } else if (it.name == "history-refused") {
            s.history_refused = as_int;
            s.history_refused_count = count;
        } else {
            s.trades_refused = as_int;
            s.trades_refused_count = count;
        }
    } else if (it.name == "depth-notice" || it.name == "trades-notice") {
        auto code = number(true, 0, false);
        if (!code) return code.error();
        if (*code > 99999) return bad(raw, "CODE must be a TWS error code");
        (it.name == "depth-notice" ? s.depth_notice : s.trades_notice) = static_cast<int>(*code);
    } else if (it.name == "missing-permissions") {
        if (auto st = no_value(); !st) return st;
        s.missing_permissions = true;
    } else if (it.name == "reset-317") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        s.reset_317_every = *n;
    } else if (it.name == "stream-end") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        s.stream_end_after = *n;
    } else if (it.name == "depth-end") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        s.depth_end_after = *n;
    } else if (it.name == "trades-end") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        s.trades_end_after = *n;
    } else if (it.name == "backfill") {
        auto n = number(true, 0, true);
        if (!n) return n.error();
        s.backfill_prints = *n;
    } else if (it.name == "halt") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        s.halt_after = *n;
    } else if (it.name == "drop-mid-frame") {
        auto n = number(false, 10, true);
        if (!n) return n.error();
        s.drop_mid_frame_after = *n;
    } else if (it.name == "handshake-silent") {
        if (auto st = no_value(); !st) return st;
        s.handshake_silent = true;
    } else if (it.name == "close-in-handshake") {
        if (auto st = no_value(); !st) return st;
        s.close_in_handshake = true;
    } else if (it.name == "stall-depth") {
        if (auto st = no_value(); !st) return st;
        s.stall_depth = true;
    } else if (it.name == "malformed") {
        auto n = number(false, 10, false);
        if (!n) return n.error();
        s.malformed_every = *n;
    } else if (it.name == "oversize-frame") {
        auto n = number(false, 10, true);
        if (!n) return n.error();
        s.oversize_after = *n;
    } else if (it.name == "notices") {
        auto n = number(true, 0, false);
        if (!n) return n.error();
        s.notices_every = *n;
    } else if (it.name == "firehose") {
        auto n = number(false, 0, true);
        if (!n) return n.error();
        o.firehose = true;
        o.firehose_count = *n;
    } else if (it.name == "single-connection") {
        if (auto st = no_value(); !st) return st;
        s.single_connection = true;
    } else if (it.name == "ib-lost") {
        auto p = params({"N", "MS", "CODE"}, "500:3000:1101");
        if (!p) return p.error();
        auto ms = down_ms((*p)[1]);
        if (!ms) return ms.error();
        const auto code = (*p)[2];
        if (code != 1101 && code != 1102) return bad(raw, "CODE must be 1101 or 1102");
        s.ib_lost = IbLostScenario{(*p)[0], *ms, static_cast<int>(code)};
    } else if (it.name == "farm-broken") {
        auto p = params({"N", "MS"}, "500:3000");
        if (!p) return p.error();
        auto ms = down_ms((*p)[1]);
        if (!ms) return ms.error();
        s.farm_broken = FarmBrokenScenario{(*p)[0], *ms};
    } else if (it.name == "restart") {
        auto p = params({"N", "MS"}, "500:3000");
        if (!p) return p.error();
        auto ms = down_ms((*p)[1]);
        if (!ms) return ms.error();
        s.restart = RestartScenario{(*p)[0], *ms};
    } else if (it.name == "port-reset") {
        auto p = params({"N", "PORT"}, "500:7498");
        if (!p) return p.error();
        const auto port = (*p)[1];
        if (port == 0 || port > 65535) return bad(raw, "PORT must be 1..65535");
        s.port_reset = PortResetScenario{(*p)[0], static_cast<std::uint16_t>(port)};
    } else if (it.name == "silent") {
        if (it.value && it.value->find(':') != std::string_view::npos) {
            auto p = params({"N", "MS"}, "200:12000");
            if (!p) return p.error();
            auto ms = down_ms((*p)[1]);
            if (!ms) return ms.error();
            s.silent_after = (*p)[0];
            s.silent_for = *ms;
        } else {
            auto n = number(true, 0, false);
            if (!n) return n.error();
            s.silent_after = *n;
        }
    } else if (it.name == "group-changes") {
        if (!it.value || it.value->empty())
            return bad(raw, "needs its steps, e.g. group-changes=500:1:272093");
        auto steps = group_steps(raw, *it.value);
        if (!steps) return steps.error();
        s.group_changes = std::move(steps).value();
    } else {
        return bad(raw, "unknown scenario (see --help)");
    }
    return ok_status();
}

}  // namespace

Status apply_scenarios(std::string_view list, SimOptions& options) {
    SimOptions work = options;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string_view::npos ? list.size() : comma;
        const auto item = trim(list.substr(start, end - start));
        if (!item.empty()) {
            if (auto st = apply_one(item, work); !st) return st;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    options = std::move(work);
    return ok_status();
}

std::string scenario_help() {
    return "Scenarios (--scenario NAME[,NAME...]; N counts events, so every run is the same):\n"
           "  refuse-ids=N        the first N START_API client ids of the run are refused with\n"
           "                      error 326 (client id in use), then the connection is closed\n"
           "  empty-details       contract details are answered with CONTRACT_DATA_END only\n"
           "  details-silent      contract details are never answered\n"
           "  rule-silent         market rules (reqMarketRule) are never answered\n"
           "  rule-malformed      market rules are answered with bands that do not ascend\n"
           "  details-refused[=C[:N]]  the first N reqContractDetails (0 or absent: every\n"
           "                      one) get error C instead of an answer (default 200)\n"
           "  depth-refused[=C[:N]]  the same for reqMktDepth (default 10092; e.g. 309, 354,\n"
           "                      10089, 504 \"Not connected\")\n"
           "  trades-refused[=C[:N]]  the same for reqTickByTickData (default 10189; e.g.\n"
           "                      10190, 10089, 322, 162)\n"
           "  history-refused[=C[:N]]  the same for reqHistoricalTicks (default 162; e.g.\n"
           "                      366, 354, 10090, 200)\n"
           "  depth-notice=C      error C for every reqMktDepth, which is then served (e.g.\n"
           "                      10090 part of the data not subscribed, 10167 delayed data)\n"
           "  trades-notice=C     the same for reqTickByTickData\n"
           "  missing-permissions the 2152 notice of a SMART depth request names exchanges\n"
           "                      the account lacks permissions for\n"
           "  reset-317=N         error 317 on a depth subscription every N streamed records;\n"
           "                      the book is then sent again as inserts from position 0\n"
           "  stream-end=N        the connection is closed after N depth records\n"
           "  trades-end=N        a tick-by-tick subscription stops after N trades; the\n"
           "                      connection stays open, depth goes on\n"
           "  backfill=N          the market has only N prints before the connect: a\n"
           "                      tick-by-tick request's back-fill is at most N (0: none, as\n"
           "                      before a stock's first trade)\n"
           "  halt=N              trading halts after N trades of a tick-by-tick subscription\n"
           "                      (TWS's halt print), resumes N print periods later\n"
           "  depth-end=N         a depth subscription stops after N depth records (initial\n"
           "                      inserts included); the connection stays open, trades go on\n"
           "  drop-mid-frame[=N]  the connection is closed in the middle of a frame after N\n"
           "                      depth records (default 10; 0: right after the session start)\n"
           "  handshake-silent    the hello is read and never answered\n"
           "  close-in-handshake  the hello is read, then the connection is closed\n"
           "  stall-depth         depth stops after the initial inserts (trades go on)\n"
           "  malformed[=N]       after every N streamed depth records (default 10) one whole\n"
           "                      garbage frame: an unknown message id, a frame for an unknown\n"
           "                      request id, a depth frame with a non-numeric field; after a\n"
           "                      cancel, one more frame for the cancelled id\n"
           "  oversize-frame[=N]  a length prefix over 0xFFFFFF after N depth records (default\n"
           "                      10; 0: right after the session start); nothing follows it\n"
           "  notices=N           a 2152 notice for the depth request every N streamed records\n"
           "  firehose[=N]        depth as fast as the socket takes it, N records per\n"
           "                      subscription at most (0 or absent: no cap)\n"
           "  single-connection   while a session is open, every other START_API gets error\n"
           "                      326 and is closed, whatever its client id\n"
           "Once per run, after N depth records (of the whole run; for silent, of one\n"
           "connection); a book being sent as inserts is finished first:\n"
           "  ib-lost=N:MS:CODE   1100 (IB connectivity lost, market data stops) to every\n"
           "                      session; MS ms later CODE: 1102 (restored, data maintained)\n"
           "                      or 1101 (restored, data lost: every depth and trade\n"
           "                      subscription is forgotten and must be requested again)\n"
           "  farm-broken=N:MS    2103 usfarm (market data stops); MS ms later 2104 usfarm\n"
           "  restart=N:MS        TWS restarts: every connection is closed (no error) and\n"
           "                      connections are refused for MS ms, then accepted again\n"
           "  port-reset=N:PORT   1300 naming PORT to every session, then every connection\n"
           "                      is closed (this simulator keeps its own port)\n"
           "  silent=N            the first connection sent N depth records goes silent: it\n"
           "                      reads and writes nothing more but stays open\n"
           "  silent=N:MS         the same connection hangs for MS ms, then answers again,\n"
           "                      what it was sent meanwhile included (a TWS that froze)\n"
           "TWS's linked windows (display groups 1..7, each showing \"none\" at start):\n"
           "  group-changes=MS:GROUP:CONTRACT[/MS:GROUP:CONTRACT...]\n"
           "                      the trader picks CONTRACT in a window of GROUP, MS ms after\n"
           "                      the step before (the first: after the run's first group\n"
           "                      subscription); every subscriber of GROUP hears it.\n"
           "                      CONTRACT: a conId (sent as CONID@SMART), CONID@EXCHANGE,\n"
           "                      none or combo. After a stock of the table the next step\n"
           "                      also waits for a depth request for it. E.g.\n"
           "                      group-changes=500:1:272093/1000:1:4815747/1000:1:none\n";
}

}  // namespace tapewell::sim
