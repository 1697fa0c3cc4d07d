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

}  // namespace tapewell::ibkr
