#include "rt/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "rt/wait.hpp"

namespace tapewell::rt {

namespace detail {

struct TaskState {
    TaskState(std::string task_name, asio::strand<asio::any_io_executor> task_strand)
        : name(std::move(task_name)), strand(std::move(task_strand)) {}

    const std::string name;
    const asio::strand<asio::any_io_executor> strand;
    // Emitted only on `strand`: a cancellation_signal is not thread-safe.
    asio::cancellation_signal signal;
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
    detail::Mutex mu;
    bool done = false;  // under mu; `finished` mirrors it for lock-free reads
    WaitList joiners;
};

}  // namespace detail

namespace {

// operation_aborted, thrown by the await in progress, is how an aborted task
// ends.
bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void log_escaped(const detail::TaskState& st, std::exception_ptr e) noexcept {
    try {
        if (st.abort_requested.load(std::memory_order_relaxed) && is_operation_aborted(e)) return;
        try {
            std::rethrow_exception(std::move(e));
        } catch (const std::exception& error) {
            log::get(log::kTargetRt)->error("Task {} failed: {}", st.name, error.what());
        } catch (...) {
            log::get(log::kTargetRt)->error("Task {} failed: unknown exception", st.name);
        }
    } catch (...) {
        // Logging itself failed; a task must never take the process down.
    }
}

void on_task_done(detail::TaskState& st, std::exception_ptr e) noexcept {
    if (e) log_escaped(st, std::move(e));
    detail::WakeList wake;  // completes after the unlock below
    std::lock_guard lock(st.mu);
    st.done = true;
    st.finished.store(true, std::memory_order_release);
    st.joiners.take_all(wake);
}

std::shared_ptr<detail::TaskState> start(const asio::any_io_executor& executor,
                                         asio::awaitable<void> task, std::string name) {
    auto st = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(executor));
    // co_spawn connects the task's cancellation state to st->signal right
    // here, on the calling thread, before any emit can be posted.
    asio::co_spawn(
        st->strand, std::move(task),
        asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) noexcept {
            on_task_done(*st, std::move(e));
        }));
    return st;
}

}  // namespace

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> st) noexcept : st_(std::move(st)) {}

void TaskHandle::abort() const {
    if (!st_) return;
    st_->abort_requested.store(true, std::memory_order_relaxed);
    asio::post(st_->strand, [st = st_] {
        if (!st->finished.load(std::memory_order_acquire))
            st->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> TaskHandle::join() const {
    std::shared_ptr<detail::TaskState> st = st_;
    if (!st) co_return;
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (st->finished.load(std::memory_order_acquire)) co_return;
    auto wait = detail::park_until(detail::CancelTarget{st, &st->mu, &st->joiners},
                                   [&state = *st](detail::WaitNode&) { return state.done; });
    co_await std::move(wait);
}

bool TaskHandle::finished() const noexcept {
    return !st_ || st_->finished.load(std::memory_order_acquire);
}

const std::string& TaskHandle::name() const noexcept {
    static const std::string empty;
    return st_ ? st_->name : empty;
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                 std::string name) {
    return TaskHandle(start(executor, std::move(task), std::move(name)));
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string name) {
    start(executor, std::move(task), std::move(name));
}

}  // namespace tapewell::rt
