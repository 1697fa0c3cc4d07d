// The task that pages a live trade stream further back than the connect's
// back-fill: it follows what the trade stream says (ibkr::TradePaging),
// asks BackfillPager what to ask next and HistoricalPacing when it may go,
// and asks it through the feed. One task per trade stream: it is started
// and stopped with the streams (a symbol change or a reconnect stops it
// and the next streams start their own), and it only takes the answer of
// the page it asked for last, by request id, so a late answer of an older
// stream is ignored.
//
// It ends when the pager asks nothing more (TWS has no older prints, the
// limit is reached, or paging is off), at the first refusal of a page (the
// trade stream says it in its notes, once), when a page cannot be asked,
// or when the trade stream ends.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "core/result.hpp"
#include "ibkr/streams.hpp"
#include "rt/watch.hpp"

namespace tapewell::gui {

// Asks for the page of prints up to `end_unix_s`: its request id.
using PageAsker = std::function<Result<int>(std::int64_t end_unix_s)>;
// The time pacing is measured in (ms, monotonic).
using PagingClock = std::function<std::int64_t()>;

// Pages back `minutes` before the newest back-filled print (0: nothing).
asio::awaitable<void> page_back_trades(rt::WatchReceiver<ibkr::TradePaging> progress, PageAsker ask,
                                       std::uint32_t minutes, PagingClock now_ms);

}  // namespace tapewell::gui
