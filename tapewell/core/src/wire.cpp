#include "core/wire.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/utf8.hpp"

namespace tapewell::ibkr::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

std::uint32_t read_be32(const char* p) {
    const auto b = [p](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Writes v as the shortest text that reads back to the same double. Fixed
// notation for the magnitudes prices and sizes have ("0.0001", "187.25"),
// exponent form outside them so that no field becomes hundreds of digits.
std::size_t format_double(double v, char* out, std::size_t cap) {
    if (std::isnan(v)) {
        std::memcpy(out, "NaN", 3);
        return 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(out, "-Infinity", 9);
            return 9;
        }
        std::memcpy(out, "Infinity", 8);
        return 8;
    }
    const double mag = std::fabs(v);
    const bool fixed = mag == 0 || (mag >= 1e-6 && mag < 1e21);
    const auto res = fixed ? std::to_chars(out, out + cap, v, std::chars_format::fixed)
                           : std::to_chars(out, out + cap, v);
    return static_cast<std::size_t>(res.ptr - out);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The code unit of a "\uXXXX" at text[i], or -1 when there is none.
int escape_at(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!is_hex(text[k])) return -1;
        v = v * 16 + hex_value(text[k]);
    }
    return v;
}

// from_chars reports overflow and underflow alike as out of range without a
// value; Java's parser (what TWS and IB's clients use) gives +-Infinity and
// +-0. The decimal exponent of the leading digit tells the two apart.
double out_of_range_value(std::string_view s) {
    const bool negative = !s.empty() && s.front() == '-';
    std::size_t i = negative ? 1 : 0;
    long lead = 0;  // exponent of the first non-zero digit, before the e part
    bool seen_digit = false, after_point = false;
    long int_digits = 0, frac_zeros = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.') {
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            if (!seen_digit && c == '0') {
                if (after_point) ++frac_zeros;
                continue;
            }
            if (!seen_digit) seen_digit = true;
            if (!after_point) ++int_digits;
        } else {
            break;
        }
    }
    lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_neg = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) exp_neg = s[i++] == '-';
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (exp < 100000) exp = exp * 10 + (s[i] - '0');
        }
        if (exp_neg) exp = -exp;
    }
    const double mag = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
}

// Prices and sizes are short plain decimals ("187.25", "300", "0.0001"). With
// at most 15 digits the digits form an exact double, as does the power of ten,
// and IEEE division rounds once: the result is the correctly rounded value,
// the same from_chars gives, at a fraction of the cost.
// Reads a plain decimal from p up to the first byte that is neither a digit
// nor the first point (or `end`); returns where it stopped, or nullptr when
// there are no digits or more than 15. The field reader's one-pass getters
// and parse_plain_decimal use it, each checking what must follow.
[[gnu::always_inline]] inline const char* scan_plain_decimal(const char* p, const char* end,
                                                             double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::uint64_t m = 0;
    int digits = 0;
    int frac = -1;  // digits after the point, -1 before it
    for (; p != end; ++p) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (d <= 9) {
            if (++digits > 15) return nullptr;
            m = m * 10 + d;
            if (frac >= 0) ++frac;
        } else if (*p == '.' && frac < 0) {
            frac = 0;
        } else {
            break;
        }
    }
    if (digits == 0) return nullptr;
    double v = static_cast<double>(m);
    if (frac > 0) v /= kPow10[frac];
    out = negative ? -v : v;
    return p;
}

inline bool parse_plain_decimal(std::string_view s, double& out) {
    const char* const end = s.data() + s.size();
    double v = 0;
    if (scan_plain_decimal(s.data(), end, v) != end) return false;
    out = v;
    return true;
}

// Any number form TWS writes, "" being 0. Locale-independent.
inline bool parse_double(std::string_view s, double& out) {
    if (s.empty()) {
        out = 0;
        return true;
    }
    if (parse_plain_decimal(s, out)) return true;
    const char* end = s.data() + s.size();
    const auto res = std::from_chars(s.data(), end, out);
    if (res.ptr != end) return false;
    if (res.ec == std::errc::result_out_of_range) {
        out = out_of_range_value(s);
        return true;
    }
    return res.ec == std::errc();
}

// The unset markers TWS writes for a Decimal: Integer.MAX_VALUE,
// Long.MAX_VALUE, Long.MIN_VALUE (both exactly +-2^63 as doubles) and
// Double.MAX_VALUE.
inline bool is_unset_decimal(double v) {
    return v == 2147483647.0 || v == 0x1p63 || v == -0x1p63 || v == DBL_MAX;
}

// A Decimal size; the empty field and the unset markers give NaN.
inline bool parse_decimal(std::string_view s, double& out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (s.empty()) {
        out = kNaN;
        return true;
    }
    if (!parse_double(s, out)) return false;
    if (is_unset_decimal(out)) out = kNaN;
    return true;
}

struct NamedId {
    int id;
    std::string_view name;
};

