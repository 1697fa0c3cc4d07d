#include "live/group_follower.hpp"

#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/wire.hpp"
#include "rt/task.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::gui {

namespace {

namespace wire = ibkr::wire;
using Lookup = Result<std::optional<wire::ContractDetails>>;

// Changes the page's view of the link and tells the page.
template <class Change>
asio::awaitable<void> change_link(Frontend& app, AppState& state, Change change) {
    auto link = co_await state.link.lock();
    LinkPayload before = *link;
    change(*link);
    if (*link == before) co_return;
    (void)app.emit(kEventLinkGroup, to_json(*link));
}

asio::awaitable<void> look_up(std::shared_ptr<TwsConnection> connection, int con_id,
                              std::chrono::milliseconds timeout, std::shared_ptr<Lookup> found,
                              rt::WatchSender<bool> done) {
    auto lookup = connection->contract_by_id(con_id, timeout);
    *found = co_await std::move(lookup);
    done.send(true);
}

struct Follower {
    std::shared_ptr<Frontend> app;
    std::shared_ptr<AppState> state;
    std::shared_ptr<TwsConnection> connection;
    int group = 0;
    std::chrono::milliseconds timeout;
    std::unique_ptr<GroupFeed> feed;
    rt::WatchReceiver<std::optional<StreamedSymbol>> streamed;

    asio::awaitable<void> show_notice(const std::optional<std::string>& notice) {
        auto set = change_link(*app, *state, [&](LinkPayload& l) { l.notice = notice; });
        co_await std::move(set);
    }

    asio::awaitable<void> lead(const StreamedSymbol& s) {
        const bool on = co_await lead_on();
        if (!on || s.from_group || s.con_id <= 0) co_return;
        const std::string info = wire::group_contract_info(static_cast<int>(s.con_id), "SMART");
        if (Status told = feed->tell(info); !told) {
            log::gui()->warn("TWS group {}: {}", group, told.error().text);
            co_return;
        }
        log::gui()->info("TWS group {} told {} ({})", group, s.symbol, info);
    }

    asio::awaitable<bool> lead_on() {
        auto link = co_await state->link.lock();
        co_return link->lead;
    }

    // The newest contract info the feed holds, if any.
    std::optional<std::string> newest() {
        std::optional<std::string> last;
        while (auto info = feed->try_next()) last = std::move(info);
        return last;
    }

    // What the group shows now: a stock becomes the session's symbol.
    // Returns a newer contract info that came during the lookup, if one did.
    asio::awaitable<std::optional<std::string>> follow(const std::string& info) {
        const auto log = log::gui();
        log->info("TWS group {} shows {}", group, info);
        const wire::GroupContract named = wire::parse_group_contract(info);
        // Notices are named: GCC 12 mishandles a temporary in a co_await operand.
        const std::optional<std::string> not_a_stock = group_not_a_stock(group);
        if (named.kind != wire::GroupContract::Kind::Contract) {
            co_await show_notice(not_a_stock);
            co_return std::nullopt;
        }
        const auto executor = co_await asio::this_coro::executor;
        auto found = std::make_shared<Lookup>(Error{"the lookup ended early"});
        auto [done_tx, done_rx] = rt::make_watch<bool>(false);
        rt::TaskHandle task = rt::spawn(
            executor, look_up(connection, named.con_id, timeout, found, std::move(done_tx)),
            "group contract " + std::to_string(named.con_id));
        std::optional<std::string> newer;
        std::vector<rt::WaitSource> sources;
        for (;;) {
            if (auto n = newest()) newer = std::move(n);
            if (newer || feed->ended()) break;
            if (done_rx.borrow_and_update() || done_rx.closed()) break;
            sources.clear();
            sources.push_back(done_rx.changed_source());
            sources.push_back(feed->ready_source());
            co_await rt::wait_any(sources);
        }
        if (newer || feed->ended()) {
            task.abort();
            co_await task.join();
            co_return newer;
        }
        co_await task.join();
        if (!found->ok()) {
            log->warn("TWS group {}: the lookup of contract {} failed: {}", group, named.con_id,
                      found->error().text);
            const std::optional<std::string> failed =
                "TWS group " + std::to_string(group) + ": " + found->error().text;
            co_await show_notice(failed);
            co_return std::nullopt;
        }
        const std::optional<wire::ContractDetails>& details = found->value();
        if (!details || details->sec_type != "STK" || details->symbol.empty()) {
            co_await show_notice(not_a_stock);
            co_return std::nullopt;
        }
        const std::optional<std::string> none;
        co_await show_notice(none);
        state->symbol_changes.send(SymbolChange{details->symbol, nullptr, true});
        co_return std::nullopt;
    }

    asio::awaitable<void> run(bool lead_at_start) {
        const auto log = log::gui();
        auto query = connection->display_groups(timeout);
        Result<std::vector<int>> groups = co_await std::move(query);
        if (!groups.ok()) {
            log->warn("TWS group {}: {}", group, groups.error().text);
            co_return;
        }
        const std::vector<int> list = groups.value();
        auto shown = change_link(*app, *state, [&](LinkPayload& l) { l.groups = list; });
        co_await std::move(shown);
        if (list.empty()) {
            log->info("TWS has no display groups (IB Gateway)");
            co_return;
        }
        auto subscribed = connection->follow_group(group);
        if (!subscribed.ok()) {
            log->warn("TWS group {}: {}", group, subscribed.error().text);
            co_return;
        }
        feed = std::move(subscribed).value();
        bool skip_first = false;
        std::optional<StreamedSymbol> now = streamed.borrow_and_update();
        if (lead_at_start && now && !now->from_group) {
            const bool on = co_await lead_on();
            if (on && now->con_id > 0) {
                co_await lead(*now);
                skip_first = true;
            }
        }
        // Outside the loop: they live across the waits (see HACKING.md on GCC 12).
        std::optional<std::string> info;
        std::string current;
        std::vector<rt::WaitSource> sources;
        for (;;) {
            if (!info) info = newest();
            if (info && skip_first) {
                skip_first = false;
                info.reset();
                continue;
            }
            if (info) {
                current = std::move(*info);
                info.reset();
                info = co_await follow(current);
                continue;
            }
            if (streamed.has_changed()) {
                now = streamed.borrow_and_update();
                if (now) co_await lead(*now);
                continue;
            }
            if (feed->ended()) {
                if (auto why = feed->error()) log->warn("TWS group {}: {}", group, *why);
                co_return;
            }
            sources.clear();
            sources.push_back(feed->ready_source());
            sources.push_back(streamed.changed_source());
            co_await rt::wait_any(sources);
        }
    }
};

}  // namespace

std::string group_not_a_stock(int group) {
    return "TWS group " + std::to_string(group) + ": not a stock";
}

asio::awaitable<void> follow_group(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                   std::shared_ptr<TwsConnection> connection, int group,
                                   bool lead_at_start, std::chrono::milliseconds lookup_timeout) {
    auto streamed = state->streamed.subscribe();
    Follower follower{std::move(app), std::move(state), std::move(connection), group,
                      lookup_timeout, nullptr,          std::move(streamed)};
    co_await follower.run(lead_at_start);
}

}  // namespace tapewell::gui
