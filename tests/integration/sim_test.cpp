// The simulator seen from the wire: a plain blocking loopback socket and the
// shared codec, no client library. Every wait is bounded (poll with a
// deadline, or SimServer::wait_until); nothing sleeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/wire.hpp"
#include "tws-sim/depth_model.hpp"
#include "tws-sim/sim_server.hpp"
#include "tws-sim/sim_state_json.hpp"
#include "tws-sim/symbols.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace wire = tapewell::ibkr::wire;
namespace sim = tapewell::sim;

constexpr auto kWait = 10s;

// ---------------------------------------------------------------------------
// A blocking client over the shared codec.

struct Msg {
    enum Kind { Frame, Timeout, Eof, Corrupt } kind = Timeout;
    std::string payload;
    int id = 0;
};

class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (!connected_) connect_errno_ = errno;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { ::close(fd_); }
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int connect_errno() const { return connect_errno_; }
    int version() const { return version_; }
    const wire::FrameReader& reader() const { return reader_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the peer is gone; the next read reports it
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send_frame(const tapewell::Result<std::string>& frame) {
        ASSERT_TRUE(frame.ok()) << frame.error().text;
        send(std::string_view(*frame));
    }

    // The next whole frame, waiting at most `timeout`.
    Msg next(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto got = reader_.next();
            if (!got) return Msg{Msg::Corrupt, got.error().text, 0};
            if (*got) {
                Msg m{Msg::Frame, std::string(**got), 0};
                auto id = wire::message_id(m.payload);
                m.id = id ? *id : -1;
                return m;
            }
            if (eof_) return Msg{Msg::Eof, {}, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Msg{Msg::Timeout, {}, 0};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            reader_.feed(buf, static_cast<std::size_t>(n));
        }
    }

    // The next frame that is not a farm notice (ERR_MSG with id -1, 2100..2199).
    Msg next_skipping_notices(std::chrono::milliseconds timeout = kWait) {
        for (;;) {
            Msg m = next(timeout);
            if (m.kind != Msg::Frame || m.id != 4) return m;
            auto e = wire::decode_error(m.payload, version_);
            if (!e || e->id != -1 || e->code < 2100 || e->code > 2199) return m;
        }
    }

    // Hello and server version; 0 when the server does not answer with one.
    int hello(int min_version = 100, int max_version = 200) {
        send(wire::encode_client_hello(min_version, max_version));
        Msg m = next();
        if (m.kind != Msg::Frame) return 0;
        auto h = wire::decode_server_hello(m.payload);
        if (!h) return 0;
        version_ = h->server_version;
        connection_time_ = h->connection_time;
        return version_;
    }
    const std::string& connection_time() const { return connection_time_; }

    void start_api(int client_id) { send_frame(wire::encode_start_api(client_id)); }

    // Hello + START_API + the session start up to NEXT_VALID_ID and the
    // three farm notices. Returns false if anything else came.
    bool handshake(int client_id = 7, int max_version = 200) {
        if (hello(100, max_version) == 0) return false;
        start_api(client_id);
        int seen_accounts = 0, seen_next_id = 0, notices = 0;
        while (notices < 3) {
            Msg m = next();
            if (m.kind != Msg::Frame) return false;
            if (m.id == 15) ++seen_accounts;
            if (m.id == 9) ++seen_next_id;
            if (m.id == 4) ++notices;
        }
        return seen_accounts == 1 && seen_next_id == 1;
    }

    void req_details(int req_id, const std::string& symbol) {
        wire::Contract k;
        k.symbol = symbol;
        send_frame(wire::encode_req_contract_details(version_, req_id, k));
    }
    void req_depth(int req_id, const std::string& symbol, int rows) {
        wire::Contract k;
        k.symbol = symbol;
        send_frame(wire::encode_req_mkt_depth(version_, req_id, k, rows, true));
    }
    void cancel_depth(int req_id) {
        send_frame(wire::encode_cancel_mkt_depth(version_, req_id, true));
    }
    void req_trades(int req_id, const std::string& symbol) {
        wire::Contract k;
        k.symbol = symbol;
        send_frame(wire::encode_req_tick_by_tick(version_, req_id, k, "AllLast", 0, false));
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    int connect_errno_ = 0;
    bool eof_ = false;
    int version_ = 0;
    std::string connection_time_;
    wire::FrameReader reader_;
};

struct Server {
    explicit Server(sim::SimOptions o = {}) : sim(std::move(o)) {
        auto p = sim.start();
        if (!p) ADD_FAILURE() << p.error().text;
        port = p ? *p : 0;
    }
    sim::SimServer sim;
    std::uint16_t port = 0;
};

sim::SimOptions fast(std::string_view scenarios = {}) {
    sim::SimOptions o;
    o.depth_rate = 5000;
    o.trade_rate = 0;
    EXPECT_TRUE(sim::apply_scenarios(scenarios, o).ok());
    return o;
}

wire::ErrorMsg expect_error(const Msg& m, int version) {
    EXPECT_EQ(m.kind, Msg::Frame);
    EXPECT_EQ(m.id, 4) << "payload: " << wire::quote_value(m.payload);
    auto e = wire::decode_error(m.payload, version);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
    return e.ok() ? *e : wire::ErrorMsg{};
}

std::size_t field_count(std::string_view payload) {
    return static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '\0'));
}

// ---------------------------------------------------------------------------
// Two ways of reading a depth stream: one that shifts rows on insert and
// delete (IB's sample client), one that stores rows under their position
// (this viewer). The simulator promises that both see the same book, and the
// checker states why: inserts only at the end, deletes only of the last row.

class DepthReaders {
  public:
    void apply(const wire::DepthRecord& r) {
        const bool bid = r.side == 1;
        auto& shifting = bid ? shift_bids_ : shift_asks_;
        auto& keyed = bid ? key_bids_ : key_asks_;
        const auto pos = static_cast<std::size_t>(r.position);
        const sim::SimBookRow row{r.position, r.market_maker, r.price, r.size};
        switch (r.operation) {
            case 0:
                EXPECT_EQ(pos, shifting.size()) << "insert not at the first free position";
                ++inserts_;
                shifting.insert(
                    shifting.begin() + static_cast<std::ptrdiff_t>(std::min(pos, shifting.size())),
                    row);
                keyed[r.position] = row;
                break;
            case 1:
                EXPECT_LT(pos, shifting.size()) << "update of an absent row";
                if (pos < shifting.size()) shifting[pos] = row;
                keyed[r.position] = row;
                break;
            case 2:
                EXPECT_EQ(pos + 1, shifting.size()) << "delete of a row that is not the last";
                ++deletes_;
                if (pos < shifting.size())
                    shifting.erase(shifting.begin() + static_cast<std::ptrdiff_t>(pos));
                keyed.erase(r.position);
                break;
            default:
                ADD_FAILURE() << "operation " << r.operation;
        }
        // Positions of the shifting reader are its indexes.
        for (std::size_t i = 0; i < shifting.size(); ++i)
            shifting[i].position = static_cast<int>(i);
        // Never crossed or locked, after every single change.
        if (!shift_bids_.empty() && !shift_asks_.empty()) {
            double max_bid = 0, min_ask = 1e300;
            for (const auto& b : shift_bids_) max_bid = std::max(max_bid, b.price);
            for (const auto& a : shift_asks_) min_ask = std::min(min_ask, a.price);
            EXPECT_LT(max_bid, min_ask) << "book crossed after record " << applied_;
        }
        ++applied_;
    }

    void clear() {
        shift_bids_.clear();
        shift_asks_.clear();
        key_bids_.clear();
        key_asks_.clear();
    }

    sim::SimBook shifting() const { return {shift_bids_, shift_asks_}; }
    sim::SimBook keyed() const {
        sim::SimBook b;
        for (const auto& [p, r] : key_bids_) b.bids.push_back(r);
        for (const auto& [p, r] : key_asks_) b.asks.push_back(r);
        return b;
    }
    std::uint64_t applied() const { return applied_; }
    std::uint64_t inserts() const { return inserts_; }
    std::uint64_t deletes() const { return deletes_; }

  private:
    std::vector<sim::SimBookRow> shift_bids_, shift_asks_;
    std::map<int, sim::SimBookRow> key_bids_, key_asks_;
    std::uint64_t applied_ = 0, inserts_ = 0, deletes_ = 0;
};

// What a depth consumer saw besides the rows.
struct StreamLog {
    std::vector<int> error_codes;  // ERR_MSG codes for the depth request
    std::uint64_t skipped =
        0;  // frames a client must skip: unknown ids, unknown req ids, bad fields
    std::uint64_t trades = 0;
};

// Reads frames, applying depth records for `req_id`, until `done()` holds.
template <class Done>
void consume(RawClient& c, int req_id, DepthReaders& readers, StreamLog& log, Done done) {
    while (!done()) {
        Msg m = c.next();
        ASSERT_EQ(m.kind, Msg::Frame) << "stream ended early: " << m.payload;
        if (m.id == 13) {
            auto r = wire::decode_market_depth_l2(m.payload, c.version());
            if (!r || r->req_id != req_id) {
                ++log.skipped;
                continue;
            }
            readers.apply(*r);
        } else if (m.id == 4) {
            auto e = wire::decode_error(m.payload, c.version());
            ASSERT_TRUE(e.ok()) << e.error().text;
            if (e->id != req_id) continue;
            log.error_codes.push_back(e->code);
            if (e->code == 317) readers.clear();
        } else if (m.id == 99) {
            auto t = wire::decode_tick_by_tick(m.payload, c.version());
            ASSERT_TRUE(t.ok()) << t.error().text;
            ++log.trades;
        } else {
            ++log.skipped;
        }
    }
}

