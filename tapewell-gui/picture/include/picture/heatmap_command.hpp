// tapewell-cli --replay FILE --heatmap OUT.png [--from HH:MM:SS] [--to HH:MM:SS]
// [--size WxH]: the recording is replayed without printing events (the same
// decoding, book and publish step as the replay, lib/replay.hpp), and the
// history of its session (the last one, when it holds several symbols) over
// the time range is drawn into a new PNG file OUT.png.
//
// Nothing goes to standard output. Each failure is one line "tapewell-cli:
// ..." on standard error; the replay's own warnings (a file cut short,
// frames that did not decode) are logged there too; log lines below WARN are
// not written. Called once from tapewell-cli's main thread, after the
// logger is installed.
#pragma once

#include <cstdint>
#include <string>

#include "picture/heatmap_request.hpp"

namespace tapewell::picture {

// The exit status: 0 when the picture was written (a file cut short
// included); 1 when OUT.png exists or cannot be written, the recording
// cannot be replayed or holds no book, or it is damaged (the picture of what
// came before the damage is written, then the error); 2 when --from / --to
// are malformed or outside the recording (nothing is written).
int run_heatmap(const std::string& recording, const HeatmapRequest& request);

}  // namespace tapewell::picture
