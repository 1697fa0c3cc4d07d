// When the staged failures of a run happen. Every scenario that acts "after
// N records" (sim_options.hpp: firehose=N, depth-end, malformed, notices,
// reset-317, oversize-frame, drop-mid-frame, stream-end, silent, ib-lost,
// farm-broken, port-reset, restart; trades-end after N trades) is one rule
// here, read by after_record() for the records the paced stream sends one by
// one and by records_before_due() for the firehose, which sends thousands in
// one write and must stop exactly where a rule comes due. So both paths act
// after the same record.
//
// Pure: no I/O, no clock. It keeps the run's depth record count and which of
// the once-per-run events have fired; a subscription's and a connection's
// counts live with them (SubscriptionCount, ConnectionCount). One thread.
#pragma once

#include <cstdint>

#include "tws-sim/sim_options.hpp"

namespace tapewell::sim {

// What a scenario does once its count is reached, in the order the
// simulator acts on a set of them.
enum class ScenarioEvent : std::uint8_t {
    // The subscription's own count.
    CountReached,  // firehose=N / --count: it sends no more depth
    DepthEnd,      // depth-end=N
    // Every N streamed records of the subscription.
    Malformed,  // a garbage frame
    Notice,     // a 2152 notice
    Reset,      // 317 and the book again (N streamed records since the last one)
    // The connection's depth records; each ends what the connection sends,
    // so only the first one due acts.
    Oversize,
    DropMidFrame,
    StreamEnd,
    // Once per run.
    Silent,  // counted on the connection: the first one to reach N
    IbLost,  // counted over the run, as are the three below
    FarmBroken,
    PortReset,
    Restart,
};

// A set of events.
class DueEvents {
  public:
    bool has(ScenarioEvent e) const { return (bits_ & bit(e)) != 0; }
    explicit operator bool() const { return bits_ != 0; }
    void add(ScenarioEvent e) { bits_ |= bit(e); }
    // Only the events from `first` on, in the order above.
    DueEvents from(ScenarioEvent first) const {
        DueEvents d;
        d.bits_ = bits_ & ~(bit(first) - 1);
        return d;
    }

  private:
    static std::uint32_t bit(ScenarioEvent e) {
        return std::uint32_t{1} << static_cast<unsigned>(e);
    }
    std::uint32_t bits_ = 0;
};

// A depth subscription's counts.
struct SubscriptionCount {
    std::uint64_t sent = 0;         // every depth record, book inserts included
    std::uint64_t streamed = 0;     // records after the book inserts
    std::uint64_t since_reset = 0;  // streamed since its latest 317
    bool depth_ended = false;       // depth-end has acted
};

// A connection's counts.
struct ConnectionCount {
    std::uint64_t sent = 0;  // depth records of every subscription
    bool oversized = false;  // oversize-frame has acted
    bool dropped = false;    // drop-mid-frame has acted
};

// A book insert (the whole book sent at the start and after a 317) or a
// record of the stream after it.
enum class RecordKind : std::uint8_t { BookInsert, Streamed };

class ScenarioSchedule {
  public:
    // `options` must outlive the schedule.
    explicit ScenarioSchedule(const SimOptions& options) : opt_(options) {}

    // Counts `n` records of `kind` sent on a subscription of a connection.
    void count(SubscriptionCount& sub, ConnectionCount& conn, std::uint64_t n, RecordKind kind);

    // What is due after the latest record of the subscription: for a book
    // insert the subscription's and the connection's events (the run's wait
    // for the whole book: after_book), for a streamed record every event.
    // A once-per-run event stays due until fired() is called for it.
    DueEvents after_record(const SubscriptionCount& sub, const ConnectionCount& conn,
                           RecordKind kind) const;
    // After a whole book went out as inserts: the run's events.
    DueEvents after_book(const ConnectionCount& conn) const;
    // Right after the session start messages, before any record: the
    // connection's events (drop-mid-frame=0, oversize-frame=0).
    DueEvents at_session_start(const ConnectionCount& conn) const;

    // How many more streamed records the subscription may send before
    // after_record() has something due (the last of them makes it due);
    // UINT64_MAX when nothing will come due.
    std::uint64_t records_before_due(const SubscriptionCount& sub,
                                     const ConnectionCount& conn) const;

    // A once-per-run event acted: it is never due again.
    void fired(ScenarioEvent e) { fired_.add(e); }

    // trades-end: whether a tick-by-tick subscription that has sent `trades`
    // sends no more.
    bool trades_ended(std::uint64_t trades) const;

    // Depth records of the run.
    std::uint64_t run_sent() const { return run_sent_; }

  private:
    struct Scan {
        DueEvents due;
        std::uint64_t ahead;  // records until the nearest rule comes due
    };
    enum Scope : unsigned { kSubscription = 1, kStream = 2, kConnection = 4, kRun = 8 };
    // The one reading of the rules: every rule of `scope`, due now or how far ahead.
    Scan scan(const SubscriptionCount* sub, const ConnectionCount& conn, unsigned scope) const;

    const SimOptions& opt_;
    std::uint64_t run_sent_ = 0;
    DueEvents fired_;
};

}  // namespace tapewell::sim
