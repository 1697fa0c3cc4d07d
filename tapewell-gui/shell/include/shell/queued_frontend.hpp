// QueuedFrontend: the Frontend the shell gives to the Application. It turns
// every call into an item of the shell's UiQueue, so emissions and window
// operations from one thread reach the main thread in the order issued. The
// window itself is reached through MainWindowOps, which the shell implements
// on the main thread; this class includes no GTK header.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "page/frontend.hpp"
#include "shell/ui_queue.hpp"

namespace tapewell::gui::shell {

// The window operations, carried out by the shell. Called on the main thread
// only (from UiQueue tasks). Each returns an error when the window is gone.
class MainWindowOps {
  public:
    virtual ~MainWindowOps() = default;
    virtual Status set_title(const std::string& title) = 0;
    virtual Status set_keep_above(bool enabled) = 0;
    virtual Status close() = 0;
};

class QueuedFrontend final : public Frontend {
  public:
    // `window` must outlive every task this handle queues (the shell keeps it
    // until the process ends).
    QueuedFrontend(std::shared_ptr<UiQueue> queue, MainWindowOps& window);

    Status emit(std::string_view name, std::string payload_json) override;
    bool has_main_window() override;
    void set_main_window_title(std::string title) override;
    void set_always_on_top(bool enabled, Done done) override;
    void close_window(Done done) override;

    // Main thread: the window was destroyed. has_main_window() is false from
    // now on.
    void main_window_closed();

  private:
    std::shared_ptr<UiQueue> queue_;
    MainWindowOps& window_;
    std::atomic<bool> window_open_{true};
};

}  // namespace tapewell::gui::shell
