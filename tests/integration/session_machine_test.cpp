// The session's state machine on the in-memory TWS (fake_tws_connection.hpp):
// every transition the supervisor makes, driven by what a connection says,
// read back from the connection-status events the page gets. No socket.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/fake_tws_connection.hpp"
#include "integration/session_fixture.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::Attempt;
using test_support::FakeTwsConnection;
using test_support::FakeTwsConnector;
using test_support::last_state;
using test_support::RecordedEvent;
using test_support::states;

namespace {

// A session on the fake: the simulator of SessionFixture stays unused.
struct Machine : test_support::SessionFixture {
    Machine() {
        session_options.tws = tws;
        session_options.backoff.initial = 5ms;
        session_options.backoff.max = 20ms;
    }
    std::shared_ptr<FakeTwsConnector> tws = std::make_shared<FakeTwsConnector>();

    std::shared_ptr<FakeTwsConnection> live(const std::string& symbol = "AAPL") {
        EXPECT_TRUE(connect(symbol).ok());
        return tws->latest();
    }
};

bool wait_state(Machine& m, const std::string& wanted) {
    return m.app->wait_for(
        [&](const auto& ev) { return last_state(ev, Attempt::Hidden) == wanted; });
}

DepthUpdate bid(std::int32_t position, double price, std::int64_t size) {
    DepthUpdate u;
    u.position = position;
    u.side = DepthSide::Bid;
    u.price = price;
    u.size = size;
    return u;
}

}  // namespace

TEST(SessionMachine, LinkMessagesMoveBetweenLiveAndStaleOnOneConnection) {
    struct Step {
        int code;
        const char* text;
        const char* state;
    };
    const std::vector<Step> steps = {
        {1100, "Connectivity between IB and TWS has been lost", "stale IB connection lost"},
        {1102, "Connectivity restored, data maintained", "live"},
        {2103, "Market data farm connection is broken:usfarm", "stale market data farm broken"},
        {2104, "Market data farm connection is OK:usfarm", "live"},
        {2110, "Connectivity between TWS and server is broken",
         "stale TWS connection to IB servers broken"},
        {1102, "Connectivity restored, data maintained", "live"},
    };
    Machine m;
    auto c = m.live();
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_state(m, "live"));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.code);
        c->tws_says(s.code, s.text);
        ASSERT_TRUE(wait_state(m, s.state)) << last_state(m.app->events(), Attempt::Hidden);
    }
    EXPECT_EQ(m.tws->connects(), 1);
    EXPECT_EQ(c->depth_requests().size(), 1u);
    m.disconnect();
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(last_state(m.app->events(), Attempt::Hidden), "disconnected");
}

TEST(SessionMachine, ALostConnectionIsRetriedUntilTwsIsBackThenStreamsAgain) {
    Machine m;
    auto first = m.live();
    ASSERT_TRUE(first->push_depth(bid(0, 187.10, 300)));
    m.tws->refuse_connects("cannot connect to 127.0.0.1:7497: Connection refused");
    first->drop("closed by TWS");
    ASSERT_TRUE(m.tws->wait_until([](const FakeTwsConnector& t) { return t.attempts() >= 4; }));
    EXPECT_EQ(last_state(m.app->events(), Attempt::Hidden),
              "reconnecting connection to TWS lost: closed by TWS");
    m.tws->refuse_connects(std::nullopt);
    ASSERT_TRUE(wait_state(m, "live"));
    auto second = m.tws->latest();
    ASSERT_NE(second, first);
    ASSERT_TRUE(m.tws->wait_until([&](const FakeTwsConnector&) {
        return second->depth_requests().size() == 1 && second->trade_requests() == 1;
    }));
    EXPECT_TRUE(second->depth_requests()[0].active);
    EXPECT_EQ(m.book_now().update_count(), 0u);  // a fresh book
    m.disconnect();
}

