// ReplayServer: serves a session recording to any TWS API client over the
// TWS API socket protocol, as a live TWS would have sent it.
//
// It listens on 127.0.0.1 only, on its own thread with its own io_context.
// Each connection goes through the start every server of the tool shares
// (api_server.hpp: the version negotiated is min(client max, max_version);
// START_API; the session start messages), then answers the client's own
// requests for the recording's symbol:
//  - reqContractDetails: the recorded CONTRACT_DATA and CONTRACT_DATA_END;
//  - reqMktDepth: starts the replay clock and sends the recorded depth rows;
//  - reqTickByTickData: the recorded trades, on the same clock (trades wait
//    until depth is requested; trades the clock passed before this request
//    are sent at once);
// every frame with that client's request id, at that client's version.
// Another symbol gets error 200. Between recorded segments (a reconnect while
// recording) the client's depth request gets a 317 and the next segment's
// frames follow on the same connection.
//
// Pace: the recorded inter-arrival times divided by `speed`; speed 0 sends as
// fast as the socket takes them, in 64 KiB writes that wait for the socket
// (at most one write's worth is buffered per connection). With `from_ns`,
// everything recorded before it goes out at once when depth is requested,
// then the pace begins. At the end the connection stays open and quiet, or
// with `loop` the replay begins again after a 317.
//
// Each connection replays on its own, from its own depth request.
// Observation (stats(), wait_until()) is thread-safe; start() and stop()
// belong to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "tws-sim/replay_recording.hpp"

namespace tapewell::sim {

struct ReplayOptions {
    std::uint16_t port = 0;  // 0: an ephemeral port
    int max_version = 200;   // negotiated: min(client max, this)
    std::string accounts = "DU1234567";
    double speed = 1.0;                   // 0: as fast as the socket takes them
    std::optional<std::int64_t> from_ns;  // resolve_from()
    bool loop = false;
};

struct ReplayStats {
    int connections = 0;  // accepted so far
    int open_connections = 0;
    std::uint64_t frames_sent = 0;  // timeline frames replayed, every connection
    std::uint64_t passes_done = 0;  // times a connection reached the recording's end
};

class ReplayServer {
  public:
    ReplayServer(std::shared_ptr<const ReplayRecording> recording, ReplayOptions options);
    ~ReplayServer();  // stop()
    ReplayServer(const ReplayServer&) = delete;
    ReplayServer& operator=(const ReplayServer&) = delete;

    // Binds 127.0.0.1:options.port and starts the thread; the bound port.
    Result<std::uint16_t> start();
    // Closes the listener and every connection and joins the thread. Idempotent.
    void stop();

    ReplayStats stats() const;
    // Waits until pred(stats) holds, at most `timeout`; whether it held.
    bool wait_until(const std::function<bool(const ReplayStats&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

  private:
    friend struct Impl;
    template <class F>
    void publish(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change(stats_);
        }
        changed_.notify_all();
    }

    std::shared_ptr<const ReplayRecording> recording_;
    ReplayOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ReplayStats stats_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace tapewell::sim
