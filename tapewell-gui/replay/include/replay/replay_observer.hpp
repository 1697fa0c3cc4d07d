// What a replay takes in and publishes, record by record, for a reader of
// the session beside the page's events (tapewell-cli --export): the depth
// rows and book resets in the order the publish step applied them, with the
// arrival time of their record and their segment; the trades with the side
// the publish step gave them; each depth-update's top of book and figures.
//
// Called by the ReplayEngine on its own thread, synchronously, while it
// replays (ReplayEngine::observe); the references are valid during the call
// only. An observer changes nothing of the replay: the events, the publish
// step and the stats are the same with or without one. Every method does
// nothing unless overridden.
#pragma once

#include <cstdint>
#include <string>

#include "core/book.hpp"
#include "core/wire.hpp"
#include "ibkr/trade_update.hpp"
#include "publish/book_history.hpp"
#include "publish/depth_update_payload.hpp"
#include "record/record.hpp"

namespace tapewell::gui {

// Why the book was emptied.
enum class BookReset : std::uint8_t {
    Connect,       // a connect's fresh book
    SymbolChange,  // another symbol on the same connection: its fresh book
    Reconnect,     // an automatic reconnect's fresh book
    Resubscribe,   // TWS lost the data (1101): the streams asked again, fresh book
    TwsReset,      // TWS reset its book (317)
    DepthChange,   // the depth asked again on the same connection: its first row
};

// "connect", "symbol-change", "reconnect", "resubscribe", "317", "depth-change".
const char* to_text(BookReset reset);

// What TWS said of a trade besides what the session shows of it.
struct TradePrint {
    std::int64_t tws_time_s = 0;  // TWS's time of the trade, Unix seconds
    std::string conditions;       // TWS's special conditions, as sent
    bool past_limit = false;      // TWS's attribute mask, bit 0
    bool unreported = false;      // TWS's attribute mask, bit 1
};

// One trade the publish step took in (a refused one is never observed).
struct ObservedTrade {
    const ibkr::TradeUpdate& trade;
    const TradePrint& print;
    TradeSide side;
    std::int64_t arrival_ns;  // when its record arrived
    std::uint32_t segment;
};

class ReplayObserver {
  public:
    virtual ~ReplayObserver() = default;

    // A segment of the recording begins; `index` counts them from 0 in file order.
    virtual void segment(const record::SegmentHeader& /*header*/, std::uint32_t /*index*/) {}
    // The first contract-details record of a connect's lookup.
    virtual void contract(const ibkr::wire::ContractDetails& /*details*/) {}
    // A depth row as TWS sent it, applied to the book now (also one the book
    // refuses: a negative size, a position out of range).
    virtual void depth_row(const DepthUpdate& /*row*/, std::int64_t /*arrival_ns*/,
                           std::uint32_t /*segment*/) {}
    // The book is emptied now; `time_ns` is the time of the record that did it.
    virtual void book_reset(BookReset /*reset*/, std::int64_t /*time_ns*/,
                            std::uint32_t /*segment*/) {}
    virtual void trade(const ObservedTrade& /*trade*/) {}
    // A depth-update is published (also the empty ladder the session's rules
    // show), at `time_ns`.
    virtual void published(std::int64_t /*time_ns*/, const DepthUpdatePayload& /*payload*/) {}
};

}  // namespace tapewell::gui
