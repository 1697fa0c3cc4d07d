#include "ibkr/wire.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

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

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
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

// A decimal integer, "" being 0. False for anything else, overflow included.
// Up to 18 digits cannot overflow, so the common case needs no range checks.
inline bool parse_int(std::string_view s, std::int64_t& out) {
    const char* p = s.data();
    const char* const end = p + s.size();
    if (p == end) {
        out = 0;
        return true;
    }
    const bool negative = *p == '-';
    if (negative) ++p;
    const auto n = static_cast<std::size_t>(end - p);
    if (n == 0) return false;
    if (n > 18) {
        const auto res = std::from_chars(s.data(), end, out);
        return res.ec == std::errc() && res.ptr == end;
    }
    std::uint64_t v = 0;
    for (; p != end; ++p) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (d > 9) return false;
        v = v * 10 + d;
    }
    const auto sv = static_cast<std::int64_t>(v);
    out = negative ? -sv : sv;
    return true;
}

// Prices and sizes are short plain decimals ("187.25", "300", "0.0001"). With
// at most 15 digits the digits form an exact double, as does the power of ten,
// and IEEE division rounds once: the result is the correctly rounded value,
// the same from_chars gives, at a fraction of the cost.
// Reads a plain decimal from p up to the first byte that is neither a digit
// nor the first point (or `end`); returns where it stopped, or nullptr when
// there are no digits or more than 15. Both the checked field reader and the
// in-place row scan use it, each checking what must follow.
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

// A Decimal size; the unset forms give NaN.
inline bool parse_decimal(std::string_view s, double& out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (s.empty()) {
        out = kNaN;
        return true;
    }
    if (!parse_double(s, out)) return false;
    // The unset markers TWS writes for a Decimal: Integer.MAX_VALUE,
    // Long.MAX_VALUE, Long.MIN_VALUE (both exactly +-2^63 as doubles) and
    // Double.MAX_VALUE.
    if (out == 2147483647.0 || out == 0x1p63 || out == -0x1p63 || out == DBL_MAX) out = kNaN;
    return true;
}

struct NamedId {
    int id;
    std::string_view name;
};

