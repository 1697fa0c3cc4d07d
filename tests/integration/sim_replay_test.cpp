// tws-sim --replay: a recording made with the Writer, served to our own
// TwsClient (its request ids, its version), --from, and what the program
// does with damaged files at start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/contract.hpp"
#include "integration/test_support.hpp"
#include "record/writer.hpp"
#include "tws-sim/replay_recording.hpp"
#include "tws-sim/replay_server.hpp"
#include "tws-sim/symbols.hpp"
#include "wire_server/wire_server.hpp"

extern char** environ;

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::run;
using test_support::take;
namespace wire = ibkr::wire;

namespace {

constexpr std::int64_t kMs = 1'000'000;

// 10:00:00 local time on 2 March 2026, whatever TZ says.
std::int64_t local_ten_oclock() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 2;
    tm.tm_hour = 10;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1'000'000'000;
}

std::string payload_of(const Result<std::string>& frame) {
    EXPECT_TRUE(frame.ok()) << frame.error().text;
    return frame.ok() ? frame->substr(4) : std::string();
}

// A recording and what a client should get from it, in order.
struct Fixture {
    std::vector<record::Record> records;
    std::vector<ibkr::DepthStreamItem> depth;  // rows and resets
    std::vector<wire::TickByTick> trades;      // req_id as recorded
    std::string bytes;                         // the file, one chunk per flush

    std::int64_t t = 0;
    int version = 0;
    record::SegmentHeader seg;

    void segment(int server_version, int depth_id, int ticks_id, int details_id) {
        version = server_version;
        seg = {server_version, "AAPL", 10, depth_id, ticks_id, details_id, t};
        if (!records.empty()) depth.emplace_back(ibkr::DepthReset{});  // the segment boundary
        records.emplace_back(seg);
    }
    void frame(const Result<std::string>& f) {
        t += 10 * kMs;
        records.emplace_back(record::Frame{t, payload_of(f)});
    }
    void row(int position, int op, int side, double price, double size, int req_id = 0) {
        wire::DepthRecord r{
            req_id ? req_id : seg.depth_req_id, position, "NSDQ", op, side, price, size, true};
        frame(wire::encode_market_depth_l2(version, r));
        if (req_id) return;  // another request: not replayed
        depth.emplace_back(DepthUpdate{position, "NSDQ", static_cast<DepthOperation>(op),
                                       side == 1 ? DepthSide::Bid : DepthSide::Ask, price,
                                       static_cast<std::int64_t>(size)});
    }
    void trade(double price, double size, std::string exchange) {
        wire::TickByTick tick;
        tick.req_id = seg.ticks_req_id;
        tick.tick_type = 2;
        tick.time = t / 1'000'000'000;
        tick.price = price;
        tick.size = size;
        tick.attr_mask = 2;
        tick.exchange = std::move(exchange);
        tick.special_conditions = "T";
        frame(wire::encode_tick_by_tick(tick));
        trades.push_back(tick);
    }
    void error(int id, int code, std::string text) {
        frame(wire::encode_error_msg(version, {id, code, std::move(text), "", t / kMs}));
        if (code == 317 && id == seg.depth_req_id) depth.emplace_back(ibkr::DepthReset{});
    }
    void details() {
        const auto* aapl = sim::find_contracts("AAPL").front();
        frame(wire::encode_contract_data(
            version, sim::contract_details(*aapl, seg.details_req_id, "20260302")));
        frame(wire::encode_contract_data_end(seg.details_req_id));
    }

    void write() {
        record::Writer w;
        for (const auto& r : records) {
            ASSERT_TRUE(w.add(r).ok());
            w.flush();  // one chunk per record: damage tests cut between them
        }
        bytes = w.take_bytes();
    }
};