TEST(SessionMachine, TheDepthStreamEndingOnALiveConnectionEndsTheSession) {
    Machine m;
    auto c = m.live();
    ASSERT_TRUE(c->push_depth(ibkr::DepthRefused{
        309, ErrorKind::LimitReached, "Max number (3) of market depth requests has been reached",
        "TWS error 309: Max number (3) of market depth requests has been reached"}));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) {
        return last_state(ev, Attempt::Hidden).rfind("disconnected TWS error 309", 0) == 0;
    }));
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(m.tws->attempts(), 1);  // not retried
}

TEST(SessionMachine, AfterDataLostTheLadderIsEmptyAndAmberUntilTheNewRequestsFirstRow) {
    Machine m;
    auto c = m.live();
    ASSERT_TRUE(c->push_depth(bid(0, 187.10, 300)));
    ASSERT_TRUE(
        m.app->wait_for([](const auto& ev) { return test_support::has(ev, "depth-update"); }));
    c->tws_says(1101, "Connectivity between IB and TWS has been restored - data lost.");
    ASSERT_TRUE(wait_state(m, "stale resubscribing"));
    ASSERT_TRUE(m.tws->wait_until([&](const FakeTwsConnector&) {
        return c->depth_requests().size() == 2 && c->trade_requests() == 2;
    }));
    {
        const auto events = m.app->events();
        EXPECT_EQ(events.back().name, "depth-update");  // the empty ladder, after the state
        EXPECT_TRUE(events.back().payload["bids"].empty());
        EXPECT_EQ(events.back().payload["update_count"], 0);
    }
    // A reset or a farm notice is not a row: still resubscribing.
    ASSERT_TRUE(c->push_depth(ibkr::DepthReset{}));
    c->tws_says(2104, "Market data farm connection is OK:usfarm");
    ASSERT_TRUE(c->push_depth(bid(0, 187.20, 100)));
    ASSERT_TRUE(wait_state(m, "live"));
    EXPECT_EQ(states(m.app->events(), Attempt::Hidden),
              (std::vector<std::string>{"connecting", "live", "stale resubscribing", "live"}));
    EXPECT_EQ(m.book_now().update_count(), 1u);
    EXPECT_EQ(m.tws->connects(), 1);
}

TEST(SessionMachine, RaisingTheDepthPastTheRowsAsksAgainOnTheSameConnection) {
    Machine m;
    m.tws->set_company(ibkr::CompanyInfoPayload{"APPLE INC", "Technology", "Computers"});
    auto c = m.live();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->push_depth(bid(i, 187.0 - i, 100)));
    ASSERT_TRUE(c->push_trade(ibkr::TradeUpdate{"14:03:07", 187.1, 100, "NASDAQ"}));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) {
        for (const auto& e : ev) {
            if (e.name == "depth-update" && e.payload["update_count"] == 3) return true;
        }
        return false;
    }));
    const auto told = m.statuses().size();

    ASSERT_TRUE(m.set_depth(12).ok());
    ASSERT_TRUE(m.tws->wait_until([&](const FakeTwsConnector&) {
        const auto d = c->depth_requests();
        return d.size() == 2 && !d[0].active && d[1].active;
    }));
    EXPECT_EQ(c->depth_requests()[1].rows, 17);
    EXPECT_EQ(c->trade_requests(), 1u);  // the tape's stream goes on
    EXPECT_EQ(m.tws->connects(), 1);
    EXPECT_EQ(m.statuses().size(), told);  // no state change for the page
    // The rows are rebuilt from the new stream (the old three go at its
    // first row); the count goes on.
    ASSERT_TRUE(c->push_depth(bid(0, 187.05, 200)));
    ASSERT_TRUE(c->push_trade(ibkr::TradeUpdate{"14:03:08", 187.05, 50, "ARCA"}));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) {
        const auto seen = [&](const char* name, const char* key, const nlohmann::json& value) {
            return std::any_of(ev.begin(), ev.end(), [&](const auto& e) {
                return e.name == name && e.payload[key] == value;
            });
        };
        return seen("trade-update", "time", "14:03:08") && seen("depth-update", "update_count", 4);
    }));
    EXPECT_EQ(m.book_now().bids().size(), 1u);
    EXPECT_TRUE(m.state_now().company_info.has_value());

    // Lowering the depth, or raising it within the rows, asks TWS nothing.
    ASSERT_TRUE(m.set_depth(5).ok());
    ASSERT_TRUE(m.set_depth(17).ok());
    EXPECT_EQ(c->depth_requests().size(), 2u);
    EXPECT_EQ(m.state_now().ibkr_rows, 17);
    m.disconnect();
}