// Stops the depth of (connection, req_id), reads everything it was sent and
// checks that both readers hold exactly the simulator's book.
void drain_and_compare(Server& s, RawClient& c, int conn, int req_id, DepthReaders& readers,
                       StreamLog& log) {
    s.sim.pause_depth(conn, req_id);
    ASSERT_TRUE(s.sim.wait_until([&](const sim::SimState& st) {
        auto* d = st.depth_subscription(conn, req_id);
        return d && d->paused;
    }));
    const auto state = s.sim.snapshot();
    const auto* sub = state.depth_subscription(conn, req_id);
    ASSERT_NE(sub, nullptr);
    // Records before the last reset were applied to a book that was cleared.
    consume(c, req_id, readers, log, [&] {
        return std::count(log.error_codes.begin(), log.error_codes.end(), 317) ==
                   static_cast<std::ptrdiff_t>(sub->resets) &&
               readers.applied() >= sub->records_sent;
    });
    EXPECT_EQ(readers.applied(), sub->records_sent);
    EXPECT_EQ(readers.shifting(), sub->book);
    EXPECT_EQ(readers.keyed(), sub->book);
}

// ---------------------------------------------------------------------------
// Handshake

// Depth rows (MARKET_DEPTH_L2) read until the simulator closes; any other
// frame is skipped, anything but a frame or the end fails the test (-1).
int depth_rows_until_eof(RawClient& client) {
    int rows = 0;
    for (;;) {
        Msg m = client.next();
        if (m.kind == Msg::Eof) return rows;
        if (m.kind != Msg::Frame) {
            ADD_FAILURE() << "a read failed before the end of the stream";
            return -1;
        }
        if (m.id == 13) ++rows;
    }
}

TEST(SimHandshake, SessionStartsWithAccountsNextIdAndFarmNotices) {
    Server s;
    RawClient c(s.port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.hello(), 200);
    EXPECT_EQ(c.connection_time().size(), std::string("20250102 09:29:58 GMT").size());
    c.start_api(7);

    Msg accounts = c.next();
    ASSERT_EQ(accounts.id, 15);
    auto acc = wire::decode_managed_accounts(accounts.payload);
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(acc->accounts, std::vector<std::string>{"DU1234567"});
    Msg next_id = c.next();
    ASSERT_EQ(next_id.id, 9);
    std::vector<int> codes;
    for (int i = 0; i < 3; ++i) {
        const auto e = expect_error(c.next(), 200);
        EXPECT_EQ(e.id, -1);
        EXPECT_GT(e.error_time_ms, 0);
        codes.push_back(e.code);
    }
    EXPECT_EQ(codes, (std::vector<int>{2104, 2106, 2158}));
    EXPECT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
        return st.client_ids() == std::vector<int>{7} && st.open_connections() == 1;
    }));
}

TEST(SimHandshake, NegotiatesTheLowerMaximumAndRefusesWithoutOverlap) {
    struct Case {
        int sim_max, client_min, client_max, expected;  // 0: closed without answer
    };
    for (const Case k : {Case{200, 100, 200, 200}, Case{176, 100, 200, 176},
                         Case{200, 100, 187, 187}, Case{176, 190, 200, 0}}) {
        sim::SimOptions o;
        o.max_version = k.sim_max;
        Server s(o);
        RawClient c(s.port);
        EXPECT_EQ(c.hello(k.client_min, k.client_max), k.expected)
            << "sim max " << k.sim_max << ", client " << k.client_min << ".." << k.client_max;
        if (k.expected == 0) {
            EXPECT_EQ(c.next().kind, Msg::Eof);
        }
    }
}

TEST(SimHandshake, BadPrefixIsClosed) {
    Server s;
    RawClient c(s.port);
    c.send(std::string_view("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.next().kind, Msg::Eof);
}

TEST(SimHandshake, DuplicateClientIdGets326AndIsClosed) {
    Server s;
    RawClient first(s.port);
    ASSERT_TRUE(first.handshake(42));
    RawClient second(s.port);
    ASSERT_EQ(second.hello(), 200);
    second.start_api(42);
    const auto e = expect_error(second.next(), 200);
    EXPECT_EQ(e.id, -1);
    EXPECT_EQ(e.code, 326);
    EXPECT_EQ(
        e.message,
        "Unable to connect as the client id is already in use. Retry with a unique client id.");
    EXPECT_EQ(second.next().kind, Msg::Eof);

    // The first session is untouched, and the id is free again once it closes.
    first.req_details(1, "AAPL");
    EXPECT_EQ(first.next().id, 10);
    EXPECT_TRUE(s.sim.wait_until(
        [](const sim::SimState& st) { return st.client_ids() == std::vector<int>{42}; }));
}

TEST(SimHandshake, RefuseIdsRefusesTheFirstStartsOfTheRun) {
    Server s(fast("refuse-ids=2"));
    for (int id : {5, 6}) {
        RawClient c(s.port);
        ASSERT_EQ(c.hello(), 200);
        c.start_api(id);
        EXPECT_EQ(expect_error(c.next(), 200).code, 326) << "client id " << id;
        EXPECT_EQ(c.next().kind, Msg::Eof);
    }
    RawClient third(s.port);
    EXPECT_TRUE(third.handshake(5));
}

TEST(SimHandshake, UnreadableRequestGets320ThenClose) {
    Server s;
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    // reqMktDepth whose version and request id are no numbers.
    wire::FrameWriter w;
    w.put(10).put("five").put("x");
    c.send_frame(std::move(w).finish());
    const auto e = expect_error(c.next(), 200);
    EXPECT_EQ(e.id, -1);
    EXPECT_EQ(e.code, 320);
    EXPECT_EQ(c.next().kind, Msg::Eof);
}

TEST(SimHandshake, SilentAndClosingHandshakes) {
    {
        Server s(fast("handshake-silent"));
        RawClient c(s.port);
        c.send(wire::encode_client_hello());
        // Nothing may come: a short bounded look is the only way to see silence.
        EXPECT_EQ(c.next(300ms).kind, Msg::Timeout);
        EXPECT_EQ(s.sim.snapshot().open_connections(), 1u);
    }
    {
        Server s(fast("close-in-handshake"));
        RawClient c(s.port);
        c.send(wire::encode_client_hello());
        EXPECT_EQ(c.next().kind, Msg::Eof);
    }
}

// ---------------------------------------------------------------------------
// Error layout and contract details by version

class SimVersioned : public ::testing::TestWithParam<int> {};

TEST_P(SimVersioned, ErrorsAndContractDataUseTheNegotiatedLayout) {
    const int version = GetParam();
    sim::SimOptions o;
    o.max_version = version;
    Server s(o);
    RawClient c(s.port);
    ASSERT_EQ(c.hello(), version);
    c.start_api(1);
    ASSERT_EQ(c.next().id, 15);
    ASSERT_EQ(c.next().id, 9);
    const Msg notice = c.next();
    const auto e = expect_error(notice, version);
    EXPECT_EQ(e.code, 2104);
    EXPECT_EQ(e.message, "Market data farm connection is OK:usfarm");
    // Below 194: "4|2|id|code|text|json"; from 194: "4|id|code|text|json|time".
    EXPECT_EQ(field_count(notice.payload), 6u);
    EXPECT_EQ(notice.payload.substr(0, 4),
              version < 194 ? std::string("4\0002\000", 4) : std::string("4\0-1", 4));
    EXPECT_EQ(e.error_time_ms > 0, version >= 194);
    c.next();
    c.next();

    c.req_details(1000, "AAPL");
    const Msg data = c.next();
    ASSERT_EQ(data.id, 10);
    // 44 fields at 200; 182 adds lastTradeDate, 186 the ineligibility count.
    EXPECT_EQ(field_count(data.payload), version >= 186 ? 44u : 42u);
    auto d = wire::decode_contract_data(data.payload, version);
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(d->req_id, 1000);
    EXPECT_EQ(d->symbol, "AAPL");
    EXPECT_EQ(d->long_name, "APPLE INC");
    EXPECT_EQ(d->industry, "Technology");
    EXPECT_EQ(d->category, "Computers");
    EXPECT_EQ(d->con_id, 265598);
    auto end = wire::decode_contract_data_end(c.next().payload);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->req_id, 1000);

    // Depth rows carry the smart-depth flag at both versions (it exists from 146).
    c.req_depth(5, "MSFT", 3);
    EXPECT_EQ(expect_error(c.next(), version).code, 2152);
    const Msg row = c.next();
    ASSERT_EQ(row.id, 13);
    auto r = wire::decode_market_depth_l2(row.payload, version);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r->is_smart_depth);
}

INSTANTIATE_TEST_SUITE_P(Versions, SimVersioned, ::testing::Values(176, 200));

