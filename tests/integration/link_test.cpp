// The connection itself: what the handshake makes of odd peers (a redirect,
// messages before the version reply, a web server, errors that only look
// like a refused client id), the link state TWS reports on a live
// connection, and how the connection ends.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "ibkr/client.hpp"
#include "ibkr/company.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/contract.hpp"
#include "ibkr/streams.hpp"
#include "integration/fake_tws.hpp"
#include "integration/test_support.hpp"
#include "rt/interval.hpp"
#include "rt/wait_any.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::addr;
using test_support::FakePeer;
using test_support::FakeTws;
using test_support::leveled;
using test_support::run;

namespace {

// Makes a single connect straight through TwsClient, without the move to further client ids in
// ibkr::connect, so a test sees the kind of failure as well as its text.
asio::awaitable<ibkr::ConnectResult> attempt(std::uint16_t port) {
    ibkr::ConnectOptions options;
    options.timeout = 10s;
    co_return co_await ibkr::TwsClient::connect(co_await asio::this_coro::executor, "127.0.0.1",
                                                port, 1, options);
}

// Goes through ibkr::connect, which logs its progress and may try further ids. It starts at id
// 100, which is why the expected log lines name 100 and then 101.
asio::awaitable<Result<std::shared_ptr<ibkr::TwsClient>>> connect_with_fallback(
    std::uint16_t port) {
    Args a;
    a.host = "127.0.0.1";
    a.port = port;
    a.client_id = 100;
    co_return co_await ibkr::connect(a);
}

// Waits until the link state satisfies `done` (or the watch closes) and
// returns the state then.
asio::awaitable<ibkr::LinkState> link_until(rt::WatchReceiver<ibkr::LinkState>& rx,
                                            std::function<bool(const ibkr::LinkState&)> done) {
    // The present state is tested before any waiting, so a condition that already holds returns at
    // once. Reading it with borrow_and_update also marks it as seen, so changed() waits for a
    // newer state.
    ibkr::LinkState state = rx.borrow_and_update();
    while (!done(state)) {
        bool ok = co_await rx.changed();
        // No newer state can come once the watch is closed. The last one is returned even if
        // `done` rejects it, so callers must check the state they get back.
        if (!ok) co_return rx.borrow();
        state = rx.borrow_and_update();
    }
    co_return state;
}

bool is_closed(const ibkr::LinkState& s) {
    return s.closed;
}

}  // namespace