TEST(SessionMachine, ADepthChangeWhileReconnectingKeepsRetryingAndAppliesTheRowsOnceLive) {
    Machine m;
    auto first = m.live();
    m.tws->refuse_connects("cannot connect to 127.0.0.1:7497: Connection refused");
    first->drop("closed by TWS");
    ASSERT_TRUE(m.tws->wait_until([](const FakeTwsConnector& t) { return t.attempts() >= 3; }));
    ASSERT_TRUE(m.set_depth(30).ok());
    ASSERT_TRUE(m.set_depth(40).ok());
    const int attempts = m.tws->attempts();
    ASSERT_TRUE(
        m.tws->wait_until([&](const FakeTwsConnector& t) { return t.attempts() >= attempts + 3; }));
    EXPECT_EQ(last_state(m.app->events(), Attempt::Hidden),
              "reconnecting connection to TWS lost: closed by TWS");
    m.tws->refuse_connects(std::nullopt);
    ASSERT_TRUE(m.tws->wait_until([](const FakeTwsConnector& t) {
        return t.connects() == 2 && t.latest()->depth_requests().size() == 1;
    }));
    EXPECT_EQ(m.tws->latest()->depth_requests()[0].rows, 45);
    ASSERT_TRUE(wait_state(m, "live"));
    const auto all = states(m.app->events(), Attempt::Hidden);
    EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                             [](const std::string& s) { return s.rfind("disconnected", 0) == 0; }));
    m.disconnect();
}

TEST(SessionMachine, AnUnansweredProbeIsAmberOverAnyIbStateAndTheRoundTripIsShown) {
    Machine m;
    auto c = m.live();
    c->change_link([](ibkr::LinkState& s) { s.round_trip = std::chrono::microseconds(3'240); });
    ASSERT_TRUE(m.app->wait_for(
        [](const auto& ev) { return !ev.empty() && ev.back().name == "tws-latency"; }));
    EXPECT_EQ(m.app->events().back().payload.dump(), R"({"symbol":"AAPL","round_trip_ms":3.2})");
    c->tws_says(2103, "Market data farm connection is broken:usfarm");
    ASSERT_TRUE(wait_state(m, "stale market data farm broken"));
    c->change_link([](ibkr::LinkState& s) { s.not_responding = true; });
    ASSERT_TRUE(wait_state(m, "stale TWS not responding"));
    c->change_link([](ibkr::LinkState& s) { s.not_responding = false; });
    ASSERT_TRUE(wait_state(m, "stale market data farm broken"));
    c->drop("TWS sent nothing for 30 s");
    ASSERT_TRUE(wait_state(m, "live"));
    const auto all = states(m.app->events(), Attempt::Hidden);
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "reconnecting connection to TWS lost: TWS sent nothing for 30 s"),
              all.end());
    EXPECT_EQ(m.tws->connects(), 2);
}

TEST(SessionMachine, AnUnknownSymbolIsNeverLiveAndRequestsNothing) {
    Machine m;
    m.tws->set_unknown_symbol(true);
    auto result = m.connect("ZZ");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Unknown symbol: ZZ");
    EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(states(m.app->events(), Attempt::Hidden),
              (std::vector<std::string>{"connecting", "disconnected Unknown symbol: ZZ"}));
    auto c = m.tws->latest();
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(c->depth_requests().empty());
    EXPECT_EQ(c->trade_requests(), 0u);
    EXPECT_FALSE(m.state_now().connected);
}

TEST(SessionMachine, ADepthLimitRefusalEndsTheSessionWithAHint) {
    Machine m;
    auto c = m.live();
    ASSERT_TRUE(c->push_depth(ibkr::DepthRefused{
        309, ErrorKind::LimitReached, "Max number (3) of market depth requests has been reached.",
        "TWS error 309: Max number (3) of market depth requests has been reached."}));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) {
        return last_state(ev, Attempt::Hidden).rfind("disconnected TWS error 309", 0) == 0;
    }));
    EXPECT_EQ(last_state(m.app->events(), Attempt::Hidden),
              "disconnected TWS error 309: Max number (3) of market depth requests has been "
              "reached. IB allows only a few depth subscriptions at once (3 by default), shared by "
              "every API client and TWS's own depth windows: close one, or add quote booster "
              "packs");
}

