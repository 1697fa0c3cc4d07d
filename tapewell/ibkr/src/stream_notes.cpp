#include "ibkr/stream_notes.hpp"

#include "ibkr/message_router.hpp"

namespace tapewell::ibkr {

bool note_tws_message(StreamNotes& notes, int code, ErrorKind kind, std::string_view message) {
    const StreamNotes before = notes;
    if (kind == ErrorKind::DelayedData) notes.delayed = true;
    if (kind == ErrorKind::PartialData) {
        if (auto missing = missing_permissions(code, message)) {
            notes.missing_permissions = std::move(missing);
        }
    }
    return !(notes == before);
}

std::string older_trades_notice(int code, std::string_view message) {
    return "Older trades unavailable: " + tws_error_text(code, message);
}

}  // namespace tapewell::ibkr
