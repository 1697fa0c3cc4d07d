// A live session recorded with its publish ticks replays to the same
// publishes: every depth-update (ladder, counts, flow figures, vol_delta) and
// every trade-update (side and back-fill included) in the same order. And the heatmap's
// commands in a live session: the switch, the columns, the history blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "integration/session_fixture.hpp"
#include "live/alert_commands.hpp"
#include "page/alert_json.hpp"
#include "record/file_recorder.hpp"
#include "replay/replay.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace tapewell;
using namespace test_support;

using Payload = nlohmann::ordered_json;

// The payloads of the events named `name` as JSON texts, each as `project`
// leaves it (whole by default).
std::vector<std::string> payloads(
    const std::vector<RecordedEvent>& events, const char* name,
    const std::function<Payload(Payload)>& project = [](Payload p) { return p; }) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name == name) out.push_back(project(e.payload).dump());
    }
    return out;
}

TEST(PublishReplay, ARecordedSessionReplaysToTheSamePublishes) {
    const std::string path =
        testing::TempDir() + "publish_replay_" + std::to_string(::getpid()) + ".dgrec";
    std::remove(path.c_str());
    SessionFixture f(quick_options({}, 2000));
    // No pages of older prints (their own test is paging_test): Vol Δ is
    // then the back-fill's and the tape's signed volume, to the share.
    gui::Settings no_paging = gui::default_settings();
    no_paging.view.backfill_minutes = 0;
    f.state = gui::AppState::create(args_for(f.sim.port), gui::SettingsStore::in_memory(no_paging));
    auto recorder = record::FileRecorder::create(path);
    ASSERT_TRUE(recorder.ok()) << recorder.error().text;
    std::shared_ptr<record::FileRecorder> file = std::move(recorder).value();
    f.state->recorder = file;

    ASSERT_TRUE(f.connect("AAPL").ok());
    // A second of a busy stream: about ten ticks, a hundred trades.
    ASSERT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& evs) {
        std::size_t depth = 0, trades = 0;
        for (const auto& e : evs) {
            depth += e.name == "depth-update";
            trades += e.name == "trade-update";
        }
        return depth >= 10 && trades >= 40;
    }));
    f.disconnect();
    file->sync();

    std::vector<RecordedEvent> replayed;
    gui::ReplayOptions options;
    options.depth = 7;
    options.backfill_minutes = 0;
    const gui::ReplayResult r =
        gui::replay_file(path, options, [&](std::string_view name, std::string_view json) {
            replayed.push_back(RecordedEvent{std::string(name), nlohmann::ordered_json::parse(json),
                                             std::nullopt});
        });
    ASSERT_EQ(r.end, gui::ReplayEnd::Whole) << r.error;

    const auto events = f.app->events();
    const auto live_depth = payloads(events, "depth-update");
    EXPECT_EQ(payloads(replayed, "depth-update"), live_depth);
    // The live loop may stop with trades still queued that it never showed;
    // the replay shows those too, after the ones both showed.
    const auto live_trades = payloads(events, "trade-update");
    auto replay_trades = payloads(replayed, "trade-update");
    ASSERT_GE(replay_trades.size(), live_trades.size());
    replay_trades.resize(live_trades.size());
    EXPECT_EQ(replay_trades, live_trades);

    // The simulator's back-fill leads the tape: TWS's 1,000 last prints,
    // marked, before the first live one (more than the tape's 200 rows), and
    // every depth-update's vol_delta counts them with the live trades
    // before it.
    std::size_t backfilled = 0;
    bool live_seen = false;
    std::int64_t signed_volume = 0;
    for (const auto& e : events) {
        if (e.name == "trade-update") {
            const bool backfill = e.payload.value("backfill", false);
            EXPECT_FALSE(backfill && live_seen) << e.payload.dump();
            live_seen = live_seen || !backfill;
            backfilled += backfill;
            const auto side = e.payload["side"].get<std::string>();
            const auto size = e.payload["size"].get<std::int64_t>();
            signed_volume += side == "buy" ? size : side == "sell" ? -size : 0;
        } else if (e.name == "depth-update") {
            EXPECT_EQ(e.payload["vol_delta"].get<std::int64_t>(), signed_volume);
        }
    }
    EXPECT_EQ(backfilled, 1000u);
    std::remove(path.c_str());
}