// What TWS says about the streams' data keeps the session live and is shown
// beside it: a refused tape, missing permissions, delayed data.
TEST(SessionMachine, ARefusedTapeAndDataNoticesKeepTheSessionLive) {
    Machine m;
    auto c = m.live();
    ASSERT_TRUE(wait_state(m, "live"));
    const auto last_payload = [&] {
        return m.app->events_named("connection-status").back().payload;
    };
    ibkr::StreamNotes depth_notes;
    depth_notes.missing_permissions = "Missing market data permissions: Depth: NASDAQ; NYSE";
    c->note_depth(depth_notes);
    // The newest connection-status (other events may follow it).
    const auto newest_status = [](const std::vector<RecordedEvent>& ev) -> const RecordedEvent* {
        for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            if (it->name == "connection-status") return &*it;
        }
        return nullptr;
    };
    ASSERT_TRUE(m.app->wait_for([&](const auto& ev) {
        const RecordedEvent* e = newest_status(ev);
        return e != nullptr && e->payload["data_notice"].is_string();
    }));
    depth_notes.delayed = true;
    c->note_depth(depth_notes);
    ASSERT_TRUE(m.app->wait_for([&](const auto& ev) {
        const RecordedEvent* e = newest_status(ev);
        return e != nullptr && e->payload["delayed"] == true;
    }));
    c->refuse_trades("Max number of tick-by-tick requests has been reached.");
    ASSERT_TRUE(m.app->wait_for([&](const auto& ev) {
        const RecordedEvent* e = newest_status(ev);
        return e != nullptr && e->payload["tape"].is_string();
    }));
    const auto p = last_payload();
    EXPECT_EQ(p["state"], "live");
    EXPECT_TRUE(p["connected"].get<bool>());
    EXPECT_EQ(p["tape"], "Tape unavailable: Max number of tick-by-tick requests has been reached.");
    EXPECT_EQ(p["data_notice"], "Missing market data permissions: Depth: NASDAQ; NYSE");
    EXPECT_TRUE(p["delayed"].get<bool>());
    // get_state says the same to a page that loads now; the ladder goes on.
    const auto s = m.state_now();
    EXPECT_EQ(s.status.tape, p["tape"].get<std::string>());
    EXPECT_TRUE(c->push_depth(bid(0, 187.10, 300)));
    // The same note again changes nothing.
    const std::size_t shown = m.app->events_named("connection-status").size();
    c->note_depth(depth_notes);
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(),
                           [](const auto& e) { return e.name == "depth-update"; });
    }));
    EXPECT_EQ(m.app->events_named("connection-status").size(), shown);
    // A reconnect asks for the tape again, with nothing noted.
    c->drop("closed by TWS");
    ASSERT_TRUE(m.tws->wait_until([&](const FakeTwsConnector& t) {
        return t.connects() == 2 && t.latest()->trade_requests() == 1;
    }));
    ASSERT_TRUE(wait_state(m, "live"));
    const auto fresh = last_payload();
    EXPECT_TRUE(fresh["tape"].is_null());
    EXPECT_TRUE(fresh["data_notice"].is_null());
    EXPECT_FALSE(fresh["delayed"].get<bool>());
    m.disconnect();
}