TEST(SimDetails, TableLookupsUnknownSymbolsAndSeveralMatches) {
    Server s;
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());

    // Unknown: error 200 for the request, and no END for it (the next frames
    // already answer the following request).
    c.req_details(1, "NOPE");
    c.req_details(2, "SPY");
    const auto e = expect_error(c.next(), 200);
    EXPECT_EQ(e.id, 1);
    EXPECT_EQ(e.code, 200);
    EXPECT_EQ(e.message, "No security definition has been found for the request");
    auto spy = wire::decode_contract_data(c.next().payload, 200);
    ASSERT_TRUE(spy.ok());
    EXPECT_EQ(spy->req_id, 2);
    EXPECT_EQ(spy->stock_type, "ETF");
    EXPECT_EQ(wire::decode_contract_data_end(c.next().payload)->req_id, 2);

    // Several contracts, then one END; the first is class B.
    c.req_details(3, "BRK");
    auto b = wire::decode_contract_data(c.next().payload, 200);
    auto a = wire::decode_contract_data(c.next().payload, 200);
    ASSERT_TRUE(b.ok() && a.ok());
    EXPECT_EQ(b->local_symbol, "BRK B");
    EXPECT_EQ(a->local_symbol, "BRK A");
    EXPECT_EQ(c.next().id, 52);

    // A listing without industry or category.
    c.req_details(4, "ZVZZT");
    auto z = wire::decode_contract_data(c.next().payload, 200);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(z->industry, "");
    EXPECT_EQ(z->category, "");
    EXPECT_EQ(c.next().id, 52);
}

// TWS's linked windows: the list, a subscription told the group's contract
// at once and at every change another client makes, and that contract looked
// up by its id alone.
TEST(SimGroups, ListSubscribeEchoAndLookupById) {
    Server s;
    RawClient a(s.port), b(s.port);
    ASSERT_TRUE(a.handshake(7));
    ASSERT_TRUE(b.handshake(8));
    a.send_frame(wire::encode_query_display_groups(200, 1));
    const auto list = wire::decode_display_group_list(a.next().payload);
    ASSERT_TRUE(list.ok()) << list.error().text;
    EXPECT_EQ(list->groups, (std::vector<int>{4, 1, 2, 5, 3, 6, 7}));

    a.send_frame(wire::encode_subscribe_to_group_events(200, 2, 3));
    EXPECT_EQ(wire::decode_display_group_updated(a.next().payload)->contract_info, "none");
    b.send_frame(wire::encode_subscribe_to_group_events(200, 5, 3));
    EXPECT_EQ(wire::decode_display_group_updated(b.next().payload)->contract_info, "none");
    // b leads: a hears it, b itself does not.
    b.send_frame(wire::encode_update_display_group(200, 5, "272093@SMART"));
    const auto heard = wire::decode_display_group_updated(a.next().payload);
    ASSERT_TRUE(heard.ok());
    EXPECT_EQ(heard->req_id, 2);
    EXPECT_EQ(heard->contract_info, "272093@SMART");

    wire::Contract by_id;
    by_id.con_id = 272093;
    by_id.sec_type = "";
    by_id.currency = "";
    by_id.exchange = "";
    a.send_frame(wire::encode_req_contract_details(200, 9, by_id));
    const auto msft = wire::decode_contract_data(a.next().payload, 200);
    ASSERT_TRUE(msft.ok()) << msft.error().text;
    EXPECT_EQ(msft->symbol, "MSFT");
    EXPECT_EQ(wire::decode_contract_data_end(a.next().payload)->req_id, 9);

    a.send_frame(wire::encode_unsubscribe_from_group_events(200, 2));
    b.send_frame(wire::encode_update_display_group(200, 5, "265598@SMART"));
    a.send_frame(wire::encode_query_display_groups(200, 10));  // the next thing a hears
    EXPECT_EQ(wire::decode_display_group_list(a.next().payload)->req_id, 10);
    EXPECT_EQ(s.sim.snapshot().count(sim::RequestKind::DisplayGroup), 7u);
}

// group-changes: the scripted picks of a trader in TWS's linked windows, in
// order; after a stock the next pick waits for a depth request for it.
TEST(SimGroups, ScriptedChangesWaitForTheStockToBeAskedFor) {
    Server s(fast("group-changes=0:2:272093/0:2:none/0:2:combo"));
    RawClient a(s.port);
    ASSERT_TRUE(a.handshake(7));
    a.send_frame(wire::encode_subscribe_to_group_events(200, 3, 2));
    // Only group 68 frames are read here: nothing else is asked for yet.
    const auto heard = [&]() -> std::string {
        for (;;) {
            const Msg m = a.next();
            if (m.kind != Msg::Frame) return "<" + m.payload + ">";
            if (m.id != 68) continue;  // depth rows, once asked for
            auto u = wire::decode_display_group_updated(m.payload);
            EXPECT_TRUE(u.ok());
            EXPECT_EQ(u->req_id, 3);
            return u.ok() ? u->contract_info : "";
        }
    };
    EXPECT_EQ(heard(), "none");  // the answer to the subscription
    EXPECT_EQ(heard(), "272093@SMART");
    // Not the next step yet: the list asked for now comes first.
    a.send_frame(wire::encode_query_display_groups(200, 4));
    EXPECT_EQ(a.next().id, 67);
    a.req_depth(5, "MSFT", 5);
    EXPECT_EQ(heard(), "none");
    EXPECT_EQ(heard(), "combo");  // "none" is no stock: nothing to wait for
    const auto requests = s.sim.snapshot().requests;
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const sim::RequestRecord& r) {
                                return r.kind == sim::RequestKind::DisplayGroup && r.rows == 2;
                            }),
              1);
}

TEST(SimScenarios, GroupChangesTakeTheirSteps) {
    sim::SimOptions o;
    ASSERT_TRUE(sim::apply_scenarios("group-changes=500:1:272093/1000:7:none/0:3:combo/"
                                     "10:1:495512563@CME,stall-depth",
                                     o)
                    .ok());
    EXPECT_EQ(o.scenarios.group_changes,
              (std::vector<sim::GroupChangeStep>{{500ms, 1, "272093@SMART"},
                                                 {1000ms, 7, "none"},
                                                 {0ms, 3, "combo"},
                                                 {10ms, 1, "495512563@CME"}}));
    EXPECT_TRUE(o.scenarios.stall_depth);
    struct Bad {
        const char* item;
        const char* says;
    };
    for (const Bad k :
         {Bad{"group-changes", "needs its steps"}, Bad{"group-changes=500:1", "MS:GROUP:CONTRACT"},
          Bad{"group-changes=500:8:none", "GROUP must be 1..7"},
          Bad{"group-changes=500:0:none", "GROUP must be 1..7"},
          Bad{"group-changes=x:1:none", "is not a whole number"},
          Bad{"group-changes=86400001:1:none", "at most"},
          Bad{"group-changes=5:1:AAPL", "is not a conId"},
          Bad{"group-changes=5:1:0", "is not a conId"},
          Bad{"group-changes=5:1:265598@", "is not a conId"},
          Bad{"group-changes=5:1:none/", "MS:GROUP:CONTRACT"}}) {
        sim::SimOptions p;
        auto st = sim::apply_scenarios(std::string("empty-details,") + k.item, p);
        ASSERT_FALSE(st.ok()) << k.item;
        EXPECT_NE(st.error().text.find(k.says), std::string::npos) << st.error().text;
        EXPECT_FALSE(p.scenarios.empty_details) << k.item;
    }
}

TEST(SimDetails, EmptyAndSilentScenarios) {
    {
        Server s(fast("empty-details"));
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        c.req_details(9, "AAPL");
        const Msg m = c.next();
        ASSERT_EQ(m.id, 52);
        EXPECT_EQ(wire::decode_contract_data_end(m.payload)->req_id, 9);
    }
    {
        Server s(fast("details-silent"));
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        c.req_details(9, "AAPL");
        c.req_depth(10, "AAPL", 1);
        // The first answer is the depth request's: details got none.
        EXPECT_EQ(expect_error(c.next(), 200).id, 10);
        EXPECT_EQ(s.sim.snapshot().count(sim::RequestKind::ContractDetails), 1u);
    }
}

// ---------------------------------------------------------------------------
// Depth

TEST(SimDepth, InsertsThenChangesThatShiftingAndKeyedReadersAgreeOn) {
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    constexpr int kRows = 10;
    c.req_depth(1001, "AAPL", kRows);

    // The 2152 notice first, then every row as an insert, position by position.
    const auto notice = expect_error(c.next(), 200);
    EXPECT_EQ(notice.id, 1001);
    EXPECT_EQ(notice.code, 2152);
    DepthReaders readers;
    std::map<int, int> next_position;  // side -> position
    for (int i = 0; i < 2 * kRows; ++i) {
        auto r = wire::decode_market_depth_l2(c.next().payload, 200);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->operation, 0);
        EXPECT_EQ(r->position, next_position[r->side]++);
        readers.apply(*r);
    }
    const auto initial = readers.shifting();
    ASSERT_EQ(initial.bids.size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(initial.asks.size(), static_cast<std::size_t>(kRows));
    for (std::size_t i = 1; i < kRows; ++i) {
        EXPECT_LE(initial.bids[i].price, initial.bids[i - 1].price);
        EXPECT_GE(initial.asks[i].price, initial.asks[i - 1].price);
    }
    EXPECT_NEAR(initial.bids.front().price, 187.25, 0.02);

    StreamLog log;
    const std::uint64_t inserts0 = readers.inserts();
    consume(c, 1001, readers, log, [&] { return readers.applied() >= 3000; });
    drain_and_compare(s, c, 1, 1001, readers, log);
    // The walk moved the rows about: deletes and inserts at the ends happened.
    EXPECT_GT(readers.deletes(), 0u);
    EXPECT_GT(readers.inserts(), inserts0);

    // Venues, lots, and several venues at one price.
    const auto book = readers.keyed();
    std::map<double, int> per_price;
    const auto venues = sim::depth_venues();
    for (const auto* side : {&book.bids, &book.asks}) {
        for (const auto& r : *side) {
            ++per_price[r.price];
            EXPECT_NE(std::find(venues.begin(), venues.end(), r.market_maker), venues.end())
                << r.market_maker;
            EXPECT_EQ(static_cast<long long>(r.size) % 100, 0);
            EXPECT_GT(r.size, 0);
        }
    }
    EXPECT_GT(
        std::count_if(per_price.begin(), per_price.end(), [](auto& p) { return p.second > 1; }), 0);
}

