#include "tws-sim/api_server.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "tws-sim/sim_asio.hpp"
#include "tws-sim/tws_texts.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;
using asio::ip::tcp;

namespace {

std::vector<std::string> split_accounts(std::string_view list) {
    std::vector<std::string> accounts;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = list.substr(0, comma);
        if (!item.empty()) accounts.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return accounts;
}

// The id of a request as the session gate logs it.
int id_of(const wire::ContractDetailsRequest&) {
    return msg_id(wire::OutMsg::ReqContractData);
}
int id_of(const wire::MktDepthRequest&) {
    return msg_id(wire::OutMsg::ReqMktDepth);
}
int id_of(const wire::DisplayGroupRequest& r) {
    return msg_id(r.kind);
}
int id_of(const wire::CancelMktDepthRequest&) {
    return msg_id(wire::OutMsg::CancelMktDepth);
}
int id_of(const wire::TickByTickRequest&) {
    return msg_id(wire::OutMsg::ReqTickByTickData);
}
int id_of(const wire::CancelTickByTickRequest&) {
    return msg_id(wire::OutMsg::CancelTickByTickData);
}
int id_of(const wire::MarketRuleRequest&) {
    return msg_id(wire::OutMsg::ReqMarketRule);
}
int id_of(const wire::HistoricalTicksRequest&) {
    return msg_id(wire::OutMsg::ReqHistoricalTicks);
}
int id_of(const wire::UnknownRequest& r) {
    return r.msg_id;
}
int id_of(const wire::AccountRequest& r) {
    return r.msg_id;
}

// Opens `acceptor` on 127.0.0.1:port and listens; closed again on failure.
Result<std::uint16_t> listen_on_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
    asio::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        acceptor.close(ignored);
        return Error{"tws-sim cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                     ec.message()};
    }
    return acceptor.local_endpoint().port();
}

}  // namespace

ApiServer::ApiServer(std::shared_ptr<spdlog::logger> log, int max_version, std::string accounts)
    : acceptor_(io_),
      log_(std::move(log)),
      max_version_(max_version),
      accounts_(split_accounts(accounts)) {}

ApiServer::~ApiServer() = default;

void ApiServer::run(const char* what) {
    try {
        io_.run();
    } catch (const std::exception& e) {
        log_->error("{} ended by an exception: {}", what, e.what());
    }
}

Result<std::uint16_t> ApiServer::listen(std::uint16_t port) {
    auto bound = listen_on_loopback(acceptor_, port);
    if (bound) spawn(accept_loop(), "accept loop");
    return bound;
}

void ApiServer::stop_listening() {
    asio::error_code ec;
    acceptor_.close(ec);
}

void ApiServer::shutdown() {
    stop_listening();
    for (auto& link : std::vector(links_)) link->close("simulator stopping");
    io_.stop();
}

std::shared_ptr<Link> ApiServer::find(int id) const {
    for (const auto& link : links_) {
        if (link->id() == id) return link;
    }
    return nullptr;
}

void ApiServer::send_error(Link& link, int id, int code, std::string text) {
    link.send_error(id, code, std::move(text));
}

void ApiServer::send_session_notices(Link& link) {
    send_error(link, -1, 2104, farm_text(2104, kMarketFarm));
    send_error(link, -1, 2106, kText2106Start);
    send_error(link, -1, 2158, kText2158Start);
}

asio::awaitable<void> ApiServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            log_->warn("accept failed: {}", ec.message());
            continue;
        }
        auto link = make_link(std::move(socket), next_id_++);
        links_.push_back(link);
        on_accepted(*link);
        log_->info("connection {} accepted", link->id());
        spawn(Link::read_loop(link), "connection reader");
        spawn(Link::write_loop(link), "connection writer");
    }
}

void ApiServer::on_closed(Link& link, std::string_view why) {
    on_link_closed(link);
    std::erase_if(links_, [&](const auto& l) { return l.get() == &link; });
    log_->info("connection {} closed ({})", link.id(), why);
}

void ApiServer::on_hello(Link& link, const wire::ClientHello& hello) {
    if (!on_hello_read(link)) return;
    const auto v = wire::negotiate_version(hello, max_version_);
    if (!v) {
        log_->warn("connection {}: client wants v{}..{}, simulator offers up to {}", link.id(),
                   hello.min_version, hello.max_version, max_version_);
        link.close("no common version");
        return;
    }
    link.version = *v;
    on_negotiated(link);
    link.send(wire::encode_server_hello(*v, utc_connection_time()));
    log_->info("connection {}: client v{}..{}, negotiated {}", link.id(), hello.min_version,
               hello.max_version, *v);
}

std::optional<Clock::time_point> ApiServer::fill(Link& link, std::string& out) {
    return fill_write(link, out);
}

void ApiServer::on_ignored(Link& link, std::size_t bytes) {
    on_ignored_bytes(link, bytes);
}

void ApiServer::on_frame(Link& link, std::string_view payload) {
    if (!admit_frame(link)) return;
    auto req = wire::decode_client_request(payload, link.version);
    if (!req) {
        log_->warn("connection {}: {}", link.id(), req.error().text);
        const auto id = wire::message_id(payload);
        send_error(link, -1, 320,
                   "Error reading request:Message type " +
                       (id ? std::to_string(*id) : std::string("-1")) + ". Unable to parse data. " +
                       req.error().text);
        link.finish();
        return;
    }
    on_received(link, *req);
    std::visit([&](const auto& r) { dispatch(link, r); }, *req);
}

template <class Request>
void ApiServer::dispatch(Link& link, const Request& r) {
    if constexpr (std::is_same_v<Request, wire::StartApiRequest>) {
        start_api(link, r);
    } else {
        if (!link.client_id) {
            // TWS drops requests sent before the session started.
            log_->warn("connection {}: message {} before START_API ignored", link.id(), id_of(r));
            return;
        }
        if constexpr (std::is_same_v<Request, wire::AccountRequest>) {
            // An account with no positions, orders or executions: every
            // such request gets its end marker at once.
            for (auto& frame : wire::encode_account_answer(r, accounts_))
                link.send(std::move(frame));
        } else {
            on_request(link, r);
        }
    }
}

void ApiServer::start_api(Link& link, const wire::StartApiRequest& r) {
    if (link.client_id) {
        log_->warn("connection {}: second START_API ignored", link.id());
        return;
    }
    const char* refused = refuse_start(link);
    // A session the server is ending (restart, port reset, ...) is over,
    // even while it waits for the peer's end of stream.
    const bool in_use = std::any_of(links_.begin(), links_.end(), [&](const auto& l) {
        return l->open() && !l->closing() && l->client_id == r.client_id;
    });
    if (refused || in_use) {
        log_->info("connection {}: client id {} refused as in use{}", link.id(), r.client_id,
                   refused ? refused : "");
        send_error(link, -1, 326, kText326);
        link.finish();
        return;
    }
    link.client_id = r.client_id;
    on_started(link);
    log_->info("connection {}: session started for client id {}", link.id(), r.client_id);
    link.send(wire::encode_managed_accounts(accounts_));
    link.send(wire::encode_next_valid_id(1));
    send_session_notices(link);
    after_session_start(link);
}

}  // namespace tapewell::sim