// What the handshake makes of the server's first frames.
TEST(Handshake, FirstFramesFromTheServer) {
    // The script plays the server and expected_error is compared as a whole, not as a part, so a
    // change in the wording of a message shows up here.
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(FakePeer&)> script;
        std::string expected_error;  // empty: the connect succeeds; "{addr}" is replaced
    };
    const Case cases[] = {
        {"redirect",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_hello();
             if (!ok) co_return;
             // The first field is -1 where a server version would stand, and the second is the new
             // address. Its trailing line break must appear as \x0A in the error, because text
             // from the peer is escaped before it is shown.
             const std::string redirect = FakePeer::frame({"-1", "10.0.0.9:7496\n"});
             co_await peer.write(redirect);
             co_await peer.wait_for_close();
         },
         "TWS at {addr} redirected the connection to 10.0.0.9:7496\\x0A; connect to that "
         "address instead"},
        {"a notice before the version reply",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_hello();
             if (!ok) co_return;
             const std::string notice =
                 peer.error_frame(-1, 2104, "Market data farm connection is OK:usfarm");
             co_await peer.write(notice);
             // The version reply comes only now, so the connect succeeds only if the client passed
             // over the notice and went on reading.
             ok = co_await peer.start_session();
             if (!ok) co_return;
             co_await peer.wait_for_close();
         },
         ""},
        {"sixteen messages before the version reply",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_hello();
             if (!ok) co_return;
             std::string noise;
             // Sixteen is the most the client puts up with before the version reply. They go out
             // in one write, so it must also split frames that arrive together.
             for (int i = 0; i < 16; ++i) noise += FakePeer::frame({"49", "1", "1700000000"});
             co_await peer.write(noise);
             ok = co_await peer.start_session();
             if (!ok) co_return;
             co_await peer.wait_for_close();
         },
         ""},
        {"seventeen messages and no version reply",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_hello();
             if (!ok) co_return;
             std::string noise;
             // One more than in the case above. The peer then keeps the connection open, so the
             // failure has to come from the count of messages and not from the connection ending.
             for (int i = 0; i < 17; ++i) noise += FakePeer::frame({"49", "1", "1700000000"});
             co_await peer.write(noise);
             co_await peer.wait_for_close();
         },
         "the server at {addr} sent 17 messages but no version reply; it is not TWS or IB "
         "Gateway, or speaks a protocol this client does not know"},
        {"a web server",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_more();
             if (!ok) co_return;
             // Read as a frame length, the bytes "HTTP" are 0x48545450, over 1.2 billion, so the
             // client has to recognise text instead of waiting for such a frame. Only the first
             // line is quoted in the error; headers and body are left out.
             const std::string answer =
                 "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nConnection: "
                 "close\r\n\r\n<html><body>Bad Request</body></html>";
             co_await peer.answer_and_close(answer);
         },
         "the server at {addr} is not TWS or IB Gateway: it answered \"HTTP/1.1 400 Bad "
         "Request\""},
        {"a text answer in pieces, with a long first line",
         [](FakePeer& peer) -> asio::awaitable<void> {
             bool ok = co_await peer.read_more();
             if (!ok) co_return;
             // These four bytes are just as long as a frame's length prefix. The client must see
             // that they are text and still read on, since the error quotes the rest of the line
             // too.
             const std::string head = "SSH-";
             co_await peer.write(head);
             // The first line is 8 characters of "SSH-2.0-" and 100 of x, 108 in all. The expected
             // text holds 8 + 72, so the quote is cut at 80 characters.
             const std::string rest = "2.0-" + std::string(100, 'x') + "\r\n";
             co_await peer.answer_and_close(rest);
         },
         "the server at {addr} is not TWS or IB Gateway: it answered \"SSH-2.0-" +
             std::string(72, 'x') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server and port. Locals go in reverse order, so the result and the
        // runtime are gone before the server is.
        FakeTws tws(c.script);
        rt::Runtime runtime;
        auto result = run(runtime, attempt(tws.port()));
        if (c.expected_error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error.text;
            EXPECT_EQ(result.client->server_version(), 200);
            continue;
        }
        ASSERT_FALSE(result.ok());
        std::string expected = c.expected_error;
        // The port is known only once the fake server runs, so the address is filled in here; 6 is
        // the length of "{addr}". A row with an expected error but no placeholder would make
        // replace throw std::out_of_range.
        expected.replace(expected.find("{addr}"), 6, addr(tws.port()));
        EXPECT_EQ(result.error.text, expected);
        // None of these peers refused a client id, so the kind must be Other; a different kind
        // could make ibkr::connect try the next id against the same server.
        EXPECT_EQ(result.failure, ibkr::ConnectFailure::Other);
    }
}