TEST(SimDepth, SameSeedSameStream) {
    const auto first_records = [](std::uint64_t seed) {
        auto o = fast();
        o.seed = seed;
        Server s(o);
        RawClient c(s.port);
        EXPECT_TRUE(c.handshake());
        c.req_depth(1, "NVDA", 5);
        std::vector<std::string> out;
        while (out.size() < 300) {
            Msg m = c.next();
            if (m.kind != Msg::Frame) break;
            if (m.id == 13) out.push_back(m.payload);
        }
        return out;
    };
    const auto a = first_records(11);
    EXPECT_EQ(a.size(), 300u);
    EXPECT_EQ(a, first_records(11));
    EXPECT_NE(a, first_records(12));
}

TEST(SimDepth, CancelIsSilentAndRecorded) {
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(7, "AMD", 2);
    c.req_trades(8, "AMD");
    c.cancel_depth(7);
    c.send_frame(wire::encode_cancel_tick_by_tick(8));
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
        return st.cancels.size() == 2 && st.active_depth() == 0 && st.active_tick_by_tick() == 0;
    }));
    const auto st = s.sim.snapshot();
    EXPECT_EQ(st.cancels[0].kind, sim::RequestKind::CancelMktDepth);
    EXPECT_EQ(st.cancels[0].req_id, 7);
    EXPECT_EQ(st.cancels[1].kind, sim::RequestKind::CancelTickByTick);
    EXPECT_EQ(st.cancels[1].req_id, 8);
    // After the cancel no record for 7 is produced; whatever is in flight
    // ends with the records counted before it.
    const auto sent = st.depth_subscription(1, 7)->records_sent;
    c.req_details(99, "AMD");
    for (;;) {
        Msg m = c.next();
        ASSERT_EQ(m.kind, Msg::Frame);
        if (m.id == 10) break;
    }
    EXPECT_EQ(s.sim.snapshot().depth_subscription(1, 7)->records_sent, sent);
}

TEST(SimDepth, LimitsRefuseAndCanBeSwitchedOff) {
    {
        Server s(fast());
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        // Errors for requests, by request id, until `last` got one.
        std::map<int, std::vector<int>> codes;
        const auto errors_until = [&](int last) {
            while (codes[last].empty()) {
                Msg m = c.next();
                ASSERT_EQ(m.kind, Msg::Frame);
                if (m.id != 4) continue;
                const auto e = expect_error(m, 200);
                if (e.id > 0) codes[e.id].push_back(e.code);
            }
        };
        for (int id = 1; id <= 4; ++id) c.req_depth(id, "TSLA", 1);
        errors_until(4);
        EXPECT_EQ(codes[4], std::vector<int>{309});
        for (int id = 1; id <= 3; ++id) EXPECT_EQ(codes[id], std::vector<int>{2152}) << id;
        for (int id = 10; id <= 13; ++id) c.req_trades(id, "TSLA");
        errors_until(13);
        EXPECT_EQ(codes[13], std::vector<int>{10190});
        for (int id = 10; id <= 12; ++id) EXPECT_TRUE(codes[id].empty()) << id;
        EXPECT_EQ(s.sim.snapshot().active_depth(), 3u);
    }
    {
        auto o = fast();
        sim::disable_limits(o);
        Server s(o);
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        for (int id = 1; id <= 6; ++id) c.req_depth(id, "TSLA", 1);
        EXPECT_TRUE(
            s.sim.wait_until([](const sim::SimState& st) { return st.active_depth() == 6; }));
    }
}

TEST(SimDepth, MessageRateOverLimitGets100ThenClose) {
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    std::string burst;
    for (int i = 0; i < 60; ++i) burst += *wire::encode_cancel_tick_by_tick(i);
    c.send(std::string_view(burst));
    for (;;) {
        Msg m = c.next();
        ASSERT_EQ(m.kind, Msg::Frame) << "closed without error 100";
        if (m.id != 4) continue;
        const auto e = expect_error(m, 200);
        EXPECT_EQ(e.code, 100);
        EXPECT_EQ(e.id, -1);
        break;
    }
    EXPECT_EQ(c.next().kind, Msg::Eof);
}

TEST(SimDepth, RefusalScenarios) {
    struct Case {
        const char* scenario;
        bool depth;
        int code;
    };
    for (const Case k : {Case{"depth-refused", true, 10092}, Case{"depth-refused=309", true, 309},
                         Case{"trades-refused", false, 10189}}) {
        Server s(fast(k.scenario));
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        if (k.depth) {
            c.req_depth(3, "AAPL", 5);
        } else {
            c.req_trades(3, "AAPL");
        }
        const auto e = expect_error(c.next(), 200);
        EXPECT_EQ(e.id, 3) << k.scenario;
        EXPECT_EQ(e.code, k.code) << k.scenario;
    }
    // Unknown symbols are refused the same way as for details.
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(4, "NOPE", 5);
    EXPECT_EQ(expect_error(c.next(), 200).code, 200);
}

TEST(SimDepth, ResetsClearTheBookAndStartOverFromPositionZero) {
    Server s(fast("reset-317=40"));
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(2, "AMZN", 5);
    DepthReaders readers;
    StreamLog log;
    consume(c, 2, readers, log,
            [&] { return std::count(log.error_codes.begin(), log.error_codes.end(), 317) >= 3; });
    // The insert checker of DepthReaders saw every re-insert start at 0.
    s.sim.inject_reset(1, 2);  // and one on demand
    consume(c, 2, readers, log,
            [&] { return std::count(log.error_codes.begin(), log.error_codes.end(), 317) >= 4; });
    drain_and_compare(s, c, 1, 2, readers, log);
}

TEST(SimDepth, MalformedFramesAreWholeAndLeaveTheBookAlone) {
    auto o = fast("malformed=3,notices=25");
    o.trade_rate = 200;
    Server s(o);
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(6, "META", 8);
    c.req_trades(7, "META");
    DepthReaders readers;
    StreamLog log;
    consume(c, 6, readers, log, [&] { return readers.applied() >= 600 && log.trades >= 3; });
    drain_and_compare(s, c, 1, 6, readers, log);
    EXPECT_GE(log.skipped, 150u);  // one in three streamed records, give or take
    EXPECT_GT(std::count(log.error_codes.begin(), log.error_codes.end(), 2152), 10);
    // After a cancel, one more frame for the cancelled id is still in flight.
    c.cancel_depth(6);
    // (Garbage already queued before the cancel may come first; it never
    // decodes as a record of request 6.)
    for (;;) {
        Msg m = c.next();
        ASSERT_EQ(m.kind, Msg::Frame);
        if (m.id != 13) continue;
        auto late = wire::decode_market_depth_l2(m.payload, 200);
        if (late.ok() && late->req_id == 6) break;
    }
}

TEST(SimDepth, StallAndPauseStopDepthButNotTrades) {
    auto o = fast("stall-depth");
    o.trade_rate = 500;
    Server s(o);
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "SPY", 4);
    c.req_trades(2, "SPY");
    DepthReaders readers;
    StreamLog log;
    consume(c, 1, readers, log, [&] { return log.trades >= 20; });
    EXPECT_EQ(readers.applied(), 8u);  // the initial inserts only
    EXPECT_EQ(s.sim.snapshot().depth_subscription(1, 1)->records_sent, 8u);

    // A stalled subscription resumes on demand.
    s.sim.resume_depth(1, 1);
    consume(c, 1, readers, log, [&] { return readers.applied() >= 50; });
}

TEST(SimDepth, TradesAreAllLastPrintsNearTheBook) {
    auto o = fast();
    o.depth_rate = 50;
    o.trade_rate = 1000;
    Server s(o);
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "ABAT", 5);
    c.req_trades(2, "ABAT");
    int prints = 0;
    const auto trade_venues = sim::trade_venues();
    while (prints < 50) {
        Msg m = c.next();
        ASSERT_EQ(m.kind, Msg::Frame);
        if (m.id != 99) continue;
        auto t = wire::decode_tick_by_tick(m.payload, 200);
        ASSERT_TRUE(t.ok()) << t.error().text;
        EXPECT_EQ(t->req_id, 2);
        EXPECT_EQ(t->tick_type, 2);
        EXPECT_NEAR(t->price, 1.85, 0.5);
        EXPECT_GT(t->size, 0);
        EXPECT_GT(t->time, 1'600'000'000);
        EXPECT_NE(std::find(trade_venues.begin(), trade_venues.end(), t->exchange),
                  trade_venues.end());
        ++prints;
    }
}

