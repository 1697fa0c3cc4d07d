// Paging the trades further back than the tick-by-tick request's back-fill:
// when to ask TWS for the next page of historical prints (REQ_HISTORICAL_TICKS
// of TRADES, kPagePrints a request), how far back, and IB's pacing of
// historical requests.
//
// The reach is measured from the newest print of the connect's back-fill
// (not from a clock), so the live session and the replay of its recording
// agree on it: the pages reach `minutes` before that print. Each page ends a
// second before the oldest print held (TWS's times are whole seconds and it
// completes the oldest second of an answer), so no print comes twice.
//
// Pure: no thread, no clock, no I/O; times are inputs. Not thread-safe: one
// driver owns each object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tapewell::gui {

// IB's pacing of historical-data requests: no identical request within
// kIdenticalMs, fewer than kBurstCount within kBurstMs, at most kWindowCount
// within kWindowMs. Told each request it lets go (sent), it says from when
// the next may go (earliest). It keeps the last kWindowCount requests.
class HistoricalPacing {
  public:
    static constexpr std::int64_t kIdenticalMs = 15'000;
    static constexpr std::int64_t kBurstMs = 2'000;
    static constexpr std::size_t kBurstCount = 6;
    static constexpr std::int64_t kWindowMs = 600'000;
    static constexpr std::size_t kWindowCount = 60;

    // The first instant at or after `now_ms` at which a request `key` (what
    // makes two requests identical: contract, end and kind) may go.
    std::int64_t earliest(const std::string& key, std::int64_t now_ms) const;
    // A request `key` went at `at_ms` (not before an earlier one).
    void sent(std::string key, std::int64_t at_ms);

  private:
    struct Sent {
        std::string key;
        std::int64_t at_ms = 0;
    };
    std::deque<Sent> sent_;  // oldest first, at most kWindowCount
};

// What to ask next, page after page, for one stream of trades (a connect,
// a reconnect, a resubscribe: each its own pager).
class BackfillPager {
  public:
    // Prints a page asks for (TWS's most).
    static constexpr int kPagePrints = 1000;

    // `minutes`: how far before the newest back-filled print the pages
    // reach; 0 asks for none.
    explicit BackfillPager(std::uint32_t minutes) : minutes_(minutes) {}

    // The connect's back-fill came: its oldest and newest print (Unix s), or
    // none when it was empty. The end of the first page to ask for (Unix s),
    // or none: paging is off, there was nothing to page back from, or the
    // back-fill reaches the limit already.
    std::optional<std::int64_t> connect_backfill(std::optional<std::int64_t> oldest_s,
                                                 std::optional<std::int64_t> newest_s);
    // The page asked for came with `prints` prints, the oldest at
    // `oldest_s`: the next page's end, or none (TWS has no older prints, or
    // the limit is reached).
    std::optional<std::int64_t> page_answered(std::size_t prints, std::int64_t oldest_s);
    // TWS refused a page: no more are asked.
    void refused() { next_.reset(); }

    // The oldest second a page's print is kept at (set by connect_backfill).
    std::optional<std::int64_t> limit_s() const { return limit_s_; }
    // The end of the page being waited for, if any.
    std::optional<std::int64_t> waiting_for() const { return next_; }
    std::size_t pages_asked() const { return pages_; }

  private:
    std::optional<std::int64_t> next_page(std::int64_t oldest_s);

    std::uint32_t minutes_ = 0;
    std::optional<std::int64_t> limit_s_;
    std::optional<std::int64_t> next_;
    std::size_t pages_ = 0;
};

// The pacing key of a page request: the symbol and the page's end.
std::string backfill_page_key(const std::string& symbol, std::int64_t end_s);

}  // namespace tapewell::gui
