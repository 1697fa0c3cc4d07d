// The simulated market of one subscription: a SMART depth book with several
// venues per price, a price that random-walks in whole price units (cents,
// or ten-thousandths of a dollar for a stock under $1), and trade prints near
// the touch. Pure and deterministic: no I/O, no clock; the same seed gives
// the same book and the same changes.
//
// Changes follow the rule that lets a client which shifts rows on insert and
// delete and one that stores rows under their position read the same book:
// an insert goes only to the first free position of a side, a delete only
// removes the last occupied position, and everything in between is expressed
// as updates of the positions whose row changed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tapewell::sim {

// SplitMix64: small, fast and the same sequence on every platform (the
// standard distributions are not specified bit for bit).
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [0, n); n > 0.
    std::uint32_t below(std::uint32_t n);
    bool chance(std::uint32_t percent) { return below(100) < percent; }

  private:
    std::uint64_t state_;
};

// A well-mixed seed from the run's seed and the parts that tell one stream
// from another (symbol, kind, ordinal).
std::uint64_t mix_seed(std::uint64_t seed, std::string_view symbol, std::uint64_t salt);

// The price units of a stock quoted in cents, and of one quoted in
// ten-thousandths of a dollar (under $1).
inline constexpr std::int64_t kCentsPerDollar = 100;
inline constexpr std::int64_t kSubPenniesPerDollar = 10'000;

// A price of the model (whole units) as the wire carries it: dollars, a
// double (1234 cents -> 12.34; 4512 ten-thousandths -> 0.4512).
inline double dollars(std::int64_t price_units, std::int64_t units_per_dollar = kCentsPerDollar) {
    return static_cast<double>(price_units) / static_cast<double>(units_per_dollar);
}

enum class Side : int { Ask = 0, Bid = 1 };  // the wire's side values
enum class Op : int { Insert = 0, Update = 1, Delete = 2 };

// One visible row: the venue (an index into depth_venues()), price and size.
struct Quote {
    std::uint8_t venue = 0;
    std::int64_t price_cents = 0;
    std::int64_t size = 0;
    bool operator==(const Quote&) const = default;
};

struct Change {
    Side side = Side::Bid;
    int position = 0;
    Op op = Op::Update;
    Quote quote;  // the new row; for a delete, the row removed
};

struct TradePrint {
    std::int64_t price_cents = 0;
    std::int64_t size = 0;
    std::uint8_t venue = 0;       // index into trade_venues()
    int attr_mask = 0;            // bit 1: unreported
    std::string_view conditions;  // trade condition codes, often empty
};

class DepthModel {
  public:
    // rows: the visible rows per side (1..50), as requested. The book starts
    // full: `rows` rows per side, best bid at start_price_cents. Prices are
    // whole units of 1 / units_per_dollar (the `price_cents` of its quotes
    // and prints are in these units).
    DepthModel(std::uint64_t seed, std::int64_t start_price_cents, int rows,
               std::int64_t units_per_dollar = kCentsPerDollar);

    int rows() const { return rows_; }
    std::int64_t units_per_dollar() const { return units_per_dollar_; }
    // A price of this model in dollars.
    double price(std::int64_t units) const { return dollars(units, units_per_dollar_); }
    const std::vector<Quote>& visible(Side side) const;
    std::int64_t best_bid() const;
    std::int64_t best_ask() const;

    // Inserts of every visible row at positions 0..n-1, bid and ask
    // alternating by position.
    void snapshot_inserts(std::vector<Change>& out) const;

    // Advances the market by one event (a size change, a venue joining or
    // leaving a level, a tick up or down, a quote inside the spread, a level
    // refilled at the far end) and appends the changes that carry the old
    // visible rows to the new ones. The side moving away from the other is
    // sent first, so bid < ask holds after every single change.
    void step(std::vector<Change>& out);

    // `count` size updates of visible rows at unchanged prices, applied to
    // the model as they are made. Replaying them in a loop keeps the book
    // valid (no row count or price changes), which is what a firehose needs.
    void size_updates(std::size_t count, std::vector<Change>& out);

    // A trade at the bid, the ask or inside the spread; does not move the book.
    TradePrint next_trade();

  private:
    struct VenueSize {
        std::uint8_t venue;
        std::int64_t size;
    };
    struct Level {
        std::int64_t price_cents;
        std::vector<VenueSize> quotes;
    };
    struct Slot {
        std::size_t level;
        std::size_t quote;
    };

    std::vector<Level>& levels(Side side) { return side == Side::Bid ? bids_ : asks_; }
    const std::vector<Level>& levels(Side side) const { return side == Side::Bid ? bids_ : asks_; }
    std::vector<Quote>& vis(Side side) { return side == Side::Bid ? vis_bids_ : vis_asks_; }

    std::int64_t lot();
    Level make_level(std::int64_t price_cents);
    std::uint8_t free_venue(const Level& level);
    Slot locate(Side side, int position) const;
    bool add_far_level(Side side);
    void refill_and_trim(Side side);
    void flatten(Side side, std::vector<Quote>& out) const;
    void diff(Side side, std::vector<Change>& out);

    void size_change();
    void venue_joins();
    void venue_leaves();
    void tick(bool up);
    void improve();

    Rng rng_;
    int rows_;
    std::int64_t units_per_dollar_;
    std::vector<Level> bids_;                 // best first: prices descending
    std::vector<Level> asks_;                 // best first: prices ascending
    std::vector<Quote> vis_bids_, vis_asks_;  // what the client has been told
    std::vector<Quote> scratch_;
};

}  // namespace tapewell::sim
