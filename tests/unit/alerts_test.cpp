// The alert rules: their JSON checks (each error names its field), and their
// evaluation in the publish step with time as an input: crossings and
// re-arming, for_s timing, a pull told apart from a trade, the feed's
// deadline, and a halt print that is not a trade.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/test_support.hpp"
#include "live/alert_commands.hpp"
#include "live/commands.hpp"
#include "page/alert_json.hpp"
#include "page/publish_events.hpp"
#include "publish/alert_engine.hpp"
#include "publish/publisher.hpp"
#include "rt/runtime.hpp"
#include "session/session_machine.hpp"
#include "settings/settings_file.hpp"

namespace {

using namespace tapewell;
using namespace tapewell::gui;

AlertRule rule(const std::string& text) {
    auto r = parse_alert_rule(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text);
    return r.ok() ? *r : AlertRule{};
}

std::vector<Alert> take(AlertEngine& e) {
    std::vector<Alert> out;
    e.take_fired(out);
    return out;
}

TEST(AlertRules, GoodRulesReadBackToTheSameRule) {
    const char* good[] = {
        R"({"kind":"price","source":"last","above":101.5})",
        R"({"kind":"price","source":"bid","below":99})",
        R"({"kind":"large_print","min_size":50000,"side":"buy","note":"whale"})",
        R"({"kind":"liquidity","side":"ask","price":101.2,"min_size":5000,"on":"pull"})",
        R"({"kind":"liquidity","side":"bid","min_size":5000,"on":"appear"})",
        R"({"kind":"imbalance","above":2.5,"for_s":1.5})",
        R"({"kind":"feed","for_s":30})",
        R"({"kind":"halt"})",
    };
    for (const char* text : good) {
        const AlertRule r = rule(text);
        EXPECT_EQ(alert_rule_json(r), text);
        EXPECT_EQ(rule(alert_rule_json(r)), r) << text;
    }
    // Defaults: the last price, any side, no for_s.
    EXPECT_EQ(alert_rule_json(rule(R"({"kind":"price","above":5})")),
              R"({"kind":"price","source":"last","above":5})");
    EXPECT_EQ(alert_rule_json(rule(R"({"kind":"large_print","min_size":10})")),
              R"({"kind":"large_print","min_size":10,"side":"any"})");
}

TEST(AlertRules, BadRulesNameTheField) {
    struct Case {
        const char* rule;
        const char* error;
    };
    const Case cases[] = {
        {"[1]", "invalid alert rule: expected a JSON object"},
        {"{", "invalid alert rule: not valid JSON"},
        {"{}", "`kind` is missing"},
        {R"({"kind":"volume"})", "`kind` must be one of"},
        {R"({"kind":"price","source":"mid","above":1})", "`source` must be one of"},
        {R"({"kind":"price"})", "`above` or `below` is missing"},
        {R"({"kind":"price","above":1,"below":2})", "`above` and `below` cannot both"},
        {R"({"kind":"price","above":-1})", "`above` must be a price above 0"},
        {R"({"kind":"price","below":"10"})", "`below` must be a price above 0"},
        {R"({"kind":"large_print"})", "`min_size` is missing"},
        {R"({"kind":"large_print","min_size":1.5})", "`min_size` must be a whole number"},
        {R"({"kind":"large_print","min_size":0})", "`min_size` must be a whole number"},
        {R"({"kind":"large_print","min_size":10,"min_sise":5})", "`min_sise` is not a key"},
        {R"({"kind":"liquidity","min_size":10,"on":"pull"})", "`side` is missing"},
        {R"({"kind":"liquidity","side":"bid","min_size":10,"on":"cancel"})", "`on` must be one"},
        {R"({"kind":"liquidity","side":"bid","price":0,"min_size":1,"on":"pull"})",
         "`price` must be a price above 0"},
        {R"({"kind":"imbalance","above":-0.5})", "`above` must be a Pressure figure"},
        {R"({"kind":"imbalance","below":1,"for_s":-1})", "`for_s` must be a number of seconds"},
        {R"({"kind":"feed"})", "`for_s` is missing"},
        {R"({"kind":"feed","for_s":90000})", "`for_s` must be a number of seconds"},
        {R"({"kind":"halt","note":7})", "`note` must be text"},
        {R"({"kind":"halt","above":1})", "`above` is not a key of a \"halt\" rule"},
    };
    for (const Case& c : cases) {
        auto r = parse_alert_rule(std::string_view(c.rule));
        ASSERT_FALSE(r.ok()) << c.rule;
        EXPECT_NE(r.error().text.find(c.error), std::string::npos)
            << c.rule << " -> " << r.error().text;
        EXPECT_EQ(r.error().text.rfind("invalid alert rule: ", 0), 0u) << r.error().text;
    }
}

// The last price against "above 101" and "below 100", print by print.
TEST(AlertEngine, PriceFiresOncePerCrossingAndReArmsWhenCleared) {
    AlertEngine e;
    e.set_symbol("AAPL");
    const auto above = e.add(rule(R"({"kind":"price","above":101,"note":"breakout"})"));
    const auto below = e.add(rule(R"({"kind":"price","below":100})"));
    struct Step {
        double price;
        std::vector<std::uint64_t> fired;
    };
    const Step steps[] = {
        {101.5, {}},       // already above: no crossing seen yet
        {100.5, {}},       // between: both armed
        {101.0, {above}},  // reaches the level: fires
        {101.2, {}},       // still above: once per crossing
        {100.9, {}},       // cleared: armed again
        {102.0, {above}},  // crosses again
        {99.0, {below}},   // falls through 100
    };
    std::int64_t ms = 1000;
    for (const Step& s : steps) {
        e.on_trade(s.price, 100, TradeSide::Buy, "14:30:00", ms += 10);
        std::vector<std::uint64_t> ids;
        for (const Alert& a : take(e)) ids.push_back(a.id);
        EXPECT_EQ(ids, s.fired) << "at " << s.price;
    }
    e.on_trade(100.5, 100, TradeSide::Buy, "14:30:01", 2000);
    e.on_trade(101.0, 100, TradeSide::Buy, "14:30:01", 2001);
    const auto fired = take(e);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, "breakout \u2014 AAPL Last crossed above 101 (101)");
    EXPECT_EQ(fired[0].time, "14:30:01");
    EXPECT_EQ(fired[0].time_ms, 2001);
    EXPECT_EQ(fired[0].price, 101.0);
}

