// SessionMachine: the rules of one symbol's session, one definition for the
// live session (connect_inner and its supervisor) and the offline replay.
// It is told what happens (the connect and its lookup, what TWS says about
// the link and the streams, the streams' first rows and their end, a lost
// connection and each reconnect attempt, a depth that outgrew the rows) and
// answers with a SessionStep: what the page is told and what to do with the
// streams, the book and the connection. It logs what the session does (a
// replay, which only retells a recorded session, logs only its end).
//
//   connecting --lookup over--> live (streams), or disconnected (the connect
//                failed, or TWS does not know the symbol)
//   live <--(1102, farm OK)--> stale (1100, 2110, 2103, 2105; TWS not responding)
//   live/stale --1101--> resubscribed on the same connection, fresh book:
//                stale "resubscribing" (empty ladder) until its first rows
//   live/stale --rows wanted past the rows--> depth asked again, same connection
//   live/stale --connection lost--> reconnecting #n --connected--> fresh book
//   live/stale --depth refused or ended--> disconnected (the session ends)
//   live <--halt print / resumption--> halted (the data flows; trading does
//                not); a stale link while halted shows stale, and halted again
//                once the link is back
//   live/stale --another symbol picked (by the user or the linked TWS group)-->
//                connecting, the same connection: the old streams stop (their
//                cancels go out before any new request), the publish step starts
//                again for the new symbol, which is looked up and streamed
//                (streams_started) or unknown (symbol_unknown)
//
// IB's pacing of tick-by-tick requests (one per instrument per 15 s) is a
// rule here too: streams_started is told the instant and, when the symbol's
// trades were asked for less than 15 s before, says when they may start.
//
// Pure: no thread, no clock, no I/O; the driver does each step in the order
// of SessionStep's fields. Not thread-safe: one driver owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ibkr/depth_stream_item.hpp"
#include "ibkr/link_state.hpp"
#include "ibkr/stream_notes.hpp"
#include "publish/book_history.hpp"
#include "session/session_status.hpp"

namespace tapewell::gui {

// What the driver does after an event, in this order.
struct SessionStep {
    bool stop_streams = false;      // stop the publish loop and let go of the streams
    bool close_connection = false;  // close the session's TWS connection
    // Start the book again with this mark (a connect of another symbol
    // starts the whole publish step again instead).
    std::optional<HistoryMark> new_book;
    std::vector<SessionStatus> statuses;        // each one connection-status, in order
    bool empty_ladder = false;                  // an empty depth-update at once
    std::optional<std::int32_t> start_streams;  // subscribe depth (these rows) and trades
    std::optional<std::int32_t> restart_depth;  // ask the depth again, same connection
    std::optional<std::string> ended;           // the session is over, with this reason
    // The session is now of this symbol, on the same connection: after the
    // stop above, the driver makes it the session's symbol (state, company
    // line), then does the rest of this step; then it looks the symbol up
    // and goes on with streams_started or symbol_unknown.
    std::optional<std::string> new_symbol;
    // start_streams not before this instant (ms, the clock streams_started
    // was given): IB's pacing of tick-by-tick requests.
    std::optional<std::int64_t> streams_at_ms;

    bool empty() const {
        return !stop_streams && !close_connection && !new_book && statuses.empty() &&
               !empty_ladder && !start_streams && !restart_depth && !ended && !new_symbol;
    }
};

class SessionMachine {
  public:
    // Which log lines a machine writes: all of the session's, or (a replay)
    // only the end of the session.
    enum class Logs { Session, EndOnly };

    explicit SessionMachine(std::string symbol, Logs logs = Logs::Session);

    const std::string& symbol() const { return symbol_; }
    // The last status shown.
    const SessionStatus& shown() const { return shown_; }
    // The rows the depth stream was asked for.
    std::int32_t rows() const { return rows_; }
    // The attempt of the reconnect under way (1, 2, ...).
    std::uint32_t attempt() const { return attempt_; }

    // --- the connect ------------------------------------------------------
    // A connect begins: a fresh book, "connecting".
    SessionStep connect_begun();
    // The connect failed (`error` is shown): "disconnected".
    SessionStep connect_failed(std::string error);
    // The lookup says TWS does not know the symbol: the connection closes,
    // nothing is requested, "disconnected" with `error`.
    SessionStep symbol_unknown(std::string error);
    // The lookup is over (answered or given up): "live", and the streams
    // start with `rows` rows, on a connection whose link is `link`.
    // With `now_ms` (any steady millisecond clock, the same for every call of
    // a machine), the trade request is paced: a symbol whose trades were
    // asked less than kTradesPacingMs before gets `streams_at_ms`.
    SessionStep streams_started(std::int32_t rows, const ibkr::LinkState& link,
                                std::optional<std::int64_t> now_ms = std::nullopt);

