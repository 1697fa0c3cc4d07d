#include "ibkr/company.hpp"

#include "core/log.hpp"
#include "ibkr/contract.hpp"

namespace tapewell::ibkr {

std::string exchange_time_zone(std::string_view id) {
    const auto starts = [&](std::string_view p) { return id.substr(0, p.size()) == p; };
    for (const auto& [abbr, zone] :
         {std::pair{"EST", "America/New_York"}, std::pair{"EDT", "America/New_York"},
          std::pair{"CST", "America/Chicago"}, std::pair{"CDT", "America/Chicago"},
          std::pair{"MST", "America/Denver"}, std::pair{"MDT", "America/Denver"},
          std::pair{"PST", "America/Los_Angeles"}, std::pair{"PDT", "America/Los_Angeles"}}) {
        const std::string_view a(abbr);
        if (starts(a) && (id.size() == a.size() || id[a.size()] == ' ' || id[a.size()] == '5' ||
                          id[a.size()] == '6' || id[a.size()] == '7' || id[a.size()] == '8')) {
            return zone;
        }
    }
    // A zone name: letters, digits, '_', '-', '+' in parts joined by '/'.
    if (id.empty() || id.size() > 64 || id.find('/') == std::string_view::npos) return {};
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+' || c == '/';
        if (!ok) return {};
    }
    if (id.front() == '/' || id.back() == '/' || id.find("//") != std::string_view::npos) return {};
    return std::string(id);
}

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
        CompanyInfoPayload{first.long_name, first.industry, first.category, first.min_tick,
                           exchange_time_zone(first.time_zone_id), first.con_id});
}

}  // namespace tapewell::ibkr