constexpr NamedId kInNames[] = {
    {1, "TICK_PRICE"},
    {2, "TICK_SIZE"},
    {3, "ORDER_STATUS"},
    {4, "ERR_MSG"},
    {5, "OPEN_ORDER"},
    {6, "ACCT_VALUE"},
    {7, "PORTFOLIO_VALUE"},
    {8, "ACCT_UPDATE_TIME"},
    {9, "NEXT_VALID_ID"},
    {10, "CONTRACT_DATA"},
    {11, "EXECUTION_DATA"},
    {12, "MARKET_DEPTH"},
    {13, "MARKET_DEPTH_L2"},
    {14, "NEWS_BULLETINS"},
    {15, "MANAGED_ACCTS"},
    {16, "RECEIVE_FA"},
    {17, "HISTORICAL_DATA"},
    {18, "BOND_CONTRACT_DATA"},
    {19, "SCANNER_PARAMETERS"},
    {20, "SCANNER_DATA"},
    {21, "TICK_OPTION_COMPUTATION"},
    {45, "TICK_GENERIC"},
    {46, "TICK_STRING"},
    {47, "TICK_EFP"},
    {49, "CURRENT_TIME"},
    {50, "REAL_TIME_BARS"},
    {51, "FUNDAMENTAL_DATA"},
    {52, "CONTRACT_DATA_END"},
    {53, "OPEN_ORDER_END"},
    {54, "ACCT_DOWNLOAD_END"},
    {55, "EXECUTION_DATA_END"},
    {56, "DELTA_NEUTRAL_VALIDATION"},
    {57, "TICK_SNAPSHOT_END"},
    {58, "MARKET_DATA_TYPE"},
    {59, "COMMISSION_REPORT"},
    {61, "POSITION_DATA"},
    {62, "POSITION_END"},
    {63, "ACCOUNT_SUMMARY"},
    {64, "ACCOUNT_SUMMARY_END"},
    {65, "VERIFY_MESSAGE_API"},
    {66, "VERIFY_COMPLETED"},
    {67, "DISPLAY_GROUP_LIST"},
    {68, "DISPLAY_GROUP_UPDATED"},
    {69, "VERIFY_AND_AUTH_MESSAGE_API"},
    {70, "VERIFY_AND_AUTH_COMPLETED"},
    {71, "POSITION_MULTI"},
    {72, "POSITION_MULTI_END"},
    {73, "ACCOUNT_UPDATE_MULTI"},
    {74, "ACCOUNT_UPDATE_MULTI_END"},
    {75, "SECURITY_DEFINITION_OPTION_PARAMETER"},
    {76, "SECURITY_DEFINITION_OPTION_PARAMETER_END"},
    {77, "SOFT_DOLLAR_TIERS"},
    {78, "FAMILY_CODES"},
    {79, "SYMBOL_SAMPLES"},
    {80, "MKT_DEPTH_EXCHANGES"},
    {81, "TICK_REQ_PARAMS"},
    {82, "SMART_COMPONENTS"},
    {83, "NEWS_ARTICLE"},
    {84, "TICK_NEWS"},
    {85, "NEWS_PROVIDERS"},
    {86, "HISTORICAL_NEWS"},
    {87, "HISTORICAL_NEWS_END"},
    {88, "HEAD_TIMESTAMP"},
    {89, "HISTOGRAM_DATA"},
    {90, "HISTORICAL_DATA_UPDATE"},
    {91, "REROUTE_MKT_DATA_REQ"},
    {92, "REROUTE_MKT_DEPTH_REQ"},
    {93, "MARKET_RULE"},
    {94, "PNL"},
    {95, "PNL_SINGLE"},
    {96, "HISTORICAL_TICKS"},
    {97, "HISTORICAL_TICKS_BID_ASK"},
    {98, "HISTORICAL_TICKS_LAST"},
    {99, "TICK_BY_TICK"},
    {100, "ORDER_BOUND"},
    {101, "COMPLETED_ORDER"},
    {102, "COMPLETED_ORDERS_END"},
    {103, "REPLACE_FA_END"},
    {104, "WSH_META_DATA"},
    {105, "WSH_EVENT_DATA"},
    {106, "HISTORICAL_SCHEDULE"},
    {107, "USER_INFO"},
    {108, "HISTORICAL_DATA_END"},
    {109, "CURRENT_TIME_IN_MILLIS"},
    {110, "CONFIG_RESPONSE"},
    {111, "UPDATE_CONFIG_RESPONSE"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Small text helpers

std::string quote_value(std::string_view value) {
    constexpr std::size_t kMax = 64;
    std::string out;
    out.reserve(std::min(value.size(), kMax) + 8);
    out.push_back('"');
    for (std::size_t i = 0; i < value.size() && i < kMax; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    if (value.size() > kMax) out += "...";
    return out;
}

std::string unescape_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t bs = text.find('\\', i);
        if (bs == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, bs - i));
        i = bs;
        const int unit = escape_at(text, i);
        if (unit < 0) {
            out.push_back('\\');
            ++i;
            continue;
        }
        const auto u = static_cast<std::uint32_t>(unit);
        if (u >= 0xD800 && u <= 0xDBFF) {
            const int low = escape_at(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                const auto cp =
                    0x10000 + ((u - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                append_utf8(out, cp);
                i += 12;
                continue;
            }
        }
        // A lone surrogate has no UTF-8 form, and a NUL would end the text for
        // whoever shows it: both stay as written.
        if ((u >= 0xD800 && u <= 0xDFFF) || u == 0) {
            out.append(text.substr(i, 6));
        } else {
            append_utf8(out, u);
        }
        i += 6;
    }
    return out;
}

std::size_t kept_bytes(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text.size();
    return utf8_cut(text, max_bytes - kCutMark.size());
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(text.substr(0, kept_bytes(text, max_bytes)));
    out += kCutMark;
    return out;
}

std::string_view in_message_name(int msg_id) {
    for (const auto& e : kInNames) {
        if (e.id == msg_id) return e.name;
    }
    return {};
}

// ---------------------------------------------------------------------------
// FrameWriter

FrameWriter::FrameWriter() : FrameWriter("message") {}

FrameWriter::FrameWriter(std::string_view message_name) : name_(message_name) {
    buf_.reserve(64);
    buf_.append(4, '\0');  // the length, filled in by finish()
}

FrameWriter& FrameWriter::put_raw(std::string_view s) {
    ++field_count_;
    buf_.append(s);
    buf_.push_back('\0');
    return *this;
}

FrameWriter& FrameWriter::put(std::string_view s) {
    if (s.find('\0') != std::string_view::npos && !error_) {
        // Field numbering matches the decoders': the message id is field 1.
        error_ = Error{std::string(name_) + " field " + std::to_string(field_count_ + 1) +
                       ": text " + quote_value(s) + " contains a NUL byte"};
    }
    return put_raw(s);
}

FrameWriter& FrameWriter::put(int v) {
    return put(static_cast<std::int64_t>(v));
}

FrameWriter& FrameWriter::put(std::int64_t v) {
    char tmp[24];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
    return put_raw(std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)));
}

FrameWriter& FrameWriter::put(bool v) {
    return put_raw(v ? "1" : "0");
}

FrameWriter& FrameWriter::put_double(double v) {
    char tmp[64];
    return put_raw(std::string_view(tmp, format_double(v, tmp, sizeof tmp)));
}

