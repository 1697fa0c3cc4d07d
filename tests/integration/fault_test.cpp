// Faults of the peer against the whole session (connect, streams, publishing
// loops, commands) through a recording Frontend: connections that end in
// every way, garbage on the wire, silence, refusals, a TWS that restarts, a
// depth-slider drag, book resets. Every case ends with the program in a
// sound state: the log line that says what happened, `connected` as get_state
// reports it, the page told, nothing left open at the simulator. Every wait
// is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "integration/session_fixture.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::addr;
using test_support::book_matches;
using test_support::leveled;
using test_support::RecordedEvent;
using Fixture = test_support::SessionFixture;

namespace {

constexpr const char* kConnecting =
    R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"state":"connecting","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})";
constexpr const char* kConnected =
    R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"state":"live","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})";
constexpr const char* kGui = "tapewell_gui";
constexpr const char* kIbkr = "tapewell::ibkr";

sim::SimOptions quick(std::string_view scenarios = {}) {
    return test_support::quick_options(scenarios);
}

bool lost(const RecordedEvent& e) {
    return e.name == "connection-status" && e.payload["state"] == "reconnecting";
}

// The page was told that the connection is lost and being retried.
bool page_told_lost(const Fixture& f) {
    return f.app->wait_for([](const auto& ev) { return std::any_of(ev.begin(), ev.end(), lost); });
}

// A session whose reconnect waits (far longer than the test), so that what the
// lost connection left behind can be inspected.
void slow_reconnect(Fixture& f) {
    f.session_options.backoff.initial = 600s;
    f.session_options.backoff.max = 600s;
}

// The states the page was told, in order ("live", "reconnecting", ...).
std::vector<std::string> told_states(const Fixture& f) {
    std::vector<std::string> out;
    for (const auto& e : f.app->events_named("connection-status"))
        out.push_back(e.payload["state"]);
    return out;
}

// Events named `name` from index `from` on.
std::size_t count(const std::vector<RecordedEvent>& events, const std::string& name,
                  std::size_t from = 0) {
    const auto first = events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size()));
    return static_cast<std::size_t>(
        std::count_if(first, events.end(), [&](const auto& e) { return e.name == name; }));
}

// update_count of the current session's latest depth-update (the last one
// after the latest connection-status), 0 before its first.
std::uint64_t published_count(const std::vector<RecordedEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name == "connection-status") return 0;
        if (it->name == "depth-update") return it->payload["update_count"].get<std::uint64_t>();
    }
    return 0;
}

bool wait_published(const Fixture& f, std::uint64_t at_least) {
    return f.app->wait_for([at_least](const auto& ev) { return published_count(ev) >= at_least; });
}

std::size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The only depth subscription of the run.
sim::SubscriptionInfo only_depth(const sim::SimState& s) {
    EXPECT_EQ(s.depth.size(), 1u);
    return s.depth.empty() ? sim::SubscriptionInfo{} : s.depth.front();
}

// Stops the depth of the simulator's subscription and waits until the page
// shows every record it was sent (after `counted_before` records of earlier
// requests of the same book); returns the subscription as it ended.
sim::SubscriptionInfo pause_and_settle(Fixture& f, const sim::SubscriptionInfo& sub,
                                       std::uint64_t counted_before = 0) {
    f.sim.server.pause_depth(sub.connection, sub.req_id);
    const int conn = sub.connection;
    const int req = sub.req_id;
    EXPECT_TRUE(f.sim.server.wait_until([&](const sim::SimState& s) {
        auto* d = s.depth_subscription(conn, req);
        return d && d->paused;
    }));
    const auto settled = *f.sim.server.snapshot().depth_subscription(conn, req);
    EXPECT_TRUE(wait_published(f, counted_before + settled.records_sent));
    EXPECT_EQ(published_count(f.app->events()), counted_before + settled.records_sent);
    return settled;
}

