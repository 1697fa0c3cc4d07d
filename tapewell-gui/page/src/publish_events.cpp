#include "page/publish_events.hpp"

#include "page/alert_json.hpp"
#include "page/payloads.hpp"

namespace tapewell::gui {

Publisher::Tick publish_tick(Publisher& publisher, std::int64_t time_ms, std::uint64_t depth,
                             bool heatmap, std::string& scratch, const EventSink& emit) {
    const Publisher::Tick out = publisher.tick(time_ms, depth);
    if (!emit) {
        if (out.events) emit_events(publisher, emit);
        return out;
    }
    if (out.depth_update) {
        scratch.clear();
        append_json(scratch, publisher.depth_payload());
        emit(kEventDepthUpdate, scratch);
    }
    if (heatmap && publisher.column_step() > BookHistory::kFullResMs) {
        const auto& cells = publisher.cells();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            scratch.clear();
            const bool partial = publisher.last_cell_partial() && i + 1 == cells.size();
            append_heatmap_cell(scratch, cells[i], publisher.grid(), partial);
            emit(kEventHeatmapColumn, scratch);
        }
    } else if (heatmap && out.column) {
        scratch.clear();
        append_heatmap_column(scratch, publisher.column(), publisher.grid());
        emit(kEventHeatmapColumn, scratch);
    }
    // After the column: the page's profile is then the publisher's, with
    // the back-filled trades counted once.
    if (heatmap && out.backfill)
        emit(kEventVolumeProfile, to_json(publisher.profile(), publisher.grid()));
    if (out.events) emit_events(publisher, emit);
    return out;
}

void emit_events(Publisher& publisher, const EventSink& emit) {
    // Thread-local scratch: the events are few, and this keeps the
    // signature free of a buffer the callers would have to carry.
    static thread_local std::vector<HaltChange> halts;
    static thread_local std::vector<Alert> alerts;
    publisher.take_halts(halts);
    publisher.alerts().take_fired(alerts);
    if (!emit) return;
    for (const HaltChange& h : halts) emit(kEventHalt, to_json(h));
    for (const Alert& a : alerts) emit(kEventAlert, to_json(a));
}

void emit_feed_alerts(Publisher& publisher, const EventSink& emit) {
    static thread_local std::vector<Alert> alerts;
    publisher.alerts().take_fired(alerts, /*feed_only=*/true);
    if (!emit) return;
    for (const Alert& a : alerts) emit(kEventAlert, to_json(a));
}

}  // namespace tapewell::gui
