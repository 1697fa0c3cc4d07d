// Paging the trades further back on the simulator: the client's page
// requests, the trade stream's progress and the live paging task together.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>

#include "ibkr/connect.hpp"
#include "ibkr/streams.hpp"
#include "integration/test_support.hpp"
#include "live/session_parts.hpp"
#include "live/trade_paging.hpp"
#include "rt/task.hpp"
#include "tws-sim/tws_texts.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::run;
using test_support::Sim;
using test_support::take_until;

namespace {

asio::awaitable<Result<std::shared_ptr<ibkr::TwsClient>>> connect_to(std::uint16_t port) {
    Args a;
    a.host = "127.0.0.1";
    a.port = port;
    a.client_id = 1;
    co_return co_await ibkr::connect(a);
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A trade stream of AAPL on the simulator with its paging task running.
struct Paging {
    explicit Paging(sim::SimOptions options, std::uint32_t minutes) : sim(std::move(options)) {
        auto c = run(runtime, connect_to(sim.port));
        if (!c.ok()) throw std::runtime_error(c.error().text);
        client = std::move(c).value();
        auto [notes_tx, rx_notes] = rt::make_watch(ibkr::StreamNotes{});
        auto [paging_tx, paging_rx] = rt::make_watch(ibkr::TradePaging{});
        notes = rx_notes;
        trades.emplace(
            ibkr::subscribe_trades(client, "AAPL", std::move(notes_tx), std::move(paging_tx)));
        gui::PageAsker ask = [c = client, p = paging_rx](std::int64_t end_s) {
            return ibkr::request_trades_page(*c, p.borrow(), end_s);
        };
        task = rt::spawn(runtime.executor(),
                         gui::page_back_trades(paging_rx, std::move(ask), minutes, steady_ms),
                         "paging back AAPL");
    }
    ~Paging() {
        task.abort();
        run(runtime, task.join());
    }
    std::size_t history_requests() {
        return sim.server.snapshot().count(sim::RequestKind::HistoricalTicks);
    }

    Sim sim;
    rt::Runtime runtime;
    std::shared_ptr<ibkr::TwsClient> client;
    std::optional<rt::WatchReceiver<ibkr::StreamNotes>> notes;
    std::optional<rt::QueueReceiver<ibkr::TradeUpdate>> trades;
    rt::TaskHandle task;
};

}  // namespace

// 20 prints a second: the connect's 1,000 prints reach 50 s back, so two
// minutes take a few pages, each ending before the oldest print held.
TEST(Paging, PagesFillBackToTheLimitWithoutRepeatingAPrint) {
    sim::SimOptions options;
    options.trade_rate = 20;
    Paging p(options, 2);
    // Pages come oldest print first: the last page's first print is the
    // oldest of all.
    std::int64_t newest_backfill = 0;
    std::vector<std::int64_t> paged;
    auto got = run(p.runtime, take_until(*p.trades, [&](const auto& taken) {
                       if (taken.empty()) return false;
                       const ibkr::TradeUpdate& t = taken.back();
                       if (t.paged) {
                           paged.push_back(t.unix_s);
                       } else if (t.backfill) {
                           newest_backfill = std::max(newest_backfill, t.unix_s);
                       }
                       return !paged.empty() && paged.back() <= newest_backfill - 120;
                   }));
    run(p.runtime, p.task.join());  // the task ends at the limit
    ASSERT_GT(newest_backfill, 0);
    ASSERT_FALSE(paged.empty());
    EXPECT_LE(paged.back(), newest_backfill - 120);
    EXPECT_EQ(p.history_requests(), 2u);
    // No page repeats a print of the back-fill or of a newer page.
    std::int64_t oldest_before = newest_backfill;
    for (const auto& t : got) {
        if (t.backfill && !t.paged) oldest_before = std::min(oldest_before, t.unix_s);
    }
    for (std::size_t i = 0; i < paged.size(); ++i) {
        if (i > 0 && paged[i] < paged[i - 1]) oldest_before = paged[i - 1];  // a new page
        EXPECT_LT(paged[i], oldest_before);
    }
    EXPECT_FALSE(p.notes->borrow().older_trades_refused);
}

// A refusal of the first page: no further page is asked, the notes say it
// once, and the live trades go on.
TEST(Paging, ARefusedPageStopsThePagingAndLeavesTheStreamRunning) {
    for (const int code : {162, 366, 354, 10090, 200}) {
        SCOPED_TRACE(code);
        sim::SimOptions options;
        options.trade_rate = 20;
        options.scenarios.history_refused = code;
        Paging p(options, 30);
        // The live trades after the back-fill still come (taken, so the
        // stream never waits for room).
        auto got = run(p.runtime, take_until(*p.trades, [](const auto& taken) {
                           return !taken.empty() && !taken.back().backfill;
                       }));
        ASSERT_FALSE(got.empty());
        EXPECT_FALSE(got.back().backfill);
        run(p.runtime, p.task.join());
        EXPECT_EQ(p.history_requests(), 1u);
        EXPECT_EQ(p.notes->borrow().older_trades_refused,
                  ibkr::older_trades_notice(code, sim::error_text(code)));
        EXPECT_FALSE(p.notes->borrow().ended_by);
    }
}

// Before the simulated day's start TWS has no prints: an empty page ends
// the paging there, short of a limit further back.
TEST(Paging, AnEmptyPageEndsThePaging) {
    sim::SimOptions options;
    options.trade_rate = 0.05;  // 1,000 prints reach 20,000 s back; the day is 23,400 s
    Paging p(options, 390);
    // Room in the queue for the page behind the back-fill.
    auto got = run(p.runtime, test_support::take(*p.trades, 300));
    ASSERT_EQ(got.size(), 300u);
    run(p.runtime, p.task.join());
    EXPECT_EQ(p.history_requests(), 2u);  // a page of the day's first prints, then none
}
