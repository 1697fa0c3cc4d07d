// A bounded first-in first-out queue between coroutines (and threads).
//
//   auto [tx, rx] = make_bounded_queue<DepthUpdate>(1000);
//   producer:  const bool sent = co_await tx.send(std::move(rec));  // false: reader gone
//   consumer:  for (;;) {
//                  std::optional<DepthUpdate> rec = co_await rx.recv();
//                  if (!rec) break;                            // ended
//                  ...
//              }
//
// Contract:
// - Capacity is fixed at creation (> 0). send() waits while the queue is
//   full; try_send() fails instead.
// - Senders are copyable and counted; there is exactly one receiver
//   (move-only). The queue has ended once every sender is gone and every
//   queued item has been received: items queued before the last sender went
//   away are always delivered first.
// - When the receiver is destroyed, queued items are destroyed, send() and
//   try_send() return false (the item is not queued) and receiver_gone()
//   completes.
// - Items are never lost, duplicated or reordered. That includes
//   cancellation: a send() or recv() that throws operation_aborted has queued
//   or taken nothing. (A send() that throws drops the item it was given.)
// - Every waiting operation is cancellable (terminal, partial, total) through
//   the awaiting coroutine's cancellation slot. Once a coroutine's
//   cancellation state is cancelled, its waits throw operation_aborted.
// - The receiver takes items from the shared buffer up to 64 at a time and
//   hands them out from its own buffer; taken items count as received (their
//   room goes back to the senders at once) and are included in size(). So a
//   producer can run up to capacity + 64 items ahead of the consumer's
//   processing, never more.
// - Fast path: try_send / try_send_some / try_recv / try_recv_batch take one short,
//   uncontended lock (try_recv only once per 64 items) and allocate nothing;
//   a waiting peer is woken by one post to its executor. Awaited send()/recv() that need not wait
//   do not suspend.
// - Waiting on this queue and something else at once: rt::wait_any with
//   readable_source() or receiver_gone_source(), then the try_ operations.
//   send(), recv() and wait_readable() are not raced with Asio's awaitable
//   operators (`||`): see rt/wait.hpp.
// - Thread safety: every member may be called from any thread, but one
//   sender or receiver object must not be used by two coroutines at once
//   (copy a sender instead). The object must outlive its pending operations.
// - Blocked senders wake when room appears; among several blocked senders
//   the order of service is not guaranteed.
//
// Why not asio::experimental::concurrent_channel (Asio 1.22): for this
// program it would lose draining after the end (its close() discards what is
// buffered, so a stream's last rows and its final error would go), a
// receiver-gone signal (receiver_gone(), by which the client drops rows for
// a consumer that left), batched takes (try_recv_batch; the channel takes one
// item per lock) and a wait that takes nothing (wait_readable() and
// readable_source() for wait_any; the channel's only wait is a receive). It
// would also cost: bench/rt_bench.cpp, same producer (try_send, awaited send
// when full), capacity 1000, medians of 5 in one run, M items/s, queue vs
// channel: one awaited receive per item 7.1 vs 0.54 (int64), 4.0 vs 0.48
// (64-byte record; the channel suspends on every receive); polled 13.4 vs 7.1
// and 5.8 vs 2.6.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/wait.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::rt {

namespace detail {

// Fixed-capacity ring of T; storage allocated once.
template <class T>
class Ring {
  public:
    explicit Ring(std::size_t capacity)
        : data_(capacity > 0 ? std::allocator<T>().allocate(capacity) : nullptr), cap_(capacity) {}
    Ring(Ring&& other) noexcept { swap(other); }
    Ring& operator=(Ring&& other) noexcept {
        Ring tmp(std::move(other));
        swap(tmp);
        return *this;
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        while (size_ > 0) pop_discard();
        if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
    }

    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == cap_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t room() const noexcept { return cap_ - size_; }
    std::size_t capacity() const noexcept { return cap_; }

    void push(T&& value) {
        std::size_t tail = head_ + size_;
        if (tail >= cap_) tail -= cap_;
        std::construct_at(data_ + tail, std::move(value));
        ++size_;
    }