FrameWriter& FrameWriter::put_decimal(double v) {
    if (std::isnan(v)) return put_empty();
    return put_double(v);
}

FrameWriter& FrameWriter::put_empty() {
    return put_raw({});
}

Result<std::string> FrameWriter::finish() && {
    if (error_) return std::move(*error_);
    const std::size_t payload = buf_.size() - 4;
    if (payload > kMaxPayload) {
        return Error{std::string(name_) + ": payload of " + std::to_string(payload) +
                     " bytes exceeds the limit of " + std::to_string(kMaxPayload)};
    }
    std::string len;
    append_be32(len, static_cast<std::uint32_t>(payload));
    std::memcpy(buf_.data(), len.data(), 4);
    return std::move(buf_);
}

// ---------------------------------------------------------------------------
// FrameReader

void FrameReader::feed(const char* data, std::size_t size) {
    if (error_) return;
    // Drop consumed bytes only once they are at least as many as the ones
    // kept: each byte is then moved a bounded number of times (amortised
    // linear), and views handed out by next() stay valid until here.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 0 && pos_ >= buf_.size() - pos_) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(data, size);
}

FrameReader::Step FrameReader::next_frame(std::string_view& payload) {
    if (error_) return Step::Failed;
    const std::size_t avail = buf_.size() - pos_;
    if (avail < 4) return Step::NeedMore;
    const std::uint32_t len = read_be32(buf_.data() + pos_);
    if (len > kMaxPayload) [[unlikely]] {
        error_ = Error{"frame length " + std::to_string(len) + " exceeds the limit of " +
                       std::to_string(kMaxPayload) + " bytes"};
        buf_.clear();
        buf_.shrink_to_fit();
        pos_ = 0;
        return Step::Failed;
    }
    if (avail - 4 < len) return Step::NeedMore;
    payload = std::string_view(buf_.data() + pos_ + 4, len);
    pos_ += 4 + std::size_t{len};
    return Step::Frame;
}

Result<std::optional<std::string_view>> FrameReader::next() {
    std::string_view payload;
    switch (next_frame(payload)) {
        case Step::Frame:
            return std::optional<std::string_view>{payload};
        case Step::NeedMore:
            return std::optional<std::string_view>{};
        case Step::Failed:
            break;
    }
    return *error_;
}

// ---------------------------------------------------------------------------
// FieldReader

FieldReader::FieldReader(std::string_view payload, std::string_view message_name)
    : p_(payload.data()), end_(payload.data() + payload.size()), name_(message_name) {}

[[gnu::noinline, gnu::cold]] void FieldReader::fail(Error error) {
    if (error_) return;
    error_ = std::move(error);
    p_ = end_;  // every later getter finds no field and reads nothing
}

[[gnu::noinline, gnu::cold]] void FieldReader::fail_at(int index, const char* field,
                                                       std::string_view what) {
    if (error_) return;
    std::string text(name_);
    text += " field ";
    text += std::to_string(index);
    if (field != nullptr) {
        text += " (";
        text += field;
        text += ')';
    }
    text += ": ";
    text += what;
    fail(Error{std::move(text)});
}

[[gnu::noinline, gnu::cold]] void FieldReader::fail(const char* field, std::string_view value,
                                                    std::string_view why) {
    if (error_) return;
    fail_at(index_, field, quote_value(value) + " " + std::string(why));
}

// Fields are a few bytes long, so a plain loop beats a call to memchr.
bool FieldReader::split(std::string_view& out, const char* field) {
    for (const char* p = p_; p != end_; ++p) {
        if (*p == '\0') {
            out = std::string_view(p_, static_cast<std::size_t>(p - p_));
            p_ = p + 1;
            ++index_;
            return true;
        }
    }
    fail_split(field);
    return false;
}

[[gnu::noinline, gnu::cold]] void FieldReader::fail_split(const char* field) {
    if (error_) return;
    if (p_ == end_) {
        fail_at(index_ + 1, field,
                "missing (the message ends after " + std::to_string(index_) + " fields)");
        return;
    }
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    fail_at(index_ + 1, field, quote_value(rest) + " is not NUL-terminated");
}

std::string_view FieldReader::read_string(const char* field) {
    std::string_view v;
    split(v, field);
    return v;
}

std::string FieldReader::bounded(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) [[likely]]
        return std::string(text);
    ++texts_cut_;
    return cut_text(text, max_bytes);
}

std::string FieldReader::read_text(const char* field, std::size_t max_bytes) {
    return bounded(read_string(field), max_bytes);
}

std::string FieldReader::read_unescaped(const char* field, std::size_t max_bytes) {
    std::string_view v = read_string(field);
    if (v.find('\\') == std::string_view::npos) return bounded(v, max_bytes);
    // Every byte decoded comes from at most six escaped ones, so this prefix
    // decodes to more than max_bytes whole bytes whenever it is shorter than
    // the field: the bytes kept are the same as those of the whole field.
    const std::size_t enough = 6 * max_bytes + 12;
    if (v.size() > enough) v = v.substr(0, enough);
    std::string text = unescape_unicode(v);
    if (text.size() <= max_bytes) return text;
    ++texts_cut_;
    return cut_text(text, max_bytes);
}

// The hot path of every decoder: a decimal integer of at most 18 digits (no
// overflow possible), "" being 0, is read while looking for the field's NUL.
// Anything else (a longer number, a malformed field, a failed reader) takes
// the slow path out of line.
std::int64_t FieldReader::read_int64(const char* field) {
    const char* p = p_;
    const bool negative = p != end_ && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    std::uint64_t v = 0;
    for (; p != end_; ++p) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (d > 9) break;
        v = v * 10 + d;
    }
    const auto n = p - digits;
    if (p != end_ && *p == '\0' && n <= 18 && (n > 0 || !negative)) [[likely]] {
        p_ = p + 1;
        ++index_;
        const auto sv = static_cast<std::int64_t>(v);
        return negative ? -sv : sv;
    }
    return read_int64_slow(field);
}

