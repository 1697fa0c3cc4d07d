// PagePump: the main-thread consumer of the UiQueue. It runs queued tasks
// (window operations, command replies) and hands runs of events to the page
// as one script evaluation each, in queue order.
//
// Flow control: at most one event batch is in flight to the page, and a
// batch goes out at most once per kMinBatchInterval. Events that arrive
// meanwhile wait in the queue and go out together as the next batch once the
// page has run the previous one and the interval has passed; a task in the
// queue does not wait: the events before it are sent at once, then the task
// runs, so order holds and a slow page never delays a reply or a window
// operation. The interval bounds how often the page redraws for events: each
// batch costs the web process a layout and a paint of what changed, whether
// it carries one trade or twenty, so a busy stream is drawn at 20 frames a
// second rather than once per event. Until an application document has
// finished loading (before the first load, during a reload) no listener is
// there to reach: events wait in a PageBacklog, which keeps what the page
// would have drawn (the newest ladder, state and company, the newest trades),
// and go out as one batch once the document has loaded.
//
// Main thread only, except schedule(), which the queue calls from any thread.
// Created once and kept until the process ends.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shell/page_backlog.hpp"
#include "shell/ui_queue.hpp"

namespace tapewell::gui::shell {

class PagePump {
public:
    static constexpr std::chrono::milliseconds kMinBatchInterval{50};

    explicit PagePump(std::size_t max_pending_events = UiQueue::kDefaultMaxPendingEvents);
    PagePump(const PagePump&) = delete;
    PagePump& operator=(const PagePump&) = delete;

    const std::shared_ptr<UiQueue>& queue() const { return queue_; }

    // Attaches the web view the pump writes to and follows its loads. Once,
    // before the main loop runs.
    void attach(WebKitWebView* web_view);

    // Evaluates `script` in the page's main world outside the event flow
    // (no flow control, result ignored). Dropped when no application
    // document is committed.
    void evaluate(const std::string& script);

    // Whether an application document is committed in the web view.
    bool page_ready() const { return page_ready_; }

    // Called when an application document has finished loading.
    using LoadedHook = void (*)(void* data);
    void on_page_loaded(LoadedHook hook, void* data);

private:
    void schedule();
    void drain();
    // Sends `batch` as one evaluation (or keeps it in the backlog while no
    // listener exists). `counted_in_queue`: the events still count against
    // the UiQueue's bound and are released once delivered.
    void flush(std::vector<PageEvent>& batch, bool counted_in_queue = true);
    void evaluation_done(std::size_t events);

    static gboolean on_idle(gpointer self);
    static gboolean on_interval_over(gpointer self);
    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer self);

    std::shared_ptr<UiQueue> queue_;
    WebKitWebView* web_view_ = nullptr;
    bool page_ready_ = false;    // an application document is committed
    bool events_ready_ = false;  // ... and has loaded: its listeners exist
    PageBacklog backlog_;
    std::size_t batches_in_flight_ = 0;
    bool in_interval_ = false;  // a batch went out less than kMinBatchInterval ago
    LoadedHook loaded_hook_ = nullptr;
    void* loaded_data_ = nullptr;
};

}  // namespace tapewell::gui::shell
