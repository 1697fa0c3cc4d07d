#include "publish/alert_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/book.hpp"
#include "core/log.hpp"
#include "ibkr/conversions.hpp"

namespace tapewell::gui {

namespace {

// Traded prices remembered between two ticks, at most.
constexpr std::size_t kMaxTraded = 1024;

std::string time_of(std::int64_t ms) {
    std::int64_t s = ms / 1000;
    if (ms < 0 && s * 1000 != ms) --s;
    return ibkr::utc_time_of_day(s);
}

const char* source_text(PriceSource s) {
    switch (s) {
        case PriceSource::Bid:
            return "Bid";
        case PriceSource::Ask:
            return "Ask";
        case PriceSource::Last:
            break;
    }
    return "Last";
}

const char* beyond_text(Beyond b) {
    return b == Beyond::Above ? "above" : "below";
}

bool beyond(Beyond b, double value, double level) {
    return b == Beyond::Above ? value >= level : value <= level;
}

std::string seconds_text(std::int64_t ms) {
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

const char* to_text(AlertKind kind) {
    switch (kind) {
        case AlertKind::Price:
            return "price";
        case AlertKind::LargePrint:
            return "large_print";
        case AlertKind::Liquidity:
            return "liquidity";
        case AlertKind::Imbalance:
            return "imbalance";
        case AlertKind::Feed:
            return "feed";
        case AlertKind::Halt:
            break;
    }
    return "halt";
}

AlertEngine::State AlertEngine::initial_state(const AlertRule& rule) {
    State s;
    // An imbalance rule watches a state: already beyond counts from its
    // first evaluation (a price or liquidity rule first needs the other side).
    s.armed = rule.kind == AlertKind::Imbalance;
    return s;
}

void AlertEngine::reset() {
    for (std::size_t i = 0; i < entries_.size(); ++i) states_[i] = initial_state(entries_[i].rule);
    fired_.clear();
    bids_.clear();
    asks_.clear();
    have_levels_ = false;
    traded_.clear();
    traded_everywhere_ = false;
    printed_ = false;
    pressure_.reset();
    feed_ = FeedState::Idle;
    down_since_ms_ = 0;
}

std::uint64_t AlertEngine::add(AlertRule rule) {
    if (entries_.size() >= kMaxRules) return 0;
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(rule)});
    states_.push_back(initial_state(entries_.back().rule));
    return id;
}

bool AlertEngine::remove(std::uint64_t id) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].id != id) continue;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

std::string AlertEngine::describe(const Entry& e, std::string what) const {
    std::string text = symbol_.empty() ? std::move(what) : symbol_ + " " + what;
    if (!e.rule.note.empty()) text = e.rule.note + " \u2014 " + text;
    return text;
}

void AlertEngine::fire(const Entry& e, std::string time, std::int64_t time_ms,
                       std::optional<double> price, std::optional<std::int64_t> size,
                       std::string side, std::string text) {
    if (fired_.size() >= kMaxPending) {
        if (dropped_++ == 0) {
            log::gui()->warn("Too many alerts at once for {}: later ones are dropped", symbol_);
        }
        return;
    }
    fired_.push_back(Alert{e.id, e.rule.kind, std::move(time), time_ms, price, size,
                           std::move(side), describe(e, std::move(text))});
}

void AlertEngine::price_seen(PriceSource source, double price, std::string_view time,
                             std::int64_t ms) {
    if (!std::isfinite(price)) return;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.rule.kind != AlertKind::Price || e.rule.source != source) continue;
        State& s = states_[i];
        if (!beyond(e.rule.beyond, price, e.rule.level)) {
            s.armed = true;
        } else if (s.armed) {
            s.armed = false;
            fire(e, std::string(time), ms, price, std::nullopt, "",
                 fmt::format("{} crossed {} {} ({})", source_text(source),
                             beyond_text(e.rule.beyond), e.rule.level, price));
        }
    }
}

