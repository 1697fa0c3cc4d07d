// An in-memory TWS for the session's own tests: a TwsConnector whose
// connections are plain objects the test drives. No socket, no simulator, no
// thread of its own: what the session asks for (connects, depth and trade
// requests, closes) is recorded, and the test answers by pushing records,
// TWS messages and closes into the connection.
//
//   auto tws = std::make_shared<FakeTwsConnector>();
//   f.session_options.tws = tws;                 // a SessionFixture's options
//   f.connect("AAPL");
//   auto c = tws->latest();                      // the session's connection
//   c->push_depth(bid(0, 187.10, 300));          // a record on the depth stream
//   c->tws_says(1100, "Connectivity lost");      // a link-state message
//   c->drop("closed by TWS");                    // the connection ends
//   tws->wait_until([](const FakeTwsConnector& t) { return t.connects() == 2; });
//
// The session's calls come from runtime threads and the test's from its own:
// every member is thread-safe, and the waits are bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ibkr/link_state.hpp"
#include "ibkr/streams.hpp"
#include "live/tws_connection.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace test_support {

// What both ends of the fake share: one lock and one wake-up for waits.
struct FakeTwsShared {
    std::mutex mu;
    std::condition_variable cv;
};

// A display-group subscription of the fake: the contract infos the test
// sends, and what the session tells the group.
class FakeGroupFeed final : public tapewell::gui::GroupFeed {
  public:
    FakeGroupFeed(tapewell::rt::QueueReceiver<std::string> rx,
                  std::function<void(std::string)> told)
        : rx_(std::move(rx)), told_(std::move(told)) {}
    std::optional<std::string> try_next() override { return rx_.try_recv(); }
    tapewell::rt::WaitSource ready_source() const override { return rx_.readable_source(); }
    bool ended() const override { return rx_.ended(); }
    std::optional<std::string> error() const override { return std::nullopt; }
    tapewell::Status tell(std::string_view info) override {
        told_(std::string(info));
        return tapewell::ok_status();
    }

  private:
    tapewell::rt::QueueReceiver<std::string> rx_;
    std::function<void(std::string)> told_;
};

class FakeTwsConnection final : public tapewell::gui::TwsConnection {
  public:
    // One request of a stream, as the session made it.
    struct DepthRequest {
        std::string symbol;
        std::int32_t rows = 0;
        bool active = false;  // its records still have a receiver and it was not ended
        // Depth requests of this connection still active when it was made.
        std::size_t open_before = 0;
    };

    FakeTwsConnection(std::shared_ptr<FakeTwsShared> shared, tapewell::Args args,
                      std::optional<tapewell::ibkr::CompanyInfoPayload> company,
                      bool unknown_symbol = false)
        : shared_(std::move(shared)),
          args_(std::move(args)),
          company_(std::move(company)),
          link_tx_(tapewell::rt::make_watch(tapewell::ibkr::LinkState{}).first),
          unknown_symbol_(unknown_symbol) {}

    // --- the session's side ---------------------------------------------

    tapewell::rt::WatchReceiver<tapewell::ibkr::LinkState> link_state() const override {
        return link_tx_.subscribe();
    }

    asio::awaitable<tapewell::Result<std::optional<tapewell::ibkr::CompanyInfoPayload>>>
    company_info(std::string symbol, std::chrono::milliseconds) override {
        tapewell::rt::WatchReceiver<bool> gate = gate_tx_.subscribe();
        bool unknown = unknown_symbol_;
        {
            std::lock_guard lock(shared_->mu);
            lookups_.push_back(symbol);
            unknown = unknown || unknown_symbols_.count(symbol) > 0;
        }
        shared_->cv.notify_all();
        // Held lookups answer once the test lets them go (or never).
        while (gate.borrow()) {
            const bool changed = co_await gate.changed();
            if (!changed) break;
        }
        if (unknown) {
            co_return tapewell::Error{"Unknown symbol: " + symbol, tapewell::ErrorKind::NotFound};
        }
        std::optional<tapewell::ibkr::CompanyInfoPayload> company = company_;
        {
            // The id of a contract added for the symbol (add_contract).
            std::lock_guard lock(shared_->mu);
            for (const auto& [id, d] : contracts_) {
                if (d.symbol != symbol) continue;
                if (!company) company.emplace();
                company->con_id = id;
            }
        }
        co_return company;
    }