namespace {

// A connection-status without its endpoint (a replay connects to nothing;
// RecordingFrontend keeps the live one apart).
Payload status_of(Payload status) {
    status.erase("endpoint");
    return status;
}

// A depth-update's book as the first 7 levels show it, with the counts, the
// best prices and vol_delta: the flow figures depend on the display depth,
// which a replay keeps at one value while the live session changed it.
Payload book_of(Payload update) {
    Payload b;
    for (const char* side : {"bids", "asks"}) {
        auto levels = update[side];
        if (levels.size() > 7) levels.erase(levels.begin() + 7, levels.end());
        b[side] = levels;
    }
    for (const char* key : {"best_bid", "best_ask", "update_count", "vol_delta"}) {
        b[key] = update[key];
    }
    return b;
}

// A heatmap-column without its trades' times: the live loop stamps a trade
// when it takes it in, a replay when it arrived (a millisecond apart).
Payload column_of(Payload column) {
    for (auto& trade : column["trades"]) trade.erase("time_ms");
    return column;
}

std::size_t count_after(const std::vector<RecordedEvent>& events, std::size_t from,
                        const char* name) {
    std::size_t n = 0;
    for (std::size_t i = from; i < events.size(); ++i) n += events[i].name == name;
    return n;
}

// A live session on the simulator with `scenarios`, recorded, then its
// replay: the page's events of both, for `symbol`. With `depth_change`, the
// display depth goes past the rows (asked again on the same connection) early
// on. With `change_to`, the session switches to that symbol on its connection
// instead of waiting for a 1101.
struct LiveAndReplayed {
    std::vector<RecordedEvent> live;
    std::vector<RecordedEvent> replayed;
    // Replayed on the recording's clock, its publish ticks ignored.
    std::vector<RecordedEvent> clocked;
};

LiveAndReplayed live_and_replayed(const char* scenarios, bool depth_change,
                                  const char* change_to = nullptr, const char* symbol = "AAPL") {
    LiveAndReplayed out;
    const std::string path =
        testing::TempDir() + "publish_replay_rules_" + std::to_string(::getpid()) + ".dgrec";
    std::remove(path.c_str());
    SessionFixture f(quick_options(scenarios, 2000));
    auto recorder = record::FileRecorder::create(path);
    EXPECT_TRUE(recorder.ok()) << recorder.error().text;
    if (!recorder.ok()) return out;
    std::shared_ptr<record::FileRecorder> file = std::move(recorder).value();
    f.state->recorder = file;
    f.state->heatmap.store(true);

    EXPECT_TRUE(f.connect(symbol).ok());
    EXPECT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& evs) {
        return count_after(evs, 0, "depth-update") >= 4;
    }));
    if (depth_change) {
        EXPECT_TRUE(f.set_depth(30).ok());
    }
    if (change_to) {
        EXPECT_TRUE(f.connect(change_to).ok());
        EXPECT_TRUE(f.sim.server.wait_until([](const sim::SimState& st) {
            return st.count(sim::RequestKind::MktDepth) == 2 &&
                   st.count(sim::RequestKind::TickByTick) == 2;
        }));
        const auto board = f.sim.server.snapshot();
        EXPECT_EQ(board.connections.size(), 1u);  // one connection, one handshake
        // What TWS heard, in order: each cancel before the new symbol's requests.
        std::vector<std::string> heard;
        for (const auto& r : board.requests) {
            if (r.kind == sim::RequestKind::MktDepth) heard.push_back("depth " + r.symbol);
            if (r.kind == sim::RequestKind::CancelMktDepth) heard.push_back("cancel depth");
            if (r.kind == sim::RequestKind::TickByTick) heard.push_back("trades " + r.symbol);
            if (r.kind == sim::RequestKind::CancelTickByTick) heard.push_back("cancel trades");
        }
        // (The two cancels go out from two stream tasks, in either order.)
        if (heard.size() == 6 && heard[2] > heard[3]) std::swap(heard[2], heard[3]);
        const std::string was = symbol, now = change_to;
        EXPECT_EQ(heard,
                  (std::vector<std::string>{"trades " + was, "depth " + was, "cancel depth",
                                            "cancel trades", "trades " + now, "depth " + now}));
        const std::size_t from = f.app->events().size();
        EXPECT_TRUE(f.app->wait_for([&](const std::vector<RecordedEvent>& evs) {
            return count_after(evs, from, "depth-update") >= 6 &&
                   count_after(evs, from, "trade-update") >= 6;
        }));
    }
    // The 1101 and the resubscribed streams' first publishes.
    if (!change_to) {
        EXPECT_TRUE(f.app->wait_for(
            [](const std::vector<RecordedEvent>& evs) {
                for (std::size_t i = 0; i < evs.size(); ++i) {
                    if (evs[i].name == "connection-status" &&
                        evs[i].payload["reason"] == "resubscribing") {
                        return count_after(evs, i, "depth-update") >= 6;
                    }
                }
                return false;
            },
            std::chrono::seconds(60)));
    }
    f.disconnect();
    file->sync();
    out.live = f.app->events();
    // The disconnect the user asked for is not the recorded session's.
    if (!out.live.empty() && out.live.back().name == "connection-status") out.live.pop_back();

    gui::ReplayOptions options;
    options.depth = depth_change ? 30 : 7;  // as the live session ended
    options.heatmap = true;
    for (const bool recorded_ticks : {true, false}) {
        options.recorded_ticks = recorded_ticks;
        auto& events = recorded_ticks ? out.replayed : out.clocked;
        const gui::ReplayResult r =
            gui::replay_file(path, options, [&](std::string_view name, std::string_view json) {
                events.push_back(RecordedEvent{std::string(name),
                                               nlohmann::ordered_json::parse(json), std::nullopt});
            });
        EXPECT_EQ(r.end, gui::ReplayEnd::Whole) << r.error;
    }
    std::remove(path.c_str());
    return out;
}

}  // namespace