// What the one pass does not take: a number of 19 digits or more (read
// here, or out of range), or a field that is no integer.
[[gnu::noinline, gnu::cold]] std::int64_t FieldReader::read_int64_slow(const char* field) {
    std::string_view t;
    if (!split(t, field)) return 0;
    std::int64_t v = 0;
    const char* const end = t.data() + t.size();
    const auto res = std::from_chars(t.data(), end, v);
    if (res.ec == std::errc() && res.ptr == end) return v;
    fail(field, t,
         res.ec == std::errc::result_out_of_range ? "is out of range" : "is not an integer");
    return 0;
}

int FieldReader::read_int(const char* field) {
    const char* const start = p_;
    const std::int64_t v = read_int64(field);
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) [[likely]]
        return static_cast<int>(v);
    // Read as an int64: the field ends at the NUL before p_.
    fail(field, std::string_view(start, static_cast<std::size_t>(p_ - 1 - start)),
         "is out of range");
    return 0;
}

bool FieldReader::read_bool(const char* field) {
    return read_int64(field) != 0;
}

void FieldReader::expect_id(int expected) {
    const int id = read_int("message id");
    if (ok() && id != expected) {
        fail(Error{std::string(name_) + ": message id " + std::to_string(id) + ", expected " +
                   std::to_string(expected)});
    }
}

// Prices and sizes in the plain form are read in one pass as well; the
// empty field and every other form take the slow path.
double FieldReader::read_double(const char* field) {
    double v = 0;
    const char* p = scan_plain_decimal(p_, end_, v);
    if (p != nullptr && p != end_ && *p == '\0') [[likely]] {
        p_ = p + 1;
        ++index_;
        return v;
    }
    return read_double_slow(field);
}

[[gnu::noinline, gnu::cold]] double FieldReader::read_double_slow(const char* field) {
    std::string_view t;
    if (!split(t, field)) return 0;
    double v = 0;
    if (parse_double(t, v)) return v;
    fail(field, t, "is not a number");
    return 0;
}

double FieldReader::read_decimal(const char* field) {
    double v = 0;
    const char* p = scan_plain_decimal(p_, end_, v);
    if (p != nullptr && p != end_ && *p == '\0') [[likely]] {
        p_ = p + 1;
        ++index_;
        return is_unset_decimal(v) ? std::numeric_limits<double>::quiet_NaN() : v;
    }
    return read_decimal_slow(field);
}

[[gnu::noinline, gnu::cold]] double FieldReader::read_decimal_slow(const char* field) {
    std::string_view t;
    if (!split(t, field)) return 0;
    double v = 0;
    if (parse_decimal(t, v)) return v;
    fail(field, t, "is not a number");
    return 0;
}

std::optional<double> FieldReader::read_opt_double(const char* field) {
    std::string_view t;
    if (!split(t, field) || t.empty()) return std::nullopt;
    double v = 0;
    if (parse_double(t, v)) return v;
    fail(field, t, "is not a number");
    return std::nullopt;
}

void FieldReader::skip(int count) {
    std::string_view ignored;
    for (int i = 0; i < count && split(ignored, nullptr); ++i) {
    }
}

Result<int> message_id(std::string_view payload) {
    FieldReader r(payload);
    const int id = r.read_int("message id");
    return r.finish(id);
}

// ---------------------------------------------------------------------------
// Handshake

std::string encode_client_hello(int min_version, int max_version) {
    std::string text = "v" + std::to_string(min_version);
    if (max_version != min_version) text += ".." + std::to_string(max_version);
    std::string out("API", 4);  // "API\0"
    append_be32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
    return out;
}

Result<ServerHello> decode_server_hello(std::string_view payload) {
    FieldReader r(payload, "server hello");
    ServerHello hello;
    hello.server_version = r.read_int("server version");
    if (hello.server_version < 0) {
        const std::string_view host = r.read_string("redirect address");
        return Error{"server hello: TWS redirects the connection to " +
                     (r.ok() ? quote_value(host) : std::string("an unknown address")) +
                     "; redirects are not followed"};
    }
    if (hello.server_version >= 20)
        hello.connection_time = r.read_text("connection time", kMaxNameText);
    return r.finish(std::move(hello));
}

// ---------------------------------------------------------------------------
// Requests

namespace {

Error needs_version(std::string_view msg, std::string_view what, int needed, int server_version) {
    return Error{std::string(msg) + ": " + std::string(what) + " needs server version " +
                 std::to_string(needed) + " (connected at " + std::to_string(server_version) + ")"};
}

}  // namespace

Result<std::string> encode_start_api(int client_id, std::string_view optional_capabilities) {
    FrameWriter w("START_API");
    w.put(static_cast<int>(OutMsg::StartApi)).put(2).put(client_id).put(optional_capabilities);
    return std::move(w).finish();
}

Result<std::string> encode_req_mkt_depth(int server_version, int req_id, const Contract& contract,
                                         int num_rows, bool smart_depth) {
    constexpr std::string_view kName = "REQ_MKT_DEPTH";
    if (server_version < 68 && contract.con_id > 0)
        return needs_version(kName, "a contract id", 68, server_version);
    if (server_version < kVersionSmartDepth && smart_depth)
        return needs_version(kName, "SMART depth", kVersionSmartDepth, server_version);
    if (server_version < 149 && !contract.primary_exchange.empty())
        return needs_version(kName, "a primary exchange", 149, server_version);

    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::ReqMktDepth)).put(5).put(req_id);
    if (server_version >= 68) w.put(contract.con_id);
    w.put(contract.symbol).put(contract.sec_type).put_empty();  // lastTradeDateOrContractMonth
    w.put_empty();                                              // strike: unset
    w.put_empty();                                              // right
    if (server_version >= 15) w.put_empty();                    // multiplier
    w.put(contract.exchange);
    if (server_version >= 149) w.put(contract.primary_exchange);
    w.put(contract.currency).put_empty();     // localSymbol
    if (server_version >= 68) w.put_empty();  // tradingClass
    if (server_version >= 19) w.put(num_rows);
    if (server_version >= kVersionSmartDepth) w.put(smart_depth);
    if (server_version >= 70) w.put_empty();  // mktDepthOptions: none
    return std::move(w).finish();
}