    T pop() {
        T& slot = data_[head_];
        T value(std::move(slot));
        std::destroy_at(&slot);
        advance();
        return value;
    }

  private:
    void pop_discard() noexcept {
        std::destroy_at(data_ + head_);
        advance();
    }
    void advance() noexcept {
        if (++head_ == cap_) head_ = 0;
        --size_;
    }
    void swap(Ring& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(cap_, other.cap_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

    T* data_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

enum class QueuePoll { Ready, Blocked, Closed };

template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : ring(cap), capacity(cap) {}

    Mutex mu;
    Ring<T> ring;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList readers;  // waiting for an item or the end
    WaitList writers;  // waiting for room or the receiver's end
    WaitList gone;     // waiting for the receiver's end

    // All of the following need `mu`.
    bool readable() const noexcept { return !ring.empty() || senders == 0 || !receiver_alive; }
    bool writable() const noexcept { return !receiver_alive || !ring.full(); }
    void wake_writers(WakeList& wake) noexcept {
        if (!writers.empty()) writers.take(wake, ring.room());
    }

    // Ready: `item` was queued (moved from). Blocked: full. Closed: no receiver.
    QueuePoll push(T& item) {
        WakeList wake;  // completes after the unlock below
        std::lock_guard lock(mu);
        if (!receiver_alive) return QueuePoll::Closed;
        if (ring.full()) return QueuePoll::Blocked;
        ring.push(std::move(item));
        if (!readers.empty()) readers.take_all(wake);
        return QueuePoll::Ready;
    }

    // Queues items from the front of `items` while there is room, moving
    // from them; returns how many. 0: full, or no receiver.
    std::size_t push_some(std::span<T> items) {
        WakeList wake;
        std::lock_guard lock(mu);
        if (!receiver_alive) return 0;
        const std::size_t n = std::min(ring.room(), items.size());
        for (std::size_t i = 0; i < n; ++i) ring.push(std::move(items[i]));
        if (n > 0 && !readers.empty()) readers.take_all(wake);
        return n;
    }

    // Ready: `out` holds the next item. Blocked: empty. Closed: ended.
    QueuePoll pop(std::optional<T>& out) {
        WakeList wake;
        std::lock_guard lock(mu);
        if (ring.empty())
            return (senders == 0 || !receiver_alive) ? QueuePoll::Closed : QueuePoll::Blocked;
        out.emplace(ring.pop());
        wake_writers(wake);
        return QueuePoll::Ready;
    }

    // Moves as many queued items as `out` has room for. Ready: `out` got at
    // least one. Blocked: empty. Closed: ended.
    QueuePoll pop_into(Ring<T>& out) {
        WakeList wake;
        std::lock_guard lock(mu);
        if (ring.empty())
            return (senders == 0 || !receiver_alive) ? QueuePoll::Closed : QueuePoll::Blocked;
        for (std::size_t n = std::min(ring.size(), out.room()); n > 0; --n) out.push(ring.pop());
        wake_writers(wake);
        return QueuePoll::Ready;
    }

    QueuePoll probe_pop() {
        std::lock_guard lock(mu);
        if (!ring.empty()) return QueuePoll::Ready;
        return (senders == 0 || !receiver_alive) ? QueuePoll::Closed : QueuePoll::Blocked;
    }

    // A sender that was woken for room but will not use it passes the
    // wake-up on, so that another blocked sender is not left waiting.
    void pass_on_room() noexcept {
        WakeList wake;
        std::lock_guard lock(mu);
        if (receiver_alive) wake_writers(wake);
    }
};

}  // namespace detail

template <class T>
class QueueReceiver;

// A sending end. Copyable; the queue ends when the last copy is gone.
template <class T>
class QueueSender {
    using State = detail::QueueState<T>;

