// The TWS API wire codec, client side: pure functions over bytes, no sockets,
// no clock. Text protocol of server versions 100..200: every message after
// the client hello is a frame of a 4-byte big-endian payload length and a
// payload of NUL-terminated text fields, the first being the message id.
//
// Reading is feed/next: bytes go into a FrameReader, whole payloads come out.
// Every decoder takes one payload and the negotiated server version and
// returns the message or an Error naming the message, the field index and the
// bad value. No input, however malformed, crashes or allocates beyond the
// frame size limit, and no text a decoder returns exceeds its bound
// (kMaxNameText and the others below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace tapewell::ibkr::wire {

// Largest payload accepted; a larger length prefix is a corrupt stream.
inline constexpr std::uint32_t kMaxPayload = 0xFFFFFF;

// Bounds on the texts the decoders return. A frame may be 16 MiB, but no
// text TWS sends is near that: venue names are about 10 bytes, an error
// text a few hundred. Each text field has one of these bounds; a longer
// value is cut (cut_text) and the record counts it in `texts_cut`, so that
// what a peer can make the program hold is (records kept) x (bounded record).
//   kMaxNameText: market makers, exchanges, symbols, currencies, codes,
//     accounts, time zones, the connection time;
//   kMaxLongText: the company name, industry, category, subcategory, a
//     redirect address;
//   kMaxMessageText: error and notice texts, advancedOrderRejectJson.
inline constexpr std::size_t kMaxNameText = 64;
inline constexpr std::size_t kMaxLongText = 256;
inline constexpr std::size_t kMaxMessageText = 4096;
// Accounts kept from MANAGED_ACCTS; the rest of the list is dropped (counted
// as one cut text).
inline constexpr std::size_t kMaxAccounts = 1024;
// What ends a cut text: U+2026 HORIZONTAL ELLIPSIS in UTF-8.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// Versions announced in the hello and the lowest negotiated version accepted.
inline constexpr int kClientMinVersion = 100;
inline constexpr int kClientMaxVersion = 200;
inline constexpr int kMinAcceptedVersion = 164;

// Server version gates used by this codec.
inline constexpr int kVersionContractIssuerId = 176;  // reqContractDetails gains issuerId
inline constexpr int kVersionFundData = 179;          // CONTRACT_DATA fund block (FUND only)
inline constexpr int kVersionLastTradeDate = 182;     // CONTRACT_DATA lastTradeDate
inline constexpr int kVersionIneligibility = 186;     // CONTRACT_DATA ineligibility reasons
inline constexpr int kVersionErrorTime = 194;         // ERR_MSG drops version, adds errorTime
inline constexpr int kVersionSmartDepth = 146;        // isSmartDepth in reqMktDepth, cancel, L2
inline constexpr int kVersionEncodeAscii7 = 153;      // \uXXXX escapes in longName, error texts
inline constexpr int kVersionAdvancedReject = 166;    // ERR_MSG advancedOrderRejectJson (< 194)
inline constexpr int kVersionSizeRules = 164;         // CONTRACT_DATA size rules, no version field
inline constexpr int kVersionMarketRules = 126;       // marketRuleIds, REQ_MARKET_RULE
inline constexpr int kVersionTickByTick = 137;        // reqTickByTickData exists
inline constexpr int kVersionLinking = 70;            // display groups (TWS's linked windows)
inline constexpr int kVersionTickByTickIgnoreSize = 140;  // numberOfTicks, ignoreSize
inline constexpr int kVersionHistoricalTicks = 130;       // reqHistoricalTicks exists

// Incoming message ids handled by the client; every other id is skipped by length.
enum class InMsg : int {
    Error = 4,
    NextValidId = 9,
    ContractData = 10,
    MarketDepth = 12,
    MarketDepthL2 = 13,
    ManagedAccounts = 15,
    CurrentTime = 49,  // the answer to the client's probe (REQ_CURRENT_TIME)
    ContractDataEnd = 52,
    DisplayGroupList = 67,
    DisplayGroupUpdated = 68,
    MarketRule = 93,           // the answer to REQ_MARKET_RULE
    HistoricalTicksLast = 98,  // past prints: the tick-by-tick request's back-fill
    TickByTick = 99,
};

