// The session heals itself and never passes stale or foreign data off as
// live: IB's connectivity messages become states, a lost connection is
// retried with backoff, TWS refusing the depth stream ends the session whole,
// and a connect never leaves the page looking connected when it failed.
// Everything through the recording Frontend against the simulator.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/session_fixture.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::leveled;
using test_support::RecordedEvent;
using Fixture = test_support::SessionFixture;

namespace {

sim::SimOptions quick(std::string_view scenarios = {}) {
    return test_support::quick_options(scenarios, 500);
}

// Fast retries, so a reconnect test takes milliseconds per attempt.
void fast_backoff(Fixture& f) {
    f.session_options.backoff.initial = 20ms;
    f.session_options.backoff.max = 100ms;
}

// Index just past the last connection-status whose state is `wanted`.
std::size_t after_state(const std::vector<RecordedEvent>& events, const std::string& wanted) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == "connection-status" &&
            events[i].payload["state"].get<std::string>() == wanted) {
            // Only the bare state was compared, so "disconnected" is found whatever reason goes
            // with it. Each match overwrites the index, which leaves the last one; 0 means the
            // state never occurred.
            at = i + 1;
        }
    }
    return at;
}

bool depth_update_after(const Fixture& f, std::size_t from) {
    return f.app->wait_for([from](const auto& ev) {
        // Starting at `from` keeps updates of an earlier phase of the test from satisfying the
        // wait. The index must come from a snapshot of the same event list.
        for (std::size_t i = from; i < ev.size(); ++i) {
            if (ev[i].name == "depth-update") return true;
        }
        return false;
    });
}

}  // namespace

TEST(Supervisor, ConnectReportsConnectingThenLiveWithTheNewKeys) {
    Fixture f(quick());
    ASSERT_TRUE(f.connect("AAPL").ok());
    EXPECT_EQ(
        f.statuses(),
        (std::vector<std::string>{
            R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"state":"connecting","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})",
            R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"state":"live","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false})"}));
    const auto s = f.state_now();
    EXPECT_EQ(s.status.state, gui::SessionState::Live);
    f.disconnect();
    EXPECT_EQ(last_state(f.app->events()), "disconnected");
    EXPECT_EQ(f.state_now().status.state, gui::SessionState::Disconnected);
}

TEST(Supervisor, ADepthChangeWhileTwsIsDownKeepsReconnectingAndAsksForTheRowsOnceBack) {
    log::Capture capture(false);
    Fixture f(quick());
    fast_backoff(f);
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(depth_update_after(f, 0));
    // Down until the test has changed the depth: a restart while down
    // replaces the remaining time, and 0 listens again at once.
    f.sim.server.restart(600s);
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) {
        const auto s = last_state(ev);
        return s.rfind("reconnecting", 0) == 0 && s.find("#2") != std::string::npos;
    }));
    ASSERT_TRUE(f.set_depth(30).ok());
    EXPECT_EQ(f.state_now().ibkr_rows, 35);
    f.sim.server.restart(0ms);
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return last_state(ev) == "live"; }, 20s))
        << capture.text();
    ASSERT_TRUE(
        f.sim.server.wait_until([](const sim::SimState& s) { return s.active_depth() == 1; }));
    const auto sim = f.sim.server.snapshot();
    const auto last_request =
        std::find_if(sim.requests.rbegin(), sim.requests.rend(),
                     [](const auto& r) { return r.kind == sim::RequestKind::MktDepth; });
    EXPECT_EQ(last_request->rows, 35);
    EXPECT_EQ(sim.open_connections(), 1u);
    const auto gui_lines = leveled(capture.text(), "tapewell_gui");
    EXPECT_TRUE(std::none_of(gui_lines.begin(), gui_lines.end(), [](const std::string& l) {
        return l.rfind("ERROR", 0) == 0;
    })) << capture.text();
    f.disconnect();
}