  public:
    QueueSender(const QueueSender& other) : st_(other.st_) {
        if (st_) {
            std::lock_guard lock(st_->mu);
            ++st_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(const QueueSender& other) {
        if (this != &other) *this = QueueSender(other);
        return *this;
    }
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            drop();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    ~QueueSender() { drop(); }

    // Queues `item`, waiting while the queue is full. Returns false, dropping
    // the item, when the receiver is gone. Throws operation_aborted when
    // cancelled (nothing queued).
    asio::awaitable<bool> send(T item) {
        if (!st_) co_return false;
        State& st = *st_;
        std::shared_ptr<State> keep;  // taken before the first suspension
        for (;;) {
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            const detail::QueuePoll r = st.push(item);
            if (r == detail::QueuePoll::Ready) co_return true;
            if (r == detail::QueuePoll::Closed) co_return false;
            if (!keep) keep = st_;
            auto wait = detail::park_until(detail::CancelTarget{keep, &st.mu, &st.writers},
                                           [&st](detail::WaitNode&) { return st.writable(); });
            co_await std::move(wait);
            const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                st.pass_on_room();
                throw asio::system_error(asio::error::operation_aborted);
            }
        }
    }

    // Queues `item` (moving from it) if there is room and a receiver; else
    // returns false and leaves `item` untouched.
    bool try_send(T& item) { return st_ && st_->push(item) == detail::QueuePoll::Ready; }

    // Queues as many items from the front of `items` as there is room for,
    // in order, moving from them, under one lock and with at most one wake-up
    // of the receiver; returns how many. The rest are left untouched. 0 when
    // the queue is full or the receiver is gone (closed() tells which).
    std::size_t try_send_some(std::span<T> items) { return st_ ? st_->push_some(items) : 0; }

    // Completes once the receiver is gone (at once if it already is).
    // Throws operation_aborted when cancelled.
    asio::awaitable<void> receiver_gone() {
        if (!st_) co_return;
        State& st = *st_;
        std::shared_ptr<State> keep = st_;
        for (;;) {
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            {
                std::lock_guard lock(st.mu);
                if (!st.receiver_alive) co_return;
            }
            auto wait = detail::park_until(detail::CancelTarget{keep, &st.mu, &st.gone},
                                           [&st](detail::WaitNode&) { return !st.receiver_alive; });
            co_await std::move(wait);
        }
    }

    // For rt::wait_any: ready once the receiver is gone. Needs a sender that
    // has not been moved from.
    WaitSource receiver_gone_source() const {
        return WaitSource(
            detail::CancelTarget{st_, &st_->mu, &st_->gone},
            [](const void* context) noexcept {
                return !static_cast<const State*>(context)->receiver_alive;
            },
            st_.get());
    }

    // The receiver is gone: nothing sent from now on will be received.
    bool closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return !st_->receiver_alive;
    }

    std::size_t capacity() const { return st_ ? st_->capacity : 0; }

  private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
    explicit QueueSender(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}

    void drop() noexcept {
        if (!st_) return;
        auto st = std::move(st_);
        detail::WakeList wake;
        std::lock_guard lock(st->mu);
        if (--st->senders == 0) st->readers.take_all(wake);
    }

    std::shared_ptr<State> st_;
};

// The receiving end. Move-only; destroying it closes the queue for senders.
template <class T>
class QueueReceiver {
    using State = detail::QueueState<T>;

