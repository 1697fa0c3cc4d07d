#include "live/publish_loop.hpp"

#include <asio/this_coro.hpp>
#include <vector>

#include "core/log.hpp"
#include "core/wall_clock.hpp"
#include "page/publish_events.hpp"
#include "publish/depth_item.hpp"
#include "publish/publisher.hpp"
#include "rt/interval.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::gui {

namespace {

// Records applied under one hold of the book lock when a burst is queued.
// The shutdown signal is still checked before every record.
constexpr std::size_t kApplyBatch = 64;

// Trades classified under one hold of the publisher lock.
constexpr std::size_t kTradeBatch = 64;

struct PublishLoop {
    std::shared_ptr<Frontend> app;
    std::shared_ptr<AppState> state;
    std::string json;
    // With --record, what the loop has taken in, for the recording's ticks
    // (a replay follows them); null otherwise.
    std::shared_ptr<TakenRecords> taken;
    bool halted = false;  // as last reported on `ended`

    asio::awaitable<void> tick() {
        std::uint64_t depth = 0;
        depth = co_await state->depth.load();
        const std::int64_t now_ns = wall_clock_ns();
        auto publisher = co_await state->publisher.lock();
        // Emitted under the lock, so that set_heatmap's volume-profile and
        // the columns after it keep their order. A page that is gone is not
        // an error here.
        const EventSink emit = [this](std::string_view name, std::string_view payload) {
            (void)app->emit(name, std::string(payload));
        };
        const Publisher::Tick out =
            publish_tick(*publisher, now_ns / 1'000'000, depth, state->heatmap.load(), json, emit);
        // A tick that took nothing in and fired nothing is not recorded: it
        // changed no alert rule either (alert_engine.hpp), so the replay,
        // which runs only the recorded ticks, fires the same alerts.
        if ((out.depth_update || out.column || out.events) && taken) {
            (void)state->recorder->add(taken->tick(now_ns, record::PublishTick::Kind::Publish));
        }
    }

    // The depth stream was let go for another request (a depth change): the
    // rows of the old one not taken are dropped with its receiver. A
    // recording is told how far the loop got (a depth swap tick), and depth
    // items count from 0 for the new request's segment.
    void depth_swapped() {
        if (taken) {
            (void)state->recorder->add(
                taken->tick(wall_clock_ns(), record::PublishTick::Kind::DepthSwap));
        }
    }

    void report_stream_end(rt::WatchSender<DepthStreamEnd>& ended, bool got_rows,
                           std::optional<ibkr::DepthRefused> refused) {
        log::gui()->info("IBKR depth stream ended");
        ended.send(DepthStreamEnd{true, std::move(refused), got_rows, halted});
    }
};

// What a shutdown receiver says: keep going, or stop (set to true, or the
// sender went away without setting it, which must not leave a loop spinning).
bool shutdown_requested(rt::WatchReceiver<bool>& rx) {
    if (rx.has_changed()) return rx.borrow_and_update();
    return rx.closed();
}

}  // namespace

