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
// and notifies a condition variable (sim_state.hpp), so tests wait with
// wait_until() instead of sleeping (or watch every change with observe()).
// Observation and control calls are thread-safe among themselves; start()
// and stop() belong to the owner and must not overlap other calls. Control
// calls are queued to the simulator's thread and take effect shortly after
// they return (observe the effect with wait_until()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "tws-sim/sim_options.hpp"
#include "tws-sim/sim_state.hpp"

namespace tapewell::sim {

class SimMarket;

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
    // A connection hung by silent=N:MS answers again now, reading what was
    // sent to it meanwhile, as when its time is up. Nothing for any other.
    void answer_again(int connection);

  private:
    SimOptions options_;
    SimStateBoard board_;
    std::unique_ptr<SimMarket> market_;  // the simulated market on its thread (sim_market.hpp)
    std::thread thread_;
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace tapewell::sim
