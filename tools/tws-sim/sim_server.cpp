#include "tws-sim/sim_server.hpp"

#include "tws-sim/sim_asio.hpp"
#include "tws-sim/sim_market.hpp"

namespace tapewell::sim {

namespace {

// Runs fn(market) on the simulator's thread.
template <class F>
void post_to(SimMarket* market, F fn) {
    if (!market) return;
    asio::post(market->io(), [market, fn = std::move(fn)] { fn(*market); });
}

}  // namespace

SimServer::SimServer(SimOptions options) : options_(std::move(options)) {}

SimServer::~SimServer() {
    stop();
}

Result<std::uint16_t> SimServer::start() {
    if (market_) return Error{"tws-sim already started"};
    market_ = std::make_unique<SimMarket>(options_, board_);
    auto port = market_->start();
    if (!port) {
        market_.reset();
        return port.error();
    }
    thread_ = std::thread([market = market_.get()] { market->run("simulator thread"); });
    port_.store(*port);
    market_->log()->info("simulator listening on 127.0.0.1:{}", *port);
    return port;
}

void SimServer::stop() {
    if (!market_) return;
    if (thread_.joinable()) {
        post_to(market_.get(), [](SimMarket& m) { m.stop(); });
        thread_.join();
    }
    market_.reset();
}

std::uint16_t SimServer::port() const {
    return port_.load();
}

SimState SimServer::snapshot() const {
    return board_.snapshot();
}

bool SimServer::wait_until(const std::function<bool(const SimState&)>& pred,
                           std::chrono::milliseconds timeout) const {
    return board_.wait_until(pred, timeout);
}

void SimServer::observe(std::function<void(const SimState&)> fn) {
    board_.observe(std::move(fn));
}

void SimServer::inject_reset(int connection, int req_id) {
    post_to(market_.get(), [=](SimMarket& m) { m.reset_depth(connection, req_id); });
}

void SimServer::close_connection(int connection) {
    post_to(market_.get(), [=](SimMarket& m) { m.close_connection(connection); });
}

void SimServer::pause_depth(int connection, int req_id) {
    post_to(market_.get(), [=](SimMarket& m) { m.pause_depth(connection, req_id, true); });
}

void SimServer::resume_depth(int connection, int req_id) {
    post_to(market_.get(), [=](SimMarket& m) { m.pause_depth(connection, req_id, false); });
}

void SimServer::send_connectivity(int code) {
    post_to(market_.get(), [=](SimMarket& m) { m.connectivity(code); });
}

void SimServer::send_farm_notice(int code, std::string farm) {
    post_to(market_.get(),
            [code, farm = std::move(farm)](SimMarket& m) { m.farm_notice(code, farm); });
}

void SimServer::restart(std::chrono::milliseconds down_for) {
    post_to(market_.get(), [=](SimMarket& m) { m.restart(down_for); });
}

void SimServer::send_port_reset(std::uint16_t new_port) {
    post_to(market_.get(), [=](SimMarket& m) { m.port_reset(new_port); });
}

void SimServer::go_silent(int connection) {
    post_to(market_.get(), [=](SimMarket& m) { m.go_silent(connection); });
}

void SimServer::answer_again(int connection) {
    post_to(market_.get(), [=](SimMarket& m) { m.answer_again(connection); });
}

}  // namespace tapewell::sim