// The session's rules for TWS's 317 book resets and for IB losing the
// subscriptions (1100, then 1101: resubscribed on the same connection)
// replay as they ran live: every connection-status, depth-update (vol_delta
// included), heatmap-column (see column_of()) and trade-update, tick for
// tick, the trades the live loop had not taken when the streams stopped
// (a loop behind the socket) dropped in the replay too.
TEST(PublishReplay, A317AndA1101ReplayAsTheyRanLive) {
    const LiveAndReplayed run = live_and_replayed("reset-317=400,ib-lost=1500:200:1101", false);
    ASSERT_FALSE(run.live.empty());
    EXPECT_EQ(payloads(run.replayed, "connection-status", status_of),
              payloads(run.live, "connection-status", status_of));
    EXPECT_EQ(payloads(run.replayed, "depth-update"), payloads(run.live, "depth-update"));
    EXPECT_EQ(payloads(run.replayed, "heatmap-column", column_of),
              payloads(run.live, "heatmap-column", column_of));
    EXPECT_EQ(payloads(run.replayed, "trade-update"), payloads(run.live, "trade-update"));
}

// The same with a depth change on the same connection (the depth-updates'
// books: see book_of()): the rows of the old request that TWS sends until its
// cancel, which the live loop drops, are dropped by the replay too, and the
// trades go on across the change. Replayed on the file's own clock instead
// of its publish ticks, the same recording gives other publishes: the
// comparison sees what the ticks are for.
TEST(PublishReplay, ADepthChangeReplaysAsItRanLive) {
    const LiveAndReplayed run = live_and_replayed("reset-317=400,ib-lost=1500:200:1101", true);
    ASSERT_FALSE(run.live.empty());
    EXPECT_EQ(payloads(run.replayed, "connection-status", status_of),
              payloads(run.live, "connection-status", status_of));
    EXPECT_EQ(payloads(run.replayed, "depth-update", book_of),
              payloads(run.live, "depth-update", book_of));
    EXPECT_EQ(payloads(run.replayed, "heatmap-column", column_of),
              payloads(run.live, "heatmap-column", column_of));
    EXPECT_EQ(payloads(run.replayed, "trade-update"), payloads(run.live, "trade-update"));
    EXPECT_NE(payloads(run.clocked, "depth-update", book_of),
              payloads(run.live, "depth-update", book_of));
}

// Another symbol on the same connection (the streams stopped and their
// cancels sent, the lookup and the new streams there): the replay shows the
// change where the live session made it, the old symbol's data gone at once.
TEST(PublishReplay, ASymbolChangeOnTheConnectionReplaysAsItRanLive) {
    const LiveAndReplayed run = live_and_replayed("", false, "MSFT");
    ASSERT_FALSE(run.live.empty());
    const auto live_statuses = payloads(run.live, "connection-status", status_of);
    EXPECT_EQ(payloads(run.replayed, "connection-status", status_of), live_statuses);
    EXPECT_EQ(payloads(run.replayed, "company-info"), payloads(run.live, "company-info"));
    EXPECT_EQ(payloads(run.replayed, "depth-update"), payloads(run.live, "depth-update"));
    EXPECT_EQ(payloads(run.replayed, "heatmap-column", column_of),
              payloads(run.live, "heatmap-column", column_of));
    EXPECT_EQ(payloads(run.replayed, "trade-update"), payloads(run.live, "trade-update"));
    // The change itself: "connecting" for MSFT between AAPL's and MSFT's live.
    std::vector<std::string> seen;
    for (const auto& e : run.replayed) {
        if (e.name == "connection-status") {
            seen.push_back(e.payload["state"].get<std::string>() + " " +
                           e.payload["symbol"].get<std::string>());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting AAPL", "live AAPL", "connecting MSFT",
                                              "live MSFT"}));
}