constexpr NamedId kInNames[] = {
    {1, "TICK_PRICE"}, {2, "TICK_SIZE"}, {3, "ORDER_STATUS"}, {4, "ERR_MSG"},
    {5, "OPEN_ORDER"}, {6, "ACCT_VALUE"}, {7, "PORTFOLIO_VALUE"}, {8, "ACCT_UPDATE_TIME"},
    {9, "NEXT_VALID_ID"}, {10, "CONTRACT_DATA"}, {11, "EXECUTION_DATA"}, {12, "MARKET_DEPTH"},
    {13, "MARKET_DEPTH_L2"}, {14, "NEWS_BULLETINS"}, {15, "MANAGED_ACCTS"}, {16, "RECEIVE_FA"},
    {17, "HISTORICAL_DATA"}, {18, "BOND_CONTRACT_DATA"}, {19, "SCANNER_PARAMETERS"},
    {20, "SCANNER_DATA"}, {21, "TICK_OPTION_COMPUTATION"}, {45, "TICK_GENERIC"},
    {46, "TICK_STRING"}, {47, "TICK_EFP"}, {49, "CURRENT_TIME"}, {50, "REAL_TIME_BARS"},
    {51, "FUNDAMENTAL_DATA"}, {52, "CONTRACT_DATA_END"}, {53, "OPEN_ORDER_END"},
    {54, "ACCT_DOWNLOAD_END"}, {55, "EXECUTION_DATA_END"}, {56, "DELTA_NEUTRAL_VALIDATION"},
    {57, "TICK_SNAPSHOT_END"}, {58, "MARKET_DATA_TYPE"}, {59, "COMMISSION_REPORT"},
    {61, "POSITION_DATA"}, {62, "POSITION_END"}, {63, "ACCOUNT_SUMMARY"},
    {64, "ACCOUNT_SUMMARY_END"}, {65, "VERIFY_MESSAGE_API"}, {66, "VERIFY_COMPLETED"},
    {67, "DISPLAY_GROUP_LIST"}, {68, "DISPLAY_GROUP_UPDATED"}, {69, "VERIFY_AND_AUTH_MESSAGE_API"},
    {70, "VERIFY_AND_AUTH_COMPLETED"}, {71, "POSITION_MULTI"}, {72, "POSITION_MULTI_END"},
    {73, "ACCOUNT_UPDATE_MULTI"}, {74, "ACCOUNT_UPDATE_MULTI_END"},
    {75, "SECURITY_DEFINITION_OPTION_PARAMETER"}, {76, "SECURITY_DEFINITION_OPTION_PARAMETER_END"},
    {77, "SOFT_DOLLAR_TIERS"}, {78, "FAMILY_CODES"}, {79, "SYMBOL_SAMPLES"},
    {80, "MKT_DEPTH_EXCHANGES"}, {81, "TICK_REQ_PARAMS"}, {82, "SMART_COMPONENTS"},
    {83, "NEWS_ARTICLE"}, {84, "TICK_NEWS"}, {85, "NEWS_PROVIDERS"}, {86, "HISTORICAL_NEWS"},
    {87, "HISTORICAL_NEWS_END"}, {88, "HEAD_TIMESTAMP"}, {89, "HISTOGRAM_DATA"},
    {90, "HISTORICAL_DATA_UPDATE"}, {91, "REROUTE_MKT_DATA_REQ"}, {92, "REROUTE_MKT_DEPTH_REQ"},
    {93, "MARKET_RULE"}, {94, "PNL"}, {95, "PNL_SINGLE"}, {96, "HISTORICAL_TICKS"},
    {97, "HISTORICAL_TICKS_BID_ASK"}, {98, "HISTORICAL_TICKS_LAST"}, {99, "TICK_BY_TICK"},
    {100, "ORDER_BOUND"}, {101, "COMPLETED_ORDER"}, {102, "COMPLETED_ORDERS_END"},
    {103, "REPLACE_FA_END"}, {104, "WSH_META_DATA"}, {105, "WSH_EVENT_DATA"},
    {106, "HISTORICAL_SCHEDULE"}, {107, "USER_INFO"}, {108, "HISTORICAL_DATA_END"},
    {109, "CURRENT_TIME_IN_MILLIS"}, {110, "CONFIG_RESPONSE"}, {111, "UPDATE_CONFIG_RESPONSE"},
};

Error wrong_message(std::string_view name, int expected, int got) {
    return Error{std::string(name) + ": message id " + std::to_string(got) + ", expected " +
                 std::to_string(expected)};
}

// Reads field 1 and checks that it is the expected message id.
Status expect_id(FieldReader& r, std::string_view name, int expected) {
    auto id = r.int32("message id");
    if (!id) return std::move(id).error();
    if (*id != expected) return wrong_message(name, expected, *id);
    return ok_status();
}

// Moves a good value into out, or the Error into err; the decoders chain these
// with || so that each early return stays visible at its call site.
template <class T>
[[gnu::always_inline]] inline bool take(Result<T>&& r, T& out, std::optional<Error>& err) {
    if (!r) {
        err = std::move(r).error();
        return false;
    }
    out = std::move(*r);
    return true;
}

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
                const auto cp = 0x10000 + ((u - 0xD800) << 10) +
                                (static_cast<std::uint32_t>(low) - 0xDC00);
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

FrameWriter& FrameWriter::put(int v) { return put(static_cast<std::int64_t>(v)); }

FrameWriter& FrameWriter::put(std::int64_t v) {
    char tmp[24];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
    return put_raw(std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)));
}

FrameWriter& FrameWriter::put(bool v) { return put_raw(v ? "1" : "0"); }

FrameWriter& FrameWriter::put_double(double v) {
    char tmp[64];
    return put_raw(std::string_view(tmp, format_double(v, tmp, sizeof tmp)));
}

FrameWriter& FrameWriter::put_decimal(double v) {
    if (std::isnan(v)) return put_empty();
    return put_double(v);
}

FrameWriter& FrameWriter::put_empty() { return put_raw({}); }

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
        case Step::Frame: return std::optional<std::string_view>{payload};
        case Step::NeedMore: return std::optional<std::string_view>{};
        case Step::Failed: break;
    }
    return *error_;
}

