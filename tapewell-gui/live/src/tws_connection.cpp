#include "live/tws_connection.hpp"

#include "ibkr/company.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/streams.hpp"

namespace tapewell::gui {

namespace {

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
        auto records = ibkr::subscribe_trades(client_, symbol, std::move(notes_tx));
        return TradeFeed{std::move(records), std::move(notes_rx)};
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
