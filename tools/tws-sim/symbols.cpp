#include "tws-sim/symbols.hpp"

#include <array>
#include <string>

namespace tapewell::sim {

namespace {

// Descriptive texts follow the way TWS words them (upper-case long names,
// its own industry / category / subcategory taxonomy). Three entries are
// there for the cases a viewer must handle: ZVZZT, the exchange test issue,
// carries no industry or category; ZXZZT, another test issue, trades near
// $0.45 in $0.0001 (market rule 239); and BRK matches two share classes.
constexpr std::array<SymbolInfo, 13> kSymbols{{
    {"AAPL", "AAPL", 265598, "APPLE INC", "NASDAQ", "Technology", "Computers", "Computers",
     "COMMON", "US0378331005", 18725},
    {"MSFT", "MSFT", 272093, "MICROSOFT CORP", "NASDAQ", "Technology", "Software",
     "Applications Software", "COMMON", "US5949181045", 41510},
    {"NVDA", "NVDA", 4815747, "NVIDIA CORP", "NASDAQ", "Technology", "Semiconductors",
     "Electronic Compo-Semicon", "COMMON", "US67066G1040", 12050},
    {"TSLA", "TSLA", 76792991, "TESLA INC", "NASDAQ", "Consumer, Cyclical", "Auto Manufacturers",
     "Auto-Cars/Light Trucks", "COMMON", "US88160R1014", 24530},
    {"AMD", "AMD", 4391, "ADVANCED MICRO DEVICES", "NASDAQ", "Technology", "Semiconductors",
     "Electronic Compo-Semicon", "COMMON", "US0079031078", 16020},
    {"AMZN", "AMZN", 3691937, "AMAZON.COM INC", "NASDAQ", "Communications", "Internet",
     "E-Commerce/Products", "COMMON", "US0231351067", 18540},
    {"GOOGL", "GOOGL", 208813719, "ALPHABET INC-CL A", "NASDAQ", "Communications", "Internet",
     "Web Portals/ISP", "COMMON", "US02079K3059", 17035},
    {"META", "META", 107113386, "META PLATFORMS INC-CLASS A", "NASDAQ", "Communications",
     "Internet", "Internet Content-Entmnt", "COMMON", "US30303M1027", 50220},
    {"SPY", "SPY", 756733, "SPDR S&P 500 ETF TRUST", "ARCA", "Funds", "Equity Fund",
     "Growth&Income-Large Cap", "ETF", "US78462F1030", 52015},
    {"ABAT", "ABAT", 578219387, "AMERICAN BATTERY TECHNOLOGY", "NASDAQ", "Industrial",
     "Environmental Control", "Pollution Control", "COMMON", "US02451V3096", 185},
    {"ZVZZT", "ZVZZT", 83940021, "NASDAQ TEST STOCK", "NASDAQ", "", "", "", "COMMON", "", 1000},
    {"ZXZZT", "ZXZZT", 83940035, "NASDAQ TEST STOCK SUB-DOLLAR", "NASDAQ", "", "", "", "COMMON", "",
     4500, kSubPenniesPerDollar, 239},
    {"BRK", "BRK B", 72063691, "BERKSHIRE HATHAWAY INC-CL B", "NYSE", "Financial", "Insurance",
     "Property/Casualty Ins", "COMMON", "US0846707026", 41045},
}};

// The class A line of BRK: listed after class B, as the viewer takes the first.
constexpr SymbolInfo kBrkA{"BRK",    "BRK A",        72063694,    "BERKSHIRE HATHAWAY INC-CL A",
                           "NYSE",   "Financial",    "Insurance", "Property/Casualty Ins",
                           "COMMON", "US0846701043", 41045};

constexpr std::array<std::string_view, 18> kDepthVenues{
    "NSDQ", "ARCA", "BATS", "BYX",     "EDGEA", "DRCTEDGE", "IEX",  "MEMX", "PEARL",
    "CHX",  "NYSE", "AMEX", "NYSENAT", "PSX",   "BEX",      "LTSE", "ISE",  "IBEOS"};

constexpr std::array<std::string_view, 11> kTradeVenues{
    "ISLAND", "NYSE", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "FINRA", "DRCTEDGE", "BYX", "PEARL"};

std::string session(std::string_view day, std::string_view from, std::string_view to) {
    std::string s;
    s.append(day).append(":").append(from).append("-").append(day).append(":").append(to);
    return s;
}

}  // namespace

std::vector<const SymbolInfo*> find_contracts(std::string_view symbol) {
    std::vector<const SymbolInfo*> out;
    for (const auto& s : kSymbols) {
        if (s.symbol == symbol) out.push_back(&s);
    }
    if (symbol == kBrkA.symbol) out.push_back(&kBrkA);
    return out;
}

std::optional<ibkr::wire::MarketRule> market_rule(int market_rule_id) {
    using ibkr::wire::PriceIncrement;
    if (market_rule_id == 26) return ibkr::wire::MarketRule{26, {PriceIncrement{0, 0.01}}};
    if (market_rule_id == 239) {
        return ibkr::wire::MarketRule{239, {PriceIncrement{0, 0.0001}, PriceIncrement{1, 0.01}}};
    }
    return std::nullopt;
}

std::span<const SymbolInfo> symbol_table() {
    return kSymbols;
}

ibkr::wire::FullContractDetails contract_details(const SymbolInfo& info, int req_id,
                                                 std::string_view yyyymmdd) {
    ibkr::wire::FullContractDetails d;
    d.req_id = req_id;
    d.symbol = info.symbol;
    d.sec_type = "STK";
    d.exchange = "SMART";
    d.currency = "USD";
    d.local_symbol = info.local_symbol;
    d.market_name = info.primary_exchange == "NASDAQ" ? "NMS" : std::string(info.symbol);
    d.trading_class = d.market_name;
    d.con_id = info.con_id;
    d.min_tick = 0.01;
    d.order_types = "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,LMT,MKT,STP,TRAIL";
    d.valid_exchanges = "SMART,AMEX,NYSE,CBOE,ARCA,ISLAND,BATS,IEX,MEMX,PEARL,LTSE";
    d.price_magnifier = 1;
    d.long_name = info.long_name;
    d.primary_exchange = info.primary_exchange;
    d.industry = info.industry;
    d.category = info.category;
    d.subcategory = info.subcategory;
    d.time_zone_id = "US/Eastern";
    d.trading_hours = session(yyyymmdd, "0400", "2000");
    d.liquid_hours = session(yyyymmdd, "0930", "1600");
    if (!info.isin.empty()) d.sec_ids.emplace_back("ISIN", std::string(info.isin));
    d.agg_group = 1;
    // One rule id for each of the 11 valid exchanges.
    const std::string rule = std::to_string(info.market_rule_id);
    d.market_rule_ids = rule;
    for (int i = 1; i < 11; ++i) d.market_rule_ids += "," + rule;
    d.stock_type = info.stock_type;
    d.min_size = 0.0001;
    d.size_increment = 0.0001;
    d.suggested_size_increment = 100;
    return d;
}

std::span<const std::string_view> depth_venues() {
    return kDepthVenues;
}
std::span<const std::string_view> trade_venues() {
    return kTradeVenues;
}

}  // namespace tapewell::sim
