#include "ibkr/company.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>

#include "ibkr/contract.hpp"
#include "log.hpp"

namespace tapewell::ibkr {

asio::awaitable<std::optional<CompanyInfoPayload>> fetch_company_info(
    std::shared_ptr<TwsClient> client, std::string symbol, std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    const auto log = log::ibkr();

    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The timer bounds the wait; the lookup is cancelled when it fires, which
    // releases the request at the client.
    // The race is built as a named local: GCC 12 mishandles temporaries in
    // a co_await operand.
    const wire::Contract contract = stock_contract(symbol);
    auto race = client->request_contract_details(contract) || timer.async_wait(asio::use_awaitable);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
        log->warn("Failed to fetch contract details for {}: {}", symbol,
                  fmt::format("no answer from TWS within {}", timeout));
        co_return std::nullopt;
    }
    auto& details = std::get<0>(outcome);
    if (!details.ok()) {
        log->warn("Failed to fetch contract details for {}: {}", symbol, details.error().text);
        co_return std::nullopt;
    }
    if (details->empty()) {
        log->warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    const auto& first = details->front();
    log->info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return CompanyInfoPayload{first.long_name, first.industry, first.category};
}

}  // namespace tapewell::ibkr
