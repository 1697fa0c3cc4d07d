// What both of the simulator's servers (the simulated market, sim_server,
// and the replay of a recording, replay_server) do the same way: listen on
// loopback only, and run their coroutines with a handler that logs an
// exception that escapes them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <spdlog/spdlog.h>

#include "result.hpp"

namespace tapewell::sim {

// Opens `acceptor` on 127.0.0.1:port (0: a free port the system picks) and
// listens; returns the port. On failure the acceptor is closed again, so a
// later call starts from scratch. Error: "tws-sim cannot listen on
// 127.0.0.1:{port}: {reason}".
Result<std::uint16_t> listen_on_loopback(asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// co_spawns `coro` on `io`; an exception that escapes it is logged at ERROR
// as "{what} ended by an exception: {text}". `what` must outlive the coroutine
// (a string literal).
template <class Coro>
void spawn_logged(asio::io_context& io, Coro&& coro, const char* what,
                  std::shared_ptr<spdlog::logger> log) {
    asio::co_spawn(io, std::forward<Coro>(coro),
                   [what, log = std::move(log)](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           log->error("{} ended by an exception: {}", what, ex.what());
                       }
                   });
}

}  // namespace tapewell::sim
