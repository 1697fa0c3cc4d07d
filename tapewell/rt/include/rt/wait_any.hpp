// Waiting for whichever of several things happens first, as one wait.
//
//   const rt::WaitSource sources[] = {shutdown_rx.changed_source(), depth_rx.readable_source()};
//   const std::size_t woke = co_await rt::wait_any(sources, &interval);
//   // then poll: shutdown_rx.has_changed(), depth_rx.try_recv_batch(...), interval.consume()
//
// A loop that serves several sources (a shutdown watch, a queue, a timer)
// sleeps in wait_any() and, once woken, polls each source without waiting.
// This is how rt waits are combined; they are not raced with Asio's
// awaitable operators (`||`, see rt/wait.hpp). Nothing is spawned per
// source and nothing is cancelled by throwing: the wait parks one small node
// in each source's wait list, the first source to become ready claims the
// whole wait, and the other nodes are unparked before the waiting coroutine
// resumes.
//
// Contract:
// - wait_any() takes nothing from any source: it completes when one is ready
//   (an item queued or the queue ended, a newer watch version or the watch
//   closed, the receiver of a queue gone, the interval due) and returns that
//   source's index, sources.size() for the interval. When several are ready
//   when it is called, the lowest index wins and it does not suspend.
// - A WaitSource refers to the primitive end that made it; that end must
//   outlive the wait and must not be used by another coroutine meanwhile.
//   The interval, when given, is armed on its own timer, which it owns
//   (see Interval's contract: at most one wait pending on it).
// - Cancellable (terminal, partial, total): a cancelled wait throws
//   operation_aborted. A wait still pending when its handler's execution
//   context shuts down is destroyed without resuming, like the primitives'
//   own waits.
// - At most kMaxWaitSources sources (std::invalid_argument otherwise).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <utility>

#include "rt/wait.hpp"

namespace tapewell::rt {

class Interval;

inline constexpr std::size_t kMaxWaitSources = 8;

// One thing wait_any() can wait for. Made by the primitives:
// QueueReceiver::readable_source(), QueueSender::receiver_gone_source(),
// WatchReceiver::changed_source().
class WaitSource {
  public:
    // Evaluated under the primitive's lock: whether the source is ready.
    using ReadyFn = bool (*)(const void* context) noexcept;

    WaitSource(detail::CancelTarget target, ReadyFn is_ready, const void* context) noexcept
        : target_(std::move(target)), ready_(is_ready), context_(context) {}

    const detail::CancelTarget& target() const noexcept { return target_; }
    bool ready() const noexcept { return ready_(context_); }

  private:
    detail::CancelTarget target_;
    ReadyFn ready_;
    const void* context_;
};

asio::awaitable<std::size_t> wait_any(std::span<const WaitSource> sources,
                                      Interval* interval = nullptr);

}  // namespace tapewell::rt