// The published ladder of one side against the simulator's rows aggregated
// the way the program does. Rows of equal size within a level may come in
// any order, so exchanges are compared sorted.
::testing::AssertionResult ladder_matches(const nlohmann::ordered_json& shown,
                                          const std::vector<sim::SimBookRow>& rows, bool bids,
                                          std::uint64_t depth) {
    DepthBook book;
    for (const auto& r : rows) {
        book.apply({r.position, r.market_maker, DepthOperation::Insert,
                    bids ? DepthSide::Bid : DepthSide::Ask, r.price,
                    static_cast<std::int64_t>(r.size)});
    }
    auto expected = DepthBook::aggregate(bids ? book.bids() : book.asks(), depth, bids);
    if (shown.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << shown.size() << " levels shown, " << expected.size() << " expected";
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        AggregatedLevel level{
            shown[i]["price"].get<double>(), shown[i]["total_size"].get<std::int64_t>(), {}};
        for (const auto& x : shown[i]["exchanges"]) {
            level.exchanges.emplace_back(x[0].get<std::string>(), x[1].get<std::int64_t>());
        }
        std::sort(level.exchanges.begin(), level.exchanges.end());
        std::sort(expected[i].exchanges.begin(), expected[i].exchanges.end());
        if (!(level == expected[i])) {
            return ::testing::AssertionFailure() << "level " << i << ": " << shown[i].dump();
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection ends under a running session.

TEST(Fault, PeerEndsTheConnectionMidStream) {
    struct Case {
        const char* what;
        const char* scenario;  // empty: the simulator closes on demand
        std::string ibkr_line;
    };
    const std::string closed = "WARN TWS connection to {} ended: closed by TWS";
    const std::vector<Case> cases = {
        {"after a whole frame", "stream-end=60", closed},
        {"in the middle of a frame", "drop-mid-frame=60", closed},
        {"on demand, orderly", "", closed},
        {"after a length prefix over the limit", "oversize-frame=60",
         "ERROR Closing the TWS connection to {}: corrupt stream: frame length 16777216 "
         "exceeds the limit of 16777215 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture capture(false);
        Fixture f(quick(c.scenario));
        slow_reconnect(f);
        ASSERT_TRUE(f.connect("AAPL").ok());
        if (std::string_view(c.scenario).empty()) {
            ASSERT_TRUE(wait_published(f, 1));
            f.sim.server.close_connection(1);
        }
        ASSERT_TRUE(page_told_lost(f));
        EXPECT_FALSE(f.state_now().connected);
        EXPECT_EQ(told_states(f), (std::vector<std::string>{"connecting", "live", "reconnecting"}));
        const auto retrying = f.app->events_named("connection-status").back().payload;
        EXPECT_EQ(retrying["attempt"], 1);
        EXPECT_EQ(retrying["reason"].get<std::string>().rfind("connection to TWS lost: ", 0), 0u);

        // Every whole record that arrived is in the book, nothing else.
        const auto sub = only_depth(f.sim.server.snapshot());
        const auto book = f.book_now();
        EXPECT_TRUE(book_matches(book, sub.book));
        EXPECT_EQ(book.update_count(), sub.records_sent);

        std::string line = c.ibkr_line;
        line.replace(line.find("{}"), 2, addr(f.sim.port));
        const auto ibkr = leveled(capture.text(), kIbkr);
        EXPECT_TRUE(contains(ibkr, line)) << capture.text();
        EXPECT_TRUE(contains(ibkr, "WARN Market depth stream ended for AAPL"));
        EXPECT_EQ(
            lines_starting(leveled(capture.text(), kGui), "WARN Connection to TWS for AAPL lost ("),
            1u)
            << capture.text();
        EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
            return s.open_connections() == 0 && s.active_depth() == 0 &&
                   s.active_tick_by_tick() == 0;
        }));

        // Nothing is stuck: a disconnect during the backoff completes and reports.
        f.disconnect();
        EXPECT_EQ(told_states(f).back(), "disconnected");
        EXPECT_FALSE(f.state_now().connected);
    }
}

TEST(Fault, TwsRestartsAndTheUserConnectsAgain) {
    log::Capture capture(false);
    Fixture f(quick());
    slow_reconnect(f);
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(wait_published(f, 1));
    f.sim.server.stop();
    ASSERT_TRUE(page_told_lost(f));
    EXPECT_FALSE(f.state_now().connected);
    EXPECT_EQ(lines_starting(leveled(capture.text(), kIbkr),
                             "WARN TWS connection to " + addr(f.sim.port) + " ended: "),
              1u)
        << capture.text();
    EXPECT_EQ(
        lines_starting(leveled(capture.text(), kGui), "WARN Connection to TWS for AAPL lost ("),
        1u);

    // While TWS is down, a connect fails at once and says why.
    auto down = f.connect("AAPL");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(
        down.error().text.rfind("IBKR connect failed: cannot connect to " + addr(f.sim.port), 0),
        0u)
        << down.error().text;

    // TWS comes back on the same port.
    auto options = quick();
    options.port = f.sim.port;
    test_support::Sim restarted(options);
    ASSERT_TRUE(f.connect("AAPL").ok());
    EXPECT_TRUE(f.state_now().connected);
    EXPECT_EQ(told_states(f),
              (std::vector<std::string>{"connecting", "live", "reconnecting", "connecting",
                                        "disconnected", "connecting", "live"}));
    EXPECT_TRUE(restarted.server.wait_until([](const sim::SimState& s) {
        return s.client_ids() == std::vector<int>{10} && s.active_depth() == 1;
    }));
    // The new session publishes its own book, counted from zero.
    const auto before = f.app->events().size();
    ASSERT_TRUE(f.app->wait_for(
        [before](const auto& ev) { return count(ev, "depth-update", before) > 0; }));
    f.disconnect();
    EXPECT_TRUE(restarted.server.wait_until(
        [](const sim::SimState& s) { return s.open_connections() == 0; }));
}

// ---------------------------------------------------------------------------
// The connect fails: nothing runs afterwards and the page hears nothing.

TEST(Fault, HandshakeFailuresLeaveNothingRunning) {
    struct Case {
        const char* scenario;
        std::string error;     // after "IBKR connect failed: "; {} is the address
        std::size_t attempts;  // connections the simulator saw
    };
    const std::vector<Case> cases = {
        // Closed before the version reply: the id was never sent, so one attempt.
        {"close-in-handshake", "TWS closed the connection before the handshake", 1},
        {"handshake-silent",
         "connecting to TWS at {} timed out after 500ms; is the API enabled in TWS, and is this "
         "its socket port?",
         1},
        {"refuse-ids=10",
         "TWS error 326: Unable to connect as the client id is already in use. Retry with a "
         "unique client id.",
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        log::Capture capture(false);
        Fixture f(quick(c.scenario));
        // Short only where the time-out is the answer.
        const bool silent = std::string_view(c.scenario) == "handshake-silent";
        f.session_options.connect.timeout = silent ? std::chrono::milliseconds(500) : 30s;
        auto result = f.connect("AAPL");
        ASSERT_FALSE(result.ok());
        std::string error = "IBKR connect failed: " + c.error;
        if (auto at = error.find("{}"); at != std::string::npos)
            error.replace(at, 2, addr(f.sim.port));
        EXPECT_EQ(result.error().text, error);
        const auto state = f.state_now();
        EXPECT_EQ(state.symbol, "AAPL");
        EXPECT_FALSE(state.connected);
        EXPECT_FALSE(state.company_info.has_value());
        EXPECT_EQ(state.status.reason, error);
        // The page was told: connecting, then disconnected with the error.
        EXPECT_EQ(told_states(f), (std::vector<std::string>{"connecting", "disconnected"}));
        EXPECT_TRUE(f.app->titles().empty());
        const auto ibkr = leveled(capture.text(), kIbkr);
        EXPECT_EQ(lines_starting(ibkr, "INFO Connecting to IBKR at " + addr(f.sim.port)),
                  c.attempts);
        EXPECT_EQ(lines_starting(ibkr, "WARN Client ID "), c.attempts - 1);
        const std::size_t attempts = c.attempts;
        EXPECT_TRUE(f.sim.server.wait_until([attempts](const sim::SimState& s) {
            return s.connections.size() == attempts && s.open_connections() == 0;
        }));
    }
}

TEST(Fault, TenRefusedIdsThenTheNextConnectSucceeds) {
    Fixture f(quick("refuse-ids=10"));
    ASSERT_FALSE(f.connect("AAPL").ok());
    log::Capture capture(false);
    ASSERT_TRUE(f.connect("AAPL").ok());
    EXPECT_TRUE(f.state_now().connected);
    EXPECT_EQ(told_states(f),
              (std::vector<std::string>{"connecting", "disconnected", "connecting", "live"}));
    const auto ibkr = leveled(capture.text(), kIbkr);
    ASSERT_GE(ibkr.size(), 2u);
    EXPECT_EQ(ibkr[0], "INFO Connecting to IBKR at " + addr(f.sim.port) + " (client_id=10)");
    EXPECT_EQ(ibkr[1], "INFO Connected to IBKR at " + addr(f.sim.port));
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.client_ids() == std::vector<int>{10} && s.active_depth() == 1;
    }));
}