// Outgoing message ids.
enum class OutMsg : int {
    ReqIds = 8,  // not sent by the client; the simulator answers it
    ReqContractData = 9,
    ReqMktDepth = 10,
    CancelMktDepth = 11,
    ReqCurrentTime = 49,  // the client's probe of a TWS that may hang
    QueryDisplayGroups = 67,
    SubscribeToGroupEvents = 68,
    UpdateDisplayGroup = 69,
    UnsubscribeFromGroupEvents = 70,
    StartApi = 71,
    ReqMarketRule = 91,
    ReqHistoricalTicks = 96,
    ReqTickByTickData = 97,
    CancelTickByTickData = 98,
};

// ---------------------------------------------------------------------------
// Primitives

// Builds one frame field by field. Strings are written raw; a string holding
// a NUL byte would split the field and change the frame, so it is refused:
// finish() then returns an Error naming the field.
class FrameWriter {
  public:
    FrameWriter();
    // message_name appears in the Error text; it must outlive the writer (a literal).
    explicit FrameWriter(std::string_view message_name);
    FrameWriter& put(std::string_view s);
    FrameWriter& put(const char* s) { return put(std::string_view(s)); }  // not put(bool)
    FrameWriter& put(int v);
    FrameWriter& put(std::int64_t v);
    FrameWriter& put(bool v);
    // The shortest text that reads back: fixed notation from 1e-6 to 1e21
    // ("0.0001", "187.25"), exponent form outside; "Infinity", "-Infinity", "NaN".
    FrameWriter& put_double(double v);
    FrameWriter& put_empty();            // an unset ("max") value
    FrameWriter& put_decimal(double v);  // a Decimal size: NaN (unset) is written empty
    // The whole frame: 4-byte big-endian length + payload.
    Result<std::string> finish() &&;

  private:
    FrameWriter& put_raw(std::string_view s);  // text known to hold no NUL

    std::string buf_;
    int field_count_ = 0;
    std::optional<Error> error_;
    std::string_view name_;
};

// Splits a byte stream into frame payloads. feed() appends bytes; next()
// returns the next whole payload (valid until the next call of feed or next),
// nothing when more bytes are needed, or an Error for a length over
// kMaxPayload (the stream is then unusable: next() keeps returning that Error
// and feed() drops its bytes). Buffering is bounded by one frame plus the
// bytes fed since the last next(); consumed bytes are dropped in amortised
// linear time. One reader per connection; not thread-safe.
class FrameReader {
  public:
    void feed(const char* data, std::size_t size);
    void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
    Result<std::optional<std::string_view>> next();
    // next() for the reader's loop, without building a Result per frame:
    // Frame sets `payload`; Failed means error() holds what next() returns.
    enum class Step { Frame, NeedMore, Failed };
    Step next_frame(std::string_view& payload);
    // The Error of a failed stream; nullptr while it is usable.
    const Error* error() const { return error_ ? &*error_ : nullptr; }
    std::size_t buffered() const { return buf_.size() - pos_; }
    bool failed() const { return error_.has_value(); }

  private:
    std::string buf_;
    std::size_t pos_ = 0;
    std::optional<Error> error_;
};

// Reads the fields of one payload in order, the message id being field 1.
// The error is sticky, as FrameWriter's: the first failure (a missing field,
// a field without its NUL, a bad number, a value refused with fail()) is
// kept, the reader stops there, and every later getter returns an empty
// value (0, "", nothing) without reading. A decoder reads its fields as a
// straight list and checks once at the end with finish(), which returns the
// first Error instead of a record read only in part.
//
// Number forms accepted are those TWS writes: decimal integers, "1.0E-4",
// "Infinity", "-Infinity", "NaN"; an empty field is 0 for ints and doubles.
// Parsing ignores the locale. A double beyond the range reads as +-Infinity
// (or 0 below it), as Java's parser gives. The plain forms (short decimal
// integers and decimals) are read in one pass over the field's bytes.
//
// Errors name the message, the 1-based field index and the field name when
// one is given: `MARKET_DEPTH_L2 field 8 (price): "x" is not a number`.
// index() is the number of fields read so far. The payload must outlive the
// reader and the views it returns. Not thread-safe.
class FieldReader {
  public:
    // message_name appears in the Error text; it must outlive the reader.
    explicit FieldReader(std::string_view payload, std::string_view message_name = "message");