Result<std::string> encode_cancel_mkt_depth(int server_version, int req_id, bool smart_depth) {
    constexpr std::string_view kName = "CANCEL_MKT_DEPTH";
    if (server_version < kVersionSmartDepth && smart_depth)
        return needs_version(kName, "SMART depth", kVersionSmartDepth, server_version);
    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::CancelMktDepth)).put(1).put(req_id);
    if (server_version >= kVersionSmartDepth) w.put(smart_depth);
    return std::move(w).finish();
}

Result<std::string> encode_req_tick_by_tick(int server_version, int req_id,
                                            const Contract& contract, std::string_view tick_type,
                                            int number_of_ticks, bool ignore_size) {
    constexpr std::string_view kName = "REQ_TICK_BY_TICK_DATA";
    if (server_version < kVersionTickByTick)
        return needs_version(kName, "tick-by-tick data", kVersionTickByTick, server_version);
    if (server_version < kVersionTickByTickIgnoreSize && (number_of_ticks != 0 || ignore_size))
        return needs_version(kName, "numberOfTicks and ignoreSize", kVersionTickByTickIgnoreSize,
                             server_version);
    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::ReqTickByTickData)).put(req_id).put(contract.con_id);
    w.put(contract.symbol).put(contract.sec_type).put_empty();  // lastTradeDateOrContractMonth
    w.put_empty().put_empty().put_empty();                      // strike (unset), right, multiplier
    w.put(contract.exchange).put(contract.primary_exchange).put(contract.currency);
    w.put_empty().put_empty();  // localSymbol, tradingClass
    w.put(tick_type);
    if (server_version >= kVersionTickByTickIgnoreSize) w.put(number_of_ticks).put(ignore_size);
    return std::move(w).finish();
}

std::string utc_date_time(std::int64_t unix_s) {
    // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
    std::int64_t days = unix_s / 86'400;
    std::int64_t secs = unix_s % 86'400;
    if (secs < 0) {
        secs += 86'400;
        --days;
    }
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Room for any six 64-bit numbers, so nothing is ever cut.
    char text[128];
    std::snprintf(text, sizeof text, "%04lld%02lld%02lld-%02lld:%02lld:%02lld",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return text;
}

Result<std::string> encode_req_historical_ticks(int server_version, int req_id,
                                                const Contract& contract, std::int64_t end_unix_s,
                                                int number_of_ticks) {
    constexpr std::string_view kName = "REQ_HISTORICAL_TICKS";
    if (server_version < kVersionHistoricalTicks)
        return needs_version(kName, "historical ticks", kVersionHistoricalTicks, server_version);
    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::ReqHistoricalTicks)).put(req_id).put(contract.con_id);
    w.put(contract.symbol).put(contract.sec_type).put_empty();  // lastTradeDateOrContractMonth
    w.put_empty().put_empty().put_empty();                      // strike (unset), right, multiplier
    w.put(contract.exchange).put(contract.primary_exchange).put(contract.currency);
    w.put_empty().put_empty();                                          // localSymbol, tradingClass
    w.put(false);                                                       // includeExpired
    w.put_empty().put(utc_date_time(end_unix_s)).put(number_of_ticks);  // start, end, count
    w.put(std::string_view("TRADES")).put(false).put(false);  // whatToShow, useRth, ignoreSize
    w.put_empty();                                            // miscOptions
    return std::move(w).finish();
}

Result<std::string> encode_cancel_tick_by_tick(int req_id) {
    FrameWriter w("CANCEL_TICK_BY_TICK_DATA");
    w.put(static_cast<int>(OutMsg::CancelTickByTickData)).put(req_id);
    return std::move(w).finish();
}

Result<std::string> encode_req_current_time() {
    FrameWriter w("REQ_CURRENT_TIME");
    w.put(static_cast<int>(OutMsg::ReqCurrentTime)).put(1);
    return std::move(w).finish();
}

Result<std::string> encode_req_market_rule(int server_version, int market_rule_id) {
    constexpr std::string_view kName = "REQ_MARKET_RULE";
    if (server_version < kVersionMarketRules) {
        return needs_version(kName, "market rules", kVersionMarketRules, server_version);
    }
    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::ReqMarketRule)).put(market_rule_id);
    return std::move(w).finish();
}

Result<std::string> encode_req_contract_details(int server_version, int req_id,
                                                const Contract& contract) {
    constexpr std::string_view kName = "REQ_CONTRACT_DATA";
    if (server_version < 70 && !contract.primary_exchange.empty())
        return needs_version(kName, "a primary exchange", 70, server_version);
    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::ReqContractData)).put(8);
    if (server_version >= 40) w.put(req_id);
    if (server_version >= 37) w.put(contract.con_id);
    w.put(contract.symbol).put(contract.sec_type).put_empty();  // lastTradeDateOrContractMonth
    w.put_empty().put_empty();                                  // strike (unset), right
    if (server_version >= 15) w.put_empty();                    // multiplier
    if (server_version >= 75) {
        w.put(contract.exchange).put(contract.primary_exchange);
    } else if (!contract.primary_exchange.empty() &&
               (contract.exchange == "BEST" || contract.exchange == "SMART")) {
        // 70..74 carried the primary exchange inside the exchange field.
        w.put(contract.exchange + ":" + contract.primary_exchange);
    } else {
        w.put(contract.exchange);
    }
    w.put(contract.currency).put_empty();                           // localSymbol
    if (server_version >= 68) w.put_empty();                        // tradingClass
    if (server_version >= 31) w.put(false);                         // includeExpired
    if (server_version >= 45) w.put_empty().put_empty();            // secIdType, secId
    if (server_version >= kVersionContractIssuerId) w.put_empty();  // issuerId
    return std::move(w).finish();
}

// ---------------------------------------------------------------------------
// Incoming messages
//
// Each decoder reads its fields as one list in the order of the wire
// reference; the reader stops at the first failure, and finish() returns
// that Error instead of the record.