// ---------------------------------------------------------------------------
// Silence after the handshake.

TEST(Fault, UnansweredContractDetailsTimeOutAndTheSessionRuns) {
    log::Capture capture(false);
    Fixture f(quick("details-silent"));
    f.session_options.company_lookup_timeout = 300ms;
    ASSERT_TRUE(f.connect("AAPL").ok());
    EXPECT_TRUE(contains(
        leveled(capture.text(), kIbkr),
        "WARN Failed to fetch contract details for AAPL: no answer from TWS within 300ms"));
    ASSERT_TRUE(wait_published(f, 1));
    const auto events = f.app->events();
    EXPECT_EQ(count(events, "company-info"), 0u);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{kConnecting, kConnected}));
    const auto s = f.state_now();
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.company_info.has_value());
}

// A quiet depth stream is not a lost connection: the session stays up,
// publishes nothing while the book is unchanged (trades go on) and picks up
// when depth comes again. No time limit applies to a quiet stream, so the
// wait here does not need to be long to stand for a long one.
TEST(Fault, StalledDepthKeepsTheSessionAndResumes) {
    auto options = quick("stall-depth");
    options.trade_rate = 200;
    Fixture f(options);
    ASSERT_TRUE(f.connect("AAPL").ok());
    // The initial rows: ten a side.
    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.depth.size() == 1 && s.depth[0].paused && s.depth[0].records_sent == 20;
    }));
    const auto sub = only_depth(f.sim.server.snapshot());
    ASSERT_TRUE(wait_published(f, sub.records_sent));

    // Forty trades later (many publish periods) no further depth-update.
    const auto events = f.app->events();
    const auto published = count(events, "depth-update");
    const auto trades_then = count(events, "trade-update");
    ASSERT_TRUE(f.app->wait_for(
        [&](const auto& ev) { return count(ev, "trade-update") >= trades_then + 40; }));
    EXPECT_EQ(count(f.app->events(), "depth-update"), published);
    EXPECT_TRUE(f.state_now().connected);
    EXPECT_TRUE(book_matches(f.book_now(), sub.book));

    f.sim.server.resume_depth(sub.connection, sub.req_id);
    ASSERT_TRUE(wait_published(f, sub.records_sent + 50));
    EXPECT_TRUE(f.state_now().connected);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{kConnecting, kConnected}));
}