TEST(AlertEngine, LargePrintsBySide) {
    AlertEngine e;
    const auto any = e.add(rule(R"({"kind":"large_print","min_size":1000})"));
    const auto buy = e.add(rule(R"({"kind":"large_print","min_size":1000,"side":"buy"})"));
    const auto sell = e.add(rule(R"({"kind":"large_print","min_size":1000,"side":"sell"})"));
    struct Case {
        std::int64_t size;
        TradeSide side;
        std::vector<std::uint64_t> fired;
    };
    const Case cases[] = {
        {999, TradeSide::Buy, {}},
        {1000, TradeSide::Buy, {any, buy}},
        {5000, TradeSide::Sell, {any, sell}},
        {5000, TradeSide::None, {any}},
    };
    for (const Case& c : cases) {
        e.on_trade(10.0, c.size, c.side, "10:00:00", 1);
        std::vector<std::uint64_t> ids;
        for (const Alert& a : take(e)) {
            ids.push_back(a.id);
            EXPECT_EQ(a.size, c.size);
        }
        EXPECT_EQ(ids, c.fired) << c.size;
    }
}

DepthUpdatePayload ladder(std::vector<std::pair<double, std::int64_t>> bids,
                          std::vector<std::pair<double, std::int64_t>> asks) {
    DepthUpdatePayload p;
    for (auto [price, size] : bids) p.bids.push_back(AggregatedLevel{price, size, {}});
    for (auto [price, size] : asks) p.asks.push_back(AggregatedLevel{price, size, {}});
    if (!p.bids.empty()) p.best_bid = p.bids.front().price;
    if (!p.asks.empty()) p.best_ask = p.asks.front().price;
    return p;
}

