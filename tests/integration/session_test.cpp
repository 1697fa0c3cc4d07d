// Session control against the simulator, through a recording Frontend:
// connect and disconnect, the publish loop, the commands.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>

#include "integration/session_fixture.hpp"
#include "live/publish_loop.hpp"
#include "publish/publisher.hpp"

using namespace tapewell;
using namespace tapewell::gui;
using namespace std::chrono_literals;
using test_support::RecordedEvent;
using test_support::RecordingFrontend;
using test_support::run;
using test_support::Sim;

namespace {

using Fixture = test_support::SessionFixture;
using test_support::args_for;
using test_support::has;

constexpr const char* kConnecting =
    R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"state":"connecting","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})";
constexpr const char* kLive =
    R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"state":"live","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})";
constexpr const char* kDisconnected =
    R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"state":"disconnected","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})";
constexpr const char* kNoState =
    R"({"symbol":null,"connected":false,"depth":7,"ibkr_rows":10,"company_info":null,"state":"disconnected","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false,"heatmap":false,"heatmap_step_ms":100,"time_zone":"exchange","link":{"group":0,"lead":false,"groups":null,"notice":null}})";

std::string msft(std::string status) {
    for (auto at = status.find("AAPL"); at != std::string::npos; at = status.find("AAPL")) {
        status.replace(at, 4, "MSFT");
    }
    return status;
}

}  // namespace

TEST(Session, ConnectEmitsCompanyThenStatusThenUpdates) {
    sim::SimOptions options;
    options.depth_rate = 200;
    options.trade_rate = 50;
    Fixture f(options);
    auto result = f.connect("  aapl ");
    ASSERT_TRUE(result.ok()) << result.error().text;
    ASSERT_TRUE(f.app->wait_for(
        [](const auto& ev) { return has(ev, "depth-update") && has(ev, "trade-update"); }));
    const auto events = f.app->events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0].name, "connection-status");
    EXPECT_EQ(events[0].payload.dump(), kConnecting);
    EXPECT_EQ(events[1].name, "company-info");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers",)"
              R"("time_zone":"US/Eastern"})");
    EXPECT_EQ(events[2].name, "connection-status");
    EXPECT_EQ(events[2].payload.dump(), kLive);
    for (std::size_t i = 3; i < events.size(); ++i) {
        EXPECT_TRUE(events[i].name == "depth-update" || events[i].name == "trade-update")
            << events[i].name;
    }
    // The raw text keeps the payload's own key order.
    for (const auto& raw : f.app->raw_payloads()) {
        if (raw.find("\"update_count\"") == std::string::npos) continue;
        EXPECT_EQ(raw.rfind("{\"bids\":[", 0), 0u) << raw;
        EXPECT_NE(raw.find("],\"spread\":"), std::string::npos) << raw;
    }
    EXPECT_EQ(f.app->titles(), std::vector<std::string>{"AAPL Depthglass"});
    const auto s = f.state_now();
    EXPECT_EQ(s.symbol, "AAPL");
    EXPECT_TRUE(s.connected);
    ASSERT_TRUE(s.company_info);
    EXPECT_EQ(s.company_info->long_name, "APPLE INC");
}

TEST(Session, ReplacingASessionStopsTheFirstThenReportsConnecting) {
    Fixture f;
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(f.connect("MSFT").ok());
    EXPECT_EQ(f.statuses(),
              (std::vector<std::string>{kConnecting, kLive, msft(kConnecting), msft(kLive)}));
    // The first session's connection closes and its depth subscription ends
    // with it: cancelled first when the stream task gets there before the
    // close, or dropped with the connection (both end it at TWS).
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.count(sim::RequestKind::CancelMktDepth) <= 1 && s.open_connections() == 1 &&
               s.active_depth() == 1;
    }));
}

TEST(Session, UnreachableTwsFailsAndThePageIsToldDisconnected) {
    std::uint16_t port = 0;
    {
        Sim gone;
        port = gone.port;
    }
    rt::Runtime runtime;
    auto app = std::make_shared<RecordingFrontend>();
    auto state = AppState::create(args_for(port));
    auto result = run(runtime, gui::connect(app, state, "msft"));
    ASSERT_FALSE(result.ok());
    // Nothing listens there: the text names the place and says what to check.
    EXPECT_EQ(result.error().text,
              "IBKR connect failed: cannot connect to 127.0.0.1:" + std::to_string(port) +
                  ": Connection refused; is the API enabled in TWS, and is this its socket port?");
    const auto events = app->events_named("connection-status");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.dump(), msft(kConnecting));
    EXPECT_EQ(events[1].payload["state"], "disconnected");
    EXPECT_EQ(events[1].payload["reason"], result.error().text);
    EXPECT_TRUE(app->titles().empty());
    const auto s = run(runtime, get_state(state));
    EXPECT_EQ(s.symbol, "MSFT");
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.status.reason, result.error().text);
}