// Two segments at versions 176 and 200, recorded with request ids a client
// never uses: contract details, rows, trades, a 317, frames of other kinds
// and requests, a farm notice.
Fixture two_segments() {
    Fixture f;
    f.t = local_ten_oclock();
    f.segment(176, 4001, 4002, 4000);
    f.details();
    f.frame(wire::encode_next_valid_id(99));  // not replayed
    f.row(0, 0, 1, 187.25, 300);
    f.row(0, 0, 0, 187.27, 200);
    f.trade(187.26, 100, "NYSE");
    f.row(1, 0, 1, 187.24, 500);
    f.row(0, 0, 1, 1.0, 1, 4999);  // another request id: skipped
    f.error(4001, 317, sim::kReplayText317);
    f.row(0, 0, 1, 187.20, 100);
    f.row(0, 1, 1, 187.21, 150);
    f.trade(187.22, 40, "ARCA");
    f.t += 400 * kMs;
    f.segment(200, 5001, 5002, 0);
    f.row(0, 0, 0, 187.30, 700);
    f.row(1, 0, 0, 187.31, 800);
    f.error(-1, 2103, "Market data farm connection is broken:usfarm");
    f.trade(187.30, 5, "IEX");
    f.row(1, 2, 0, 187.31, 0);
    f.trade(187.29, 7, "BATS");
    f.write();
    return f;
}

std::shared_ptr<const sim::ReplayRecording> prepared(const Fixture& f) {
    auto loaded = sim::load_recording_bytes(f.bytes);
    if (!loaded) ADD_FAILURE() << loaded.error().text;
    return loaded ? loaded->recording : nullptr;
}

struct Replay {
    Replay(std::shared_ptr<const sim::ReplayRecording> rec, sim::ReplayOptions o)
        : server(std::move(rec), std::move(o)) {
        auto p = server.start();
        if (!p) throw std::runtime_error(p.error().text);
        port = *p;
    }
    sim::ReplayServer server;
    std::uint16_t port = 0;
};

std::shared_ptr<ibkr::TwsClient> connect_client(rt::Runtime& runtime, std::uint16_t port) {
    auto result = run(runtime, [](std::uint16_t p) -> asio::awaitable<ibkr::ConnectResult> {
        co_return co_await ibkr::TwsClient::connect(co_await asio::this_coro::executor, "127.0.0.1",
                                                    p, 7);
    }(port));
    if (!result.ok()) throw std::runtime_error(result.error.text);
    return result.client;
}

asio::awaitable<std::vector<wire::TickByTick>> take_trades(ibkr::TickSubscription& sub,
                                                           std::size_t n) {
    std::vector<wire::TickByTick> out;
    std::optional<ibkr::TickItem> item;
    bool ended = false;
    while (!ended && out.size() < n) {
        item = co_await sub.next();
        if (!item) {
            ended = true;
        } else if (const auto* t = std::get_if<wire::TickByTick>(&*item)) {
            out.push_back(*t);
        } else if (const auto* e = std::get_if<ibkr::SubscriptionError>(&*item)) {
            ADD_FAILURE() << e->text;
        }
    }
    co_return out;
}

// What the client got for its requests.
struct Received {
    std::vector<wire::ContractDetails> details;
    std::string unknown_symbol_error;
    std::vector<ibkr::DepthStreamItem> depth;
    std::vector<wire::TickByTick> trades;
    int ticks_req_id = 0;
};

// Details (ours and an unknown symbol's), then trades, then depth: the
// trades wait for the depth request, which starts the clock.
Received request_all(rt::Runtime& runtime, const std::shared_ptr<ibkr::TwsClient>& client,
                     std::size_t rows, std::size_t trades) {
    Received got;
    auto [tx, rx] = rt::make_bounded_queue<ibkr::DepthStreamItem>(1000);
    std::optional<ibkr::TickSubscription> ticks;
    std::optional<ibkr::DepthSubscription> depth;
    run(runtime, [&]() -> asio::awaitable<void> {
        auto details = co_await client->request_contract_details(ibkr::stock_contract("AAPL"), 10s);
        EXPECT_TRUE(details.ok()) << details.error().text;
        if (details.ok()) got.details = *details;
        auto unknown = co_await client->request_contract_details(ibkr::stock_contract("MSFT"), 10s);
        EXPECT_FALSE(unknown.ok());
        if (!unknown.ok()) got.unknown_symbol_error = unknown.error().text;
        auto t = client->request_tick_by_tick(ibkr::stock_contract("AAPL"), "AllLast", 0, false);
        EXPECT_TRUE(t.ok());
        if (!t.ok()) co_return;
        ticks.emplace(std::move(t).value());
        got.ticks_req_id = ticks->req_id();
        auto d =
            client->request_market_depth(ibkr::stock_contract("AAPL"), 10, true, std::move(tx));
        EXPECT_TRUE(d.ok());
        if (!d.ok()) co_return;
        depth.emplace(std::move(d).value());
        got.depth = co_await take(rx, rows);
        got.trades = co_await take_trades(*ticks, trades);
    }());
    return got;
}

}  // namespace

