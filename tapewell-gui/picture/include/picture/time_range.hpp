// The time range of a picture: --from and --to (local times of day of the
// recording, HH:MM:SS, record/time_of_day.hpp) against the span the history
// holds.
//
// Pure apart from the time zone; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tapewell::picture {

struct TimeRange {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;  // > from_ms
    bool operator==(const TimeRange&) const = default;
};

// The history spans [first_ms, end_ms) (end_ms > first_ms). Without --from
// the range starts at first_ms, without --to it ends at end_ms. --from is
// the first moment with that time of day in the span (before the span's
// start: its start); --to the first such moment after --from (past the
// span's end: its end). Errors, each naming the option, its text and the
// recording's local times: a malformed time, --from at or after the end,
// --to not after the start or not after --from.
Result<TimeRange> resolve_time_range(const std::optional<std::string>& from,
                                     const std::optional<std::string>& to, std::int64_t first_ms,
                                     std::int64_t end_ms);

}  // namespace tapewell::picture
