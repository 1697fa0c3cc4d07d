#include "ibkr/price_bands.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tapewell::ibkr {

Result<PriceBands> price_bands_of(const wire::MarketRule& rule) {
    const auto refuse = [&](std::size_t n, const wire::PriceIncrement& band, const char* why) {
        return Error{fmt::format("market rule {}: band {} (low edge {}, increment {}) {}",
                                 rule.market_rule_id, n + 1, band.low_edge, band.increment, why),
                     ErrorKind::InvalidRequest};
    };
    if (rule.increments.empty()) {
        return Error{fmt::format("market rule {} has no price increments", rule.market_rule_id),
                     ErrorKind::InvalidRequest};
    }
    for (std::size_t n = 0; n < rule.increments.size(); ++n) {
        const wire::PriceIncrement& band = rule.increments[n];
        if (!std::isfinite(band.low_edge) || band.low_edge < 0) {
            return refuse(n, band, "has a low edge that is not a price");
        }
        if (!std::isfinite(band.increment) || !(band.increment > 0)) {
            return refuse(n, band, "has an increment that is not above 0");
        }
        if (n > 0 && !(band.low_edge > rule.increments[n - 1].low_edge)) {
            return refuse(n, band, "does not start above the band before it");
        }
    }
    return rule.increments;
}

std::optional<double> increment_at(const PriceBands& bands, double price) {
    if (!std::isfinite(price)) return std::nullopt;
    std::optional<double> found;
    for (const wire::PriceIncrement& band : bands) {
        if (band.low_edge > price) break;
        found = band.increment;
    }
    return found;
}

std::string describe_bands(const PriceBands& bands) {
    std::string out;
    for (const wire::PriceIncrement& band : bands) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} -> {}", band.low_edge, band.increment);
    }
    return out;
}

}  // namespace tapewell::ibkr
