// CompanyInfoPayload: the descriptive texts of a stock, copied as TWS sent
// them (empty texts included).
#pragma once

#include <string>

namespace tapewell::ibkr {

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;
    // The contract's minimum price increment (0 when TWS sent none). Not
    // part of the company-info event: the publish step's price grid.
    double min_tick = 0;

    bool operator==(const CompanyInfoPayload&) const = default;
};

}  // namespace tapewell::ibkr