TEST(Replay, ClientGetsTheRecordedRowsAndTradesWithItsOwnIdsAndVersion) {
    const Fixture f = two_segments();
    sim::ReplayOptions options;
    options.speed = 0;
    options.max_version = 190;  // neither segment's version
    Replay replay(prepared(f), options);
    rt::Runtime runtime;
    auto client = connect_client(runtime, replay.port);
    EXPECT_EQ(client->server_version(), 190);

    const Received got = request_all(runtime, client, f.depth.size(), f.trades.size());
    ASSERT_EQ(got.details.size(), 1u);
    EXPECT_EQ(got.details[0].symbol, "AAPL");
    EXPECT_EQ(got.details[0].long_name, "APPLE INC");
    EXPECT_EQ(got.details[0].con_id, 265598);
    EXPECT_NE(got.unknown_symbol_error.find("200"), std::string::npos) << got.unknown_symbol_error;

    EXPECT_EQ(got.depth, f.depth);  // both 317s included, the skipped row left out
    ASSERT_EQ(got.trades.size(), f.trades.size());
    for (std::size_t i = 0; i < f.trades.size(); ++i) {
        wire::TickByTick want = f.trades[i];
        want.req_id = got.ticks_req_id;
        const auto& t = got.trades[i];
        EXPECT_EQ(t.req_id, want.req_id) << i;
        EXPECT_EQ(t.time, want.time) << i;
        EXPECT_EQ(t.price, want.price) << i;
        EXPECT_EQ(t.size, want.size) << i;
        EXPECT_EQ(t.exchange, want.exchange) << i;
        EXPECT_EQ(t.special_conditions, want.special_conditions) << i;
        EXPECT_EQ(t.attr_mask, want.attr_mask) << i;
    }
    // The farm notice came before the last trade, on the connection.
    const auto link = client->link_state().borrow();
    EXPECT_EQ(link.broken_market_farms, std::vector<std::string>{"usfarm"});

    // At the end the connection stays open and quiet.
    EXPECT_TRUE(replay.server.wait_until([](const auto& s) { return s.passes_done == 1; }));
    EXPECT_TRUE(client->is_open());
    EXPECT_EQ(replay.server.stats().open_connections, 1);
}

TEST(Replay, TradesAskedForAfterTheReplayEndedStillArrive) {
    // The session subscribes depth first: at speed 0 the replay can reach its
    // end before the trades request arrives, and the trades are still owed.
    const Fixture f = two_segments();
    sim::ReplayOptions options;
    options.speed = 0;
    Replay replay(prepared(f), options);
    rt::Runtime runtime;
    auto client = connect_client(runtime, replay.port);
    auto [tx, rx] = rt::make_bounded_queue<ibkr::DepthStreamItem>(1000);
    auto depth =
        client->request_market_depth(ibkr::stock_contract("AAPL"), 10, true, std::move(tx));
    ASSERT_TRUE(depth.ok());
    const auto rows = run(runtime, take(rx, f.depth.size()));
    EXPECT_EQ(rows.size(), f.depth.size());
    ASSERT_TRUE(replay.server.wait_until([](const auto& s) { return s.passes_done == 1; }));

    auto ticks = client->request_tick_by_tick(ibkr::stock_contract("AAPL"), "AllLast", 0, false);
    ASSERT_TRUE(ticks.ok());
    const auto trades = run(runtime, take_trades(*ticks, f.trades.size()));
    ASSERT_EQ(trades.size(), f.trades.size());
    EXPECT_EQ(trades.back().price, f.trades.back().price);
}

TEST(Replay, LoopResetsTheBookAndPlaysAgain) {
    const Fixture f = two_segments();
    sim::ReplayOptions options;
    options.speed = 0;
    options.loop = true;
    Replay replay(prepared(f), options);
    rt::Runtime runtime;
    auto client = connect_client(runtime, replay.port);
    const Received got = request_all(runtime, client, 2 * f.depth.size() + 1, 2 * f.trades.size());
    std::vector<ibkr::DepthStreamItem> want = f.depth;
    want.emplace_back(ibkr::DepthReset{});
    want.insert(want.end(), f.depth.begin(), f.depth.end());
    EXPECT_EQ(got.depth, want);
    EXPECT_EQ(got.trades.size(), 2 * f.trades.size());
}

