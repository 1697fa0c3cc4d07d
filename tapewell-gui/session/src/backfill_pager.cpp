#include "session/backfill_pager.hpp"

#include <algorithm>
#include <iterator>

namespace tapewell::gui {

std::int64_t HistoricalPacing::earliest(const std::string& key, std::int64_t now_ms) const {
    std::int64_t at = now_ms;
    for (const Sent& s : sent_) {
        if (s.key == key) at = std::max(at, s.at_ms + kIdenticalMs);
    }
    // The n-th newest request bounds the next one: it must be out of the
    // window before another may go.
    auto bound = [&](std::size_t count, std::int64_t window_ms) {
        if (sent_.size() < count) return;
        const Sent& nth = *std::prev(sent_.end(), static_cast<std::ptrdiff_t>(count));
        at = std::max(at, nth.at_ms + window_ms);
    };
    bound(kBurstCount - 1, kBurstMs);  // fewer than kBurstCount within kBurstMs
    bound(kWindowCount, kWindowMs);
    return at;
}

void HistoricalPacing::sent(std::string key, std::int64_t at_ms) {
    sent_.push_back(Sent{std::move(key), at_ms});
    while (sent_.size() > kWindowCount) sent_.pop_front();
}

std::optional<std::int64_t> BackfillPager::connect_backfill(std::optional<std::int64_t> oldest_s,
                                                            std::optional<std::int64_t> newest_s) {
    next_.reset();
    if (minutes_ == 0 || !oldest_s || !newest_s) return std::nullopt;
    limit_s_ = *newest_s - static_cast<std::int64_t>(minutes_) * 60;
    return next_page(*oldest_s);
}

std::optional<std::int64_t> BackfillPager::page_answered(std::size_t prints,
                                                         std::int64_t oldest_s) {
    next_.reset();
    if (prints == 0 || !limit_s_) return std::nullopt;  // nothing older at TWS
    return next_page(oldest_s);
}

std::optional<std::int64_t> BackfillPager::next_page(std::int64_t oldest_s) {
    // The limit's own second is kept: a page is needed while it is not held.
    if (oldest_s <= *limit_s_) return std::nullopt;
    next_ = oldest_s - 1;
    ++pages_;
    return next_;
}

std::string backfill_page_key(const std::string& symbol, std::int64_t end_s) {
    return symbol + '@' + std::to_string(end_s);
}

}  // namespace tapewell::gui