// Only a refused client id (326) or a connection ending after START_API
// moves on to the next id; the text of an error never decides it.
TEST(Handshake, OnlyTheKindOfFailureMovesOnToTheNextId) {
    {
        // An error whose text reads like a refused id, with another code.
        FakeTws tws([](FakePeer& peer) -> asio::awaitable<void> {
            bool ok = co_await peer.accept_start();
            if (!ok) co_return;
            const std::string error = peer.error_frame(
                -1, 999, "client id 326 is already in use? early eof, or so it says");
            co_await peer.answer_and_close(error);
        });
        rt::Runtime runtime;
        log::Capture capture(false);
        auto client = run(runtime, connect_with_fallback(tws.port()));
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().text,
                  "TWS error 999: client id 326 is already in use? early eof, or so it says");
        EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr"),
                  (std::vector<std::string>{"INFO Connecting to IBKR at " + addr(tws.port()) +
                                            " (client_id=100)"}));
        EXPECT_EQ(tws.accepted(), 1);
    }
    {
        // Nothing listening on a port whose number, and so the error text, holds "326".
        std::optional<std::uint16_t> port;
        for (std::uint16_t candidate = 32600; candidate < 32700 && !port; ++candidate) {
            asio::io_context io;
            asio::ip::tcp::acceptor probe(io);
            std::error_code ec;
            probe.open(asio::ip::tcp::v4(), ec);
            if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), candidate}, ec);
            if (!ec) port = candidate;  // free; closed again as `probe` goes
        }
        ASSERT_TRUE(port) << "no free port in 32600..32699";
        rt::Runtime runtime;
        log::Capture capture(false);
        auto client = run(runtime, connect_with_fallback(*port));
        ASSERT_FALSE(client.ok());
        EXPECT_NE(client.error().text.find("cannot connect to " + addr(*port)), std::string::npos)
            << client.error().text;
        EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr"),
                  (std::vector<std::string>{"INFO Connecting to IBKR at " + addr(*port) +
                                            " (client_id=100)"}));
    }
    {
        // A close right after START_API without 326 may still be a refused
        // id (TWS does that at times): the next id is tried.
        std::atomic<int> sessions{0};
        FakeTws tws([&sessions](FakePeer& peer) -> asio::awaitable<void> {
            bool ok = co_await peer.accept_start();
            if (!ok) co_return;
            if (sessions++ == 0) {
                peer.close();
                co_return;
            }
            const std::string start = ibkr::wire::encode_managed_accounts({"DU1"}).value() +
                                      ibkr::wire::encode_next_valid_id(1).value();
            co_await peer.write(start);
            co_await peer.wait_for_close();
        });
        rt::Runtime runtime;
        log::Capture capture(false);
        auto client = run(runtime, connect_with_fallback(tws.port()));
        ASSERT_TRUE(client.ok()) << client.error().text;
        EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr")[1],
                  "WARN Client ID 100 in use, trying 101");
        EXPECT_EQ(tws.accepted(), 2);
    }
    {
        // 326 is the kind that moves on: the fake refuses the first id only.
        std::atomic<int> sessions{0};
        FakeTws tws([&sessions](FakePeer& peer) -> asio::awaitable<void> {
            bool ok = co_await peer.accept_start();
            if (!ok) co_return;
            if (sessions++ == 0) {
                const std::string refusal = peer.error_frame(
                    -1, 326, "Unable to connect as the client id is already in use.");
                co_await peer.answer_and_close(refusal);
                co_return;
            }
            const std::string start = ibkr::wire::encode_managed_accounts({"DU1"}).value() +
                                      ibkr::wire::encode_next_valid_id(1).value();
            co_await peer.write(start);
            co_await peer.wait_for_close();
        });
        rt::Runtime runtime;
        log::Capture capture(false);
        auto client = run(runtime, connect_with_fallback(tws.port()));
        ASSERT_TRUE(client.ok()) << client.error().text;
        EXPECT_EQ(leveled(capture.text(), "tapewell::ibkr")[1],
                  "WARN Client ID 100 in use, trying 101");
    }
}