// A connection that dies before any row (TWS answering "504 Not connected")
// does not start the backoff again at its first step: the attempts go on
// counting across connections, so the pause keeps growing.
TEST(SessionMachine, ConnectionsThatDieBeforeAnyRowKeepTheBackoffGoing) {
    Machine m;
    auto c = m.live();
    for (int i = 0; i < 3; ++i) {
        auto now = m.tws->latest();
        now->drop("TWS error 504: Not connected");
        ASSERT_TRUE(
            m.tws->wait_until([&](const FakeTwsConnector& t) { return t.connects() == i + 2; }));
    }
    ASSERT_TRUE(wait_state(m, "live"));
    std::vector<std::uint32_t> attempts;
    for (const auto& e : m.app->events_named("connection-status")) {
        if (e.payload["state"] == "reconnecting") attempts.push_back(e.payload["attempt"]);
    }
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3}));
    // Rows on the connection: the next loss starts again at attempt 1.
    ASSERT_TRUE(m.tws->wait_until([](const FakeTwsConnector& t) {
        return t.connects() == 4 && !t.latest()->depth_requests().empty();
    }));
    ASSERT_TRUE(m.tws->latest()->push_depth(bid(0, 187.10, 300)));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(),
                           [](const auto& e) { return e.name == "depth-update"; });
    }));
    m.tws->latest()->drop("closed by TWS");
    ASSERT_TRUE(m.tws->wait_until([](const FakeTwsConnector& t) { return t.connects() == 5; }));
    ASSERT_TRUE(wait_state(m, "live"));
    std::uint32_t last_attempt = 0;
    for (const auto& e : m.app->events_named("connection-status")) {
        if (e.payload["state"] == "reconnecting") last_attempt = e.payload["attempt"];
    }
    EXPECT_EQ(last_attempt, 1u);
    m.disconnect();
}

namespace {

// "state symbol" of every connection-status after the first of `from`.
std::vector<std::string> states_with_symbols(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name != "connection-status") continue;
        out.push_back(e.payload["state"].get<std::string>() + " " +
                      e.payload["symbol"].get<std::string>());
    }
    return out;
}

ibkr::TradeUpdate trade(double price) {
    ibkr::TradeUpdate t;
    t.time = "14:30:00";
    t.price = price;
    t.size = 100;
    t.exchange = "NASDAQ";
    return t;
}

asio::awaitable<gui::SymbolChangeOutcome::Kind> answered(
    rt::WatchReceiver<gui::SymbolChangeOutcome> reply) {
    while (reply.borrow().kind == gui::SymbolChangeOutcome::Kind::Pending) {
        const bool changed = co_await reply.changed();
        if (!changed) break;
    }
    co_return reply.borrow().kind;
}

bool has_trade_at(const std::vector<RecordedEvent>& events, double price) {
    return std::any_of(events.begin(), events.end(), [&](const RecordedEvent& e) {
        return e.name == "trade-update" && e.payload["price"].get<double>() == price;
    });
}

}  // namespace