// ---------------------------------------------------------------------------
// FieldReader

FieldReader::FieldReader(std::string_view payload) : payload_(payload) {}

FieldReader::FieldReader(std::string_view payload, std::string_view message_name)
    : payload_(payload), name_(message_name) {}

Error FieldReader::field_error(int index, const char* field, std::string_view what) const {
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
    return Error{std::move(text)};
}

Error FieldReader::bad_value(const char* field, std::string_view value,
                             std::string_view why) const {
    return field_error(index_, field, quote_value(value) + " " + std::string(why));
}

// The hot path of every decoder: fields are a few bytes long, so a plain loop
// beats a call to memchr, and every error is built out of line.
bool FieldReader::split(std::string_view& out) noexcept {
    const char* const begin = payload_.data() + pos_;
    const char* const end = payload_.data() + payload_.size();
    for (const char* p = begin; p < end; ++p) {
        if (*p == '\0') {
            const auto len = static_cast<std::size_t>(p - begin);
            out = std::string_view(begin, len);
            pos_ += len + 1;
            ++index_;
            return true;
        }
    }
    return false;
}

Error FieldReader::split_error(const char* field) const {
    if (pos_ >= payload_.size()) {
        return field_error(index_ + 1, field,
                           "missing (the message ends after " + std::to_string(index_) +
                               " fields)");
    }
    return field_error(index_ + 1, field,
                       quote_value(payload_.substr(pos_)) + " is not NUL-terminated");
}

Error FieldReader::int_error(const char* field, std::string_view text) const {
    std::int64_t v = 0;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, v);
    if (res.ec == std::errc::result_out_of_range ||
        (res.ec == std::errc() && res.ptr == end)) {
        return bad_value(field, text, "is out of range");
    }
    return bad_value(field, text, "is not an integer");
}

Result<std::string_view> FieldReader::str(const char* field) {
    std::string_view v;
    if (split(v)) return v;
    return split_error(field);
}

Result<std::string> FieldReader::unescaped_str(const char* field) {
    auto s = str(field);
    if (!s) return std::move(s).error();
    if (s->find('\\') == std::string_view::npos) return std::string(*s);
    return unescape_unicode(*s);
}

Result<std::int64_t> FieldReader::int64(const char* field) {
    std::string_view t;
    if (!split(t)) return split_error(field);
    std::int64_t v = 0;
    if (parse_int(t, v)) return v;
    return int_error(field, t);
}

Result<int> FieldReader::int32(const char* field) {
    std::string_view t;
    if (!split(t)) return split_error(field);
    std::int64_t v = 0;
    if (parse_int(t, v) && v >= std::numeric_limits<int>::min() &&
        v <= std::numeric_limits<int>::max()) {
        return static_cast<int>(v);
    }
    return int_error(field, t);
}

Result<double> FieldReader::dbl(const char* field) {
    std::string_view t;
    if (!split(t)) return split_error(field);
    double v = 0;
    if (parse_double(t, v)) return v;
    return bad_value(field, t, "is not a number");
}

Result<std::optional<double>> FieldReader::opt_dbl(const char* field) {
    auto s = str(field);
    if (!s) return std::move(s).error();
    if (s->empty()) return std::optional<double>{};
    double v = 0;
    if (!parse_double(*s, v)) return bad_value(field, *s, "is not a number");
    return std::optional<double>{v};
}

Result<bool> FieldReader::boolean(const char* field) {
    auto v = int64(field);
    if (!v) return std::move(v).error();
    return *v != 0;
}

Result<double> FieldReader::decimal(const char* field) {
    std::string_view t;
    if (!split(t)) return split_error(field);
    double v = 0;
    if (!parse_decimal(t, v)) return bad_value(field, t, "is not a number");
    return v;
}

Status FieldReader::skip(int count) {
    for (int i = 0; i < count; ++i) {
        auto s = str(nullptr);
        if (!s) return std::move(s).error();
    }
    return ok_status();
}