// halt=N: after the Nth trade TWS's halt print (price 0, size 0, the
// past-limit bit), then nothing for N print periods, then the resumption
// (price 0, size 0, no bit) and trades again.
TEST(SimDepth, HaltScenarioSendsTheHaltAndTheResumptionPrints) {
    auto o = fast("halt=5");
    o.trade_rate = 1000;
    Server s(o);
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_trades(2, "ABAT");
    std::vector<std::string> seen;  // "trade", "halt", "resume"
    while (seen.size() < 10) {
        Msg m = c.next();
        ASSERT_EQ(m.kind, Msg::Frame);
        if (m.id != 99) continue;
        auto t = wire::decode_tick_by_tick(m.payload, 200);
        ASSERT_TRUE(t.ok()) << t.error().text;
        if (t->price == 0 && t->size == 0) {
            seen.push_back((t->attr_mask & 1) != 0 ? "halt" : "resume");
        } else {
            EXPECT_GT(t->price, 0);
            EXPECT_GT(t->size, 0);
            EXPECT_EQ(t->attr_mask & 1, 0);
            seen.push_back("trade");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"trade", "trade", "trade", "trade", "trade", "halt",
                                              "resume", "trade", "trade", "trade"}));
}

// ---------------------------------------------------------------------------
// Ends of streams

TEST(SimEnds, StreamEndClosesAfterExactlyNRecords) {
    Server s(fast("stream-end=57"));
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "GOOGL", 10);
    const int records = depth_rows_until_eof(c);
    EXPECT_EQ(records, 57);
    c.shutdown();
    EXPECT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.open_connections() == 0; }));
}

TEST(SimEnds, DropMidFrameLeavesAPartialFrame) {
    Server s(fast("drop-mid-frame=30"));
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "AAPL", 10);
    const int records = depth_rows_until_eof(c);
    EXPECT_EQ(records, 30);
    EXPECT_GT(c.reader().buffered(), 0u);
}

TEST(SimEnds, OversizeLengthPrefixCorruptsTheStream) {
    Server s(fast("oversize-frame=5"));
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "AAPL", 10);
    Msg m;
    int records = 0;
    do {
        m = c.next();
        if (m.id == 13) ++records;
    } while (m.kind == Msg::Frame);
    EXPECT_EQ(m.kind, Msg::Corrupt);
    EXPECT_EQ(records, 5);
}

TEST(SimEnds, DepthEndStopsTheDepthButNotTheConnection) {
    for (const char* scenario : {"depth-end=40", "firehose,depth-end=40"}) {
        SCOPED_TRACE(scenario);
        auto o = fast(scenario);
        o.trade_rate = 500;
        Server s(o);
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        c.req_depth(1, "AAPL", 10);
        c.req_trades(2, "AAPL");
        ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
            auto* d = st.depth_subscription(1, 1);
            return d && d->finished;
        }));
        // Everything sent before the end is ahead of these trades on the wire.
        DepthReaders readers;
        StreamLog log;
        const auto trades_then = s.sim.snapshot().trades_sent;
        consume(c, 1, readers, log, [&] { return log.trades >= trades_then + 20; });
        const auto state = s.sim.snapshot();
        const auto* sub = state.depth_subscription(1, 1);
        EXPECT_EQ(readers.applied(), 40u);
        EXPECT_EQ(sub->records_sent, 40u);
        EXPECT_TRUE(sub->active);
        EXPECT_EQ(readers.keyed(), sub->book);
        EXPECT_EQ(state.open_connections(), 1u);
    }
}

TEST(SimEnds, CloseConnectionOnDemand) {
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    s.sim.close_connection(1);
    EXPECT_EQ(c.next_skipping_notices().kind, Msg::Eof);
    c.shutdown();
    EXPECT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.open_connections() == 0; }));
}

// ---------------------------------------------------------------------------
// Firehose

TEST(SimFirehose, CountedRecordsKeepTheBookExact) {
    auto o = fast("firehose=200000");
    sim::disable_limits(o);
    Server s(o);
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "NVDA", 20);
    DepthReaders readers;
    StreamLog log;
    consume(c, 1, readers, log, [&] { return readers.applied() >= 200000; });
    ASSERT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.depth_records_sent == 200000; }));
    const auto state = s.sim.snapshot();
    const auto* sub = state.depth_subscription(1, 1);
    EXPECT_EQ(readers.shifting(), sub->book);
    EXPECT_EQ(readers.keyed(), sub->book);
}

// ---------------------------------------------------------------------------
// IB connectivity, farms, restarts, port resets and dead links

// What came on a connection up to an ERR_MSG with id -1 and a given code.
struct UpTo {
    bool found = false;
    wire::ErrorMsg error;
    int rows = 0;    // depth records before it, of any request
    int trades = 0;  // trades before it
};

// Reads up to the ERR_MSG with id -1 and `code`, applying the depth records
// of `req_id` to `readers` when there are readers.
UpTo read_to_code(RawClient& c, int code, DepthReaders* readers = nullptr, int req_id = 0) {
    UpTo out;
    for (;;) {
        Msg m = c.next();
        if (m.kind != Msg::Frame) {
            ADD_FAILURE() << "no error " << code << " before "
                          << (m.kind == Msg::Eof ? "the end of stream" : "the deadline");
            return out;
        }
        if (m.id == 13) {
            ++out.rows;
            auto r = wire::decode_market_depth_l2(m.payload, c.version());
            if (readers && r.ok() && r->req_id == req_id) readers->apply(*r);
        } else if (m.id == 99) {
            ++out.trades;
        } else if (m.id == 4) {
            auto e = wire::decode_error(m.payload, c.version());
            if (e.ok() && e->id == -1 && e->code == code) {
                out.found = true;
                out.error = *e;
                return out;
            }
        }
    }
}

// A control call of the simulator, for tables of cases.
using Control = void (*)(sim::SimServer&);

TEST(SimConnectivity, NoticesCarryTheirTextsToEverySessionAndSetTheFlow) {
    struct Step {
        Control call;
        int code;
        const char* text;
        bool flowing_after;
    };
    const Step steps[] = {
        {[](sim::SimServer& s) { s.send_connectivity(1100); }, 1100,
         "Connectivity between IB and Trader Workstation has been lost.", false},
        {[](sim::SimServer& s) { s.send_connectivity(1102); }, 1102,
         "Connectivity between IB and Trader Workstation has been restored - data maintained.",
         true},
        {[](sim::SimServer& s) { s.send_connectivity(2110); }, 2110,
         "Connectivity between Trader Workstation and server is broken. It will be restored "
         "automatically.",
         false},
        {[](sim::SimServer& s) { s.send_connectivity(1101); }, 1101,
         "Connectivity between IB and Trader Workstation has been restored - data lost.", true},
        {[](sim::SimServer& s) { s.send_farm_notice(2108, "usfarm"); }, 2108,
         "Market data farm connection is inactive but should be available upon demand.usfarm",
         true},
        {[](sim::SimServer& s) { s.send_farm_notice(2105, "ushmds"); }, 2105,
         "HMDS data farm connection is broken:ushmds", true},
        {[](sim::SimServer& s) { s.send_farm_notice(2106, "ushmds"); }, 2106,
         "HMDS data farm connection is OK:ushmds", true},
        // Two market farms down: data flows once both are back.
        {[](sim::SimServer& s) { s.send_farm_notice(2103, "usfarm"); }, 2103,
         "Market data farm connection is broken:usfarm", false},
        {[](sim::SimServer& s) { s.send_farm_notice(2103, "usfarm.nj"); }, 2103,
         "Market data farm connection is broken:usfarm.nj", false},
        {[](sim::SimServer& s) { s.send_farm_notice(2104, "usfarm"); }, 2104,
         "Market data farm connection is OK:usfarm", false},
        {[](sim::SimServer& s) { s.send_farm_notice(2104, "usfarm.nj"); }, 2104,
         "Market data farm connection is OK:usfarm.nj", true},
        // 2110 also ends with a farm's OK.
        {[](sim::SimServer& s) { s.send_connectivity(2110); }, 2110,
         "Connectivity between Trader Workstation and server is broken. It will be restored "
         "automatically.",
         false},
        {[](sim::SimServer& s) { s.send_farm_notice(2104, "usfarm"); }, 2104,
         "Market data farm connection is OK:usfarm", true},
    };
    Server s(fast());
    RawClient a(s.port);
    RawClient b(s.port);
    RawClient not_started(s.port);
    ASSERT_TRUE(a.handshake(1));
    ASSERT_TRUE(b.handshake(2));
    ASSERT_EQ(not_started.hello(), 200);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        step.call(s.sim);
        for (RawClient* c : {&a, &b}) {
            const auto e = expect_error(c->next(), 200);
            EXPECT_EQ(e.id, -1);
            EXPECT_EQ(e.code, step.code);
            EXPECT_EQ(e.message, step.text);
        }
        EXPECT_TRUE(s.sim.wait_until(
            [&](const sim::SimState& st) { return st.market_data_flowing == step.flowing_after; }));
    }
    // Codes that are not notices of this kind are ignored, and a connection
    // without a session hears nothing.
    s.sim.send_connectivity(2104);
    s.sim.send_farm_notice(1100, "usfarm");
    s.sim.send_connectivity(1102);
    EXPECT_EQ(expect_error(a.next(), 200).code, 1102);
    EXPECT_EQ(not_started.next(200ms).kind, Msg::Timeout);
}

