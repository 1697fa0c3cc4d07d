#include "tws-sim/sim_market.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "tws-sim/sim_asio.hpp"
#include "tws-sim/tws_texts.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;

namespace {

template <class F>
void update_connection(SimState& st, int id, F&& change) {
    for (auto& info : st.connections) {
        if (info.id == id) change(info);
    }
}

}  // namespace

SimMarket::SimMarket(const SimOptions& options, SimStateBoard& board)
    : ApiServer(log::get(log::kTargetSim), options.max_version, options.accounts),
      opt_(options),
      board_(board),
      schedule_(options),
      ctx_{*this, options, board, market_, schedule_, *this},
      depth_(ctx_),
      firehose_(ctx_, depth_),
      trades_(ctx_),
      ib_restore_(io()),
      silent_end_(io()),
      farm_restore_(io()),
      relisten_(io()),
      group_timer_(io()) {}

SimMarket::~SimMarket() = default;

Result<std::uint16_t> SimMarket::start() {
    auto port = listen(opt_.port);
    if (!port) return port;
    bound_port_ = *port;
    board_.publish([](SimState& s) { s.listening = true; });
    return port;
}

void SimMarket::stop() {
    relisten_.cancel();
    ib_restore_.cancel();
    silent_end_.cancel();
    farm_restore_.cancel();
    group_timer_.cancel();
    shutdown();
    board_.publish([](SimState& s) { s.listening = false; });
}

// --- the connection's state and staged failures ---------------------------------

std::shared_ptr<Link> SimMarket::make_link(asio::ip::tcp::socket socket, int id) {
    return new_link<SimLink>(std::move(socket), id);
}

void SimMarket::on_accepted(Link& link) {
    board_.publish([&](SimState& s) {
        ConnectionInfo info;
        info.id = link.id();
        s.connections.push_back(info);
    });
}

bool SimMarket::on_hello_read(Link& link) {
    if (opt_.scenarios.close_in_handshake) {
        link.close("close-in-handshake");
        return false;
    }
    if (opt_.scenarios.handshake_silent) {
        log()->info("connection {}: hello read, staying silent", link.id());
        go_silent(link);
        return false;
    }
    return true;
}

void SimMarket::on_negotiated(Link& link) {
    board_.publish([&](SimState& s) {
        update_connection(s, link.id(), [&](auto& info) { info.server_version = link.version; });
    });
}

// Counts a client message against the limit; false when it is exceeded.
bool SimMarket::admit_frame(Link& link) {
    const int limit = opt_.limits.max_messages_per_second;
    if (limit <= 0) return true;
    const auto now = Clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) {
        recent_.pop_front();
    }
    recent_.push_back(now);
    if (recent_.size() <= static_cast<std::size_t>(limit)) return true;
    log()->warn("connection {}: more than {} messages in a second", link.id(), limit);
    send_error(link, -1, 100, kText100);
    link.finish();
    return false;
}

const char* SimMarket::refuse_start(Link& link) {
    const bool refuse_scenario = start_apis_ < opt_.scenarios.refuse_ids;
    ++start_apis_;
    if (refuse_scenario) return " (refuse-ids)";
    // single-connection: any other session, until its socket is closed.
    const bool other_session =
        opt_.scenarios.single_connection &&
        std::any_of(links().begin(), links().end(), [&](const auto& o) {
            return o.get() != &link && o->open() && !o->closing() && o->client_id;
        });
    return other_session ? " (single-connection: another session is open)" : nullptr;
}

void SimMarket::on_started(Link& link) {
    board_.publish([&](SimState& s) {
        update_connection(s, link.id(), [&](auto& info) { info.client_id = link.client_id; });
    });
}

void SimMarket::send_session_notices(Link& link) {
    // The notices tell the state of the moment, so a session that starts
    // during an outage knows that no data will come yet.
    const int market_farm = market_.farm_broken(kMarketFarm) ? 2103 : 2104;
    send_error(link, -1, market_farm, farm_text(market_farm, kMarketFarm));
    send_error(link, -1, 2106, kText2106Start);
    send_error(link, -1, 2158, kText2158Start);
    for (const auto& farm : market_.broken_farms) {
        if (farm != kMarketFarm) send_error(link, -1, 2103, farm_text(2103, farm));
    }
    if (market_.ib_lost) send_error(link, -1, 1100, kText1100);
    if (market_.server_broken) send_error(link, -1, 2110, kText2110);
}

void SimMarket::after_session_start(Link& link) {
    depth_.at_session_start(sim_link(link));
}