Result<std::string_view> FieldReader::str() { return str(nullptr); }
Result<std::string> FieldReader::unescaped_str() { return unescaped_str(nullptr); }
Result<std::int64_t> FieldReader::int64() { return int64(nullptr); }
Result<int> FieldReader::int32() { return int32(nullptr); }
Result<double> FieldReader::dbl() { return dbl(nullptr); }
Result<bool> FieldReader::boolean() { return boolean(nullptr); }
Result<double> FieldReader::decimal() { return decimal(nullptr); }

Result<int> message_id(std::string_view payload) {
    FieldReader r(payload);
    return r.int32("message id");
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
    std::optional<Error> err;
    if (!take(r.int32("server version"), hello.server_version, err)) return std::move(*err);
    if (hello.server_version < 0) {
        auto host = r.str("redirect address");
        return Error{"server hello: TWS redirects the connection to " +
                     (host ? quote_value(*host) : std::string("an unknown address")) +
                     "; redirects are not followed"};
    }
    if (hello.server_version >= 20) {
        auto t = r.str("connection time");
        if (!t) return std::move(t).error();
        hello.connection_time = std::string(*t);
    }
    return hello;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

Error needs_version(std::string_view msg, std::string_view what, int needed, int server_version) {
    return Error{std::string(msg) + ": " + std::string(what) + " needs server version " +
                 std::to_string(needed) + " (connected at " + std::to_string(server_version) +
                 ")"};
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
    w.put_empty();                                               // strike: unset
    w.put_empty();                                               // right
    if (server_version >= 15) w.put_empty();                     // multiplier
    w.put(contract.exchange);
    if (server_version >= 149) w.put(contract.primary_exchange);
    w.put(contract.currency).put_empty();  // localSymbol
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
        return needs_version(kName, "tick-by-tick data", kVersionTickByTick,
                             server_version);
    if (server_version < kVersionTickByTickIgnoreSize && (number_of_ticks != 0 || ignore_size))
        return needs_version(kName, "numberOfTicks and ignoreSize", kVersionTickByTickIgnoreSize,
                             server_version);
    FrameWriter w(kName);
    w.put(static_cast<int>(OutMsg::ReqTickByTickData)).put(req_id).put(contract.con_id);
    w.put(contract.symbol).put(contract.sec_type).put_empty();  // lastTradeDateOrContractMonth
    w.put_empty().put_empty().put_empty();  // strike (unset), right, multiplier
    w.put(contract.exchange).put(contract.primary_exchange).put(contract.currency);
    w.put_empty().put_empty();  // localSymbol, tradingClass
    w.put(tick_type);
    if (server_version >= kVersionTickByTickIgnoreSize) w.put(number_of_ticks).put(ignore_size);
    return std::move(w).finish();
}

Result<std::string> encode_cancel_tick_by_tick(int req_id) {
    FrameWriter w("CANCEL_TICK_BY_TICK_DATA");
    w.put(static_cast<int>(OutMsg::CancelTickByTickData)).put(req_id);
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
    w.put_empty().put_empty();                                   // strike (unset), right
    if (server_version >= 15) w.put_empty();                     // multiplier
    if (server_version >= 75) {
        w.put(contract.exchange).put(contract.primary_exchange);
    } else if (!contract.primary_exchange.empty() &&
               (contract.exchange == "BEST" || contract.exchange == "SMART")) {
        // 70..74 carried the primary exchange inside the exchange field.
        w.put(contract.exchange + ":" + contract.primary_exchange);
    } else {
        w.put(contract.exchange);
    }
    w.put(contract.currency).put_empty();       // localSymbol
    if (server_version >= 68) w.put_empty();    // tradingClass
    if (server_version >= 31) w.put(false);     // includeExpired
    if (server_version >= 45) w.put_empty().put_empty();  // secIdType, secId
    if (server_version >= kVersionContractIssuerId) w.put_empty();  // issuerId
    return std::move(w).finish();
}

// ---------------------------------------------------------------------------
// Incoming messages

Result<ErrorMsg> decode_error(std::string_view payload, int server_version) {
    constexpr std::string_view kName = "ERR_MSG";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::Error)); !st) return st.error();
    ErrorMsg m;
    std::optional<Error> err;
    const bool escaped = server_version >= kVersionEncodeAscii7;
    auto text = [&](const char* field, std::string& out) {
        if (escaped) return take(r.unescaped_str(field), out, err);
        std::string_view v;
        if (!take(r.str(field), v, err)) return false;
        out = std::string(v);
        return true;
    };
    if (server_version < kVersionErrorTime) {
        int version = 0;
        if (!take(r.int32("version"), version, err)) return std::move(*err);
        if (version < 2) {
            // The oldest form: the text alone.
            if (!text("text", m.message)) return std::move(*err);
            return m;
        }
    }
    if (!take(r.int32("id"), m.id, err) || !take(r.int32("code"), m.code, err) ||
        !text("text", m.message)) {
        return std::move(*err);
    }
    if (server_version >= kVersionErrorTime) {
        if (!text("advancedOrderRejectJson", m.advanced_order_reject_json) ||
            !take(r.int64("errorTime"), m.error_time_ms, err)) {
            return std::move(*err);
        }
    } else if (server_version >= kVersionAdvancedReject) {
        if (!text("advancedOrderRejectJson", m.advanced_order_reject_json)) return std::move(*err);
    }
    return m;
}

