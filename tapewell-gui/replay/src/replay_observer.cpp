#include "replay/replay_observer.hpp"

namespace tapewell::gui {

const char* to_text(BookReset reset) {
    switch (reset) {
        case BookReset::Connect:
            return "connect";
        case BookReset::SymbolChange:
            return "symbol-change";
        case BookReset::Reconnect:
            return "reconnect";
        case BookReset::Resubscribe:
            return "resubscribe";
        case BookReset::TwsReset:
            return "317";
        case BookReset::DepthChange:
            return "depth-change";
    }
    return "reset";
}

}  // namespace tapewell::gui
