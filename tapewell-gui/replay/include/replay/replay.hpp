// Offline replay of a session recording (docs/recording-format.md): the
// recorded TWS messages go through the live session's decoders, book,
// metrics and payloads, and come out as the page events a live session fed
// at those arrival times would have sent, in order, with no TWS and no clock.
//
// Ticks. A segment whose header says so (publish_ticks, recordings of
// version 2 on) holds the live session's publish ticks
// (record::PublishTick): the replay publishes exactly there, with the depth
// records and trades the live loop had taken in by then, each trade
// classified against the book it met live (the streams' records wait for
// the tick that took them in; a trade-update comes out when its record is
// taken). A depth swap tick (a depth change, version 3 on) drops the old
// request's rows the loop had not taken, and the trades and ticks go on into
// the new request's segment. What no tick took in when a segment's streams
// stop is applied, its trades shown, and nothing more is published. A depth-update or a history
// column is published by the publish step's rule (publisher.hpp).
//
// Other segments (all of a version 1 file) are replayed on their own clock: each segment (one TWS
// connection) has a publish tick at started_ns + k * kPublishPeriod, k = 0,
// 1, ..., as the live loop's interval; before a frame arriving at t is
// applied, every tick <= t runs. A segment's ticks run until the next
// segment begins (its earliest time: its header's started_ns or its first
// frame's arrival), and at the end of the file one last tick publishes what
// is left. Trades give one trade-update each as they arrive.
//
// Either way a trade whose size the publish step refuses (publisher.hpp:
// outside 0 .. kMaxTradeSize) is refused here as live: no trade-update, and
// counted in the stats.
//
// The same input always gives the same events. The publish step (book,
// metrics, history, trade sides) goes on across the segments of one symbol.
//
// The session's rules are the live session's own (SessionMachine,
// session_machine.hpp), told what the recording holds. Per segment:
//  - A segment that looked the company up (details_req_id != 0), and the
//    file's first segment, is a connect: connection-status "connecting",
//    company-info (the first CONTRACT_DATA of the lookup, when it answered
//    with one), then "live" and the streams start, into a fresh book.
//  - A segment after a 1101 of the same symbol without a lookup holds the
//    streams the session asked for again on the same connection.
//  - A segment that asks the depth again under the running trade id is a
//    depth change on the same connection.
//  - Any other segment is an automatic reconnect: "reconnecting" (its
//    attempt as the live session counts them), then "live" (or "stale"),
//    into a fresh book. The tape is not touched.
//  - TWS's link messages (1100, 1101, 1102, 2103..2110, whatever request id
//    they carry) turn the status to "stale" and back as live. 1101 (data
//    lost) is a resubscribe: fresh book, the status shown again, a new tick
//    grid from that frame; the new subscriptions' request ids are not in the
//    header, so the first depth and tick frames under ids not seen before
//    are taken as theirs.
//  - 317 for the depth request empties the book between the rows; an error
//    that ends the depth request (ends_depth_request) ends the session as
//    live: nothing of it is published after the last tick, then
//    "disconnected" with TWS's text as the reason, and the rest of the
//    segment is ignored.
// What differs from live: "connecting" and "reconnecting" come with no
// timing of their own (no connect time, no backoff, one reconnect attempt
// shown whatever attempts failed live; the reason of a reconnect is not
// recorded), and --ibkr-rows is ignored: ibkr_rows is the segment's rows.
//
// Frames of other request ids or kinds are ignored; a frame that does not
// decode is skipped (logged once per message kind, counted in the stats).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "page/publish_events.hpp"
#include "publish/alert_rule.hpp"
#include "publish/publisher.hpp"
#include "record/record.hpp"

namespace tapewell::gui {

class ReplayObserver;  // replay_observer.hpp

// One page event as tapewell-cli prints it: {"event":<name>,"payload":<payload>},
// appended to `out` without a line break.
void append_event_line(std::string& out, std::string_view name, std::string_view payload_json);

struct ReplayOptions {
    std::uint64_t depth = 7;   // display depth, as --depth
    bool heatmap = false;      // also emit heatmap-column events, as with the Map on
    bool keep_history = true;  // false: no history columns (to measure their cost)
    // false: publish on the recording's own clock, as for a file without
    // recorded publish ticks, even where it has them (what they are worth
    // can be seen side by side)
    bool recorded_ticks = true;
    // Alert rules evaluated by the replay's publish step, as the live
    // session's (ids 1, 2, ... in this order).
    std::vector<AlertRule> alerts{};
    // How far before the newest back-filled print paged prints are kept, as
    // the settings' backfill-minutes live.
    std::uint32_t backfill_minutes = 30;
};

// `sink` (EventSink, publish_events.hpp) receives each event; an empty one
// means nobody reads the events: none is built (the replay, its publish step
// and its stats are the same).

struct ReplayStats {
    std::uint64_t segments = 0;
    std::uint64_t frames = 0;
    std::uint64_t depth_records = 0;   // depth rows applied to a book
    std::uint64_t trades = 0;          // trade-update events
    std::uint64_t trades_refused = 0;  // by the publish step for their size (publisher.hpp)
    std::uint64_t depth_updates = 0;   // depth-update events
    std::uint64_t malformed = 0;       // frames that did not decode
};

// The replay of one recording's records, fed in file order.
class ReplayEngine {
  public:
    ReplayEngine(ReplayOptions options, EventSink sink);
    ~ReplayEngine();
    ReplayEngine(const ReplayEngine&) = delete;
    ReplayEngine& operator=(const ReplayEngine&) = delete;

    void add(const record::SegmentHeader& header);
    void add(std::int64_t arrival_ns, std::string_view payload);
    void add(const record::Record& r);
    void add(const record::RecordView& r);

    // The input has ended: the last segment's last tick.
    void finish();

    // `observer` sees what is applied and published from now on
    // (replay_observer.hpp); it must outlive the replay; nullptr: none.
    void observe(ReplayObserver* observer);

    const ReplayStats& stats() const;
    // The publish step: the book, the history and the profile so far.
    const Publisher& publisher() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How reading a recording ended.
enum class ReplayEnd {
    Whole,     // the whole file was read
    CutShort,  // ended inside a chunk (a crash while writing): the rest is skipped
    Corrupt,   // a damaged chunk: everything before it was replayed
    Unusable,  // not a recording, a newer format, empty, or unreadable
};

struct ReplayResult {
    ReplayEnd end = ReplayEnd::Whole;
    // CutShort: the file offset where the cut chunk starts.
    std::uint64_t offset = 0;
    // Corrupt / Unusable: the reason ("corrupt chunk at offset N: ...").
    std::string error;
    ReplayStats stats;
};

// Logs the WARN of a recording that is cut short (result.end == CutShort):
// its offset and that its last, incomplete chunk was skipped.
void warn_cut_short(const std::string& path, const ReplayResult& result);

// Replays the file at `path`, read in pieces (memory stays bounded whatever
// its size), and hands every event to `sink` as it happens.
ReplayResult replay_file(const std::string& path, const ReplayOptions& options, EventSink sink);

// The same for a recording held in memory.
ReplayResult replay_bytes(std::string_view bytes, const ReplayOptions& options, EventSink sink);

// The events of a recording as tapewell-cli prints them, one line each
// without the line break; the outcome in `result` when given.
std::vector<std::string> replay_lines(std::string_view bytes, const ReplayOptions& options,
                                      ReplayResult* result = nullptr);

}  // namespace tapewell::gui