TEST(Supervisor, AnotherSymbolNeverSeesTheOldSessionsEvents) {
    sim::SimOptions o = quick();
    o.firehose = true;
    sim::disable_limits(o);
    Fixture f(o);
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(depth_update_after(f, 0));
    ASSERT_TRUE(f.connect("MSFT").ok());
    // Two updates after the last "connecting", which is MSFT's, give the loop below something to
    // check. Counting from the first event would let AAPL's updates end the wait.
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) {
        const std::size_t from = after_state(ev, "connecting");
        return std::count_if(ev.begin() + static_cast<std::ptrdiff_t>(from), ev.end(),
                             [](const auto& e) { return e.name == "depth-update"; }) >= 2;
    }));
    const auto events = f.app->events();
    // Computed again because this snapshot is newer than the one the wait saw. The index is one
    // past the "connecting" event, hence the check against 0 before `from - 1` is read.
    const std::size_t from = after_state(events, "connecting");
    ASSERT_GT(from, 0u);
    EXPECT_EQ(events[from - 1].payload["symbol"], "MSFT");
    // AAPL trades near 187, MSFT near 415: nothing of AAPL after MSFT's start.
    for (std::size_t i = from; i < events.size(); ++i) {
        const auto& e = events[i];
        // 300 lies between the two price ranges, so a single AAPL price fails. A null best bid
        // says nothing about the symbol and is skipped.
        if (e.name == "trade-update") {
            EXPECT_GT(e.payload["price"].get<double>(), 300.0) << e.payload.dump();
        } else if (e.name == "depth-update" && !e.payload["best_bid"].is_null()) {
            EXPECT_GT(e.payload["best_bid"].get<double>(), 300.0) << e.payload.dump();
        }
    }
}

TEST(Supervisor, RefusedDepthEndsTheWholeSessionWithoutRetry) {
    log::Capture capture(false);
    Fixture f(quick("depth-refused=309"));
    fast_backoff(f);
    ASSERT_TRUE(f.connect("AAPL").ok());
    // The connect itself succeeds and the refusal arrives afterwards, so the end has to be waited
    // for. The prefix match allows for the reason appended to the state.
    ASSERT_TRUE(f.app->wait_for(
        [](const auto& ev) { return last_state(ev).rfind("disconnected", 0) == 0; }));
    const std::string reason = last_state(f.app->events());
    EXPECT_NE(reason.find("309"), std::string::npos) << reason;
    EXPECT_FALSE(has_state(f.app->events(), "reconnecting")) << capture.text();
    // Trades, both subscriptions and the connection end with it.
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.open_connections() == 0 && s.active_tick_by_tick() == 0 && s.active_depth() == 0;
    }));
    const auto events = f.app->events();
    const std::size_t end = after_state(events, "disconnected");
    for (std::size_t i = end; i < events.size(); ++i) {
        EXPECT_NE(events[i].name, "trade-update") << "a trade after the session ended";
    }
    EXPECT_FALSE(f.state_now().connected);
    // The list keeps closed connections as well, so its size counts every connection made.
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);  // never retried
}

TEST(Supervisor, IbConnectivityAndFarmsTurnTheSessionStaleAndBack) {
    // One pair of notices per way of losing data: `lose` must lead to exactly the status in
    // `stale`, and `restore` back to a plain "live" without a new connection.
    struct Case {
        const char* what;
        std::function<void(sim::SimServer&)> lose;
        std::function<void(sim::SimServer&)> restore;
        std::string stale;
    };
    const std::vector<Case> cases = {
        {"IB connection lost, data maintained", [](auto& s) { s.send_connectivity(1100); },
         [](auto& s) { s.send_connectivity(1102); }, "stale IB connection lost"},
        {"market data farm broken", [](auto& s) { s.send_farm_notice(2103, "usfarm"); },
         [](auto& s) { s.send_farm_notice(2104, "usfarm"); }, "stale market data farm broken"},
        {"TWS to server link broken", [](auto& s) { s.send_connectivity(2110); },
         [](auto& s) { s.send_connectivity(1102); }, "stale TWS connection to IB servers broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(quick());
        ASSERT_TRUE(f.connect("AAPL").ok());
        ASSERT_TRUE(depth_update_after(f, 0));
        c.lose(f.sim.server);
        ASSERT_TRUE(f.app->wait_for([&](const auto& ev) { return last_state(ev) == c.stale; }));
        EXPECT_TRUE(f.state_now().connected);  // connected, but not live
        // Read while stale. A depth update was awaited before the loss, so a zero here would mean
        // that the book was dropped along with the live state.
        const auto kept = f.book_now().update_count();
        EXPECT_GT(kept, 0u);
        c.restore(f.sim.server);
        ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return last_state(ev) == "live"; }));
        // Data maintained: the same book goes on, on the same connection.
        EXPECT_GE(f.book_now().update_count(), kept);
        // Both lists keep what has ended, so a size of 1 shows that neither a second connection
        // nor a second depth subscription was made.
        EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);
        EXPECT_EQ(f.sim.server.snapshot().depth.size(), 1u);
    }
}