    tapewell::gui::DepthFeed subscribe_depth(const std::string& symbol,
                                             std::int32_t rows) override {
        auto [tx, rx] = tapewell::rt::make_bounded_queue<tapewell::ibkr::DepthStreamItem>(
            tapewell::ibkr::kStreamQueueCapacity);
        // Released at once: the fake has no request in flight to cancel.
        auto released = tapewell::rt::make_watch<bool>(false).second;
        auto [notes_tx, notes_rx] = tapewell::rt::make_watch(tapewell::ibkr::StreamNotes{});
        {
            std::lock_guard lock(shared_->mu);
            const std::size_t open = static_cast<std::size_t>(
                std::count_if(depth_.begin(), depth_.end(),
                              [](const Depth& d) { return d.tx && !d.tx->closed(); }));
            depth_.push_back(Depth{symbol, rows, closed_ ? std::nullopt : std::optional(tx),
                                   std::nullopt, open});
            if (!closed_) depth_.back().notes.emplace(std::move(notes_tx));
        }
        shared_->cv.notify_all();
        return tapewell::gui::DepthFeed{std::move(rx), std::move(released), std::move(notes_rx)};
    }

    tapewell::gui::TradeFeed subscribe_trades(const std::string& symbol) override {
        auto [tx, rx] = tapewell::rt::make_bounded_queue<tapewell::ibkr::TradeUpdate>(
            tapewell::ibkr::kStreamQueueCapacity);
        auto [notes_tx, notes_rx] = tapewell::rt::make_watch(tapewell::ibkr::StreamNotes{});
        {
            std::lock_guard lock(shared_->mu);
            const std::size_t open = static_cast<std::size_t>(
                std::count_if(trades_.begin(), trades_.end(),
                              [](const Trades& t) { return t.tx && !t.tx->closed(); }));
            trades_.push_back(
                Trades{closed_ ? std::nullopt : std::optional(tx), std::nullopt, symbol, open});
            if (!closed_) trades_.back().notes.emplace(std::move(notes_tx));
        }
        shared_->cv.notify_all();
        return tapewell::gui::TradeFeed{std::move(rx), std::move(notes_rx)};
    }

    asio::awaitable<tapewell::Result<std::vector<int>>> display_groups(
        std::chrono::milliseconds) override {
        std::vector<int> groups;
        {
            std::lock_guard lock(shared_->mu);
            ++group_queries_;
            groups = groups_;
        }
        shared_->cv.notify_all();
        co_return groups;
    }

    tapewell::Result<std::unique_ptr<tapewell::gui::GroupFeed>> follow_group(int group) override {
        auto [tx, rx] = tapewell::rt::make_bounded_queue<std::string>(64);
        {
            std::lock_guard lock(shared_->mu);
            if (closed_) return tapewell::Error{"the TWS connection is closed"};
            // TWS tells a new subscription the group's contract at once.
            std::string now = group_contract_[group].empty() ? "none" : group_contract_[group];
            (void)tx.try_send(now);
            group_subs_.push_back(GroupSub{group, std::optional(std::move(tx))});
        }
        shared_->cv.notify_all();
        std::unique_ptr<tapewell::gui::GroupFeed> feed =
            std::make_unique<FakeGroupFeed>(std::move(rx), [this, group](std::string info) {
                {
                    std::lock_guard lock(shared_->mu);
                    told_.emplace_back(group, std::move(info));
                }
                shared_->cv.notify_all();
            });
        return feed;
    }

