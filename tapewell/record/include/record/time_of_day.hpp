// Local times of day in a recording: how "--from HH:MM:SS" (tws-sim's replay
// server) and "--from"/"--to" (tapewell-cli --heatmap) name a moment of a
// recorded session. The time is read in the local time zone (TZ respected,
// daylight saving time included, through mktime); a recording that spans
// midnight has the time once per day it reaches.
//
// Pure apart from the C library's time zone database; safe from any thread
// (localtime_r, mktime on a local copy).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::record {

struct TimeOfDay {
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
};

// Where a time of day falls against a recording spanning [first_ns, last_ns]
// (wall-clock ns since the Unix epoch).
struct PlacedTime {
    enum class Where {
        Before,  // on the first day, before first_ns, and no later day reaches it
        Inside,  // the first moment with that time in [first_ns, last_ns]
        After,   // after last_ns on the first day (nothing of the recording is that late)
    };
    Where where = Where::Inside;
    std::int64_t ns = 0;  // the moment (Before: on the first day; After: as ns of the first day)
};

// "HH:MM:SS", exactly eight characters, 00..23:00..59:00..59. Errors name
// `option` and the text: "<option> <text>: expected a time of day HH:MM:SS".
Result<TimeOfDay> parse_time_of_day(std::string_view option, std::string_view text);

// That time on the local day of first_ns, then on each later day the
// recording reaches: the first such moment inside [first_ns, last_ns].
// Errors only when the C library cannot make the time (mktime fails).
Result<PlacedTime> place_time_of_day(TimeOfDay time, std::int64_t first_ns, std::int64_t last_ns);

// The local time of day of `ns`, "HH:MM:SS".
std::string local_hms(std::int64_t ns);

}  // namespace tapewell::record
