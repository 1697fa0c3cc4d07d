// TWS's refusals and notices, live and replayed: a session recorded while
// the simulator refuses or notes a request by code replays to the same
// states (the same sequence of state and reason, the same last status).
// (An unknown symbol's connection requests no stream, so its recording is
// written only when the connection object goes: that case is covered by the
// replay's unit tests on a recording made by hand.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "integration/session_fixture.hpp"
#include "record/file_recorder.hpp"
#include "replay/replay.hpp"

namespace {

using namespace tapewell;
using namespace test_support;

// Each status as "state|reason", consecutive repeats dropped (a live watch
// may show two notes that arrive together as one change).
std::vector<std::string> state_changes(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name != "connection-status") continue;
        std::string s =
            e.payload["state"].get<std::string>() + "|" +
            (e.payload["reason"].is_null() ? "" : e.payload["reason"].get<std::string>());
        if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
}

// The last status; without `endpoint`, where the next connect would go,
// which only a live session has.
std::string last_status(const std::vector<RecordedEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (e.name != "connection-status") continue;
        auto payload = e.payload;
        payload.erase("endpoint");
        out = payload.dump();
    }
    return out;
}

TEST(RefusalReplay, TheReplayShowsTheLiveRunsStates) {
    struct Case {
        const char* scenario;
        const char* until_key;  // the live run is over once the last status has this key set
    };
    const Case cases[] = {
        {"depth-refused=309", nullptr},
        {"trades-refused=10190", "tape"},
        {"missing-permissions,depth-notice=10167", "data_notice"},

    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        const std::string path =
            testing::TempDir() + "refusal_replay_" + std::to_string(::getpid()) + ".dgrec";
        std::remove(path.c_str());
        SessionFixture f(quick_options(k.scenario));
        auto recorder = record::FileRecorder::create(path);
        ASSERT_TRUE(recorder.ok()) << recorder.error().text;
        std::shared_ptr<record::FileRecorder> file = std::move(recorder).value();
        f.state->recorder = file;

        (void)f.connect("AAPL");
        const char* key = k.until_key;
        ASSERT_TRUE(f.app->wait_for([key](const std::vector<RecordedEvent>& evs) {
            const RecordedEvent* last = nullptr;
            for (const auto& e : evs) {
                if (e.name == "connection-status") last = &e;
            }
            if (last == nullptr) return false;
            if (key == nullptr) return last->payload["state"] == "disconnected";
            return !last->payload[key].is_null() && last->payload["delayed"] == (key[0] == 'd');
        }));
        const auto live = f.app->events();
        f.disconnect();
        // Whatever the reader had read when the session ended reaches the
        // recording before the connection closes.
        ASSERT_TRUE(f.sim.server.wait_until(
            [](const sim::SimState& st) { return st.open_connections() == 0; }));
        file->sync();

        std::vector<RecordedEvent> replayed;
        const gui::ReplayResult r =
            gui::replay_file(path, {}, [&](std::string_view name, std::string_view json) {
                replayed.push_back(RecordedEvent{
                    std::string(name), nlohmann::ordered_json::parse(json), std::nullopt});
            });
        ASSERT_EQ(r.end, gui::ReplayEnd::Whole) << r.error;
        EXPECT_EQ(state_changes(replayed), state_changes(live));
        EXPECT_EQ(last_status(replayed), last_status(live));
        std::remove(path.c_str());
    }
}

}  // namespace