// --from: what came before goes out at once, the rest on the recorded clock.
TEST(Replay, FromSendsTheEarlierFramesAtOnceThenPaces) {
    Fixture f;
    f.t = local_ten_oclock();
    f.segment(200, 11, 12, 13);
    f.row(0, 0, 1, 50.00, 100);  // 10:00:00.010
    f.row(0, 0, 0, 50.02, 100);  // 10:00:00.020
    f.trade(50.01, 10, "NYSE");  // 10:00:00.030
    f.t += 3600'000 * kMs;       // an hour later
    f.row(0, 1, 1, 50.00, 300);  // 11:00:00.040
    f.write();
    auto rec = prepared(f);
    ASSERT_TRUE(rec);

    struct Case {
        const char* from;
        std::optional<std::int64_t> at;  // offset from 10:00:00; nothing: an error
        const char* error;
    };
    const Case cases[] = {
        {"10:00:01", 1000 * kMs, nullptr},
        {"09:00:00", -3600'000 * kMs, nullptr},  // before the start: all of it plays
        {"11:00:00", 3600'000 * kMs, nullptr},
        {"11:00:01", std::nullopt, "is after the recording's end (11:00:00 local time)"},
        {"10:00", std::nullopt, "expected a time of day HH:MM:SS"},
        {"24:00:00", std::nullopt, "expected a time of day HH:MM:SS"},
    };
    for (const auto& c : cases) {
        auto at = sim::resolve_from(*rec, c.from);
        if (c.at) {
            ASSERT_TRUE(at.ok()) << c.from << ": " << at.error().text;
            EXPECT_EQ(*at - local_ten_oclock(), *c.at) << c.from;
        } else {
            ASSERT_FALSE(at.ok()) << c.from;
            EXPECT_NE(at.error().text.find(c.error), std::string::npos) << at.error().text;
        }
    }

    sim::ReplayOptions options;
    options.speed = 1;
    options.from_ns = *sim::resolve_from(*rec, "10:00:01");
    Replay replay(rec, options);
    rt::Runtime runtime;
    auto client = connect_client(runtime, replay.port);
    const Received got = request_all(runtime, client, 2, 1);
    EXPECT_EQ(got.depth, std::vector<ibkr::DepthStreamItem>(f.depth.begin(), f.depth.begin() + 2));
    ASSERT_EQ(got.trades.size(), 1u);
    // The last row is due an hour after the clock started: it has not gone out.
    EXPECT_EQ(replay.server.stats().frames_sent, 3u);
    EXPECT_EQ(replay.server.stats().passes_done, 0u);
}

// ---------------------------------------------------------------------------
// The program with damaged files

namespace {

struct Outcome {
    int status = -1;       // exit status; -1 while still running (it listens)
    std::string out, err;  // standard output (log lines too) and error
};

// Runs tws-sim --replay FILE --port 0 until it exits or prints its listening
// line (then stops it with SIGTERM), reading at most 30 s (as long as the
// other child processes of these tests get: a loaded machine starts it late).
Outcome run_sim(const std::string& file) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<std::string> argv_s{DG_TWS_SIM_BIN, "--replay", file, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Outcome o;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << DG_TWS_SIM_BIN;
        return o;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool out_open = true, err_open = true, listening = false;
    while ((out_open || err_open) && !listening) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                       {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            const auto n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        }
        listening = o.out.find("tws-sim listening on") != std::string::npos;
    }
    if (!listening && (out_open || err_open)) {
        ADD_FAILURE() << file << ": tws-sim neither exited nor listened within 30 s";
    }
    if (listening || out_open || err_open) ::kill(pid, SIGTERM);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (!listening) o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
    return o;
}

}  // namespace

TEST(Replay, DamagedFilesAtStartUp) {
    const Fixture f = two_segments();
    // Offsets of the chunks: the file header, then one chunk per record.
    std::vector<std::size_t> chunk_starts;
    for (std::size_t at = 10; at < f.bytes.size();) {
        chunk_starts.push_back(at);
        std::uint32_t c = 0;
        std::memcpy(&c, f.bytes.data() + at + 4, 4);  // little-endian hosts
        at += 24 + c;
    }
    ASSERT_EQ(chunk_starts.size(), f.records.size());
    const std::size_t third = chunk_starts[3];
    std::string corrupt = f.bytes;
    corrupt[third + 24] = static_cast<char>(corrupt[third + 24] ^ 0x55);
    std::string newer = f.bytes.substr(0, 10);
    newer[8] = 5;

    struct Case {
        const char* name;
        std::string bytes;
        int status;  // -1: listens
        // On standard error (exits), or "LEVEL|text" in the log (listens).
        std::string text;
    };
    const std::vector<Case> cases{
        {"text", "symbol,price\nAAPL,187.25\n", 2, "not a recording (bad magic)"},
        {"empty", "", 2, "empty file (not a recording)"},
        {"newer", newer, 2, "recording format version 5 is newer than this program reads (4)"},
        {"header-only", f.bytes.substr(0, 10), 2, "the recording holds no segment"},
        {"first-chunk-corrupt",
         [&] {
             std::string b = f.bytes;
             b[chunk_starts[0] + 24] = static_cast<char>(b[chunk_starts[0] + 24] ^ 0x55);
             return b;
         }(),
         2, "corrupt chunk at offset 10: "},
        {"control-in-symbol",
         [] {
             record::Writer w;
             EXPECT_TRUE(w.add(record::SegmentHeader{200, "AAPL\ntws-sim listening on 127.0.0.1:1",
                                                     10, 1, 2, 3, 0})
                             .ok());
             w.flush();
             return w.take_bytes();
         }(),
         2, "segment 1 names no symbol of printable ASCII: \"AAPL\\x0atws-sim"},
        {"cut-short", f.bytes.substr(0, f.bytes.size() - 3), -1,
         "WARN|tws_sim: recording FILE is cut short at offset " +
             std::to_string(chunk_starts.back())},
        {"corrupt-later", corrupt, -1,
         "ERROR|tws_sim: recording FILE: corrupt chunk at offset " + std::to_string(third)},
    };
    const auto dir =
        std::filesystem::temp_directory_path() / ("sim_replay_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        const std::string file = (dir / (std::string(c.name) + ".dgrec")).string();
        std::ofstream(file, std::ios::binary) << c.bytes;
        const Outcome o = run_sim(file);
        EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.out << o.err;
        std::string want = c.text;
        if (auto at = want.find("FILE"); at != std::string::npos) want.replace(at, 4, file);
        if (c.status == 2) {
            EXPECT_NE(o.err.find("tws-sim: " + file + ": " + want), std::string::npos)
                << c.name << ": " << o.err;
            EXPECT_EQ(o.out.find("listening"), std::string::npos) << c.name;
        } else {
            const auto bar = want.find('|');
            const auto at = o.out.find(want.substr(bar + 1));
            ASSERT_NE(at, std::string::npos) << c.name << ": " << o.out;
            const auto line_start = o.out.rfind('\n', at);
            const std::string head =
                o.out.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start);
            EXPECT_NE(head.find(want.substr(0, bar)), std::string::npos) << c.name << ": " << head;
            EXPECT_NE(o.out.find("tws-sim replaying AAPL from " + file), std::string::npos)
                << c.name;
        }
    }
    std::filesystem::remove_all(dir);
}

// What is served from a file damaged after its start: the whole chunks.
TEST(Replay, DamagedFileServesTheWholeChunksBeforeTheDamage) {
    const Fixture f = two_segments();
    // Chunk k holds record k: cut inside the last one.
    auto cut = sim::load_recording_bytes(f.bytes.substr(0, f.bytes.size() - 1));
    ASSERT_TRUE(cut.ok()) << cut.error().text;
    EXPECT_TRUE(cut->report.cut_short_at.has_value());
    EXPECT_EQ(cut->recording->records_read, f.records.size() - 1);

    auto full = sim::load_recording_bytes(f.bytes);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(full->report.cut_short_at || full->report.corrupt);
    EXPECT_EQ(full->recording->records_read, f.records.size());
    EXPECT_EQ(full->recording->details.size(), 2u);
    EXPECT_EQ(full->recording->segments.size(), 2u);
    // Rows, trades, the 317 and the notice, the segment start; the skipped
    // row and NEXT_VALID_ID are not kept.
    EXPECT_EQ(full->recording->frames_skipped, 2u);
    EXPECT_EQ(full->recording->timeline.size(), f.depth.size() + f.trades.size() + 1);
}
