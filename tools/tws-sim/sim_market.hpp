// SimMarket: the simulated market that SimServer runs on its thread. It is
// an ApiServer (listening, the handshake and START_API shared with the
// replay) that answers requests from the symbol table and stages the
// failures of SimOptions. Its parts:
//  - the answers to requests (sim_requests.cpp): which it refuses, with
//    which error, and which become subscriptions;
//  - DepthStreams (depth_streams.hpp): the depth books, their streams and
//    the scenarios acting on depth records;
//  - Firehose (firehose.hpp): the writes of the firehose subscriptions, at
//    the benchmarks' rate, on top of DepthStreams;
//  - TradeTicks (trade_ticks.hpp): the tick-by-tick prints;
//  - ScenarioSchedule (scenario_schedule.hpp): after which record each
//    staged failure happens;
//  - here: the market's connectivity (1100/1101/1102/2110, farm notices),
//    restarts, port resets, silent links, and the observable state of the
//    connections.
// Every member runs on the simulator's thread; SimServer posts its control
// calls there.
#pragma once

#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "tws-sim/api_server.hpp"
#include "tws-sim/depth_streams.hpp"
#include "tws-sim/firehose.hpp"
#include "tws-sim/scenario_schedule.hpp"
#include "tws-sim/sim_context.hpp"
#include "tws-sim/sim_options.hpp"
#include "tws-sim/sim_state.hpp"
#include "tws-sim/trade_ticks.hpp"

namespace tapewell::sim {

class SimMarket final : public ApiServer, private RunEvents {
  public:
    // `options` and `board` must outlive the market.
    SimMarket(const SimOptions& options, SimStateBoard& board);
    ~SimMarket() override;

    // Listens on options.port (0: a free port); a restart listens on the same.
    Result<std::uint16_t> start();
    // Closes everything and stops the io_context.
    void stop();

    // Control: see SimServer.
    void reset_depth(int connection, int req_id);
    void close_connection(int connection);
    void pause_depth(int connection, int req_id, bool paused);
    void connectivity(int code);
    void farm_notice(int code, const std::string& farm);
    void restart(std::chrono::milliseconds down_for);
    void port_reset(std::uint16_t new_port);
    void go_silent(int connection);
    void answer_again(int connection);

  private:
    // ApiServer: the connection's observable state and staged failures.
    std::shared_ptr<Link> make_link(asio::ip::tcp::socket socket, int id) override;
    void on_accepted(Link& link) override;
    bool on_hello_read(Link& link) override;
    void on_negotiated(Link& link) override;
    bool admit_frame(Link& link) override;
    void on_received(Link& link, const ibkr::wire::ClientRequest& request) override;
    const char* refuse_start(Link& link) override;
    void on_started(Link& link) override;
    void send_session_notices(Link& link) override;
    void after_session_start(Link& link) override;
    std::optional<Clock::time_point> fill_write(Link& link, std::string& out) override;
    void on_ignored_bytes(Link& link, std::size_t bytes) override;
    void on_link_closed(Link& link) override;
    void send_error(Link& link, int id, int code, std::string text) override;

    // The answers (sim_requests.cpp).
    void on_request(Link& link, const ibkr::wire::ContractDetailsRequest& r) override;
    void on_request(Link& link, const ibkr::wire::MktDepthRequest& r) override;
    void on_request(Link& link, const ibkr::wire::CancelMktDepthRequest& r) override;
    void on_request(Link& link, const ibkr::wire::TickByTickRequest& r) override;
    void on_request(Link& link, const ibkr::wire::CancelTickByTickRequest& r) override;
    void on_request(Link& link, const ibkr::wire::DisplayGroupRequest& r) override;
    void on_request(Link& link, const ibkr::wire::MarketRuleRequest& r) override;
    void on_request(Link& link, const ibkr::wire::HistoricalTicksRequest& r) override;
    void on_request(Link& link, const ibkr::wire::UnknownRequest& r) override;
    // Group `group` shows `contract_info` now: every subscriber of it but
    // `except` (the link whose UPDATE_DISPLAY_GROUP it is) hears it.
    void set_group(int group, const std::string& contract_info, const Link* except);
    // The contract of each group 1..7 ("none" at start), as TWS's windows show it.
    std::array<std::string, 8> groups_{"none", "none", "none", "none",
                                       "none", "none", "none", "none"};
    // group-changes (sim_requests.cpp): the next step's wait starts at the
    // run's first group subscription; a step goes once its time is up and no
    // depth request for the stock of the step before is still awaited.
    void start_group_changes();
    void next_group_change();
    void group_change_due();
    // A depth request for `symbol` arrived: the step it was awaited for is done.
    void group_stock_requested(std::string_view symbol);

    // RunEvents
    void on_run_events(SimLink& link, DueEvents due) override;

    void go_silent(Link& link);
    void hang(Link& link, std::chrono::milliseconds how_long);
    // The board's word on whether a connection reads and writes nothing.
    void publish_silent(int connection, bool silent);
    // An ERR_MSG with id -1 to every session that can still hear it.
    void broadcast(int code, const std::string& text);
    void publish_flow();
    // 1101: TWS has forgotten every market-data subscription.
    void forget_subscriptions();

    const SimOptions& opt_;
    SimStateBoard& board_;
    MarketLinks market_;
    ScenarioSchedule schedule_;
    SimContext ctx_;
    DepthStreams depth_;
    Firehose firehose_;
    TradeTicks trades_;
    int start_apis_ = 0;                    // START_API messages of the run, for refuse-ids
    std::deque<Clock::time_point> recent_;  // client message times, for the rate limit
    // Requests refused so far by the *-refused scenarios, for their counts.
    std::uint64_t details_refusals_ = 0;
    std::uint64_t depth_refusals_ = 0;
    std::uint64_t trades_refusals_ = 0;
    std::uint64_t history_refusals_ = 0;
    // The simulated day's first second (Unix s): 6.5 hours before the first
    // request that needs it; no print is older.
    std::optional<std::int64_t> day_start_s_;
    std::uint16_t bound_port_ = 0;     // kept across restarts
    asio::steady_timer ib_restore_;    // ib-lost: the restoring code
    asio::steady_timer silent_end_;    // silent=N:MS: the hung link answers again
    asio::steady_timer farm_restore_;  // farm-broken: the 2104
    asio::steady_timer relisten_;      // the end of a restart's down time
    std::size_t group_step_ = 0;       // the next step of opt_.scenarios.group_changes
    bool group_changes_started_ = false;
    bool group_step_due_ = false;     // its time is up
    std::string group_awaits_;        // the stock a depth request is awaited for, or empty
    asio::steady_timer group_timer_;  // the next step's time
};

}  // namespace tapewell::sim
