// The TWS client against the simulator: connecting with client-id fallback,
// the depth and trade streams, the company lookup.
#include "ibkr/client.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "core/book.hpp"
#include "ibkr/company.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/contract.hpp"
#include "ibkr/streams.hpp"
#include "integration/test_support.hpp"
#include "live/session_parts.hpp"
#include "tws-sim/tws_texts.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::addr;
using test_support::leveled;
using test_support::run;
using test_support::Sim;
using test_support::take;

namespace {

Args args_for(std::uint16_t port, std::int32_t client_id) {
    Args a;
    a.host = "127.0.0.1";
    a.port = port;
    a.client_id = client_id;
    return a;
}

asio::awaitable<Result<std::shared_ptr<ibkr::TwsClient>>> connect_to(Args a) {
    co_return co_await ibkr::connect(a);
}

}  // namespace

TEST(Connect, FirstIdAccepted) {
    Sim sim;
    rt::Runtime runtime;
    log::Capture capture(false);
    auto client = run(runtime, connect_to(args_for(sim.port, 100)));
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_GE((*client)->server_version(), 164);
    EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr"),
              (std::vector<std::string>{
                  "INFO Connecting to IBKR at " + addr(sim.port) + " (client_id=100)",
                  "INFO Connected to IBKR at " + addr(sim.port)}));
}

TEST(Connect, RefusedIdMovesOnToTheNext) {
    sim::SimOptions options;
    options.scenarios.refuse_ids = 1;
    Sim sim(options);
    rt::Runtime runtime;
    log::Capture capture(false);
    auto client = run(runtime, connect_to(args_for(sim.port, 100)));
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr"),
              (std::vector<std::string>{
                  "INFO Connecting to IBKR at " + addr(sim.port) + " (client_id=100)",
                  "WARN Client ID 100 in use, trying 101",
                  "INFO Connecting to IBKR at " + addr(sim.port) + " (client_id=101, retry 2/10)",
                  "WARN Connected with alternate client_id=101 (original 100 was in use)"}));
    EXPECT_TRUE(sim.server.wait_until(
        [](const sim::SimState& s) { return s.client_ids() == std::vector<int>{101}; }));
}

TEST(Connect, TenRefusalsReturnTheLastError) {
    sim::SimOptions options;
    options.scenarios.refuse_ids = 10;
    Sim sim(options);
    rt::Runtime runtime;
    log::Capture capture(false);
    auto client = run(runtime, connect_to(args_for(sim.port, 100)));
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().text.find("326"), std::string::npos) << client.error().text;
    EXPECT_NE(client.error().text.find("already in use"), std::string::npos);
    const auto lines = leveled(capture.text(), "tapewell::ibkr");
    std::vector<std::string> expected;
    for (int id = 100; id <= 109; ++id) {
        std::string suffix = id == 100 ? "" : ", retry " + std::to_string(id - 99) + "/10";
        expected.push_back("INFO Connecting to IBKR at " + addr(sim.port) +
                           " (client_id=" + std::to_string(id) + suffix + ")");
        if (id < 109) {
            expected.push_back("WARN Client ID " + std::to_string(id) + " in use, trying " +
                               std::to_string(id + 1));
        }
    }
    EXPECT_EQ(lines, expected);
}

// Attempts are strictly sequential: TWS never sees a refused attempt still
// open when the next one arrives.
TEST(Connect, RefusedAttemptsAreClosedBeforeTheNext) {
    sim::SimOptions options;
    options.scenarios.refuse_ids = 9;
    Sim sim(options);
    std::size_t max_open = 0;
    sim.server.observe(
        [&](const sim::SimState& s) { max_open = std::max(max_open, s.open_connections()); });
    rt::Runtime runtime;
    auto client = run(runtime, connect_to(args_for(sim.port, 100)));
    ASSERT_TRUE(client.ok()) << client.error().text;
    sim.server.observe({});
    EXPECT_EQ(sim.server.snapshot().connections.size(), 10u);
    EXPECT_EQ(max_open, 1u);
}

TEST(Connect, IdWrapsAtTheInt32Limit) {
    sim::SimOptions options;
    options.scenarios.refuse_ids = 1;
    Sim sim(options);
    rt::Runtime runtime;
    log::Capture capture(false);
    auto client = run(runtime, connect_to(args_for(sim.port, 2147483647)));
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr")[1],
              "WARN Client ID 2147483647 in use, trying -2147483648");
}

