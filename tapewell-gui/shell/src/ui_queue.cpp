#include "shell/ui_queue.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

#include "core/log.hpp"
#include "page/payloads.hpp"

namespace tapewell::gui::shell {

namespace {

// Events of which only the newest matters to the page: under overload a new
// one replaces the one still queued instead of being dropped.
bool keeps_only_newest(std::string_view name) {
    return name == kEventDepthUpdate || name == kEventConnectionStatus || name == kEventCompanyInfo;
}

}  // namespace

UiQueue::UiQueue(std::size_t max_pending_events, std::function<void()> wake)
    : max_pending_(max_pending_events), wake_(std::move(wake)) {}

Status UiQueue::push_event(std::string_view name, std::string payload_json) {
    // Checked here, on the emitting thread, because the payload is later
    // inserted into a script as a literal: anything but JSON must never get
    // that far. It also keeps the parsing cost off the main thread.
    if (!is_json_value(payload_json)) {
        log::gui()->warn("Event {} not sent: its payload is not valid JSON", name);
        return Error{"event payload is not valid JSON"};
    }
    const std::int64_t queued_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
    bool dropped = false;
    bool first_drop = false;
    bool wake = false;
    std::size_t dropped_before = 0;
    {
        std::lock_guard lock(mutex_);
        const bool overloaded = pending_events_ >= max_pending_;
        if (overloaded && keeps_only_newest(name)) {
            // Replace the newest queued event of that name, if any is still
            // queued (not taken): the count of pending events stays the same.
            for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
                const auto* queued = std::get_if<PageEvent>(&*it);
                if (queued != nullptr && queued->name == name) {
                    items_.erase(std::next(it).base());
                    --pending_events_;
                    break;
                }
            }
        }
        if (overloaded && !keeps_only_newest(name)) {
            dropped = true;
            first_drop = dropped_in_burst_ == 0;
            ++dropped_in_burst_;
        } else {
            if (!overloaded) dropped_before = std::exchange(dropped_in_burst_, 0);
            items_.emplace_back(
                PageEvent{std::string(name), std::move(payload_json), queued_at_ms});
            ++pending_events_;
            if (!woken_ && !holding_events_) {
                woken_ = true;
                wake = true;
            }
        }
    }
    // Logging and waking happen outside the lock: both may take time, and the
    // wake callback may re-enter the queue.
    if (first_drop) {
        log::gui()->warn(
            "The page is not keeping up ({} events pending): dropping events until it catches up",
            max_pending_);
    }
    if (dropped_before > 0) {
        log::gui()->info("The page caught up; {} events were dropped", dropped_before);
    }
    if (wake) {
        wake_();
    }
    if (dropped) {
        return Error{"event dropped: the page is not keeping up"};
    }
    return ok_status();
}

void UiQueue::push_task(Task task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        items_.emplace_back(std::move(task));
        if (!woken_) {
            woken_ = true;
            wake = true;
        }
    }
    if (wake) {
        wake_();
    }
}

std::vector<UiQueue::Item> UiQueue::take(bool include_trailing_events) {
    std::lock_guard lock(mutex_);
    woken_ = false;
    holding_events_ = !include_trailing_events;
    auto end = items_.end();
    if (!include_trailing_events) {
        while (end != items_.begin() && std::holds_alternative<PageEvent>(*std::prev(end))) {
            --end;
        }
    }
    std::vector<Item> taken(std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
    items_.erase(items_.begin(), end);
    return taken;
}

void UiQueue::release_events(std::size_t count) {
    std::lock_guard lock(mutex_);
    pending_events_ = count > pending_events_ ? 0 : pending_events_ - count;
}

std::size_t UiQueue::pending_events() const {
    std::lock_guard lock(mutex_);
    return pending_events_;
}

}  // namespace tapewell::gui::shell