// Notices during the handshake and on the live connection reach the link
// state through the socket; 1300 closes the connection with its new port,
// and every subscription ends after the state says closed.
TEST(Link, NoticesThroughTheConnection) {
    FakeTws tws([](FakePeer& peer) -> asio::awaitable<void> {
        bool ok = co_await peer.accept_start();
        if (!ok) co_return;
        // One notice inside the handshake, one right after it.
        const std::string start =
            ibkr::wire::encode_managed_accounts({"DU1234567"}).value() +
            peer.error_frame(-1, 2103, "Market data farm connection is broken:usfarm") +
            ibkr::wire::encode_next_valid_id(1).value() +
            peer.error_frame(-1, 2105, "HMDS data farm connection is broken:ushmds");
        // All four frames go out in one write. The last lies behind the one that completes the
        // handshake, so bytes already read by then must reach the live connection and not be
        // dropped.
        co_await peer.write(start);
        // The client's first request says the test has looked at the state.
        const auto request = co_await peer.read_frame();
        if (!request) co_return;
        // The four notices leave together, so states between them may pass unseen; the test
        // therefore checks only the final one.
        const std::string later =
            peer.error_frame(-1, 1100,
                             "Connectivity between IB and Trader Workstation has been lost.") +
            peer.error_frame(
                -1, 1101,
                "Connectivity between IB and Trader Workstation has been restored - data lost.") +
            peer.error_frame(-1, 2104, "Market data farm connection is OK:usfarm") +
            peer.error_frame(-1, 1300,
                             "TWS socket port has been reset and this connection is being dropped. "
                             "Please reconnect on the new port - 7497");
        co_await peer.write(later);
        co_await peer.wait_for_close();
    });
    rt::Runtime runtime;
    log::Capture capture(false);
    auto result = run(runtime, attempt(tws.port()));
    ASSERT_TRUE(result.ok()) << result.error.text;
    auto client = result.client;

    auto link = client->link_state();
    // Notice 2103 came before the next valid id, so it is already in the state when connect
    // returns and needs no wait. Notice 2105 came after it, hence the wait below.
    EXPECT_EQ(link.borrow().broken_market_farms, std::vector<std::string>{"usfarm"});
    // A closed state ends this wait too, so a connection lost too soon fails the comparison below
    // instead of waiting for a farm that never comes.
    const auto started = run(runtime, link_until(link, [](const ibkr::LinkState& s) {
                                 return !s.broken_hmds_farms.empty() || s.closed;
                             }));
    ibkr::LinkState at_start;
    at_start.broken_market_farms = {"usfarm"};
    at_start.broken_hmds_farms = {"ushmds"};
    EXPECT_EQ(started, at_start);
    // With both kinds of farm broken, the market data farm is the one named.
    EXPECT_EQ(started.stale_reason(), "market data farm broken");

    // This request has two uses: it is the frame the script waits for before sending the later
    // notices, and it is the subscription whose end is checked below.
    auto ticks = client->request_tick_by_tick(ibkr::stock_contract("AAPL"), "AllLast", 0, false);
    ASSERT_TRUE(ticks.ok());
    const auto end = run(runtime, link_until(link, is_closed));
    // Starting from at_start, 1100 and 1101 leave one data loss counted, 2104 takes usfarm off the
    // list, and 1300 supplies port 7497 and closes. Nothing mends ushmds, so it stays.
    ibkr::LinkState expected;
    expected.broken_hmds_farms = {"ushmds"};
    expected.data_lost = 1;
    expected.moved_to_port = 7497;
    expected.closed = true;
    expected.close_reason = "TWS moved its API port to 7497";
    EXPECT_EQ(end, expected);
    EXPECT_EQ(end.stale_reason(), "historical data farm broken");

    // The subscription ends once the state says closed.
    auto item = run(runtime, ticks->next());
    // An empty item means the stream has ended; a subscription left open would keep next()
    // waiting.
    EXPECT_FALSE(item.has_value());
    EXPECT_FALSE(client->is_open());
    const auto lines = leveled(capture.text(), "tapewell::ibkr");
    // Only the last two lines are compared, so whatever the earlier notices log does not matter
    // here.
    const std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "WARN TWS error 1300: TWS socket port has been reset and this connection "
                  "is being dropped. Please reconnect on the new port - 7497",
                  "WARN TWS moved its API port from " + std::to_string(tws.port()) + " to 7497"}));
}

// Follows one connection from open to the release of the object behind it. Two closes come before
// the test has looked at the closed state and one after, and each must be harmless.
TEST(Link, CloseIsImmediateAndIdempotent) {
    // Declared before the server, whose script holds a reference to it. It can be set only once,
    // which fits the one connection made here.
    std::promise<void> saw_close;
    FakeTws tws([&saw_close](FakePeer& peer) -> asio::awaitable<void> {
        bool ok = co_await peer.start_session();
        if (!ok) co_return;
        co_await peer.wait_for_close();
        saw_close.set_value();
    });
    rt::Runtime runtime;
    auto result = run(runtime, attempt(tws.port()));
    ASSERT_TRUE(result.ok()) << result.error.text;
    auto client = result.client;
    auto link = client->link_state();
    EXPECT_FALSE(link.borrow().closed);
    auto depth = ibkr::subscribe_depth(client, "AAPL", 5);

    client->close();
    client->close();
    const auto end = run(runtime, link_until(link, is_closed));
    EXPECT_TRUE(end.closed);
    // The reason tells a close from this side apart from one caused by TWS.
    EXPECT_EQ(end.close_reason, "closed by this program");
    // The depth stream ends although the handle is still held.
    auto item = run(runtime, depth.recv());
    EXPECT_FALSE(item.has_value());
    client->close();
    EXPECT_FALSE(client->is_open());
    // Closing again changes nothing.
    EXPECT_FALSE(link.has_changed());
    // The peer notices the end of the socket in its own time, so this waits, with a bound, for
    // proof that the connection really closed on the wire.
    EXPECT_EQ(saw_close.get_future().wait_for(10s), std::future_status::ready);

    // Once the last handle is gone, the reader and the writer have ended and
    // let the connection object go, and with it the link state's sender.
    client.reset();
    // `client` was a copy of this pointer, so both must be reset before the last handle is gone.
    result.client.reset();
    // The receiver is a parameter, so the coroutine frame keeps the reference itself; a capture
    // would live in the temporary lambda object instead.
    const bool sender_gone =
        run(runtime, [](rt::WatchReceiver<ibkr::LinkState>& rx) -> asio::awaitable<bool> {
            // A state not yet seen would make changed() return true, so such changes are passed
            // over until it reports that the sender is gone.
            for (;;) {
                const bool changed = co_await rx.changed();
                if (!changed) co_return rx.closed();
            }
        }(link));
    EXPECT_TRUE(sender_gone);
}

