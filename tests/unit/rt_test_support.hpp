// Helpers shared by the rt_*_test programs.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "rt/task.hpp"

namespace tapewell::rt::test {

using namespace std::chrono_literals;

// Upper bound for any wait in these tests; reaching it is a failure, never
// the expected path.
inline constexpr auto kTimeout = std::chrono::seconds(20);

// Runs every handler that is ready, without waiting for timers or blocked
// coroutines. Deterministic on a single-threaded io_context.
inline void drain(asio::io_context& ctx) {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
}

// A fixture with a single-threaded io_context, so that every interleaving is
// deterministic: go() spawns a task, run() runs whatever is ready.
class SingleThread : public ::testing::Test {
  protected:
    TaskHandle go(asio::awaitable<void> coro) {
        return spawn(ctx_.get_executor(), std::move(coro), "test");
    }
    void run() { drain(ctx_); }

    asio::io_context ctx_;
};

// Runs `coro` on its own strand of `ex` and blocks the calling (non-runtime)
// thread until it finishes, at most kTimeout. Rethrows its exception.
template <class T, class Executor>
T run_blocking(const Executor& ex, asio::awaitable<T> coro) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(asio::make_strand(ex), std::move(coro),
                   [&done](std::exception_ptr e, auto... value) {
                       if (e)
                           done.set_exception(e);
                       else
                           done.set_value(std::move(value)...);  // none for void
                   });
    if (fut.wait_for(kTimeout) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish in time";
        std::terminate();  // the coroutine still refers to this frame
    }
    return fut.get();
}

// Counts the FrameProbes alive. Give a coroutine a probe as a by-value
// parameter and it lives in the coroutine's frame: count() tells how many of
// those frames have not been destroyed yet. Declare the counter before the
// context or runtime whose coroutines carry its probes.
class FrameCount {
  public:
    class Probe {
      public:
        explicit Probe(std::atomic<int>& live) noexcept : live_(&live) { ++*live_; }
        Probe(const Probe& other) noexcept : live_(other.live_) { ++*live_; }
        Probe& operator=(const Probe&) = delete;
        ~Probe() { --*live_; }

      private:
        std::atomic<int>* live_;
    };

    Probe probe() noexcept { return Probe(live_); }
    int count() const noexcept { return live_.load(); }

  private:
    std::atomic<int> live_{0};
};

// A timer wait of `d`, as an awaitable.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// An await that never completes unless cancelled.
inline asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tapewell::rt::test