Result<NextValidId> decode_next_valid_id(std::string_view payload) {
    constexpr std::string_view kName = "NEXT_VALID_ID";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::NextValidId)); !st)
        return st.error();
    NextValidId m;
    std::optional<Error> err;
    if (auto st = r.skip(); !st) return st.error();  // version
    if (!take(r.int64("orderId"), m.order_id, err)) return std::move(*err);
    return m;
}

Result<ManagedAccounts> decode_managed_accounts(std::string_view payload) {
    constexpr std::string_view kName = "MANAGED_ACCTS";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::ManagedAccounts)); !st)
        return st.error();
    if (auto st = r.skip(); !st) return st.error();  // version
    auto list = r.str("accountsList");
    if (!list) return std::move(list).error();
    ManagedAccounts m;
    std::string_view rest = *list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (!item.empty()) m.accounts.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return m;
}

namespace {

// The fields shared by MARKET_DEPTH and MARKET_DEPTH_L2, in order, around the
// market maker that only L2 carries. Written out flat: this is the hot path.
Result<DepthRecord> decode_depth(FieldReader& r, bool l2, int server_version) {
    DepthRecord d;
    std::optional<Error> err;
    if (auto st = r.skip(); !st) return st.error();  // version
    if (!take(r.int32("reqId"), d.req_id, err) || !take(r.int32("position"), d.position, err))
        return std::move(*err);
    if (l2) {
        auto mm = r.str("marketMaker");
        if (!mm) return std::move(mm).error();
        d.market_maker.assign(mm->data(), mm->size());
    }
    if (!take(r.int32("operation"), d.operation, err) || !take(r.int32("side"), d.side, err) ||
        !take(r.dbl("price"), d.price, err) || !take(r.decimal("size"), d.size, err)) {
        return std::move(*err);
    }
    if (l2 && server_version >= kVersionSmartDepth) {
        if (!take(r.boolean("isSmartDepth"), d.is_smart_depth, err)) return std::move(*err);
    }
    return d;
}

}  // namespace

namespace {

// The unchecked twin of FieldReader for the depth stream, the bulk of all
// traffic. Each field is read in one pass: digits are taken up while looking
// for the field's NUL. Only the plainest forms are accepted (see
// scan_market_depth_l2); a plain no for anything else, and the checked
// decoder then reads the payload again by the full rules, for the value or
// the Error. Every value accepted here is the one those rules give.
class DepthScanner {
public:
    explicit DepthScanner(std::string_view payload)
        : p_(payload.data()), end_(payload.data() + payload.size()) {}

