// Runtime: the program's asynchronous runtime, an io_context run by a small
// pool of threads.
//
// Contract:
// - The constructor starts `threads` threads (at least one; default 2), each
//   running the io_context until the Runtime is destroyed. A work guard keeps
//   them running while there is nothing to do; idle threads sleep, never spin.
// - executor() hands out the io_context's executor; it is not a strand, so
//   handlers posted to it directly may run concurrently. Coroutines should be
//   started with rt::spawn, which gives each its own strand.
// - An exception that escapes a handler is logged at ERROR under
//   "tapewell::rt" and the thread goes back to running the io_context.
// - The destructor stops the io_context, joins every thread and then
//   destroys the io_context, which destroys every pending handler and
//   suspended coroutine (including coroutines waiting on rt primitives)
//   without running them. It must run on a thread that is not one of the
//   runtime's own (it terminates the process otherwise); any other thread,
//   including the one that created it, is fine.
// - Not copyable or movable.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace tapewell::rt {

class Runtime {
  public:
    explicit Runtime(std::size_t threads = 2);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() noexcept { return context_.get_executor(); }
    asio::io_context& context() noexcept { return context_; }

    std::size_t thread_count() const noexcept { return threads_.size(); }

    // Whether the calling thread is one of the runtime's threads.
    bool on_runtime_thread() const noexcept;

  private:
    void run_thread(std::size_t index) noexcept;

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tapewell::rt