TEST(SessionMachine, AnotherSymbolOnTheConnectionCancelsTheOldStreamsBeforeTheNewOnes) {
    Machine m;
    auto c = m.live("AAPL");
    ASSERT_TRUE(c->push_depth(bid(0, 187.10, 300)));
    ASSERT_TRUE(c->push_trade(trade(187.11)));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) { return has_trade_at(ev, 187.11); }));
    const std::size_t before = m.app->events().size();

    ASSERT_TRUE(m.connect("MSFT").ok());
    EXPECT_EQ(m.tws->connects(), 1);  // no new handshake, no new client id
    EXPECT_EQ(m.tws->latest(), c);
    const auto depth = c->depth_requests();
    ASSERT_EQ(depth.size(), 2u);
    EXPECT_FALSE(depth[0].active);
    EXPECT_EQ(depth[1].symbol, "MSFT");
    EXPECT_TRUE(depth[1].active);
    EXPECT_EQ(depth[1].open_before, 0u);  // never two depth requests open
    const auto trades = c->trade_symbols();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[1], (std::pair<std::string, std::size_t>{"MSFT", 0}));
    EXPECT_EQ(c->lookups(), (std::vector<std::string>{"AAPL", "MSFT"}));
    const auto events = m.app->events();
    const std::vector<RecordedEvent> after(events.begin() + static_cast<std::ptrdiff_t>(before),
                                           events.end());
    EXPECT_EQ(states_with_symbols(after),
              (std::vector<std::string>{"connecting MSFT", "live MSFT"}));
    EXPECT_FALSE(has_trade_at(after, 187.11));
    EXPECT_EQ(m.app->titles().back(), "MSFT Depthglass");
    EXPECT_EQ(m.book_now().update_count(), 0u);  // the publish step started again

    ASSERT_TRUE(c->push_trade(trade(411.20)));
    ASSERT_TRUE(m.app->wait_for([](const auto& ev) { return has_trade_at(ev, 411.20); }));
    // The same symbol again starts the session again, as a connect always did.
    ASSERT_TRUE(m.connect("MSFT").ok());
    EXPECT_EQ(m.tws->connects(), 2);
    m.disconnect();
}

TEST(SessionMachine, AnUnknownSymbolOnTheConnectionEndsTheSession) {
    Machine m;
    auto c = m.live("AAPL");
    c->unknown("ZZZZQ");
    const auto r = m.connect("ZZZZQ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Unknown symbol: ZZZZQ");
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(last_state(m.app->events()), "disconnected Unknown symbol: ZZZZQ");
    EXPECT_EQ(c->depth_requests().size(), 1u);  // nothing asked for it
    // The next connect opens a connection again.
    ASSERT_TRUE(m.connect("MSFT").ok());
    EXPECT_EQ(m.tws->connects(), 2);
    m.disconnect();
}

TEST(SessionMachine, RapidChangesStreamOnlyTheLastSymbol) {
    Machine m;
    auto c = m.live("AAPL");
    c->hold_lookups(true);
    m.state->symbol_changes.send(gui::SymbolChange{"MSFT", nullptr});
    ASSERT_TRUE(
        m.tws->wait_until([&](const FakeTwsConnector&) { return c->lookups().size() == 2; }));
    m.state->symbol_changes.send(gui::SymbolChange{"NVDA", nullptr});
    ASSERT_TRUE(
        m.tws->wait_until([&](const FakeTwsConnector&) { return c->lookups().size() == 3; }));
    auto [reply_tx, reply_rx] = rt::make_watch(gui::SymbolChangeOutcome{});
    m.state->symbol_changes.send(gui::SymbolChange{
        "TSLA", std::make_shared<rt::WatchSender<gui::SymbolChangeOutcome>>(std::move(reply_tx))});
    ASSERT_TRUE(
        m.tws->wait_until([&](const FakeTwsConnector&) { return c->lookups().size() == 4; }));
    c->hold_lookups(false);
    ASSERT_TRUE(m.tws->wait_until(
        [&](const FakeTwsConnector&) { return c->depth_requests().size() == 2; }));
    // The asker hears how it went (a bounded wait: the reply comes or the test times out).
    const auto outcome = test_support::run(m.runtime, answered(std::move(reply_rx)));
    EXPECT_EQ(outcome, gui::SymbolChangeOutcome::Kind::Streaming);
    const auto depth = c->depth_requests();
    ASSERT_EQ(depth.size(), 2u);
    EXPECT_EQ(depth[1].symbol, "TSLA");
    EXPECT_EQ(depth[1].open_before, 0u);
    EXPECT_EQ(c->trade_symbols().back().first, "TSLA");
    EXPECT_EQ(m.tws->connects(), 1);
    EXPECT_EQ(c->lookups(), (std::vector<std::string>{"AAPL", "MSFT", "NVDA", "TSLA"}));
    m.disconnect();
}