std::optional<Clock::time_point> SimMarket::fill_write(Link& link, std::string& out) {
    firehose_.fill(sim_link(link), out);
    return std::nullopt;
}

void SimMarket::on_ignored_bytes(Link& link, std::size_t bytes) {
    board_.publish([&](SimState& s) {
        update_connection(s, link.id(), [&](auto& info) { info.ignored_bytes += bytes; });
    });
}

void SimMarket::on_link_closed(Link& link) {
    SimLink& c = sim_link(link);
    for (auto& s : c.depth) s->stop();
    for (auto& t : c.tbt) t->stop();
    board_.publish([&](SimState& st) {
        update_connection(st, c.id(), [](auto& info) { info.open = false; });
        for (auto& s : c.depth) st.depth[s->index].active = false;
        for (auto& t : c.tbt) st.tick_by_tick[t->index].active = false;
    });
}

void SimMarket::send_error(Link& link, int id, int code, std::string text) {
    if (!link.can_send()) return;
    link.send_error(id, code, std::move(text));
    board_.publish([](SimState& s) { ++s.errors_sent; });
}

void SimMarket::publish_silent(int connection, bool silent) {
    board_.publish([&](SimState& st) {
        update_connection(st, connection, [silent](auto& info) { info.silent = silent; });
    });
}

// silent=N:MS is hang() below.
void SimMarket::go_silent(Link& link) {
    if (link.silent() || !link.open()) return;
    link.go_silent();
    publish_silent(link.id(), true);
    log()->info("connection {}: silent (reads and writes nothing more)", link.id());
}

void SimMarket::hang(Link& link, std::chrono::milliseconds how_long) {
    if (link.silent() || !link.open()) return;
    link.hang();
    publish_silent(link.id(), true);
    log()->info("connection {}: hung for {} ms (reads nothing, writes nothing)", link.id(),
                how_long.count());
    silent_end_.expires_after(how_long);
    silent_end_.async_wait([this, id = link.id()](asio::error_code e) {
        if (!e) answer_again(id);
    });
}

void SimMarket::answer_again(int connection) {
    auto hung = find(connection);
    if (!hung || !hung->open() || !hung->hung()) return;
    silent_end_.cancel();
    hung->answer_again();
    publish_silent(connection, false);
    log()->info("connection {}: answers again", connection);
}

// --- control ----------------------------------------------------------------------

void SimMarket::reset_depth(int connection, int req_id) {
    auto link = find(connection);
    if (!link) return;
    SimLink& c = sim_link(*link);
    if (auto s = DepthStreams::find(c, req_id)) depth_.reset(c, *s);
}

void SimMarket::close_connection(int connection) {
    if (auto link = find(connection)) link->finish();
}

void SimMarket::pause_depth(int connection, int req_id, bool paused) {
    auto link = find(connection);
    if (!link) return;
    SimLink& c = sim_link(*link);
    if (auto s = DepthStreams::find(c, req_id)) depth_.pause(c, *s, paused);
}

void SimMarket::go_silent(int connection) {
    if (auto link = find(connection)) go_silent(*link);
}

// --- connectivity, farms, restarts ---------------------------------------------------

void SimMarket::broadcast(int code, const std::string& text) {
    for (auto& link : std::vector(links())) {
        if (link->client_id && link->can_send()) send_error(*link, -1, code, text);
    }
}

void SimMarket::publish_flow() {
    const bool f = market_.flowing();
    board_.publish([&](SimState& s) { s.market_data_flowing = f; });
}

void SimMarket::forget_subscriptions() {
    std::vector<std::size_t> depth_ended, tbt_ended;
    for (auto& link : links()) {
        DepthStreams::forget(sim_link(*link), depth_ended);
        TradeTicks::forget(sim_link(*link), tbt_ended);
    }
    ++market_.data_lost;
    board_.publish([&](SimState& st) {
        for (const auto i : depth_ended) {
            st.depth[i].active = false;
            st.depth[i].forgotten = true;
        }
        for (const auto i : tbt_ended) {
            st.tick_by_tick[i].active = false;
            st.tick_by_tick[i].forgotten = true;
        }
        st.data_lost = market_.data_lost;
    });
    log()->info("1101: {} depth and {} tick-by-tick subscriptions forgotten", depth_ended.size(),
                tbt_ended.size());
}

