// tapewell-cli --replay FILE --export DIR: the recording replayed through
// the session's rules and the publish step (the file read on a second
// thread, picture/recording_replay.hpp) into the tables of
// docs/export-format.md: book.csv, trades.csv and top.csv (.csv.zst with
// --zstd) and session.json, in a new folder DIR that appears only when the
// export is complete (export_folder.hpp).
//
// Errors (one line on standard error, "tapewell-cli: ...", and nothing left
// behind): DIR exists or cannot be made, the recording cannot be read, is
// not one, or is damaged (a corrupt chunk anywhere: an export is all of the
// recording or nothing), a write fails, the range holds nothing. A file cut
// short (the recording program ended while writing) is exported up to its
// last whole chunk, with one WARN. Returns the exit status: 0 done, 1 a
// failure, 2 a --from / --to that does not fit the recording or holds nothing.
//
// Called once from tapewell-cli's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "export/export_request.hpp"

namespace tapewell::exporter {

// `depth` is the display depth whose ladder the figures of top.csv are
// computed from, as for the replay's depth-updates (--depth).
int run_export(const std::string& recording, const ExportRequest& request, std::uint64_t depth);

}  // namespace tapewell::exporter