// Sizes at 10.00 on the bid, publish after publish; a print at 10.00 in
// between makes a drop a trade, not a pull.
TEST(AlertEngine, LiquidityPullIsNotATradeAndAppearCountsWithinOnePublish) {
    AlertEngine e;
    const auto pull =
        e.add(rule(R"({"kind":"liquidity","side":"bid","price":10,"min_size":500,"on":"pull"})"));
    const auto appear =
        e.add(rule(R"({"kind":"liquidity","side":"bid","price":10,"min_size":500,"on":"appear"})"));
    struct Step {
        std::int64_t size_at_10;
        bool traded_at_10;
        std::vector<std::uint64_t> fired;
    };
    const Step steps[] = {
        {1000, false, {}},        // the first ladder: nothing to compare with
        {1600, false, {appear}},  // +600 in one publish
        {2000, false, {}},        // +400: below min_size (and re-armed)
        {1400, true, {}},         // -600, but printed at 10.00: traded, not pulled
        {800, false, {pull}},     // -600, no print there: pulled
        {100, false, {}},         // -700 again: no re-arm in between
        {100, false, {}},         // nothing moved: armed again
        {0, false, {}},           // -100 only
    };
    std::int64_t ms = 0;
    for (const Step& s : steps) {
        if (s.traded_at_10) e.on_trade(10.0, 600, TradeSide::Sell, "10:00:00", ms);
        const auto p = ladder({{10.0, s.size_at_10}, {9.99, 300}}, {{10.01, 200}});
        e.on_tick(ms += 100, &p, 10);
        std::vector<std::uint64_t> ids;
        for (const Alert& a : take(e)) ids.push_back(a.id);
        EXPECT_EQ(ids, s.fired) << "size " << s.size_at_10;
    }
}

TEST(AlertEngine, LiquidityAnyPriceIgnoresLevelsThatLeftTheShownDepth) {
    AlertEngine e;
    const auto pull =
        e.add(rule(R"({"kind":"liquidity","side":"ask","min_size":500,"on":"pull"})"));
    const auto a = ladder({}, {{10.01, 100}, {10.02, 900}});
    e.on_tick(100, &a, 2);
    // The ladder moved down a tick: 10.02 fell out of the two shown levels.
    const auto b = ladder({}, {{10.00, 100}, {10.01, 100}});
    e.on_tick(200, &b, 2);
    EXPECT_TRUE(take(e).empty());
    // 10.01's 100 goes, and 10.00's grows: nothing of 500.
    const auto c = ladder({}, {{10.00, 1000}, {10.01, 100}});
    e.on_tick(300, &c, 2);
    const auto d = ladder({}, {{10.00, 200}, {10.01, 100}});
    e.on_tick(400, &d, 2);
    const auto fired = take(e);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].id, pull);
    EXPECT_EQ(fired[0].price, 10.0);
    EXPECT_EQ(fired[0].size, 800);
    EXPECT_EQ(fired[0].side, "ask");
}

// Pressure above 2 for 1 s: the ticks name their instants.
TEST(AlertEngine, ImbalanceForSecondsWithTimeAsInput) {
    AlertEngine e;
    e.add(rule(R"({"kind":"imbalance","above":2,"for_s":1})"));
    auto at = [&](std::int64_t ms, std::optional<double> pressure) {
        if (pressure) {
            DepthUpdatePayload p;
            p.pressure = *pressure;
            e.on_tick(ms, &p, 10);
        } else {
            e.on_tick(ms, nullptr, 10);
        }
        return take(e).size();
    };
    EXPECT_EQ(at(0, 3.0), 0u);  // beyond from 0
    EXPECT_EQ(at(900, std::nullopt), 0u);
    EXPECT_EQ(at(1000, std::nullopt), 1u);  // 1 s beyond, unchanged book
    EXPECT_EQ(at(5000, 2.5), 0u);           // still beyond: fired once
    EXPECT_EQ(at(5100, 2.0), 0u);           // not strictly above: cleared
    EXPECT_EQ(at(5200, 2.1), 0u);
    EXPECT_EQ(at(6100, std::nullopt), 0u);
    EXPECT_EQ(at(6200, std::nullopt), 1u);
    EXPECT_EQ(at(9000, std::numeric_limits<double>::infinity()), 0u);  // no figure
}

