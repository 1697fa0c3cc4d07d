// CompanyInfoPayload: the descriptive texts of a stock, copied as TWS sent
// them (empty texts included).
#pragma once

#include <string>

namespace tapewell::ibkr {

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfoPayload&) const = default;
};

}  // namespace tapewell::ibkr
