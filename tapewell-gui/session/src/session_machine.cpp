#include "session/session_machine.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "session/stream_status.hpp"

namespace tapewell::gui {

SessionMachine::SessionMachine(std::string symbol, Logs logs)
    : symbol_(std::move(symbol)), logs_all_(logs == Logs::Session) {}

SessionStep SessionMachine::show(SessionStep step, SessionStatus status) {
    shown_ = status;
    step.statuses.push_back(std::move(status));
    return step;
}

SessionStep SessionMachine::connect_begun() {
    SessionStep step;
    step.new_book = HistoryMark::Reconnect;
    return show(std::move(step), SessionStatus{SessionState::Connecting});
}

SessionStep SessionMachine::connect_failed(std::string error) {
    return show({}, SessionStatus{SessionState::Disconnected, std::move(error)});
}

SessionStep SessionMachine::symbol_unknown(std::string error) {
    changing_ = false;
    SessionStep step;
    step.close_connection = true;
    return show(std::move(step), SessionStatus{SessionState::Disconnected, std::move(error)});
}

SessionStep SessionMachine::streams_started(std::int32_t rows, const ibkr::LinkState& link,
                                            std::optional<std::int64_t> now_ms) {
    rows_ = rows;
    data_lost_seen_ = link.data_lost;
    awaiting_rows_ = false;
    got_rows_ = false;
    changing_ = false;
    SessionStep step;
    step.start_streams = rows;
    if (now_ms) {
        const std::int64_t now = *now_ms;
        std::erase_if(trades_asked_,
                      [&](const auto& asked) { return asked.second + kTradesPacingMs <= now; });
        std::int64_t at = now;
        for (const auto& [symbol, when] : trades_asked_) {
            if (symbol == symbol_) at = std::max(at, when + kTradesPacingMs);
        }
        std::erase_if(trades_asked_, [&](const auto& asked) { return asked.first == symbol_; });
        trades_asked_.emplace_back(symbol_, at);
        if (at > now) {
            step.streams_at_ms = at;
            if (logs_all_) {
                log::gui()->info("Trades of {} were asked for {} ms ago; streaming in {} ms",
                                 symbol_, kTradesPacingMs - (at - now), at - now);
            }
        }
    }
    // "live" first: the status for what the connection's start notices said
    // follows (update()).
    return show(std::move(step), SessionStatus{SessionState::Live});
}

bool SessionMachine::can_change_symbol() const {
    return changing_ || is_connected(shown_);
}

SessionStep SessionMachine::change_symbol(std::string symbol) {
    if (!can_change_symbol() || (symbol == symbol_ && !changing_)) return {};
    if (logs_all_) {
        log::gui()->info("Switching from {} to {} on the same connection", symbol_, symbol);
    }
    symbol_ = std::move(symbol);
    changing_ = true;
    awaiting_rows_ = false;
    got_rows_ = false;
    halted_ = false;  // another symbol: a market of its own
    SessionStep step;
    step.stop_streams = true;
    step.new_symbol = symbol_;
    step.new_book = HistoryMark::Reconnect;
    return show(std::move(step), SessionStatus{SessionState::Connecting});
}

SessionStep SessionMachine::resubscribe_if_data_lost(const ibkr::LinkState& link,
                                                     std::int32_t wanted_rows) {
    if (link.data_lost <= data_lost_seen_) return {};
    data_lost_seen_ = link.data_lost;
    if (logs_all_) {
        log::gui()->warn("IB connectivity restored with data lost; subscribing to {} again",
                         symbol_);
    }
    awaiting_rows_ = true;
    got_rows_ = false;
    rows_ = wanted_rows;
    SessionStep step;
    step.stop_streams = true;
    step.new_book = HistoryMark::Resubscribe;
    step.empty_ladder = true;
    step.start_streams = rows_;
    // The new streams start with nothing noted.
    return show(std::move(step), flowing_status(link, {}, {}, awaiting_rows_));
}

SessionStep SessionMachine::rows_wanted(std::int32_t wanted) {
    if (wanted <= rows_) return {};
    if (logs_all_) {
        log::gui()->info("Asking TWS for {} rows of depth for {} (was {})", wanted, symbol_, rows_);
    }
    rows_ = wanted;
    SessionStep step;
    step.restart_depth = rows_;
    return step;
}

void SessionMachine::rows_published() {
    got_rows_ = true;
    awaiting_rows_ = false;
}

SessionStep SessionMachine::update(const ibkr::LinkState& link,
                                   const ibkr::StreamNotes& depth_notes,
                                   const ibkr::StreamNotes& trade_notes) {
    SessionStatus want = flowing_status(link, depth_notes, trade_notes, awaiting_rows_);
    if (halted_ && want.state == SessionState::Live) want.state = SessionState::Halted;
    if (want == shown_) return {};
    if (logs_all_) log_change(want);
    return show({}, want);
}

SessionStep SessionMachine::halt_changed(bool halted) {
    if (halted == halted_) return {};
    halted_ = halted;
    if (logs_all_) {
        if (halted) {
            log::gui()->info("Trading in {} is halted", symbol_);
        } else {
            log::gui()->info("Trading in {} resumed", symbol_);
        }
    }
    const SessionState from = halted ? SessionState::Live : SessionState::Halted;
    if (shown_.state != from) return {};  // not flowing: update() shows it once it is
    SessionStatus want = shown_;
    want.state = halted ? SessionState::Halted : SessionState::Live;
    return show({}, want);
}

SessionStep SessionMachine::depth_ended(const std::optional<ibkr::DepthRefused>& refused) {
    const std::string reason =
        refused ? depth_refused_reason(*refused) : "market depth stream ended for " + symbol_;
    log::gui()->error("Session for {} ended: {}", symbol_, reason);
    SessionStep step;
    step.stop_streams = true;
    step.close_connection = true;
    step.ended = reason;
    return show(std::move(step), SessionStatus{SessionState::Disconnected, reason});
}

SessionStep SessionMachine::connection_lost(const std::string& close_reason) {
    if (logs_all_) {
        log::gui()->warn("Connection to TWS for {} lost ({}); reconnecting", symbol_, close_reason);
    }
    if (got_rows_) next_attempt_ = 1;
    attempt_ = next_attempt_;
    lost_reason_ = "connection to TWS lost: " + close_reason;
    SessionStep step;
    step.stop_streams = true;
    step.close_connection = true;
    return step;
}

SessionStep SessionMachine::reconnect_attempt() {
    return show({}, SessionStatus{SessionState::Reconnecting, lost_reason_, attempt_});
}

void SessionMachine::reconnect_failed() {
    ++attempt_;
}

SessionStep SessionMachine::reconnected(const ibkr::LinkState& link, std::int32_t wanted_rows) {
    next_attempt_ = attempt_ + 1;  // one past the attempt that connected
    data_lost_seen_ = link.data_lost;
    awaiting_rows_ = false;
    got_rows_ = false;
    rows_ = wanted_rows;
    SessionStep step;
    step.new_book = HistoryMark::Reconnect;
    step.start_streams = rows_;
    SessionStatus status = flowing_status(link, {}, {});
    if (halted_ && status.state == SessionState::Live) status.state = SessionState::Halted;
    return show(std::move(step), status);
}

void SessionMachine::log_change(const SessionStatus& want) const {
    const auto log = log::gui();
    if (want.state != shown_.state || want.reason != shown_.reason) {
        if (want.state == SessionState::Stale) {
            log->warn("Market data for {} is not flowing: {}", symbol_, *want.reason);
        } else {
            log->info("Market data for {} is flowing again", symbol_);
        }
    }
    if (want.tape && want.tape != shown_.tape) log->warn("{}: {}", symbol_, *want.tape);
    if (want.data_notice && want.data_notice != shown_.data_notice) {
        log->warn("{}: {}", symbol_, *want.data_notice);
    }
    if (want.delayed && !shown_.delayed) log->warn("{}: TWS sends delayed data", symbol_);
}

}  // namespace tapewell::gui