Result<ErrorMsg> decode_error(std::string_view payload, int server_version) {
    FieldReader r(payload, "ERR_MSG");
    r.expect_id(InMsg::Error);
    ErrorMsg m;
    const bool escaped = server_version >= kVersionEncodeAscii7;
    const auto text = [&](const char* field) {
        return escaped ? r.read_unescaped(field, kMaxMessageText)
                       : r.read_text(field, kMaxMessageText);
    };
    if (server_version < kVersionErrorTime) {
        const int version = r.read_int("version");
        if (r.ok() && version < 2) {
            // The oldest form: the text alone.
            m.message = text("text");
            m.texts_cut = r.texts_cut();
            return r.finish(std::move(m));
        }
    }
    m.id = r.read_int("id");
    m.code = r.read_int("code");
    m.message = text("text");
    if (server_version >= kVersionAdvancedReject)
        m.advanced_order_reject_json = text("advancedOrderRejectJson");
    if (server_version >= kVersionErrorTime) m.error_time_ms = r.read_int64("errorTime");
    m.texts_cut = r.texts_cut();
    return r.finish(std::move(m));
}

Result<NextValidId> decode_next_valid_id(std::string_view payload) {
    FieldReader r(payload, "NEXT_VALID_ID");
    r.expect_id(InMsg::NextValidId);
    r.skip();  // version
    NextValidId m;
    m.order_id = r.read_int64("orderId");
    return r.finish(m);
}