TEST(SimConnectivity, NothingFlowsWhileStoppedAndTheBookStaysExact) {
    struct Case {
        Control stop, resume;
        int stop_code, resume_code;
    };
    const Case cases[] = {
        {[](sim::SimServer& s) { s.send_connectivity(1100); },
         [](sim::SimServer& s) { s.send_connectivity(1102); }, 1100, 1102},
        {[](sim::SimServer& s) { s.send_connectivity(2110); },
         [](sim::SimServer& s) { s.send_connectivity(1102); }, 2110, 1102},
        {[](sim::SimServer& s) { s.send_connectivity(2110); },
         [](sim::SimServer& s) { s.send_farm_notice(2104, "usfarm"); }, 2110, 2104},
        {[](sim::SimServer& s) { s.send_farm_notice(2103, "usfarm"); },
         [](sim::SimServer& s) { s.send_farm_notice(2104, "usfarm"); }, 2103, 2104},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.stop_code << " then " << k.resume_code);
        auto o = fast();
        o.trade_rate = 500;
        Server s(o);
        RawClient a(s.port);
        RawClient b(s.port);
        ASSERT_TRUE(a.handshake(1));
        ASSERT_TRUE(b.handshake(2));
        a.req_depth(1, "AAPL", 5);
        a.req_trades(2, "AAPL");
        b.req_depth(3, "MSFT", 5);
        DepthReaders readers;
        StreamLog log;
        consume(a, 1, readers, log, [&] { return readers.applied() >= 50 && log.trades >= 2; });

        k.stop(s.sim);
        ASSERT_TRUE(read_to_code(a, k.stop_code, &readers, 1).found);
        const auto b_sent = s.sim.snapshot().depth_subscription(2, 3)->records_sent;
        ASSERT_TRUE(read_to_code(b, k.stop_code).found);
        // At 5000 rows and 500 trades a second, a short look would see
        // hundreds of frames if anything still flowed.
        EXPECT_EQ(a.next(200ms).kind, Msg::Timeout);
        EXPECT_EQ(b.next(50ms).kind, Msg::Timeout);
        EXPECT_FALSE(s.sim.snapshot().market_data_flowing);

        k.resume(s.sim);
        for (RawClient* c : {&a, &b}) {
            const auto between = read_to_code(*c, k.resume_code);
            EXPECT_EQ(between.rows, 0);
            EXPECT_EQ(between.trades, 0);
        }
        // The same subscriptions go on where they stopped.
        const auto applied = readers.applied();
        const auto trades = log.trades;
        consume(a, 1, readers, log,
                [&] { return readers.applied() >= applied + 50 && log.trades >= trades + 2; });
        drain_and_compare(s, a, 1, 1, readers, log);
        EXPECT_TRUE(s.sim.wait_until([&](const sim::SimState& st) {
            return st.depth_subscription(2, 3)->records_sent > b_sent;
        }));
    }
}

TEST(SimConnectivity, DataLostForgetsEverySubscriptionUntilRequestedAgain) {
    auto o = fast();
    o.trade_rate = 500;
    Server s(o);
    RawClient a(s.port);
    RawClient b(s.port);
    ASSERT_TRUE(a.handshake(1));
    ASSERT_TRUE(b.handshake(2));
    a.req_depth(1, "AAPL", 5);
    a.req_trades(2, "AAPL");
    b.req_depth(3, "MSFT", 5);
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
        const auto* x = st.depth_subscription(1, 1);
        const auto* y = st.depth_subscription(2, 3);
        return x && y && x->records_sent >= 20 && y->records_sent >= 20 && st.trades_sent >= 2;
    }));

    s.sim.send_connectivity(1100);
    s.sim.send_connectivity(1101);
    for (RawClient* c : {&a, &b}) {
        ASSERT_TRUE(read_to_code(*c, 1100).found);
        const auto lost = read_to_code(*c, 1101);
        EXPECT_EQ(lost.rows, 0);
        EXPECT_EQ(lost.trades, 0);
    }
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
        return st.data_lost == 1 && st.active_depth() == 0 && st.active_tick_by_tick() == 0;
    }));
    const auto lost_state = s.sim.snapshot();
    EXPECT_TRUE(lost_state.market_data_flowing);
    for (const auto& d : lost_state.depth) EXPECT_TRUE(d.forgotten) << d.req_id;
    EXPECT_TRUE(lost_state.tick_by_tick.at(0).forgotten);
    // Data flows again, but for none of the old subscriptions.
    EXPECT_EQ(a.next(200ms).kind, Msg::Timeout);

    // Cancelling a forgotten subscription is harmless, and its id is free again.
    a.cancel_depth(1);
    a.req_depth(1, "AAPL", 5);
    a.req_trades(2, "AAPL");
    const auto notice = expect_error(a.next(), 200);
    EXPECT_EQ(notice.id, 1);
    EXPECT_EQ(notice.code, 2152);
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
        const auto* d = st.depth_subscription(1, 1);
        return d && d->active && d->data_lost_before == st.data_lost;
    }));
    // The new book starts over with inserts from position 0 (the readers check it).
    DepthReaders readers;
    StreamLog log;
    consume(a, 1, readers, log, [&] { return readers.applied() >= 60 && log.trades >= 2; });
    drain_and_compare(s, a, 1, 1, readers, log);

    const auto doc = nlohmann::json::parse(sim::state_json(s.sim.snapshot()));
    EXPECT_EQ(doc["data_lost"].get<int>(), 1);
    EXPECT_TRUE(doc["depth"][0]["forgotten"].get<bool>());
    EXPECT_FALSE(doc["depth"].back()["forgotten"].get<bool>());
}

TEST(SimConnectivity, SessionStartedDuringAnOutageWaitsForTheData) {
    Server s(fast());
    s.sim.send_farm_notice(2103, "usfarm");
    s.sim.send_connectivity(1100);
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) { return !st.market_data_flowing; }));
    RawClient c(s.port);
    ASSERT_EQ(c.hello(), 200);
    c.start_api(3);
    ASSERT_EQ(c.next().id, 15);
    ASSERT_EQ(c.next().id, 9);
    std::vector<int> codes;
    for (int i = 0; i < 4; ++i) codes.push_back(expect_error(c.next(), 200).code);
    EXPECT_EQ(codes, (std::vector<int>{2103, 2106, 2158, 1100}));

    // The request is taken; its rows wait for the data.
    c.req_depth(1, "AAPL", 5);
    EXPECT_EQ(expect_error(c.next(), 200).code, 2152);
    EXPECT_EQ(c.next(200ms).kind, Msg::Timeout);
    s.sim.send_connectivity(1102);
    ASSERT_TRUE(read_to_code(c, 1102).found);
    EXPECT_EQ(c.next(200ms).kind, Msg::Timeout) << "usfarm is still broken";
    s.sim.send_farm_notice(2104, "usfarm");
    DepthReaders readers;
    ASSERT_TRUE(read_to_code(c, 2104, &readers, 1).found);
    StreamLog log;
    consume(c, 1, readers, log, [&] { return readers.applied() >= 40; });
    EXPECT_GE(readers.inserts(), 10u);
    drain_and_compare(s, c, 1, 1, readers, log);
}

TEST(SimConnectivity, CountedOutageScenarios) {
    struct Case {
        const char* scenario;
        int rows_before, stop_code, resume_code;
        bool forgotten;
    };
    for (const Case k : {Case{"ib-lost=50:0:1102", 50, 1100, 1102, false},
                         Case{"ib-lost=50:30:1101", 50, 1100, 1101, true},
                         Case{"farm-broken=50:30", 50, 2103, 2104, false},
                         Case{"firehose,ib-lost=5000:30:1102", 5000, 1100, 1102, false}}) {
        SCOPED_TRACE(k.scenario);
        Server s(fast(k.scenario));
        RawClient c(s.port);
        ASSERT_TRUE(c.handshake());
        c.req_depth(1, "AAPL", 5);
        DepthReaders readers;
        const auto stop = read_to_code(c, k.stop_code, &readers, 1);
        ASSERT_TRUE(stop.found);
        EXPECT_EQ(stop.rows, k.rows_before);
        const auto resume = read_to_code(c, k.resume_code, &readers, 1);
        ASSERT_TRUE(resume.found);
        EXPECT_EQ(resume.rows, 0);
        if (k.forgotten) {
            EXPECT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
                return st.depth.size() == 1 && st.depth[0].forgotten;
            }));
            continue;
        }
        StreamLog log;
        consume(c, 1, readers, log, [&] {
            return readers.applied() >= static_cast<std::uint64_t>(k.rows_before) + 50;
        });
        drain_and_compare(s, c, 1, 1, readers, log);
        EXPECT_TRUE(s.sim.snapshot().market_data_flowing);
    }
}