TEST(Session, SymbolChecksComeFirst) {
    Fixture f;
    auto empty = f.connect(" \t ");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text, "Symbol cannot be empty");
    auto control = f.connect("AA\x01PL");
    ASSERT_FALSE(control.ok());
    EXPECT_EQ(control.error().text, "Symbol contains control characters");
    EXPECT_EQ(test_support::without_endpoint(to_json(f.state_now())), kNoState);
    EXPECT_TRUE(f.app->events().empty());
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 0u);
}

TEST(Session, NoDetailsStillConnects) {
    sim::SimOptions options;
    options.scenarios.empty_details = true;
    Fixture f(options);
    ASSERT_TRUE(f.connect("AAPL").ok());
    EXPECT_FALSE(has(f.app->events(), "company-info"));
    EXPECT_FALSE(f.state_now().company_info.has_value());
}

// The grid of a stock under $1: $0.0001 from its market rule; with the rule
// unanswered (the lookup's wait for it runs out) or malformed, the contract's
// minimum tick, and the session streams all the same.
TEST(Session, AStockUnderADollarIsGriddedByItsMarketRuleElseByTheMinimumTick) {
    struct Case {
        const char* scenario;
        double tick;
    };
    for (const Case c :
         {Case{"", 0.0001}, Case{"rule-silent", 0.01}, Case{"rule-malformed", 0.01}}) {
        Fixture f(test_support::quick_options(c.scenario));
        f.state->heatmap.store(true);
        ASSERT_TRUE(f.connect("ZXZZT").ok()) << c.scenario;
        ASSERT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& evs) {
            for (const auto& e : evs) {
                if (e.name == "heatmap-column" && !e.payload["bids"].empty()) return true;
            }
            return false;
        })) << c.scenario;
        for (const auto& e : f.app->events()) {
            if (e.name == "heatmap-column") {
                EXPECT_EQ(e.payload["tick"].get<double>(), c.tick) << c.scenario;
            }
        }
    }
}

TEST(Session, DisconnectStopsEverythingAndRestoresTheTitle) {
    Fixture f;
    ASSERT_TRUE(f.connect("AAPL").ok());
    f.disconnect();
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{kConnecting, kLive, kDisconnected}));
    EXPECT_EQ(f.app->titles(), (std::vector<std::string>{"AAPL Depthglass", "Depthglass"}));
    EXPECT_FALSE(f.state_now().connected);
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.open_connections() == 0 && s.active_depth() == 0 && s.active_tick_by_tick() == 0;
    }));
    // With nothing running, disconnect still reports and succeeds.
    f.disconnect();
    EXPECT_EQ(f.app->events_named("connection-status").size(), 4u);
}

TEST(Session, DisconnectDuringAConnectLeavesItStopped) {
    sim::SimOptions options;
    options.scenarios.details_silent = true;  // the connect waits in its company lookup
    Fixture f(options);
    // Only the disconnect may end the lookup: it ends it at once.
    f.session_options.company_lookup_timeout = 600s;
    auto pending =
        asio::co_spawn(f.runtime.executor(),
                       gui::connect(f.app, f.state, "AAPL", f.session_options), asio::use_future);
    ASSERT_TRUE(f.sim.server.wait_until(
        [](const sim::SimState& s) { return s.count(sim::RequestKind::ContractDetails) == 1; }));
    f.disconnect();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Connect cancelled by disconnect");
    EXPECT_FALSE(f.state_now().connected);
    const auto statuses = f.app->events_named("connection-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_FALSE(statuses.back().payload["connected"].get<bool>());
    EXPECT_TRUE(
        f.sim.server.wait_until([](const sim::SimState& s) { return s.open_connections() == 0; }));
}

TEST(Session, SimultaneousConnectsLeaveOneSession) {
    Fixture f;
    auto a = asio::co_spawn(f.runtime.executor(), gui::connect(f.app, f.state, "AAPL"),
                            asio::use_future);
    auto b = asio::co_spawn(f.runtime.executor(), gui::connect(f.app, f.state, "MSFT"),
                            asio::use_future);
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(a.get().ok());
    EXPECT_TRUE(b.get().ok());
    const auto last = f.app->events_named("connection-status").back().payload;
    EXPECT_EQ(f.state_now().symbol, last["symbol"].get<std::string>());
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.open_connections() == 1 && s.active_depth() == 1 && s.active_tick_by_tick() == 1;
    }));
}