asio::awaitable<void> publish_streams(std::shared_ptr<Frontend> app,
                                      std::shared_ptr<AppState> state,
                                      rt::QueueReceiver<ibkr::DepthStreamItem> depth_rx,
                                      rt::QueueReceiver<ibkr::TradeUpdate> trade_rx,
                                      rt::WatchReceiver<bool> shutdown_rx,
                                      rt::WatchSender<DepthStreamEnd> ended,
                                      rt::WatchReceiver<DepthSwap> depth_swaps,
                                      std::shared_ptr<TakenRecords> taken_records) {
    rt::Interval timer(co_await asio::this_coro::executor, kPublishPeriod);
    if (!state->recorder) taken_records.reset();
    PublishLoop loop{std::move(app), std::move(state), {}, std::move(taken_records), false};
    std::vector<ibkr::DepthStreamItem> batch;
    batch.reserve(kApplyBatch);
    std::vector<std::pair<ibkr::TradeUpdate, TradeSide>> trades;
    trades.reserve(kTradeBatch);
    bool trades_open = true;
    // The depth stream's first row: applied, and published (reported once).
    bool got_rows = false;
    bool rows_reported = false;
    const rt::WatchSender<DepthSwap> no_swaps = rt::make_watch<DepthSwap>(DepthSwap{}).first;
    // A new depth stream replaced the old one: its first row starts the book again.
    bool clear_before_rows = false;
    bool on_stand_in = false;  // the depth stream is a swap's stand-in

    for (;;) {
        // (a) the shutdown signal comes first, always.
        if (shutdown_rx.has_changed() || shutdown_rx.closed()) {
            if (shutdown_requested(shutdown_rx)) {
                log::gui()->info("IBKR background task shutting down");
                co_return;
            }
            continue;
        }
        // (a2) a new depth stream (a depth change): the old one goes at once.
        if (depth_swaps.has_changed()) {
            const DepthSwap next = depth_swaps.borrow_and_update();
            if (next.records) {
                // Recorded before the old receiver goes: its going lets the
                // new request be made, whose segment follows this tick. The
                // stand-in's records are none, and the trades taken meanwhile
                // count on into the new request's segment.
                if (!on_stand_in) loop.depth_swapped();
                on_stand_in = next.stand_in;
                depth_rx = std::move(*next.records);
                clear_before_rows = true;
            }
            continue;
        }
        // (b) records, applied at once; nothing is emitted here. Records
        // taken from the queue are applied whole, whatever the shutdown signal
        // does meanwhile: it is looked at again before the next batch, so a
        // stop leaves at most the records still queued unapplied.
        if (depth_rx.try_recv_batch(batch, kApplyBatch) > 0) {
            std::optional<ibkr::DepthRefused> refused;
            {
                auto publisher = co_await loop.state->publisher.lock();
                for (auto& item : batch) {
                    switch (apply_depth_item(*publisher, item, clear_before_rows)) {
                        case DepthItemKind::Row:
                            got_rows = true;
                            if (loop.taken) loop.taken->took_depth_item();
                            break;
                        case DepthItemKind::Reset:
                            if (loop.taken) loop.taken->took_depth_item();
                            break;
                        case DepthItemKind::Refused:  // the last item of the request
                            refused = std::move(std::get<ibkr::DepthRefused>(item));
                            break;
                    }
                }
            }
            batch.clear();
            if (refused) {
                loop.report_stream_end(ended, got_rows, std::move(refused));
                co_return;
            }
            continue;
        }
        if (depth_rx.ended()) {
            loop.report_stream_end(ended, got_rows, std::nullopt);
            co_return;
        }
        // (c) trades: each classified against the book as it is now, and
        // shown at once; one the publisher refuses (its size) is not shown.
        if (trades_open) {
            const std::int64_t now = wall_clock_ms();
            std::size_t taken = 0;
            bool halted = loop.halted;
            {
                auto publisher = co_await loop.state->publisher.lock();
                for (; taken < kTradeBatch; ++taken) {
                    auto trade = trade_rx.try_recv();
                    if (!trade) break;
                    const std::optional<TradeSide> side = publisher->add_trade(*trade, now);
                    // A refused trade is recorded as taken too: the replay
                    // meets it at the same place and refuses it the same way.
                    if (loop.taken) loop.taken->took_trade();
                    if (side) trades.emplace_back(std::move(*trade), *side);
                }
                halted = publisher->halted();
            }
            if (taken > 0) {
                for (const auto& [trade, side] : trades) {
                    (void)loop.app->emit(kEventTradeUpdate, to_json(trade, side));
                }
                trades.clear();
                if (halted != loop.halted) {  // the session's owner shows it
                    loop.halted = halted;
                    ended.send(DepthStreamEnd{false, std::nullopt, rows_reported, halted});
                }
                // A flood of trades that keeps the timer from its turn still
                // ticks before one tick record would list too many of them.
                if (loop.taken &&
                    loop.taken->trades_since_tick() + kTradeBatch > record::kMaxTickTrades) {
                    co_await loop.tick();
                }
                continue;
            }
            if (trade_rx.ended()) trades_open = false;
        }
        // (d) the timer: publish what changed since the last tick.
        if (timer.consume()) {
            co_await loop.tick();
            // The page has the stream's first rows only now: the session's
            // owner may call the book live from here on.
            if (got_rows && !rows_reported) {
                rows_reported = true;
                ended.send(DepthStreamEnd{false, std::nullopt, true, loop.halted});
            }
            continue;
        }
        // Nothing ready: sleep until one of them is, then look again. A
        // closed watch is always ready: it gives way to one that never is.
        if (depth_swaps.closed()) depth_swaps = no_swaps.subscribe();
        if (trades_open) {
            const rt::WaitSource sources[] = {
                shutdown_rx.changed_source(), depth_swaps.changed_source(),
                depth_rx.readable_source(), trade_rx.readable_source()};
            co_await rt::wait_any(sources, &timer);
        } else {
            const rt::WaitSource sources[] = {shutdown_rx.changed_source(),
                                              depth_swaps.changed_source(),
                                              depth_rx.readable_source()};
            co_await rt::wait_any(sources, &timer);
        }
    }
}

}  // namespace tapewell::gui
