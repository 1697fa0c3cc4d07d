// SimServer: a loopback stand-in for TWS / IB Gateway, speaking the server
// side of the TWS API socket protocol (text protocol, server versions up to
// 200) through the shared wire codec.
//
// It listens on 127.0.0.1 only and runs on its own thread with its own
// io_context. Each connection goes through the hello, version negotiation,
// START_API (a client id already connected gets 326 and is closed), the
// session start (MANAGED_ACCTS, NEXT_VALID_ID, farm notices), and then serves
// contract details, SMART depth and tick-by-tick trades for the table in
// symbols.hpp. Streams are deterministic under SimOptions::seed: the same
// seed and the same requests in the same order give the same records (only
// time stamps follow the clock).
//
// Observation: every change of the state that tests look at (connections,
// client ids, requests, subscriptions, cancels, records sent, the book the
// simulator has told each depth subscription) is published under one mutex
// and notifies a condition variable, so tests wait with wait_until() instead
// of sleeping (or watch every change with observe()). Observation and control calls are thread-safe
// among themselves; start() and stop() belong to the owner and must not overlap other calls.
// Control calls are queued to the simulator's thread and take effect shortly after they return
// (observe the effect with wait_until()).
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
#include <vector>

#include "result.hpp"
#include "sim_options.hpp"

namespace tapewell::sim {

// One row of a depth book as the simulator has sent it.
struct SimBookRow {
    int position = 0;
    std::string market_maker;
    double price = 0;
    double size = 0;
    bool operator==(const SimBookRow&) const = default;
};

// Rows by position, position 0 first.
struct SimBook {
    std::vector<SimBookRow> bids;
    std::vector<SimBookRow> asks;
    bool operator==(const SimBook&) const = default;
};

struct ConnectionInfo {
    int id = 0;  // 1, 2, ... in accept order
    bool open = true;
    std::optional<int> client_id;  // once START_API was accepted
    int server_version = 0;        // 0 until negotiated
    std::uint64_t depth_records_sent = 0;
    std::uint64_t trades_sent = 0;
    // Silent (go_silent, silent=N, handshake-silent): nothing more is read
    // or written, the socket stays open. ignored_bytes counts what arrived
    // from the client meanwhile and was dropped unread.
    bool silent = false;
    std::uint64_t ignored_bytes = 0;
};

enum class RequestKind {
    StartApi,
    ContractDetails,
    MktDepth,
    CancelMktDepth,
    TickByTick,
    CancelTickByTick,
    Other,  // any other message id (answered if known, else ignored)
};

struct RequestRecord {
    int connection = 0;
    RequestKind kind = RequestKind::Other;
    int msg_id = 0;
    int req_id = 0;      // the client id for StartApi
    std::string symbol;  // requests with a contract
    int rows = 0;        // MktDepth: rows as requested
    bool smart_depth = false;
    std::string tick_type;  // TickByTick
};

struct SubscriptionInfo {
    int connection = 0;
    int req_id = 0;
    std::string symbol;
    int rows = 0;                    // depth: rows served (requested, clamped to 1..50)
    std::string tick_type;           // tick-by-tick
    bool active = true;              // false once cancelled or its connection closed
    bool paused = false;             // depth stopped by pause_depth() or stall-depth
    bool finished = false;           // depth-end reached: no more depth records
    std::uint64_t records_sent = 0;  // depth records or trades of this subscription
    std::uint64_t resets = 0;        // 317 errors sent
    SimBook book;                    // depth: the rows as sent so far
    bool forgotten = false;          // ended by a 1101 (active is false too)
    // SimState::data_lost when the subscription began: one made after the
    // latest 1101 has data_lost_before == SimState::data_lost.
    std::uint64_t data_lost_before = 0;
};

struct SimState {
    std::vector<ConnectionInfo> connections;     // every connection of the run
    std::vector<RequestRecord> requests;         // in arrival order
    std::vector<SubscriptionInfo> depth;         // every depth subscription, ended ones too
    std::vector<SubscriptionInfo> tick_by_tick;  // every tick-by-tick subscription
    std::vector<RequestRecord> cancels;          // CancelMktDepth / CancelTickByTick
    std::uint64_t depth_records_sent = 0;
    std::uint64_t trades_sent = 0;
    std::uint64_t errors_sent = 0;  // ERR_MSG frames, notices included
    // False while 1100, 2110 or a 2103 is in effect: no depth record and no
    // trade goes out on any connection.
    bool market_data_flowing = true;
    std::uint64_t data_lost = 0;  // 1101s sent
    bool listening = false;       // the listener accepts connections
    std::uint64_t restarts = 0;   // restart() calls and restart=N:MS scenarios