TEST(Connect, NothingListeningFailsAtOnce) {
    std::uint16_t port = 0;
    {
        Sim gone;
        port = gone.port;
    }  // stopped: nothing listens on that port any more
    rt::Runtime runtime;
    log::Capture capture(false);
    auto client = run(runtime, connect_to(args_for(port, 100)));
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().text.find("cannot connect"), std::string::npos) << client.error().text;
    EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr"),
              (std::vector<std::string>{"INFO Connecting to IBKR at " + addr(port) +
                                        " (client_id=100)"}));
}

TEST(Connect, HandshakeFailuresAreClearErrors) {
    struct Case {
        const char* scenario;
        const char* text;
        ibkr::ConnectFailure kind;
    };
    using ibkr::ConnectFailure;
    const Case cases[] = {
        {"close-in-handshake", "TWS closed the connection before the handshake",
         ConnectFailure::Other},
        {"handshake-silent", "timed out", ConnectFailure::Other},
        {"refuse-ids=1", "TWS error 326", ConnectFailure::ClientIdInUse},
    };
    for (const Case& c : cases) {
        sim::SimOptions options;
        ASSERT_TRUE(sim::apply_scenarios(c.scenario, options).ok());
        Sim sim(options);
        rt::Runtime runtime;
        ibkr::ConnectOptions connect_options;
        // Short only where the time-out is the answer: the others must not
        // time out first on a slow machine.
        const bool silent = std::string_view(c.scenario) == "handshake-silent";
        connect_options.timeout = silent ? 300ms : 30s;
        auto client = run(runtime, [&]() -> asio::awaitable<ibkr::ConnectResult> {
            co_return co_await ibkr::TwsClient::connect(co_await asio::this_coro::executor,
                                                        "127.0.0.1", sim.port, 7, connect_options);
        }());
        ASSERT_FALSE(client.ok()) << c.scenario;
        EXPECT_NE(client.error.text.find(c.text), std::string::npos) << client.error.text;
        EXPECT_EQ(client.failure, c.kind) << c.scenario;
    }
}

TEST(Connect, OldServerVersionIsRefused) {
    sim::SimOptions options;
    options.max_version = 163;
    Sim sim(options);
    rt::Runtime runtime;
    auto client = run(runtime, connect_to(args_for(sim.port, 1)));
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().text.find("negotiated server version 163"), std::string::npos)
        << client.error().text;
}

// ---------------------------------------------------------------------------

namespace {

struct Connected {
    explicit Connected(sim::SimOptions options = {}) : sim(std::move(options)) {
        auto c = run(runtime, connect_to(args_for(sim.port, 1)));
        if (!c.ok()) throw std::runtime_error(c.error().text);
        client = std::move(c).value();
    }
    Sim sim;
    rt::Runtime runtime;
    std::shared_ptr<ibkr::TwsClient> client;
};

}  // namespace

