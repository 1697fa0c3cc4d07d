// Tasks: coroutines started on the runtime, each on its own strand.
//
//   TaskHandle t = spawn(rt.executor(), depth_loop(...), "depth loop");
//   t.abort();                 // from any thread
//   co_await t.join();         // until it has ended, whatever the outcome
//
// Contract:
// - spawn() starts `task` on a new strand of `executor` and returns at once.
//   Everything the coroutine awaits resumes on that strand, so the task never
//   runs on two threads at once.
// - An exception escaping the task is logged at ERROR under the target
//   "tapewell::rt" with the task's name and never ends the process. The
//   operation_aborted with which an aborted task normally ends is not an
//   error and is not logged.
// - TaskHandle is move-only. Dropping it leaves the task running.
// - abort() may be called from any thread, any number of times, before,
//   during or after the run (while the execution context exists). It posts a terminal cancellation
//   to the task's strand: the await in progress ends with operation_aborted, and so does every
//   later await of the coroutine (asio's own operations and the rt primitives alike), unless the
//   coroutine resets its cancellation state. A task that has not started yet ends at its first
//   await.
// - join() completes once the task has finished (returned, thrown or been
//   aborted). It is itself cancellable (terminal, partial, total); a
//   cancelled join() throws operation_aborted and leaves the task alone.
// - finished() is a non-blocking check, safe from any thread.
// - A task still pending when its execution context is destroyed is
//   destroyed with it, without running further; join() never completes then.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

namespace tapewell::rt {

namespace detail {
struct TaskState;
}

class TaskHandle {
  public:
    TaskHandle() noexcept = default;  // refers to no task
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() = default;

    // Whether this handle refers to a task.
    explicit operator bool() const noexcept { return st_ != nullptr; }

    // Requests terminal cancellation of the task; returns at once.
    void abort() const;

    // Waits until the task has finished; at once for an empty handle.
    asio::awaitable<void> join() const;

    // The task has finished (an empty handle counts as finished).
    bool finished() const noexcept;

    // The name given to spawn(); empty for an empty handle.
    const std::string& name() const noexcept;

  private:
    friend TaskHandle spawn(const asio::any_io_executor&, asio::awaitable<void>, std::string);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> st) noexcept;
    std::shared_ptr<detail::TaskState> st_;
};

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                 std::string name);

// spawn() without a handle: the task can be neither aborted nor joined.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string name);

}  // namespace tapewell::rt