// The live loop ticks every period; its recording keeps only the ticks that
// took something in (a depth-update, a print) or fired, and a replay runs
// only those. Ticks that took nothing in (before the first rows, a quiet
// book) must leave every rule as it was, or the two part ways: here an
// imbalance rule after a new session and a liquidity rule after a firing.
TEST(AlertEngine, ARecordingsTicksFireAsTheLiveTicksDid) {
    struct Step {
        std::optional<double> pressure;  // a depth-update with this figure, 10.00's size below
        std::int64_t size_at_10 = 0;
        bool print_at_10 = false;
    };
    const Step steps[] = {
        {},             //    0 before the first rows
        {2.0, 1000},    //  100 beyond from here
        {2.0, 1600},    //  200 +600: appear
        {},             //  300
        {2.0, 2200},    //  400 +600 again, not re-armed in between
        {},             //  500
        {},             //  600 beyond for 0.45 s: imbalance, on a quiet tick
        {{}, 0, true},  //  700 a print alone: the book did not move, re-armed
        {0.5, 1600},    //  800 -600, no print since the previous tick: pull
        {},             //  900
        {3.0, 2200},    // 1000 +600: appear
        {},             // 1100
    };
    using Fired = std::pair<std::uint64_t, std::int64_t>;  // id, time_ms
    struct Run {
        AlertEngine engine;
        std::vector<Fired> fired;
        std::vector<bool> kept;  // the ticks a recording keeps
        std::uint64_t appear = 0, pull = 0, imbalance = 0;
        Run() {
            appear = engine.add(rule(
                R"({"kind":"liquidity","side":"bid","price":10,"min_size":500,"on":"appear"})"));
            pull = engine.add(
                rule(R"({"kind":"liquidity","side":"bid","price":10,"min_size":500,"on":"pull"})"));
            imbalance = engine.add(rule(R"({"kind":"imbalance","above":1,"for_s":0.45})"));
            engine.reset();  // the session starts, as a connect does
        }
        void tick(std::int64_t ms, const Step& s) {
            if (s.print_at_10) engine.on_trade(10.0, 100, TradeSide::Sell, "10:00:00", ms);
            const auto p = ladder({{10.0, s.size_at_10}, {9.99, 300}}, {{10.01, 200}});
            auto depth = p;
            if (s.pressure) depth.pressure = *s.pressure;
            engine.on_tick(ms, s.pressure ? &depth : nullptr, 10);
            const auto out = take(engine);
            for (const Alert& a : out) fired.push_back({a.id, a.time_ms});
            kept.push_back(s.pressure || s.print_at_10 || !out.empty());
        }
    };
    Run live;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        live.tick(static_cast<std::int64_t>(i) * 100, steps[i]);
    }
    EXPECT_EQ(
        live.fired,
        (std::vector<Fired>{
            {live.appear, 200}, {live.imbalance, 600}, {live.pull, 800}, {live.appear, 1000}}));
    Run replay;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (live.kept[i]) replay.tick(static_cast<std::int64_t>(i) * 100, steps[i]);
    }
    EXPECT_EQ(replay.fired, live.fired);
}

