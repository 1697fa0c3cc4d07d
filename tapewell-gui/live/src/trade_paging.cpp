#include "live/trade_paging.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "rt/wait_any.hpp"
#include "session/backfill_pager.hpp"

namespace tapewell::gui {

asio::awaitable<void> page_back_trades(rt::WatchReceiver<ibkr::TradePaging> progress, PageAsker ask,
                                       std::uint32_t minutes, PagingClock now_ms) {
    const auto log = log::gui();
    if (minutes == 0 || !ask) co_return;
    const auto executor = co_await asio::this_coro::executor;
    BackfillPager pager(minutes);
    HistoricalPacing pacing;
    bool started = false;
    int awaited = 0;  // the request id of the page asked for, 0 for none
    std::optional<std::int64_t> next;
    ibkr::TradePaging seen;
    for (;;) {
        seen = progress.borrow_and_update();
        if (!started && seen.backfill_came) {
            started = true;
            const bool any = seen.backfill_prints > 0;
            next =
                pager.connect_backfill(any ? std::optional(seen.backfill_oldest_s) : std::nullopt,
                                       any ? std::optional(seen.backfill_newest_s) : std::nullopt);
        } else if (awaited != 0 && seen.refused_req == awaited) {
            pager.refused();
            log->info("No older trades of {}: {}", seen.symbol, seen.refused_text);
            co_return;
        } else if (awaited != 0 && seen.page_req == awaited) {
            awaited = 0;
            next = pager.page_answered(seen.page_prints, seen.page_oldest_s);
        }
        if (started && awaited == 0 && !next) {
            log->info("Trades of {} paged back: {} pages", seen.symbol, pager.pages_asked());
            co_return;
        }
        if (next && awaited == 0) {
            const std::string key = backfill_page_key(seen.symbol, *next);
            const std::int64_t now = now_ms();
            const std::int64_t at = pacing.earliest(key, now);
            if (at > now) {
                asio::steady_timer pause(executor, std::chrono::milliseconds(at - now));
                co_await pause.async_wait(asio::use_awaitable);
            }
            pacing.sent(key, now_ms());
            Result<int> asked = ask(*next);
            if (!asked.ok()) {
                log->warn("Could not ask for older trades of {}: {}", seen.symbol,
                          asked.error().text);
                co_return;
            }
            log->debug("Asked for the trades of {} up to {}", seen.symbol, *next);
            awaited = *asked;
            next.reset();
            // The loop looks again: the answer may be in already.
        } else {
            if (progress.closed() && !progress.has_changed()) co_return;
            const rt::WaitSource sources[] = {progress.changed_source()};
            auto waiting = rt::wait_any(sources);
            co_await std::move(waiting);
        }
    }
}

}  // namespace tapewell::gui
