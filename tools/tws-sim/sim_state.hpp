// The simulator's observable state: connections, requests, subscriptions,
// the books as sent and the run's totals (SimState), and the board that
// holds it (SimStateBoard).
//
// Every change is made through SimStateBoard::publish() under one mutex and
// notifies a condition variable, so tests wait with wait_until() instead of
// sleeping, or watch every change with observe(). Every member of the board
// is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    DisplayGroup,  // 67 to 70: `rows` holds a subscription's group, `symbol` an update's contract
    TickByTick,
    CancelTickByTick,
    HistoricalTicks,  // `end` holds the request's endDateTime
    Other,            // any other message id (answered if known, else ignored)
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
    std::string end;        // HistoricalTicks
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

// The one copy of the state: written on the simulator's thread, read from any.
class SimStateBoard {
  public:
    // A copy of the whole state.
    SimState snapshot() const;
    // Waits until pred(state) holds, re-checking on every change, at most
    // `timeout`. pred runs under the lock: it must not call back into the
    // simulator. Returns whether pred held.
    bool wait_until(const std::function<bool(const SimState&)>& pred,
                    std::chrono::milliseconds timeout) const;
    // Calls `fn` with the state after every single change, under the lock
    // (see SimServer::observe). An empty function removes it.
    void observe(std::function<void(const SimState&)> fn);

    // Applies `change` to the state under the lock, shows the result to the
    // observer and wakes every waiter.
    template <class F>
    void publish(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change(state_);
            if (observer_) observer_(state_);
        }
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimState state_;
    std::function<void(const SimState&)> observer_;  // under mutex_
};

}  // namespace tapewell::sim
