/*
 * Parses a time written as HH:MM:SS and finds where it falls in a recording given by its first and
 * last nanosecond timestamps. Placing tries the time on successive local calendar days, starting
 * with the day the recording began, and yields the first hit inside the span or else the side it
 * misses on.
 */
#include "record/time_of_day.hpp"

#include <array>
#include <ctime>
#include <optional>

namespace tapewell::record {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// A recording longer than this many days is not looked through day by day.
constexpr int kMaxDays = 400;

// Signs and spaces fail the digit test; "07" gives 0 * 10 + 7 = 7.
std::optional<int> two_digits(std::string_view s) {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return std::nullopt;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

}  // namespace

Result<TimeOfDay> parse_time_of_day(std::string_view option, std::string_view text) {
    const auto bad = [&] {
        return Error{std::string(option) + " " + std::string(text) +
                     ": expected a time of day HH:MM:SS"};
    };
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return bad();
    const auto hh = two_digits(text.substr(0, 2));
    const auto mm = two_digits(text.substr(3, 2));
    const auto ss = two_digits(text.substr(6, 2));
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 59) return bad();
    return TimeOfDay{*hh, *mm, *ss};
}

Result<PlacedTime> place_time_of_day(TimeOfDay time, std::int64_t first_ns, std::int64_t last_ns) {
    const auto first_s = static_cast<std::time_t>(first_ns / kNsPerSecond);
    std::tm day{};
    localtime_r(&first_s, &day);
    std::optional<std::int64_t> day0;
    for (int d = 0; d < kMaxDays; ++d) {
        std::tm tm = day;
        tm.tm_mday += d;
        tm.tm_hour = time.hour;
        tm.tm_min = time.minute;
        tm.tm_sec = time.second;
        // With -1, mktime works out daylight saving for the day being tried instead of reusing the
        // first day's flag. It also normalises a tm_mday past the month's end, so 32 January
        // becomes 1 February.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return Error{"the local time cannot be computed"};
        const std::int64_t ns = static_cast<std::int64_t>(t) * kNsPerSecond;
        if (!day0) day0 = ns;
        if (ns > last_ns) break;
        if (ns >= first_ns) return PlacedTime{PlacedTime::Where::Inside, ns};
    }
    // No day's occurrence fell inside. For a recording from Monday 10:00 to Tuesday 09:00, 09:30
    // is too early on Monday and too late on Tuesday, so the result is Before with Monday's time.
    if (*day0 < first_ns) return PlacedTime{PlacedTime::Where::Before, *day0};
    return PlacedTime{PlacedTime::Where::After, *day0};
}

std::string local_hms(std::int64_t ns) {
    const auto t = static_cast<std::time_t>(ns / kNsPerSecond);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 32> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%H:%M:%S", &tm);
    return std::string(buf.data(), n);
}

}  // namespace tapewell::record