    asio::awaitable<tapewell::Result<std::optional<tapewell::ibkr::wire::ContractDetails>>>
    contract_by_id(int con_id, std::chrono::milliseconds) override {
        tapewell::rt::WatchReceiver<bool> gate = gate_tx_.subscribe();
        std::optional<tapewell::ibkr::wire::ContractDetails> found;
        {
            std::lock_guard lock(shared_->mu);
            id_lookups_.push_back(con_id);
            if (auto it = contracts_.find(con_id); it != contracts_.end()) found = it->second;
        }
        shared_->cv.notify_all();
        while (gate.borrow()) {
            const bool changed = co_await gate.changed();
            if (!changed) break;
        }
        co_return found;
    }

    void close() override { end("closed by this program"); }

    // --- the test's side --------------------------------------------------

    // Display groups: TWS's list (IB Gateway's is empty), the contracts it
    // knows by id, a change made in TWS's window of `group`, and what the
    // session asked and told.
    void set_groups(std::vector<int> groups) {
        std::lock_guard lock(shared_->mu);
        groups_ = std::move(groups);
    }
    void add_contract(int con_id, std::string symbol, std::string sec_type = "STK") {
        std::lock_guard lock(shared_->mu);
        tapewell::ibkr::wire::ContractDetails d;
        d.symbol = std::move(symbol);
        d.sec_type = std::move(sec_type);
        d.con_id = con_id;
        contracts_[con_id] = std::move(d);
    }
    void group_shows(int group, const std::string& info) {
        {
            std::lock_guard lock(shared_->mu);
            group_contract_[group] = info;
            for (auto& sub : group_subs_) {
                if (sub.group != group || !sub.tx || sub.tx->closed()) continue;
                std::string sent = info;
                (void)sub.tx->try_send(sent);
            }
        }
        shared_->cv.notify_all();
    }
    int group_queries() const {
        std::lock_guard lock(shared_->mu);
        return group_queries_;
    }
    // The groups subscribed to, in order, and whether each is still followed.
    std::vector<std::pair<int, bool>> group_subscriptions() const {
        std::lock_guard lock(shared_->mu);
        std::vector<std::pair<int, bool>> out;
        for (const auto& sub : group_subs_)
            out.emplace_back(sub.group, sub.tx && !sub.tx->closed());
        return out;
    }
    std::vector<int> id_lookups() const {
        std::lock_guard lock(shared_->mu);
        return id_lookups_;
    }
    std::vector<std::pair<int, std::string>> told() const {
        std::lock_guard lock(shared_->mu);
        return told_;
    }

    const tapewell::Args& args() const { return args_; }

    // TWS sends message `code` about the link (1100, 1101, 2103 "...:usfarm", ...).
    void tws_says(int code, const std::string& text) {
        change_link([&](tapewell::ibkr::LinkState& s) {
            tapewell::ibkr::apply_tws_message(s, code, text);
        });
    }
    // Any other change of the link state (e.g. the probe's figures).
    void change_link(const std::function<void(tapewell::ibkr::LinkState&)>& change) {
        {
            std::lock_guard lock(shared_->mu);
            change(link_);
            link_tx_.send(link_);
        }
        shared_->cv.notify_all();
    }
    // The connection ends without the session asking (EOF, keepalive, ...).
    void drop(const std::string& reason = "closed by TWS") { end(reason); }

