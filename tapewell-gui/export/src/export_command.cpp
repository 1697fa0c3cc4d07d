#include "export/export_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <optional>

#include "core/log.hpp"
#include "export/export_folder.hpp"
#include "export/session_info.hpp"
#include "export/table_export.hpp"
#include "export/table_file.hpp"
#include "picture/recording_replay.hpp"
#include "picture/time_range.hpp"
#include "record/format.hpp"
#include "record/time_of_day.hpp"
#include "replay/recording_source.hpp"
#include "replay/replay.hpp"

namespace tapewell::exporter {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

void say(const std::string& text) {
    std::cerr << "tapewell-cli: " << text << "\n";
}

int failed(const std::string& text) {
    say(text);
    return 1;
}

// The earliest and latest time a recording holds (segment starts, frames,
// ticks), read once through the file: what --from and --to are placed in.
struct Span {
    std::int64_t first_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_ns = std::numeric_limits<std::int64_t>::min();
    bool any = false;
    void add(std::int64_t t) {
        first_ns = std::min(first_ns, t);
        last_ns = std::max(last_ns, t);
        any = true;
    }
};

Result<Span> span_of(const std::string& path) {
    gui::RecordingSource source;
    Span span;
    source.read_file(path, [&](const record::RecordView& r) {
        if (const auto* f = std::get_if<record::FrameView>(&r)) {
            span.add(f->arrival_ns);
        } else if (const auto* t = std::get_if<record::PublishTick>(&r)) {
            span.add(t->tick_ns);
        } else {
            span.add(std::get<record::SegmentHeader>(r).started_ns);
        }
    });
    const gui::ReplayResult& out = source.outcome();
    if (out.end == gui::ReplayEnd::Unusable || out.end == gui::ReplayEnd::Corrupt) {
        return Error{out.error};
    }
    if (!span.any) return Error{"the recording holds nothing to export"};
    return span;
}

// --from and --to as a range of times, placed as the picture places them.
Result<ExportRange> range_of(const ExportRequest& request, const Span& span) {
    ExportRange range;
    if (!request.from && !request.to) return range;
    const std::int64_t first_ms = span.first_ns / kNsPerMs;
    const std::int64_t end_ms = span.last_ns / kNsPerMs + 1;  // the last record's millisecond
    auto placed = picture::resolve_time_range(request.from, request.to, first_ms, end_ms);
    if (!placed) return placed.error();
    range.from_given = placed->from_ms > first_ms;
    if (range.from_given) range.from_ns = placed->from_ms * kNsPerMs;
    if (placed->to_ms < end_ms) range.to_ns = placed->to_ms * kNsPerMs;
    return range;
}

// The recording's format version, from its file header (already checked by
// the replay).
int format_version_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::array<unsigned char, record::format::kFileHeaderSize> header{};
    const ssize_t n = ::read(fd, header.data(), header.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(header.size())) return 0;
    return header[8] | (header[9] << 8);
}

std::string local(std::int64_t ns) {
    return record::local_hms(ns) + " local time";
}

}  // namespace

int run_export(const std::string& recording, const ExportRequest& request, std::uint64_t depth) {
    // The folder first: a name that is taken or a place that cannot be
    // written fails before the recording is read.
    auto folder = ExportFolder::create(request.dir);
    if (!folder) {
        say(folder.error().text);
        return 1;
    }

    ExportRange range;
    if (request.from || request.to) {
        auto span = span_of(recording);
        if (!span) {
            say("cannot export " + recording + ": " + span.error().text);
            return 1;
        }
        auto r = range_of(request, *span);
        if (!r) {
            say(recording + ": " + r.error().text);
            return 2;
        }
        range = *r;
    }

    const std::string ext = request.zstd ? ".csv.zst" : ".csv";
    auto book = TableFile::create(folder->file("book" + ext), request.zstd);
    if (!book) return failed(book.error().text);
    auto trades = TableFile::create(folder->file("trades" + ext), request.zstd);
    if (!trades) return failed(trades.error().text);
    auto top = TableFile::create(folder->file("top" + ext), request.zstd);
    if (!top) return failed(top.error().text);

    // No page events (nobody reads them) and no history columns (no table
    // holds them): the tables see every record all the same.
    gui::ReplayOptions options;
    options.depth = depth;
    options.keep_history = false;
    gui::ReplayEngine engine(options, gui::EventSink{});
    TableExport tables(std::move(book).value(), std::move(trades).value(), std::move(top).value(),
                       engine.publisher(), range);
    engine.observe(&tables);
    const gui::ReplayResult result = picture::replay_into(recording, engine);
    engine.observe(nullptr);

    switch (result.end) {
        case gui::ReplayEnd::Whole:
            break;
        case gui::ReplayEnd::CutShort:
            gui::warn_cut_short(recording, result);
            break;
        case gui::ReplayEnd::Corrupt:
            say(recording + ": " + result.error + "; nothing was exported");
            return 1;
        case gui::ReplayEnd::Unusable:
            say("cannot export " + recording + ": " + result.error);
            return 1;
    }
    if (auto st = tables.finish(); !st) {
        say(st.error().text);
        return 1;
    }
    if (!tables.any_rows()) {
        if (request.from || request.to) {
            const std::string from = range.from_given ? local(range.from_ns) : "the start";
            const std::string to = range.to_ns != std::numeric_limits<std::int64_t>::max()
                                       ? local(range.to_ns)
                                       : "the end";
            say(recording + ": nothing to export from " + from + " to " + to +
                " (no depth record, trade or publish falls there)");
            return 2;
        }
        say(recording +
            ": the recording holds nothing to export (no depth record, trade or "
            "publish)");
        return 1;
    }

    SessionInfo info;
    info.recording = recording;
    info.format_version = format_version_of(recording);
    info.cut_short = result.end == gui::ReplayEnd::CutShort;
    if (range.from_given) info.from_ns = range.from_ns;
    if (range.to_ns != std::numeric_limits<std::int64_t>::max()) info.to_ns = range.to_ns;
    info.min_tick = engine.publisher().grid().tick();
    info.zstd = request.zstd;
    auto json = TableFile::create(folder->file("session.json"), false);
    if (!json) return failed(json.error().text);
    json->buffer() = session_json(info, tables);
    if (auto st = json->close(); !st) return failed(st.error().text);
    if (auto st = folder->publish(); !st) return failed(st.error().text);

    const ExportCounts& c = tables.counts();
    log::gui()->info("Exported {} to {}: {} book rows ({} resets), {} trades, {} top rows",
                     recording, folder->path(), c.book_rows + c.resets, c.resets, c.trades, c.tops);
    return 0;
}

}  // namespace tapewell::exporter
