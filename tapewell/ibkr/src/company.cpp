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
    std::shared_ptr<TwsClient> client, std::string symbol, std::chrono::milliseconds timeout,
    std::chrono::milliseconds rule_timeout) {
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
    CompanyInfoPayload info{first.long_name,
                            first.industry,
                            first.category,
                            first.min_tick,
                            exchange_time_zone(first.time_zone_id),
                            first.con_id};
    const std::optional<int> rule_id = client->server_version() >= wire::kVersionMarketRules
                                           ? wire::market_rule_for(first, kRuleExchange)
                                           : std::nullopt;
    if (rule_id) {
        info.market_rule_id = *rule_id;
        auto asking = client->request_market_rule(*rule_id, std::min(timeout, rule_timeout));
        auto rule = co_await std::move(asking);
        Result<PriceBands> bands =
            rule.ok() ? price_bands_of(*rule) : Result<PriceBands>(rule.error());
        if (bands.ok()) {
            log->info("{}: market rule {}: {}", symbol, *rule_id, describe_bands(*bands));
            info.price_bands = std::move(bands).value();
        } else {
            log->warn("{}: market rule {} not used ({}); the price grid is the minimum tick",
                      symbol, *rule_id, bands.error().text);
        }
    }
    co_return std::optional<CompanyInfoPayload>(std::move(info));
}

}  // namespace tapewell::ibkr