void AlertEngine::on_trade(double price, std::int64_t size, TradeSide side, std::string_view time,
                           std::int64_t time_ms) {
    if (entries_.empty()) return;
    printed_ = true;
    if (!traded_everywhere_) {
        const std::int64_t key = price_key(price);
        if (traded_.empty() || traded_.back() != key) {
            if (traded_.size() < kMaxTraded) {
                traded_.push_back(key);
            } else {
                traded_everywhere_ = true;
            }
        }
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.rule.kind != AlertKind::LargePrint || size < e.rule.min_size) continue;
        if (e.rule.print_side == PrintSide::Buy && side != TradeSide::Buy) continue;
        if (e.rule.print_side == PrintSide::Sell && side != TradeSide::Sell) continue;
        const char* side_word = to_text(side);
        fire(e, std::string(time), time_ms, price, size, side_word,
             fmt::format("large {}print: {} shares at {}",
                         side == TradeSide::None ? "" : std::string(side_word) + " ", size, price));
    }
    price_seen(PriceSource::Last, price, time, time_ms);
}

void AlertEngine::on_halt(bool halted, std::string_view time, std::int64_t time_ms) {
    if (!entries_.empty()) printed_ = true;
    for (const Entry& e : entries_) {
        if (e.rule.kind != AlertKind::Halt) continue;
        fire(e, std::string(time), time_ms, std::nullopt, std::nullopt, "",
             halted ? "trading halted" : "trading resumed");
    }
}

bool AlertEngine::traded_at(std::int64_t key) const {
    return traded_everywhere_ || std::find(traded_.begin(), traded_.end(), key) != traded_.end();
}

void AlertEngine::liquidity(const Entry& e, State& state, std::int64_t ms,
                            const std::vector<Level>& before, const std::vector<Level>& after,
                            bool full_depth, bool bid) {
    const AlertRule& r = e.rule;
    const bool pull = r.on == LiquidityOn::Pull;
    auto size_in = [](const std::vector<Level>& levels, std::int64_t key) -> std::int64_t {
        for (const Level& l : levels) {
            if (l.key == key) return l.size;
        }
        return 0;
    };
    // The shown range of the new ladder: a level beyond its last price left
    // the view (the ladder moved), it was not pulled.
    auto in_view = [&](std::int64_t key) {
        if (!full_depth || after.empty()) return true;
        return bid ? key >= after.back().key : key <= after.back().key;
    };
    std::optional<Level> hit;
    std::int64_t change = 0;
    auto consider = [&](std::int64_t key, double price) {
        const std::int64_t was = size_in(before, key);
        const std::int64_t now = size_in(after, key);
        const std::int64_t delta = pull ? was - now : now - was;
        if (delta < r.min_size || delta <= 0) return;
        if (pull && (traded_at(key) || !in_view(key))) return;
        if (!hit) {
            hit = Level{key, price, now};
            change = delta;
        }
    };
    if (r.price) {
        consider(price_key(*r.price), *r.price);
    } else {
        for (const Level& l : pull ? before : after) {
            consider(l.key, l.price);
            if (hit) break;
        }
    }
    if (!hit) {
        state.armed = true;
        return;
    }
    if (!state.armed) return;
    state.armed = false;
    const char* side = bid ? "bid" : "ask";
    fire(e, time_of(ms), ms, hit->price, change, side,
         pull ? fmt::format("{} shares pulled from the {} at {}", change, side, hit->price)
              : fmt::format("{} shares appeared on the {} at {}", change, side, hit->price));
}

