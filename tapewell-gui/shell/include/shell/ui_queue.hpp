// UiQueue: the one first-in first-out queue from any thread to the main
// thread. It carries page events and main-thread tasks (window operations,
// command replies) in the order they were pushed, so that what one thread
// issues reaches the page and the window in that order.
//
// Producers: any thread. Consumer: one thread (the GTK main thread), which is
// woken through the `wake` callback and then calls take().
//
// Events are bounded: an event counts as pending from push_event() until the
// consumer reports it delivered (its script evaluation finished) or dropped.
// Once `max_pending_events` are pending the page is overloaded, and events
// are kept by what the page needs: a trade-update is refused with an error
// and dropped (the tape shows the newest 200 trades; the page is too far
// behind to show these); a depth-update, connection-status or company-info
// replaces the latest one of its name still queued (it moves to the end), so
// the page always gets the newest ladder, state and company and never loses
// a state change for good. The first drop of a burst logs one WARN and the
// first event accepted again logs how many were dropped. Tasks are never
// refused: each one is a reply or a window operation that must happen
// exactly once.
//
// Wake-ups: `wake` is called (outside the lock) when the first item arrives
// for a consumer that has not been woken since its last take(). A consumer
// that has an evaluation in flight may take(false): it then receives only the
// items up to the last queued task, leaves the trailing events queued, and is
// not woken again for events, only for the next task. It collects the held
// events with take(true) when its evaluation finishes. This keeps at most one
// event batch in flight, so a burst that arrives while the page is busy
// becomes one larger batch instead of many small evaluations.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "shell/bridge_protocol.hpp"

namespace tapewell::gui::shell {

class UiQueue {
  public:
    using Task = std::function<void()>;
    using Item = std::variant<PageEvent, Task>;

    static constexpr std::size_t kDefaultMaxPendingEvents = 50'000;

    UiQueue(std::size_t max_pending_events, std::function<void()> wake);
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Any thread. Refuses a payload that is not one valid JSON value, and any
    // event while the page is too far behind; both leave the queue unchanged.
    Status push_event(std::string_view name, std::string payload_json);

    // Any thread. Never refused.
    void push_task(Task task);

    // Consumer thread. All queued items in order, or with
    // `include_trailing_events` false only those up to and including the last
    // task (events after it stay queued and count as pending).
    std::vector<Item> take(bool include_trailing_events);

    // Consumer thread: `count` taken events were delivered or discarded and
    // no longer count against the bound.
    void release_events(std::size_t count);

    // Events queued or taken but not yet released.
    std::size_t pending_events() const;

  private:
    const std::size_t max_pending_;
    const std::function<void()> wake_;

    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t pending_events_ = 0;  // queued + taken, not yet released
    std::size_t dropped_in_burst_ = 0;
    bool woken_ = false;           // a wake is outstanding (no take() since)
    bool holding_events_ = false;  // consumer asked not to be woken for events
};

}  // namespace tapewell::gui::shell
