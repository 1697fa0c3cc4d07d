// AsyncMutex<T>: a mutex for coroutines that owns the value it protects.
//
//   AsyncMutex<DepthBook> book;
//   {
//       auto g = co_await book.lock();   // suspends the coroutine, never a thread
//       depth = co_await state->depth.load();   // a copy, read under the lock
//       g->apply(update);
//   }                                    // released here
//
// AsyncMutex<void> (alias AsyncLock) protects no value; it serialises a region.
//
// Contract:
// - lock() is strictly FIFO: waiters are served in the order they started
//   waiting, and a release hands the lock directly to the next waiter, so a
//   newcomer cannot overtake a queue (try_lock fails while anyone waits).
// - lock() is cancellable (terminal, partial or total cancellation via the
//   awaiting coroutine's cancellation slot, e.g. TaskHandle::abort): a
//   cancelled waiter throws operation_aborted and holds nothing. If the lock was handed over at the
//   same moment, the waiter receives the Guard anyway, or, if that result is
//   dropped, the Guard's destructor passes the lock on; a lock is never leaked.
//   Once a coroutine's cancellation state is cancelled, lock() throws
//   operation_aborted even when the lock is free.
// - A Guard may be held across suspension points and released on any thread.
//   It keeps the mutex's shared state alive: destroying the AsyncMutex while
//   it is held is safe, and coroutines already waiting are still served in
//   order (new ones cannot start, the object being gone).
// - The mutex is not reentrant: locking it again while holding a Guard in the
//   same coroutine waits forever.
// - Thread safety: every member may be called from any thread; T itself is
//   only protected for code that holds the Guard.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rt/wait.hpp"

namespace tapewell::rt {

namespace detail {

template <class T>
struct MutexValue {
    MutexValue() = default;
    template <class... Args>
    explicit MutexValue(std::in_place_t, Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
};

template <>
struct MutexValue<void> {};

template <class T>
struct MutexState : MutexValue<T> {
    using MutexValue<T>::MutexValue;

    Mutex mu;
    bool locked = false;  // also true while a handed-over lock travels to its waiter
    WaitList waiters;
};

}  // namespace detail

template <class T = void>
class AsyncMutex {
    using State = detail::MutexState<T>;

  public:
    // Proof of ownership; move-only. An empty Guard (default constructed,
    // moved from, or a failed try_lock) owns nothing.
    class Guard {
      public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept : st_(std::move(other.st_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                st_ = std::move(other.st_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        explicit operator bool() const noexcept { return st_ != nullptr; }

        template <class U = T>
            requires(!std::is_void_v<U>)
        U& operator*() const noexcept {
            return st_->value;
        }
        template <class U = T>
            requires(!std::is_void_v<U>)
        U* operator->() const noexcept {
            return &st_->value;
        }

        // Releases early; the Guard is empty afterwards. Hands the lock to the
        // first waiter, if any.
        void unlock() noexcept {
            if (st_) release(std::move(st_));
        }

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    AsyncMutex()
        requires(std::is_void_v<T> || std::is_default_constructible_v<T>)
        : st_(std::make_shared<State>()) {}

    template <class... Args>
        requires(!std::is_void_v<T> && sizeof...(Args) > 0 && std::is_constructible_v<T, Args...>)
    explicit AsyncMutex(Args&&... args)
        : st_(std::make_shared<State>(std::in_place, std::forward<Args>(args)...)) {}

    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits (FIFO) for the lock. Throws operation_aborted when cancelled.
    asio::awaitable<Guard> lock() {
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        if (Guard g = try_lock()) co_return g;
        std::shared_ptr<State> st = st_;
        auto wait = detail::park_for_value<Guard>(
            detail::CancelTarget{st, &st->mu, &st->waiters}, [st](detail::WaitNode& node) {
                if (st->locked || !st->waiters.empty()) return false;
                st->locked = true;
                static_cast<detail::ValueNode<Guard>&>(node).value.emplace(Guard(st));
                return true;
            });
        co_return co_await std::move(wait);
    }

    // A copy of the value, read under the lock: the one-line form of
    // `{ auto g = co_await m.lock(); v = *g; }`.
    template <class U = T>
        requires(!std::is_void_v<U>)
    asio::awaitable<U> load() {
        Guard g = co_await lock();
        co_return *g;
    }

    // Replaces the value under the lock. Pass a named value or std::move of
    // one: a temporary built inside the co_await operand trips GCC 12.
    template <class U = T>
        requires(!std::is_void_v<U>)
    asio::awaitable<void> store(U value) {
        Guard g = co_await lock();
        *g = std::move(value);
    }

    // The lock if it is free and nobody waits for it, else an empty Guard.
    Guard try_lock() {
        std::lock_guard lock(st_->mu);
        if (st_->locked || !st_->waiters.empty()) return Guard();
        st_->locked = true;
        return Guard(st_);
    }

  private:
    static void release(std::shared_ptr<State> st) noexcept {
        State& s = *st;         // kept alive by `st` or by the Guard it moves into
        detail::WakeList wake;  // completes after the unlock below
        std::lock_guard lock(s.mu);
        if (detail::WaitNode* next = s.waiters.pop_claimed()) {
            // Ownership moves straight to the waiter; `locked` stays true.
            static_cast<detail::ValueNode<Guard>*>(next)->value.emplace(Guard(std::move(st)));
            wake.push(next);
        } else {
            s.locked = false;
        }
    }

    std::shared_ptr<State> st_;
};

using AsyncLock = AsyncMutex<void>;

}  // namespace tapewell::rt