// ---------------------------------------------------------------------------
// Garbage and stale frames.

TEST(Fault, MalformedAndStaleFramesAreSkipped) {
    log::Capture capture(false);
    Fixture f(quick("malformed=5"));
    ASSERT_TRUE(f.connect("AAPL").ok());
    // Thirty garbage frames: every kind six times over.
    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.depth.size() == 1 && s.depth[0].records_sent >= 170;
    }));
    const auto sub = pause_and_settle(f, only_depth(f.sim.server.snapshot()));
    EXPECT_TRUE(book_matches(f.book_now(), sub.book));
    EXPECT_TRUE(f.state_now().connected);
    // Each kind of bad message is reported once, however often it comes.
    const auto ibkr = leveled(capture.text(), kIbkr);
    EXPECT_EQ(lines_starting(ibkr, "WARN Dropping malformed TWS message (id 13) from " +
                                       addr(f.sim.port) + ": "),
              1u)
        << capture.text();
    EXPECT_EQ(std::count(ibkr.begin(), ibkr.end(),
                         "INFO Skipping TWS message id 187 (not used by this program)"),
              1);

    // A depth change cancels the first depth request and asks again on the
    // same connection; the simulator answers the cancel with one more frame
    // for the cancelled id. None of it may reach the rebuilt book.
    ASSERT_TRUE(f.set_depth(12).ok());
    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.count(sim::RequestKind::CancelMktDepth) == 1 && s.depth.size() == 2 &&
               s.open_connections() == 1;
    }));
    const auto second = f.sim.server.snapshot().depth[1];
    // The update count goes on across the change.
    const auto settled = pause_and_settle(f, second, sub.records_sent);
    const auto book = f.book_now();
    EXPECT_TRUE(book_matches(book, settled.book));
    EXPECT_EQ(book.update_count(), sub.records_sent + settled.records_sent);
    EXPECT_EQ(f.sim.server.snapshot().count(sim::RequestKind::CancelTickByTick), 0u);
    EXPECT_TRUE(f.state_now().connected);
    EXPECT_EQ(f.state_now().ibkr_rows, 17);
    EXPECT_EQ(lines_starting(leveled(capture.text(), kIbkr), "ERROR"), 0u) << capture.text();
}

// ---------------------------------------------------------------------------
// Resets of the book by TWS.

