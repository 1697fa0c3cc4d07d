// LinkState: sequences of TWS connectivity messages and the state and
// stale reason each leaves behind.
#include "ibkr/link_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tapewell::ibkr {
namespace {

// One message as TWS sends it: the code picks the transition, and for farm codes the text also
// carries the farm's name.
struct Message {
    int code;
    std::string text;
};

// Sets ib_connection_lost, which either restore message below clears; 1101 also adds one to
// data_lost, while 1102 leaves that count alone.
const Message kLost{1100, "Connectivity between IB and Trader Workstation has been lost."};
const Message kRestoredLost{
    1101, "Connectivity between IB and Trader Workstation has been restored - data lost."};
const Message kRestoredKept{
    1102, "Connectivity between IB and Trader Workstation has been restored - data maintained."};
// Unlike a broken farm, this condition has no OK message of its own in these cases: a farm OK of
// either kind, or a 1102 restore, clears it.
const Message kServerBroken{2110,
                            "Connectivity between Trader Workstation and server is broken. It will "
                            "be restored automatically."};

// The farm name follows the colon with no space, and that exact name is what ends up in the set of
// broken farms.
Message market_broken(const std::string& farm) {
    return {2103, "Market data farm connection is broken:" + farm};
}
// Clears only the farm it names: an OK for "usfarm" leaves "usfarm.nj" broken.
Message market_ok(const std::string& farm) {
    return {2104, "Market data farm connection is OK:" + farm};
}
// Historical farms are kept in a set apart from market farms, so the same name can be broken in
// one and OK in the other.
Message hmds_broken(const std::string& farm) {
    return {2105, "HMDS data farm connection is broken:" + farm};
}
Message hmds_ok(const std::string& farm) {
    return {2106, "HMDS data farm connection is OK:" + farm};
}

TEST(LinkState, Transitions) {
    // A case replays its messages in order and then compares the whole state as well as the reason
    // derived from it. An empty expected state means that everything was cleared again.
    struct Case {
        const char* name;
        std::vector<Message> messages;
        LinkState expected;
        std::optional<std::string> stale;
    };
    // Starts from a default LinkState and lets the case change just the fields it cares about, so
    // a field it does not mention is still checked to be at its default.
    const auto state = [](auto fill) {
        LinkState s;
        fill(s);
        return s;
    };
    // The stale reason covers conditions that hold now. A data-lost count or a moved port is
    // recorded in the state but gives no reason, which is why those cases expect nullopt. The 2108
    // texts come both with a full stop and with a colon before the farm name, and both forms must
    // clear the farm.
    const Case cases[] = {
        {"nothing", {}, {}, std::nullopt},
        {"IB connection lost",
         {kLost},
         state([](LinkState& s) { s.ib_connection_lost = true; }),
         "IB connection lost"},
        {"lost, then restored with data kept", {kLost, kRestoredKept}, {}, std::nullopt},
        {"lost, then restored with data lost",
         {kLost, kRestoredLost},
         state([](LinkState& s) { s.data_lost = 1; }),
         std::nullopt},
        {"each data-lost restore counts",
         {kLost, kRestoredLost, kLost, kRestoredLost},
         state([](LinkState& s) { s.data_lost = 2; }),
         std::nullopt},
        {"a farm broken, then OK",
         {market_broken("usfarm"), market_ok("usfarm")},
         {},
         std::nullopt},
        {"two farms broken, one OK",
         {market_broken("usfarm"), market_broken("usfarm.nj"), market_ok("usfarm")},
         state([](LinkState& s) { s.broken_market_farms = {"usfarm.nj"}; }),
         "market data farm broken"},
        {"a farm broken twice is listed once",
         {market_broken("usfarm"), market_broken("usfarm")},
         state([](LinkState& s) { s.broken_market_farms = {"usfarm"}; }),
         "market data farm broken"},
        {"OK for a farm never broken", {market_ok("eufarm")}, {}, std::nullopt},
        {"inactive-on-demand (2108) clears a broken farm and is no error",
         {market_broken("usfarm"),
          {2108,
           "Market data farm connection is inactive but should be available upon demand.usfarm"},
          {2108,
           "Market data farm connection is inactive but should be available upon demand.cashfarm"}},
         {},
         std::nullopt},
        {"2108 with a colon",
         {market_broken("usfarm"), {2108, "inactive:usfarm"}},
         {},
         std::nullopt},
        {"HMDS farm broken",
         {hmds_broken("ushmds")},
         state([](LinkState& s) { s.broken_hmds_farms = {"ushmds"}; }),
         "historical data farm broken"},
        {"HMDS farm broken, then OK", {hmds_broken("ushmds"), hmds_ok("ushmds")}, {}, std::nullopt},
        {"a market farm OK leaves the HMDS farm broken",
         {hmds_broken("ushmds"), market_ok("ushmds")},
         state([](LinkState& s) { s.broken_hmds_farms = {"ushmds"}; }),
         "historical data farm broken"},
        {"server link broken",
         {kServerBroken},
         state([](LinkState& s) { s.server_link_broken = true; }),
         "TWS connection to IB servers broken"},
        {"server link broken, then a market farm OK",
         {kServerBroken, market_ok("usfarm")},
         {},
         std::nullopt},
        {"server link broken, then an HMDS farm OK",
         {kServerBroken, hmds_ok("ushmds")},
         {},
         std::nullopt},
        {"server link broken, then restored", {kServerBroken, kRestoredKept}, {}, std::nullopt},
        {"the first reason that applies wins",
         {market_broken("usfarm"), hmds_broken("ushmds"), kServerBroken, kLost},
         state([](LinkState& s) {
             // All four conditions stay recorded although only one reason is reported, so clearing
             // the first one can uncover the next.
             s.ib_connection_lost = true;
             s.server_link_broken = true;
             s.broken_market_farms = {"usfarm"};
             s.broken_hmds_farms = {"ushmds"};
         }),
         "IB connection lost"},
        {"restored: the farms stay broken until their own OK",
         {market_broken("usfarm"), kServerBroken, kLost, kRestoredKept},
         state([](LinkState& s) { s.broken_market_farms = {"usfarm"}; }),
         "market data farm broken"},
        {"API port moved",
         {{1300,
           "TWS socket port has been reset and this connection is being dropped. Please reconnect "
           "on the new port - 7497"}},
         state([](LinkState& s) { s.moved_to_port = 7497; }),
         std::nullopt},
        {"other codes change nothing",
         {{2107, "HMDS data farm connection is inactive:ushmds"},
          {2158, "Sec-def data farm connection is OK:secdefnj"},
          {2157, "Sec-def data farm connection is broken:secdefnj"},
          {326, "Unable to connect as the client id is already in use."},
          {0, ""}},
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, since data_lost and the farm sets build up from message to
        // message.
        LinkState s;
        for (const auto& m : c.messages) apply_tws_message(s, m.code, m.text);
        EXPECT_EQ(s, c.expected) << c.name;
        // Checked apart from the state because the order of precedence between conditions lives in
        // stale_reason(), not in the fields.
        EXPECT_EQ(s.stale_reason(), c.stale) << c.name;
    }
}

// The digits must run up to the end of the text, with trailing spaces and line ends ignored. The
// hyphen is a separator and not a sign, so "new port -1" gives 1, and leading zeros are dropped,
// so "00080" gives 80. Zero, 65536 and a number too long for any integer type give nullopt instead
// of a wrapped port, and so does "7497." because a full stop ends it.
TEST(LinkState, MovedPortIsTheNumberThatEndsTheText) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"Please reconnect on the new port - 7497", 7497},
        {"new port - 4002 \r\n", 4002},
        {"new port -1", 1},
        {"port 65535", 65535},
        {"port 00080", 80},
        {"port 65536", std::nullopt},
        {"port 0", std::nullopt},
        {"port 99999999999999999999999", std::nullopt},
        {"port 7497.", std::nullopt},
        {"no port given", std::nullopt},
        {"", std::nullopt},
    };
    // The text is printed on failure because the cases have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(moved_port_in(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace tapewell::ibkr
