// A scripted stand-in for TWS on 127.0.0.1 (ephemeral port), for handshake
// and connectivity cases the simulator has no scenario for: each accepted
// connection runs the test's script, a coroutine that reads and writes
// exactly the frames the case needs through the server-side codec.
//
// The server runs on its own thread; destroying it stops that thread and
// destroys the scripts still waiting. Scripts must not block. Arguments of
// an awaited call are named locals, never temporaries: GCC 12 destroys
// temporaries inside a co_await operand twice.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.hpp"
#include "wire_server/wire_server.hpp"

namespace test_support {

// One accepted connection, as the script sees it.
class FakePeer {
  public:
    explicit FakePeer(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    int version = 200;  // the version the session start replies with

    // Reads the client hello; false when the peer closed or sent no hello.
    asio::awaitable<bool> read_hello() {
        namespace wire = tapewell::ibkr::wire;
        for (;;) {
            auto hello = wire::parse_client_hello(pending_);
            if (!hello.ok()) co_return false;
            if (*hello) {
                hello_seen_ = true;
                frames_.feed(std::string_view(pending_).substr((*hello)->consumed));
                co_return true;
            }
            bool ok = co_await read_more();
            if (!ok) co_return false;
        }
    }

    // The next frame's payload; nothing once the client closed.
    asio::awaitable<std::optional<std::string>> read_frame() {
        for (;;) {
            auto next = frames_.next();
            if (!next.ok()) co_return std::nullopt;
            if (*next) co_return std::string(**next);
            bool ok = co_await read_more();
            if (!ok) co_return std::nullopt;
        }
    }

    // Reads until the client closes the connection.
    asio::awaitable<void> wait_for_close() {
        std::optional<std::string> frame;
        do {
            frame = co_await read_frame();
        } while (frame);
    }

    asio::awaitable<void> write(const std::string& bytes) {
        co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
    }

    // The frame of these raw text fields.
    static std::string frame(const std::vector<std::string>& fields) {
        tapewell::ibkr::wire::FrameWriter w;
        for (const auto& f : fields) w.put(f);
        return std::move(w).finish().value();
    }

    // ERR_MSG in the layout of `version`.
    std::string error_frame(int id, int code, std::string text) const {
        tapewell::ibkr::wire::ErrorMsg e;
        e.id = id;
        e.code = code;
        e.message = std::move(text);
        return tapewell::ibkr::wire::encode_error_msg(version, e).value();
    }

    // The hello, the version reply and START_API; false if the client went away.
    asio::awaitable<bool> accept_start() {
        namespace wire = tapewell::ibkr::wire;
        bool ok = co_await read_hello();
        if (!ok) co_return false;
        const std::string reply =
            wire::encode_server_hello(version, "20250102 09:29:58 US/Eastern").value();
        co_await write(reply);
        const auto start = co_await read_frame();
        co_return start.has_value();
    }

    // accept_start(), then MANAGED_ACCTS and NEXT_VALID_ID, then `notices`
    // (ERR_MSG frames built with error_frame()) in the same write.
    asio::awaitable<bool> start_session(const std::string& notices = {}) {
        namespace wire = tapewell::ibkr::wire;
        bool ok = co_await accept_start();
        if (!ok) co_return false;
        const std::string start = wire::encode_managed_accounts({"DU1234567"}).value() +
                                  wire::encode_next_valid_id(1).value() + notices;
        co_await write(start);
        co_return true;
    }

    // Writes the raw bytes and closes the connection.
    asio::awaitable<void> answer_and_close(const std::string& bytes) {
        co_await write(bytes);
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void close() {
        std::error_code ignored;
        socket_.close(ignored);
    }

    // Reads whatever bytes come next (before the hello: kept for it);
    // false once the client closed.
    asio::awaitable<bool> read_more() {
        char buf[4096];
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
        if (ec) co_return false;
        if (hello_done()) {
            frames_.feed(buf, n);
        } else {
            pending_.append(buf, n);
        }
        co_return true;
    }

  private:
    static constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
    bool hello_done() const { return hello_seen_; }

    asio::ip::tcp::socket socket_;
    std::string pending_;  // bytes before the hello is whole
    bool hello_seen_ = false;
    tapewell::ibkr::wire::FrameReader frames_;
};

class FakeTws {
  public:
    using Script = std::function<asio::awaitable<void>(FakePeer&)>;

    explicit FakeTws(Script script)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeTws() {
        io_.stop();
        thread_.join();
    }
    FakeTws(const FakeTws&) = delete;
    FakeTws& operator=(const FakeTws&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++accepted_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        FakePeer peer(std::move(socket));
        co_await script_(peer);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    Script script_;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace test_support
