// A single-value signal: one sender publishes a value, any number of
// receivers wait for it to change.
//
//   auto [tx, rx] = make_watch<bool>(false);
//   tx.send(true);                        // wakes every waiting receiver
//   for (;;) {
//       const bool changed = co_await rx.changed();
//       if (!changed) break;                // tx is gone
//       ... rx.borrow() ...
//   }
//
// Contract:
// - Every send() makes a new version, even with an equal value. A receiver
//   remembers the last version it has seen; it starts having seen the value
//   current when it was made (make_watch's initial value, or, for a copy, what
//   the original had seen).
// - changed() returns true as soon as a version newer than the last seen
//   exists, and marks that version seen; it returns false once the sender is
//   gone and nothing newer is left to see. A value sent just before the sender
//   went away is still reported (true) first. After false, changed() keeps
//   returning false at once: a loop must stop waiting on a closed watch
//   rather than call changed() again, or it spins.
// - changed() is cancellable (terminal, partial, total): a cancelled call
//   throws operation_aborted and marks nothing seen. Once a coroutine's
//   cancellation state is cancelled, changed() throws.
// - Waiting on the watch and something else at once: rt::wait_any with
//   changed_source(), then has_changed() / borrow_and_update(). changed() is
//   not raced with Asio's awaitable operators (`||`): see rt/wait.hpp.
// - Thread safety: senders and receivers may live on different threads. One
//   receiver object must not be used by two coroutines at once (copy it
//   instead). The receiver must outlive a pending changed().
// - borrow() returns a copy taken under the watch's lock (T must be copyable).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/wait.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::rt {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    Mutex mu;
    T value;  // needs `mu`
    // Written under `mu`; atomic so that has_changed() and closed(), which a
    // loop may ask before every record it handles, need no lock.
    std::atomic<std::uint64_t> version{0};
    std::atomic<bool> closed{false};  // the sender is gone
    WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The sending end. Move-only; destroying it closes the watch.
template <class T>
class WatchSender {
  public:
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Publishes `value` as a new version and wakes every waiting receiver.
    // The replaced value is destroyed outside the watch's lock.
    void send(T value) {
        detail::WakeList wake;  // completes after the unlock below
        std::lock_guard lock(st_->mu);
        using std::swap;
        swap(st_->value, value);
        st_->version.fetch_add(1, std::memory_order_release);
        st_->waiters.take_all(wake);
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(st_->mu);
        return st_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(st_->mu);
        return WatchReceiver<T>(st_, st_->version.load(std::memory_order_relaxed));
    }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

    void close() noexcept {
        if (!st_) return;
        auto st = std::move(st_);
        detail::WakeList wake;
        std::lock_guard lock(st->mu);
        st->closed.store(true, std::memory_order_release);
        st->waiters.take_all(wake);
    }

    std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiving end. Copyable: each copy remembers its own last seen version.
template <class T>
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
    ~WatchReceiver() = default;

    // See the file comment. Throws operation_aborted when cancelled.
    asio::awaitable<bool> changed() {
        auto& st = *st_;
        std::shared_ptr<detail::WatchState<T>> keep;  // taken before the first suspension
        for (;;) {
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            {
                std::lock_guard lock(st.mu);
                const std::uint64_t version = st.version.load(std::memory_order_relaxed);
                if (version != seen_) {
                    seen_ = version;
                    co_return true;
                }
                if (st.closed.load(std::memory_order_relaxed)) co_return false;
            }
            if (!keep) keep = st_;
            const std::uint64_t seen = seen_;
            auto wait = detail::park_until(
                detail::CancelTarget{keep, &st.mu, &st.waiters}, [&st, seen](detail::WaitNode&) {
                    return st.version.load(std::memory_order_relaxed) != seen ||
                           st.closed.load(std::memory_order_relaxed);
                });
            co_await std::move(wait);
        }
    }

    // For rt::wait_any: ready when changed() would complete (a newer version,
    // or the sender gone). Marks nothing.
    WaitSource changed_source() const {
        return WaitSource(
            detail::CancelTarget{st_, &st_->mu, &st_->waiters},
            [](const void* context) noexcept {
                const auto* rx = static_cast<const WatchReceiver*>(context);
                return rx->has_changed() || rx->closed();
            },
            this);
    }

    // Whether a version newer than the last seen exists. Marks nothing.
    // Lock-free.
    bool has_changed() const { return st_->version.load(std::memory_order_acquire) != seen_; }

    // The sender is gone (a last value may still be unseen: has_changed()).
    // Lock-free.
    bool closed() const { return st_->closed.load(std::memory_order_acquire); }

    // A copy of the current value. Marks nothing.
    T borrow() const {
        std::lock_guard lock(st_->mu);
        return st_->value;
    }

    // A copy of the current value, marking its version seen.
    T borrow_and_update() {
        std::lock_guard lock(st_->mu);
        seen_ = st_->version.load(std::memory_order_relaxed);
        return st_->value;
    }

  private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
        : st_(std::move(st)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(st, 0);
    return {WatchSender<T>(std::move(st)), std::move(rx)};
}

}  // namespace tapewell::rt
