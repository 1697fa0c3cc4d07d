// Waiting machinery shared by the async building blocks (mutex, watch, queue,
// task join). Not for direct use outside tapewell/rt.
//
// A coroutine that has to wait for a primitive becomes a WaitNode parked in
// one of the primitive's WaitLists. The node is finished exactly once, by
// whichever of three parties claims it first:
//   - the primitive, when the awaited condition holds (completes with success);
//   - the operation's cancellation slot (completes with operation_aborted);
//   - the WaitRegistry of the handler's execution context, when that context
//     shuts down with the wait still pending (the handler is destroyed without
//     running, which frees the suspended coroutine and with it any reference
//     cycle through the primitive's shared state).
// Completion always posts the handler to its associated executor; a handler
// never runs inside the call that woke it.
//
// Thread safety: a WaitList is guarded by its owner's detail::Mutex; the
// registry has its own mutex and never takes a primitive's mutex. The
// cancellation handler runs where the cancellation signal is emitted, which
// for coroutines spawned by rt::spawn is the task's strand.
//
// A coroutine that waits for one of several things parks in all of them at
// once through rt::wait_any (rt/wait_any.hpp). rt waits are not combined
// with Asio's awaitable operators (`||`): an operation that is ready when it
// is awaited completes without suspending, so a losing branch of such a race
// may already have taken what it waited for.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tapewell::rt::detail {

// The lock of every primitive's shared state. Critical sections are a few
// dozen nanoseconds, and the other runtime thread is often the one holding
// it, so a waiter spins (reading, not writing, the lock's cache line) for
// about as long as a critical section lasts, then gives its time slice away;
// it never sleeps in the kernel for a lock that is about to be free.
class Mutex {
  public:
    Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept {
        for (;;) {
            if (!locked_.exchange(true, std::memory_order_acquire)) return;
            for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
                if (spins < kSpins)
                    cpu_relax();
                else
                    std::this_thread::yield();  // the holder may have been preempted
            }
        }
    }
    bool try_lock() noexcept {
        return !locked_.load(std::memory_order_relaxed) &&
               !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

  private:
    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    static constexpr int kSpins = 64;
    std::atomic<bool> locked_{false};
};

class WaitRegistry;

// One suspended wait. Reference counted: the creator, the WaitList that parks
// it and the registry each hold one reference while they know the node.
class WaitNode {
  public:
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // True for exactly one caller: the one allowed to complete or abandon.
    // A node that belongs to a group (wait_any) shares the group's claim, so
    // that of all the group's nodes only one is ever finished.
    bool claim() noexcept {
        WaitNode* owner = claim_owner_ != nullptr ? claim_owner_ : this;
        return !owner->claimed_.exchange(true, std::memory_order_acq_rel);
    }
    bool claimed() const noexcept {
        const WaitNode* owner = claim_owner_ != nullptr ? claim_owner_ : this;
        return owner->claimed_.load(std::memory_order_acquire);
    }

    std::uint64_t id() const noexcept { return id_; }

    // Posts the handler with `ec` (and the node's value, if it has one).
    virtual void complete(std::error_code ec) noexcept = 0;
    // Destroys the handler without running it.
    virtual void abandon() noexcept = 0;

  protected:
    WaitNode() noexcept;
    // A member of `owner`'s group: claimed together with it. Set before the
    // node is visible to any other thread; `owner` must outlive this node.
    explicit WaitNode(WaitNode* owner) noexcept;
    virtual ~WaitNode() = default;

  private:
    friend class WaitList;
    friend class WakeList;
    friend class WaitRegistry;

    std::atomic<int> refs_{1};
    std::atomic<bool> claimed_{false};
    WaitNode* const claim_owner_ = nullptr;
    const std::uint64_t id_;
    // WaitList links, guarded by the list owner's mutex.
    WaitNode* prev_ = nullptr;
    WaitNode* next_ = nullptr;
    // Registry links, guarded by registry_->mu_ (registry_ is set once, before
    // the node is visible to any other thread).
    WaitRegistry* registry_ = nullptr;
    bool registered_ = false;
    WaitNode* reg_prev_ = nullptr;
    WaitNode* reg_next_ = nullptr;
};

// A node whose successful completion carries a value (a lock guard).
template <class V>
class ValueNode : public WaitNode {
  public:
    std::optional<V> value;  // set by the claimer before complete()
};

// Finishes a claimed node: leaves the registry, posts the handler, drops one
// reference (the one the caller held).
void finish(WaitNode* node, std::error_code ec) noexcept;

// Claimed nodes gathered under a primitive's lock, finished after the lock
// is released. Declare it before the lock so that it runs after the unlock.
class WakeList {
  public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
    ~WakeList() { run({}); }

    void push(WaitNode* node) noexcept;  // takes over one reference
    bool empty() const noexcept { return head_ == nullptr; }
    void run(std::error_code ec) noexcept;

  private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// FIFO of parked nodes; every member function needs the owner's mutex.
class WaitList {
  public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Nodes still parked when the owner goes away complete with operation_aborted.
    ~WaitList();

    bool empty() const noexcept { return head_ == nullptr; }
    void push_back(WaitNode* node) noexcept;  // adds a reference
    // The first node that can still be claimed, claimed, with the list's
    // reference passed to the caller; nullptr when none. Nodes abandoned by a
    // shut-down registry are dropped on the way.
    WaitNode* pop_claimed() noexcept;
    // Moves up to `max` claimed nodes into `out`.
    void take(WakeList& out, std::size_t max) noexcept;
    void take_all(WakeList& out) noexcept { take(out, static_cast<std::size_t>(-1)); }
    // For cancellation: removes the node at `node` if it is still parked and
    // still the wait numbered `id`; returns it claimed, or nullptr.
    WaitNode* remove_for_cancel(const WaitNode* node, std::uint64_t id) noexcept;