// A stock under $1 whose market rule grids it at $0.0001, then another
// symbol on the same connection, on cents: the live session asked for each
// rule once, and the replay reads the recorded answers (it asks for
// nothing) to the same columns, each on its session's grid.
TEST(PublishReplay, MarketRuleGridsReplayAsTheyRanLive) {
    const LiveAndReplayed run = live_and_replayed("", false, "MSFT", "ZXZZT");
    ASSERT_FALSE(run.live.empty());
    const auto live_columns = payloads(run.live, "heatmap-column", column_of);
    EXPECT_EQ(payloads(run.replayed, "heatmap-column", column_of), live_columns);
    EXPECT_EQ(payloads(run.replayed, "depth-update"), payloads(run.live, "depth-update"));
    EXPECT_EQ(payloads(run.replayed, "trade-update"), payloads(run.live, "trade-update"));
    // The grids: ZXZZT's $0.0001 with its sub-penny prices, then MSFT's cent.
    std::vector<double> ticks;
    bool sub_penny = false;
    for (const auto& e : run.live) {
        if (e.name != "heatmap-column") continue;
        const double tick = e.payload["tick"].get<double>();
        if (ticks.empty() || ticks.back() != tick) ticks.push_back(tick);
        if (tick == 0.0001 && !e.payload["bids"].empty()) {
            const double price = e.payload["bids"][0][0].get<double>();
            EXPECT_LT(price, 1.0);
            sub_penny = sub_penny || std::abs(price * 100 - std::round(price * 100)) > 1e-6;
        }
    }
    EXPECT_EQ(ticks, (std::vector<double>{0.0001, 0.01}));
    EXPECT_TRUE(sub_penny);  // prices between the cents, each in its own row
}

// Alert rules and a trading halt: the replay of the recording fires the
// same alerts (ids, times, prices, texts) as the live run did, shows the
// halt and the resumption alike, and no print at price 0 is a trade.
TEST(PublishReplay, AlertsAndAHaltReplayAsTheyFiredLive) {
    const std::string path =
        testing::TempDir() + "publish_replay_alerts_" + std::to_string(::getpid()) + ".dgrec";
    std::remove(path.c_str());
    std::vector<gui::AlertRule> rules;
    for (const char* text :
         {R"({"kind":"large_print","min_size":300,"note":"big"})",
          R"({"kind":"liquidity","side":"bid","min_size":200,"on":"appear"})",
          R"({"kind":"liquidity","side":"ask","min_size":200,"on":"pull"})",
          R"({"kind":"imbalance","above":1,"for_s":0.3})",
          // Always beyond once the book has both sides: it fires in every run.
          R"({"kind":"imbalance","above":0,"for_s":0.3})", R"({"kind":"halt"})"}) {
        auto rule = gui::parse_alert_rule(std::string_view(text));
        ASSERT_TRUE(rule.ok()) << rule.error().text;
        rules.push_back(*rule);
    }
    SessionFixture f(quick_options("halt=30", 2000));
    auto recorder = record::FileRecorder::create(path);
    ASSERT_TRUE(recorder.ok()) << recorder.error().text;
    std::shared_ptr<record::FileRecorder> file = std::move(recorder).value();
    f.state->recorder = file;
    gui::load_alert_rules(*f.state, rules);

    ASSERT_TRUE(f.connect("AAPL").ok());
    // The halt, the resumption, and trades after it.
    ASSERT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& evs) {
        for (std::size_t i = 0; i < evs.size(); ++i) {
            if (evs[i].name == "halt" && evs[i].payload["halted"] == false) {
                return count_after(evs, i, "trade-update") >= 10;
            }
        }
        return false;
    }));
    f.disconnect();
    file->sync();

    std::vector<RecordedEvent> replayed;
    gui::ReplayOptions options;
    options.depth = 7;
    options.alerts = rules;
    const gui::ReplayResult r =
        gui::replay_file(path, options, [&](std::string_view name, std::string_view json) {
            replayed.push_back(RecordedEvent{std::string(name), nlohmann::ordered_json::parse(json),
                                             std::nullopt});
        });
    ASSERT_EQ(r.end, gui::ReplayEnd::Whole) << r.error;

    const auto events = f.app->events();
    auto live_alerts = payloads(events, "alert");
    auto replay_alerts = payloads(replayed, "alert");
    ASSERT_FALSE(live_alerts.empty());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RecordedEvent& e) {
        return e.name == "alert" && e.payload["kind"] == "imbalance";
    }));
    // The live loop may stop with trades still queued; the replay takes them too.
    ASSERT_GE(replay_alerts.size(), live_alerts.size());
    replay_alerts.resize(live_alerts.size());
    EXPECT_EQ(replay_alerts, live_alerts);
    EXPECT_EQ(payloads(replayed, "halt"), payloads(events, "halt"));
    ASSERT_EQ(payloads(events, "halt").size(), 2u);
    const auto states = [](const std::vector<RecordedEvent>& evs) {
        std::vector<std::string> out;
        for (const auto& e : evs) {
            if (e.name == "connection-status") out.push_back(e.payload["state"]);
        }
        return out;
    };
    auto live_states = states(events);
    live_states.pop_back();  // the user's disconnect
    EXPECT_EQ(states(replayed), live_states);
    EXPECT_EQ(live_states, (std::vector<std::string>{"connecting", "live", "halted", "live"}));
    for (const std::vector<RecordedEvent>* evs : {&events, &std::as_const(replayed)}) {
        for (const auto& e : *evs) {
            if (e.name == "trade-update") {
                EXPECT_NE(e.payload["price"], 0) << e.payload.dump();
            }
        }
    }
    std::remove(path.c_str());
}

