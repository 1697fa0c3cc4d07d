#include "tws-sim/sim_state.hpp"

#include <algorithm>

namespace tapewell::sim {

std::size_t SimState::open_connections() const {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [](const auto& c) { return c.open; }));
}

std::vector<int> SimState::client_ids() const {
    std::vector<int> ids;
    for (const auto& c : connections) {
        if (c.open && c.client_id) ids.push_back(*c.client_id);
    }
    return ids;
}

std::size_t SimState::active_depth() const {
    return static_cast<std::size_t>(
        std::count_if(depth.begin(), depth.end(), [](const auto& s) { return s.active; }));
}

std::size_t SimState::active_tick_by_tick() const {
    return static_cast<std::size_t>(std::count_if(tick_by_tick.begin(), tick_by_tick.end(),
                                                  [](const auto& s) { return s.active; }));
}

const ConnectionInfo* SimState::connection(int id) const {
    for (const auto& c : connections) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

namespace {

const SubscriptionInfo* find_latest(const std::vector<SubscriptionInfo>& subs, int connection,
                                    int req_id) {
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        if (it->connection == connection && it->req_id == req_id) return &*it;
    }
    return nullptr;
}

}  // namespace

const SubscriptionInfo* SimState::depth_subscription(int connection, int req_id) const {
    return find_latest(depth, connection, req_id);
}

const SubscriptionInfo* SimState::tbt_subscription(int connection, int req_id) const {
    return find_latest(tick_by_tick, connection, req_id);
}

std::size_t SimState::count(RequestKind kind) const {
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [kind](const auto& r) { return r.kind == kind; }));
}

// ---------------------------------------------------------------------------
// SimStateBoard

SimState SimStateBoard::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool SimStateBoard::wait_until(const std::function<bool(const SimState&)>& pred,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(state_); });
}

void SimStateBoard::observe(std::function<void(const SimState&)> fn) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(fn);
}

}  // namespace tapewell::sim
