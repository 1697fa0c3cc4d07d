// The message router: what each TWS error does for each kind of request,
// what it means, and the permissions a PartialData message names.
#include "ibkr/message_router.hpp"

#include <gtest/gtest.h>

#include "core/wire.hpp"
#include "ibkr/stream_notes.hpp"

namespace {

using namespace tapewell;
using namespace tapewell::ibkr;

TEST(MessageRouter, RoutesErrorsByCodeAndRequest) {
    using A = ErrorAction;
    using K = ErrorKind;
    using R = RequestKind;
    struct Case {
        int code;
        RequestKind request;
        ErrorAction action;
        ErrorKind kind;
    };
    const Case cases[] = {
        // Link messages whatever id they carry; 504 closes the connection.
        {1100, R::MarketDepth, A::Link, K::Other},
        {2104, R::None, A::Link, K::Other},
        {1300, R::TickByTick, A::Link, K::Other},
        {504, R::MarketDepth, A::Link, K::NotConnected},
        {504, R::ContractDetails, A::Link, K::NotConnected},
        // Notices leave requests running.
        {2152, R::MarketDepth, A::Notice, K::PartialData},
        {2119, R::None, A::Notice, K::Other},
        // Errors for no open request.
        {200, R::None, A::Unaddressed, K::NotFound},
        // Depth.
        {317, R::MarketDepth, A::BookReset, K::Other},
        {309, R::MarketDepth, A::RequestEnded, K::LimitReached},
        {10092, R::MarketDepth, A::RequestEnded, K::NotSupported},
        {354, R::MarketDepth, A::RequestEnded, K::NoPermission},
        {10089, R::MarketDepth, A::RequestEnded, K::NoPermission},
        {316, R::MarketDepth, A::RequestEnded, K::Interrupted},
        {10090, R::MarketDepth, A::RequestWarning, K::PartialData},
        {10167, R::MarketDepth, A::RequestWarning, K::DelayedData},
        {162, R::MarketDepth, A::RequestWarning, K::Other},
        // Tick-by-tick.
        {10190, R::TickByTick, A::RequestEnded, K::LimitReached},
        {10089, R::TickByTick, A::RequestEnded, K::NoPermission},
        {322, R::TickByTick, A::RequestEnded, K::InvalidRequest},
        {162, R::TickByTick, A::RequestEnded, K::Other},
        {10189, R::TickByTick, A::RequestEnded, K::Other},
        {317, R::TickByTick, A::RequestWarning, K::Other},
        {10167, R::TickByTick, A::RequestWarning, K::DelayedData},
        // Contract details: every error ends them.
        {200, R::ContractDetails, A::RequestEnded, K::NotFound},
        {10167, R::ContractDetails, A::RequestEnded, K::DelayedData},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_error(c.code, c.request), (ErrorRoute{c.action, c.kind}))
            << c.code << " for request kind " << static_cast<int>(c.request);
    }
    EXPECT_TRUE(ends_connection(504));
    EXPECT_TRUE(ends_connection(1300));
    EXPECT_FALSE(ends_connection(1100));
    EXPECT_EQ(tws_error_text(309, "Max number (3)"), "TWS error 309: Max number (3)");
}

TEST(MessageRouter, RoutesFramesByMessageId) {
    using wire::InMsg;
    EXPECT_EQ(route_message(static_cast<int>(InMsg::MarketDepthL2)), MessageRole::DepthRow);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::MarketDepth)), MessageRole::DepthRow);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::TickByTick)), MessageRole::Tick);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::HistoricalTicksLast)),
              MessageRole::HistoricalTrades);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::Error)), MessageRole::Error);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::ManagedAccounts)),
              MessageRole::HandshakeRepeat);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::CurrentTime)), MessageRole::CurrentTime);
    EXPECT_EQ(route_message(static_cast<int>(InMsg::MarketRule)), MessageRole::MarketRule);
    EXPECT_EQ(route_message(187), MessageRole::Unused);
}

TEST(MessageRouter, NamesTheMissingPermissionsOnce) {
    EXPECT_EQ(missing_permissions(2152,
                                  "Exchanges - Depth: IEX; Top: BYX; Need additional market data "
                                  "permissions - Depth: NASDAQ; NYSE; "),
              "Missing market data permissions: Depth: NASDAQ; NYSE");
    // A 2152 that names only the exchanges that send, and other kinds: nothing.
    EXPECT_EQ(missing_permissions(2152, "Exchanges - Depth: IEX; Top: BYX; "), std::nullopt);
    EXPECT_EQ(missing_permissions(2152, "Need additional market data permissions - ; "),
              std::nullopt);
    EXPECT_EQ(missing_permissions(10167, "Displaying delayed market data."), std::nullopt);
    EXPECT_EQ(missing_permissions(10090, " Part of requested market data is not subscribed. "),
              "Part of requested market data is not subscribed.");

    // The notes change once per new fact.
    StreamNotes notes;
    EXPECT_TRUE(note_tws_message(notes, 10167, ErrorKind::DelayedData, "delayed"));
    EXPECT_FALSE(note_tws_message(notes, 10167, ErrorKind::DelayedData, "delayed"));
    EXPECT_TRUE(note_tws_message(notes, 10090, ErrorKind::PartialData, "Part of it"));
    EXPECT_FALSE(note_tws_message(notes, 10090, ErrorKind::PartialData, "Part of it"));
    EXPECT_FALSE(note_tws_message(notes, 317, ErrorKind::Other, "reset"));
    EXPECT_EQ(notes.missing_permissions, "Part of it");
    EXPECT_TRUE(notes.delayed);
}

}  // namespace