    std::size_t open_connections() const;
    std::vector<int> client_ids() const;  // of open, started connections
    std::size_t active_depth() const;
    std::size_t active_tick_by_tick() const;
    const ConnectionInfo* connection(int id) const;
    // The latest depth / tick-by-tick subscription with that id on that connection.
    const SubscriptionInfo* depth_subscription(int connection, int req_id) const;
    const SubscriptionInfo* tbt_subscription(int connection, int req_id) const;
    // How many requests of that kind arrived.
    std::size_t count(RequestKind kind) const;
};

class SimServer {
  public:
    explicit SimServer(SimOptions options);
    ~SimServer();  // stop()
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds 127.0.0.1:options.port (0: ephemeral) and starts the thread.
    // Returns the bound port, or an Error when binding fails. Call once.
    Result<std::uint16_t> start();
    // Closes the listener and every connection and joins the thread.
    // Idempotent; safe if start() was never called or failed.
    void stop();

    std::uint16_t port() const;
    const SimOptions& options() const { return options_; }

    // A copy of the whole observable state.
    SimState snapshot() const;
    // Waits until pred(state) holds, re-checking on every state change, at
    // most `timeout`. pred runs under the state lock: it must not call back
    // into the SimServer. Returns whether pred held.
    bool wait_until(const std::function<bool(const SimState&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Calls `fn` with the state after every single change (wait_until may
    // wake once for several), under the state lock on the simulator's
    // thread: for peaks and sequences a test must not miss. `fn` must be
    // quick and must not call back into the SimServer. Replaces any earlier
    // observer; an empty function removes it.
    void observe(std::function<void(const SimState&)> fn);

    // Control (queued to the simulator's thread).
    // Sends 317 on that depth subscription, then its book again as inserts.
    void inject_reset(int connection, int req_id);
    // Closes a connection as TWS would on exit (orderly close, no error).
    void close_connection(int connection);
    // Stops / resumes the depth records of a subscription (trades go on).
    void pause_depth(int connection, int req_id);
    void resume_depth(int connection, int req_id);

    // IB connectivity as seen by TWS. Sends the code (1100, 1101, 1102 or
    // 2110) as ERR_MSG id -1 to every open, started connection and applies
    // its effect: 1100 and 2110 stop every depth and trade stream; 1102
    // resumes them (2110 also ends with a 2104); 1101 resumes them but
    // forgets every market-data subscription of every connection (they end:
    // active=false, forgotten=true), so clients must subscribe again. Data
    // flows only once no 1100, 2110 or 2103 is in effect. Other codes are
    // logged and ignored. While data is stopped, a new depth request is
    // accepted and gets its rows when data flows again, and 317 resets
    // (inject_reset included) are held back.
    void send_connectivity(int code);
    // Farm notices (2103, 2104, 2105, 2106, 2108) with that farm name, to
    // every open, started connection. 2103 with any market farm stops depth
    // and trades until 2104 for every broken market farm; the others only
    // inform. Other codes are logged and ignored.
    void send_farm_notice(int code, std::string farm);
    // TWS restarts: closes every connection (orderly, no error message) and
    // the listener; connection attempts are refused (nothing listens) for
    // `down_for` (negative: zero); then listens again on the same port with
    // market data flowing. A restart while down replaces the remaining time.
    void restart(std::chrono::milliseconds down_for);
    // 1300 naming `new_port` to every open, started connection, then closes
    // every connection. The listener stays on its own port: another
    // simulator plays TWS on the new one.
    void send_port_reset(std::uint16_t new_port);
    // The connection stops reading and writing without closing: a silent
    // dead link. What was already queued still goes out; its socket stays
    // open until stop() or the client closes it.
    void go_silent(int connection);

    struct Impl;  // the simulator's thread-side state (sim_server.cpp)

  private:
    // Applies a change to the observable state under the lock and wakes
    // every waiter; called by Impl on the simulator's thread.
    friend struct Impl;
    template <class F>
    void publish(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change(state_);
            if (observer_) observer_(state_);
        }
        changed_.notify_all();
    }

    SimOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimState state_;
    std::function<void(const SimState&)> observer_;  // under mutex_
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace tapewell::sim