// The probe of a hung TWS counts only TWS's silence: a reader held up by a
// consumer that takes nothing (back-pressure) while TWS keeps sending is not
// a TWS that stopped answering, however long it lasts.
TEST(Link, AConsumerThatFallsBehindIsNotATwsThatStoppedAnswering) {
    sim::SimOptions o;
    o.firehose = true;
    sim::disable_limits(o);
    test_support::Sim sim(o);
    rt::Runtime runtime;
    ibkr::ConnectOptions options;
    // A time request unanswered for 20 ms with nothing read is a hung TWS;
    // the silence limit is far beyond the test, so that a slow start of the
    // simulator cannot close the link before the interval under test.
    options.probe = {10ms, 20ms, 60s};
    auto result = run(runtime, [&]() -> asio::awaitable<ibkr::ConnectResult> {
        co_return co_await ibkr::TwsClient::connect(co_await asio::this_coro::executor, "127.0.0.1",
                                                    sim.port, 1, options);
    }());
    ASSERT_TRUE(result.ok()) << result.error.text;
    auto client = result.client;
    auto link = client->link_state();
    // Ten records of room, and nobody takes them.
    auto [tx, rx] = rt::make_bounded_queue<ibkr::DepthStreamItem>(10);
    auto depth = client->request_market_depth(ibkr::stock_contract("AAPL"), 10, true, tx);
    ASSERT_TRUE(depth.ok());
    // The firehose flows: far more records are on their way than the queue
    // takes, so the reader's next reads fill it and it then waits on the
    // consumer. A TWS that was slow to start streaming may have been seen
    // as silent until then, rightly: that has passed once TWS is heard.
    ASSERT_TRUE(sim.server.wait_until([](const sim::SimState& s) {
        return !s.depth.empty() && s.depth.back().records_sent >= 500;
    })) << "the firehose did not start";
    const auto heard = run(runtime, [&]() -> asio::awaitable<bool> {
        rt::Interval limit(co_await asio::this_coro::executor, 30s);  // a safety net only
        (void)limit.consume();
        for (;;) {
            const ibkr::LinkState now = link.borrow_and_update();
            if (now.closed) co_return false;
            if (!now.not_responding) co_return true;
            const rt::WaitSource sources[] = {link.changed_source()};
            if (co_await rt::wait_any(sources, &limit) == std::size(sources)) co_return false;
        }
    }());
    ASSERT_TRUE(heard) << "TWS was not heard once the firehose flowed";
    // Thirty times the answer window with the reader held up: the link
    // neither turns unresponsive nor closes.
    const auto seen = run(runtime, [&]() -> asio::awaitable<ibkr::LinkState> {
        rt::Interval limit(co_await asio::this_coro::executor, 600ms);
        (void)limit.consume();
        for (;;) {
            const ibkr::LinkState now = link.borrow_and_update();
            if (now.closed || now.not_responding) co_return now;
            const rt::WaitSource sources[] = {link.changed_source()};
            if (co_await rt::wait_any(sources, &limit) == std::size(sources)) co_return now;
        }
    }());
    EXPECT_FALSE(seen.closed) << seen.close_reason;
    EXPECT_FALSE(seen.not_responding);
    client->close();
}
