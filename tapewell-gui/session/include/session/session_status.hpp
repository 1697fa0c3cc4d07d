// Where the session of the current symbol stands: the state the page draws,
// decided by the session's rules (session_machine.hpp) for the live session
// and the replay alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "publish/alert_engine.hpp"

namespace tapewell::gui {

// Where the session of the current symbol stands, as the page draws it. The
// page never infers a state: every change is one connection-status event.
//   connecting    a connect has stopped the previous session and is under
//                 way (events before it belong to the previous session)
//   live          connected, market data flowing
//   halted        connected and the data flows, but trading in the symbol is
//                 halted (TWS's halt print); live again at the resumption
//   stale         connected, but IB says market data is not flowing
//                 (`reason`: "IB connection lost", "market data farm broken", ...)
//   reconnecting  the TWS connection ended without the user asking; retrying
//                 with backoff (`reason`: why it ended, `attempt`: 1, 2, ...)
//   disconnected  no session (`reason`: the error that ended it, or absent
//                 after a disconnect the user asked for)
enum class SessionState { Connecting, Live, Stale, Reconnecting, Disconnected, Halted };

// The state's JSON text: "connecting", "live", "stale", "reconnecting",
// "disconnected", "halted".
const char* to_text(SessionState state);

// While live or stale, what TWS said about the streams' data (null / false
// in every other state):
//   tape         the line the tape shows when TWS ended the tick-by-tick
//                request while the ladder lives: "Tape unavailable: <TWS's text>"
//   data_notice  the exchanges TWS does not send for lack of permissions
//                (2152, 10090), one line; data still flows
//   delayed      TWS sends delayed data (10167)
struct SessionStatus {
    SessionStatus() = default;
    // The state, its reason and attempt; the notes start empty.
    SessionStatus(SessionState s, std::optional<std::string> why = std::nullopt,
                  std::uint32_t n = 0)
        : state(s), reason(std::move(why)), attempt(n) {}

    SessionState state = SessionState::Disconnected;
    std::optional<std::string> reason;
    std::uint32_t attempt = 0;  // reconnecting only; 0 otherwise
    std::optional<std::string> tape;
    std::optional<std::string> data_notice;
    bool delayed = false;
    bool operator==(const SessionStatus&) const = default;
};

// Whether the page counts the session as connected: live, halted or stale.
inline bool is_connected(const SessionStatus& status) {
    return status.state == SessionState::Live || status.state == SessionState::Stale ||
           status.state == SessionState::Halted;
}

// How the feed stands for the feed alert rule (alert_engine.hpp): live or
// halted is Live, stale, reconnecting and a disconnect with a reason (a
// failure) are Down, a disconnect without one (the user's) is Idle, and
// connecting is `previous` (a connect's own wait is not a feed that stopped).
FeedState feed_state_of(const SessionStatus& status, FeedState previous);

}  // namespace tapewell::gui
