// A hostile or broken TWS: a server that sends what no real TWS sends, to
// the handshake (closing before its version reply, odd versions) and to the
// whole program (market makers of 16 MiB, at many prices and at one). Each
// case ends with a clear error or a sound session, one connection attempt
// where the client id cannot be the cause, and memory that stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/wire.hpp"
#include "ibkr/connect.hpp"
#include "integration/child_process.hpp"
#include "integration/fake_tws.hpp"
#include "integration/test_support.hpp"
#include "wire_server/wire_server.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::addr;
using test_support::FakePeer;
using test_support::FakeTws;
using test_support::leveled;
using test_support::Process;
using test_support::run;
namespace wire = tapewell::ibkr::wire;

namespace {

asio::awaitable<Result<std::shared_ptr<ibkr::TwsClient>>> connect_from_id_100(std::uint16_t port) {
    Args a;
    a.host = "127.0.0.1";
    a.port = port;
    a.client_id = 100;
    co_return co_await ibkr::connect(a);
}

// Reads the hello and answers with a version reply whose version field is `version`.
FakeTws::Script hello_with(std::string version) {
    return [version](FakePeer& peer) -> asio::awaitable<void> {
        bool ok = co_await peer.read_hello();
        if (!ok) co_return;
        const std::string reply = FakePeer::frame({version, "20250102 09:29:58 US/Eastern"});
        co_await peer.write(reply);
        co_await peer.wait_for_close();
    };
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether the tests run in a sanitizer build, whose shadow memory and
// quarantine of freed blocks say nothing about the program's own memory.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace

// A server that closes before its version reply, or replies with a version
// this client does not speak, gets one attempt and a clear error: the client
// id is sent only after the version reply, so no other id is tried.
TEST(Hostile, HandshakeFailuresBeforeTheClientIdTryOneId) {
    const struct {
        const char* name;
        FakeTws::Script script;
        std::string error;  // "{addr}" is replaced
    } cases[] = {
        {"a close before the hello",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_hello();
             if (ok) peer.close();
         },
         "TWS closed the connection before the handshake"},
        {"version 0", hello_with("0"),
         "TWS at {addr} negotiated server version 0; this client supports 164..200 (upgrade TWS "
         "or IB Gateway)"},
        {"version 99", hello_with("99"),
         "TWS at {addr} negotiated server version 99; this client supports 164..200 (upgrade "
         "TWS or IB Gateway)"},
        {"version 201", hello_with("201"),
         "TWS at {addr} negotiated server version 201; this client supports 164..200 (upgrade "
         "TWS or IB Gateway)"},
        // A negative version is how TWS redirects; the second field is then
        // the address, which is shown and not followed.
        {"version -5", hello_with("-5"),
         "TWS at {addr} redirected the connection to 20250102 09:29:58 US/Eastern; connect to "
         "that address instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws tws(c.script);
        rt::Runtime runtime;
        log::Capture capture(false);
        auto client = run(runtime, connect_from_id_100(tws.port()));
        ASSERT_FALSE(client.ok());
        std::string expected = c.error;
        if (auto at = expected.find("{addr}"); at != std::string::npos)
            expected.replace(at, 6, addr(tws.port()));
        EXPECT_EQ(client.error().text, expected);
        EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr"),
                  (std::vector<std::string>{"INFO Connecting to IBKR at " + addr(tws.port()) +
                                            " (client_id=100)"}));
        EXPECT_EQ(tws.accepted(), 1);
    }
}

// Twelve depth rows whose market makers fill whole 16 MiB frames, at twelve
// prices, then forty more at one price, to tapewell-cli as a user runs it,
// with a notice and a trade whose texts fill a frame too: every row reaches
// the book and the page with its name cut to 64 bytes and marked, the trade's
// exchange and the notice's text are cut likewise, one warning says so, and the program's peak
// memory stays within what one frame in the reader's buffer needs (without the bound, 52 such names
// take well over a GiB).
TEST(Hostile, MarketMakersOf16MiBAreCutAndMemoryStaysBounded) {
    constexpr int kPrices = 12;
    constexpr int kAtOnePrice = 40;
    // The rows' names fill whole frames where memory is measured. Under a
    // sanitizer no memory of the program's own can be measured, and 52
    // frames of 16 MiB take minutes on a loaded machine: there the names are
    // 64 KiB, cut by the same rule, and the notice and the trade still fill
    // a frame each.
    constexpr std::size_t kNameBytes = kSanitized ? 64 * 1024 : wire::kMaxPayload - 64;
    FakeTws tws([](FakePeer& peer) -> asio::awaitable<void> {
        bool ok = co_await peer.start_session();
        if (!ok) co_return;
        // Outside the loop: no loop-scoped local lives across a co_await.
        std::optional<std::string> payload;
        std::string answer;
        for (;;) {
            payload = co_await peer.read_frame();
            if (!payload) co_return;
            auto request = wire::decode_client_request(*payload, peer.version);
            if (!request.ok()) co_return;
            if (const auto* details = std::get_if<wire::ContractDetailsRequest>(&*request)) {
                answer = wire::encode_contract_data_end(details->req_id).value();
                co_await peer.write(answer);
            } else if (const auto* ticks = std::get_if<wire::TickByTickRequest>(&*request)) {
                wire::TickByTick trade;
                trade.req_id = ticks->req_id;
                trade.tick_type = 2;
                trade.time = 1700000000;
                trade.price = 100.5;
                trade.size = 7;
                trade.exchange = std::string(wire::kMaxPayload - 64, 'X');
                answer = wire::encode_tick_by_tick(trade).value();
                co_await peer.write(answer);
            } else if (const auto* depth = std::get_if<wire::MktDepthRequest>(&*request)) {
                const int depth_req = depth->req_id;
                // A notice for the request whose text fills a frame, then the rows.
                answer =
                    peer.error_frame(depth_req, 2104, std::string(wire::kMaxPayload - 64, 'T'));
                co_await peer.write(answer);
                const std::string req = std::to_string(depth_req);
                const std::string name(kNameBytes, 'M');
                for (int i = 0; i < kPrices + kAtOnePrice; ++i) {
                    const bool bid = i < kPrices;
                    const int position = bid ? i : i - kPrices;
                    const std::string price = bid ? "100." + std::to_string(10 + i) : "101.5";
                    answer = FakePeer::frame({"13", "1", req, std::to_string(position), name, "0",
                                              bid ? "1" : "0", price, "100", "1"});
                    co_await peer.write(answer);
                }
                answer.clear();
                answer.shrink_to_fit();
            }
        }
    });
    Process cli({DG_CLI_BIN, "AAPL", "--host", "127.0.0.1", "--port", std::to_string(tws.port())},
                true);
    const std::string every_row = "\"update_count\":" + std::to_string(kPrices + kAtOnePrice);
    ASSERT_TRUE(cli.read_until(
        [&](const std::string& out) {
            return out.find(every_row) != std::string::npos &&
                   out.find("\"event\":\"trade-update\"") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << "every row and the trade were not published; peak RSS so far "
        << cli.peak_rss_kib() / 1024 << " MiB; output began " << cli.out.substr(0, 500);
    const std::size_t peak_kib = cli.peak_rss_kib();
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait_exit(), 0);

    // The last depth-update: every name shown is the cut one.
    const std::string cut_name = std::string(61, 'M') + std::string(wire::kCutMark);
    const auto at = cli.out.rfind("{\"event\":\"depth-update\"");
    ASSERT_NE(at, std::string::npos);
    const auto update = nlohmann::json::parse(cli.out.substr(at, cli.out.find('\n', at) - at));
    const auto& payload = update["payload"];
    ASSERT_FALSE(payload["bids"].empty());
    for (const auto& level : payload["bids"]) {
        EXPECT_EQ(level["total_size"], 100);
        ASSERT_EQ(level["exchanges"].size(), 1u);
        EXPECT_EQ(level["exchanges"][0][0], cut_name);
    }
    ASSERT_EQ(payload["asks"].size(), 1u);
    EXPECT_EQ(payload["asks"][0]["total_size"], 100 * kAtOnePrice);
    ASSERT_EQ(payload["asks"][0]["exchanges"].size(), static_cast<std::size_t>(kAtOnePrice));
    for (const auto& pair : payload["asks"][0]["exchanges"]) EXPECT_EQ(pair[0], cut_name);
    EXPECT_EQ(count_of(cli.out, "sent a text longer than this program keeps"), 1u);
    // The trade's exchange on the tape and the notice's text in the log, cut likewise.
    const std::string cut_exchange = std::string(61, 'X') + std::string(wire::kCutMark);
    EXPECT_EQ(count_of(cli.out, "\"exchange\":\"" + cut_exchange + "\""), 1u);
    EXPECT_GE(count_of(cli.out, std::string(4093, 'T') + std::string(wire::kCutMark)), 1u);
    EXPECT_EQ(count_of(cli.out, std::string(4094, 'T')), 0u);

    // One frame of 16 MiB in the reader's buffer (its capacity may double to
    // 32 MiB while the frame arrives) plus the program's own few MiB.
    constexpr std::size_t kPeakBoundKib = 48 * 1024;
    std::cout << "tapewell-cli peak RSS with " << kPrices + kAtOnePrice << " market makers of "
              << kNameBytes / 1024 << " KiB: " << peak_kib / 1024 << " MiB\n";
    ASSERT_GT(peak_kib, 0u);
    if (!kSanitized) {
        EXPECT_LT(peak_kib, kPeakBoundKib);
    }
}
