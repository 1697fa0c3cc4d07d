#include "picture/heatmap_command.hpp"

#include <iostream>
#include <optional>

#include "core/log.hpp"
#include "picture/heatmap_painter.hpp"
#include "picture/heatmap_scene.hpp"
#include "picture/new_file.hpp"
#include "picture/recording_replay.hpp"
#include "picture/time_range.hpp"
#include "replay/replay.hpp"

namespace tapewell::picture {
namespace {

void say(const std::string& text) {
    std::cerr << "tapewell-cli: " << text << "\n";
}

HistorySource source_of(const gui::Publisher& publisher) {
    const gui::BookHistory& history = publisher.history();
    HistorySource s;
    s.symbol = publisher.symbol();
    s.tick = publisher.grid().tick();
    s.first_ms = history.first_ms();
    s.last_ms = history.last_ms();
    s.scan = [&history](std::int64_t from, std::int64_t to,
                        const std::function<bool(const HistoryColumn&)>& each) {
        history.scan(from, to, each);
    };
    return s;
}

// What drawing at the end of the replay gave.
struct Drawn {
    std::optional<std::string> png;
    std::optional<std::string> range_error;  // the request does not fit the recording
    std::optional<std::string> error;        // the recording or the drawing failed
};

Drawn draw(const gui::Publisher& publisher, const HeatmapRequest& request) {
    Drawn out;
    const HistorySource source = source_of(publisher);
    if (!source.first_ms || !source.last_ms) {
        out.error = "the recording holds no book to draw";
        return out;
    }
    // The newest column holds for one publish period.
    const std::int64_t end_ms = *source.last_ms + gui::BookHistory::kFullResMs;
    auto range = resolve_time_range(request.from, request.to, *source.first_ms, end_ms);
    if (!range) {
        out.range_error = range.error().text;
        return out;
    }
    const HeatmapScene scene = build_scene(
        source, {request.size.width, request.size.height, range->from_ms, range->to_ms});
    auto png = paint_png(scene);
    if (!png) {
        out.error = png.error().text;
        return out;
    }
    out.png = std::move(png).value();
    return out;
}

}  // namespace

int run_heatmap(const std::string& recording, const HeatmapRequest& request) {
    tapewell::log::warnings_only();
    // The file first: a name that is taken or a folder that cannot be written
    // fails before the recording is read.
    auto file = NewFile::create(request.out_path);
    if (!file) {
        say(file.error().text);
        return 1;
    }

    // No events (nobody reads them), so no display depth either: the
    // history holds the whole book.
    gui::ReplayEngine engine(gui::ReplayOptions{}, gui::EventSink{});
    const gui::ReplayResult result = replay_into(recording, engine);
    if (result.end == gui::ReplayEnd::Unusable) {
        say("cannot replay " + recording + ": " + result.error);
        return 1;
    }
    if (result.end == gui::ReplayEnd::CutShort) gui::warn_cut_short(recording, result);
    const Drawn drawn = draw(engine.publisher(), request);
    release_drawing_caches();
    if (drawn.range_error) {
        say(recording + ": " + *drawn.range_error);
        return 2;
    }
    if (drawn.error || !drawn.png) {
        say(recording + ": " + drawn.error.value_or("nothing was drawn"));
        return 1;
    }
    if (auto st = file->write(*drawn.png); !st) {
        say(st.error().text);
        return 1;
    }
    if (auto st = file->publish(); !st) {
        say(st.error().text);
        return 1;
    }
    if (result.end == gui::ReplayEnd::Corrupt) {
        say(recording + ": " + result.error + "; the picture shows what came before it");
        return 1;
    }
    return 0;
}

}  // namespace tapewell::picture
