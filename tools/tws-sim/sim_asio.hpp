// The Asio of the simulator's sources, in one include: standalone Asio whole,
// its as_tuple adapter, and kTuple, the completion token of every co_await
// that looks at the error code instead of catching an exception:
//   auto [ec, n] = co_await socket.async_read_some(buffer, kTuple);
// Headers include only the Asio parts they name (asio/awaitable.hpp, ...);
// a source file that runs Asio includes this one.
//
// No warning is silenced around these includes. GCC's -Wnull-dereference
// reports a thread-info pointer in Asio's inlined scheduler
// (asio/detail/impl/scheduler.ipp, compensating_work_started) that is never
// null while the scheduler runs, so the project leaves that warning off
// (dg_warnings in CMakeLists.txt). A diagnostic pragma around the include
// does not silence it either: the warning comes after inlining, and GCC 12
// reports it with or without one.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace tapewell::sim {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace tapewell::sim
