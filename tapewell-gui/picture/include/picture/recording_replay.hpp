// The replay of a recording file into a ReplayEngine (lib/replay.hpp) with
// the file read, decompressed and cut into records on a second thread, so
// the engine's thread only replays: a picture of a 6.5-hour day is drawn in
// about the time of the replay alone. The outcome is classified as
// replay_file does (ReplayEnd: whole, cut short, corrupt, unusable), and the
// engine is finished whenever it saw a segment.
//
// Called from one thread, which runs the engine; the reading thread is
// started and joined inside the call. Memory: at most kQueuedBatches
// batches of records wait between the two.
#pragma once

#include <string>

#include "replay/replay.hpp"

namespace tapewell::picture {

gui::ReplayResult replay_into(const std::string& path, gui::ReplayEngine& engine);

}  // namespace tapewell::picture
