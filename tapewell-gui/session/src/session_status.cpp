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
    }
    return "disconnected";
}

}  // namespace tapewell::gui