    // --- another symbol on the same connection --------------------------
    // Whether a symbol change can be carried out on the connection now: the
    // session is live or stale, or a change is being looked up (a newer one
    // replaces it: only the last is streamed); not while connecting,
    // reconnecting or over.
    bool can_change_symbol() const;
    // `symbol` (trimmed, upper-cased) becomes the session's: the streams
    // stop, new_symbol, a fresh publish step, "connecting". Nothing when
    // can_change_symbol() is false, or `symbol` is the session's and streams
    // already (a change to it being looked up starts again).
    SessionStep change_symbol(std::string symbol);

    // --- a running session -----------------------------------------------
    // TWS lost the subscriptions (a 1101 counted in `link` that was not yet
    // seen): the streams again on the same connection with `wanted_rows`,
    // into a fresh book, "resubscribing" over an empty ladder until their
    // first rows. Nothing when no new 1101 is counted.
    SessionStep resubscribe_if_data_lost(const ibkr::LinkState& link, std::int32_t wanted_rows);
    // The display depth wants `wanted` rows: past the rows asked for, the
    // depth is asked again on the same connection. Nothing otherwise.
    SessionStep rows_wanted(std::int32_t wanted);
    // The streams' first rows are on the page: the amber of a resubscribe
    // ends at the next update(), and a lost connection counts its attempts
    // from 1 again.
    void rows_published();
    // What the page is told while connected, for what TWS says of the link
    // and of the streams' data: a status when it differs from the one shown
    // (logged as the change it is).
    SessionStep update(const ibkr::LinkState& link, const ibkr::StreamNotes& depth_notes,
                       const ibkr::StreamNotes& trade_notes);
    // The publish step saw a halt (true) or the resumption (false): while
    // the data flows, "halted" or "live" again. Nothing when it is already
    // so. The halt is kept across reconnects of the session.
    SessionStep halt_changed(bool halted);
    bool halted() const { return halted_; }
    // The depth stream ended while the connection lives (TWS refused or
    // ended the request, or it just ended): the session ends.
    SessionStep depth_ended(const std::optional<ibkr::DepthRefused>& refused);

    // --- a lost connection --------------------------------------------------
    // The connection ended without the user asking (`close_reason`, e.g.
    // "closed by TWS"): the streams stop, the connection goes; reconnect
    // attempts follow.
    SessionStep connection_lost(const std::string& close_reason);
    // The next reconnect attempt begins: "reconnecting" with its number.
    SessionStep reconnect_attempt();
    // That attempt failed; the next one counts on.
    void reconnect_failed();
    // An attempt connected (its link state `link`): a fresh book, the status
    // for the link, the streams with `wanted_rows`.
    SessionStep reconnected(const ibkr::LinkState& link, std::int32_t wanted_rows);

    // IB's pacing rule: one tick-by-tick request per instrument per 15 s.
    static constexpr std::int64_t kTradesPacingMs = 15'000;

  private:
    SessionStep show(SessionStep step, SessionStatus status);
    void log_change(const SessionStatus& want) const;

    std::string symbol_;
    bool logs_all_ = true;
    SessionStatus shown_;
    std::int32_t rows_ = 0;
    std::uint64_t data_lost_seen_ = 0;
    // After 1101: the new request's first rows are not on the page yet.
    bool awaiting_rows_ = false;
    // The running streams' first rows were published.
    bool got_rows_ = false;
    std::string lost_reason_;  // "connection to TWS lost: ..." while reconnecting
    std::uint32_t attempt_ = 0;
    bool halted_ = false;
    // The attempt the next reconnect starts at: 1, unless the connection it
    // replaces was made by a reconnect and ended before any depth row (TWS
    // accepts connections but answers "504 Not connected"): then the count,
    // and so the backoff, goes on instead of starting again at 1 s.
    std::uint32_t next_attempt_ = 1;
    // When each symbol's trades were last asked for (the clock of
    // streams_started), kept for kTradesPacingMs: a handful of entries.
    std::vector<std::pair<std::string, std::int64_t>> trades_asked_;
    // A symbol change is being looked up on the connection.
    bool changing_ = false;
};

}  // namespace tapewell::gui