    // Up to the next NUL, which must be there. A plain loop: the fields are
    // a few bytes, shorter than what a library search needs to pay off.
    [[gnu::always_inline]] bool str(std::string_view& out) {
        const char* p = p_;
        while (p != end_ && *p != '\0') ++p;
        if (p == end_) return false;
        out = std::string_view(p_, static_cast<std::size_t>(p - p_));
        p_ = p + 1;
        return true;
    }
    [[gnu::always_inline]] bool skip() {
        std::string_view ignored;
        return str(ignored);
    }
    // A decimal integer of at most 18 digits (no overflow possible), "" being
    // 0: what parse_int takes without from_chars.
    [[gnu::always_inline]] bool int64(std::int64_t& out) {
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
        const auto n = static_cast<std::size_t>(p - digits);
        if (p == end_ || *p != '\0' || n > 18 || (negative && n == 0)) return false;
        const auto sv = static_cast<std::int64_t>(v);
        out = negative ? -sv : sv;
        p_ = p + 1;
        return true;
    }
    [[gnu::always_inline]] bool int32(int& out) {
        std::int64_t v = 0;
        if (!int64(v) || v < std::numeric_limits<int>::min() ||
            v > std::numeric_limits<int>::max()) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    [[gnu::always_inline]] bool boolean(bool& out) {
        std::int64_t v = 0;
        if (!int64(v)) return false;
        out = v != 0;
        return true;
    }
    // A plain decimal of 1..15 digits with at most one point, ended by the
    // field's NUL (scan_plain_decimal, as the checked reader). The empty field
    // (0 for a price, unset for a size) is left to the checked decoder.
    [[gnu::always_inline]] bool plain_decimal(double& out) {
        double v = 0;
        const char* p = scan_plain_decimal(p_, end_, v);
        if (p == nullptr || p == end_ || *p != '\0') return false;
        out = v;
        p_ = p + 1;
        return true;
    }
    // A Decimal size: a plain decimal, the unset markers giving NaN as in
    // parse_decimal.
    [[gnu::always_inline]] bool decimal(double& out) {
        if (!plain_decimal(out)) return false;
        if (out == 2147483647.0 || out == 0x1p63 || out == -0x1p63 || out == DBL_MAX) {
            out = std::numeric_limits<double>::quiet_NaN();
        }
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// The fields after the message id; `l2` adds the market maker and, from
// kVersionSmartDepth, isSmartDepth.
template <class Out>
[[gnu::always_inline]] inline bool scan_depth(DepthScanner& f, bool l2, int server_version,
                                              Out& d, std::string_view& mm) {
    if (!f.skip() || !f.int32(d.req_id) || !f.int32(d.position)) return false;
    if (l2 && !f.str(mm)) return false;
    if (!f.int32(d.operation) || !f.int32(d.side) || !f.plain_decimal(d.price) ||
        !f.decimal(d.size)) {
        return false;
    }
    if (l2 && server_version >= kVersionSmartDepth && !f.boolean(d.is_smart_depth)) return false;
    return true;
}

bool fast_depth(std::string_view payload, bool l2, int server_version, DepthRecord& d) {
    DepthScanner f(payload);
    int id = 0;
    std::string_view mm;
    if (!f.int32(id) || id != (l2 ? 13 : 12) || !scan_depth(f, l2, server_version, d, mm))
        return false;
    if (l2) d.market_maker.assign(mm.data(), mm.size());
    return true;
}

}  // namespace

bool scan_market_depth_l2(std::string_view payload, int server_version,
                          DepthRecordView& out) noexcept {
    // The id first, as text: the check that sends every other message on at
    // once. A longer spelling of 13 ("013") takes the checked decoder's path.
    if (payload.size() < 3 || payload[0] != '1' || payload[1] != '3' || payload[2] != '\0')
        return false;
    DepthScanner f(payload.substr(3));
    out.payload_end = payload.data() + payload.size();
    return scan_depth(f, true, server_version, out, out.market_maker);
}

Result<DepthRecord> decode_market_depth(std::string_view payload, int server_version) {
    if (DepthRecord d; fast_depth(payload, false, server_version, d)) return d;
    constexpr std::string_view kName = "MARKET_DEPTH";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::MarketDepth)); !st)
        return st.error();
    return decode_depth(r, false, server_version);
}