TEST(Session, SetDepthRules) {
    Fixture f;
    // No symbol yet: depth and rows change, nothing connects.
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 0)).ok());
    EXPECT_EQ(f.state_now().depth, 1u);
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 8)).ok());
    EXPECT_EQ(f.state_now().ibkr_rows, 10);
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 12)).ok());
    EXPECT_EQ(f.state_now().ibkr_rows, 17);
    // The headroom stops at 50 rows, and so does the depth a command can set.
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 48)).ok());
    EXPECT_EQ(f.state_now().ibkr_rows, 50);
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 5'000'000'000ull)).ok());
    EXPECT_EQ(f.state_now().ibkr_rows, 50);
    EXPECT_EQ(f.state_now().depth, 50u);
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 0u);
}

TEST(Session, SetDepthAboveTheRowsAsksAgainOnTheSameConnection) {
    Fixture f;
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return has(ev, "depth-update"); }));
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 12, f.session_options)).ok());
    EXPECT_EQ(f.state_now().ibkr_rows, 17);
    // The old request is cancelled before the new one goes out: never two at TWS.
    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.count(sim::RequestKind::MktDepth) == 2 && s.active_depth() == 1;
    }));
    const auto sim = f.sim.server.snapshot();
    EXPECT_EQ(sim.connections.size(), 1u);
    EXPECT_EQ(sim.count(sim::RequestKind::CancelMktDepth), 1u);
    EXPECT_EQ(sim.count(sim::RequestKind::TickByTick), 1u);
    const auto depth_requests = [&] {
        std::vector<int> rows;
        for (const auto& r : sim.requests) {
            if (r.kind == sim::RequestKind::MktDepth) rows.push_back(r.rows);
        }
        return rows;
    }();
    EXPECT_EQ(depth_requests, (std::vector<int>{10, 17}));
    // Below the rows: nothing at TWS.
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 5, f.session_options)).ok());
    EXPECT_EQ(f.sim.server.snapshot().count(sim::RequestKind::MktDepth), 2u);
    // After a disconnect a stored symbol is enough to connect.
    f.disconnect();
    ASSERT_TRUE(run(f.runtime, set_depth(f.app, f.state, 30, f.session_options)).ok());
    EXPECT_TRUE(f.state_now().connected);
    EXPECT_EQ(f.state_now().ibkr_rows, 30);
}

TEST(Session, WindowCommands) {
    Fixture f;
    ASSERT_TRUE(run(f.runtime, set_always_on_top(f.app, f.state, true)).ok());
    ASSERT_TRUE(run(f.runtime, close_window(f.app)).ok());
    EXPECT_EQ(f.app->always_on_top(), std::vector<bool>{true});
    EXPECT_EQ(f.app->closes(), 1);
    auto reply = run(f.runtime, run_command(f.app, f.state, CommandCall{GetStateArgs{}}));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(test_support::without_endpoint(*reply), kNoState);
    EXPECT_TRUE(f.state->settings->current().view.always_on_top);  // remembered
}

