#include "page/publish_events.hpp"

#include "page/payloads.hpp"

namespace tapewell::gui {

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