Result<DepthRecord> decode_market_depth_l2(std::string_view payload, int server_version) {
    if (DepthRecord d; fast_depth(payload, true, server_version, d)) return d;
    constexpr std::string_view kName = "MARKET_DEPTH_L2";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::MarketDepthL2)); !st)
        return st.error();
    return decode_depth(r, true, server_version);
}

Result<TickByTick> decode_tick_by_tick(std::string_view payload, int /*server_version*/) {
    constexpr std::string_view kName = "TICK_BY_TICK";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::TickByTick)); !st)
        return st.error();
    TickByTick t;
    std::optional<Error> err;
    if (!take(r.int32("reqId"), t.req_id, err) || !take(r.int32("tickType"), t.tick_type, err) ||
        !take(r.int64("time"), t.time, err)) {
        return std::move(*err);
    }
    auto text = [&](const char* field, std::string& out) {
        std::string_view v;
        if (!take(r.str(field), v, err)) return false;
        out.assign(v.data(), v.size());
        return true;
    };
    switch (t.tick_type) {
    case 0:
        break;
    case 1:
    case 2:
        if (!take(r.dbl("price"), t.price, err) || !take(r.decimal("size"), t.size, err) ||
            !take(r.int32("attrMask"), t.attr_mask, err) || !text("exchange", t.exchange) ||
            !text("specialConditions", t.special_conditions)) {
            return std::move(*err);
        }
        break;
    case 3:
        if (!take(r.dbl("bidPrice"), t.bid_price, err) ||
            !take(r.dbl("askPrice"), t.ask_price, err) ||
            !take(r.decimal("bidSize"), t.bid_size, err) ||
            !take(r.decimal("askSize"), t.ask_size, err) ||
            !take(r.int32("attrMask"), t.attr_mask, err)) {
            return std::move(*err);
        }
        break;
    case 4:
        if (!take(r.dbl("midPoint"), t.mid_point, err)) return std::move(*err);
        break;
    default:
        // The layout of the rest depends on the type: nothing can be read safely.
        return Error{std::string(kName) + " field 3 (tickType): " +
                     quote_value(std::to_string(t.tick_type)) + " is not a known tick type"};
    }
    return t;
}