TEST(Supervisor, DataLostResubscribesOnTheSameConnectionWithAFreshBook) {
    Fixture f(quick());
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(depth_update_after(f, 0));
    f.sim.server.send_connectivity(1100);
    ASSERT_TRUE(f.app->wait_for(
        [](const auto& ev) { return last_state(ev) == "stale IB connection lost"; }));
    f.sim.server.send_connectivity(1101);
    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.depth.size() == 2 && s.tick_by_tick.size() == 2 && s.active_depth() == 1;
    }));
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);
    // Amber over an empty ladder until the new request's first row, then live.
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) {
        return has_state(ev, "stale resubscribing") && last_state(ev) == "live";
    }));
    {
        const auto events = f.app->events();
        const std::size_t resubscribing = after_state(events, "stale");
        ASSERT_LT(resubscribing, events.size());
        EXPECT_EQ(events[resubscribing].name, "depth-update");
        EXPECT_TRUE(events[resubscribing].payload["bids"].empty());
        EXPECT_EQ(events[resubscribing].payload["update_count"], 0);
    }
    const std::size_t from = after_state(f.app->events(), "live");
    ASSERT_TRUE(depth_update_after(f, from));
    // The fresh book counts from zero: its first publish holds only rows of
    // the new subscription.
    const auto events = f.app->events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].name != "depth-update") continue;
        const auto sub = f.sim.server.snapshot().depth.back();
        EXPECT_LE(events[i].payload["update_count"].get<std::uint64_t>(), sub.records_sent);
        break;
    }
}

TEST(Supervisor, TwsRestartReconnectsByItselfAndStreamsAgain) {
    log::Capture capture(false);
    Fixture f(quick());
    fast_backoff(f);
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(depth_update_after(f, 0));
    f.sim.server.restart(300ms);
    ASSERT_TRUE(f.app->wait_for(
        [](const auto& ev) {
            // Both halves are needed: the last state is already "live" right after connect, so
            // that alone would pass before the connection drops.
            return has_state(ev, "reconnecting connection to TWS lost: closed by TWS #1") &&
                   last_state(ev) == "live";
        },
        20s))
        << capture.text();
    EXPECT_TRUE(f.state_now().connected);
    ASSERT_TRUE(depth_update_after(f, after_state(f.app->events(), "live")));
    EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.open_connections() == 1 && s.active_depth() == 1 && s.active_tick_by_tick() == 1;
    }));
    f.disconnect();
    EXPECT_TRUE(
        f.sim.server.wait_until([](const sim::SimState& s) { return s.open_connections() == 0; }));
}

TEST(Supervisor, DisconnectDuringTheBackoffStopsTheRetries) {
    Fixture f(quick());
    fast_backoff(f);
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(depth_update_after(f, 0));
    f.sim.server.restart(60s);  // down for longer than the test
    ASSERT_TRUE(f.app->wait_for(
        [](const auto& ev) {
            const auto s = last_state(ev);
            // Attempt #3 shows that the retries are well under way, so the disconnect falls among
            // them and not at the first loss.
            return s.rfind("reconnecting", 0) == 0 && s.find("#3") != std::string::npos;
        },
        20s));
    f.disconnect();
    EXPECT_EQ(last_state(f.app->events()), "disconnected");
    // Taken right after disconnect returns and compared at the end; a status sent in between by a
    // surviving task would raise the count.
    const auto told = f.statuses().size();
    EXPECT_FALSE(f.state_now().connected);
    // Nothing runs any more that could try again or report.
    const auto supervisor = test_support::run(f.runtime, [](auto s) -> asio::awaitable<bool> {
        auto g = co_await s->supervisor_task.lock();
        co_return static_cast<bool>(*g);
    }(f.state));
    EXPECT_FALSE(supervisor);
    EXPECT_EQ(f.statuses().size(), told);
}

