// The depth subscriptions of the simulated market and the scenarios that act
// on depth records.
//
// A subscription's market is a DepthModel seeded from the run's seed, the
// symbol and the order of requests. Its book goes out whole as inserts from
// position 0, then changes stream at SimOptions::depth_rate (a pump per
// subscription) or from the firehose (see below). Every record is counted
// and published (the book as sent, the totals), then the scenario schedule
// says what is due after it; this part acts on the subscription's events
// (count reached, depth-end, garbage frames, 2152 notices, 317 resets) and
// the connection's (oversize prefix, half a frame, stream end), and hands
// the run's events to RunEvents.
//
// Nothing streams while market data is stopped (MarketLinks): a request
// made meanwhile gets its book once data flows (resume), and resets wait.
// A pump also holds back while more than kMaxBacklog bytes wait unsent (a
// client that does not read). Everything runs on the simulator's thread.
//
// The firehose's dependency goes one way: a subscription holds its cycle
// (firehose_cycle.hpp) and begin() builds it; the Firehose that writes it
// (firehose.hpp, owned by SimMarket) reads the subscriptions from above and
// ends in records_sent(). Nothing here knows that writer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tws-sim/depth_model.hpp"
#include "tws-sim/firehose_cycle.hpp"
#include "tws-sim/scenario_schedule.hpp"
#include "tws-sim/sim_context.hpp"
#include "tws-sim/sim_state.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

struct DepthSub {
    DepthSub(asio::io_context& io, std::uint64_t seed, std::int64_t price, int rows,
             std::int64_t units_per_dollar)
        : model(seed, price, rows, units_per_dollar), wake(io) {}

    int req_id = 0;
    std::size_t index = 0;  // into SimState::depth
    std::string symbol;
    bool smart = true;
    DepthModel model;
    std::vector<Change> queued;  // changes of the current market event not yet sent
    std::size_t queued_pos = 0;
    bool active = true;
    bool paused = false;
    bool stream_due = false;  // requested while market data was stopped: book not sent yet
    bool exhausted = false;   // firehose count or depth-end reached: no more depth
    SubscriptionCount counts;
    FirehoseCycle firehose;   // built when the firehose streams it
    asio::steady_timer wake;  // cancelled to wake a waiting pump

    // Ends it: no more records.
    void stop() {
        active = false;
        wake.cancel();
    }
};

// Applies one change to a book as sent; the no-shift rule makes this the
// same for every kind of reader.
void apply_change(SimBook& book, const Change& change, std::int64_t units_per_dollar);

class DepthStreams {
  public:
    explicit DepthStreams(SimContext& ctx) : ctx_(ctx) {}

    // A new subscription of `rows` rows (1..50) to `start_price_cents`:
    // published, a 2152 for SMART depth, then its book and stream (or both
    // once market data flows again).
    void subscribe(SimLink& link, const ibkr::wire::MktDepthRequest& r,
                   std::int64_t start_price_cents, std::int64_t units_per_dollar, int rows);
    // The live subscription of that request id on the link, or nullptr.
    static std::shared_ptr<DepthSub> find(SimLink& link, int req_id);
    // Subscriptions not ended, over every link.
    static std::size_t active(const std::vector<std::shared_ptr<Link>>& links);

    // Ends a subscription (cancelled by the client).
    void cancel(SimLink& link, DepthSub& s);
    // 317, then the book again as inserts; nothing while data is stopped or
    // once the subscription sends no more.
    void reset(SimLink& link, DepthSub& s);
    void pause(SimLink& link, DepthSub& s, bool paused);
    // Market data flows again: every waiting stream goes on and those
    // requested meanwhile begin. Stops early if a scenario that the new
    // records brought due stopped the data again.
    void resume(const std::vector<std::shared_ptr<Link>>& links);
    // Ends every live subscription of the link (1101: TWS forgot them) and
    // appends their SimState::depth indexes to `ended`.
    static void forget(SimLink& link, std::vector<std::size_t>& ended);

    // The connection's scenarios that are due before any record (right
    // after the session start messages).
    void at_session_start(SimLink& link);

    // Counts and publishes `n` records of `s` just queued on `link`
    // (apply_to_book(SimBook&) brings the published book up to date), then
    // acts on what the schedule says is due after them. The paced stream
    // and the firehose both end here.
    template <class ApplyToBook>
    void records_sent(SimLink& link, DepthSub& s, std::uint64_t n, RecordKind kind,
                      ApplyToBook&& apply_to_book) {
        ctx_.schedule.count(s.counts, link.counts, n, kind);
        const int id = link.id();
        ctx_.board.publish([&](SimState& st) {
            auto& info = st.depth[s.index];
            apply_to_book(info.book);
            info.records_sent += n;
            st.depth_records_sent += n;
            for (auto& ci : st.connections) {
                if (ci.id == id) ci.depth_records_sent += n;
            }
        });
        after_records(link, s, kind);
    }

  private:
    void begin(SimLink& link, const std::shared_ptr<DepthSub>& s);
    void send_book(SimLink& link, DepthSub& s);
    void emit(SimLink& link, DepthSub& s, const Change& change, RecordKind kind);
    void after_records(SimLink& link, DepthSub& s, RecordKind kind);
    void connection_events(SimLink& link, const DepthSub* s, DueEvents due);
    void send_garbage(SimLink& link, const DepthSub& s);
    // 2152 on the subscription: the exchanges it does not send (the text of
    // the missing-permissions scenario when that is on).
    void send_2152(SimLink& link, const DepthSub& s);
    Result<std::string> encode(const SimLink& link, const DepthSub& s, const Change& change) const;
    asio::awaitable<void> pump(std::shared_ptr<SimLink> link, std::shared_ptr<DepthSub> s);

    SimContext& ctx_;
    std::uint64_t ordinal_ = 0;  // subscriptions made, for their seeds
};

}  // namespace tapewell::sim