void SimMarket::connectivity(int code) {
    switch (code) {
        case 1100:
            market_.ib_lost = true;
            broadcast(code, kText1100);
            break;
        case 2110:
            market_.server_broken = true;
            broadcast(code, kText2110);
            break;
        case 1101:
            broadcast(code, kText1101);
            forget_subscriptions();
            market_.ib_lost = market_.server_broken = false;
            break;
        case 1102:
            broadcast(code, kText1102);
            market_.ib_lost = market_.server_broken = false;
            break;
        default:
            log()->warn("connectivity code {} is not simulated; ignored", code);
            return;
    }
    log()->info("connectivity {}: market data {}", code, market_.flowing() ? "flows" : "stopped");
    publish_flow();
    if (market_.flowing()) depth_.resume(links());
}

void SimMarket::farm_notice(int code, const std::string& farm) {
    const std::string text = farm_text(code, farm);
    if (text.empty()) {
        log()->warn("farm notice {} is not simulated; ignored", code);
        return;
    }
    if (code == 2103 && !market_.farm_broken(farm)) market_.broken_farms.push_back(farm);
    if (code == 2104) {
        std::erase(market_.broken_farms, farm);
        market_.server_broken = false;
    }
    broadcast(code, text);
    log()->info("farm notice {} {}: market data {}", code, farm,
                market_.flowing() ? "flows" : "stopped");
    publish_flow();
    if (market_.flowing()) depth_.resume(links());
}

void SimMarket::restart(std::chrono::milliseconds down_for) {
    stop_listening();
    for (auto& link : std::vector(links())) link->finish();
    // The restarted TWS starts with its links up.
    market_.ib_lost = market_.server_broken = false;
    market_.broken_farms.clear();
    publish_flow();
    board_.publish([](SimState& s) {
        s.listening = false;
        ++s.restarts;
    });
    log()->info("restart: every connection closed, nothing listens for {} ms", down_for.count());
    relisten_.expires_after(std::max(down_for, std::chrono::milliseconds(0)));
    relisten_.async_wait([this](asio::error_code e) {
        if (e) return;  // replaced by a later restart, or stopping
        auto port = listen(bound_port_);
        if (!port) {
            log()->error("after a restart: {}; the simulator accepts no more connections",
                         port.error().text);
            return;
        }
        board_.publish([](SimState& s) { s.listening = true; });
        log()->info("listening again on 127.0.0.1:{} after a restart", *port);
    });
}

void SimMarket::port_reset(std::uint16_t new_port) {
    const std::string text = kText1300 + std::to_string(new_port);
    log()->info("port reset to {}: every connection closed", new_port);
    for (auto& link : std::vector(links())) {
        if (link->client_id && link->can_send()) send_error(*link, -1, 1300, text);
        link->finish();
    }
}

// The run-wide scenarios, each once per run, after a depth record (never
// inside a book being sent as inserts).
void SimMarket::on_run_events(SimLink& link, DueEvents due) {
    using enum ScenarioEvent;
    if (!due) return;
    const auto& sc = opt_.scenarios;
    if (due.has(Silent) && link.can_send()) {
        schedule_.fired(Silent);
        log()->info("connection {}: going silent after {} depth records (silent)", link.id(),
                    link.counts.sent);
        if (sc.silent_for.count() > 0) {
            hang(link, sc.silent_for);
        } else {
            go_silent(link);
        }
    }
    if (due.has(IbLost)) {
        schedule_.fired(IbLost);
        log()->info("ib-lost after {} depth records", schedule_.run_sent());
        connectivity(1100);
        ib_restore_.expires_after(sc.ib_lost->down_for);
        ib_restore_.async_wait([this, code = sc.ib_lost->restore_code](asio::error_code e) {
            if (!e) connectivity(code);
        });
    }
    if (due.has(FarmBroken)) {
        schedule_.fired(FarmBroken);
        log()->info("farm-broken after {} depth records", schedule_.run_sent());
        farm_notice(2103, kMarketFarm);
        farm_restore_.expires_after(sc.farm_broken->down_for);
        farm_restore_.async_wait([this](asio::error_code e) {
            if (!e) farm_notice(2104, kMarketFarm);
        });
    }
    if (due.has(PortReset)) {
        schedule_.fired(PortReset);
        log()->info("port-reset after {} depth records", schedule_.run_sent());
        port_reset(sc.port_reset->new_port);
    }
    if (due.has(Restart)) {
        schedule_.fired(Restart);
        log()->info("restart after {} depth records", schedule_.run_sent());
        restart(sc.restart->down_for);
    }
}

}  // namespace tapewell::sim
