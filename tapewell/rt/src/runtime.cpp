#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

#include "core/log.hpp"

namespace tapewell::rt {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(std::clamp<std::size_t>(threads, 1, 64))),
      work_(context_.get_executor()) {
    const std::size_t n = std::max<std::size_t>(threads, 1);
    threads_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run_thread(i); });
    } catch (...) {
        // Without this the already started threads would be joinable at
        // destruction of the vector, which terminates.
        context_.stop();
        for (auto& t : threads_) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    if (on_runtime_thread()) {
        log::get(log::kTargetRt)->critical("Runtime destroyed from one of its own threads");
        std::terminate();
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    // context_ is destroyed after this body (members in reverse order); that
    // destroys what is still pending, now that no thread runs it.
}

bool Runtime::on_runtime_thread() const noexcept {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [self](const std::thread& t) { return t.get_id() == self; });
}

void Runtime::run_thread(std::size_t index) noexcept {
    const std::string name = "tapewell-rt-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
        try {
            context_.run();
            return;  // stopped
        } catch (const std::exception& e) {
            try {
                log::get(log::kTargetRt)
                    ->error("Unhandled exception on runtime thread: {}", e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                log::get(log::kTargetRt)->error("Unhandled exception on runtime thread");
            } catch (...) {
            }
        }
    }
}

}  // namespace tapewell::rt
