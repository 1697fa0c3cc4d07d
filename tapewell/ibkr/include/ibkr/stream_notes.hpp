// What TWS said about the data of one market-data request while it runs:
// exchanges it does not send for lack of permissions, delayed instead of live
// data, and for a tick-by-tick request the error that ended it. The stream
// task keeps them (streams.hpp) and publishes each change; the offline
// replay keeps its own with the same rule. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::ibkr {

struct StreamNotes {
    // missing_permissions() of the latest PartialData message (2152, 10090)
    // that named any.
    std::optional<std::string> missing_permissions;
    // 10167: TWS sends delayed data for the request.
    bool delayed = false;
    // TWS's own text of the error that ended the request while the connection
    // lived (tick-by-tick streams: the depth stream's refusal is the last item
    // of its queue instead).
    std::optional<std::string> ended_by;
    // Trade streams: the first refusal of a page of older trades
    // (older_trades_notice); the stream goes on.
    std::optional<std::string> older_trades_refused;
    bool operator==(const StreamNotes&) const = default;
};

// Applies one TWS notice or error for the request (code, its kind from
// tws_error_kind(), TWS's text) to `notes`; true when they changed. Only
// PartialData and DelayedData messages change anything here; the end of a
// request is set by its stream task.
// What is said when TWS refuses a page of older trades:
// "Older trades unavailable: TWS error <code>: <message>".
std::string older_trades_notice(int code, std::string_view message);

bool note_tws_message(StreamNotes& notes, int code, ErrorKind kind, std::string_view message);

}  // namespace tapewell::ibkr