TEST(Fault, ResetsLeaveTheSimulatorsBook) {
    {
        SCOPED_TRACE("until the stream ends");
        log::Capture capture(false);
        Fixture f(quick("reset-317=40,stream-end=500"));
        slow_reconnect(f);
        ASSERT_TRUE(f.connect("AAPL").ok());
        ASSERT_TRUE(page_told_lost(f));
        const auto sub = only_depth(f.sim.server.snapshot());
        EXPECT_EQ(sub.records_sent, 500u);
        EXPECT_GE(sub.resets, 5u);
        const auto book = f.book_now();
        EXPECT_TRUE(book_matches(book, sub.book));
        EXPECT_EQ(book.update_count(), 500u);
        // Every reset was seen, and logged.
        EXPECT_EQ(
            lines_starting(
                leveled(capture.text(), kIbkr),
                "WARN Depth error for AAPL: TWS error 317: Market depth data has been RESET."),
            sub.resets);
        EXPECT_FALSE(f.state_now().connected);
    }
    {
        SCOPED_TRACE("while the stream runs");
        Fixture f(quick("reset-317=40"));
        ASSERT_TRUE(f.connect("AAPL").ok());
        ASSERT_TRUE(f.sim.server.wait_until(
            [](const sim::SimState& s) { return s.depth.size() == 1 && s.depth[0].resets >= 5; }));
        const auto sub = pause_and_settle(f, only_depth(f.sim.server.snapshot()));
        EXPECT_TRUE(book_matches(f.book_now(), sub.book));
        const auto shown = f.app->events_named("depth-update").back().payload;
        EXPECT_TRUE(ladder_matches(shown["bids"], sub.book.bids, true, 7));
        EXPECT_TRUE(ladder_matches(shown["asks"], sub.book.asks, false, 7));
        EXPECT_TRUE(f.state_now().connected);
    }
}

// ---------------------------------------------------------------------------
// A depth-slider drag: fifty set_depth calls within a second, each above the
// rows requested so far, none awaited before the next. Each may ask for the
// depth again on the one connection; an old request is always cancelled
// before the next goes out.

TEST(Fault, DepthSliderDragEndsWithOneSession) {
    auto options = quick();
    options.limits.max_messages_per_second = 0;  // a drag sends far more than TWS's pace
    Fixture f(options);
    ASSERT_TRUE(f.connect("AAPL").ok());
    std::size_t max_open = 0;
    std::size_t max_depth = 0;
    // Runs under the simulator's state lock after every change.
    f.sim.server.observe([&](const sim::SimState& s) {
        max_open = std::max(max_open, s.open_connections());
        max_depth = std::max(max_depth, s.active_depth());
    });

    constexpr int kCalls = 50;
    constexpr std::uint64_t kLast = 50;  // the deepest a command can set
    std::vector<std::future<Result<Unit>>> calls;
    test_support::run(
        f.runtime,
        [](Fixture& fx, std::vector<std::future<Result<Unit>>>& out) -> asio::awaitable<void> {
            asio::steady_timer pace(co_await asio::this_coro::executor);
            asio::awaitable<void> paced;
            for (int i = 0; i < kCalls; ++i) {
                const std::uint64_t depth = 11 + 6 * static_cast<std::uint64_t>(i);
                out.push_back(asio::co_spawn(
                    fx.runtime.executor(),
                    gui::set_depth(fx.app, fx.state, depth, fx.session_options), asio::use_future));
                pace.expires_after(20ms);  // the pace of a hand on a slider
                paced = pace.async_wait(asio::use_awaitable);
                co_await std::move(paced);
            }
        }(f, calls));
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        auto result = call.get();
        EXPECT_TRUE(result.ok()) << result.error().text;
    }

    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.open_connections() == 1 && s.active_depth() == 1 && s.active_tick_by_tick() == 1;
    }));
    f.sim.server.observe({});
    EXPECT_EQ(max_open, 1u);
    EXPECT_EQ(max_depth, 1u);

    const auto now = f.state_now();
    EXPECT_TRUE(now.connected);
    EXPECT_EQ(now.depth, kLast);
    EXPECT_EQ(now.ibkr_rows, static_cast<std::int32_t>(kLast));
    EXPECT_EQ(
        f.statuses().back(),
        R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"state":"live","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})");
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.open_connections() == 1 && s.active_depth() == 1 && s.active_tick_by_tick() == 1;
    }));
    const auto state = f.sim.server.snapshot();
    // The one running session is the last one asked for, and it streams.
    const auto last_request =
        std::find_if(state.requests.rbegin(), state.requests.rend(),
                     [](const auto& r) { return r.kind == sim::RequestKind::MktDepth; });
    EXPECT_EQ(last_request->rows, static_cast<int>(kLast));
    const auto published = f.app->events().size();
    EXPECT_TRUE(f.app->wait_for(
        [published](const auto& ev) { return count(ev, "depth-update", published) > 0; }));
}
