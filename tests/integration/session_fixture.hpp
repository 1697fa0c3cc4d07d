// A whole session under test: a simulator on an ephemeral port, a runtime, a
// recording Frontend and the AppState of a program configured for that
// simulator (client id 10). Commands run to completion under a bounded wait.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "integration/recording_frontend.hpp"
#include "integration/test_support.hpp"
#include "live/app_state.hpp"
#include "live/commands.hpp"
#include "live/session.hpp"

namespace test_support {

inline tapewell::Args args_for(std::uint16_t port) {
    tapewell::Args a;
    a.host = "127.0.0.1";
    a.port = port;
    a.client_id = 10;
    return a;
}

// A quick stream: faults counted in records come within a fraction of a
// second. `scenarios` as for tws-sim --scenario.
inline tapewell::sim::SimOptions quick_options(std::string_view scenarios = {},
                                               double depth_rate = 1000) {
    tapewell::sim::SimOptions o;
    o.depth_rate = depth_rate;
    o.trade_rate = 50;
    EXPECT_TRUE(tapewell::sim::apply_scenarios(scenarios, o).ok()) << scenarios;
    return o;
}

inline bool has(const std::vector<RecordedEvent>& events, const std::string& name) {
    for (const auto& e : events) {
        if (e.name == name) return true;
    }
    return false;
}

struct SessionFixture {
    explicit SessionFixture(tapewell::sim::SimOptions options = {}) : sim(std::move(options)) {
        state = tapewell::gui::AppState::create(args_for(sim.port));
        // A safety net: an answering simulator answers in milliseconds, and
        // a test of the time-out sets its own.
        session_options.company_lookup_timeout = std::chrono::seconds(30);
    }
    Sim sim;
    tapewell::rt::Runtime runtime;
    std::shared_ptr<RecordingFrontend> app = std::make_shared<RecordingFrontend>();
    std::shared_ptr<tapewell::gui::AppState> state;
    tapewell::gui::SessionOptions session_options;

    tapewell::Result<tapewell::Unit> connect(std::string symbol) {
        return run(runtime, tapewell::gui::connect(app, state, std::move(symbol), session_options));
    }
    tapewell::Result<tapewell::Unit> set_depth(std::uint64_t depth) {
        return run(runtime, tapewell::gui::set_depth(app, state, depth, session_options));
    }
    void disconnect() { run(runtime, tapewell::gui::disconnect(app, state)); }
    tapewell::gui::StatePayload state_now() {
        return run(runtime, tapewell::gui::get_state(state));
    }
    // A copy of the session's book as it is now.
    tapewell::DepthBook book_now() {
        return run(
            runtime,
            [](std::shared_ptr<tapewell::gui::AppState> s) -> asio::awaitable<tapewell::DepthBook> {
                auto g = co_await s->publisher.lock();
                tapewell::DepthBook copy = g->book();
                co_return copy;
            }(state));
    }
    // The connection-status payloads the page was sent, as JSON text.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("connection-status"))
            out.push_back(e.payload.dump());
        return out;
    }
};

}  // namespace test_support
