#include "lib/publish_events.hpp"

#include <variant>

#include "lib/payloads.hpp"

namespace tapewell::gui {

void apply_depth_row(Publisher& publisher, const DepthUpdate& row, bool& clear_before_rows) {
    if (clear_before_rows) {
        clear_before_rows = false;
        publisher.clear_book(HistoryMark::Resubscribe);
    }
    publisher.apply(row);
}

DepthItemKind apply_depth_item(Publisher& publisher, const ibkr::DepthStreamItem& item,
                               bool& clear_before_rows) {
    if (const auto* row = std::get_if<DepthUpdate>(&item)) {
        apply_depth_row(publisher, *row, clear_before_rows);
        return DepthItemKind::Row;
    }
    if (std::holds_alternative<ibkr::DepthReset>(item)) {
        publisher.clear_book();
        return DepthItemKind::Reset;
    }
    return DepthItemKind::Refused;
}

Publisher::Tick publish_tick(Publisher& publisher, std::int64_t time_ms, std::uint64_t depth,
                             bool heatmap, std::string& scratch, const EventSink& emit) {
    const Publisher::Tick out = publisher.tick(time_ms, depth);
    if (!emit) return out;
    if (out.depth_update) {
        scratch.clear();
        append_json(scratch, publisher.depth_payload());
        emit(kEventDepthUpdate, scratch);
    }
    if (out.column && heatmap) {
        scratch.clear();
        append_heatmap_column(scratch, publisher.column(), publisher.grid());
        emit(kEventHeatmapColumn, scratch);
    }
    return out;
}

}  // namespace tapewell::gui