TEST(SimRestart, ClosesEveryConnectionAndRefusesWhileDown) {
    Server s(fast());
    RawClient a(s.port);
    ASSERT_TRUE(a.handshake());
    a.req_depth(1, "AAPL", 5);
    ASSERT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.depth_records_sent >= 20; }));
    s.sim.restart(std::chrono::hours(1));
    // An orderly end: no error besides the depth request's notice.
    std::vector<int> codes;
    for (;;) {
        Msg m = a.next();
        if (m.kind == Msg::Eof) break;
        ASSERT_EQ(m.kind, Msg::Frame);
        if (m.id == 4) codes.push_back(expect_error(m, 200).code);
    }
    EXPECT_EQ(codes, std::vector<int>{2152});
    ASSERT_TRUE(s.sim.wait_until(
        [](const sim::SimState& st) { return !st.listening && st.restarts == 1; }));
    RawClient refused(s.port);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);

    // A restart while down replaces the time left.
    s.sim.restart(0ms);
    ASSERT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.listening && st.restarts == 2; }));
    RawClient b(s.port);
    ASSERT_TRUE(b.handshake());
    b.req_depth(1, "AAPL", 5);
    EXPECT_EQ(expect_error(b.next(), 200).code, 2152);
    EXPECT_EQ(b.next().id, 13);
}

TEST(SimRestart, RestartScenarioAfterNRecords) {
    Server s(fast("restart=100:600000"));
    RawClient a(s.port);
    ASSERT_TRUE(a.handshake());
    a.req_depth(1, "AAPL", 5);
    const int rows = depth_rows_until_eof(a);
    EXPECT_EQ(rows, 100);
    ASSERT_TRUE(s.sim.wait_until(
        [](const sim::SimState& st) { return !st.listening && st.restarts == 1; }));
    RawClient refused(s.port);
    EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);
    // Once per run: the next session streams on.
    s.sim.restart(0ms);
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) { return st.listening; }));
    RawClient b(s.port);
    ASSERT_TRUE(b.handshake());
    b.req_depth(1, "AAPL", 5);
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) {
        const auto* c = st.connection(2);
        return c && c->depth_records_sent >= 200;
    }));
    EXPECT_EQ(s.sim.snapshot().restarts, 2u);
}

TEST(SimPortReset, Sends1300NamingTheNewPortThenCloses) {
    for (const std::string scenario : {"", "port-reset=60:7498"}) {
        SCOPED_TRACE(scenario);
        Server s(fast(scenario));
        RawClient a(s.port);
        RawClient b(s.port);
        ASSERT_TRUE(a.handshake(1));
        ASSERT_TRUE(b.handshake(2));
        a.req_depth(1, "AAPL", 5);
        if (scenario.empty()) {
            ASSERT_TRUE(s.sim.wait_until(
                [](const sim::SimState& st) { return st.depth_records_sent >= 20; }));
            s.sim.send_port_reset(7498);
        }
        for (RawClient* c : {&a, &b}) {
            const auto reset = read_to_code(*c, 1300);
            EXPECT_EQ(reset.error.message,
                      "TWS socket port has been reset and this connection is being dropped. "
                      "Please reconnect on the new port - 7498");
            if (c == &a && !scenario.empty()) {
                EXPECT_EQ(reset.rows, 60);
            }
            EXPECT_EQ(c->next().kind, Msg::Eof);
        }
        // This simulator keeps its own port.
        RawClient again(s.port);
        EXPECT_TRUE(again.handshake(1));
    }
}

TEST(SimSingleConnection, RefusesEveryOtherSessionUntilTheFirstCloses) {
    Server s(fast("single-connection"));
    RawClient first(s.port);
    ASSERT_TRUE(first.handshake(1));
    RawClient second(s.port);
    ASSERT_EQ(second.hello(), 200);
    second.start_api(2);  // another client id does not help
    const auto e = expect_error(second.next(), 200);
    EXPECT_EQ(e.id, -1);
    EXPECT_EQ(e.code, 326);
    EXPECT_EQ(second.next().kind, Msg::Eof);
    second.shutdown();
    first.shutdown();
    ASSERT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.open_connections() == 0; }));
    RawClient third(s.port);
    EXPECT_TRUE(third.handshake(2));
}

TEST(SimSilent, ASilentConnectionSendsAndReadsNothingButStaysOpen) {
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "AAPL", 5);
    ASSERT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.depth_records_sent >= 20; }));
    s.sim.go_silent(1);
    ASSERT_TRUE(s.sim.wait_until([](const sim::SimState& st) { return st.connection(1)->silent; }));
    // Everything counted as sent arrives, then nothing.
    const auto sent = s.sim.snapshot().depth_subscription(1, 1)->records_sent;
    DepthReaders readers;
    StreamLog log;
    consume(c, 1, readers, log, [&] { return readers.applied() >= sent; });
    EXPECT_EQ(c.next(200ms).kind, Msg::Timeout);
    const auto state = s.sim.snapshot();
    EXPECT_EQ(state.depth_subscription(1, 1)->records_sent, sent);
    EXPECT_EQ(readers.keyed(), state.depth_subscription(1, 1)->book);

    // Requests are read off the socket and dropped unseen.
    const auto request = wire::encode_cancel_tick_by_tick(5);
    ASSERT_TRUE(request.ok());
    c.send(std::string_view(*request));
    ASSERT_TRUE(s.sim.wait_until([&](const sim::SimState& st) {
        return st.connection(1)->ignored_bytes >= request->size();
    }));
    EXPECT_EQ(s.sim.snapshot().count(sim::RequestKind::CancelTickByTick), 0u);
    EXPECT_EQ(s.sim.snapshot().open_connections(), 1u);
    c.shutdown();
    EXPECT_TRUE(
        s.sim.wait_until([](const sim::SimState& st) { return st.open_connections() == 0; }));
}

TEST(SimSilent, SilentScenarioTakesTheFirstConnectionOnly) {
    Server s(fast("silent=80"));
    RawClient a(s.port);
    ASSERT_TRUE(a.handshake(1));
    a.req_depth(1, "AAPL", 5);
    ASSERT_TRUE(s.sim.wait_until(
        [](const sim::SimState& st) { return st.connection(1) && st.connection(1)->silent; }));
    // The 80 rows arrive, however slowly; then nothing more.
    int rows = 0;
    while (rows < 80) {
        Msg m = a.next(kWait);
        ASSERT_EQ(m.kind, Msg::Frame) << "after " << rows << " rows";
        if (m.id == 13) ++rows;
    }
    for (;;) {
        Msg m = a.next(200ms);
        if (m.kind != Msg::Frame) {
            EXPECT_EQ(m.kind, Msg::Timeout);
            break;
        }
        if (m.id == 13) ++rows;
    }
    EXPECT_EQ(rows, 80);
    RawClient b(s.port);
    ASSERT_TRUE(b.handshake(2));
    b.req_depth(1, "AAPL", 5);
    ASSERT_TRUE(s.sim.wait_until(
        [](const sim::SimState& st) { return st.connection(2)->depth_records_sent >= 200; }));
    EXPECT_FALSE(s.sim.snapshot().connection(2)->silent);
}

// ---------------------------------------------------------------------------
// Observation

TEST(SimObserve, TheObserverSeesEveryChange) {
    Server s(fast());
    std::vector<std::uint64_t> sent;  // depth_records_sent after each change
    std::size_t max_open = 0;
    s.sim.observe([&](const sim::SimState& st) {
        if (sent.empty() || sent.back() != st.depth_records_sent)
            sent.push_back(st.depth_records_sent);
        max_open = std::max(max_open, st.open_connections());
    });
    {
        RawClient a(s.port);
        RawClient b(s.port);
        ASSERT_TRUE(a.handshake(1));
        ASSERT_TRUE(b.handshake(2));
        a.req_depth(1, "AAPL", 5);
        ASSERT_TRUE(
            s.sim.wait_until([](const sim::SimState& st) { return st.depth_records_sent >= 200; }));
        a.shutdown();
        b.shutdown();
        ASSERT_TRUE(
            s.sim.wait_until([](const sim::SimState& st) { return st.open_connections() == 0; }));
    }
    s.sim.observe({});
    const auto state = s.sim.snapshot();
    EXPECT_EQ(max_open, 2u);
    // One change per record: the count went up by one at every step.
    ASSERT_EQ(sent.size(), state.depth_records_sent + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], i);
}