    // Hands a record to the newest depth request; false when it has no
    // receiver (or its queue is full).
    bool push_depth(tapewell::ibkr::DepthStreamItem item) {
        std::lock_guard lock(shared_->mu);
        if (depth_.empty() || !depth_.back().tx) return false;
        return depth_.back().tx->try_send(item);
    }
    bool push_trade(tapewell::ibkr::TradeUpdate trade) {
        std::lock_guard lock(shared_->mu);
        if (trades_.empty() || !trades_.back().tx) return false;
        return trades_.back().tx->try_send(trade);
    }
    // What the newest depth / trade stream task would publish as its notes.
    void note_depth(const tapewell::ibkr::StreamNotes& notes) {
        {
            std::lock_guard lock(shared_->mu);
            if (!depth_.empty() && depth_.back().notes) depth_.back().notes->send(notes);
        }
        shared_->cv.notify_all();
    }
    void note_trades(const tapewell::ibkr::StreamNotes& notes) {
        {
            std::lock_guard lock(shared_->mu);
            if (!trades_.empty() && trades_.back().notes) trades_.back().notes->send(notes);
        }
        shared_->cv.notify_all();
    }
    // TWS ends the newest trade request with `message` (10190, ...): its notes
    // say so, then its stream ends, as the real task does.
    void refuse_trades(const std::string& message) {
        {
            std::lock_guard lock(shared_->mu);
            if (trades_.empty()) return;
            auto& t = trades_.back();
            if (t.notes) {
                tapewell::ibkr::StreamNotes notes = t.notes->borrow();
                notes.ended_by = message;
                t.notes->send(notes);
                t.notes.reset();
            }
            t.tx.reset();
        }
        shared_->cv.notify_all();
    }
    // TWS ends the newest depth request (its queue ends after what is queued).
    void end_depth() {
        {
            std::lock_guard lock(shared_->mu);
            if (!depth_.empty()) depth_.back().tx.reset();
        }
        shared_->cv.notify_all();
    }

    std::vector<DepthRequest> depth_requests() const {
        std::lock_guard lock(shared_->mu);
        std::vector<DepthRequest> out;
        for (const auto& d : depth_) {
            out.push_back({d.symbol, d.rows, d.tx && !d.tx->closed(), d.open_before});
        }
        return out;
    }
    // The symbols of the trade requests, in order, and for each how many
    // earlier ones were still active when it was made.
    std::vector<std::pair<std::string, std::size_t>> trade_symbols() const {
        std::lock_guard lock(shared_->mu);
        std::vector<std::pair<std::string, std::size_t>> out;
        for (const auto& t : trades_) out.emplace_back(t.symbol, t.open_before);
        return out;
    }
    // The company lookups, in order.
    std::vector<std::string> lookups() const {
        std::lock_guard lock(shared_->mu);
        return lookups_;
    }
    // TWS does not know `symbol` (a lookup of it fails with 200).
    void unknown(const std::string& symbol) {
        std::lock_guard lock(shared_->mu);
        unknown_symbols_.insert(symbol);
    }
    // Lookups from now on wait until let go (false: every waiting one answers).
    void hold_lookups(bool held) { gate_tx_.send(held); }
    std::size_t trade_requests() const {
        std::lock_guard lock(shared_->mu);
        return trades_.size();
    }
    bool closed() const {
        std::lock_guard lock(shared_->mu);
        return closed_;
    }

  private:
    struct Depth {
        std::string symbol;
        std::int32_t rows;
        std::optional<tapewell::rt::QueueSender<tapewell::ibkr::DepthStreamItem>> tx;
        std::optional<tapewell::rt::WatchSender<tapewell::ibkr::StreamNotes>> notes;
        std::size_t open_before = 0;
    };
    struct Trades {
        std::optional<tapewell::rt::QueueSender<tapewell::ibkr::TradeUpdate>> tx;
        std::optional<tapewell::rt::WatchSender<tapewell::ibkr::StreamNotes>> notes;
        std::string symbol;
        std::size_t open_before = 0;
    };

    struct GroupSub {
        int group = 0;
        std::optional<tapewell::rt::QueueSender<std::string>> tx;
    };

    // As the real client: the link says closed before any stream ends.
    void end(const std::string& reason) {
        {
            std::lock_guard lock(shared_->mu);
            if (closed_) return;
            closed_ = true;
            link_.closed = true;
            link_.close_reason = reason;
            link_tx_.send(link_);
            for (auto& d : depth_) {
                d.tx.reset();
                d.notes.reset();
            }
            for (auto& t : trades_) {
                t.tx.reset();
                t.notes.reset();
            }
            for (auto& g : group_subs_) g.tx.reset();
        }
        shared_->cv.notify_all();
    }

