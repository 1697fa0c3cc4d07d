// The wall clock since the Unix epoch, as the program stamps what it records
// and publishes live: a frame's arrival, a segment's start, a publish tick, a
// trade's time. One clock for all of them, so the times of one recording
// compare. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tapewell {

inline std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t wall_clock_ms() {
    return wall_clock_ns() / 1'000'000;
}

}  // namespace tapewell
