#include "live/tws_connection.hpp"

#include "ibkr/company.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/streams.hpp"

namespace tapewell::gui {

namespace {

// The first record of a lookup's answer, nullopt for none.
Result<std::optional<ibkr::wire::ContractDetails>> first_of(
    Result<std::vector<ibkr::wire::ContractDetails>> details) {
    if (!details.ok()) return std::move(details).error();
    if (details->empty()) return std::optional<ibkr::wire::ContractDetails>();
    return std::optional<ibkr::wire::ContractDetails>(std::move(details->front()));
}

class RealGroupFeed final : public GroupFeed {
  public:
    RealGroupFeed(ibkr::GroupSubscription sub, std::shared_ptr<ibkr::TwsClient> client)
        : sub_(std::move(sub)), client_(std::move(client)) {}

    std::optional<std::string> try_next() override {
        while (auto item = sub_.try_next()) {
            if (auto* updated = std::get_if<ibkr::wire::DisplayGroupUpdated>(&*item)) {
                return std::move(updated->contract_info);
            }
            if (auto* failed = std::get_if<ibkr::SubscriptionError>(&*item)) {
                error_ = failed->text;
            }
        }
        return std::nullopt;
    }
    rt::WaitSource ready_source() const override { return sub_.ready_source(); }
    bool ended() const override { return sub_.ended() || error_.has_value(); }
    std::optional<std::string> error() const override { return error_; }
    Status tell(std::string_view contract_info) override {
        auto client = client_.lock();
        if (!client) return Error{"the TWS connection is closed"};
        return client->update_display_group(sub_.req_id(), contract_info);
    }

  private:
    ibkr::GroupSubscription sub_;
    // Not owned: the feed does not keep the connection open.
    std::weak_ptr<ibkr::TwsClient> client_;
    std::optional<std::string> error_;
};

class RealTwsConnection final : public TwsConnection {
  public:
    explicit RealTwsConnection(std::shared_ptr<ibkr::TwsClient> client)
        : client_(std::move(client)) {}

    rt::WatchReceiver<ibkr::LinkState> link_state() const override { return client_->link_state(); }

    asio::awaitable<Result<std::optional<ibkr::CompanyInfoPayload>>> company_info(
        std::string symbol, std::chrono::milliseconds timeout) override {
        auto lookup = ibkr::fetch_company_info(client_, std::move(symbol), timeout);
        auto info = co_await std::move(lookup);
        co_return info;
    }

    DepthFeed subscribe_depth(const std::string& symbol, std::int32_t rows) override {
        auto [released_tx, released_rx] = rt::make_watch<bool>(false);
        // The stream task holds the sender; the watch closes when it lets go.
        auto held = std::make_shared<rt::WatchSender<bool>>(std::move(released_tx));
        auto [notes_tx, notes_rx] = rt::make_watch(ibkr::StreamNotes{});
        auto records =
            ibkr::subscribe_depth(client_, symbol, rows, std::move(held), std::move(notes_tx));
        return DepthFeed{std::move(records), std::move(released_rx), std::move(notes_rx)};
    }

    TradeFeed subscribe_trades(const std::string& symbol) override {
        auto [notes_tx, notes_rx] = rt::make_watch(ibkr::StreamNotes{});
        auto [paging_tx, paging_rx] = rt::make_watch(ibkr::TradePaging{});
        auto records =
            ibkr::subscribe_trades(client_, symbol, std::move(notes_tx), std::move(paging_tx));
        // The asker does not keep the connection open.
        std::weak_ptr<ibkr::TwsClient> weak = client_;
        auto ask = [weak, paging = paging_rx](std::int64_t end_unix_s) -> Result<int> {
            auto client = weak.lock();
            if (!client) return Error{"the TWS connection is closed"};
            return ibkr::request_trades_page(*client, paging.borrow(), end_unix_s);
        };
        return TradeFeed{std::move(records), std::move(notes_rx), std::move(paging_rx),
                         std::move(ask)};
    }

    asio::awaitable<Result<std::vector<int>>> display_groups(
        std::chrono::milliseconds timeout) override {
        // The client's own coroutine; the caller holds this connection, and
        // with it the client, while it waits.
        return client_->query_display_groups(timeout);
    }

    Result<std::unique_ptr<GroupFeed>> follow_group(int group) override {
        auto sub = client_->subscribe_to_group_events(group);
        if (!sub.ok()) return std::move(sub).error();
        std::unique_ptr<GroupFeed> feed =
            std::make_unique<RealGroupFeed>(std::move(sub).value(), client_);
        return feed;
    }

    asio::awaitable<Result<std::optional<ibkr::wire::ContractDetails>>> contract_by_id(
        int con_id, std::chrono::milliseconds timeout) override {
        ibkr::wire::Contract contract;
        contract.sec_type.clear();
        contract.exchange.clear();
        contract.currency.clear();
        contract.con_id = con_id;
        auto lookup = client_->request_contract_details(contract, timeout);
        auto details = co_await std::move(lookup);
        co_return first_of(std::move(details));
    }

    void close() override { client_->close(); }

  private:
    std::shared_ptr<ibkr::TwsClient> client_;
};

class RealTwsConnector final : public TwsConnector {
  public:
    asio::awaitable<Result<std::shared_ptr<TwsConnection>>> connect(
        Args args, ibkr::ConnectOptions options) override {
        auto connecting = ibkr::connect(args, std::move(options));
        auto connected = co_await std::move(connecting);
        if (!connected.ok()) co_return std::move(connected).error();
        std::shared_ptr<TwsConnection> connection =
            std::make_shared<RealTwsConnection>(std::move(connected).value());
        co_return connection;
    }
};

}  // namespace

std::shared_ptr<TwsConnector> real_tws_connector() {
    static const std::shared_ptr<TwsConnector> connector = std::make_shared<RealTwsConnector>();
    return connector;
}

}  // namespace tapewell::gui