    std::string_view read_string(const char* field = nullptr);
    // A text field as a string of at most `max_bytes`, cut by cut_text() when
    // longer (counted in texts_cut()).
    std::string read_text(const char* field, std::size_t max_bytes);
    // The same with \uXXXX escapes decoded to UTF-8 first; only a bounded
    // prefix of a long field is decoded.
    std::string read_unescaped(const char* field, std::size_t max_bytes);
    int read_int(const char* field = nullptr);
    std::int64_t read_int64(const char* field = nullptr);
    bool read_bool(const char* field = nullptr);  // an integer, non-zero being true
    double read_double(const char* field = nullptr);
    // A Decimal size; the unset forms (empty, 2147483647, 9223372036854775807,
    // -9223372036854775808, 1.7976931348623157E308) give NaN.
    double read_decimal(const char* field = nullptr);
    // A double that may be sent empty for "unset": nothing when empty.
    std::optional<double> read_opt_double(const char* field = nullptr);
    void skip(int count = 1);
    // Reads the message id and fails the reader unless it is `expected`
    // ("<message name>: message id 5, expected 4").
    void expect_id(int expected);
    template <class MessageId>
        requires std::is_enum_v<MessageId>
    void expect_id(MessageId expected) {
        expect_id(static_cast<int>(expected));
    }

    // Fails the reader (unless it failed already): the field just read, its
    // value quoted, then `why` ("is negative").
    void fail(const char* field, std::string_view value, std::string_view why);
    // The same with a whole text of its own.
    void fail(Error error);

    bool ok() const { return !error_; }
    // The first failure; nullptr while every read succeeded.
    const Error* error() const { return error_ ? &*error_ : nullptr; }
    // `value` when every read succeeded, else the first Error.
    template <class T>
    Result<T> finish(T value) const {
        if (error_) return *error_;
        return value;
    }
    bool at_end() const { return p_ == end_; }
    int index() const { return index_; }
    // `text` as kept from the wire: whole when it fits in `max_bytes`, else
    // cut by cut_text() and counted in texts_cut() (read_text's rule, for a
    // piece of a field).
    std::string bounded(std::string_view text, std::size_t max_bytes);
    // Texts cut by read_text / read_unescaped / bounded, or counted with note_cut().
    int texts_cut() const { return texts_cut_; }
    void note_cut() { ++texts_cut_; }

  private:
    bool split(std::string_view& out, const char* field);
    std::int64_t read_int64_slow(const char* field);
    double read_double_slow(const char* field);
    double read_decimal_slow(const char* field);
    void fail_split(const char* field);
    void fail_at(int index, const char* field, std::string_view what);

    const char* p_;    // the next field
    const char* end_;  // the payload's end; p_ == end_ once the reader failed
    int index_ = 0;
    int texts_cut_ = 0;
    std::optional<Error> error_;
    std::string_view name_;
};

// Decodes \uXXXX escapes (with surrogate pairs) into UTF-8; other text is
// copied unchanged; a malformed escape is kept as written.
std::string unescape_unicode(std::string_view text);

// How many leading bytes of `text` a text bounded to `max_bytes` keeps:
// all of them when it fits; otherwise at most max_bytes - kCutMark.size(),
// never ending inside a UTF-8 character (utf8_cut, core/utf8.hpp: bytes
// that are no UTF-8 lose at most three more). max_bytes must be larger than
// kCutMark.size() + 3.
std::size_t kept_bytes(std::string_view text, std::size_t max_bytes) noexcept;
// `text` when it fits in `max_bytes`; else its first kept_bytes() bytes
// followed by kCutMark (at most max_bytes in all).
std::string cut_text(std::string_view text, std::size_t max_bytes);