void AlertEngine::on_tick(std::int64_t time_ms, const DepthUpdatePayload* depth,
                          std::uint64_t shown_depth) {
    // What a print fired is published by this tick, and carries its time:
    // the live loop and a replay have the same tick times, not the same
    // arrival times of the prints.
    for (Alert& a : fired_) {
        if (a.kind != AlertKind::Feed) a.time_ms = time_ms;
    }
    if (entries_.empty()) {
        traded_.clear();
        traded_everywhere_ = false;
        printed_ = false;
        have_levels_ = false;
        return;
    }
    if (depth == nullptr && !printed_) {
        // Nothing came in since the previous tick: a recording keeps no such
        // tick unless it fires, so a replay never runs it. It changes no
        // rule's state; only a deadline that has come fires.
        imbalance_due(time_ms);
        poll(time_ms);
        return;
    }
    printed_ = false;
    bool any_liquidity = false;
    for (const Entry& e : entries_) any_liquidity |= e.rule.kind == AlertKind::Liquidity;
    std::vector<Level> new_bids, new_asks;
    if (depth) {
        if (depth->best_bid) {
            price_seen(PriceSource::Bid, *depth->best_bid, time_of(time_ms), time_ms);
        }
        if (depth->best_ask) {
            price_seen(PriceSource::Ask, *depth->best_ask, time_of(time_ms), time_ms);
        }
        pressure_ = depth->pressure;
        if (any_liquidity) {
            auto copy = [](const std::vector<AggregatedLevel>& from, std::vector<Level>& to) {
                to.reserve(from.size());
                for (const AggregatedLevel& l : from) {
                    to.push_back(Level{price_key(l.price), l.price, l.total_size});
                }
            };
            copy(depth->bids, new_bids);
            copy(depth->asks, new_asks);
        }
    }
    if (any_liquidity) {
        const bool changed = depth != nullptr && have_levels_;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (e.rule.kind != AlertKind::Liquidity) continue;
            const bool bid = e.rule.book_side == BookSide::Bid;
            if (!changed) {
                states_[i].armed = true;  // nothing moved this publish
                continue;
            }
            const auto& after = bid ? new_bids : new_asks;
            liquidity(e, states_[i], time_ms, bid ? bids_ : asks_, after,
                      after.size() >= shown_depth, bid);
        }
        if (depth) {
            bids_ = std::move(new_bids);
            asks_ = std::move(new_asks);
            have_levels_ = true;
        }
    } else {
        have_levels_ = false;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.rule.kind != AlertKind::Imbalance) continue;
        State& s = states_[i];
        const bool now_beyond = pressure_ && std::isfinite(*pressure_) &&
                                (e.rule.beyond == Beyond::Above ? *pressure_ > e.rule.level
                                                                : *pressure_ < e.rule.level);
        if (!now_beyond) {
            s.armed = true;
            s.has_since = false;
            continue;
        }
        if (!s.has_since) {
            s.has_since = true;
            s.since_ms = time_ms;
        }
    }
    imbalance_due(time_ms);
    traded_.clear();
    traded_everywhere_ = false;
    poll(time_ms);
}

void AlertEngine::imbalance_due(std::int64_t time_ms) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.rule.kind != AlertKind::Imbalance) continue;
        State& s = states_[i];
        if (!s.armed || !s.has_since || time_ms - s.since_ms < e.rule.for_ms) continue;
        s.armed = false;
        fire(e, time_of(time_ms), time_ms, std::nullopt, std::nullopt, "",
             fmt::format("Pressure {} {} for {} ({:.2f})", beyond_text(e.rule.beyond), e.rule.level,
                         seconds_text(e.rule.for_ms), *pressure_));
    }
}

void AlertEngine::on_feed(FeedState state, std::int64_t time_ms) {
    poll(time_ms);
    if (state == feed_) return;
    const FeedState was = feed_;
    feed_ = state;
    if (state == FeedState::Down) {
        down_since_ms_ = time_ms;
        return;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.rule.kind != AlertKind::Feed || !states_[i].fired_down) continue;
        states_[i].fired_down = false;
        if (state == FeedState::Live && was == FeedState::Down) {
            fire(e, time_of(time_ms), time_ms, std::nullopt, std::nullopt, "", "feed live again");
        }
    }
}

void AlertEngine::poll(std::int64_t time_ms) {
    if (feed_ != FeedState::Down) return;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.rule.kind != AlertKind::Feed || states_[i].fired_down) continue;
        const std::int64_t due = down_since_ms_ + e.rule.for_ms;
        if (time_ms < due) continue;
        states_[i].fired_down = true;
        fire(e, time_of(due), due, std::nullopt, std::nullopt, "",
             fmt::format("feed not live for {}", seconds_text(e.rule.for_ms)));
    }
}

void AlertEngine::take_fired(std::vector<Alert>& out, bool feed_only) {
    out.clear();
    if (!feed_only) {
        out.swap(fired_);
        return;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fired_.size(); ++i) {
        if (fired_[i].kind == AlertKind::Feed) {
            out.push_back(std::move(fired_[i]));
        } else {
            if (kept != i) fired_[kept] = std::move(fired_[i]);
            ++kept;
        }
    }
    fired_.resize(kept);
}

}  // namespace tapewell::gui
