// Link: the bytes of one client connection of a simulator server (the
// simulated market, sim_server, and the replay of a recording,
// replay_server): its socket, the frames waiting to go out, and how it ends.
// Both servers read, queue, write and close through this one type.
//
// Threading: a Link lives on its server's io_context thread; every call,
// the two loops and the handler's callbacks run there.
//
// Reading (read_loop): the client hello first, handed whole to the handler,
// then frames cut by the codec, each payload handed to the handler. A hello
// that cannot be one and an unreadable frame close the link. Once finish()
// was called or the link went silent, bytes are still read (to see the
// peer's end of stream) but not interpreted.
//
// Writing (write_loop): queued frames first, in order; then, when the queue
// is empty, whatever the handler's fill() produces (the firehose, a replay);
// else it sleeps until woken or until the time fill() named. Nothing bounds
// the queue itself: producers that are not answers to a request look at
// backlog() and hold back.
//
// Ending: close() ends both directions at once. finish() sends what is
// queued, half-closes and waits for the peer's end of stream (at most
// kLinger) before closing: closing under unread data could reset the
// connection and lose the last frames.
#pragma once

#include <spdlog/spdlog.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

using Clock = std::chrono::steady_clock;

// The wall clock in ms since the epoch: the error time of ERR_MSG and the
// time of prints, as TWS writes them.
std::int64_t unix_ms();

// The wall clock in UTC as TWS writes it: its connection time in the hello's
// reply ("20250102 09:29:58 GMT") and today's date ("20250102").
std::string utc_connection_time();
std::string utc_date();

class Link;

// What a server does with its links' input and output; called on the
// server's thread from within the link's loops.
class LinkHandler {
  public:
    // The client hello was read (and the bytes after it are held back). The
    // handler negotiates, or closes the link, or silences it.
    virtual void on_hello(Link& link, const ibkr::wire::ClientHello& hello) = 0;
    // One whole frame payload (valid for this call only).
    virtual void on_frame(Link& link, std::string_view payload) = 0;
    // The queue is empty: append what else is to be sent to `out` (empty: nothing
    // now). When nothing was appended, the time to ask again (nothing: when woken).
    virtual std::optional<Clock::time_point> fill(Link& link, std::string& out) = 0;
    // Bytes read while the link is silent, dropped unread.
    virtual void on_ignored(Link& link, std::size_t bytes) = 0;
    // The link was closed (called once, from close()).
    virtual void on_closed(Link& link, std::string_view why) = 0;

  protected:
    ~LinkHandler() = default;
};

class Link : public std::enable_shared_from_this<Link> {
  public:
    Link(asio::io_context& io, asio::ip::tcp::socket socket, int id, LinkHandler& handler,
         std::shared_ptr<spdlog::logger> log);
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int id() const { return id_; }
    int version = 0;               // the negotiated server version; 0 until then
    std::optional<int> client_id;  // once START_API was accepted

    bool open() const { return open_; }
    // finish() was called or the link is closed: nothing more is read or queued.
    bool closing() const { return closing_; }
    bool silent() const { return silent_; }
    // Silent by hang(), until answer_again().
    bool hung() const { return silent_ && hold_input_; }
    bool can_send() const { return open_ && !closing_ && !muted_; }
    // Bytes queued and not yet handed to the socket.
    std::size_t backlog() const { return pending_.size(); }

    // Queues a whole frame (nothing once the link cannot send). An encoding
    // Error is logged and nothing is sent.
    void send(Result<std::string> frame);
    // Queues bytes as they are, frame or not (nothing once the link cannot send).
    void send_raw(std::string_view bytes);
    // ERR_MSG laid out for the link's version, with the time of now.
    void send_error(int id, int code, std::string text);
    // Nothing more is queued; what is queued still goes out.
    void mute();
    // A dead link: nothing more is queued and nothing more read, yet the
    // socket stays open. What is queued still goes out.
    void go_silent();
    // A hung TWS: silent as above, but what it reads meanwhile is kept, and
    // answer_again() ends the silence: the kept bytes are read first, and
    // queuing works again.
    void hang();
    void answer_again();
    // The writer asks fill() again (new data to stream).
    void wake();
    // Sends what is queued, then half-closes (see above).
    void finish();
    // Ends the link at once; `why` goes to the handler and the log.
    void close(std::string_view why);

    static asio::awaitable<void> read_loop(std::shared_ptr<Link> link);
    static asio::awaitable<void> write_loop(std::shared_ptr<Link> link);

    // How long a finished link waits for the peer's end of stream.
    static constexpr auto kLinger = std::chrono::seconds(2);
    // The size of one write of fill()'s data (the firehose's, a replay's).
    static constexpr std::size_t kChunk = 64 * 1024;

  private:
    void half_close();

    int id_;
    asio::ip::tcp::socket socket_;
    LinkHandler& handler_;
    std::shared_ptr<spdlog::logger> log_;
    bool open_ = true;
    bool closing_ = false;
    bool muted_ = false;
    bool silent_ = false;
    bool hold_input_ = false;  // hang(): bytes read while silent are kept in held_
    std::string held_;
    bool close_after_flush_ = false;
    std::string pending_;  // encoded frames not yet handed to the socket
    asio::steady_timer wake_;
    asio::steady_timer linger_;
};

}  // namespace tapewell::sim