    std::shared_ptr<FakeTwsShared> shared_;
    tapewell::Args args_;
    std::optional<tapewell::ibkr::CompanyInfoPayload> company_;
    tapewell::ibkr::LinkState link_;
    tapewell::rt::WatchSender<tapewell::ibkr::LinkState> link_tx_;
    std::vector<Depth> depth_;
    std::vector<Trades> trades_;
    bool closed_ = false;
    bool unknown_symbol_ = false;
    std::vector<std::string> lookups_;
    std::set<std::string> unknown_symbols_;
    std::vector<int> groups_{4, 1, 2, 5, 3, 6, 7};
    std::map<int, tapewell::ibkr::wire::ContractDetails> contracts_;
    std::map<int, std::string> group_contract_;
    std::vector<GroupSub> group_subs_;
    int group_queries_ = 0;
    std::vector<int> id_lookups_;
    std::vector<std::pair<int, std::string>> told_;
    tapewell::rt::WatchSender<bool> gate_tx_{tapewell::rt::make_watch<bool>(false).first};
};

class FakeTwsConnector final : public tapewell::gui::TwsConnector {
  public:
    asio::awaitable<tapewell::Result<std::shared_ptr<tapewell::gui::TwsConnection>>> connect(
        tapewell::Args args, tapewell::ibkr::ConnectOptions) override {
        std::shared_ptr<FakeTwsConnection> made;
        std::optional<std::string> refused;
        {
            std::lock_guard lock(shared_->mu);
            ++attempts_;
            if (refusing_) {
                refused = *refusing_;
            } else {
                made = std::make_shared<FakeTwsConnection>(shared_, std::move(args), company_,
                                                           unknown_symbol_);
                connections_.push_back(made);
            }
        }
        shared_->cv.notify_all();
        if (refused) co_return tapewell::Error{*refused};
        std::shared_ptr<tapewell::gui::TwsConnection> as_base = made;
        co_return as_base;
    }

    // While set, every connect fails with this text (as when TWS is down:
    // "cannot connect to 127.0.0.1:7497: Connection refused"); nullopt: connects succeed.
    void refuse_connects(std::optional<std::string> text) {
        {
            std::lock_guard lock(shared_->mu);
            refusing_ = std::move(text);
        }
        shared_->cv.notify_all();
    }
    // The company line of connections made from now on (none by default).
    void set_company(std::optional<tapewell::ibkr::CompanyInfoPayload> company) {
        std::lock_guard lock(shared_->mu);
        company_ = std::move(company);
    }

    // Connections made from now on answer the company lookup with "Unknown
    // symbol: {}" (TWS's 200).
    void set_unknown_symbol(bool unknown) {
        std::lock_guard lock(shared_->mu);
        unknown_symbol_ = unknown;
    }

    // Connect attempts so far, successful or not, and connections made.
    int attempts() const {
        std::lock_guard lock(shared_->mu);
        return attempts_;
    }
    int connects() const {
        std::lock_guard lock(shared_->mu);
        return static_cast<int>(connections_.size());
    }
    // The newest connection (null before the first).
    std::shared_ptr<FakeTwsConnection> latest() const {
        std::lock_guard lock(shared_->mu);
        return connections_.empty() ? nullptr : connections_.back();
    }

    // Waits until pred(*this) holds, at most `timeout`. `pred` may call the
    // getters above and those of the connections. Woken by every change the
    // fake sees, and every few milliseconds for what it cannot see (a
    // receiver the session dropped).
    bool wait_until(const std::function<bool(const FakeTwsConnector&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pred(*this)) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            std::unique_lock lock(shared_->mu);
            shared_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)));
        }
    }

  private:
    std::shared_ptr<FakeTwsShared> shared_ = std::make_shared<FakeTwsShared>();
    std::vector<std::shared_ptr<FakeTwsConnection>> connections_;
    std::optional<std::string> refusing_;
    std::optional<tapewell::ibkr::CompanyInfoPayload> company_;
    bool unknown_symbol_ = false;
    int attempts_ = 0;
};

}  // namespace test_support
