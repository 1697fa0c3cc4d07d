#include "ibkr/streams.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/log.hpp"
#include "ibkr/contract.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/message_router.hpp"
#include "rt/task.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::ibkr {

namespace {

// Waits until the subscription has an item (or ended) or the receiver of
// our queue is gone. Returns false when the receiver is gone.
template <class Item, class Record>
asio::awaitable<bool> wait_for_input(const Subscription<Item>& sub,
                                     const rt::QueueSender<Record>& tx) {
    const rt::WaitSource sources[] = {sub.ready_source(), tx.receiver_gone_source()};
    auto waiting = rt::wait_any(sources);
    const std::size_t woke = co_await std::move(waiting);
    co_return woke == 0;
}

// Hands `record` to the queue (moved from once queued), waiting for room.
// False: the receiver is gone.
template <class Record>
asio::awaitable<bool> hand_over(rt::QueueSender<Record>& tx, Record& record) {
    if (tx.try_send(record)) co_return true;
    if (tx.closed()) co_return false;
    auto sending = tx.send(std::move(record));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// The stream's notes and where they are published (nowhere when the caller
// did not ask for them).
struct NotesOut {
    std::optional<rt::WatchSender<StreamNotes>> tx;
    StreamNotes notes;

    void note(int code, ErrorKind kind, std::string_view message) {
        if (note_tws_message(notes, code, kind, message)) publish();
    }
    // A page of older trades was refused: said once, the first time.
    void older_trades_refused(int code, std::string_view message) {
        if (notes.older_trades_refused) return;
        notes.older_trades_refused = older_trades_notice(code, message);
        publish();
    }
    void ended_by(std::string message) {
        notes.ended_by = std::move(message);
        publish();
    }
    void publish() {
        if (tx) tx->send(notes);
    }
};

// A stream's log lines (target tapewell::ibkr), about its symbol and, where
// they take two arguments, TWS's text.
using SymbolLine = fmt::format_string<const std::string&>;
using TextLine = fmt::format_string<const std::string&, const std::string&>;
struct StreamLines {
    TextLine failed;           // ERROR: the request could not be made
    SymbolLine active;         // INFO: the request is made
    TextLine notice;           // WARN: codes 2100..2199
    TextLine refused;          // ERROR: the error that ended the request
    TextLine error;            // WARN: an error the request keeps running after
    SymbolLine receiver_gone;  // DEBUG
    SymbolLine ended;          // WARN: the task ends
};

// The loop both stream tasks run, with what is each one's own in `Stream`:
//   Stream::kRequest, kLines  the request's kind (for route_error), its lines
//   Stream::last_record(error, notes)
//       on the error that ended the request (logged already): the record to
//       queue after every other, if any
//   Stream::Data, stream.records_of(item, req_id, out, notes)  (only for a
//       subscription that carries data items; `req_id` the subscription's
//       own) the records that one data item becomes, in order, appended to
//       `out` (none, one, or a back-fill's many)
// Logs whether the request was made, then takes the subscription's items
// until the stream ends, the request is refused or the receiver of `tx` is
// gone, sleeping on both at once; notices and errors that leave the request
// running are logged and noted. The subscription is released (cancelled at
// TWS) when this returns.
template <class Stream, class Item, class Record>
asio::awaitable<void> run_stream(Stream& stream, Result<Subscription<Item>> requested,
                                 const std::string& symbol, rt::QueueSender<Record>& tx,
                                 NotesOut& notes) {
    static_assert(
        requires { typename Stream::Data; } || std::variant_size_v<Item> == 2,
        "a subscription with data items needs Stream::records_of");
    const auto log = log::ibkr();
    constexpr const StreamLines& lines = Stream::kLines;
    if (!requested.ok()) {
        log->error(lines.failed, symbol, requested.error().text);
        co_return;
    }
    log->info(lines.active, symbol);
    Subscription<Item> sub = std::move(requested).value();

    // `item` and the records live outside the loop and no `continue` follows a
    // co_await: GCC 12 destroys loop-scoped coroutine locals twice on such
    // paths.
    bool receiver_gone = false;
    bool refused = false;
    std::optional<Item> item;
    std::vector<Record> records;
    std::size_t next_record = 0;
    std::optional<Record> last;
    while (!receiver_gone && !refused) {
        item = sub.try_next();
        if (!item) {
            if (sub.ended()) break;
            auto waiting = wait_for_input(sub, tx);
            const bool input = co_await std::move(waiting);
            if (!input) receiver_gone = true;
        } else if (const auto* notice = std::get_if<SubscriptionNotice>(&*item)) {
            log->warn(lines.notice, symbol, notice->text);
            notes.note(notice->code, notice->kind, notice->text);
        } else if (const auto* error = std::get_if<SubscriptionError>(&*item)) {
            if (route_error(error->code, Stream::kRequest).action == ErrorAction::RequestEnded) {
                log->error(lines.refused, symbol, error->text);
                last = Stream::last_record(*error, notes);
                refused = true;
            } else {
                log->warn(lines.error, symbol, error->text);
                notes.note(error->code, error->kind, error->message);
            }
        } else if constexpr (requires { typename Stream::Data; }) {
            records.clear();
            stream.records_of(std::move(*item), sub.req_id(), records, notes);
            for (next_record = 0; next_record < records.size() && !receiver_gone; ++next_record) {
                auto handing = hand_over(tx, records[next_record]);
                const bool handed = co_await std::move(handing);
                if (!handed) receiver_gone = true;
            }
        }
    }
    if (last && !receiver_gone) {
        auto handing = hand_over(tx, *last);
        const bool handed = co_await std::move(handing);
        if (!handed) receiver_gone = true;
    }
    if (receiver_gone) log->debug(lines.receiver_gone, symbol);
    log->warn(lines.ended, symbol);
}

// Depth: the connection's reader hands the rows straight to the queue (a
// reset, 317, among them in its place); the subscription carries only the
// request's notices and errors.
struct DepthStream {
    static constexpr RequestKind kRequest = RequestKind::MarketDepth;
    static constexpr StreamLines kLines{"Failed to subscribe to market depth for {}: {}",
                                        "Market depth subscription active for {}",
                                        "Depth notice for {}: {}",
                                        "Market depth refused for {}: {}",
                                        "Depth error for {}: {}",
                                        "Depth receiver dropped for {}",
                                        "Market depth stream ended for {}"};
    // Every row TWS sent before the refusal is in the queue already, and the
    // client sends none after it: the refusal is the last item.
    static std::optional<DepthStreamItem> last_record(const SubscriptionError& error, NotesOut&) {
        return DepthStreamItem{DepthRefused{error.code, error.kind, error.message, error.text}};
    }
};

// Trades: the subscription carries the ticks, and each trade among them
// becomes a TradeUpdate (we ask for AllLast; other kinds are not trades).
// The back-fill TWS sends first (HISTORICAL_TICKS_LAST on the same request)
// becomes one TradeUpdate per print, marked backfill, before any live one; a
// HISTORICAL_TICKS_LAST of another request id handed to the same
// subscription (a page asked for further back) is marked paged too.
struct TradeStream {
    using Data = wire::TickByTick;
    static constexpr RequestKind kRequest = RequestKind::TickByTick;
    static constexpr StreamLines kLines{"Failed to subscribe to trades for {}: {}",
                                        "Trade tick subscription active for {}",
                                        "Trade tick notice for {}: {}",
                                        "Trade ticks refused for {}: {}",
                                        "Trade tick error for {}: {}",
                                        "Trade receiver dropped for {}",
                                        "Trade tick stream ended for {}"};
    // Where the paging progress goes (nowhere when not asked for).
    std::optional<rt::WatchSender<TradePaging>> paging_tx;
    TradePaging paging;

    void records_of(TickItem&& item, int req_id, std::vector<TradeUpdate>& out, NotesOut& notes) {
        if (auto* tick = std::get_if<wire::TickByTick>(&item)) {
            if (tick->is_trade()) out.push_back(trade_update_from(std::move(*tick)));
        } else if (auto* past = std::get_if<wire::HistoricalTicksLast>(&item)) {
            const bool paged = past->req_id != req_id;
            std::optional<std::int64_t> oldest;
            std::optional<std::int64_t> newest;
            for (auto& t : past->ticks) {
                if (!oldest || t.time < *oldest) oldest = t.time;
                if (!newest || t.time > *newest) newest = t.time;
                out.push_back(trade_update_from(std::move(t)));
                out.back().paged = paged;
            }
            if (paged) {
                paging.page_req = past->req_id;
                paging.page_prints = out.size();
                paging.page_oldest_s = oldest.value_or(0);
            } else {
                paging.backfill_came = true;
                paging.backfill_prints = out.size();
                paging.backfill_oldest_s = oldest.value_or(0);
                paging.backfill_newest_s = newest.value_or(0);
            }
            if (paging_tx) paging_tx->send(paging);
        } else if (auto* refused = std::get_if<PageError>(&item)) {
            log::ibkr()->warn("Older trades refused for {}: {}", paging.symbol,
                              refused->error.text);
            notes.older_trades_refused(refused->error.code, refused->error.message);
            paging.refused_req = refused->req_id;
            paging.refused_text = refused->error.text;
            if (paging_tx) paging_tx->send(paging);
        }
    }
    // The queue ends with the task: the notes say why.
    static std::optional<TradeUpdate> last_record(const SubscriptionError& error, NotesOut& notes) {
        notes.ended_by(error.message);
        return std::nullopt;
    }
};

// `held` is a parameter, so it goes only after every local of the body and
// of run_stream (the subscription among them) is gone.
asio::awaitable<void> depth_task(std::shared_ptr<TwsClient> client, std::string symbol,
                                 std::int32_t rows, rt::QueueSender<DepthStreamItem> tx,
                                 std::shared_ptr<void> held, NotesOut notes) {
    (void)held;
    auto requested = client->request_market_depth(stock_contract(symbol), rows, true, tx);
    DepthStream stream;
    auto running = run_stream(stream, std::move(requested), symbol, tx, notes);
    co_await std::move(running);
    // Leaving the scope releases the client handle and the sending end.
}

asio::awaitable<void> trade_task(std::shared_ptr<TwsClient> client, std::string symbol,
                                 Result<TickSubscription> requested,
                                 rt::QueueSender<TradeUpdate> tx, NotesOut notes,
                                 TradeStream stream) {
    (void)client;  // held while the stream runs
    auto running = run_stream(stream, std::move(requested), symbol, tx, notes);
    co_await std::move(running);
}

}  // namespace

rt::QueueReceiver<DepthStreamItem> subscribe_depth(
    std::shared_ptr<TwsClient> client, std::string symbol, std::int32_t rows,
    std::shared_ptr<void> held_until_released, std::optional<rt::WatchSender<StreamNotes>> notes) {
    log::ibkr()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
                      rows);
    auto [tx, rx] = rt::make_bounded_queue<DepthStreamItem>(kStreamQueueCapacity);
    auto executor = client->executor();
    rt::spawn_detached(executor,
                       depth_task(std::move(client), symbol, rows, std::move(tx),
                                  std::move(held_until_released), NotesOut{std::move(notes), {}}),
                       "depth stream " + symbol);
    return std::move(rx);
}