// The message id of a payload (its first field).
Result<int> message_id(std::string_view payload);

// The name of an incoming message id ("MARKET_DEPTH_L2"), for logging frames
// that are skipped; empty for an id this table does not know.
std::string_view in_message_name(int msg_id);

// Text for an Error: at most 64 bytes of the value in double quotes, with
// control bytes, non-ASCII bytes, quotes and backslashes as \xNN.
std::string quote_value(std::string_view value);

// ---------------------------------------------------------------------------
// Handshake

// The client hello: "API\0", then a length-prefixed "v<min>..<max>".
std::string encode_client_hello(int min_version = kClientMinVersion,
                                int max_version = kClientMaxVersion);

struct ServerHello {
    int server_version = 0;
    std::string connection_time;  // at most kMaxNameText
};
// The first frame from the server. A negative version (a redirect) is an Error.
Result<ServerHello> decode_server_hello(std::string_view payload);

// ---------------------------------------------------------------------------
// Requests (client -> TWS). Each returns the whole frame.

struct Contract {
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string currency = "USD";
    std::string primary_exchange;
    int con_id = 0;
};

Result<std::string> encode_start_api(int client_id, std::string_view optional_capabilities = {});
Result<std::string> encode_req_mkt_depth(int server_version, int req_id, const Contract& contract,
                                         int num_rows, bool smart_depth);
Result<std::string> encode_cancel_mkt_depth(int server_version, int req_id, bool smart_depth);
Result<std::string> encode_req_tick_by_tick(int server_version, int req_id,
                                            const Contract& contract, std::string_view tick_type,
                                            int number_of_ticks, bool ignore_size);
Result<std::string> encode_cancel_tick_by_tick(int req_id);
// REQ_CURRENT_TIME: `49`, version `1`. TWS answers with CURRENT_TIME at once.
Result<std::string> encode_req_current_time();
Result<std::string> encode_req_contract_details(int server_version, int req_id,
                                                const Contract& contract);
// Display groups (server version 70 on; before it each is refused):
// QUERY_DISPLAY_GROUPS `67`, `1`, reqId; SUBSCRIBE_TO_GROUP_EVENTS `68`, `1`,
// reqId, groupId; UPDATE_DISPLAY_GROUP `69`, `1`, reqId (the subscription's),
// contractInfo ("<conId>@<exchange>"); UNSUBSCRIBE_FROM_GROUP_EVENTS `70`,
// `1`, reqId.
Result<std::string> encode_query_display_groups(int server_version, int req_id);
Result<std::string> encode_subscribe_to_group_events(int server_version, int req_id, int group_id);
Result<std::string> encode_update_display_group(int server_version, int req_id,
                                                std::string_view contract_info);
Result<std::string> encode_unsubscribe_from_group_events(int server_version, int req_id);
// REQ_MARKET_RULE: `91`, `marketRuleId` (no version field). From server
// version kVersionMarketRules; TWS answers with MARKET_RULE.
Result<std::string> encode_req_market_rule(int server_version, int market_rule_id);
// REQ_HISTORICAL_TICKS: `96`, reqId, the contract (conId .. tradingClass),
// includeExpired `0`, startDateTime (empty), endDateTime, numberOfTicks,
// whatToShow `TRADES`, useRth `0`, ignoreSize `0`, miscOptions (empty); no
// version field. The prints up to `end_unix_s` (Unix seconds, written as
// TWS's UTC form "yyyymmdd-hh:mm:ss"), the newest `number_of_ticks` of them,
// regular hours or not. From server version kVersionHistoricalTicks; TWS
// answers with HISTORICAL_TICKS_LAST on the request id.
Result<std::string> encode_req_historical_ticks(int server_version, int req_id,
                                                const Contract& contract, std::int64_t end_unix_s,
                                                int number_of_ticks);
// TWS's UTC time form of `unix_s`: "yyyymmdd-hh:mm:ss".
std::string utc_date_time(std::int64_t unix_s);

