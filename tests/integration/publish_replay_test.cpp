// A live session recorded with its publish ticks replays to the same
// publishes: every depth-update (ladder, counts, flow figures, vol_delta) and
// every trade-update (side included) in the same order, and the same history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/replay.hpp"
#include "record/file_recorder.hpp"
#include "session_fixture.hpp"

namespace {

using namespace tapewell;
using namespace test_support;

std::vector<std::string> payloads(const std::vector<RecordedEvent>& events, const char* name) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name == name) out.push_back(e.payload.dump());
    }
    return out;
}

TEST(PublishReplay, ARecordedSessionReplaysToTheSamePublishes) {
    const std::string path =
        testing::TempDir() + "publish_replay_" + std::to_string(::getpid()) + ".dgrec";
    std::remove(path.c_str());
    SessionFixture f(quick_options({}, 2000));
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
    const gui::ReplayResult r =
        gui::replay_file(path, options, [&](std::string_view name, std::string_view json) {
            replayed.push_back(
                RecordedEvent{std::string(name), nlohmann::ordered_json::parse(json)});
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
    std::remove(path.c_str());
}

}  // namespace