Result<ManagedAccounts> decode_managed_accounts(std::string_view payload) {
    FieldReader r(payload, "MANAGED_ACCTS");
    r.expect_id(InMsg::ManagedAccounts);
    r.skip();  // version
    std::string_view rest = r.read_string("accountsList");
    ManagedAccounts m;
    while (!rest.empty()) {
        if (m.accounts.size() == kMaxAccounts) {
            r.note_cut();  // the rest of the list
            break;
        }
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (!item.empty()) m.accounts.push_back(r.bounded(item, kMaxNameText));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    m.texts_cut = r.texts_cut();
    return r.finish(std::move(m));
}

namespace {

// The fields of MARKET_DEPTH and MARKET_DEPTH_L2 after the message id,
// around the market maker that only L2 carries (a view into the payload).
// The depth stream's hot path: every getter reads the plain forms TWS
// writes in one pass.
[[gnu::always_inline]] inline void read_depth(FieldReader& r, std::string_view payload, bool l2,
                                              int server_version, DepthRecordView& d) {
    r.skip();  // version
    d.req_id = r.read_int("reqId");
    d.position = r.read_int("position");
    d.market_maker = l2 ? r.read_string("marketMaker") : std::string_view();
    d.market_maker_cut = d.market_maker.size() > kMaxNameText;
    if (d.market_maker_cut) [[unlikely]]
        d.market_maker = d.market_maker.substr(0, kept_bytes(d.market_maker, kMaxNameText));
    d.operation = r.read_int("operation");
    d.side = r.read_int("side");
    d.price = r.read_double("price");
    d.size = r.read_decimal("size");
    d.is_smart_depth = l2 && server_version >= kVersionSmartDepth && r.read_bool("isSmartDepth");
    d.payload_end = payload.data() + payload.size();
}

[[gnu::flatten]] Result<DepthRecord> decode_depth(std::string_view payload, bool l2,
                                                  int server_version) {
    const std::string_view name = l2 ? "MARKET_DEPTH_L2" : "MARKET_DEPTH";
    FieldReader r(payload, name);
    r.expect_id(l2 ? InMsg::MarketDepthL2 : InMsg::MarketDepth);
    DepthRecordView v;
    read_depth(r, payload, l2, server_version, v);
    if (const Error* e = r.error()) return *e;
    DepthRecord d;
    d.req_id = v.req_id;
    d.position = v.position;
    d.market_maker.assign(v.market_maker.data(), v.market_maker.size());
    if (v.market_maker_cut) {
        d.market_maker += kCutMark;
        d.texts_cut = 1;
    }
    d.operation = v.operation;
    d.side = v.side;
    d.price = v.price;
    d.size = v.size;
    d.is_smart_depth = v.is_smart_depth;
    return d;
}

}  // namespace

[[gnu::flatten]] Result<bool> decode_market_depth_l2_in_place(std::string_view payload,
                                                              int server_version,
                                                              DepthRecordView& out) {
    FieldReader r(payload, "MARKET_DEPTH_L2");
    const int id = r.read_int("message id");
    if (!r.ok() || id != static_cast<int>(InMsg::MarketDepthL2)) return false;
    read_depth(r, payload, true, server_version, out);
    return r.finish(true);
}

Result<DepthRecord> decode_market_depth(std::string_view payload, int server_version) {
    return decode_depth(payload, false, server_version);
}

Result<DepthRecord> decode_market_depth_l2(std::string_view payload, int server_version) {
    return decode_depth(payload, true, server_version);
}

Result<TickByTick> decode_tick_by_tick(std::string_view payload, int /*server_version*/) {
    FieldReader r(payload, "TICK_BY_TICK");
    r.expect_id(InMsg::TickByTick);
    TickByTick t;
    t.req_id = r.read_int("reqId");
    t.tick_type = r.read_int("tickType");
    if (t.tick_type < 0 || t.tick_type > 4) {
        // The layout of the rest depends on the type: nothing can be read safely.
        r.fail("tickType", std::to_string(t.tick_type), "is not a known tick type");
    }
    t.time = r.read_int64("time");
    switch (t.tick_type) {
        case 1:
        case 2:
            t.price = r.read_double("price");
            t.size = r.read_decimal("size");
            t.attr_mask = r.read_int("attrMask");
            t.exchange = r.read_text("exchange", kMaxNameText);
            t.special_conditions = r.read_text("specialConditions", kMaxNameText);
            break;
        case 3:
            t.bid_price = r.read_double("bidPrice");
            t.ask_price = r.read_double("askPrice");
            t.bid_size = r.read_decimal("bidSize");
            t.ask_size = r.read_decimal("askSize");
            t.attr_mask = r.read_int("attrMask");
            break;
        case 4:
            t.mid_point = r.read_double("midPoint");
            break;
        default:
            break;  // 0: no fields of its own
    }
    t.texts_cut = r.texts_cut();
    return r.finish(std::move(t));
}

Result<HistoricalTicksLast> decode_historical_ticks_last(std::string_view payload) {
    FieldReader r(payload, "HISTORICAL_TICKS_LAST");
    r.expect_id(InMsg::HistoricalTicksLast);
    HistoricalTicksLast m;
    m.req_id = r.read_int("reqId");
    const int count = r.read_int("tickCount");
    if (count < 0 || count > kMaxHistoricalTicks) {
        r.fail("tickCount", std::to_string(count), "is not 0 to 10000");
    }
    for (int i = 0; i < count && r.ok(); ++i) {
        HistoricalTickLast t;
        t.time = r.read_int64("time");
        t.attr_mask = r.read_int("mask");
        t.price = r.read_double("price");
        t.size = r.read_decimal("size");
        t.exchange = r.read_text("exchange", kMaxNameText);
        t.special_conditions = r.read_text("specialConditions", kMaxNameText);
        m.ticks.push_back(std::move(t));
    }
    m.done = r.read_bool("done");
    m.texts_cut = r.texts_cut();
    return r.finish(std::move(m));
}

Result<ContractDetails> decode_contract_data(std::string_view payload, int server_version) {
    FieldReader r(payload, "CONTRACT_DATA");
    r.expect_id(InMsg::ContractData);
    ContractDetails d;

    // Below 164 the message has a version of its own, and it gates the middle
    // fields; from 164 the field is gone and TWS lays out version 8.
    const int version = server_version < kVersionSizeRules ? r.read_int("version") : 8;
    d.req_id = version >= 3 ? r.read_int("reqId") : -1;
    d.symbol = r.read_text("symbol", kMaxNameText);
    d.sec_type = r.read_text("secType", kMaxNameText);
    r.skip();                                               // lastTradeDateOrContractMonth
    if (server_version >= kVersionLastTradeDate) r.skip();  // lastTradeDate
    r.read_double("strike");
    r.skip();  // right
    d.exchange = r.read_text("exchange", kMaxNameText);
    d.currency = r.read_text("currency", kMaxNameText);
    d.local_symbol = r.read_text("localSymbol", kMaxNameText);
    d.market_name = r.read_text("marketName", kMaxNameText);
    d.trading_class = r.read_text("tradingClass", kMaxNameText);
    d.con_id = r.read_int64("conId");
    d.min_tick = r.read_double("minTick");
    if (server_version >= 110 && server_version < kVersionSizeRules) r.read_int("mdSizeMultiplier");
    r.skip(2);  // multiplier, orderTypes
    d.valid_exchanges = r.read_text("validExchanges", kMaxLongText);
    if (version >= 2) r.read_int("priceMagnifier");
    if (version >= 4) r.read_int64("underConId");
    if (version >= 5) {
        d.long_name = server_version >= kVersionEncodeAscii7
                          ? r.read_unescaped("longName", kMaxLongText)
                          : r.read_text("longName", kMaxLongText);
        d.primary_exchange = r.read_text("primaryExchange", kMaxNameText);
    }
    if (version >= 6) {
        r.skip();  // contractMonth
        d.industry = r.read_text("industry", kMaxLongText);
        d.category = r.read_text("category", kMaxLongText);
        d.subcategory = r.read_text("subcategory", kMaxLongText);
        d.time_zone_id = r.read_text("timeZoneId", kMaxNameText);
        r.skip(2);  // tradingHours, liquidHours
    }
    if (version >= 8) {
        r.skip();  // evRule
        r.read_double("evMultiplier");
    }
    if (version >= 7) {
        const int count = r.read_int("secIdListCount");
        if (count < 0) r.fail("secIdListCount", std::to_string(count), "is negative");
        // Each pair is two fields, so a huge count ends at the end of the
        // payload, where the reader fails.
        for (int i = 0; i < count && r.ok(); ++i) r.skip(2);
    }
    if (server_version >= 121) r.skip();   // aggGroup
    if (server_version >= 122) r.skip(2);  // underSymbol, underSecType
    if (server_version >= kVersionMarketRules) {
        d.market_rule_ids = r.read_text("marketRuleIds", kMaxLongText);
    }
    if (server_version >= 134) r.skip();  // realExpirationDate
    if (server_version >= 152) d.stock_type = r.read_text("stockType", kMaxNameText);
    if (server_version == 163) r.read_decimal("sizeMinTick");
    if (server_version >= kVersionSizeRules) {
        d.min_size = r.read_decimal("minSize");
        d.size_increment = r.read_decimal("sizeIncrement");
        d.suggested_size_increment = r.read_decimal("suggestedSizeIncrement");
    }
    if (server_version >= kVersionFundData && d.sec_type == "FUND") {
        // 7 texts, 3 booleans, 7 texts; the booleans are parsed so that a
        // shifted layout is noticed.
        r.skip(7);
        r.read_bool("fundClosed");
        r.read_bool("fundClosedForNewInvestors");
        r.read_bool("fundClosedForNewMoney");
        r.skip(7);
    }
    if (server_version >= kVersionIneligibility) {
        const int count = r.read_int("ineligibilityReasonCount");
        if (count < 0) r.fail("ineligibilityReasonCount", std::to_string(count), "is negative");
        for (int i = 0; i < count && r.ok(); ++i) r.skip(2);
    }
    d.texts_cut = r.texts_cut();
    return r.finish(std::move(d));
}

Result<ContractDataEnd> decode_contract_data_end(std::string_view payload) {
    FieldReader r(payload, "CONTRACT_DATA_END");
    r.expect_id(InMsg::ContractDataEnd);
    r.skip();  // version
    ContractDataEnd m;
    m.req_id = r.read_int("reqId");
    return r.finish(m);
}

std::optional<int> market_rule_for(const ContractDetails& details, std::string_view exchange) {
    // The n-th item of a comma list, or none.
    const auto item = [](std::string_view list, std::size_t n) -> std::optional<std::string_view> {
        for (std::size_t i = 0;; ++i) {
            const std::size_t comma = list.find(',');
            if (i == n) return list.substr(0, comma);
            if (comma == std::string_view::npos) return std::nullopt;
            list.remove_prefix(comma + 1);
        }
    };
    std::string_view exchanges = details.valid_exchanges;
    for (std::size_t n = 0; !exchanges.empty(); ++n) {
        const std::size_t comma = exchanges.find(',');
        if (exchanges.substr(0, comma) == exchange) {
            const auto id = item(details.market_rule_ids, n);
            if (!id || id->empty()) return std::nullopt;
            int value = 0;
            const auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), value);
            if (ec != std::errc() || end != id->data() + id->size() || value <= 0) {
                return std::nullopt;
            }
            return value;
        }
        if (comma == std::string_view::npos) break;
        exchanges.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

Result<MarketRule> decode_market_rule(std::string_view payload) {
    FieldReader r(payload, "MARKET_RULE");
    r.expect_id(InMsg::MarketRule);
    MarketRule m;
    m.market_rule_id = r.read_int("marketRuleId");
    const int count = r.read_int("priceIncrementsCount");
    if (count < 0 || count > kMaxPriceIncrements) {
        r.fail("priceIncrementsCount", std::to_string(count), "is not 0 to 64");
    }
    for (int i = 0; i < count && r.ok(); ++i) {
        PriceIncrement p;
        p.low_edge = r.read_double("lowEdge");
        p.increment = r.read_double("increment");
        m.increments.push_back(p);
    }
    return r.finish(std::move(m));
}

Result<CurrentTime> decode_current_time(std::string_view payload) {
    FieldReader r(payload, "CURRENT_TIME");
    r.expect_id(InMsg::CurrentTime);
    r.skip();  // version
    CurrentTime m;
    m.time = r.read_int64("time");
    return r.finish(m);
}

namespace {

// A display-group request: refused before server version 70.
Result<std::string> group_request(std::string_view name, int server_version, FrameWriter w) {
    if (server_version < kVersionLinking)
        return needs_version(name, "display groups", kVersionLinking, server_version);
    return std::move(w).finish();
}

// A whole number from `low` to `high`, all digits, as TWS writes it.
std::optional<int> small_number(std::string_view text, int low, int high) {
    // No sign, no leading zero: the one way each number is written.
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return std::nullopt;
    return v;
}

}  // namespace

Result<std::string> encode_query_display_groups(int server_version, int req_id) {
    FrameWriter w("QUERY_DISPLAY_GROUPS");
    w.put(static_cast<int>(OutMsg::QueryDisplayGroups)).put(1).put(req_id);
    return group_request("QUERY_DISPLAY_GROUPS", server_version, std::move(w));
}

Result<std::string> encode_subscribe_to_group_events(int server_version, int req_id, int group_id) {
    FrameWriter w("SUBSCRIBE_TO_GROUP_EVENTS");
    w.put(static_cast<int>(OutMsg::SubscribeToGroupEvents)).put(1).put(req_id).put(group_id);
    return group_request("SUBSCRIBE_TO_GROUP_EVENTS", server_version, std::move(w));
}

Result<std::string> encode_update_display_group(int server_version, int req_id,
                                                std::string_view contract_info) {
    FrameWriter w("UPDATE_DISPLAY_GROUP");
    w.put(static_cast<int>(OutMsg::UpdateDisplayGroup)).put(1).put(req_id).put(contract_info);
    return group_request("UPDATE_DISPLAY_GROUP", server_version, std::move(w));
}

Result<std::string> encode_unsubscribe_from_group_events(int server_version, int req_id) {
    FrameWriter w("UNSUBSCRIBE_FROM_GROUP_EVENTS");
    w.put(static_cast<int>(OutMsg::UnsubscribeFromGroupEvents)).put(1).put(req_id);
    return group_request("UNSUBSCRIBE_FROM_GROUP_EVENTS", server_version, std::move(w));
}

Result<DisplayGroupList> decode_display_group_list(std::string_view payload) {
    FieldReader r(payload, "DISPLAY_GROUP_LIST");
    r.expect_id(InMsg::DisplayGroupList);
    r.skip();  // version
    DisplayGroupList m;
    m.req_id = r.read_int("reqId");
    const std::string groups = r.read_text("groups", kMaxNameText);
    if (r.texts_cut() > 0) r.fail("groups", groups, "is too long");
    std::string_view rest = groups;
    while (!rest.empty() && r.ok()) {
        const std::size_t bar = rest.find('|');
        const std::string_view item = rest.substr(0, bar);
        const std::optional<int> id = small_number(item, 1, 99);
        if (!id) {
            r.fail("groups", groups, "holds an id that is not 1 to 99");
        } else if (m.groups.size() == kMaxDisplayGroups) {
            r.fail("groups", groups, "holds too many ids");
        } else {
            m.groups.push_back(*id);
        }
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        if (bar != std::string_view::npos && rest.empty()) {
            r.fail("groups", groups, "ends with a separator");
        }
    }
    return r.finish(std::move(m));
}

Result<DisplayGroupUpdated> decode_display_group_updated(std::string_view payload) {
    FieldReader r(payload, "DISPLAY_GROUP_UPDATED");
    r.expect_id(InMsg::DisplayGroupUpdated);
    r.skip();  // version
    DisplayGroupUpdated m;
    m.req_id = r.read_int("reqId");
    m.contract_info = r.read_text("contractInfo", kMaxNameText);
    m.texts_cut = r.texts_cut();
    return r.finish(std::move(m));
}

GroupContract parse_group_contract(std::string_view contract_info) {
    GroupContract g;
    if (contract_info == "none" || contract_info.empty()) return g;
    if (contract_info == "combo") {
        g.kind = GroupContract::Kind::Combo;
        return g;
    }
    const std::size_t at = contract_info.find('@');
    const std::optional<int> id =
        at == std::string_view::npos
            ? std::nullopt
            : small_number(contract_info.substr(0, at), 1, std::numeric_limits<int>::max());
    if (!id || at + 1 >= contract_info.size()) {
        g.kind = GroupContract::Kind::Unknown;
        g.exchange = std::string(contract_info);
        return g;
    }
    g.kind = GroupContract::Kind::Contract;
    g.con_id = *id;
    g.exchange = std::string(contract_info.substr(at + 1));
    return g;
}

std::string group_contract_info(int con_id, std::string_view exchange) {
    return std::to_string(con_id) + "@" + std::string(exchange);
}

}  // namespace tapewell::ibkr::wire
