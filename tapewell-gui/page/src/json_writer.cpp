#include "page/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.hpp"

namespace tapewell::gui {

namespace {

// Which bytes are written as themselves: printable ASCII other than the
// quote and the backslash. A table, as every byte of every string is looked up.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

bool is_plain(unsigned char c) {
    return kPlain[c];
}

// The shortest text of `v` when it is a price-like value: at least 1, below
// 100000, and exactly the double nearest some decimal with at most four
// places. Returns the end of the text, or nullptr when `v` is not such a
// value (the general conversion is used then). `at` has room for 16
// characters.
//
// Why this is the same text the general shortest conversion gives: the
// decimal has at most 9 significant digits, and distinct decimals of at most
// 15 significant digits always read as distinct doubles, so no other decimal
// of as few digits reads back as `v`; and in this range the fixed form is
// never longer than the exponent form, which the general conversion prefers
// on a tie.
char* short_decimal(double v, char* at) {
    if (!(v >= 1.0 && v < 100000.0)) return nullptr;
    const auto n = static_cast<std::int64_t>(v * 10000.0 + 0.5);
    // n and 10000 are exact, and the quotient is rounded once, as reading the
    // decimal text back rounds it: equal means the text reads back as v.
    if (static_cast<double>(n) / 10000.0 != v) return nullptr;
    char* end = std::to_chars(at, at + 16, n / 10000).ptr;
    auto fraction = static_cast<int>(n % 10000);
    if (fraction == 0) return end;
    int places = 4;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --places;
    }
    *end++ = '.';
    for (int i = places - 1; i >= 0; --i) {
        end[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return end + places;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    JsonWriter w(out);
    w.string(s);
}

void JsonWriter::string(std::string_view s) {
    // Nearly every string is plain (the keys, venue codes): one scan, one copy.
    std::size_t plain = 0;
    while (plain < s.size() && is_plain(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain == s.size() && s.size() + 2 <= kBufferSize) {
        char* at = room(s.size() + 2);
        at[0] = '"';
        std::memcpy(at + 1, s.data(), s.size());
        at[s.size() + 1] = '"';
        len_ += s.size() + 2;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    put('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of plain characters (all of a key or a venue code) are copied
        // in one piece rather than a character at a time.
        std::size_t run = i;
        while (run < s.size() && is_plain(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            put(s.substr(i, run - i));
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = decode_utf8(s.substr(i)).length;
            if (n == 0) {
                put("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
                ++i;
            } else {
                put(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            case '\b':
                put("\\b");
                break;
            case '\f':
                put("\\f");
                break;
            default: {
                // Only control characters and DEL are left here.
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                put(std::string_view(escaped, sizeof escaped));
            }
        }
        ++i;
    }
    put('"');
}

void JsonWriter::value(double v) {
    before_value();
    if (!std::isfinite(v)) {
        put("null");
        return;
    }
    // Shortest text that reads back to the same double; "1e+20" is valid JSON.
    // 32 characters hold any double in that form.
    constexpr std::size_t kMax = 32;
    char* at = room(kMax);
    char* end = short_decimal(v, at);
    if (end == nullptr) end = std::to_chars(at, at + kMax, v).ptr;
    len_ += static_cast<std::size_t>(end - at);
}

void JsonWriter::value(std::int64_t v) {
    before_value();
    constexpr std::size_t kMax = 24;
    char* at = room(kMax);
    auto [end, ec] = std::to_chars(at, at + kMax, v);
    len_ += static_cast<std::size_t>(end - at);
}

void JsonWriter::value(std::uint64_t v) {
    before_value();
    constexpr std::size_t kMax = 24;
    char* at = room(kMax);
    auto [end, ec] = std::to_chars(at, at + kMax, v);
    len_ += static_cast<std::size_t>(end - at);
}

void JsonWriter::value(bool v) {
    before_value();
    put(v ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::null() {
    before_value();
    put("null");
}

}  // namespace tapewell::gui
