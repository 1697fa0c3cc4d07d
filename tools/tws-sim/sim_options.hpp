// Settings of one simulator run: where it listens, how it negotiates, how
// fast it streams, which limits it enforces and which failures it stages.
// Plain values; the simulator copies them at construction and never changes
// them afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tapewell::sim {

// TWS's own limits. Zero switches a limit off (benchmarks do).
struct SimLimits {
    // Concurrent depth subscriptions across every client; one more gets 309.
    int max_depth_subscriptions = 3;
    // Concurrent tick-by-tick subscriptions across every client; one more gets 10190.
    int max_tbt_subscriptions = 3;
    // Client messages per rolling second across every client; one more gets
    // error 100 and its connection is closed.
    int max_messages_per_second = 50;
};

// IB connectivity lost once the run has sent `after` depth records (1100,
// market data stops), restored `down_for` later with `restore_code` (1101:
// every market-data subscription forgotten; 1102: data maintained).
struct IbLostScenario {
    std::uint64_t after = 1;
    std::chrono::milliseconds down_for{0};
    int restore_code = 1102;
};

// The market data farm usfarm broken once the run has sent `after` depth
// records (2103, market data stops), OK again `down_for` later (2104).
struct FarmBrokenScenario {
    std::uint64_t after = 1;
    std::chrono::milliseconds down_for{0};
};

// TWS restarts once the run has sent `after` depth records: every connection
// closes and nothing listens for `down_for`.
struct RestartScenario {
    std::uint64_t after = 1;
    std::chrono::milliseconds down_for{0};
};

// 1300 naming `new_port` to every session once the run has sent `after`
// depth records, then every connection closes.
struct PortResetScenario {
    std::uint64_t after = 1;
    std::uint16_t new_port = 0;
};

// One step of group-changes: `after` the step before (the first: after the
// run's first SUBSCRIBE_TO_GROUP_EVENTS), TWS's display group `group` (1..7)
// shows `contract_info` ("<conId>@SMART", "none" or "combo"), as if the
// trader picked it in a linked TWS window.
struct GroupChangeStep {
    std::chrono::milliseconds after{0};
    int group = 1;
    std::string contract_info;
    bool operator==(const GroupChangeStep&) const = default;
};