// set_connection sends the next connect elsewhere (the session that runs
// keeps its connection); every status says where a connect goes; the
// settings keep the endpoint, the last symbol and the depth, never the
// command line's values.
TEST(Session, SetConnectionSendsTheNextConnectThere) {
    Fixture f;
    Sim second;
    const std::string first_endpoint = "127.0.0.1:" + std::to_string(f.sim.port);
    const std::string second_endpoint = "127.0.0.1:" + std::to_string(second.port);
    EXPECT_EQ(f.state_now().endpoint, first_endpoint);
    ASSERT_TRUE(f.connect("aapl").ok());

    const auto set = [&](std::string host, std::uint16_t port) {
        return run(
            f.runtime,
            run_command(f.app, f.state, CommandCall{SetConnectionArgs{std::move(host), port, 11}}));
    };
    const auto refused = set("", second.port);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "the host cannot be empty");
    const auto reply = set("127.0.0.1", second.port);
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_EQ(reply->rfind(
                  R"({"host":"127.0.0.1","port":)" + std::to_string(second.port) +
                      R"(,"client_id":11,"endpoint":")" + second_endpoint +
                      R"(","depth":7,"always_on_top":false,"symbol":"AAPL","heatmap":false,)"
                      R"("heatmap_time_step_ms":100,"time_zone":"exchange","backfill_minutes":30,)"
                      R"("link_group":0,"link_lead":false,)"
                      R"("file":null,"file_problem":null,"file_kept_as":null,"file_error":null,)"
                      R"("ignored_command_line":null,"window":{"width":null,"height":null,)"
                      R"("maximized":false,"ladder_width":null,"tape_width":null}})",
                  0),
              0u)
        << *reply;
    EXPECT_TRUE(f.state_now().connected);  // still on the first simulator
    EXPECT_EQ(f.state_now().endpoint, second_endpoint);

    ASSERT_TRUE(f.connect("MSFT").ok());
    ASSERT_TRUE(second.server.wait_until(
        [](const sim::SimState& st) { return st.client_ids() == std::vector<int>{11}; }));
    ASSERT_TRUE(f.set_depth(9).ok());
    const Settings saved = f.state->settings->current();
    EXPECT_EQ(saved.connection, (ConnectionSettings{"127.0.0.1", second.port, 11}));
    EXPECT_EQ(saved.view.symbol, "MSFT");
    EXPECT_EQ(saved.view.depth, 9u);

    std::vector<std::optional<std::string>> endpoints;
    for (const auto& e : f.app->events_named("connection-status")) endpoints.push_back(e.endpoint);
    ASSERT_FALSE(endpoints.empty());
    EXPECT_EQ(endpoints.front(), first_endpoint);
    EXPECT_EQ(endpoints.back(), second_endpoint);
}

// ---------------------------------------------------------------------------
// The depth loop on its own, fed by hand.

namespace {

struct LoopFixture {
    LoopFixture() {
        Args a;
        state = AppState::create(a);
        auto [tx, rx] = rt::make_bounded_queue<ibkr::DepthStreamItem>(1000);
        depth_tx.emplace(std::move(tx));
        depth_rx.emplace(std::move(rx));
        auto [stx, srx] = rt::make_watch<bool>(false);
        shutdown_tx.emplace(std::move(stx));
        shutdown_rx.emplace(std::move(srx));
        auto [etx, erx] = rt::make_watch<DepthStreamEnd>(DepthStreamEnd{});
        end_tx.emplace(std::move(etx));
        end_rx.emplace(std::move(erx));
        auto [ttx, trx] = rt::make_bounded_queue<ibkr::TradeUpdate>(100);
        trade_tx.emplace(std::move(ttx));
        trade_rx.emplace(std::move(trx));
    }
    void start() {
        task = rt::spawn(runtime.executor(),
                         publish_streams(app, state, std::move(*depth_rx), std::move(*trade_rx),
                                         *shutdown_rx, std::move(*end_tx)),
                         "publish loop");
    }
    void push(int n, int first_position = 0) {
        for (int i = 0; i < n; ++i) {
            ibkr::DepthStreamItem item =
                DepthUpdate{first_position + i,           "NSDQ",
                            DepthOperation::Insert,       i % 2 ? DepthSide::Ask : DepthSide::Bid,
                            i % 2 ? 10.01 + i : 10.0 - i, 100};
            ASSERT_TRUE(depth_tx->try_send(item));
        }
    }
    void join() { run(runtime, task.join()); }
    bool state_now_connected() {
        return run(runtime, [this]() -> asio::awaitable<bool> {
            auto g = co_await state->connected.lock();
            co_return *g;
        }());
    }
    std::uint64_t update_count() {
        return run(runtime, [this]() -> asio::awaitable<std::uint64_t> {
            auto g = co_await state->publisher.lock();
            co_return g->book().update_count();
        }());
    }

    rt::Runtime runtime;
    std::shared_ptr<RecordingFrontend> app = std::make_shared<RecordingFrontend>();
    std::shared_ptr<AppState> state;
    std::optional<rt::QueueSender<ibkr::DepthStreamItem>> depth_tx;
    std::optional<rt::QueueReceiver<ibkr::DepthStreamItem>> depth_rx;
    std::optional<rt::QueueSender<ibkr::TradeUpdate>> trade_tx;
    std::optional<rt::QueueReceiver<ibkr::TradeUpdate>> trade_rx;
    std::optional<rt::WatchSender<bool>> shutdown_tx;
    std::optional<rt::WatchReceiver<bool>> shutdown_rx;
    std::optional<rt::WatchSender<DepthStreamEnd>> end_tx;
    std::optional<rt::WatchReceiver<DepthStreamEnd>> end_rx;
    rt::TaskHandle task;
};

}  // namespace