TEST(Streams, DepthRecordsRebuildTheSimulatorsBookUnderBackPressure) {
    sim::SimOptions options;
    options.firehose = true;
    options.firehose_count = 200'000;  // megabytes: more than the socket buffers hold
    sim::disable_limits(options);
    Connected c(options);
    auto rx = ibkr::subscribe_depth(c.client, "AAPL", 10);
    // Stall the consumer until the simulator is well into the stream, so the
    // queue, the client and the socket all fill up.
    ASSERT_TRUE(c.sim.server.wait_until(
        [](const sim::SimState& s) { return s.depth_records_sent >= 20'000; }));
    auto items = run(c.runtime, take(rx, 200'000));
    ASSERT_EQ(items.size(), 200'000u);
    DepthBook book("AAPL");
    for (auto& item : items) book.apply(std::get<DepthUpdate>(std::move(item)));
    const auto state = c.sim.server.snapshot();
    ASSERT_EQ(state.depth.size(), 1u);
    const auto& sim_book = state.depth[0].book;
    EXPECT_TRUE(test_support::book_matches(book, sim_book));
}

TEST(Streams, TradesCarryTimePriceSizeExchange) {
    sim::SimOptions options;
    options.trade_rate = 200;
    Connected c(options);
    log::Capture capture(false);
    auto rx = ibkr::subscribe_trades(c.client, "MSFT");
    auto trades = run(c.runtime, take(rx, 5));
    ASSERT_EQ(trades.size(), 5u);
    static const std::regex time_re(R"(^\d\d:\d\d:\d\d$)");
    for (const auto& t : trades) {
        EXPECT_TRUE(std::regex_match(t.time, time_re)) << t.time;
        EXPECT_GT(t.price, 0);
        EXPECT_GT(t.size, 0);
        EXPECT_FALSE(t.exchange.empty());
    }
    const auto lines = leveled(capture.text(), "tapewell::ibkr");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO Subscribing to tick-by-tick trades for MSFT");
    EXPECT_EQ(lines[1], "INFO Trade tick subscription active for MSFT");
}

TEST(Streams, GoneConsumersCancelAndCloseWithoutWaitingForAnItem) {
    sim::SimOptions options;
    options.scenarios.stall_depth = true;  // a quiet symbol: no item after the first rows
    options.trade_rate = 0;
    Connected c(options);
    log::Capture capture(false);
    {
        auto depth_rx = ibkr::subscribe_depth(c.client, "AAPL", 5);
        auto trade_rx = ibkr::subscribe_trades(c.client, "AAPL");
        ASSERT_TRUE(c.sim.server.wait_until([](const sim::SimState& s) {
            return s.active_depth() == 1 && s.active_tick_by_tick() == 1;
        }));
        c.client.reset();  // the stream tasks now hold the only handles
    }                      // both receivers gone
    EXPECT_TRUE(c.sim.server.wait_until([](const sim::SimState& s) {
        return s.count(sim::RequestKind::CancelMktDepth) == 1 &&
               s.count(sim::RequestKind::CancelTickByTick) == 1 && s.open_connections() == 0;
    })) << capture.text();
    const auto text = capture.text();
    EXPECT_NE(text.find("WARN tapewell::ibkr: Market depth stream ended for AAPL"),
              std::string::npos);
    EXPECT_NE(text.find("WARN tapewell::ibkr: Trade tick stream ended for AAPL"),
              std::string::npos);
}

// A subscription released while its records pour in is cancelled at TWS:
// the reader, busy with the records that follow, must not forget the request
// before its cancel is sent.
TEST(Streams, SubscriptionsReleasedMidStreamAreCancelled) {
    sim::SimOptions options;
    options.firehose = true;
    options.firehose_count = 20'000;  // a backlog each round, but a short one
    sim::disable_limits(options);
    Connected c(options);
    constexpr int kRounds = 20;
    run(c.runtime, [](std::shared_ptr<ibkr::TwsClient> client) -> asio::awaitable<void> {
        // Locals that live across a co_await stay outside the loop (GCC 12).
        std::optional<ibkr::DepthSubscription> sub;
        std::optional<rt::QueueReceiver<ibkr::DepthStreamItem>> rows;
        std::optional<ibkr::DepthStreamItem> row;
        for (int round = 0; round < kRounds; ++round) {
            {
                auto [tx, rx] = rt::make_bounded_queue<ibkr::DepthStreamItem>(1000);
                rows.emplace(std::move(rx));
                auto requested = client->request_market_depth(ibkr::stock_contract("AAPL"), 10,
                                                              true, std::move(tx));
                EXPECT_TRUE(requested.ok());
                if (!requested.ok()) co_return;
                sub.emplace(std::move(requested).value());
            }
            for (int n = 0; n < 200; ++n) {
                row = co_await rows->recv();
                if (!row) break;
            }
            sub.reset();  // released with the connection still open
        }
    }(c.client));
    EXPECT_TRUE(c.sim.server.wait_until([](const sim::SimState& s) {
        return s.count(sim::RequestKind::CancelMktDepth) == kRounds && s.active_depth() == 0;
    })) << c.sim.server.snapshot().count(sim::RequestKind::CancelMktDepth)
        << " cancels";
    EXPECT_TRUE(c.client->is_open());
}

// A refused depth request ends its stream with the refusal as the last
// item, while the connection stays up; TWS is owed no cancel for it.
TEST(Streams, RefusedDepthEndsTheStreamWithTheRefusal) {
    for (const int code : {309, 10092}) {
        sim::SimOptions options;
        options.scenarios.depth_refused = code;
        Connected c(options);
        log::Capture capture(false);
        auto rx = ibkr::subscribe_depth(c.client, "AAPL", 5);
        auto items = run(c.runtime, take(rx, 100));
        ASSERT_EQ(items.size(), 1u) << code;
        const auto* refused = std::get_if<ibkr::DepthRefused>(&items.back());
        ASSERT_NE(refused, nullptr) << code;
        EXPECT_EQ(refused->code, code);
        EXPECT_EQ(refused->text.rfind("TWS error " + std::to_string(code) + ": ", 0), 0u)
            << refused->text;
        const auto lines = leveled(capture.text(), "tapewell::ibkr");
        ASSERT_EQ(lines.size(), 4u) << capture.text();
        EXPECT_EQ(lines[2], "ERROR Market depth refused for AAPL: " + refused->text);
        EXPECT_EQ(lines[3], "WARN Market depth stream ended for AAPL");
        // A later request goes out after anything the ended stream sent.
        auto info = run(c.runtime, ibkr::fetch_company_info(c.client, "AAPL", 5s));
        ASSERT_TRUE(info.ok());
        EXPECT_TRUE(info->has_value());
        EXPECT_TRUE(c.client->is_open());
        EXPECT_EQ(c.sim.server.snapshot().count(sim::RequestKind::CancelMktDepth), 0u);
    }
}

TEST(Streams, RefusedTradesEndTheStreamAndSayWhy) {
    for (const int code : {10189, 10190, 10089, 322, 162}) {
        SCOPED_TRACE(code);
        sim::SimOptions options;
        options.scenarios.trades_refused = code;
        Connected c(options);
        log::Capture capture(false);
        auto [notes_tx, notes_rx] = rt::make_watch(ibkr::StreamNotes{});
        auto rx = ibkr::subscribe_trades(c.client, "MSFT", std::move(notes_tx));
        auto trades = run(c.runtime, take(rx, 1));
        EXPECT_TRUE(trades.empty());
        const auto lines = leveled(capture.text(), "tapewell::ibkr");
        ASSERT_EQ(lines.size(), 4u) << capture.text();
        EXPECT_EQ(
            lines[2].rfind(
                "ERROR Trade ticks refused for MSFT: TWS error " + std::to_string(code) + ": ", 0),
            0u)
            << lines[2];
        EXPECT_EQ(lines[3], "WARN Trade tick stream ended for MSFT");
        // The queue ends after the task said why: TWS's own text.
        EXPECT_EQ(notes_rx.borrow().ended_by, sim::error_text(code));
        EXPECT_TRUE(c.client->is_open());
    }
}

// Errors that leave a request running become its notes: the missing
// permissions of 2152 / 10090, delayed data (10167).
TEST(Streams, NoticesThatLeaveTheStreamRunningBecomeItsNotes) {
    struct Case {
        const char* scenario;
        bool depth;  // the depth stream's notes, else the trade stream's
        ibkr::StreamNotes expected;
    };
    const Case cases[] = {
        {"missing-permissions",
         true,
         {"Missing market data permissions: Depth: NASDAQ; NYSE", false, std::nullopt,
          std::nullopt}},
        {"depth-notice=10090", true, {sim::error_text(10090), false, std::nullopt, std::nullopt}},
        {"depth-notice=10167", true, {std::nullopt, true, std::nullopt, std::nullopt}},
        {"trades-notice=10167", false, {std::nullopt, true, std::nullopt, std::nullopt}},
        {"", true, {}},  // the plain 2152 names no missing exchange
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        sim::SimOptions options;
        ASSERT_TRUE(sim::apply_scenarios(k.scenario, options).ok());
        Connected c(options);
        auto [notes_tx, notes_rx] = rt::make_watch(ibkr::StreamNotes{});
        // Streams that keep running: their first record arrives.
        if (k.depth) {
            auto rx = ibkr::subscribe_depth(c.client, "AAPL", 5, {}, std::move(notes_tx));
            ASSERT_EQ(run(c.runtime, take(rx, 1)).size(), 1u);
        } else {
            auto rx = ibkr::subscribe_trades(c.client, "AAPL", std::move(notes_tx));
            ASSERT_EQ(run(c.runtime, take(rx, 1)).size(), 1u);
        }
        // The depth task reads its notices beside the rows, which go
        // straight to the queue: wait (bounded) for the notes.
        const ibkr::StreamNotes expected = k.expected;
        run(c.runtime,
            gui::wait_until_done(
                notes_rx, [&](const ibkr::StreamNotes& n) { return n == expected; }, 5s));
        const ibkr::StreamNotes got = notes_rx.borrow();
        EXPECT_EQ(got.missing_permissions, expected.missing_permissions);
        EXPECT_EQ(got.delayed, expected.delayed);
        EXPECT_EQ(got.ended_by, expected.ended_by);
    }
}

// The link state says closed before the depth stream of a connection that
// TWS closed ends.
TEST(Streams, TheLinkStateIsClosedBeforeTheStreamEnds) {
    Connected c;
    auto link = c.client->link_state();
    auto rx = ibkr::subscribe_depth(c.client, "AAPL", 5);
    auto first = run(c.runtime, take(rx, 1));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(link.borrow().closed);
    c.sim.server.close_connection(1);
    const bool closed_at_end =
        run(c.runtime,
            [](rt::QueueReceiver<ibkr::DepthStreamItem>& items,
               rt::WatchReceiver<ibkr::LinkState>& state) -> asio::awaitable<bool> {
                std::optional<ibkr::DepthStreamItem> item;
                do {
                    item = co_await items.recv();
                } while (item);
                co_return state.borrow().closed;
            }(rx, link));
    EXPECT_TRUE(closed_at_end);
    EXPECT_EQ(link.borrow().close_reason, "closed by TWS");
}

// A reset (317) reaches the queue between the rows TWS sent before and after
// it, also when the reader hands rows over in batches: right after each reset
// come the rows of the simulator's fresh book (inserts at positions 0, 1, ...
// on each side), and applying the whole stream rebuilds the simulator's book.
TEST(Streams, ResetsKeepTheirPlaceAmongTheRows) {
    constexpr int kRows = 10;
    sim::SimOptions options;
    options.firehose = true;
    options.firehose_count = 30'000;
    options.scenarios.reset_317_every = 7'000;
    sim::disable_limits(options);
    Connected c(options);
    auto rx = ibkr::subscribe_depth(c.client, "AAPL", kRows);
    ASSERT_TRUE(c.sim.server.wait_until([](const sim::SimState& s) {
        return s.depth.size() == 1 && s.depth[0].records_sent >= 30'000;
    }));
    const auto state = c.sim.server.snapshot();
    const auto& sent = state.depth[0];
    ASSERT_GE(sent.resets, 4u);
    const std::size_t expected = sent.records_sent + sent.resets;
    auto items = run(c.runtime, take(rx, expected));
    ASSERT_EQ(items.size(), expected);

    DepthBook book("AAPL");
    std::uint64_t resets = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto* update = std::get_if<DepthUpdate>(&items[i])) {
            book.apply(std::move(*update));
            continue;
        }
        book.clear();
        ++resets;
        // The fresh book follows at once: both sides, positions in order.
        int next_position[2] = {0, 0};
        for (std::size_t j = i + 1; j < items.size() && j <= i + 2 * kRows; ++j) {
            const auto* row = std::get_if<DepthUpdate>(&items[j]);
            ASSERT_NE(row, nullptr) << "item " << j;
            ASSERT_EQ(row->operation, DepthOperation::Insert) << "item " << j;
            int& expected_position = next_position[row->side == DepthSide::Bid ? 0 : 1];
            ASSERT_EQ(row->position, expected_position) << "item " << j;
            ++expected_position;
        }
    }
    EXPECT_EQ(resets, sent.resets);
    EXPECT_TRUE(test_support::book_matches(book, sent.book));
}

TEST(Company, LookupCases) {
    const auto zxzzt = [](ibkr::PriceBands bands) {
        return ibkr::CompanyInfoPayload{"NASDAQ TEST STOCK SUB-DOLLAR",
                                        "",
                                        "",
                                        0.01,
                                        "US/Eastern",
                                        83940035,
                                        239,
                                        std::move(bands)};
    };
    struct Case {
        const char* scenario;
        const char* symbol;
        std::optional<ibkr::CompanyInfoPayload> expected;
        const char* line;
        const char* error = nullptr;  // the lookup fails with this (NotFound) instead
    };
    const Case cases[] = {
        {"", "AAPL",
         ibkr::CompanyInfoPayload{
             "APPLE INC", "Technology", "Computers", 0.01, "US/Eastern", 265598, 26, {{0, 0.01}}},
         "INFO AAPL: market rule 26: 0 -> 0.01"},
        // The SMART rule of a stock under $1: $0.0001 below $1. Without an
        // answer, or with a malformed one, the lookup still succeeds, with
        // no bands (the minimum tick then stands).
        {"", "ZXZZT", zxzzt({{0, 0.0001}, {1, 0.01}}),
         "INFO ZXZZT: market rule 239: 0 -> 0.0001, 1 -> 0.01"},
        {"rule-silent", "ZXZZT", zxzzt({}),
         "WARN ZXZZT: market rule 239 not used (no answer from TWS within 300ms); the price grid "
         "is the minimum tick"},
        {"rule-malformed", "ZXZZT", zxzzt({}),
         "WARN ZXZZT: market rule 239 not used (market rule 239: band 2 (low edge 0, increment "
         "0.0001) does not start above the band before it); the price grid is the minimum tick"},
        {"", "ZZZZQ", std::nullopt,
         "WARN Failed to fetch contract details for ZZZZQ: TWS error 200: No security definition "
         "has been found for the request",
         "Unknown symbol: ZZZZQ"},
        {"empty-details", "AAPL", std::nullopt, "WARN No contract details found for AAPL"},
        {"details-silent", "AAPL", std::nullopt,
         "WARN Failed to fetch contract details for AAPL: no answer from TWS within 300ms"},
    };
    for (const auto& c : cases) {
        sim::SimOptions options;
        ASSERT_TRUE(sim::apply_scenarios(c.scenario, options).ok());
        Connected conn(options);
        log::Capture capture(false);
        // Short only where no answer comes: an answer must not lose the race.
        const bool silent = std::string_view(c.scenario) == "details-silent";
        const bool rule_silent = std::string_view(c.scenario) == "rule-silent";
        auto info =
            run(conn.runtime, ibkr::fetch_company_info(conn.client, c.symbol, silent ? 300ms : 30s,
                                                       rule_silent ? 300ms : 30s));
        if (c.error != nullptr) {
            ASSERT_FALSE(info.ok()) << c.symbol;
            EXPECT_EQ(info.error().text, c.error);
            EXPECT_EQ(info.error().kind, ErrorKind::NotFound);
        } else {
            ASSERT_TRUE(info.ok()) << c.symbol << " " << info.error().text;
            EXPECT_EQ(*info, c.expected) << c.symbol << " " << c.scenario;
        }
        const auto lines = leveled(capture.text(), "tapewell::ibkr");
        ASSERT_FALSE(lines.empty()) << c.scenario;
        EXPECT_EQ(lines.back(), c.line);
    }
}

// A market rule is asked for once per connection: a second lookup (another
// symbol listing the same rule, or the same one again) is answered from what
// the connection kept; a rule the simulator does not know times out.
TEST(Company, AMarketRuleIsAskedOncePerConnection) {
    Connected conn;
    for (int i = 0; i < 2; ++i) {
        auto info = run(conn.runtime, ibkr::fetch_company_info(conn.client, "ZXZZT", 30s));
        ASSERT_TRUE(info.ok() && info->has_value()) << i;
        EXPECT_EQ((*info)->price_bands, (ibkr::PriceBands{{0, 0.0001}, {1, 0.01}})) << i;
    }
    auto rule = run(conn.runtime, conn.client->request_market_rule(239, 30s));
    ASSERT_TRUE(rule.ok()) << rule.error().text;
    EXPECT_EQ(rule->market_rule_id, 239);
    const auto unknown = run(conn.runtime, conn.client->request_market_rule(4242, 200ms));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text, "no answer from TWS within 200ms");
    const auto rule_requests = [&](int id) {
        const auto state = conn.sim.server.snapshot();
        return std::count_if(state.requests.begin(), state.requests.end(), [&](const auto& r) {
            return r.msg_id == static_cast<int>(ibkr::wire::OutMsg::ReqMarketRule) &&
                   r.req_id == id;
        });
    };
    EXPECT_EQ(rule_requests(239), 1);
    EXPECT_EQ(rule_requests(4242), 1);
}
