#include "picture/time_range.hpp"

#include "record/time_of_day.hpp"

namespace tapewell::picture {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

std::string local(std::int64_t ms) {
    return record::local_hms(ms * kNsPerMs) + " local time";
}

}  // namespace

Result<TimeRange> resolve_time_range(const std::optional<std::string>& from,
                                     const std::optional<std::string>& to, std::int64_t first_ms,
                                     std::int64_t end_ms) {
    using Where = record::PlacedTime::Where;
    TimeRange range{first_ms, end_ms};
    if (from) {
        auto time = record::parse_time_of_day("--from", *from);
        if (!time) return time.error();
        auto placed = record::place_time_of_day(*time, first_ms * kNsPerMs, end_ms * kNsPerMs);
        if (!placed) return Error{"--from " + *from + ": " + placed.error().text};
        const std::int64_t at = placed->ns / kNsPerMs;
        if (placed->where == Where::After || (placed->where == Where::Inside && at >= end_ms)) {
            return Error{"--from " + *from + " is after the recording's end (" + local(end_ms) +
                         ")"};
        }
        if (placed->where == Where::Inside) range.from_ms = at;
    }
    if (to) {
        auto time = record::parse_time_of_day("--to", *to);
        if (!time) return time.error();
        auto placed = record::place_time_of_day(*time, range.from_ms * kNsPerMs, end_ms * kNsPerMs);
        if (!placed) return Error{"--to " + *to + ": " + placed.error().text};
        const std::int64_t at = placed->ns / kNsPerMs;
        if (placed->where == Where::Before ||
            (placed->where == Where::Inside && at <= range.from_ms)) {
            if (!from) {
                return Error{"--to " + *to + " is not after the recording's start (" +
                             local(first_ms) + ")"};
            }
            return Error{"--to " + *to + " is not after --from " + *from};
        }
        if (placed->where == Where::Inside) range.to_ms = at;
    }
    return range;
}

}  // namespace tapewell::picture