TEST(AlertEngine, FeedFiresAtItsDeadlineAndWhenLiveAgain) {
    AlertEngine e;
    e.add(rule(R"({"kind":"feed","for_s":30})"));
    e.on_feed(FeedState::Live, 0);
    e.on_feed(FeedState::Down, 10'000);
    e.poll(39'999);
    EXPECT_TRUE(take(e).empty());
    e.poll(45'000);  // polled late: the alert still has the deadline's time
    auto fired = take(e);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].time_ms, 40'000);
    EXPECT_NE(fired[0].text.find("feed not live for 30 s"), std::string::npos);
    e.on_feed(FeedState::Live, 50'000);
    fired = take(e);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, "feed live again");
    // Down for less than 30 s: nothing, and nothing when live again.
    e.on_feed(FeedState::Down, 60'000);
    e.on_feed(FeedState::Live, 80'000);
    e.poll(200'000);
    EXPECT_TRUE(take(e).empty());
    // The user's disconnect stops the clock.
    e.on_feed(FeedState::Down, 300'000);
    e.on_feed(FeedState::Idle, 301'000);
    e.poll(400'000);
    EXPECT_TRUE(take(e).empty());
}

// A status change takes the feed's firings only; the others, whole, wait
// for their tick.
TEST(AlertEngine, FeedFiringsAreTakenApartFromTheOthers) {
    AlertEngine e;
    e.set_symbol("AAPL");
    e.add(rule(R"({"kind":"large_print","min_size":1})"));
    e.add(rule(R"({"kind":"feed","for_s":1})"));
    e.on_trade(10.0, 5, TradeSide::Buy, "10:00:00", 1);
    e.on_feed(FeedState::Down, 0);
    e.on_feed(FeedState::Live, 5000);  // fires "not live" (at 1000) and "live again"
    e.on_trade(10.0, 7, TradeSide::Sell, "10:00:05", 5001);
    std::vector<Alert> feed;
    e.take_fired(feed, /*feed_only=*/true);
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[0].time_ms, 1000);
    EXPECT_EQ(feed[1].text, "AAPL feed live again");
    const auto rest = take(e);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].text, "AAPL large buy print: 5 shares at 10");
    EXPECT_EQ(rest[1].text, "AAPL large sell print: 7 shares at 10");
    EXPECT_EQ(rest[1].time, "10:00:05");
}

TEST(AlertEngine, RulesHaveIdsThatAreNeverReused) {
    AlertEngine e;
    EXPECT_EQ(e.add(rule(R"({"kind":"halt"})")), 1u);
    EXPECT_EQ(e.add(rule(R"({"kind":"halt"})")), 2u);
    EXPECT_TRUE(e.remove(2));
    EXPECT_FALSE(e.remove(2));
    EXPECT_EQ(e.add(rule(R"({"kind":"halt"})")), 3u);
    EXPECT_EQ(alert_rules_json(e.rules()),
              R"([{"id":1,"rule":{"kind":"halt"}},{"id":3,"rule":{"kind":"halt"}}])");
}

ibkr::TradeUpdate print(double price, std::int64_t size, bool past_limit = false) {
    ibkr::TradeUpdate t{"15:59:00", price, size, "NYSE"};
    t.past_limit = past_limit;
    return t;
}

// A halt and its resumption: no trade anywhere, a halt event each, the halt
// rule's alerts, a column at their time; the trades around them go on.
TEST(Halt, HaltPrintsAreNotTradesAndShowAsEvents) {
    Publisher p("AAPL");
    p.alerts().add(rule(R"({"kind":"halt"})"));
    p.apply(DepthUpdate{0, "NSDQ", DepthOperation::Insert, DepthSide::Bid, 10.0, 100});
    p.apply(DepthUpdate{0, "NSDQ", DepthOperation::Insert, DepthSide::Ask, 10.01, 100});
    ASSERT_TRUE(p.add_trade(print(10.01, 100), 1000));
    EXPECT_FALSE(p.add_trade(print(0, 0, true), 1100));  // halted
    EXPECT_TRUE(p.halted());
    std::vector<std::pair<std::string, std::string>> events;
    const EventSink sink = [&](std::string_view name, std::string_view json) {
        events.emplace_back(name, json);
    };
    std::string scratch;
    const auto out = publish_tick(p, 1200, 5, false, scratch, sink);
    EXPECT_TRUE(out.column);
    EXPECT_TRUE(out.events);
    EXPECT_FALSE(p.add_trade(print(0, 0), 1300));  // resumed: the bit is not needed
    EXPECT_FALSE(p.halted());
    (void)publish_tick(p, 1400, 5, false, scratch, sink);
    std::vector<std::string> names;
    for (const auto& [name, json] : events) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"depth-update", "halt", "alert", "halt", "alert"}));
    EXPECT_EQ(events[1].second, R"({"halted":true,"time":"15:59:00","time_ms":1200})");
    EXPECT_NE(events[2].second.find(R"("text":"AAPL trading halted")"), std::string::npos);
    EXPECT_EQ(events[3].second, R"({"halted":false,"time":"15:59:00","time_ms":1400})");
    EXPECT_EQ(p.refused_trades(), 0u);
    EXPECT_EQ(p.vol_delta(), 100);
    std::int64_t traded = 0;
    p.history().scan(0, 10'000, [&](const HistoryColumn& c) {
        for (const auto& t : c.trades) {
            EXPECT_NE(t.price_ticks, 0);
            traded += t.size;
        }
        return true;
    });
    EXPECT_EQ(traded, 100);
    // Not halted: a print at price 0 without the bit is not taken for a halt.
    EXPECT_TRUE(p.add_trade(print(0, 0), 1500));
    EXPECT_FALSE(p.halted());
}

TEST(Halt, TheSessionShowsHaltedWhileTheDataFlows) {
    SessionMachine m("AAPL", SessionMachine::Logs::EndOnly);
    (void)m.connect_begun();
    (void)m.streams_started(10, {});
    auto step = m.halt_changed(true);
    ASSERT_EQ(step.statuses.size(), 1u);
    EXPECT_EQ(step.statuses[0].state, SessionState::Halted);
    EXPECT_TRUE(is_connected(step.statuses[0]));
    EXPECT_TRUE(m.halt_changed(true).empty());
    // The link goes stale during the halt, then comes back: halted again.
    ibkr::LinkState broken;
    broken.ib_connection_lost = true;
    step = m.update(broken, {}, {});
    ASSERT_EQ(step.statuses.size(), 1u);
    EXPECT_EQ(step.statuses[0].state, SessionState::Stale);
    step = m.update({}, {}, {});
    ASSERT_EQ(step.statuses.size(), 1u);
    EXPECT_EQ(step.statuses[0].state, SessionState::Halted);
    step = m.halt_changed(false);
    ASSERT_EQ(step.statuses.size(), 1u);
    EXPECT_EQ(step.statuses[0].state, SessionState::Live);
    EXPECT_STREQ(to_text(SessionState::Halted), "halted");
}

// The [alerts] group: the rules as text (rule1, rule2, ...) and the
// switches; a write of the rules rewrites every ruleN key and no other.
TEST(AlertSettings, TheGroupReadsAndWritesBack) {
    const std::string text =
        "[view]\ndepth=9\n\n[alerts]\nsound=false\n"
        "rule1={\"kind\":\"halt\"}\nrule2={\"kind\":\"price\",\"above\":1; oops\n"
        "rule3={\"kind\":\"feed\",\"for_s\":5}\n";
    const ParsedSettings parsed = parse_settings(text);
    ASSERT_FALSE(parsed.problem) << *parsed.problem;
    const AlertSettings& a = parsed.settings.alerts;
    EXPECT_EQ(a.rules,
              (std::vector<std::string>{R"({"kind":"halt"})", R"({"kind":"price","above":1; oops)",
                                        R"({"kind":"feed","for_s":5})"}));
    EXPECT_TRUE(a.notify);
    EXPECT_FALSE(a.sound);
    Settings fewer = parsed.settings;
    fewer.alerts.rules.pop_back();
    SettingsKeys keys;
    keys.alert_rules = true;
    const std::string written = render_settings(text, fewer, keys);
    EXPECT_EQ(parse_settings(written).settings, fewer);
    EXPECT_NE(written.find("depth=9"), std::string::npos);
    EXPECT_EQ(written.find("rule3"), std::string::npos);
    EXPECT_EQ(parse_settings("[alerts]\nmuted=maybe\n").problem,
              "[alerts] muted: 'maybe' is not true or false");
}

// A rule of the file that does not check is not used but kept as written;
// add_alert and remove_alert save the rules in use (not a run's --alert
// ones) and it; a bad rule from the page saves nothing.
TEST(AlertSettings, CommandsSaveTheRulesAndKeepWhatCouldNotBeUsed) {
    Settings initial = default_settings();
    initial.alerts.rules = {R"({"kind":"halt"})", R"({"kind":"large_print","min_size":0})"};
    auto store = SettingsStore::in_memory(initial);
    auto state = AppState::create(Args{}, store);
    load_alert_rules(*state, {rule(R"({"kind":"feed","for_s":10})")});
    rt::Runtime runtime{1};
    auto listed = test_support::run(runtime, get_alerts(state));
    EXPECT_EQ(
        listed,
        R"({"rules":[{"id":1,"rule":{"kind":"halt"}},{"id":2,"rule":{"kind":"feed","for_s":10}}],)"
        R"("notify":true,"sound":true,"muted":false})");
    auto added = test_support::run(
        runtime, add_alert(state, rule(R"({"kind":"price","source":"ask","below":5})")));
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, R"({"id":3})");
    EXPECT_EQ(store->current().alerts.rules,
              (std::vector<std::string>{R"({"kind":"halt"})",
                                        R"({"kind":"price","source":"ask","below":5})",
                                        R"({"kind":"large_print","min_size":0})"}));
    auto removed = test_support::run(runtime, remove_alert(state, 1));
    ASSERT_TRUE(removed.ok());
    auto again = test_support::run(runtime, remove_alert(state, 1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "no alert rule with id 1");
    EXPECT_EQ(store->current().alerts.rules,
              (std::vector<std::string>{R"({"kind":"price","source":"ask","below":5})",
                                        R"({"kind":"large_print","min_size":0})"}));
    // From the page: the bad rule is refused before any handler runs.
    auto call = decode_command("add_alert", R"({"rule":{"kind":"price"}})");
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().text,
              "invalid args `rule` for command `add_alert`: `above` or `below` is missing");
    EXPECT_EQ(store->current().alerts.rules.size(), 2u);
}

}  // namespace