// Failures and oddities the simulator can stage. All off by default; each is
// reproducible: it triggers at a counted event, never at a random moment.
// The run-wide ones (ib_lost, farm_broken, restart, port_reset, silent_after)
// trigger once per run; a book being sent whole as inserts when the count is
// reached is finished first, so they never cut one in two.
struct Scenarios {
    int refuse_ids = 0;           // the first N START_APIs of the run get 326, then close
    bool empty_details = false;   // contract details: only CONTRACT_DATA_END
    bool details_silent = false;  // contract details: no answer at all
    bool rule_silent = false;     // market rules: no answer at all
    bool rule_malformed = false;  // market rules: bands that do not ascend
    // Refusals by TWS error code (0: none). Each refuses the first *_count
    // such requests of the run (0: every one) with that code and TWS's text
    // for it (error_text in tws_texts.hpp), instead of serving them.
    int details_refused = 0;  // reqContractDetails (e.g. 200, 504)
    std::uint64_t details_refused_count = 0;
    int depth_refused = 0;  // reqMktDepth (e.g. 309, 10092, 354, 10089, 504)
    std::uint64_t depth_refused_count = 0;
    int trades_refused = 0;  // reqTickByTickData (e.g. 10189, 10190, 10089, 322, 162)
    std::uint64_t trades_refused_count = 0;
    int history_refused = 0;  // reqHistoricalTicks (e.g. 162, 366, 354, 10090, 200)
    std::uint64_t history_refused_count = 0;
    // Errors that leave the request running, by code (0: none): sent right
    // after the request, then the data flows (e.g. 10090, 10167).
    int depth_notice = 0;
    int trades_notice = 0;
    // The 2152 notice of a SMART depth request names exchanges the account
    // lacks permissions for ("Need additional market data permissions -
    // Depth: NASDAQ; NYSE; "); without it, it lists only those that send.
    bool missing_permissions = false;
    std::uint64_t reset_317_every = 0;   // 317 on a depth subscription every N streamed records
    std::uint64_t stream_end_after = 0;  // close a connection after it was sent N depth records
    // A depth subscription sends no more depth records once it was sent N
    // (initial inserts included); its connection stays open and trades go on.
    std::uint64_t depth_end_after = 0;
    // A tick-by-tick subscription sends no more trades once it was sent N.
    std::uint64_t trades_end_after = 0;
    // Trading halts once a tick-by-tick subscription was sent N trades: a
    // print at price 0, size 0 with the past-limit bit, then no trades for
    // N print periods, then the resumption print (price 0, size 0, no bit)
    // and trades again.
    std::uint64_t halt_after = 0;
    // At most N prints in a tick-by-tick request's back-fill (unset: as many
    // as asked for, up to TWS's 1,000).
    std::optional<std::uint64_t> backfill_prints;
    // Close in the middle of a frame once a connection was sent N depth
    // records (0: right after the session start messages).
    std::optional<std::uint64_t> drop_mid_frame_after;
    bool handshake_silent = false;      // read the hello, never answer
    bool close_in_handshake = false;    // read the hello, then close
    bool stall_depth = false;           // depth stops after the initial inserts
    std::uint64_t malformed_every = 0;  // a garbage frame after every N streamed depth records
    // A length prefix over 0xFFFFFF once a connection was sent N depth
    // records (0: right after the session start messages); the connection
    // writes nothing more afterwards.
    std::optional<std::uint64_t> oversize_after;
    std::uint64_t notices_every =
        0;  // a 2152 notice for the depth request every N streamed records
    // While a session is open, every other START_API gets 326 and its
    // connection is closed, whatever its client id.
    bool single_connection = false;
    std::optional<IbLostScenario> ib_lost;
    std::optional<FarmBrokenScenario> farm_broken;
    std::optional<RestartScenario> restart;
    std::optional<PortResetScenario> port_reset;
    // The first connection sent N depth records goes silent: it reads and
    // writes nothing more but stays open (a dead link, or a TWS that hangs).
    std::uint64_t silent_after = 0;
    // With a time (silent=N:MS): a hung TWS that answers again after MS ms,
    // reading what was sent to it meanwhile. Zero: silent for good.
    std::chrono::milliseconds silent_for{0};
    // TWS's display groups change in this order (group-changes). A step
    // after one that showed a stock of the table also waits for a depth
    // request for that stock (a trader picks the next symbol once the last
    // one is shown), so a client that follows sees every step.
    std::vector<GroupChangeStep> group_changes;
};

struct SimOptions {
    std::uint16_t port = 0;              // 0: an ephemeral port
    std::uint64_t seed = 1;              // same seed and same requests: same streams
    int max_version = 200;               // negotiated: min(client max, this)
    std::string accounts = "DU1234567";  // MANAGED_ACCTS text (comma-separated)
    double depth_rate = 20.0;            // depth records per second per subscription
    double trade_rate = 3.0;             // trades per second per subscription
    // Firehose: after the initial inserts, depth records go out as fast as
    // the socket takes them, in 64 KiB writes. firehose_count caps the depth
    // records of each subscription (initial inserts included); 0: no cap.
    bool firehose = false;
    std::uint64_t firehose_count = 0;
    SimLimits limits;
    Scenarios scenarios;
};

// Switches every limit off.
inline void disable_limits(SimOptions& options) {
    options.limits = SimLimits{0, 0, 0};
}

// Applies a comma-separated scenario list ("refuse-ids=2,stall-depth") to
// the options. Names: refuse-ids=N, empty-details, details-silent, rule-silent,
// rule-malformed,
// details-refused=CODE[:N], depth-refused[=CODE[:N]], trades-refused[=CODE[:N]],
// depth-notice=CODE, trades-notice=CODE, missing-permissions, reset-317=N, stream-end=N,
// depth-end=N, trades-end=N, drop-mid-frame[=N], handshake-silent, close-in-handshake, stall-depth,
// malformed[=N], oversize-frame[=N], notices=N, firehose[=N], single-connection,
// ib-lost=N:MS:CODE, farm-broken=N:MS, restart=N:MS, port-reset=N:PORT,
// silent=N[:MS], group-changes=MS:GROUP:CONTRACT[/MS:GROUP:CONTRACT...]
// (parameters are separated by ':' and steps by '/', since ',' separates items). An
// unknown name or a bad number is an Error naming it; the options are then
// unchanged.
Status apply_scenarios(std::string_view list, SimOptions& options);

// One line per scenario with what it does, for --help.
std::string scenario_help();

}  // namespace tapewell::sim
