// fetch_company_info: the long name, industry and category of a stock, looked
// up once per connect. Informative, except that it is how a symbol TWS does
// not know is found out.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "ibkr/client.hpp"
#include "ibkr/company_info.hpp"

namespace tapewell::ibkr {

// How long the lookup waits for TWS's complete answer.
inline constexpr std::chrono::milliseconds kCompanyLookupTimeout{10'000};

// How long the lookup waits for the market rule, at most (TWS answers in
// milliseconds; it sends nothing for a rule it does not know).
inline constexpr std::chrono::milliseconds kMarketRuleTimeout{3'000};

// Requests the contract details of the STK/SMART/USD contract of `symbol`
// and returns the first record's texts. When the connection's server
// version has market rules and the record lists one for SMART, that rule is
// asked for too (TwsClient::request_market_rule, bounded by the smaller of
// `timeout` and `rule_timeout`) and its checked bands returned with the
// texts; without an answer, or with a malformed one, the bands stay empty
// and the lookup still succeeds. Logs under tapewell::ibkr:
//   WARN "Failed to fetch contract details for {}: {}"  (TWS error, closed
//        connection, or no complete answer within `timeout`)
//   WARN "No contract details found for {}"
//   INFO "{}: {} | {} / {}"
//   INFO "{}: market rule {}: {}"  (its bands, "0 -> 0.0001, 1 -> 0.01")
//   WARN "{}: market rule {} not used ({}); the price grid is the minimum tick"
// TWS does not know the symbol (error 200, ErrorKind::NotFound): an Error
// "Unknown symbol: {}" of kind NotFound, logged as the WARN line above. Any
// other problem gives nullopt.
asio::awaitable<Result<std::optional<CompanyInfoPayload>>> fetch_company_info(
    std::shared_ptr<TwsClient> client, std::string symbol,
    std::chrono::milliseconds timeout = kCompanyLookupTimeout,
    std::chrono::milliseconds rule_timeout = kMarketRuleTimeout);

}  // namespace tapewell::ibkr
