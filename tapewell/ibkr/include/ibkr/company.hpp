// fetch_company_info: the long name, industry and category of a stock, looked
// up once per connect. Informative only: it never fails.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ibkr/client.hpp"
#include "ibkr/company_info.hpp"

namespace tapewell::ibkr {

// How long the lookup waits for TWS's complete answer.
inline constexpr std::chrono::milliseconds kCompanyLookupTimeout{10'000};

// Requests the contract details of the STK/SMART/USD contract of `symbol`
// and returns the first record's texts. Logs under tapewell::ibkr:
//   WARN "Failed to fetch contract details for {}: {}"  (TWS error, closed
//        connection, or no complete answer within `timeout`)
//   WARN "No contract details found for {}"
//   INFO "{}: {} | {} / {}"
// Any problem gives nullopt.
asio::awaitable<std::optional<CompanyInfoPayload>> fetch_company_info(
    std::shared_ptr<TwsClient> client, std::string symbol,
    std::chrono::milliseconds timeout = kCompanyLookupTimeout);

}  // namespace tapewell::ibkr
