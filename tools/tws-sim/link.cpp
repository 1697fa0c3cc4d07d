#include "tws-sim/link.hpp"

#include <array>
#include <ctime>

#include "tws-sim/sim_asio.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;
using asio::ip::tcp;

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
std::tm utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}
}  // namespace

std::string utc_connection_time() {
    const std::tm tm = utc_now();
    std::array<char, 32> buf{};
    return {buf.data(), std::strftime(buf.data(), buf.size(), "%Y%m%d %H:%M:%S GMT", &tm)};
}

std::string utc_date() {
    const std::tm tm = utc_now();
    std::array<char, 16> buf{};
    return {buf.data(), std::strftime(buf.data(), buf.size(), "%Y%m%d", &tm)};
}

Link::Link(asio::io_context& io, tcp::socket socket, int id, LinkHandler& handler,
           std::shared_ptr<spdlog::logger> log)
    : id_(id),
      socket_(std::move(socket)),
      handler_(handler),
      log_(std::move(log)),
      wake_(io),
      linger_(io) {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
}

void Link::send(Result<std::string> frame) {
    if (!frame) {
        log_->error("cannot encode a frame for connection {}: {}", id_, frame.error().text);
        return;
    }
    if (!can_send()) return;
    pending_ += *frame;
    wake_.cancel();
}

void Link::send_raw(std::string_view bytes) {
    if (!can_send()) return;
    pending_.append(bytes);
    wake_.cancel();
}

void Link::send_error(int id, int code, std::string text) {
    if (!can_send()) return;
    wire::ErrorMsg m;
    m.id = id;
    m.code = code;
    m.message = std::move(text);
    m.error_time_ms = unix_ms();
    send(wire::encode_error_msg(version, m));
}

void Link::mute() {
    muted_ = true;
}

void Link::go_silent() {
    silent_ = true;
    muted_ = true;
}

void Link::hang() {
    go_silent();
    hold_input_ = true;
}

void Link::answer_again() {
    if (!silent_ || !hold_input_ || !open_) return;
    silent_ = false;
    muted_ = false;
    hold_input_ = false;
    // The reader waits on the socket: it wakes (operation_aborted), reads
    // the kept bytes and goes on.
    asio::error_code ignored;
    socket_.cancel(ignored);
    wake_.cancel();
}

void Link::wake() {
    wake_.cancel();
}

void Link::finish() {
    closing_ = true;
    close_after_flush_ = true;
    wake_.cancel();
}

void Link::close(std::string_view why) {
    if (!open_) return;
    open_ = false;
    closing_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake_.cancel();
    linger_.cancel();
    handler_.on_closed(*this, why);
}

void Link::half_close() {
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_.expires_after(kLinger);
    linger_.async_wait([self = shared_from_this()](asio::error_code e) {
        if (!e) self->close("peer did not close after our end of stream");
    });
}

asio::awaitable<void> Link::write_loop(std::shared_ptr<Link> c) {
    std::string out;
    out.reserve(kChunk);
    std::optional<Clock::time_point> due;  // outside the loop: lives across a co_await
    while (c->open_) {
        out.clear();
        due.reset();
        if (!c->pending_.empty() && !c->hold_input_) {
            out.swap(c->pending_);
        } else if (!c->closing_ && !c->muted_) {
            due = c->handler_.fill(*c, out);
        }
        if (out.empty()) {
            if (c->close_after_flush_) {
                c->half_close();
                co_return;
            }
            c->wake_.expires_at(due ? *due : Clock::time_point::max());
            co_await c->wake_.async_wait(kTuple);
            continue;
        }
        auto [ec, n] = co_await asio::async_write(c->socket_, asio::buffer(out), kTuple);
        (void)n;
        if (ec) {
            c->close("write failed: " + ec.message());
            co_return;
        }
    }
}

asio::awaitable<void> Link::read_loop(std::shared_ptr<Link> c) {
    std::array<char, 16 * 1024> buf{};
    std::string hello_bytes;
    wire::FrameReader frames;
    bool in_hello = true;
    std::string resumed;  // bytes kept while hung, read once it answers again
    while (c->open_) {
        std::string_view bytes;
        if (!c->silent_ && !c->held_.empty()) {
            resumed = std::move(c->held_);
            c->held_.clear();
            bytes = resumed;
        } else {
            auto [ec, n] = co_await c->socket_.async_read_some(asio::buffer(buf), kTuple);
            if (ec == asio::error::operation_aborted && c->open_) continue;  // answer_again()
            if (ec) {
                c->close(ec == asio::error::eof ? "peer closed" : "read failed: " + ec.message());
                co_return;
            }
            // Still read, only to see the peer's end of stream; the bytes are
            // dropped, or kept while hung.
            if (c->silent_) {
                if (c->hold_input_) {
                    c->held_.append(buf.data(), n);
                } else {
                    c->handler_.on_ignored(*c, n);
                }
                continue;
            }
            if (c->closing_) continue;
            bytes = std::string_view(buf.data(), n);
        }
        if (in_hello) {
            hello_bytes.append(bytes);
            auto parsed = wire::parse_client_hello(hello_bytes);
            if (!parsed) {
                c->log_->warn("connection {}: bad hello: {}", c->id_, parsed.error().text);
                c->close("bad hello");
                co_return;
            }
            if (!*parsed) continue;
            const wire::ClientHello hello = **parsed;
            in_hello = false;
            c->handler_.on_hello(*c, hello);
            if (!c->open_) co_return;
            if (c->silent_ || c->closing_) continue;
            bytes = std::string_view(hello_bytes).substr(hello.consumed);
        }
        frames.feed(bytes);
        for (;;) {
            auto next = frames.next();
            if (!next) {
                c->log_->warn("connection {}: {}", c->id_, next.error().text);
                c->close("unreadable frame");
                co_return;
            }
            if (!*next) break;
            c->handler_.on_frame(*c, **next);
            if (!c->open_ || c->closing_ || c->silent_) break;
        }
    }
}

}  // namespace tapewell::sim
