// AlertRule: one thing the trader asked to be told about, and Alert: one
// firing of it. Plain data; their JSON forms (the settings file, the page,
// tapewell-cli) and the checks of a rule are page/alert_json.hpp, the
// evaluation alert_engine.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tapewell::gui {

enum class AlertKind : std::uint8_t { Price, LargePrint, Liquidity, Imbalance, Feed, Halt };

// "price", "large_print", "liquidity", "imbalance", "feed", "halt".
const char* to_text(AlertKind kind);

enum class PriceSource : std::uint8_t { Last, Bid, Ask };
enum class Beyond : std::uint8_t { Above, Below };  // which side of the level fires
enum class PrintSide : std::uint8_t { Any, Buy, Sell };
enum class BookSide : std::uint8_t { Bid, Ask };
enum class LiquidityOn : std::uint8_t { Appear, Pull };

// A checked rule (parse_alert_rule gives only rules that pass): the fields
// of its kind are meaningful, the others keep their defaults.
//   Price       source, beyond, level (a price)
//   LargePrint  min_size, print_side
//   Liquidity   book_side, price (none: any price of the shown depth),
//               min_size, on
//   Imbalance   beyond, level (the Pressure figure), for_ms
//   Feed        for_ms
//   Halt        nothing
struct AlertRule {
    AlertKind kind = AlertKind::Halt;
    PriceSource source = PriceSource::Last;
    Beyond beyond = Beyond::Above;
    double level = 0;
    std::int64_t min_size = 0;
    PrintSide print_side = PrintSide::Any;
    BookSide book_side = BookSide::Bid;
    std::optional<double> price;
    LiquidityOn on = LiquidityOn::Appear;
    std::int64_t for_ms = 0;
    std::string note;  // carried into the alert's text; may be empty

    bool operator==(const AlertRule&) const = default;
};

// One firing. `time` is the time of day in UTC ("HH:MM:SS"): a print's own
// time for the rules that fire on a print or a halt, `time_ms`'s otherwise.
// `side` is "buy"/"sell" (a print's aggressor), "bid"/"ask" (a book side)
// or empty for none.
struct Alert {
    std::uint64_t id = 0;  // the rule's id
    AlertKind kind = AlertKind::Halt;
    std::string time;
    std::int64_t time_ms = 0;
    std::optional<double> price;
    std::optional<std::int64_t> size;
    std::string side;
    std::string text;

    bool operator==(const Alert&) const = default;
};

}  // namespace tapewell::gui
