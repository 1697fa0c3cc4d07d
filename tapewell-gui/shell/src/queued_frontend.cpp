#include "shell/queued_frontend.hpp"

#include <utility>

#include "core/log.hpp"

namespace tapewell::gui::shell {

QueuedFrontend::QueuedFrontend(std::shared_ptr<UiQueue> queue, MainWindowOps& window)
    : queue_(std::move(queue)), window_(window) {}

Status QueuedFrontend::emit(std::string_view name, std::string payload_json) {
    return queue_->push_event(name, std::move(payload_json));
}

bool QueuedFrontend::has_main_window() {
    return window_open_.load(std::memory_order_acquire);
}

void QueuedFrontend::set_main_window_title(std::string title) {
    queue_->push_task([&window = window_, title = std::move(title)] {
        // Fire and forget by contract: a failure is only worth a log line.
        if (const Status status = window.set_title(title); !status) {
            log::gui()->warn("Could not set the window title: {}", status.error().text);
        }
    });
}

void QueuedFrontend::set_always_on_top(bool enabled, Done done) {
    queue_->push_task([&window = window_, enabled, done = std::move(done)] {
        done(window.set_keep_above(enabled));
    });
}

void QueuedFrontend::close_window(Done done) {
    queue_->push_task([&window = window_, done = std::move(done)] { done(window.close()); });
}

void QueuedFrontend::main_window_closed() {
    window_open_.store(false, std::memory_order_release);
}

}  // namespace tapewell::gui::shell
