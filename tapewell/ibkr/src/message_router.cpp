#include "ibkr/message_router.hpp"

#include <fmt/format.h>

#include "core/wire.hpp"
#include "ibkr/link_state.hpp"

namespace tapewell::ibkr {

namespace {

constexpr int kNotConnectedCode = 504;
constexpr int kBookResetCode = 317;
constexpr std::string_view kWhitespace = " \t\r\n";

bool ends_depth_request(int code) {
    switch (code) {
        case 200:
        case 309:
        case 316:
        case 320:
        case 321:
        case 322:
        case 354:
        case 10089:
        case 10092:
        case 10168:
        case 10186:
        case 10197:
            return true;
        default:
            return false;
    }
}

bool ends_tick_by_tick_request(int code) {
    switch (code) {
        case 162:
        case 200:
        case 320:
        case 321:
        case 322:
        case 354:
        case 10089:
        case 10168:
        case 10186:
        case 10189:
        case 10190:
        case 10197:
            return true;
        default:
            return false;
    }
}

// `text` without the leading and trailing characters of `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kWhitespace) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool is_tws_notice(int code) {
    return code >= 2100 && code <= 2199;
}

MessageRole route_message(int message_id) {
    using wire::InMsg;
    switch (static_cast<InMsg>(message_id)) {
        case InMsg::MarketDepth:
        case InMsg::MarketDepthL2:
            return MessageRole::DepthRow;
        case InMsg::TickByTick:
            return MessageRole::Tick;
        case InMsg::HistoricalTicksLast:
            return MessageRole::HistoricalTrades;
        case InMsg::ContractData:
            return MessageRole::ContractData;
        case InMsg::ContractDataEnd:
            return MessageRole::ContractDataEnd;
        case InMsg::Error:
            return MessageRole::Error;
        case InMsg::NextValidId:
        case InMsg::ManagedAccounts:
            return MessageRole::HandshakeRepeat;
        case InMsg::CurrentTime:
            return MessageRole::CurrentTime;
        case InMsg::DisplayGroupList:
        case InMsg::DisplayGroupUpdated:
            return MessageRole::DisplayGroup;
        case InMsg::MarketRule:
            return MessageRole::MarketRule;
        default:
            return MessageRole::Unused;
    }
}

ErrorKind tws_error_kind(int code) {
    switch (code) {
        case 200:
            return ErrorKind::NotFound;
        case 309:
        case 10190:
            return ErrorKind::LimitReached;
        case 354:
        case 10089:
        case 10168:
        case 10186:
        case 10197:
            return ErrorKind::NoPermission;
        case 10092:
            return ErrorKind::NotSupported;
        case 320:
        case 321:
        case 322:
            return ErrorKind::InvalidRequest;
        case 316:
            return ErrorKind::Interrupted;
        case kNotConnectedCode:
            return ErrorKind::NotConnected;
        case 2152:
        case 10090:
            return ErrorKind::PartialData;
        case 10167:
            return ErrorKind::DelayedData;
        case 326:
            return ErrorKind::ClientIdInUse;
        default:
            return ErrorKind::Other;
    }
}

ErrorRoute route_error(int code, RequestKind request) {
    const ErrorKind kind = tws_error_kind(code);
    if (changes_link_state(code) || code == kNotConnectedCode) return {ErrorAction::Link, kind};
    if (is_tws_notice(code)) return {ErrorAction::Notice, kind};
    switch (request) {
        case RequestKind::None:
            return {ErrorAction::Unaddressed, kind};
        case RequestKind::MarketDepth:
            if (code == kBookResetCode) return {ErrorAction::BookReset, kind};
            return {
                ends_depth_request(code) ? ErrorAction::RequestEnded : ErrorAction::RequestWarning,
                kind};
        case RequestKind::TickByTick:
            return {ends_tick_by_tick_request(code) ? ErrorAction::RequestEnded
                                                    : ErrorAction::RequestWarning,
                    kind};
        case RequestKind::ContractDetails:
        case RequestKind::DisplayGroup:
        case RequestKind::HistoricalTicks:
            return {ErrorAction::RequestEnded, kind};
    }
    return {ErrorAction::Unaddressed, kind};
}

bool ends_connection(int code) {
    return code == kApiPortMovedCode || code == kNotConnectedCode;
}

std::string tws_error_text(int code, std::string_view message) {
    return fmt::format("TWS error {}: {}", code, message);
}

std::optional<std::string> missing_permissions(int code, std::string_view message) {
    if (tws_error_kind(code) != ErrorKind::PartialData) return std::nullopt;
    if (code != 2152) {
        const std::string_view text = trim(message);
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    constexpr std::string_view kMarker = "Need additional market data permissions";
    const auto at = message.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    // What follows the marker, past its " - " (or ":") separator.
    const std::string_view missing = trim(message.substr(at + kMarker.size()), " \t\r\n-:;");
    if (missing.empty()) return std::nullopt;
    return "Missing market data permissions: " + std::string(missing);
}

}  // namespace tapewell::ibkr
