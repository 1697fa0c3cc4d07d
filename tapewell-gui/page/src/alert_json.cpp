#include "page/alert_json.hpp"

#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "page/json_writer.hpp"

namespace tapewell::gui {

namespace {

using nlohmann::json;

Error bad(std::string_view key, std::string_view why) {
    return Error{"invalid alert rule: `" + std::string(key) + "` " + std::string(why)};
}

const json* find(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

Result<std::string> one_of(const json& o, const char* key,
                           std::initializer_list<const char*> allowed, const char* fallback) {
    const json* v = find(o, key);
    std::string want = "must be one of";
    for (const char* a : allowed) want += std::string(" \"") + a + "\"";
    if (!v) {
        if (fallback) return std::string(fallback);
        return bad(key, "is missing (" + want.substr(5) + ")");
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        for (const char* a : allowed) {
            if (s == a) return s;
        }
    }
    return bad(key, want);
}

Result<double> positive_price(const json& v, const char* key) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d > 0 && d < 1e9) return d;
    }
    return bad(key, "must be a price above 0");
}

Result<std::int64_t> shares(const json& o, const char* key) {
    const json* v = find(o, key);
    if (!v) return bad(key, "is missing (a number of shares)");
    const std::string why =
        "must be a whole number of shares from 1 to " + std::to_string(kMaxTradeSize);
    if (!v->is_number()) return bad(key, why);
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 ||
        d > static_cast<double>(kMaxTradeSize)) {
        return bad(key, why);
    }
    return static_cast<std::int64_t>(d);
}

Result<std::int64_t> for_ms(const json& o, bool required) {
    const json* v = find(o, "for_s");
    if (!v) {
        if (required) return bad("for_s", "is missing (a number of seconds)");
        return std::int64_t{0};
    }
    if (v->is_number()) {
        const double d = v->get<double>();
        if (std::isfinite(d) && d >= 0 && d <= kMaxForSeconds) {
            return static_cast<std::int64_t>(std::llround(d * 1000.0));
        }
    }
    return bad("for_s", "must be a number of seconds from 0 to 86400");
}

// Exactly one of "above" and "below": which, and the value.
Result<std::pair<Beyond, const json*>> above_or_below(const json& o) {
    const json* above = find(o, "above");
    const json* below = find(o, "below");
    if (above && below) return bad("above", "and `below` cannot both be given");
    if (!above && !below) return bad("above", "or `below` is missing");
    if (above) return std::pair{Beyond::Above, above};
    return std::pair{Beyond::Below, below};
}

Status only_keys(const json& o, std::initializer_list<const char*> keys) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = it.key() == "kind" || it.key() == "note";
        for (const char* k : keys) known |= it.key() == k;
        if (!known) {
            return bad(it.key(), "is not a key of a \"" + o["kind"].get<std::string>() + "\" rule");
        }
    }
    return ok_status();
}

}  // namespace

Result<AlertRule> parse_alert_rule(const json& o) {
    if (!o.is_object()) return Error{"invalid alert rule: expected a JSON object"};
    AlertRule r;
    auto kind = one_of(o, "kind",
                       {"price", "large_print", "liquidity", "imbalance", "feed", "halt"}, nullptr);
    if (!kind) return std::move(kind).error();
    if (const json* note = find(o, "note")) {
        if (!note->is_string()) return bad("note", "must be text");
        r.note = note->get<std::string>();
        if (r.note.size() > kMaxNoteBytes) {
            return bad("note", "must be at most " + std::to_string(kMaxNoteBytes) + " bytes");
        }
    }
    const std::string& k = *kind;
    if (k == "price") {
        r.kind = AlertKind::Price;
        if (Status s = only_keys(o, {"source", "above", "below"}); !s) return std::move(s).error();
        auto source = one_of(o, "source", {"last", "bid", "ask"}, "last");
        if (!source) return std::move(source).error();
        r.source = *source == "bid"   ? PriceSource::Bid
                   : *source == "ask" ? PriceSource::Ask
                                      : PriceSource::Last;
        auto level = above_or_below(o);
        if (!level) return std::move(level).error();
        r.beyond = level->first;
        auto p = positive_price(*level->second, r.beyond == Beyond::Above ? "above" : "below");
        if (!p) return std::move(p).error();
        r.level = *p;
    } else if (k == "large_print") {
        r.kind = AlertKind::LargePrint;
        if (Status s = only_keys(o, {"min_size", "side"}); !s) return std::move(s).error();
        auto size = shares(o, "min_size");
        if (!size) return std::move(size).error();
        r.min_size = *size;
        auto side = one_of(o, "side", {"buy", "sell", "any"}, "any");
        if (!side) return std::move(side).error();
        r.print_side = *side == "buy"    ? PrintSide::Buy
                       : *side == "sell" ? PrintSide::Sell
                                         : PrintSide::Any;
    } else if (k == "liquidity") {
        r.kind = AlertKind::Liquidity;
        if (Status s = only_keys(o, {"side", "price", "min_size", "on"}); !s) {
            return std::move(s).error();
        }
        auto side = one_of(o, "side", {"bid", "ask"}, nullptr);
        if (!side) return std::move(side).error();
        r.book_side = *side == "bid" ? BookSide::Bid : BookSide::Ask;
        if (const json* price = find(o, "price"); price && !price->is_null()) {
            auto p = positive_price(*price, "price");
            if (!p) return std::move(p).error();
            r.price = *p;
        }
        auto size = shares(o, "min_size");
        if (!size) return std::move(size).error();
        r.min_size = *size;
        auto on = one_of(o, "on", {"appear", "pull"}, nullptr);
        if (!on) return std::move(on).error();
        r.on = *on == "pull" ? LiquidityOn::Pull : LiquidityOn::Appear;
    } else if (k == "imbalance") {
        r.kind = AlertKind::Imbalance;
        if (Status s = only_keys(o, {"above", "below", "for_s"}); !s) return std::move(s).error();
        auto level = above_or_below(o);
        if (!level) return std::move(level).error();
        r.beyond = level->first;
        const json& v = *level->second;
        const char* key = r.beyond == Beyond::Above ? "above" : "below";
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0) {
            return bad(key, "must be a Pressure figure of 0 or more");
        }
        r.level = v.get<double>();
        auto ms = for_ms(o, false);
        if (!ms) return std::move(ms).error();
        r.for_ms = *ms;
    } else if (k == "feed") {
        r.kind = AlertKind::Feed;
        if (Status s = only_keys(o, {"for_s"}); !s) return std::move(s).error();
        auto ms = for_ms(o, true);
        if (!ms) return std::move(ms).error();
        r.for_ms = *ms;
    } else {
        r.kind = AlertKind::Halt;
        if (Status s = only_keys(o, {}); !s) return std::move(s).error();
    }
    return r;
}

