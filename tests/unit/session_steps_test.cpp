// The session's rules as SessionMachine states them, event by event: what
// the page is told and what the driver does. The live supervisor's use of
// them is checked on the in-memory TWS (session_machine_test) and against
// the simulator (supervisor_test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "session/session_machine.hpp"
#include "session/stream_status.hpp"

namespace tapewell::gui {
namespace {

// One step as a line: "stop close book:reconnect live|stale(why)#n empty
// start:10 restart:35 end:why symbol:MSFT at:15000", only what it holds.
std::string said(const SessionStep& s) {
    std::vector<std::string> parts;
    if (s.stop_streams) parts.push_back("stop");
    if (s.close_connection) parts.push_back("close");
    if (s.new_book) parts.push_back(std::string("book:") + to_text(*s.new_book));
    for (const auto& status : s.statuses) {
        std::string text = to_text(status.state);
        if (status.reason) text += "(" + *status.reason + ")";
        if (status.attempt > 0) text += "#" + std::to_string(status.attempt);
        parts.push_back(text);
    }
    if (s.empty_ladder) parts.push_back("empty");
    if (s.start_streams) parts.push_back("start:" + std::to_string(*s.start_streams));
    if (s.restart_depth) parts.push_back("restart:" + std::to_string(*s.restart_depth));
    if (s.ended) parts.push_back("end:" + *s.ended);
    if (s.new_symbol) parts.push_back("symbol:" + *s.new_symbol);
    if (s.streams_at_ms) parts.push_back("at:" + std::to_string(*s.streams_at_ms));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

ibkr::LinkState told(std::initializer_list<std::pair<int, const char*>> messages) {
    ibkr::LinkState link;
    for (const auto& [code, text] : messages) ibkr::apply_tws_message(link, code, text);
    return link;
}

SessionMachine live_on(std::int32_t rows) {
    SessionMachine m("AAPL");
    (void)m.connect_begun();
    (void)m.streams_started(rows, {});
    return m;
}

TEST(SessionSteps, AConnectThenWhatTwsSaysOfTheLinkAndTheStreams) {
    log::Capture capture(false);
    SessionMachine m("AAPL");
    EXPECT_EQ(said(m.connect_begun()), "book:reconnect connecting");
    EXPECT_EQ(said(m.streams_started(10, {})), "live start:10");
    EXPECT_EQ(said(m.update({}, {}, {})), "");  // nothing new to tell
    const auto farm = told({{2103, "Market data farm connection is broken:usfarm"}});
    EXPECT_EQ(said(m.update(farm, {}, {})), "stale(market data farm broken)");
    EXPECT_EQ(said(m.update(farm, {}, {})), "");
    ibkr::StreamNotes refused_tape;
    refused_tape.ended_by = "Max number of tick-by-tick requests has been reached.";
    EXPECT_EQ(m.update({}, {}, refused_tape).statuses.at(0).tape,
              "Tape unavailable: Max number of tick-by-tick requests has been reached.");
    EXPECT_EQ(m.shown().state, SessionState::Live);

    SessionMachine failed("AAPL");
    (void)failed.connect_begun();
    EXPECT_EQ(said(failed.connect_failed("IBKR connect failed: refused")),
              "disconnected(IBKR connect failed: refused)");
    SessionMachine unknown("ZZZZQ");
    (void)unknown.connect_begun();
    EXPECT_EQ(said(unknown.symbol_unknown("Unknown symbol: ZZZZQ")),
              "close disconnected(Unknown symbol: ZZZZQ)");
}

TEST(SessionSteps, A1101ResubscribesOnceIntoAFreshBookAndIsAmberUntilTheFirstRows) {
    log::Capture capture(false);
    SessionMachine m = live_on(10);
    const auto lost = told({{1100, "lost"}});
    EXPECT_EQ(said(m.resubscribe_if_data_lost(lost, 17)), "");
    EXPECT_EQ(said(m.update(lost, {}, {})), "stale(IB connection lost)");
    const auto restored = told({{1100, "lost"}, {1101, "restored, data lost"}});
    EXPECT_EQ(said(m.resubscribe_if_data_lost(restored, 17)),
              "stop book:resubscribe stale(resubscribing) empty start:17");
    EXPECT_EQ(said(m.resubscribe_if_data_lost(restored, 17)), "");  // that 1101 is done
    EXPECT_EQ(said(m.update(restored, {}, {})), "");
    m.rows_published();
    EXPECT_EQ(said(m.update(restored, {}, {})), "live");
    EXPECT_EQ(m.rows(), 17);
}

TEST(SessionSteps, TheDepthAskedAgainOnlyPastTheRowsAndTheEndOfTheDepthEndsTheSession) {
    log::Capture capture(false);
    SessionMachine m = live_on(10);
    EXPECT_EQ(said(m.rows_wanted(10)), "");
    EXPECT_EQ(said(m.rows_wanted(35)), "restart:35");
    EXPECT_EQ(said(m.rows_wanted(17)), "");
    EXPECT_EQ(said(m.depth_ended(std::nullopt)),
              "stop close disconnected(market depth stream ended for AAPL) "
              "end:market depth stream ended for AAPL");
    SessionMachine limit = live_on(10);
    const ibkr::DepthRefused refused{309, ErrorKind::LimitReached, "Max number (3)",
                                     "TWS error 309: Max number (3)"};
    const std::string why = "TWS error 309: Max number (3). " + std::string(kDepthLimitHint);
    EXPECT_EQ(said(limit.depth_ended(refused)), "stop close disconnected(" + why + ") end:" + why);
}

TEST(SessionSteps, ALostConnectionCountsItsAttemptsAndGoesOnCountingWhenTheNextNeverStreamed) {
    log::Capture capture(false);
    SessionMachine m = live_on(10);
    m.rows_published();
    EXPECT_EQ(said(m.connection_lost("closed by TWS")), "stop close");
    const std::string why = "reconnecting(connection to TWS lost: closed by TWS)";
    EXPECT_EQ(said(m.reconnect_attempt()), why + "#1");
    m.reconnect_failed();
    EXPECT_EQ(said(m.reconnect_attempt()), why + "#2");
    EXPECT_EQ(said(m.reconnected({}, 35)), "book:reconnect live start:35");
    // That connection ended before any row (504 Not connected): the count
    // goes on; one that streamed starts it again at 1.
    (void)m.connection_lost("TWS error 504: Not connected");
    EXPECT_EQ(m.reconnect_attempt().statuses.at(0).attempt, 3u);
    (void)m.reconnected({}, 35);
    m.rows_published();
    (void)m.connection_lost("closed by TWS");
    EXPECT_EQ(m.reconnect_attempt().statuses.at(0).attempt, 1u);
}

TEST(SessionSteps, AnotherSymbolOnTheSameConnectionStopsTheStreamsFirstAndStartsAgain) {
    log::Capture capture(false);
    SessionMachine m = live_on(10);
    EXPECT_FALSE(m.change_symbol("AAPL").new_symbol);  // the session's symbol already
    EXPECT_EQ(said(m.change_symbol("MSFT")), "stop book:reconnect connecting symbol:MSFT");
    EXPECT_EQ(m.symbol(), "MSFT");
    // A newer change while the last is looked up replaces it.
    EXPECT_EQ(said(m.change_symbol("NVDA")), "stop book:reconnect connecting symbol:NVDA");
    EXPECT_EQ(said(m.change_symbol("MSFT")), "stop book:reconnect connecting symbol:MSFT");
    EXPECT_EQ(said(m.change_symbol("MSFT")), "stop book:reconnect connecting symbol:MSFT");
    const auto farm = told({{2103, "Market data farm connection is broken:usfarm"}});
    EXPECT_EQ(said(m.streams_started(12, farm)), "live start:12");
    EXPECT_EQ(said(m.update(farm, {}, {})), "stale(market data farm broken)");
    // Stale is still connected: the user may switch away from a stale symbol.
    EXPECT_EQ(said(m.change_symbol("NVDA")), "stop book:reconnect connecting symbol:NVDA");
    EXPECT_EQ(said(m.symbol_unknown("Unknown symbol: NVDA")),
              "close disconnected(Unknown symbol: NVDA)");
    EXPECT_FALSE(m.can_change_symbol());

    // While reconnecting the connection is not there to switch on.
    SessionMachine lost = live_on(10);
    (void)lost.connection_lost("closed by TWS");
    (void)lost.reconnect_attempt();
    EXPECT_EQ(said(lost.change_symbol("MSFT")), "");
    // Nor while the connect's own lookup runs.
    SessionMachine connecting("AAPL");
    (void)connecting.connect_begun();
    EXPECT_EQ(said(connecting.change_symbol("MSFT")), "");
}

TEST(SessionSteps, TradesOfOneSymbolAreAskedAtMostOncePer15Seconds) {
    log::Capture capture(false);
    SessionMachine m("AAPL");
    (void)m.connect_begun();
    // {symbol, now, what streams_started says}
    struct Case {
        const char* symbol;
        std::int64_t now;
        const char* said;
    };
    const Case cases[] = {
        {"AAPL", 0, "live start:10"},  // the connect
        {"MSFT", 2'000, "live start:10"},
        {"AAPL", 4'000, "live start:10 at:15000"},  // asked at 0
        {"MSFT", 30'000, "live start:10"},          // long ago
        {"AAPL", 31'000, "live start:10"},          // asked at 15000
        {"MSFT", 31'500, "live start:10 at:45000"},
        {"AAPL", 32'000, "live start:10 at:46000"},  // the paced request counts, not the ask
    };
    for (const Case& c : cases) {
        if (m.symbol() != c.symbol) (void)m.change_symbol(c.symbol);
        EXPECT_EQ(said(m.streams_started(10, {}, c.now)), c.said) << c.symbol << " at " << c.now;
    }
    // Without a clock nothing is paced (a replay's streams start where they did).
    (void)m.change_symbol("MSFT");
    EXPECT_EQ(said(m.streams_started(10, {})), "live start:10");
}

}  // namespace
}  // namespace tapewell::gui