TEST(HeatmapCommands, TheSwitchSendsTheProfileThenColumnsAndTheHistoryAnswersInBlocks) {
    SessionFixture f(quick_options({}, 2000));
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& evs) {
        return payloads(evs, "depth-update").size() >= 3;
    }));
    EXPECT_TRUE(payloads(f.app->events(), "heatmap-column").empty());  // off: nothing sent

    auto on = run(f.runtime, gui::run_command(f.app, f.state, gui::SetHeatmapArgs{true}));
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(*on, "null");
    ASSERT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& evs) {
        return payloads(evs, "heatmap-column").size() >= 3;
    }));
    const auto evs = f.app->events();
    std::size_t profile_at = evs.size(), first_column_at = evs.size();
    for (std::size_t i = 0; i < evs.size(); ++i) {
        if (evs[i].name == "volume-profile" && profile_at == evs.size()) profile_at = i;
        if (evs[i].name == "heatmap-column" && first_column_at == evs.size()) first_column_at = i;
    }
    EXPECT_LT(profile_at, first_column_at);
    const auto column = f.app->events_named("heatmap-column").front().payload;
    EXPECT_EQ(column["tick"], 0.01);  // the contract's minimum tick
    EXPECT_FALSE(column["bids"].empty());
    EXPECT_TRUE(run(f.runtime, gui::get_state(f.state)).heatmap);

    auto block =
        run(f.runtime, gui::run_command(f.app, f.state, gui::GetHistoryArgs{0, INT64_MAX}));
    ASSERT_TRUE(block.ok());
    const auto history = nlohmann::ordered_json::parse(*block);
    EXPECT_GE(history["columns"].size(), 3u);
    EXPECT_EQ(history["columns"].back()["res_ms"], 100);
    auto backwards = run(f.runtime, gui::run_command(f.app, f.state, gui::GetHistoryArgs{2, 1}));
    ASSERT_FALSE(backwards.ok());
    EXPECT_EQ(backwards.error().text, "from_ms must not be after to_ms");

    ASSERT_TRUE(run(f.runtime, gui::run_command(f.app, f.state, gui::SetHeatmapArgs{false})).ok());
    const std::size_t columns = payloads(f.app->events(), "heatmap-column").size();
    const std::size_t depth = payloads(f.app->events(), "depth-update").size();
    ASSERT_TRUE(f.app->wait_for([&](const std::vector<RecordedEvent>& all) {
        return payloads(all, "depth-update").size() >= depth + 3;
    }));
    EXPECT_EQ(payloads(f.app->events(), "heatmap-column").size(), columns);
    f.disconnect();
    // The switch is kept in the settings, and a program started with them has the Map on.
    EXPECT_FALSE(f.state->settings->current().view.heatmap);
    auto store = gui::SettingsStore::in_memory();
    store->set_heatmap(true);
    EXPECT_TRUE(
        run(f.runtime, gui::get_state(gui::AppState::create(f.state->config, store))).heatmap);
}

}  // namespace