// ---------------------------------------------------------------------------
// Incoming messages (TWS -> client)
//
// Every text is bounded as the constants above say; `texts_cut` is the
// number of the record's texts that were longer and are cut (0 for every
// record a real TWS sends).

struct ErrorMsg {
    int id = -1;  // -1: not tied to a request
    int code = 0;
    std::string message;                     // \uXXXX-unescaped from server version 153
    std::string advanced_order_reject_json;  // from 166; unescaped like message
    std::int64_t error_time_ms = 0;          // 0 before server version 194
    int texts_cut = 0;
};
Result<ErrorMsg> decode_error(std::string_view payload, int server_version);

struct NextValidId {
    std::int64_t order_id = 0;
};
Result<NextValidId> decode_next_valid_id(std::string_view payload);

struct ManagedAccounts {
    std::vector<std::string> accounts;  // empty items dropped; at most kMaxAccounts
    int texts_cut = 0;
};
Result<ManagedAccounts> decode_managed_accounts(std::string_view payload);

// MARKET_DEPTH (12) and MARKET_DEPTH_L2 (13); the former has no market maker.
struct DepthRecord {
    int req_id = 0;
    int position = 0;
    std::string market_maker;
    int operation = 0;  // 0 insert, 1 update, 2 delete (other values passed through)
    int side = 0;       // 1 bid, 0 ask (other values passed through)
    double price = 0;
    double size = 0;  // NaN when unset
    bool is_smart_depth = false;
    int texts_cut = 0;  // 1 when the market maker is cut
};
Result<DepthRecord> decode_market_depth(std::string_view payload, int server_version);
Result<DepthRecord> decode_market_depth_l2(std::string_view payload, int server_version);

// A MARKET_DEPTH_L2 record read in place: the market maker is a view into
// the payload, which must outlive it. A market maker over kMaxNameText is
// the view of its kept_bytes() with `market_maker_cut` set: the text the
// checked decoder returns is that view followed by kCutMark.
struct DepthRecordView {
    int req_id = 0;
    int position = 0;
    std::string_view market_maker;
    bool market_maker_cut = false;
    int operation = 0;
    int side = 0;
    double price = 0;
    double size = 0;  // NaN when unset
    bool is_smart_depth = false;
    const char* payload_end = nullptr;  // bytes up to here may be read
};
// The depth stream's reader: decode_market_depth_l2 in place, with the
// same fields, values and Errors, the market maker a view into the payload.
// False, with nothing else read, for a payload whose first field is not
// the id 13 (another message, or no readable id): the caller hands it on.
// True when `out` holds the record; an Error for a malformed record (`out`
// then holds nothing usable).
Result<bool> decode_market_depth_l2_in_place(std::string_view payload, int server_version,
                                             DepthRecordView& out);

// TICK_BY_TICK (99), every tick type. Fields that a type does not carry stay 0.
struct TickByTick {
    int req_id = 0;
    int tick_type = 0;      // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
    std::int64_t time = 0;  // Unix seconds
    double price = 0;
    double size = 0;
    int attr_mask = 0;
    std::string exchange;
    std::string special_conditions;
    double bid_price = 0;
    double ask_price = 0;
    double bid_size = 0;
    double ask_size = 0;
    double mid_point = 0;
    int texts_cut = 0;
    bool is_trade() const { return tick_type == 1 || tick_type == 2; }
};
Result<TickByTick> decode_tick_by_tick(std::string_view payload, int server_version);

// HISTORICAL_TICKS_LAST (98): `98`, `reqId`, `n`, then n x (`time`, `mask`,
// `price`, `size`, `exchange`, `specialConditions`; the mask comes before the
// price here, unlike TICK_BY_TICK), then `done`. TWS sends it for a
// tick-by-tick request with numberOfTicks > 0 (the last prints, before the
// live ones) and for REQ_HISTORICAL_TICKS of TRADES. At most
// kMaxHistoricalTicks ticks are taken: more is refused as malformed.
inline constexpr int kMaxHistoricalTicks = 10000;
struct HistoricalTickLast {
    std::int64_t time = 0;  // Unix seconds
    int attr_mask = 0;      // bit 0 pastLimit, bit 1 unreported
    double price = 0;
    double size = 0;
    std::string exchange;
    std::string special_conditions;
    bool operator==(const HistoricalTickLast&) const = default;
};
struct HistoricalTicksLast {
    int req_id = 0;
    std::vector<HistoricalTickLast> ticks;
    bool done = false;
    int texts_cut = 0;
};
Result<HistoricalTicksLast> decode_historical_ticks_last(std::string_view payload);