Result<ContractDetails> decode_contract_data(std::string_view payload, int server_version) {
    constexpr std::string_view kName = "CONTRACT_DATA";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::ContractData)); !st)
        return st.error();
    ContractDetails d;
    std::optional<Error> err;
    auto text = [&](const char* field, std::string& out) {
        std::string_view v;
        if (!take(r.str(field), v, err)) return false;
        out.assign(v.data(), v.size());
        return true;
    };
    auto skip = [&](int n) {
        auto st = r.skip(n);
        if (!st) err = st.error();
        return st.ok();
    };

    // Below 164 the message has a version of its own, and it gates the middle
    // fields; from 164 the field is gone and TWS lays out version 8.
    int version = 8;
    if (server_version < kVersionSizeRules) {
        if (!take(r.int32("version"), version, err)) return std::move(*err);
    }
    d.req_id = -1;
    if (version >= 3 && !take(r.int32("reqId"), d.req_id, err)) return std::move(*err);
    if (!text("symbol", d.symbol) || !text("secType", d.sec_type) ||
        !skip(1) /* lastTradeDateOrContractMonth */) {
        return std::move(*err);
    }
    if (server_version >= kVersionLastTradeDate && !skip(1)) return std::move(*err);
    double strike = 0;
    if (!take(r.dbl("strike"), strike, err) || !skip(1) /* right */ ||
        !text("exchange", d.exchange) || !text("currency", d.currency) ||
        !text("localSymbol", d.local_symbol) || !text("marketName", d.market_name) ||
        !text("tradingClass", d.trading_class) || !take(r.int64("conId"), d.con_id, err) ||
        !take(r.dbl("minTick"), d.min_tick, err)) {
        return std::move(*err);
    }
    if (server_version >= 110 && server_version < kVersionSizeRules) {
        int md_size_multiplier = 0;
        if (!take(r.int32("mdSizeMultiplier"), md_size_multiplier, err)) return std::move(*err);
    }
    if (!skip(3) /* multiplier, orderTypes, validExchanges */) return std::move(*err);
    if (version >= 2) {
        int magnifier = 0;
        if (!take(r.int32("priceMagnifier"), magnifier, err)) return std::move(*err);
    }
    if (version >= 4) {
        std::int64_t under_con_id = 0;
        if (!take(r.int64("underConId"), under_con_id, err)) return std::move(*err);
    }
    if (version >= 5) {
        if (server_version >= kVersionEncodeAscii7) {
            if (!take(r.unescaped_str("longName"), d.long_name, err)) return std::move(*err);
        } else if (!text("longName", d.long_name)) {
            return std::move(*err);
        }
        if (!text("primaryExchange", d.primary_exchange)) return std::move(*err);
    }
    if (version >= 6) {
        if (!skip(1) /* contractMonth */ || !text("industry", d.industry) ||
            !text("category", d.category) || !text("subcategory", d.subcategory) ||
            !text("timeZoneId", d.time_zone_id) || !skip(2) /* tradingHours, liquidHours */) {
            return std::move(*err);
        }
    }
    if (version >= 8) {
        double ev_multiplier = 0;
        if (!skip(1) /* evRule */ || !take(r.dbl("evMultiplier"), ev_multiplier, err))
            return std::move(*err);
    }
    if (version >= 7) {
        int count = 0;
        if (!take(r.int32("secIdListCount"), count, err)) return std::move(*err);
        if (count < 0) return r.bad_value("secIdListCount", std::to_string(count), "is negative");
        // Each pair is two fields, so a huge count fails at the end of the
        // payload instead of reserving anything.
        for (int i = 0; i < count; ++i) {
            if (!skip(2)) return std::move(*err);
        }
    }
    if (server_version >= 121 && !skip(1) /* aggGroup */) return std::move(*err);
    if (server_version >= 122 && !skip(2) /* underSymbol, underSecType */) return std::move(*err);
    if (server_version >= 126 && !skip(1) /* marketRuleIds */) return std::move(*err);
    if (server_version >= 134 && !skip(1) /* realExpirationDate */) return std::move(*err);
    if (server_version >= 152 && !text("stockType", d.stock_type)) return std::move(*err);
    if (server_version == 163) {
        double size_min_tick = 0;
        if (!take(r.decimal("sizeMinTick"), size_min_tick, err)) return std::move(*err);
    }
    if (server_version >= kVersionSizeRules) {
        if (!take(r.decimal("minSize"), d.min_size, err) ||
            !take(r.decimal("sizeIncrement"), d.size_increment, err) ||
            !take(r.decimal("suggestedSizeIncrement"), d.suggested_size_increment, err)) {
            return std::move(*err);
        }
    }
    if (server_version >= kVersionFundData && d.sec_type == "FUND") {
        // 7 texts, 3 booleans, 7 texts; parse the booleans so that a shifted
        // layout is noticed.
        bool flag = false;
        if (!skip(7) || !take(r.boolean("fundClosed"), flag, err) ||
            !take(r.boolean("fundClosedForNewInvestors"), flag, err) ||
            !take(r.boolean("fundClosedForNewMoney"), flag, err) || !skip(7)) {
            return std::move(*err);
        }
    }
    if (server_version >= kVersionIneligibility) {
        int count = 0;
        if (!take(r.int32("ineligibilityReasonCount"), count, err)) return std::move(*err);
        if (count < 0) {
            return r.bad_value("ineligibilityReasonCount", std::to_string(count), "is negative");
        }
        for (int i = 0; i < count; ++i) {
            if (!skip(2)) return std::move(*err);
        }
    }
    return d;
}

Result<ContractDataEnd> decode_contract_data_end(std::string_view payload) {
    constexpr std::string_view kName = "CONTRACT_DATA_END";
    FieldReader r(payload, kName);
    if (auto st = expect_id(r, kName, static_cast<int>(InMsg::ContractDataEnd)); !st)
        return st.error();
    ContractDataEnd m;
    std::optional<Error> err;
    if (auto st = r.skip(); !st) return st.error();  // version
    if (!take(r.int32("reqId"), m.req_id, err)) return std::move(*err);
    return m;
}

}  // namespace tapewell::ibkr::wire
