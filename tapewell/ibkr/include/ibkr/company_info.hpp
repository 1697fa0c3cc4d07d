// CompanyInfoPayload: the descriptive texts of a stock, copied as TWS sent
// them (empty texts included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ibkr/price_bands.hpp"

namespace tapewell::ibkr {

// The IANA name of a contract's timeZoneId as TWS writes it: a zone name
// ("US/Eastern", "America/New_York") as it is, an abbreviation with or
// without its long form ("EST (Eastern Standard Time)", "EST5EDT") as the
// zone of the US time it names; empty for anything else (a text that is not
// a zone name is never passed on).
std::string exchange_time_zone(std::string_view time_zone_id);

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;
    // The contract's minimum price increment (0 when TWS sent none). Not
    // part of the company-info event: the publish step's price grid.
    double min_tick = 0;
    // The exchange's time zone as an IANA name ("America/New_York"), from
    // the contract's timeZoneId (exchange_time_zone); empty when unknown.
    std::string time_zone = {};
    // TWS's id of the contract (0 when unknown). Not part of the
    // company-info event: what a linked TWS group is told.
    std::int64_t con_id = 0;
    // The market rule the contract lists for SMART (0 when none) and its
    // price bands, checked (price_bands_of); empty when the rule was not
    // asked for or not answered, or was refused as malformed. Not part of
    // the company-info event: the publish step's price grid.
    int market_rule_id = 0;
    PriceBands price_bands = {};

    bool operator==(const CompanyInfoPayload&) const = default;
};

}  // namespace tapewell::ibkr
