#include "ibkr/company.hpp"

#include "core/log.hpp"
#include "ibkr/contract.hpp"

namespace tapewell::ibkr {

asio::awaitable<Result<std::optional<CompanyInfoPayload>>> fetch_company_info(
    std::shared_ptr<TwsClient> client, std::string symbol, std::chrono::milliseconds timeout) {
    const auto log = log::ibkr();
    // The client bounds the wait and forgets the request when it gives up.
    const wire::Contract contract = stock_contract(symbol);
    auto lookup = client->request_contract_details(contract, timeout);
    auto details = co_await std::move(lookup);
    if (!details.ok()) {
        log->warn("Failed to fetch contract details for {}: {}", symbol, details.error().text);
        if (details.error().kind == ErrorKind::NotFound) {
            co_return Error{"Unknown symbol: " + symbol, ErrorKind::NotFound};
        }
        co_return std::optional<CompanyInfoPayload>();
    }
    if (details->empty()) {
        log->warn("No contract details found for {}", symbol);
        co_return std::optional<CompanyInfoPayload>();
    }
    const auto& first = details->front();
    log->info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return std::optional<CompanyInfoPayload>(
        CompanyInfoPayload{first.long_name, first.industry, first.category, first.min_tick});
}

}  // namespace tapewell::ibkr
