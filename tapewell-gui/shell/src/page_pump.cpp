#include "shell/src/page_pump.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "shell/app_config.hpp"
#include "shell/src/glib_support.hpp"

namespace tapewell::gui::shell {
namespace {

// One event batch on its way to the page.
struct Evaluation {
    PagePump* pump;
    std::size_t events;
    std::size_t counted;  // of them, how many count against the queue's bound
};

}  // namespace

PagePump::PagePump(std::size_t max_pending_events)
    : queue_(std::make_shared<UiQueue>(max_pending_events, [this] { schedule(); })) {}

void PagePump::attach(WebKitWebView* web_view) {
    web_view_ = web_view;
    connect_signal(web_view, "load-changed", &PagePump::on_load_changed, this);
}

void PagePump::on_page_loaded(LoadedHook hook, void* data) {
    loaded_hook_ = hook;
    loaded_data_ = data;
}

void PagePump::schedule() {
    // Any thread. g_idle_add_full attaches to the default main context and
    // wakes it; the queue calls this at most once per take().
    g_idle_add_full(G_PRIORITY_DEFAULT, &PagePump::on_idle, this, nullptr);
}

void PagePump::on_event(EventHook hook, void* data) {
    event_hook_ = hook;
    event_data_ = data;
}

gboolean PagePump::on_idle(gpointer self) {
    static_cast<PagePump*>(self)->drain();
    return G_SOURCE_REMOVE;
}

gboolean PagePump::on_due(gpointer self) {
    auto* pump = static_cast<PagePump*>(self);
    pump->due_timer_ = 0;
    pump->send_when_due();
    return G_SOURCE_REMOVE;
}

void PagePump::drain() {
    std::vector<UiQueue::Item> items = queue_->take(/*include_trailing_events=*/true);
    const auto taken_at = BatchPacer::Clock::now();
    for (UiQueue::Item& item : items) {
        if (auto* event = std::get_if<PageEvent>(&item)) {
            if (event_hook_ != nullptr) event_hook_(event_data_, *event);
            pacer_.held(event->name, taken_at);
            held_.push_back(std::move(*event));
            continue;
        }
        // Events queued before this task go out first, so the page sees them
        // before whatever the task changes or answers.
        send_held();
        try {
            std::get<UiQueue::Task>(item)();
        } catch (const std::exception& e) {
            // An exception must not unwind into GLib's C frames.
            log::gui()->error("A main-thread task failed: {}", e.what());
        }
    }
    send_when_due();
}

void PagePump::send_when_due() {
    if (held_.empty() || batches_in_flight_ > 0) {
        return;  // evaluation_done() looks again
    }
    const auto now = BatchPacer::Clock::now();
    const std::optional<BatchPacer::TimePoint> due = pacer_.due(now);
    if (!due) {
        return;
    }
    if (*due <= now) {
        send_held();
        return;
    }
    cancel_timer();
    // Rounded up: a timer that fires early would only be armed again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    due_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
                                    &PagePump::on_due, this, nullptr);
}

void PagePump::cancel_timer() {
    if (due_timer_ != 0) {
        g_source_remove(due_timer_);
        due_timer_ = 0;
    }
}

void PagePump::send_held() {
    if (held_.empty()) {
        return;
    }
    cancel_timer();
    pacer_.sent(BatchPacer::Clock::now());
    flush(held_);
}

void PagePump::flush(std::vector<PageEvent>& batch, bool counted_in_queue) {
    if (batch.empty()) {
        return;
    }
    const std::size_t count = batch.size();
    if (!events_ready_ || web_view_ == nullptr) {
        // No listener yet: the backlog keeps what the page will need.
        for (PageEvent& event : batch) backlog_.add(std::move(event));
        batch.clear();
        if (counted_in_queue) queue_->release_events(count);
        return;
    }
    const std::string script = dispatch_script(batch);
    batch.clear();
    ++batches_in_flight_;
    webkit_web_view_evaluate_javascript(
        web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        &PagePump::on_evaluated, new Evaluation{this, count, counted_in_queue ? count : 0});
}

void PagePump::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(
        reinterpret_cast<WebKitWebView*>(source), result, &raw_error));
    if (raw_error != nullptr) {
        const GErrorPtr error(raw_error);
        log::gui()->warn("An event batch of {} events failed in the page: {}", evaluation->events,
                         error->message);
    }
    evaluation->pump->evaluation_done(evaluation->counted);
}

void PagePump::evaluation_done(std::size_t events) {
    queue_->release_events(events);
    --batches_in_flight_;
    // Whatever arrived while the batch was in flight goes out when due.
    send_when_due();
}

void PagePump::evaluate(const std::string& script) {
    if (!page_ready_ || web_view_ == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void PagePump::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer self) {
    auto* pump = static_cast<PagePump*>(self);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            pump->page_ready_ = false;
            pump->events_ready_ = false;
            break;
        case WEBKIT_LOAD_COMMITTED: {
            const char* uri = webkit_web_view_get_uri(web_view);
            pump->page_ready_ = uri != nullptr && is_app_uri(uri);
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            if (pump->page_ready_) {
                pump->events_ready_ = true;
                // What arrived before the page could listen goes out first.
                std::vector<PageEvent> missed = pump->backlog_.take();
                pump->flush(missed, /*counted_in_queue=*/false);
                if (pump->loaded_hook_ != nullptr) pump->loaded_hook_(pump->loaded_data_);
            }
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
    }
}

}  // namespace tapewell::gui::shell
