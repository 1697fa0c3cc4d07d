// ApiServer: what both TWS stand-ins of this tool do alike, the simulated
// market (sim_server) and the replay of a recording (replay_server). It owns
// the io_context, listens on 127.0.0.1 only, accepts, and takes every
// connection (a Link) through the start a TWS API client expects:
//  - the hello: the version is min(client max, max_version); a client whose
//    minimum is above that is closed; the server hello carries the time;
//  - every later frame is a request decoded at that version; one that cannot
//    be decoded gets error 320 (id -1) and its link is finished;
//  - START_API: a client id in use by another session that is not ending
//    gets 326 and the link is finished (a server may refuse more, see
//    refuse_start); else MANAGED_ACCTS (the accounts), NEXT_VALID_ID 1 and
//    the farm notices; a second START_API is ignored;
//  - any other request before START_API is logged and dropped, as TWS
//    drops it; after it, the server's on_request() answers.
//
// A server derives from it, makes its own Link type (make_link) to carry its
// per-connection state, answers the requests and, where it stages failures,
// overrides the hooks. Threading: every call and hook runs on the
// io_context's thread (run()), except construction.
#pragma once

#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tws-sim/link.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

class ApiServer : private LinkHandler {
  public:
    // `accounts`: the MANAGED_ACCTS text, comma-separated.
    ApiServer(std::shared_ptr<spdlog::logger> log, int max_version, std::string accounts);
    virtual ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    asio::io_context& io() { return io_; }
    const std::shared_ptr<spdlog::logger>& log() const { return log_; }

    // Runs the io_context until stop; an exception that escapes a handler is
    // logged as "{what} ended by an exception: {text}". Call on the thread
    // that serves (the only one).
    void run(const char* what);

    // Binds 127.0.0.1:port (0: a free port) and accepts there; the bound
    // port, or the Error "tws-sim cannot listen on 127.0.0.1:{port}: {reason}"
    // (the listener is then closed, so a later call starts from scratch).
    Result<std::uint16_t> listen(std::uint16_t port);
    // Closes the listener: connection attempts are refused; links stay.
    void stop_listening();
    // Closes every link at once and the listener, and stops the io_context.
    void shutdown();

    // The open links, in accept order.
    const std::vector<std::shared_ptr<Link>>& links() const { return links_; }
    std::shared_ptr<Link> find(int id) const;

    // ERR_MSG to a link that can still send. The simulated market counts them.
    virtual void send_error(Link& link, int id, int code, std::string text);

    // co_spawns `coro` on the io_context; an exception that escapes it is
    // logged at ERROR as "{what} ended by an exception: {text}". `what` must
    // outlive the coroutine (a string literal).
    template <class Coro>
    void spawn(Coro&& coro, const char* what) {
        asio::co_spawn(io_, std::forward<Coro>(coro), [what, log = log_](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log->error("{} ended by an exception: {}", what, ex.what());
            }
        });
    }

  protected:
    // The Link type of the server: `return new_link<MyLink>(std::move(socket), id);`.
    virtual std::shared_ptr<Link> make_link(asio::ip::tcp::socket socket, int id) = 0;
    template <class L>
    std::shared_ptr<L> new_link(asio::ip::tcp::socket socket, int id) {
        return std::make_shared<L>(io_, std::move(socket), id, static_cast<LinkHandler&>(*this),
                                   log_);
    }

    // Hooks, in the order a connection meets them. The defaults do nothing.
    virtual void on_accepted(Link&) {}
    // The hello was read; false when the server ended or silenced the link
    // instead of negotiating (a staged failure).
    virtual bool on_hello_read(Link&) { return true; }
    virtual void on_negotiated(Link&) {}  // link.version is set
    // Every frame before it is decoded; false drops it (the server has ended the link).
    virtual bool admit_frame(Link&) { return true; }
    // Every decoded request, before START_API's rules and the session gate.
    virtual void on_received(Link&, const ibkr::wire::ClientRequest&) {}
    // A START_API with a free client id may still be refused (326): the
    // reason, for the log (" (why)"), or nullptr. Called once per START_API
    // that is not a second one.
    virtual const char* refuse_start(Link&) { return nullptr; }
    virtual void on_started(Link&) {}  // link.client_id was just set
    // The notices after NEXT_VALID_ID. Default: every farm is OK.
    virtual void send_session_notices(Link& link);
    virtual void after_session_start(Link&) {}
    // LinkHandler::fill for the server's streams (default: nothing).
    virtual std::optional<Clock::time_point> fill_write(Link&, std::string&) {
        return std::nullopt;
    }
    virtual void on_ignored_bytes(Link&, std::size_t) {}
    // The link was closed and is no longer in links().
    virtual void on_link_closed(Link&) {}

    // Requests of a started session.
    virtual void on_request(Link&, const ibkr::wire::ContractDetailsRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::MktDepthRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::CancelMktDepthRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::TickByTickRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::CancelTickByTickRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::DisplayGroupRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::MarketRuleRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::HistoricalTicksRequest&) = 0;
    virtual void on_request(Link&, const ibkr::wire::UnknownRequest&) = 0;

  private:
    // LinkHandler
    void on_hello(Link& link, const ibkr::wire::ClientHello& hello) final;
    void on_frame(Link& link, std::string_view payload) final;
    std::optional<Clock::time_point> fill(Link& link, std::string& out) final;
    void on_ignored(Link& link, std::size_t bytes) final;
    void on_closed(Link& link, std::string_view why) final;

    asio::awaitable<void> accept_loop();
    void start_api(Link& link, const ibkr::wire::StartApiRequest& r);
    template <class Request>
    void dispatch(Link& link, const Request& r);

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<spdlog::logger> log_;
    int max_version_;
    std::vector<std::string> accounts_;
    std::vector<std::shared_ptr<Link>> links_;
    int next_id_ = 1;
};

}  // namespace tapewell::sim