TEST(Supervisor, PortMovedReconnectsOnTheNewPortAtOnce) {
    log::Capture capture(false);
    Fixture f(quick());
    f.session_options.backoff.initial = 60s;  // only the move itself may reconnect in time
    test_support::Sim moved(quick());
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(depth_update_after(f, 0));
    f.sim.server.send_port_reset(moved.port);
    ASSERT_TRUE(
        moved.server.wait_until([](const sim::SimState& s) { return s.active_depth() == 1; }));
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return last_state(ev) == "live"; }));
    EXPECT_EQ(test_support::run(f.runtime, f.state->endpoint.load()).port, moved.port);
    const auto ibkr = leveled(capture.text(), "tapewell::ibkr");
    const std::string warn = "WARN TWS moved its API port from " + std::to_string(f.sim.port) +
                             " to " + std::to_string(moved.port);
    EXPECT_TRUE(std::find(ibkr.begin(), ibkr.end(), warn) != ibkr.end()) << capture.text();
    f.disconnect();
}

namespace {

std::size_t count(const std::vector<RecordedEvent>& events, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; }));
}

}  // namespace

// The probe's rule (when a quiet TWS is hung) is checked at named instants in
// hang_probe_test; here its wiring through a real socket: time requests go out
// every 20 ms and are answered, the round trip reaches the page, and the
// session stays live. The answer window is the default, far beyond any stall
// of a loaded machine.
TEST(Supervisor, AQuietSymbolOnAnAnsweringTwsIsNeverTakenForAHungOne) {
    sim::SimOptions o = quick();
    o.depth_rate = 0;  // the initial book, then nothing
    o.trade_rate = 0;
    Fixture f(o);
    f.session_options.connect.probe = {20ms, 5s, 60s};
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(
        f.app->wait_for([](const auto& ev) { return count(ev, "tws-latency") >= 20; }, 20s));
    EXPECT_EQ(states(f.app->events()), (std::vector<std::string>{"connecting", "live"}));
    const auto latency = f.app->events_named("tws-latency").back().payload;
    EXPECT_EQ(latency["symbol"], "AAPL");
    EXPECT_GE(latency["round_trip_ms"].get<double>(), 0.0);
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);
}

// A TWS that hangs with its socket open, through the real client: amber while
// it is silent; healed on the same connection when it answers again, or
// closed and reconnected when it stays silent past the limit. Each phase
// begins once the one before it is seen (the simulator hung, the page told),
// so a slow machine only makes it slower. A message gap before the hang may
// add a short amber spell, which the checks allow.
TEST(Supervisor, AHungTwsIsAmberWhileSilentAndHealedWhenItAnswersOrReconnectedWhenItDoesNot) {
    const std::string amber = "stale TWS not responding";
    const auto hung = [](const sim::SimState& s) {
        return s.connection(1) && s.connection(1)->silent;
    };
    {
        SCOPED_TRACE("TWS answers again");
        log::Capture capture(false);
        Fixture f(quick("silent=100:600000"));  // hung until the test says
        f.session_options.connect.probe = {20ms, 200ms, 600s};
        ASSERT_TRUE(f.connect("AAPL").ok());
        ASSERT_TRUE(f.sim.server.wait_until(hung, 20s));
        ASSERT_TRUE(f.app->wait_for([&](const auto& ev) { return last_state(ev) == amber; }, 20s))
            << capture.text();
        f.sim.server.answer_again(1);
        ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return last_state(ev) == "live"; }, 20s))
            << capture.text();
        ASSERT_TRUE(depth_update_after(f, after_state(f.app->events(), "live")));
        const auto all = states(f.app->events());
        EXPECT_TRUE(std::all_of(all.begin() + 1, all.end(), [&](const auto& s) {
            return s == "live" || s == amber;
        })) << ::testing::PrintToString(all);
        EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);
        f.disconnect();
    }
    {
        SCOPED_TRACE("TWS stays silent");
        log::Capture capture(false);
        Fixture f(quick("silent=100"));  // silent for good
        f.session_options.connect.probe = {20ms, 200ms, 3s};
        fast_backoff(f);
        ASSERT_TRUE(f.connect("AAPL").ok());
        const std::string lost = "reconnecting connection to TWS lost: TWS sent nothing for 3 s #1";
        ASSERT_TRUE(f.app->wait_for(
            [&](const auto& ev) {
                const auto all = states(ev);
                return std::find(all.begin(), all.end(), lost) != all.end() && all.back() == "live";
            },
            30s))
            << capture.text();
        const auto all = states(f.app->events());
        const auto at = std::find(all.begin(), all.end(), lost);
        ASSERT_GE(at - all.begin(), 3);
        EXPECT_EQ(*(at - 1), amber) << ::testing::PrintToString(all);
        EXPECT_EQ(std::vector<std::string>(at + 1, all.end()), std::vector<std::string>{"live"});
        ASSERT_TRUE(depth_update_after(f, after_state(f.app->events(), "live")));
        EXPECT_EQ(f.sim.server.snapshot().connections.size(), 2u);
        f.disconnect();
    }
}