// CONTRACT_DATA (10): the fields the viewer uses, the rest read past by the
// version gates of the reference.
struct ContractDetails {
    int req_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string currency;
    std::string local_symbol;
    std::string market_name;
    std::string trading_class;
    std::int64_t con_id = 0;
    double min_tick = 0;
    std::string long_name;  // \uXXXX-unescaped from server version 153
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string stock_type;
    double min_size = 0;  // NaN when unset; 0 before server version 164
    double size_increment = 0;
    double suggested_size_increment = 0;
    // Comma lists, one market rule id for each valid exchange, in the same
    // order (rule ids from server version kVersionMarketRules).
    std::string valid_exchanges;
    std::string market_rule_ids;
    int texts_cut = 0;
};
Result<ContractDetails> decode_contract_data(std::string_view payload, int server_version);

struct ContractDataEnd {
    int req_id = 0;
};
Result<ContractDataEnd> decode_contract_data_end(std::string_view payload);

// The market rule id the contract details list for `exchange` (its place in
// valid_exchanges gives its place in market_rule_ids); none when the
// exchange is not listed or its id is not a positive number.
std::optional<int> market_rule_for(const ContractDetails& details, std::string_view exchange);

// MARKET_RULE: `93`, `marketRuleId`, `n`, then n × (`lowEdge`, `increment`):
// from each low edge up, prices move by the increment. At most
// kMaxPriceIncrements are taken: more is refused as malformed.
inline constexpr int kMaxPriceIncrements = 64;
struct PriceIncrement {
    double low_edge = 0;
    double increment = 0;
    bool operator==(const PriceIncrement&) const = default;
};
struct MarketRule {
    int market_rule_id = 0;
    std::vector<PriceIncrement> increments;
};
Result<MarketRule> decode_market_rule(std::string_view payload);

// CURRENT_TIME: `49`, version, `time` (seconds since the Unix epoch).
struct CurrentTime {
    std::int64_t time = 0;
};
Result<CurrentTime> decode_current_time(std::string_view payload);

// The most display groups a list holds (TWS has 7).
inline constexpr std::size_t kMaxDisplayGroups = 32;

// DISPLAY_GROUP_LIST: `67`, version, reqId, groups: the ids joined by "|"
// ("4|1|2|5|3|6|7", most used first; empty from IB Gateway, which has no
// windows). An id that is not a whole number from 1 to 99, or more than
// kMaxDisplayGroups of them, is refused.
struct DisplayGroupList {
    int req_id = 0;
    std::vector<int> groups;
};
Result<DisplayGroupList> decode_display_group_list(std::string_view payload);

// DISPLAY_GROUP_UPDATED: `68`, version, reqId, contractInfo (kMaxNameText):
// "none", "combo" or "<conId>@<exchange>".
struct DisplayGroupUpdated {
    int req_id = 0;
    std::string contract_info;
    int texts_cut = 0;
};
Result<DisplayGroupUpdated> decode_display_group_updated(std::string_view payload);

// What a group's contractInfo names: nothing ("none"), a combo, one contract
// by its id and exchange, or a text of no known form (kept, for the log).
struct GroupContract {
    enum class Kind { None, Combo, Contract, Unknown } kind = Kind::None;
    int con_id = 0;  // Contract: positive
    std::string exchange;
};
GroupContract parse_group_contract(std::string_view contract_info);
// "<conId>@<exchange>", as UPDATE_DISPLAY_GROUP says a contract.
std::string group_contract_info(int con_id, std::string_view exchange);

}  // namespace tapewell::ibkr::wire