TEST(SimObserve, StateJsonCarriesTotalsAndBooks) {
    Server s(fast("reset-317=30"));
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    c.req_depth(1, "MSFT", 4);
    DepthReaders readers;
    StreamLog log;
    consume(c, 1, readers, log, [&] { return readers.applied() >= 100; });
    drain_and_compare(s, c, 1, 1, readers, log);
    const auto state = s.sim.snapshot();
    const auto doc = nlohmann::json::parse(sim::state_json(state));
    EXPECT_EQ(doc["depth_records_sent"].get<std::uint64_t>(), state.depth_records_sent);
    ASSERT_EQ(doc["connections"].size(), 1u);
    EXPECT_EQ(doc["connections"][0]["client_id"].get<int>(), 7);
    ASSERT_EQ(doc["depth"].size(), 1u);
    const auto& d = doc["depth"][0];
    const auto& sub = state.depth[0];
    EXPECT_EQ(d["symbol"], "MSFT");
    EXPECT_EQ(d["records_sent"].get<std::uint64_t>(), sub.records_sent);
    EXPECT_EQ(d["resets"].get<std::uint64_t>(), sub.resets);
    EXPECT_GE(sub.resets, 1u);
    EXPECT_TRUE(d["paused"].get<bool>());
    for (const auto& [key, rows] :
         {std::pair{"bids", &sub.book.bids}, std::pair{"asks", &sub.book.asks}}) {
        ASSERT_EQ(d[key].size(), rows->size()) << key;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const auto& j = d[key][i];
            EXPECT_EQ(
                (sim::SimBookRow{j["position"].get<int>(), j["market_maker"].get<std::string>(),
                                 j["price"].get<double>(), j["size"].get<double>()}),
                (*rows)[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// The model itself

TEST(SimDepthModel, RowsStayWithinBoundsSidesNeverCrossSpreadStaysNarrow) {
    for (const int rows : {1, 3, 50}) {
        sim::DepthModel m(99, 185, rows);
        std::vector<sim::Change> out;
        for (int i = 0; i < 20000; ++i) {
            out.clear();
            m.step(out);
            const auto& b = m.visible(sim::Side::Bid);
            const auto& a = m.visible(sim::Side::Ask);
            ASSERT_FALSE(b.empty());
            ASSERT_FALSE(a.empty());
            ASSERT_LE(b.size(), static_cast<std::size_t>(rows));
            ASSERT_LE(a.size(), static_cast<std::size_t>(rows));
            ASSERT_LT(m.best_bid(), m.best_ask());
            ASSERT_LE(m.best_ask() - m.best_bid(), 20) << "the spread keeps widening";
            ASSERT_GE(b.back().price_cents, 1);
            for (std::size_t k = 1; k < b.size(); ++k)
                ASSERT_LE(b[k].price_cents, b[k - 1].price_cents);
            for (std::size_t k = 1; k < a.size(); ++k)
                ASSERT_GE(a[k].price_cents, a[k - 1].price_cents);
        }
    }
}

TEST(SimScenarios, ParsesListsAndRejectsMistakes) {
    sim::SimOptions o;
    ASSERT_TRUE(
        sim::apply_scenarios("refuse-ids=2, stall-depth,firehose=100,oversize-frame", o).ok());
    EXPECT_EQ(o.scenarios.refuse_ids, 2);
    EXPECT_TRUE(o.scenarios.stall_depth);
    EXPECT_TRUE(o.firehose);
    EXPECT_EQ(o.firehose_count, 100u);
    EXPECT_EQ(o.scenarios.oversize_after, std::optional<std::uint64_t>(10));
    ASSERT_TRUE(sim::apply_scenarios("depth-end=25", o).ok());
    EXPECT_EQ(o.scenarios.depth_end_after, 25u);
    // Refusals and notices by code, with how many requests a refusal takes.
    ASSERT_TRUE(sim::apply_scenarios("details-refused,depth-refused=504:1,trades-refused=10190,"
                                     "depth-notice=10167,trades-notice=10090,missing-permissions",
                                     o)
                    .ok());
    EXPECT_EQ(o.scenarios.details_refused, 200);
    EXPECT_EQ(o.scenarios.details_refused_count, 0u);
    EXPECT_EQ(o.scenarios.depth_refused, 504);
    EXPECT_EQ(o.scenarios.depth_refused_count, 1u);
    EXPECT_EQ(o.scenarios.trades_refused, 10190);
    EXPECT_EQ(o.scenarios.depth_notice, 10167);
    EXPECT_EQ(o.scenarios.trades_notice, 10090);
    EXPECT_TRUE(o.scenarios.missing_permissions);
    for (const char* bad :
         {"refuse-ids", "reset-317=0", "stream-end=x", "nope", "stall-depth=3", "depth-refused=0",
          "depth-refused=309:x", "trades-notice", "depth-end=0", "depth-end"}) {
        sim::SimOptions p;
        auto st = sim::apply_scenarios(std::string("empty-details,") + bad, p);
        EXPECT_FALSE(st.ok()) << bad;
        EXPECT_FALSE(p.scenarios.empty_details) << "options changed by a bad list: " << bad;
    }
}

TEST(SimScenarios, ConnectivityScenariosTakeTheirParameters) {
    sim::SimOptions o;
    ASSERT_TRUE(sim::apply_scenarios("single-connection,ib-lost=500:3000:1101,farm-broken=10:0,"
                                     "restart=7:250,port-reset=9:7498,silent=3",
                                     o)
                    .ok());
    const auto& sc = o.scenarios;
    EXPECT_TRUE(sc.single_connection);
    ASSERT_TRUE(sc.ib_lost && sc.farm_broken && sc.restart && sc.port_reset);
    EXPECT_EQ(sc.ib_lost->after, 500u);
    EXPECT_EQ(sc.ib_lost->down_for, 3000ms);
    EXPECT_EQ(sc.ib_lost->restore_code, 1101);
    EXPECT_EQ(sc.farm_broken->after, 10u);
    EXPECT_EQ(sc.farm_broken->down_for, 0ms);
    EXPECT_EQ(sc.restart->after, 7u);
    EXPECT_EQ(sc.restart->down_for, 250ms);
    EXPECT_EQ(sc.port_reset->after, 9u);
    EXPECT_EQ(sc.port_reset->new_port, 7498);
    EXPECT_EQ(sc.silent_after, 3u);

    struct Bad {
        const char* item;
        const char* says;  // part of the error text
    };
    for (const Bad k :
         {Bad{"ib-lost", "N:MS:CODE"}, Bad{"ib-lost=5:100", "N:MS:CODE"},
          Bad{"ib-lost=5:100:1101:1", "N:MS:CODE"},
          Bad{"ib-lost=5:100:1100", "CODE must be 1101 or 1102"},
          Bad{"ib-lost=0:100:1101", "N must be at least 1"}, Bad{"ib-lost=5:x:1101", "MS \"x\""},
          Bad{"farm-broken=5", "N:MS"}, Bad{"farm-broken=5:-1", "MS \"-1\""},
          Bad{"restart=5:86400001", "MS must be at most"}, Bad{"port-reset=5:0", "PORT must be"},
          Bad{"port-reset=5:65536", "PORT must be"}, Bad{"port-reset=y:7498", "N \"y\""},
          Bad{"silent=0", "at least 1"}, Bad{"silent", "needs a count"},
          Bad{"single-connection=1", "no value"}}) {
        sim::SimOptions p;
        auto st = sim::apply_scenarios(std::string("empty-details,") + k.item, p);
        ASSERT_FALSE(st.ok()) << k.item;
        EXPECT_NE(st.error().text.find(k.says), std::string::npos) << st.error().text;
        EXPECT_NE(st.error().text.find(k.item), std::string::npos) << st.error().text;
        EXPECT_FALSE(p.scenarios.empty_details) << k.item;
    }
}

}  // namespace

namespace {

std::vector<std::string> fields_of(std::string_view payload) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] != '\0') continue;
        out.emplace_back(payload.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

}  // namespace

// What other TWS API clients ask for right after the handshake, and wait on:
// each gets no data and its end marker at once.
TEST(Sim, AccountAndOrderRequestsGetTheirEndMarkers) {
    using F = std::vector<std::string>;
    struct Case {
        F request;  // the fields sent
        F answer;   // the fields of the one frame expected back
    };
    const Case cases[] = {
        {{"61", "1"}, {"62", "1"}},                                // positions
        {{"5", "1"}, {"53", "1"}},                                 // open orders
        {{"16", "1"}, {"53", "1"}},                                // all open orders
        {{"15", "1", "1"}, {"53", "1"}},                           // auto open orders
        {{"99", "0"}, {"102"}},                                    // completed orders
        {{"6", "2", "1", "DU7654321"}, {"54", "1", "DU7654321"}},  // account updates
        {{"6", "2", "1", ""}, {"54", "1", "DU1234567"}},           // ... of the default account
        {{"7", "3", "42", "0", "", "", "", "", "", ""}, {"55", "1", "42"}},  // executions
        {{"17", "1"}, {"15", "1", "DU1234567"}},                             // managed accounts
        {{"62", "1", "9", "All", "NetLiquidation"}, {"64", "1", "9"}},       // account summary
        {{"74", "1", "8", "DU1234567", ""}, {"72", "1", "8"}},               // positions multi
        {{"76", "1", "7", "DU1234567", "", "1"}, {"74", "1", "7"}},  // account updates multi
    };
    Server s(fast());
    RawClient c(s.port);
    ASSERT_TRUE(c.handshake());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request.front());
        wire::FrameWriter w;
        for (const auto& f : k.request) w.put(std::string_view(f));
        c.send_frame(std::move(w).finish());
        const Msg m = c.next_skipping_notices();
        ASSERT_EQ(m.kind, Msg::Frame);
        EXPECT_EQ(fields_of(m.payload), k.answer);
    }
    // A cancel of the account updates is answered with nothing: the next
    // answer is that of the request after it.
    for (const F& request : {F{"6", "2", "0", "DU1234567"}, F{"61", "1"}}) {
        wire::FrameWriter w;
        for (const auto& f : request) w.put(std::string_view(f));
        c.send_frame(std::move(w).finish());
    }
    EXPECT_EQ(fields_of(c.next_skipping_notices().payload), (F{"62", "1"}));
}
