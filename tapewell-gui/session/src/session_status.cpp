#include "session/session_status.hpp"

namespace tapewell::gui {

const char* to_text(SessionState state) {
    switch (state) {
        case SessionState::Connecting:
            return "connecting";
        case SessionState::Live:
            return "live";
        case SessionState::Stale:
            return "stale";
        case SessionState::Reconnecting:
            return "reconnecting";
        case SessionState::Disconnected:
            return "disconnected";
        case SessionState::Halted:
            return "halted";
    }
    return "disconnected";
}

FeedState feed_state_of(const SessionStatus& status, FeedState previous) {
    switch (status.state) {
        case SessionState::Live:
        case SessionState::Halted:
            return FeedState::Live;
        case SessionState::Stale:
        case SessionState::Reconnecting:
            return FeedState::Down;
        case SessionState::Disconnected:
            return status.reason ? FeedState::Down : FeedState::Idle;
        case SessionState::Connecting:
            break;
    }
    return previous;
}

}  // namespace tapewell::gui
