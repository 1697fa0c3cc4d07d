// AlertEngine: the trader's alert rules, evaluated in the publish step, so
// that the window, tapewell-cli and the offline replay fire the same alerts
// at the same moments for the same messages. The Publisher owns one and
// feeds it; the live session tells it how the feed stands.
//
// Pure: no thread, no clock (every input carries its time in ms since the
// Unix epoch), no I/O. Not thread-safe: the Publisher's owner serialises it.
//
// Each rule fires once per crossing and re-arms when its condition has
// cleared:
//   price       the source (last: each print; bid/ask: the best price of
//               each depth-update) reaches the level from the other side
//               (at or above `above`, at or below `below`); a rule that has
//               seen no price on the other side yet does not fire
//   large_print each print of at least min_size shares whose aggressor side
//               matches (any: every print, also one with no side)
//   liquidity   within one publish, at least min_size shares more (appear)
//               or fewer (pull) at the price of the side; a pull needs no
//               print at that price since the previous publish (what was
//               traded was not pulled); without a price, any price of the
//               shown depth (a level that left the shown depth because the
//               ladder moved is not a pull)
//   imbalance   the Pressure figure beyond the level (strictly) at every
//               publish for for_ms; a figure that is not finite is not beyond
//   feed        the session not live (stale, reconnecting, disconnected by a
//               failure) for for_ms: fires at that deadline (its time_ms), and
//               again ("live again") when it is live; a disconnect the user
//               asked for stops the clock without firing
//   halt        a halt and a resumption
// An alert's time_ms is the publish tick that publishes it (on_tick stamps
// what the prints fired since the previous one; the live loop and a replay
// share the tick times, not the prints' arrival times), except the feed's
// deadline.
//
// The state of the rules changes only at a tick that took something in
// (a depth-update, or a print or halt since the previous tick); a tick
// that took nothing in can only fire a deadline that has come (imbalance,
// feed). The live loop runs a tick every period but a recording keeps only
// those that took something in or fired, so a replay of it, which runs
// only those, gives the same alerts at the same ticks.
//
// Firings wait in fired() until the caller takes them (take_fired); at
// most kMaxPending wait, later ones are dropped and counted (dropped()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "publish/alert_rule.hpp"
#include "publish/book_history.hpp"
#include "publish/depth_update_payload.hpp"

namespace tapewell::gui {

// How the session's feed stands, for the feed rule.
enum class FeedState : std::uint8_t {
    Idle,  // no session (before the first connect, after the user's disconnect)
    Live,  // live (also during a trading halt: the feed is fine)
    Down,  // stale, reconnecting, or disconnected by a failure
};

class AlertEngine {
  public:
    static constexpr std::size_t kMaxRules = 200;
    static constexpr std::size_t kMaxPending = 1000;

    struct Entry {
        std::uint64_t id = 0;
        AlertRule rule;
    };

    // The symbol named in the alerts' texts.
    void set_symbol(std::string symbol) { symbol_ = std::move(symbol); }
    // A new session: every rule's state starts again (rules kept).
    void reset();

    // Adds a rule with the next id (1, 2, ...; never reused); 0 when
    // kMaxRules are held already.
    std::uint64_t add(AlertRule rule);
    // False when no rule has that id.
    bool remove(std::uint64_t id);
    const std::vector<Entry>& rules() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // A print that is a trade (a halt print is on_halt's), `time` its time of day.
    void on_trade(double price, std::int64_t size, TradeSide side, std::string_view time,
                  std::int64_t time_ms);
    // A trading halt (true) or its resumption (false).
    void on_halt(bool halted, std::string_view time, std::int64_t time_ms);
    // One publish tick at `time_ms`; `depth` the depth-update it made, or
    // null when the book did not change; `shown_depth` the levels a side the
    // ladder shows. With no depth-update and no print or halt since the
    // previous tick, only deadlines fire (see above).
    void on_tick(std::int64_t time_ms, const DepthUpdatePayload* depth, std::uint64_t shown_depth);
    // The feed's state from `time_ms` on.
    void on_feed(FeedState state, std::int64_t time_ms);
    // The feed rules' deadlines up to `time_ms` (on_tick does it too).
    void poll(std::int64_t time_ms);

    const std::vector<Alert>& fired() const { return fired_; }
    // Moves the waiting firings into `out` (cleared first); with
    // `feed_only`, only the feed rules' (what a status change or the clock
    // between ticks fires: the others wait for the tick that publishes them).
    void take_fired(std::vector<Alert>& out, bool feed_only = false);
    std::uint64_t dropped() const { return dropped_; }

  private:
    struct Level {
        std::int64_t key = 0;  // price_key
        double price = 0;
        std::int64_t size = 0;
    };
    struct State {
        bool armed = false;
        bool fired_down = false;  // feed: "not live" told, "live again" owed
        bool has_since = false;   // imbalance: beyond since `since_ms`
        std::int64_t since_ms = 0;
    };

    static State initial_state(const AlertRule& rule);
    // The imbalance rules beyond for their whole for_ms by `time_ms` fire.
    void imbalance_due(std::int64_t time_ms);
    void fire(const Entry& e, std::string time, std::int64_t time_ms, std::optional<double> price,
              std::optional<std::int64_t> size, std::string side, std::string text);
    void price_seen(PriceSource source, double price, std::string_view time, std::int64_t ms);
    void liquidity(const Entry& e, State& state, std::int64_t ms, const std::vector<Level>& before,
                   const std::vector<Level>& after, bool full_depth, bool bid);
    bool traded_at(std::int64_t key) const;
    std::string describe(const Entry& e, std::string what) const;

    std::string symbol_;
    std::vector<Entry> entries_;  // in order of their ids
    std::vector<State> states_;   // one per entry
    std::uint64_t next_id_ = 1;
    std::vector<Alert> fired_;
    std::uint64_t dropped_ = 0;

    // The shown ladder of the previous depth-update (liquidity rules).
    std::vector<Level> bids_, asks_;
    bool have_levels_ = false;
    // Price keys printed since the previous tick (bounded: past the bound,
    // every price counts as traded and no pull fires for that publish).
    std::vector<std::int64_t> traded_;
    bool traded_everywhere_ = false;
    bool printed_ = false;  // a print or halt since the previous tick
    std::optional<double> pressure_;
    FeedState feed_ = FeedState::Idle;
    std::int64_t down_since_ms_ = 0;
};

}  // namespace tapewell::gui
