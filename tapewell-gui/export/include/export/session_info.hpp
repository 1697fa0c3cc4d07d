// session.json of an export: what the tables are of (the symbol, the
// company and its contract details, the minimum tick, the segments with
// their times, the range), where they come from (the recording, its format
// version, the program and its version) and how many rows each table holds.
//
// Pure (no I/O); any thread. Texts from TWS are written as UTF-8, a byte
// that is no part of a character as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "export/table_export.hpp"

namespace tapewell::exporter {

struct SessionInfo {
    std::string recording;  // the file's path, as given
    int format_version = 0;
    bool cut_short = false;               // the file ended inside a chunk: its last one was skipped
    std::optional<std::int64_t> from_ns;  // the range asked for, when --from / --to were given
    std::optional<std::int64_t> to_ns;
    double min_tick = 0;  // the price grid's tick
    bool zstd = false;
};

// The JSON text (two-space indents, a final line break).
std::string session_json(const SessionInfo& info, const TableExport& tables);

}  // namespace tapewell::exporter
