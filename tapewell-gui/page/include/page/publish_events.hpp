// The publish step as the page sees it, one definition for the live loop
// (publish_loop.cpp) and the offline replay (replay.cpp): what one publish
// tick emits.
//
// Pure: no thread, no clock (the tick's time is an argument), no lock (the
// caller holds the publisher).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "publish/publisher.hpp"

namespace tapewell::gui {

// Receives each event: its name and payload JSON (valid during the call).
// An empty sink means nobody reads the events: none is built.
using EventSink = std::function<void(std::string_view name, std::string_view payload_json)>;

// One publish tick at `time_ms` with `depth` levels shown: runs the
// publisher's tick and emits what it says, in this order: one depth-update
// after a change of the book, then, when `heatmap` is on, one heatmap-column
// for a new history column, or, at a coarse column step
// (Publisher::set_column_step), one for each cell the tick shows; then, when
// `heatmap` is on and back-filled trades joined the profile, one
// volume-profile; then one halt per halt change and one alert per firing since the previous tick
// (emit_events). `scratch` holds the JSON (reused from tick to tick).
Publisher::Tick publish_tick(Publisher& publisher, std::int64_t time_ms, std::uint64_t depth,
                             bool heatmap, std::string& scratch, const EventSink& emit);

// Emits the halt changes and alert firings waiting in the publisher and
// clears them (also without a sink): the tick's last part.
void emit_events(Publisher& publisher, const EventSink& emit);
// Emits only the feed rules' firings (a status change, the feed clock
// between ticks); the others wait for their tick.
void emit_feed_alerts(Publisher& publisher, const EventSink& emit);

}  // namespace tapewell::gui