rt::QueueReceiver<TradeUpdate> subscribe_trades(
    std::shared_ptr<TwsClient> client, std::string symbol,
    std::optional<rt::WatchSender<StreamNotes>> notes,
    std::optional<rt::WatchSender<TradePaging>> paging) {
    log::ibkr()->info("Subscribing to tick-by-tick trades for {}", symbol);
    auto [tx, rx] = rt::make_bounded_queue<TradeUpdate>(kStreamQueueCapacity);
    // TWS's last prints come first when the server can send them.
    const int backfill =
        client->server_version() >= wire::kVersionTickByTickIgnoreSize ? kBackfillPrints : 0;
    auto requested =
        client->request_tick_by_tick(stock_contract(symbol), "AllLast", backfill, false);
    TradeStream stream;
    stream.paging.symbol = symbol;
    if (requested.ok()) stream.paging.tick_req_id = requested->req_id();
    if (paging) {
        paging->send(stream.paging);  // the request id, before any answer
        stream.paging_tx = std::move(paging);
    }
    auto executor = client->executor();
    rt::spawn_detached(executor,
                       trade_task(std::move(client), symbol, std::move(requested), std::move(tx),
                                  NotesOut{std::move(notes), {}}, std::move(stream)),
                       "trade stream " + symbol);
    return std::move(rx);
}

Result<int> request_trades_page(TwsClient& client, const TradePaging& paging,
                                std::int64_t end_unix_s) {
    if (paging.tick_req_id == 0) return Error{"no trade stream to page back for"};
    return client.request_trade_page(paging.tick_req_id, stock_contract(paging.symbol), end_unix_s,
                                     kPagePrints);
}

}  // namespace tapewell::ibkr
