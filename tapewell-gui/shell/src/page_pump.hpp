// PagePump: the main-thread consumer of the UiQueue. It runs queued tasks
// (window operations, command replies) and hands the events to the page as
// script evaluations, in queue order.
//
// Pacing: every paint costs the web process a style, layout and paint pass
// (and this process the compositing of the frame), whether the batch carries
// one trade or twenty, so events are held on this side and go out together.
// A BatchPacer decides when (shell/batch_pacer.hpp): at most one batch per
// display frame; a depth-update (one per 100 ms publish tick at most), a
// state change and anything else that is not a trade go out at once and take
// the held trade-updates along; trades alone wait at most 30 ms for company
// while the stream is busy, and a lone trade on a quiet symbol goes at once. Held events never
// change order: a task in the queue sends the events before it first, then runs, so a reply or a
// window operation never waits for the pacing.
//
// Flow control: at most one event batch is in flight to the page; events that
// arrive meanwhile are held and go out (paced as above) once the page has run
// it. Held and in-flight events still count against the UiQueue's bound until
// the page has run them. Until an application document has finished loading
// (before the first load, during a reload) no listener is there to reach:
// events wait in a PageBacklog, which keeps what the page would have drawn
// (the newest ladder, state and company, the newest trades), and go out as
// one batch once the document has loaded.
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

#include "shell/batch_pacer.hpp"
#include "shell/page_backlog.hpp"
#include "shell/ui_queue.hpp"

namespace tapewell::gui::shell {

class PagePump {
  public:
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
    // Called for each event as it is taken from the queue, before the page
    // gets it (the desktop's notification of an alert).
    using EventHook = void (*)(void* data, const PageEvent& event);
    void on_event(EventHook hook, void* data);

  private:
    void schedule();
    void drain();
    // Sends the held events now, or arms the timer for when the pacer says.
    void send_when_due();
    // Sends `batch` as one evaluation (or keeps it in the backlog while no
    // listener exists). `counted_in_queue`: the events still count against
    // the UiQueue's bound and are released once delivered.
    void flush(std::vector<PageEvent>& batch, bool counted_in_queue = true);
    void send_held();
    void evaluation_done(std::size_t events);
    void cancel_timer();

    static gboolean on_idle(gpointer self);
    static gboolean on_due(gpointer self);
    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer self);

    std::shared_ptr<UiQueue> queue_;
    WebKitWebView* web_view_ = nullptr;
    bool page_ready_ = false;    // an application document is committed
    bool events_ready_ = false;  // ... and has loaded: its listeners exist
    PageBacklog backlog_;
    std::size_t batches_in_flight_ = 0;
    std::vector<PageEvent> held_;  // taken from the queue, not yet sent
    BatchPacer pacer_;
    guint due_timer_ = 0;  // GLib source id of the armed send timer, 0: none
    LoadedHook loaded_hook_ = nullptr;
    void* loaded_data_ = nullptr;
    EventHook event_hook_ = nullptr;
    void* event_data_ = nullptr;
};

}  // namespace tapewell::gui::shell