// TWS's refusals and notices by code, through the simulator and the real
// client: what the page is told, and what was asked of TWS.
TEST(Supervisor, RefusalsAndNoticesByCode) {
    struct Case {
        const char* scenario;
        const char* state;  // the state waited for, "state reason #attempt" as states()
        const char* key;    // a status key that must then hold `value` (or nullptr)
        const char* value;
    };
    const std::string hint =
        "disconnected TWS error 309: Max number (3) of market depth requests has been reached. IB "
        "allows only a "
        "few depth subscriptions at once (3 by default), shared by every API client and TWS's own "
        "depth windows: close one, or add quote booster packs";
    const Case cases[] = {
        {"details-refused=200", "disconnected Unknown symbol: AAPL", nullptr, nullptr},
        {"depth-refused=309", hint.c_str(), nullptr, nullptr},
        {"depth-refused=10092",
         "disconnected TWS error 10092: Deep market data is not supported for this combination "
         "of security type/exchange",
         nullptr, nullptr},
        {"trades-refused=10190", "live", "tape",
         "Tape unavailable: Max number of tick-by-tick requests has been reached."},
        {"trades-refused=322", "live", "tape",
         "Tape unavailable: Error processing request.Duplicate ticker id"},
        {"missing-permissions", "live", "data_notice",
         "Missing market data permissions: Depth: NASDAQ; NYSE"},
        {"depth-notice=10167", "live", "delayed", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        Fixture f(quick(k.scenario));
        const auto result = f.connect("AAPL");
        const std::string wanted = k.state;
        const auto holds = [&](const std::vector<RecordedEvent>& ev) {
            if (last_state(ev) != wanted) return false;
            if (k.key == nullptr) return true;
            const auto last = std::find_if(ev.rbegin(), ev.rend(), [](const RecordedEvent& e) {
                return e.name == "connection-status";
            });
            const auto& v = last->payload[k.key];
            return k.value == nullptr ? v == true : v == k.value;
        };
        ASSERT_TRUE(f.app->wait_for(holds)) << last_state(f.app->events());
        const auto snap = f.sim.server.snapshot();
        if (wanted.rfind("disconnected Unknown symbol", 0) == 0) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(states(f.app->events()), (std::vector<std::string>{"connecting", wanted}));
            EXPECT_EQ(snap.count(sim::RequestKind::MktDepth), 0u);
            EXPECT_EQ(snap.count(sim::RequestKind::TickByTick), 0u);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().text;
            // One depth request, which the simulator may read after a
            // refusal of the trades requested before it.
            EXPECT_TRUE(f.sim.server.wait_until(
                [](const sim::SimState& s) { return s.count(sim::RequestKind::MktDepth) == 1; }));
            EXPECT_EQ(f.sim.server.snapshot().count(sim::RequestKind::MktDepth), 1u);
        }
        f.disconnect();
    }
}

// 504 "Not connected" on the depth request: the connection is of no use, so
// it is closed and healed like a lost link, with the usual backoff.
TEST(Supervisor, NotConnectedOnARequestIsHealedLikeALostLink) {
    Fixture f(quick("depth-refused=504:1"));
    fast_backoff(f);
    ASSERT_TRUE(f.connect("AAPL").ok());
    const std::string lost = "reconnecting connection to TWS lost: TWS error 504: Not connected #1";
    ASSERT_TRUE(f.app->wait_for([&](const auto& ev) { return has_state(ev, lost); }))
        << last_state(f.app->events());
    ASSERT_TRUE(f.app->wait_for([](const auto& ev) { return last_state(ev) == "live"; }));
    EXPECT_TRUE(depth_update_after(f, after_state(f.app->events(), "reconnecting")));
    EXPECT_EQ(f.sim.server.snapshot().count(sim::RequestKind::MktDepth), 2u);
    f.disconnect();
}