Result<AlertRule> parse_alert_rule(std::string_view text) {
    json parsed = text.find('\0') == std::string_view::npos
                      ? json::parse(text, nullptr, /*allow_exceptions=*/false)
                      : json(json::value_t::discarded);
    if (parsed.is_discarded()) return Error{"invalid alert rule: not valid JSON"};
    return parse_alert_rule(parsed);
}

namespace {

void write_rule(JsonWriter& w, const AlertRule& r) {
    w.begin_object();
    w.field("kind", to_text(r.kind));
    const char* beyond = r.beyond == Beyond::Above ? "above" : "below";
    switch (r.kind) {
        case AlertKind::Price:
            w.field("source", r.source == PriceSource::Bid   ? "bid"
                              : r.source == PriceSource::Ask ? "ask"
                                                             : "last");
            w.field(beyond, r.level);
            break;
        case AlertKind::LargePrint:
            w.field("min_size", r.min_size);
            w.field("side", r.print_side == PrintSide::Buy    ? "buy"
                            : r.print_side == PrintSide::Sell ? "sell"
                                                              : "any");
            break;
        case AlertKind::Liquidity:
            w.field("side", r.book_side == BookSide::Bid ? "bid" : "ask");
            if (r.price) w.field("price", *r.price);
            w.field("min_size", r.min_size);
            w.field("on", r.on == LiquidityOn::Pull ? "pull" : "appear");
            break;
        case AlertKind::Imbalance:
            w.field(beyond, r.level);
            w.field("for_s", static_cast<double>(r.for_ms) / 1000.0);
            break;
        case AlertKind::Feed:
            w.field("for_s", static_cast<double>(r.for_ms) / 1000.0);
            break;
        case AlertKind::Halt:
            break;
    }
    if (!r.note.empty()) w.field("note", std::string_view(r.note));
    w.end_object();
}

}  // namespace

std::string alert_rule_json(const AlertRule& rule) {
    std::string out;
    {
        JsonWriter w(out);
        write_rule(w, rule);
    }
    return out;
}

std::string alert_rules_json(const std::vector<AlertEngine::Entry>& rules) {
    std::string out;
    {
        JsonWriter w(out);
        w.begin_array();
        for (const auto& e : rules) {
            w.begin_object();
            w.field("id", e.id);
            w.key("rule");
            write_rule(w, e.rule);
            w.end_object();
        }
        w.end_array();
    }
    return out;
}

std::string to_json(const Alert& a) {
    std::string out;
    {
        JsonWriter w(out);
        w.begin_object();
        w.field("id", a.id);
        w.field("kind", to_text(a.kind));
        w.field("time", std::string_view(a.time));
        w.field("time_ms", a.time_ms);
        w.field("price", a.price);
        w.field("size", a.size);
        w.key("side");
        if (a.side.empty()) {
            w.null();
        } else {
            w.value(std::string_view(a.side));
        }
        w.field("text", std::string_view(a.text));
        w.end_object();
    }
    return out;
}

std::string to_json(const HaltChange& h) {
    std::string out;
    {
        JsonWriter w(out);
        w.begin_object();
        w.field("halted", h.halted);
        w.field("time", std::string_view(h.time));
        w.field("time_ms", h.time_ms);
        w.end_object();
    }
    return out;
}

}  // namespace tapewell::gui