  private:
    void unlink(WaitNode* node) noexcept;

    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// Per execution context: every pending wait whose handler belongs to it, so
// that shutting the context down destroys those handlers (asio does the same
// for its own pending operations).
class WaitRegistry final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;

    explicit WaitRegistry(asio::execution_context& owner);
    ~WaitRegistry() override;

    void add(WaitNode* node);                     // adds a reference
    static void remove(WaitNode* node) noexcept;  // drops it, if still registered

  private:
    void shutdown() override;

    std::mutex mu_;
    WaitNode* head_ = nullptr;
    bool shut_down_ = false;
};

// A waiting operation's handler, kept together with outstanding work on its
// executor (so the executor's context keeps running) until it is posted with
// the completion's arguments or destroyed unrun.
template <class Handler>
class PendingHandler {
  public:
    explicit PendingHandler(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    // Posts the handler with `args` to its executor; once.
    template <class... Args>
    void post(Args... args) {
        auto work = std::move(*work_);
        work_.reset();
        asio::post(work, [h = std::move(*handler_), ... args = std::move(args)]() mutable {
            std::move(h)(std::move(args)...);
        });
        handler_.reset();
    }

    // Destroys the handler without running it.
    void reset() noexcept {
        handler_.reset();
        work_.reset();
    }

  private:
    using Work =
        std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                           asio::execution::outstanding_work.tracked))>;
    std::optional<Work> work_;
    std::optional<Handler> handler_;
};

// A parked wait for a handler of type Handler, completing with (error_code).
template <class Handler>
class WaitOp final : public WaitNode {
  public:
    explicit WaitOp(Handler handler) : handler_(std::move(handler)) {}

    void complete(std::error_code ec) noexcept override { handler_.post(ec); }
    void abandon() noexcept override { handler_.reset(); }

  private:
    PendingHandler<Handler> handler_;
};

// A parked wait completing with (error_code, V); V{} is passed on failure.
template <class Handler, class V>
class ValueWaitOp final : public ValueNode<V> {
  public:
    explicit ValueWaitOp(Handler handler) : handler_(std::move(handler)) {}

    void complete(std::error_code ec) noexcept override {
        V v = this->value ? std::move(*this->value) : V{};
        this->value.reset();
        handler_.post(ec, std::move(v));
    }

    void abandon() noexcept override {
        handler_.reset();
        this->value.reset();
    }

  private:
    PendingHandler<Handler> handler_;
};

// Where a parked node lives, for its cancellation handler. `owner` is the
// primitive's shared state; it is held weakly so that a stale handler left in
// a slot keeps nothing alive.
struct CancelTarget {
    std::weak_ptr<void> owner;
    Mutex* mu = nullptr;
    WaitList* list = nullptr;
};

class CancelHandler {
  public:
    CancelHandler(CancelTarget target, const WaitNode* node)
        : target_(std::move(target)), node_(node), id_(node->id()) {}

    void operator()(asio::cancellation_type_t type) noexcept {
        // Waiting has no side effect, so terminal, partial and total
        // cancellation all simply end the wait.
        if (type == asio::cancellation_type::none) return;
        auto keep = target_.owner.lock();
        if (!keep) return;
        WaitNode* node = nullptr;
        {
            std::lock_guard lock(*target_.mu);
            node = target_.list->remove_for_cancel(node_, id_);
        }
        if (node != nullptr) finish(node, asio::error::operation_aborted);
    }

  private:
    CancelTarget target_;
    const WaitNode* node_;  // compared, never dereferenced
    std::uint64_t id_;
};

// Parks `handler` on target.list unless `ready(node)`, evaluated under
// target.mu, says the wait is already over (ready may fill the node's value).
template <class Op, class Handler, class Ready>
void park(Handler handler, const CancelTarget& target, Ready& ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto& registry = asio::use_service<WaitRegistry>(
        asio::query(executor, asio::execution::context_as_t<asio::execution_context&>()));
    auto* op = new Op(std::move(handler));
    // Registered before it can be finished, so that finishing always finds it.
    registry.add(op);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(target, op);
    bool now = false;
    {
        std::lock_guard lock(*target.mu);
        if (ready(*op))
            now = op->claim();
        else
            target.list->push_back(op);
    }
    if (now)
        finish(op, {});
    else
        op->release();
}

// Suspends until ready() holds, as signalled by the owner of target.list
// waking the node. Throws operation_aborted when cancelled.
//
// Callers build the awaitable in a named local and then co_await
// std::move(local): GCC 12 can destroy a temporary that has a destructor
// twice when it sits in the same full-expression as a co_await (seen here as
// a CancelTarget's weak_ptr released twice). For the same compiler, the rt
// code keeps co_await out of conditions (`if (!co_await x)` corrupted a
// member coroutine's frame) and stores the result in a named variable.
template <class Ready>
asio::awaitable<void> park_until(CancelTarget target, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [target = std::move(target), ready = std::move(ready)](auto handler) mutable {
            park<WaitOp<decltype(handler)>>(std::move(handler), target, ready);
        },
        asio::use_awaitable);
}

// As park_until, completing with a value produced by ready() or by the owner.
template <class V, class Ready>
asio::awaitable<V> park_for_value(CancelTarget target, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, V)>(
        [target = std::move(target), ready = std::move(ready)](auto handler) mutable {
            park<ValueWaitOp<decltype(handler), V>>(std::move(handler), target, ready);
        },
        asio::use_awaitable);
}

inline void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace tapewell::rt::detail