  public:
    QueueReceiver(QueueReceiver&& other) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            st_ = std::move(other.st_);
            taken_ = std::move(other.taken_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { drop(); }

    // The next item, waiting while the queue is empty; nullopt once the queue
    // has ended. Throws operation_aborted when cancelled (nothing taken).
    asio::awaitable<std::optional<T>> recv() {
        if (!st_) co_return std::nullopt;
        State& st = *st_;
        std::shared_ptr<State> keep;  // taken before the first suspension
        for (;;) {
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            const detail::QueuePoll r =
                taken_.empty() ? st.pop_into(taken_) : detail::QueuePoll::Ready;
            if (r == detail::QueuePoll::Ready) co_return taken_.pop();
            if (r == detail::QueuePoll::Closed) co_return std::nullopt;
            if (!keep) keep = st_;
            auto wait = detail::park_until(detail::CancelTarget{keep, &st.mu, &st.readers},
                                           [&st](detail::WaitNode&) { return st.readable(); });
            co_await std::move(wait);
        }
    }

    // The next item if one is queued; nullopt when empty or ended (ended()
    // tells which).
    std::optional<T> try_recv() {
        if (taken_.empty() && (!st_ || st_->pop_into(taken_) != detail::QueuePoll::Ready))
            return std::nullopt;
        return taken_.pop();
    }

    // Appends up to `max` queued items to `out`, in order; returns how many.
    // `out` keeps its capacity between calls, so a reused vector does not
    // allocate once it has grown to the queue's capacity.
    std::size_t try_recv_batch(std::vector<T>& out, std::size_t max) {
        if (!st_ || max == 0) return 0;
        State& st = *st_;
        out.reserve(out.size() + std::min(max, st.capacity + taken_.size()));
        std::size_t n = 0;
        for (; n < max && !taken_.empty(); ++n) out.push_back(taken_.pop());
        // A bounded number of items per lock hold, so that a large batch does
        // not keep the producer waiting for the whole copy.
        while (n < max) {
            detail::WakeList wake;
            std::lock_guard lock(st.mu);
            const std::size_t chunk = std::min({max - n, st.ring.size(), kTakeAtOnce});
            if (chunk == 0) break;
            for (std::size_t i = 0; i < chunk; ++i) out.push_back(st.ring.pop());
            st.wake_writers(wake);
            n += chunk;
        }
        return n;
    }

    // Completes when an item is queued or the queue has ended, taking
    // nothing. Throws operation_aborted when cancelled.
    asio::awaitable<void> wait_readable() {
        if (!st_) co_return;
        State& st = *st_;
        std::shared_ptr<State> keep;
        for (;;) {
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            if (!taken_.empty() || st.probe_pop() != detail::QueuePoll::Blocked) co_return;
            if (!keep) keep = st_;
            auto wait = detail::park_until(detail::CancelTarget{keep, &st.mu, &st.readers},
                                           [&st](detail::WaitNode&) { return st.readable(); });
            co_await std::move(wait);
        }
    }

    // For rt::wait_any: ready when an item is queued or the queue has ended
    // (what wait_readable() waits for). Needs a receiver that has not been
    // moved from.
    WaitSource readable_source() const {
        return WaitSource(
            detail::CancelTarget{st_, &st_->mu, &st_->readers},
            [](const void* context) noexcept {
                const auto* rx = static_cast<const QueueReceiver*>(context);
                return !rx->taken_.empty() || rx->st_->readable();
            },
            this);
    }

    // Every sender is gone and nothing is left to receive.
    bool ended() const {
        return taken_.empty() && (!st_ || st_->probe_pop() == detail::QueuePoll::Closed);
    }

    // Items queued right now.
    std::size_t size() const {
        if (!st_) return taken_.size();
        std::lock_guard lock(st_->mu);
        return taken_.size() + st_->ring.size();
    }

    std::size_t capacity() const { return st_ ? st_->capacity : 0; }

  private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<State> st)
        : st_(std::move(st)), taken_(std::min(st_->capacity, kTakeAtOnce)) {}

    void drop() noexcept {
        if (!st_) return;
        auto st = std::move(st_);
        detail::Ring<T> doomed(0);  // queued items die after the unlock
        detail::WakeList wake;
        std::lock_guard lock(st->mu);
        st->receiver_alive = false;
        doomed = std::move(st->ring);
        st->writers.take_all(wake);
        st->gone.take_all(wake);
        st->readers.take_all(wake);
    }

    // Items move from the shared ring into `taken_` up to kTakeAtOnce at a
    // time, so that a consumer taking them one by one locks the queue once
    // per batch instead of once per item, sharing the lock's cache line with
    // the producer's thread that much less. They count as received: their
    // room is the senders' again at once, and only this receiver sees them.
    static constexpr std::size_t kTakeAtOnce = 64;

    std::shared_ptr<State> st_;
    detail::Ring<T> taken_;
};

// Throws std::invalid_argument when capacity is 0.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("bounded queue capacity must be positive");
    auto st = std::make_shared<detail::QueueState<T>>(capacity);
    QueueReceiver<T> rx(st);
    return {QueueSender<T>(std::move(st)), std::move(rx)};
}

}  // namespace tapewell::rt
