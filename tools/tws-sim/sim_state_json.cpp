#include "tws-sim/sim_state_json.hpp"

#include <nlohmann/json.hpp>

namespace tapewell::sim {

namespace {

using Json = nlohmann::ordered_json;

Json rows_json(const std::vector<SimBookRow>& rows) {
    Json out = Json::array();
    for (const auto& r : rows) {
        Json row;
        row["position"] = r.position;
        row["market_maker"] = r.market_maker;
        row["price"] = r.price;
        row["size"] = r.size;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

std::string state_json(const SimState& state) {
    Json doc;
    doc["depth_records_sent"] = state.depth_records_sent;
    doc["trades_sent"] = state.trades_sent;
    doc["errors_sent"] = state.errors_sent;
    doc["market_data_flowing"] = state.market_data_flowing;
    doc["data_lost"] = state.data_lost;
    doc["restarts"] = state.restarts;
    Json connections = Json::array();
    for (const auto& c : state.connections) {
        Json j;
        j["id"] = c.id;
        j["open"] = c.open;
        j["client_id"] = c.client_id ? Json(*c.client_id) : Json(nullptr);
        j["server_version"] = c.server_version;
        j["depth_records_sent"] = c.depth_records_sent;
        j["trades_sent"] = c.trades_sent;
        j["silent"] = c.silent;
        connections.push_back(std::move(j));
    }
    doc["connections"] = std::move(connections);
    Json depth = Json::array();
    for (const auto& s : state.depth) {
        Json j;
        j["connection"] = s.connection;
        j["req_id"] = s.req_id;
        j["symbol"] = s.symbol;
        j["rows"] = s.rows;
        j["active"] = s.active;
        j["paused"] = s.paused;
        j["finished"] = s.finished;
        j["records_sent"] = s.records_sent;
        j["resets"] = s.resets;
        j["forgotten"] = s.forgotten;
        j["bids"] = rows_json(s.book.bids);
        j["asks"] = rows_json(s.book.asks);
        depth.push_back(std::move(j));
    }
    doc["depth"] = std::move(depth);
    return doc.dump();
}

}  // namespace tapewell::sim
