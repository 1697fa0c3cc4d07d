#include "session/stream_status.hpp"

namespace tapewell::gui {

SessionStatus flowing_status(const ibkr::LinkState& link, const ibkr::StreamNotes& depth,
                             const ibkr::StreamNotes& trades, bool awaiting_rows) {
    SessionStatus status;
    if (auto why = link.stale_reason()) {
        status.state = SessionState::Stale;
        status.reason = std::move(why);
    } else if (awaiting_rows) {
        status.state = SessionState::Stale;
        status.reason = kResubscribingReason;
    } else {
        status.state = SessionState::Live;
    }
    if (trades.ended_by) status.tape = "Tape unavailable: " + *trades.ended_by;
    status.data_notice = depth.missing_permissions    ? depth.missing_permissions
                         : trades.missing_permissions ? trades.missing_permissions
                                                      : trades.older_trades_refused;
    status.delayed = depth.delayed || trades.delayed;
    return status;
}

std::string depth_refused_reason(const ibkr::DepthRefused& refused) {
    if (refused.kind != ErrorKind::LimitReached) return refused.text;
    const bool sentence_ended = !refused.text.empty() && refused.text.back() == '.';
    return refused.text + (sentence_ended ? " " : ". ") + kDepthLimitHint;
}

}  // namespace tapewell::gui