TEST(DepthLoop, FiftyRecordsInOneTickGiveOneUpdate) {
    LoopFixture f;
    f.push(50);
    f.start();
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return ev.size() >= 1; }));
    const auto first = f.app->events().front();
    EXPECT_EQ(first.name, "depth-update");
    EXPECT_EQ(first.payload["update_count"].get<std::uint64_t>(), 50u);
    EXPECT_EQ(first.payload["bids"].size(), 7u);  // cut to the display depth
    // A quiet book publishes nothing more.
    EXPECT_FALSE(f.app->wait_for([](const auto& ev) { return ev.size() >= 2; }, 350ms));
    f.push(1, 100);
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return ev.size() >= 2; }));
    EXPECT_EQ(f.app->events()[1].payload["update_count"].get<std::uint64_t>(), 51u);
    f.shutdown_tx->send(true);
    f.join();
}

TEST(DepthLoop, ShutdownWinsOverQueuedRecords) {
    LoopFixture f;
    f.push(1000);
    f.shutdown_tx->send(true);
    log::Capture capture(false);
    f.start();
    f.join();
    EXPECT_EQ(f.update_count(), 0u);
    EXPECT_TRUE(f.app->events().empty());
    EXPECT_NE(capture.text().find("INFO tapewell_gui: IBKR background task shutting down"),
              std::string::npos);
}

TEST(DepthLoop, TheStreamsEndIsReportedNotShown) {
    // The queue ends (the connection went), or TWS refused the request: the
    // loop reports to the session's supervisor and emits nothing itself.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "queue ended");
        LoopFixture f;
        log::Capture capture(false);
        f.push(3);
        const ibkr::DepthRefused refusal{
            309, ErrorKind::LimitReached,
            "Max number (3) of market depth requests has been reached.",
            "TWS error 309: Max number (3) of market depth requests has been reached."};
        if (refused) {
            ibkr::DepthStreamItem item = refusal;
            ASSERT_TRUE(f.depth_tx->try_send(item));
        }
        f.start();
        if (!refused) f.depth_tx.reset();  // every sender gone
        f.join();
        EXPECT_TRUE(f.app->events_named("connection-status").empty());
        const DepthStreamEnd end = f.end_rx->borrow();
        EXPECT_TRUE(end.ended);
        if (refused) {
            EXPECT_EQ(end.refused, refusal);
        } else {
            EXPECT_FALSE(end.refused.has_value());
        }
        EXPECT_EQ(f.update_count(), 3u);  // what came before the end is applied
        EXPECT_NE(capture.text().find("INFO tapewell_gui: IBKR depth stream ended"),
                  std::string::npos);
    }
}

TEST(DepthLoop, ResetEmptiesTheBookAndAVanishedSenderEndsTheLoop) {
    LoopFixture f;
    f.push(10);
    ibkr::DepthStreamItem reset = ibkr::DepthReset{};
    ASSERT_TRUE(f.depth_tx->try_send(reset));
    f.push(1, 50);
    f.start();
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return !ev.empty(); }));
    const auto payload = f.app->events().front().payload;
    EXPECT_EQ(payload["update_count"].get<std::uint64_t>(), 11u);
    EXPECT_EQ(payload["bids"].size(), 1u);
    EXPECT_EQ(payload["asks"].size(), 0u);
    f.shutdown_tx.reset();  // gone without being set: the loop must end, not spin
    f.join();
}

TEST(DepthLoop, TradesOfARefusedSizeAreNotShownNorCounted) {
    LoopFixture f;
    f.push(2);  // a bid at 10.00, an ask at 11.01
    for (const std::int64_t size :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, kMaxTradeSize + 1,
          std::numeric_limits<std::int64_t>::max(), std::int64_t{100}}) {
        ibkr::TradeUpdate trade{"14:30:00", 10.00, size, "ARCA"};
        ASSERT_TRUE(f.trade_tx->try_send(trade));
    }
    f.start();
    // The loop takes the trades before its first tick: that tick has them all.
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return has(ev, "depth-update"); }));
    const auto trades = f.app->events_named("trade-update");
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].payload["size"], 100);
    EXPECT_EQ(trades[0].payload["side"], "sell");
    EXPECT_EQ(f.app->events_named("depth-update").front().payload["vol_delta"], -100);
    const auto refused = run(f.runtime, [&f]() -> asio::awaitable<std::uint64_t> {
        auto g = co_await f.state->publisher.lock();
        co_return g->refused_trades();
    }());
    EXPECT_EQ(refused, 4u);
    f.shutdown_tx->send(true);
    f.join();
}
