#include "export/csv.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "core/utf8.hpp"

namespace tapewell::exporter {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct Date {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
Date civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

void put_digits(std::string& out, std::uint64_t v, int width) {
    std::array<char, 20> buf{};
    for (int i = width - 1; i >= 0; --i) {
        buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf.data(), static_cast<std::size_t>(width));
}

bool needs_quotes(std::string_view text) {
    if (text.empty()) return false;
    if (text.front() == ' ' || text.back() == ' ') return true;
    for (const char c : text) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

// `text` as UTF-8, each byte that starts no well-formed character as U+FFFD,
// quotes doubled when `quoted`.
void append_clean(std::string& out, std::string_view text, bool quoted) {
    while (!text.empty()) {
        const char c = text.front();
        if (static_cast<unsigned char>(c) < 0x80) {
            if (quoted && c == '"') out.push_back('"');
            out.push_back(c);
            text.remove_prefix(1);
            continue;
        }
        const Utf8Char ch = decode_utf8(text);
        if (ch.length == 0) {
            append_utf8(out, 0xFFFD);
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, ch.length));
            text.remove_prefix(ch.length);
        }
    }
}

}  // namespace

void append_utc_time(std::string& out, std::int64_t ns) {
    // Floor division, so times before 1970 are right too.
    std::int64_t s = ns / kNsPerSecond;
    std::int64_t sub = ns % kNsPerSecond;
    if (sub < 0) {
        sub += kNsPerSecond;
        --s;
    }
    std::int64_t days = s / kSecondsPerDay;
    std::int64_t sod = s % kSecondsPerDay;
    if (sod < 0) {
        sod += kSecondsPerDay;
        --days;
    }
    const Date d = civil_from_days(days);
    std::int64_t year = d.year;
    if (year < 0) {
        out.push_back('-');
        year = -year;
    }
    put_digits(out, static_cast<std::uint64_t>(year), year > 9999 ? 5 : 4);
    out.push_back('-');
    put_digits(out, d.month, 2);
    out.push_back('-');
    put_digits(out, d.day, 2);
    out.push_back('T');
    put_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
    out.push_back(':');
    put_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
    out.push_back(':');
    put_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
    out.push_back('.');
    put_digits(out, static_cast<std::uint64_t>(sub / 1000), 6);
    out.push_back('Z');
}

void append_csv_text(std::string& out, std::string_view text) {
    const bool quoted = needs_quotes(text);
    if (quoted) out.push_back('"');
    append_clean(out, text, quoted);
    if (quoted) out.push_back('"');
}

void append_csv_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append("nan");
        return;
    }
    if (std::isinf(value)) {
        out.append(value > 0 ? "inf" : "-inf");
        return;
    }
    // Plain decimals for the magnitudes of prices, sizes and figures (the
    // shortest form alone would write 100000 as 1e+05), the shortest form
    // beyond them.
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    std::array<char, 64> buf{};
    const auto r =
        plain ? std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed)
              : std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), r.ptr);
}

void append_csv_int(std::string& out, std::int64_t value) {
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), r.ptr);
}

}  // namespace tapewell::exporter
